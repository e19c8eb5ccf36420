// A channel's audio capture: 20 ms frames of 48 kHz stereo 16-bit samples,
// due in real time from the start of capture. The hardware ring holds 16
// frames; a caller further behind loses the oldest. Without an audio signal
// frames are not produced (and no backlog builds up). A capture belongs to
// the connection that started it and stops when that connection closes.
#pragma once

#include <cstdint>

#include "DriverHost.h"
#include "VirtualPcieRecords.h"

namespace zq::virt {

class VirtualPcieAudio {
public:
    static constexpr uint64_t kRingFrames = 16;
    static constexpr int64_t kFrameDuration =
        kDeviceTimeUnitsPerSecond * kAudioFramesPerChunk / kAudioSampleRate;  // 20 ms
    static constexpr int16_t kToneAmplitude = 8192;  // -12 dBFS

    int Start(DriverConnection owner, int64_t hostNow);
    void Stop() {
        started_ = false;
        owner_ = 0;
    }
    void ReleaseOwner(DriverConnection owner) {
        if (started_ && owner_ == owner) Stop();
    }
    // Fills `record` with the next due frame (marker set) or with zeros.
    void Capture(int64_t hostNow, int64_t deviceNow, bool signal, double toneHz, AudioFrameRecord* record);

private:
    bool started_ = false;
    DriverConnection owner_ = 0;
    int64_t startTime_ = 0;
    uint64_t delivered_ = 0;
};

}  // namespace zq::virt
