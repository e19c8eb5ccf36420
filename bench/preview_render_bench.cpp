// The preview's per-frame work at 1080p NV12 into a 1024x576 view, side by
// side with libyuv's own plane scaling (bilinear and box) in the same run,
// and the render queue's put and pull.
#include <benchmark/benchmark.h>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>
#include <memory>
#include <vector>

#include "AudioOutput.h"
#include "PreviewFrame.h"
#include "ZQAudioRender.h"

namespace {

using zq::app::NV12Frame;

// Times the preview's steps separately: copying a delivered frame, rendering it to ARGB, the same
// rendering built from libyuv calls, and one put and pull on the audio render queue. The video
// benchmarks share the synthetic picture from Frame and prepare their buffers before the timed
// loop. The audio one drives playback by hand: HeldOutput stores the callback it is started with,
// and the loop calls it after each put.
constexpr int kViewWidth = 1024;
constexpr int kViewHeight = 576;

std::unique_ptr<NV12Frame> Frame() {
    std::unique_ptr<NV12Frame> frame = NV12Frame::Create(1920, 1080);
    // Covers 1080 luma rows and the 540 rows of interleaved chroma behind them, row padding
    // included. The value is cut to 8 bits, so the ramp restarts: i = 183 gives 1281 / 5 = 256,
    // stored as 0.
    for (size_t i = 0; i < size_t(frame->pitch) * (1080 + 540); ++i) frame->bytes[i] = uint8_t(i * 7 / 5);
    return frame;
}

void BM_CopyDeliveredFrame(benchmark::State& state) {
    const std::unique_ptr<NV12Frame> source = Frame();
    const auto stride = int64_t(state.range(0));
    std::vector<uint8_t> delivered(size_t(stride) * 1620);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zq::app::CopyCaptureFrame(delivered.data(), int64_t(delivered.size()), stride, 1920, 1080));
    }
    // Counts picture bytes, 1920 * 1620 = 3110400 per frame, so padding in the 2048-byte stride
    // does not inflate the rate.
    state.SetBytesProcessed(int64_t(state.iterations()) * 1920 * 1620);
}
BENCHMARK(BM_CopyDeliveredFrame)->Arg(1920)->Arg(2048);

void BM_PreviewRender(benchmark::State& state) {
    const std::unique_ptr<NV12Frame> frame = Frame();
    std::vector<uint8_t> argb(size_t(kViewWidth) * kViewHeight * 4);
    // Made once outside the loop, so whatever the renderer keeps between frames carries over as it
    // would in a running preview.
    zq::app::NV12Renderer renderer;
    for (auto _ : state) renderer.Render(*frame, kViewWidth, kViewHeight, argb.data(), kViewWidth * 4);
}
BENCHMARK(BM_PreviewRender);

// The same steps with libyuv scaling every plane.
void BM_LibyuvScaleThenConvert(benchmark::State& state) {
    const auto filter = libyuv::FilterMode(state.range(0));
    const std::unique_ptr<NV12Frame> frame = Frame();
    std::vector<uint8_t> u(960 * 540), v(960 * 540), y(kViewWidth * kViewHeight), su(512 * 288), sv(512 * 288);
    std::vector<uint8_t> argb(size_t(kViewWidth) * kViewHeight * 4);
    for (auto _ : state) {
        // ScalePlane works on one 8-bit plane, so the interleaved chroma is split first. Chroma
        // goes from 960x540 to 512x288, half the view in both directions, which is the size
        // I420ToARGBMatrix expects beside 1024x576 luma.
        libyuv::SplitUVPlane(frame->Chroma(), 1920, u.data(), 960, v.data(), 960, 960, 540);
        libyuv::ScalePlane(frame->Luma(), 1920, 1920, 1080, y.data(), kViewWidth, kViewWidth, kViewHeight, filter);
        libyuv::ScalePlane(u.data(), 960, 960, 540, su.data(), 512, 512, 288, filter);
        libyuv::ScalePlane(v.data(), 960, 960, 540, sv.data(), 512, 512, 288, filter);
        libyuv::I420ToARGBMatrix(y.data(), kViewWidth, su.data(), 512, sv.data(), 512, argb.data(), kViewWidth * 4,
                                 &libyuv::kYuvH709Constants, kViewWidth, kViewHeight);
    }
}
BENCHMARK(BM_LibyuvScaleThenConvert)->Arg(libyuv::kFilterBilinear)->Arg(libyuv::kFilterBox);

// An output that never pulls on its own: the benchmark pulls.
class HeldOutput final : public zq::app::AudioOutput {
public:
    bool Start(const zq::app::AudioFormat&, zq::app::AudioRenderCallback callback, void* ref) override {
        callback_ = callback;
        ref_ = ref;
        return true;
    }
    void Stop() override {}
    // Static because the render owns the output object and the benchmark has no pointer to it. A
    // second HeldOutput would overwrite these, so use one at a time.
    static inline zq::app::AudioRenderCallback callback_ = nullptr;
    static inline void* ref_ = nullptr;
};

// One 10 ms chunk in, one 10 ms buffer out: the steady state of playback.
void BM_AudioRenderPutThenPull(benchmark::State& state) {
    ZQAudioRenderHandle render = nullptr;
    ZQAudioRenderCreate(48000, 2, 16, &render, [] { return std::make_unique<HeldOutput>(); });
    // Must come before the loop: callback_ is null until the output has been started.
    ZQAudioRenderStart(render);
    // 10 ms at 48000 Hz is 480 frames; two channels of 16 bits make 4 bytes a frame, so 1920
    // bytes. Putting and pulling equal amounts keeps the queue from growing over the run.
    std::vector<uint8_t> chunk(1920, 1), out(1920);
    for (auto _ : state) {
        ZQAudioRenderPut(render, chunk.data(), uint32_t(chunk.size()));
        zq::app::AudioBuffer buffer{out.data(), uint32_t(out.size())};
        HeldOutput::callback_(HeldOutput::ref_, &buffer, 1);
        benchmark::DoNotOptimize(out.data());
    }
    ZQAudioRenderStop(render);
    ZQAudioRenderDestroy(render);
    state.SetBytesProcessed(int64_t(state.iterations()) * 1920);
}
BENCHMARK(BM_AudioRenderPutThenPull);

}  // namespace

BENCHMARK_MAIN();
