/*
 * Starts and ends captures through the public calls and records their callbacks. The address of a
 * Probe travels as the user pointer, OnVideo and OnAudio pass each size to Probe::Seen, and the
 * waiting side polls the probe's atomics. StopVideo and StopAudio set the mark by which Seen tells
 * late callbacks from timely ones.
 */
#include "SoakCaptures.h"

#include <thread>

namespace zq::soak {
namespace {

using Clock = std::chrono::steady_clock;

void OnVideo(uint8_t*, int64_t size, int64_t, void* user) { static_cast<Probe*>(user)->Seen(size); }
void OnAudio(const uint8_t*, int32_t size, uint64_t, void* user) { static_cast<Probe*>(user)->Seen(size); }

}  // namespace

void Probe::Reset() {
    callbacks = 0;
    lastSize = 0;
    afterDestroy = 0;
    destroyed = false;
}

void Probe::Seen(int64_t size) {
    if (destroyed.load()) ++afterDestroy;
    lastSize = size;
    // Counted last, so whoever sees the new count in WaitFor also finds the size already stored.
    ++callbacks;
}

bool Probe::WaitFor(int64_t count, std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    // The count is tested before the clock, so callbacks that are already there pass even with a
    // limit of 0.
    while (callbacks.load() < count) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool Probe::StaysQuiet(std::chrono::milliseconds quiet) const {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // one in flight may still land
    const int64_t seen = callbacks.load();
    std::this_thread::sleep_for(quiet);
    return callbacks.load() == seen;
}

Probe& ProbePool::Next() {
    // Hands out the probes in a ring, so the pool must not be empty. The reset also wipes the late
    // count of the previous use, which LateCallbacks then no longer sees.
    Probe& probe = probes_[next_++ % probes_.size()];
    probe.Reset();
    return probe;
}

int64_t ProbePool::LateCallbacks() const {
    int64_t late = 0;
    for (const Probe& p : probes_) late += p.afterDestroy.load();
    return late;
}

void* StartVideo(const std::string& path, const VideoSettings& s, Probe& probe) {
    return ZQCreateVideoCapture(path.c_str(), s.width, s.height, s.fourcc, s.frameDuration, OnVideo, &probe);
}

void* StartAudio(HZQCHANNEL channel, const AudioSettings& s, Probe& probe) {
    return ZQCreateAudioCapture(channel, s.selector, s.sampleRate, s.bits, s.channels, OnAudio, &probe);
}

ZQ_RESULT StopVideo(void* capture, Probe& probe) {
    const ZQ_RESULT result = ZQDestoryVideoCapture(capture);
    // Set after the destroy has returned and not before, because callbacks that run during it are
    // still allowed.
    probe.destroyed = true;
    return result;
}

ZQ_RESULT StopAudio(void* capture, Probe& probe) {
    const ZQ_RESULT result = ZQDestoryAudioCapture(capture);
    probe.destroyed = true;
    return result;
}

int64_t FrameBytes(const VideoSettings& s) {
    // Widened before multiplying, so large sizes do not overflow 32 bits. 1280x720 has 921600
    // pixels: 1382400 bytes in NV12, 1843200 in YUYV, 3686400 in BGRA.
    const int64_t pixels = int64_t(s.width) * s.height;
    switch (s.fourcc) {
        case ZQ_FOURCC_NV12:
        case ZQ_FOURCC_I420: return pixels * 3 / 2;
        case ZQ_FOURCC_YUYV:
        case ZQ_FOURCC_UYVY: return pixels * 2;
        default: return pixels * 4;
    }
}

std::string ChannelPath(int32_t index) {
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    return ZQGetDevicePath(index, path) == ZQ_RESULT_OK ? path : "";
}

std::string VideoPathOf(HZQCHANNEL channel) {
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    return ZQGetVideoDevicePathByChannel(channel, path) == ZQ_RESULT_OK ? path : "";
}

}  // namespace zq::soak
