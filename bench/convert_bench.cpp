// Cost of converting a 1080p YUYV frame, side by side in each iteration with
// two references: one memcpy of the output frame's size (the floor a
// memory-bound conversion is held to) and swscale doing the same conversion.
// Every buffer set is cycled over 8 frames, more than the last-level cache
// holds, so each operation reads and writes memory as a capture does.
//
// The benchmark's time is ours; the counters give the references' times and
// the ratios ours/memcpy and ours/swscale, and a summary follows the table.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FrameConverter.h"
#include "FrameLayout.h"

namespace {

// Registers one manually timed benchmark per output format and size, with Convert as the body.
// Convert builds layouts, buffers and a swscale context, then in each iteration reads the clock
// four times around the memcpy, our conversion and swscale, in that order. The middle interval
// becomes the iteration's time; the three sums become counters and an entry in g_summaries. That
// map is how results reach main, so the table must be printed after RunSpecifiedBenchmarks.
constexpr int kFrames = 8;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr zq::ColourSpace kBt709Limited{zq::YuvMatrix::kBT709, zq::YuvRange::kLimited};

// format and swsFormat must describe the same memory layout, or the two timings compare different
// work. V4L2_PIX_FMT_ABGR32 and AV_PIX_FMT_BGRA differ in name, but both store the bytes B, G, R,
// A.
struct Pair {
    const char* name;
    uint32_t format;  // ours
    AVPixelFormat swsFormat;
    int width, height;
    int swsFlags;
};

const Pair kPairs[] = {
    {"YUYV_to_NV12", V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12, kWidth, kHeight, SWS_POINT},
    {"YUYV_to_I420", V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P, kWidth, kHeight, SWS_POINT},
    {"YUYV_to_BGRA", V4L2_PIX_FMT_ABGR32, AV_PIX_FMT_BGRA, kWidth, kHeight, SWS_POINT},
    {"YUYV_to_NV12_1280x720", V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12, 1280, 720, SWS_FAST_BILINEAR},
};

struct Summary {
    double oursMs, memcpyMs, swscaleMs;
};
// Keyed by benchmark name. The library may call Convert several times while it looks for an
// iteration count; a later call overwrites the entry, so the last run is the one printed. Rows
// come out in name order, not in kPairs order.
std::map<std::string, Summary> g_summaries;

using Buffers = std::vector<std::vector<uint8_t>>;

// The fill writes the whole of each buffer, so first-touch page faults happen here and stay out of
// the timings.
Buffers MakeBuffers(size_t bytes, uint8_t fill) { return Buffers(kFrames, std::vector<uint8_t>(bytes, fill)); }

// A YUYV frame of eight BT.709 bars, so that the data is a picture.
void FillBars(std::vector<uint8_t>& frame, int pitch) {
    static const uint8_t kBars[8][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                                        {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = frame.data() + static_cast<size_t>(y) * pitch;
        // One step writes two pixels as Y U Y V, sharing one chroma pair. A bar is 1920 / 8 = 240
        // pixels wide: x = 238 gives 1904 / 1920 = 0, x = 240 gives 1, and the last x, 1918, gives
        // 7, so the index stays inside kBars.
        for (int x = 0; x < kWidth; x += 2) {
            const uint8_t* bar = kBars[x * 8 / kWidth];
            row[x * 2] = bar[0];
            row[x * 2 + 1] = bar[1];
            row[x * 2 + 2] = bar[0];
            row[x * 2 + 3] = bar[2];
        }
    }
}

// swscale's plane pointers and pitches for a frame in our layout.
void SwsPlanes(uint8_t* frame, const zq::FrameLayout& l, uint8_t* planes[4], int pitches[4]) {
    planes[0] = frame;
    pitches[0] = l.bytesPerRow;
    planes[1] = planes[2] = planes[3] = nullptr;
    pitches[1] = pitches[2] = pitches[3] = 0;
    // Chroma follows the luma rows directly. With a 1920-byte pitch and 1080 rows it starts at
    // byte 2073600; for I420 the chroma pitch is then 960 and V begins 960 * 540 = 518400 bytes
    // after U. BGRA is packed, takes neither branch and keeps just plane 0.
    const size_t luma = static_cast<size_t>(l.bytesPerRow) * l.height;
    if (l.pixelFormat == V4L2_PIX_FMT_NV12) {
        planes[1] = frame + luma;
        pitches[1] = l.bytesPerRow;
    } else if (l.pixelFormat == V4L2_PIX_FMT_YUV420) {
        pitches[1] = pitches[2] = (l.bytesPerRow + 1) / 2;
        planes[1] = frame + luma;
        planes[2] = planes[1] + static_cast<size_t>(pitches[1]) * ((l.height + 1) / 2);
    }
}

// Returns null when swscale refuses the conversion; otherwise the caller owns the context and must
// release it with sws_freeContext.
SwsContext* MakeSwsContext(const Pair& pair) {
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUYV422, pair.width, pair.height, pair.swsFormat,
                                     pair.swsFlags, nullptr, nullptr, nullptr);
    if (sws == nullptr)
        return nullptr;
    // BT.709 limited range in; RGB full range out, YUV kept in its range.
    const bool toRgb = pair.swsFormat == AV_PIX_FMT_BGRA;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The argument after each table is its range flag, 0 for limited and 1 for full. Brightness 0,
    // and 1 << 16 (1.0 in 16.16 fixed point) for contrast and saturation, leave the picture
    // unadjusted.
    sws_setColorspaceDetails(sws, bt709, 0, bt709, toRgb ? 1 : 0, 0, 1 << 16, 1 << 16);
    return sws;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Convert(benchmark::State& state, const Pair& pair) {
    const zq::FrameLayout in{V4L2_PIX_FMT_YUYV, kWidth, kHeight, zq::MinimumBytesPerRow(V4L2_PIX_FMT_YUYV, kWidth)};
    const zq::FrameLayout out{pair.format, pair.width, pair.height, zq::MinimumBytesPerRow(pair.format, pair.width)};
    const size_t inBytes = zq::FrameBytes(in);
    const size_t outBytes = zq::FrameBytes(out);

    Buffers sources = MakeBuffers(inBytes, 0);
    for (auto& frame : sources) FillBars(frame, in.bytesPerRow);
    Buffers ours = MakeBuffers(outBytes, 1);
    Buffers theirs = MakeBuffers(outBytes, 2);
    Buffers copyFrom = MakeBuffers(outBytes, 3);
    Buffers copyTo = MakeBuffers(outBytes, 4);

    SwsContext* sws = MakeSwsContext(pair);
    if (sws == nullptr) {
        state.SkipWithError("swscale has no context for this conversion");
        return;
    }
    zq::FrameConverter converter;
    double oursTotal = 0, memcpyTotal = 0, swscaleTotal = 0;
    int frame = 0;
    for (auto _ : state) {
        const int k = frame++ % kFrames;

        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copyTo[k].data(), copyFrom[k].data(), outBytes);
        // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy or
        // move its stores past the next clock reading.
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        const bool converted = converter.Convert(sources[k].data(), inBytes, in, kBt709Limited, ours[k].data(),
                                                 outBytes, out);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        const uint8_t* src[4] = {sources[k].data(), nullptr, nullptr, nullptr};
        const int srcPitch[4] = {in.bytesPerRow, 0, 0, 0};
        uint8_t* dst[4];
        int dstPitch[4];
        SwsPlanes(theirs[k].data(), out, dst, dstPitch);
        const int swsRows = sws_scale(sws, src, srcPitch, 0, kHeight, dst, dstPitch);
        benchmark::ClobberMemory();
        auto t3 = std::chrono::steady_clock::now();

        // sws_scale returns the number of output rows, so the 1280x720 pair expects 720 here, not
        // the 1080 rows fed in.
        if (!converted || swsRows != pair.height) {
            state.SkipWithError(converted ? "swscale failed" : "conversion refused");
            break;
        }
        memcpyTotal += Seconds(t1 - t0);
        oursTotal += Seconds(t2 - t1);
        swscaleTotal += Seconds(t3 - t2);
        // UseManualTime makes this the reported time, which keeps the two references out of it.
        state.SetIterationTime(Seconds(t2 - t1));
    }
    sws_freeContext(sws);
    // oursTotal is still 0 when the first iteration fails, so such a run divides by nothing and
    // adds no summary row.
    if (frame == 0 || oursTotal == 0)
        return;
    const double n = static_cast<double>(frame);
    state.counters["memcpy_ms"] = memcpyTotal / n * 1e3;
    state.counters["swscale_ms"] = swscaleTotal / n * 1e3;
    state.counters["ours/memcpy"] = oursTotal / memcpyTotal;
    state.counters["ours/swscale"] = oursTotal / swscaleTotal;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(outBytes));
    g_summaries[pair.name] = {oursTotal / n * 1e3, memcpyTotal / n * 1e3, swscaleTotal / n * 1e3};
}

}  // namespace

int main(int argc, char** argv) {
    // The 2 seconds count manual time, so a run lasts longer on the wall clock because the
    // references run too.
    for (const Pair& pair : kPairs)
        benchmark::RegisterBenchmark(pair.name, [&pair](benchmark::State& state) { Convert(state, pair); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-24s %9s %9s %9s %12s %13s\n", "1080p YUYV to", "ours ms", "memcpy ms", "swscale ms",
                "ours/memcpy", "ours/swscale");
    for (const auto& [name, s] : g_summaries)
        std::printf("%-24s %9.3f %9.3f %10.3f %11.2fx %12.3fx\n", name.c_str(), s.oursMs, s.memcpyMs, s.swscaleMs,
                    s.oursMs / s.memcpyMs, s.oursMs / s.swscaleMs);
    // Printed for the reader to compare; the exit status does not depend on them.
    std::printf("targets: ours/memcpy <= 1.15x, ours/swscale <= 0.08x\n");
    return 0;
}
