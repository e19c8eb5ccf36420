// Captures as the soak runs start and end them through the public entry
// points, each watched by a probe: callbacks counted, the size of the
// latest, and any callback that ran after its destroy had returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ZQCapture.h"

namespace zq::soak {

using Millis = std::chrono::duration<double, std::milli>;

struct Probe {
    std::atomic<int64_t> callbacks{0};
    std::atomic<int64_t> lastSize{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int64_t> afterDestroy{0};

    void Reset();
    void Seen(int64_t size);
    // Waits until `count` callbacks in all; false after `limit`.
    bool WaitFor(int64_t count, std::chrono::milliseconds limit) const;
    // True when no callback arrives during `quiet` (after one that may be in
    // flight when it is asked).
    bool StaysQuiet(std::chrono::milliseconds quiet) const;
};

// Probes allocated once, handed out in turn: the soak's own memory stays
// flat, and a callback after destroy is caught for as long as its probe is
// not handed out again.
class ProbePool {
public:
    explicit ProbePool(size_t size) : probes_(size) {}
    Probe& Next();
    int64_t LateCallbacks() const;

private:
    std::vector<Probe> probes_;
    size_t next_ = 0;
};

struct VideoSettings {
    int32_t width = 1280;
    int32_t height = 720;
    uint32_t fourcc = ZQ_FOURCC_NV12;
    uint32_t frameDuration = 166667;
};

struct AudioSettings {
    int32_t selector = 1;
    uint32_t sampleRate = 48000;
    uint16_t bits = 16;
    uint16_t channels = 2;
};

void* StartVideo(const std::string& path, const VideoSettings& settings, Probe& probe);
void* StartAudio(HZQCHANNEL channel, const AudioSettings& settings, Probe& probe);
// Destroys the capture and marks its probe: every later callback counts as late.
ZQ_RESULT StopVideo(void* capture, Probe& probe);
ZQ_RESULT StopAudio(void* capture, Probe& probe);

// Bytes of one frame as the capture promises it.
int64_t FrameBytes(const VideoSettings& settings);

// A channel of the current list, by index.
std::string ChannelPath(int32_t index);
std::string VideoPathOf(HZQCHANNEL channel);

// How long a call took.
template <typename Call>
auto Timed(Call call, Millis* took) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    *took = std::chrono::steady_clock::now() - start;
    return result;
}

}  // namespace zq::soak
