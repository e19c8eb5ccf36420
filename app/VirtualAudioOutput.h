// A sound output without a sound server: a thread that pulls one period of
// audio every 10 ms of real time, as a sound card would, and keeps what it
// pulled (up to a bound) for whoever wants to listen to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioOutput.h"

namespace zq::app {

// What an output pulled; shared so that it outlives the output.
class AudioRecording {
public:
    explicit AudioRecording(size_t keepBytes = 16u << 20) : keepBytes_(keepBytes) {}

    void Append(const uint8_t* data, size_t size);
    std::vector<uint8_t> Bytes() const;
    // The last `maxBytes` of what was kept (all of it when less was kept).
    std::vector<uint8_t> Tail(size_t maxBytes) const;
    uint64_t TotalBytes() const;  // including what was not kept
    uint64_t Pulls() const;

private:
    mutable std::mutex mutex_;
    size_t keepBytes_;
    std::vector<uint8_t> bytes_;
    uint64_t totalBytes_ = 0;
    uint64_t pulls_ = 0;
};

class VirtualAudioOutput final : public AudioOutput {
public:
    static constexpr std::chrono::milliseconds kPeriod{10};

    explicit VirtualAudioOutput(std::shared_ptr<AudioRecording> recording = nullptr);
    ~VirtualAudioOutput() override;

    bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) override;
    void Stop() override;

    // One period in bytes for the format, 0 when the format is not playable.
    static uint32_t PeriodBytes(const AudioFormat& format);

private:
    void Run(uint32_t periodBytes, AudioRenderCallback callback, void* ref);

    std::shared_ptr<AudioRecording> recording_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zq::app
