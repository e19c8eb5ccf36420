// Latency of the preview's audio path on the simulated hardware: from the
// audio capture's callback (a chunk handed to the render queue) to the
// moment the sound output pulls the chunk's first frame. Each chunk's first
// frame carries a marker no tone reaches. Prints the figures against the
// queue's bound: one twentieth of a second plus one chunk.
//   audio_latency [SECONDS] [pulse|virtual]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PulseAudioOutput.h"
#include "VirtualAudioOutput.h"
#include "ZQAudioRender.h"
#include "ZQCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
// Only left samples are compared with it, so a chunk number of the same value in the right channel
// is not mistaken for a marker.
constexpr int16_t kMarker = 0x7A51;  // far above the tones' -20 dBFS

// Shared by the capture thread, the output's thread and main. The mutex guards put, latencyMs and
// chunkBytes; pull and pullRef are set before the output starts and only read afterwards.
struct Probe {
    std::mutex mutex;
    std::vector<Clock::time_point> put;  // by chunk number
    std::vector<double> latencyMs;
    uint32_t chunkBytes = 0;
    std::atomic<ZQAudioRenderHandle> render{nullptr};
    zq::app::AudioRenderCallback pull = nullptr;
    void* pullRef = nullptr;
};
Probe probe;

void OnChunk(const uint8_t* data, int32_t size, uint64_t, void*) {
    // The marker and the chunk number fill one stereo 16-bit frame, 4 bytes.
    if (size < 4) return;
    std::vector<uint8_t> chunk(data, data + size);
    int16_t frame[2];
    {
        std::lock_guard guard(probe.mutex);
        frame[0] = kMarker;
        // The number is the chunk's index in put. Masking to 15 bits keeps it non-negative as
        // int16_t, so TimedPull can turn it back into an index. A chunk that the queue drops still
        // uses up a number.
        frame[1] = int16_t(probe.put.size() & 0x7FFF);
        probe.put.push_back(Clock::now());
        probe.chunkBytes = uint32_t(size);
    }
    std::memcpy(chunk.data(), frame, sizeof frame);
    // Called after the probe's mutex is released, so the probe's lock and the render's are not
    // held together here.
    ZQAudioRenderPut(probe.render.load(), chunk.data(), uint32_t(size));
}

// Wraps the real output's pulls: each marker found is a chunk's first frame.
int TimedPull(void*, zq::app::AudioBuffer* buffers, uint32_t count) {
    const int result = probe.pull(probe.pullRef, buffers, count);
    // The clock is read once the buffer is filled, and every marker in that buffer gets this time,
    // whatever its position.
    const Clock::time_point now = Clock::now();
    for (uint32_t b = 0; b < count; ++b) {
        const auto* samples = static_cast<const int16_t*>(buffers[b].data);
        std::lock_guard guard(probe.mutex);
        for (uint32_t i = 0; i + 1 < buffers[b].byteSize / 2; i += 2) {
            if (samples[i] != kMarker) continue;
            // Chunk numbers wrap at 15 bits; the newest chunk with that number.
            for (size_t n = size_t(samples[i + 1]); n < probe.put.size(); n += 0x8000) {
                // With 40000 chunks put and number 5 read, index 5 is passed over because 32773
                // also exists; 32773 is taken, since 65541 lies beyond the end.
                if (n + 0x8000 >= probe.put.size()) {
                    probe.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - probe.put[n]).count());
                }
            }
        }
    }
    return result;
}

class TimedOutput final : public zq::app::AudioOutput {
public:
    explicit TimedOutput(std::unique_ptr<zq::app::AudioOutput> inner) : inner_(std::move(inner)) {}
    bool Start(const zq::app::AudioFormat& format, zq::app::AudioRenderCallback callback, void* ref) override {
        // Stored before the inner output starts, because its thread may call TimedPull at once.
        probe.pull = callback;
        probe.pullRef = ref;
        return inner_->Start(format, TimedPull, nullptr);
    }
    void Stop() override { inner_->Stop(); }

private:
    std::unique_ptr<zq::app::AudioOutput> inner_;
};

