// The simulated cameras' frame path, side by side in one run:
// - delivering one 1080p YUYV frame through the output stage as it is (the
//   device's own buffer), converted to NV12, and a bare memcpy of an NV12
//   frame as the floor of any copy;
// - 1 to 16 cameras streaming 1080p60 at once for about 2 s: process CPU time
//   per capture per second and frames per capture per second, passed
//   through and converted to NV12. CPU per capture should stay flat.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "FrameOutput.h"
#include "VirtualDriverHost.h"
#include "VirtualMedia.h"
#include "VirtualUsbHost.h"
#include "VideoPattern.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

const zq::FrameLayout kDeviceLayout{V4L2_PIX_FMT_YUYV, kWidth, kHeight, kWidth * 2};
constexpr zq::ColourSpace kBt709{zq::YuvMatrix::kBT709, zq::YuvRange::kLimited};

void DeliverFrames(benchmark::State& state, uint32_t pixelFormat) {
    zq::PatternRing ring;
    if (!ring.Prepare(kWidth, kHeight)) {
        state.SkipWithError("no memory for the ring");
        return;
    }
    const std::span<const uint8_t> frame = ring.Next(0);
    zq::FrameOutput output;
    if (!output.Configure(kDeviceLayout, kBt709, pixelFormat, kWidth, kHeight)) {
        state.SkipWithError("output stage refused the format");
        return;
    }
    int64_t delivered = 0;
    const zq::VideoFrameHandler handler = [&](const uint8_t* data, int64_t size, int64_t) {
        benchmark::DoNotOptimize(data[size - 1]);
        delivered += size;
    };
    for (auto _ : state) output.Deliver(frame.data(), frame.size(), handler);
    state.SetBytesProcessed(delivered);
    state.SetLabel(output.PassesThrough() ? "pass-through" : "converted");
}

void BM_DeliverPassThrough(benchmark::State& state) { DeliverFrames(state, V4L2_PIX_FMT_YUYV); }
void BM_DeliverYuyvToNv12(benchmark::State& state) { DeliverFrames(state, V4L2_PIX_FMT_NV12); }

void BM_MemcpyNv12Frame(benchmark::State& state) {
    const size_t bytes = size_t(kWidth) * kHeight * 3 / 2;
    std::vector<uint8_t> from(bytes, 0x80);
    std::vector<uint8_t> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_DeliverPassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeliverYuyvToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyNv12Frame)->Unit(benchmark::kMicrosecond);

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Arguments: number of captures; 0 passes frames through, 1 converts to NV12.
void BM_SimultaneousCaptures(benchmark::State& state) {
    const auto captures = size_t(state.range(0));
    const uint32_t output = state.range(1) == 0 ? 0 : V4L2_PIX_FMT_NV12;
    zq::VirtualUsbHost usb;
    zq::VirtualDriverHost driver(zq::VirtualDriverHost::kMaxCardsPerFamily, 0);  // 32 channels
    zq::MediaHosts media = zq::MakeVirtualMedia(usb, driver);
    const std::vector<zq::MediaDevice> cameras = media.registry->Devices(zq::MediaType::kVideo);
    if (cameras.size() < captures) {
        state.SkipWithError("not enough simulated cameras");
        return;
    }
    std::atomic<int64_t> frames{0};
    for (auto _ : state) {
        std::vector<std::unique_ptr<zq::VideoDevice>> devices;
        for (size_t i = 0; i < captures; ++i) {
            devices.push_back(media.video->OpenDevice(cameras[i].uniqueID));
            devices.back()->SetOutputSettings(output, kWidth, kHeight);
        }
        for (auto& d : devices) {
            d->StartRunning([&](const uint8_t* data, int64_t size, int64_t) {
                benchmark::DoNotOptimize(data[size - 1]);
                frames.fetch_add(1, std::memory_order_relaxed);
            });
        }
        // Measured once every stream runs: starting (the rings drawn, the
        // converters' buffers made) is not the steady cost.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpuBefore = ProcessCpuSeconds();
        const int64_t framesBefore = frames.load();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int64_t framesDuring = frames.load() - framesBefore;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_capture_s"] = cpu * 1000 / double(captures) / wall;
        state.counters["fps_per_capture"] = double(framesDuring) / double(captures) / wall;
    }
    state.SetLabel(output == 0 ? "pass-through" : "to NV12");
}

BENCHMARK(BM_SimultaneousCaptures)
    ->ArgNames({"captures", "convert"})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