// Takes a copy because it sorts. The list must not be empty, or size() - 1 would wrap around. For
// 200 values and p = 0.99 the index is 198, the second largest; the clamp covers p = 1.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to one second.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string outputName = argc > 2 ? argv[2] : "pulse";
    if (ZQSelectPlatform("virtual:orvik=1,sudra=0,pellan=0") != ZQ_RESULT_OK) return 1;
    ZQCaptureInitInstance();
    ZQRefreshDevice();
    char path[ZQ_DEVICE_PATH_SIZE + 1] = {};
    ZQGetDevicePath(0, path);
    HZQCHANNEL channel = ZQOpenChannelByPath(path);
    if (channel == nullptr) {
        std::printf("no simulated channel\n");
        return 1;
    }
    ZQAudioRenderHandle render = nullptr;
    // The factory captures outputName by reference, which holds because the name outlives the
    // render.
    ZQAudioRenderCreate(48000, 2, 16, &render, [&outputName]() -> std::unique_ptr<zq::app::AudioOutput> {
        if (outputName == "virtual") return std::make_unique<TimedOutput>(std::make_unique<zq::app::VirtualAudioOutput>());
        return std::make_unique<TimedOutput>(std::make_unique<zq::app::PulseAudioOutput>());
    });
    probe.render = render;
    ZQAudioRenderStart(render);
    // The started flag is set even when the output fails to open, and pull is set before the inner
    // Start is tried. This test therefore catches a missing output unit, while a failed opening
    // shows up later as an empty latency list.
    if (!ZQAudioRenderInspect(render).started || probe.pull == nullptr) return 1;
    void* capture = ZQCreateAudioCapture(channel, 0, 48000, 16, 2, OnChunk, nullptr);
    ZQCloseChannel(channel);
    if (capture == nullptr) {
        std::printf("no audio capture\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The capture goes first, so that no chunk is put while the render is stopping or after it is
    // destroyed.
    ZQDestoryAudioCapture(capture);
    ZQAudioRenderStop(render);
    ZQAudioRenderDestroy(render);
    ZQCaptureExitInstance();

    std::lock_guard guard(probe.mutex);
    if (probe.latencyMs.empty()) {
        std::printf("%s output: no chunk reached the output (is a sound server running?)\n", outputName.c_str());
        return 1;
    }
    const double chunkMs = probe.chunkBytes / 192.0;  // 48000 Hz x 2 x 2 bytes = 192 bytes a millisecond
    // The limit is 9600 / 192 = 50 ms. Chunks of 1920 bytes add 10 ms and make the bound 60 ms.
    const double boundMs = ZQAudioRenderQueueLimit(48000, 2, 16) / 192.0 + chunkMs;
    double sum = 0;
    for (double ms : probe.latencyMs) sum += ms;
    const double maxMs = *std::max_element(probe.latencyMs.begin(), probe.latencyMs.end());
    std::printf("audio latency, capture callback to output pull (%s output, %d s, %zu chunks of %.0f ms):\n",
                outputName.c_str(), seconds, probe.put.size(), chunkMs);
    // The second figure is the chunks put less the markers seen, so it also counts those still
    // queued when the render stopped.
    std::printf("  played %zu, dropped or unplayed %zu\n", probe.latencyMs.size(),
                probe.put.size() - probe.latencyMs.size());
    std::printf("  mean %.1f ms, median %.1f ms, p99 %.1f ms, max %.1f ms; bound %.1f ms: %s\n",
                sum / double(probe.latencyMs.size()), Percentile(probe.latencyMs, 0.5),
                Percentile(probe.latencyMs, 0.99), maxMs, boundMs, maxMs <= boundMs ? "within" : "EXCEEDED");
    // Exceeding the bound changes the printed verdict but not the exit status.
    return 0;
}
