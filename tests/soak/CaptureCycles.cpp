/*
 * Runs whole capture lives over and over and judges the process by what each one leaves behind.
 * RunCaptureCycles runs one cycle first to get the descriptor and thread counts that later cycles
 * must return to, then repeats RunCycle and reads the process figures after each. RunCycle opens
 * the channels and starts their captures before it waits for any, so they run side by side, then
 * destroys and closes channel by channel. Settings depend only on cycle and channel number, so a
 * cycle number in a failure message tells which formats were in use.
 */
#include "CaptureCycles.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ProcessFigures.h"

namespace zq::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Cycles before the heap's baseline: allocator arenas, the converter's buffers and
// the channel tables reach their working size.
constexpr int64_t kWarmUpCycles = 10;
// Growth of the heap in use past the warm-up that no working set explains.
constexpr int64_t kHeapGrowthLimitKiB = 64;
// Generous: sanitizer builds on a loaded machine start captures slowly.
constexpr auto kFirstCallbackLimit = 5s;

constexpr uint32_t kFourccs[] = {ZQ_FOURCC_NV12, ZQ_FOURCC_I420, ZQ_FOURCC_YUYV,
                                 ZQ_FOURCC_UYVY, ZQ_FOURCC_BGRA, ZQ_FOURCC_ARGB};
constexpr std::pair<int32_t, int32_t> kSizes[] = {{1920, 1080}, {1280, 720}, {640, 360}};
constexpr uint32_t kDurations[] = {166667, 333333, 400000};
constexpr uint32_t kRates[] = {48000, 44100, 96000};
constexpr uint16_t kBits[] = {16, 24, 32};

// Every setting changes from cycle to cycle, each with its own period.
VideoSettings VideoOf(int64_t cycle, int32_t channel) {
    // The channel is added so that neighbouring channels differ within one cycle. Cycle 4 on
    // channel 1 gives n = 5: size 2 (640x360), format 5 (ARGB) and duration (5 / 2) % 3 = 2
    // (400000).
    const size_t n = size_t(cycle + channel);
    return {kSizes[n % 3].first, kSizes[n % 3].second, kFourccs[n % 6], kDurations[(n / 2) % 3]};
}

AudioSettings AudioOf(int64_t cycle, int32_t channel) {
    // Dividing by 3 holds a bit depth while the rate runs through its three values, so nine steps
    // pair every rate with every depth. n = 5 gives selector 2, 96000, 24 bits and 2 channels.
    const size_t n = size_t(cycle + channel);
    return {int32_t(1 + n % 4), kRates[n % 3], kBits[(n / 3) % 3], uint16_t(1 + n % 2)};
}

// One opened channel of a cycle. The probes belong to the pool; `video` or `audio` is null when
// that capture did not start.
struct Running {
    HZQCHANNEL channel = nullptr;
    void* video = nullptr;
    void* audio = nullptr;
    Probe* videoProbe = nullptr;
    Probe* audioProbe = nullptr;
};

struct CycleResult {
    bool ok = true;
    Millis slowestFirst{0};  // the last capture's first callback
    Millis slowestDestroy{0};
};

// Only records the failure: the cycle goes on, so what was already opened still gets destroyed and
// closed.
void Fail(CycleResult& result, int64_t cycle, const std::string& what) {
    std::printf("cycle %lld: %s\n", static_cast<long long>(cycle), what.c_str());
    result.ok = false;
}

CycleResult RunCycle(int64_t cycle, ProbePool& probes) {
    CycleResult result;
    ZQRefreshDevice();
    const int32_t count = ZQGetChannelCount();
    // With an empty list the loops below do nothing, and the cycle would pass without testing a
    // thing.
    if (count <= 0) Fail(result, cycle, "no channel listed");
    std::vector<Running> running;
    const auto started = Clock::now();
    for (int32_t index = 0; index < count; ++index) {
        Running r;
        const std::string path = ChannelPath(index);
        r.channel = ZQOpenChannelByPath(path.c_str());
        if (!r.channel) {
            Fail(result, cycle, "channel " + path + " did not open");
            continue;
        }
        // Two probes go to each open channel, so the pool needs at least twice as many as there
        // are channels: 10 for five. With fewer, Next() would reset a probe that a running capture
        // still uses.
        r.videoProbe = &probes.Next();
        r.audioProbe = &probes.Next();
        r.video = StartVideo(VideoPathOf(r.channel), VideoOf(cycle, index), *r.videoProbe);
        r.audio = StartAudio(r.channel, AudioOf(cycle, index), *r.audioProbe);
        if (!r.video) Fail(result, cycle, "no video capture on channel " + std::to_string(index));
        if (!r.audio) Fail(result, cycle, "no audio capture on channel " + std::to_string(index));
        // Kept even when a capture did not start, because the channel still has to be closed.
        running.push_back(r);
    }
    for (const Running& r : running) {
        for (const Probe* p : {r.videoProbe, r.audioProbe}) {
            if (!p->WaitFor(1, kFirstCallbackLimit)) Fail(result, cycle, "a capture delivered nothing in 5 s");
        }
    }
    // The waits run one after another over captures already started, so this is the time until the
    // last one delivered, counted from before the first open, and not a sum.
    result.slowestFirst = Clock::now() - started;
    for (Running& r : running) {
        Millis took{0};
        // The null test comes first, so a capture that did not start is not destroyed and `took`
        // keeps its earlier value.
        if (r.video && Timed([&] { return StopVideo(r.video, *r.videoProbe); }, &took) != ZQ_RESULT_OK) {
            Fail(result, cycle, "a video capture's destroy failed");
        }
        result.slowestDestroy = std::max(result.slowestDestroy, took);
        if (r.audio && Timed([&] { return StopAudio(r.audio, *r.audioProbe); }, &took) != ZQ_RESULT_OK) {
            Fail(result, cycle, "an audio capture's destroy failed");
        }
        result.slowestDestroy = std::max(result.slowestDestroy, took);
        ZQCloseChannel(r.channel);
    }
    return result;
}

}  // namespace

bool RunCaptureCycles(const CycleOptions& options, ProbePool& probes) {
    bool ok = true;
    // Reserved before the baseline, so that the soak's own samples never
    // show as growth (a long run keeps the first ones).
    std::vector<int64_t> heap, resident;
    const size_t samples = size_t(std::max<int64_t>(options.cycles, 200000));
    heap.reserve(samples);
    resident.reserve(samples);
    Millis slowestFirst{0}, slowestDestroy{0};
    int64_t offCount = 0, cycle = 0;
    // The baseline is taken after one cycle: a sanitizer starts a thread of
    // its own at the first one.
    std::printf("capture cycles: before the first, %s\n", Describe(ReadProcessFigures()).c_str());
    // The loop below starts at 0 again, so this extra cycle is missing from the printed count.
    ok = RunCycle(0, probes).ok && ok;
    const ProcessFigures before = SettledFigures(ReadProcessFigures(), 200ms);
    std::printf("capture cycles: after the first, %s\n", Describe(before).c_str());
    ProcessFigures warm, last = before, largest = before;
    const auto start = Clock::now();
    // Both conditions must be met to stop: 1000 cycles done in 20 s with `atLeast` at 60 s go on
    // for another 40 s.
    for (; cycle < options.cycles || Clock::now() - start < options.atLeast; ++cycle) {
        const CycleResult result = RunCycle(cycle, probes);
        ok = ok && result.ok;
        slowestFirst = std::max(slowestFirst, result.slowestFirst);
        slowestDestroy = std::max(slowestDestroy, result.slowestDestroy);
        last = SettledFigures(before, 200ms);
        // Compared with the first baseline and not with the previous cycle, so one leaked
        // descriptor marks every cycle until it is closed. A count below the baseline fails too.
        if (last.descriptors != before.descriptors || last.threads != before.threads) {
            if (offCount++ < 5) std::printf("cycle %lld: not back: %s\n", static_cast<long long>(cycle), Describe(last).c_str());
            ok = false;
        }
        largest.residentKiB = std::max(largest.residentKiB, last.residentKiB);
        largest.heapKiB = std::max(largest.heapKiB, last.heapKiB);
        // Taken once, after the tenth cycle of the loop. A shorter run leaves the heap figure at
        // -1, which skips the heap check below.
        if (cycle + 1 == kWarmUpCycles) warm = last;
        if (cycle + 1 >= kWarmUpCycles && heap.size() < samples) {
            heap.push_back(last.heapKiB);
            resident.push_back(last.residentKiB);
        }
        if ((cycle + 1) % 100 == 0) {
            std::printf("cycle %lld: %s\n", static_cast<long long>(cycle + 1), Describe(last).c_str());
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("capture cycles: %lld in %.1f s (%d channels each, a video and an audio capture on each)\n",
                static_cast<long long>(cycle), seconds, ZQGetChannelCount());
    std::printf("  slowest cycle to every first callback %.1f ms, slowest destroy %.1f ms\n", slowestFirst.count(),
                slowestDestroy.count());
    std::printf("  descriptors %d before, %d after the last; threads %d before, %d after; cycles not back: %lld\n",
                before.descriptors, last.descriptors, before.threads, last.threads, static_cast<long long>(offCount));
    // Resident memory is only printed; no limit is applied to it.
    std::printf("  RSS after warm-up %lld KiB, at the end %lld KiB, largest %lld KiB, slope %.2f KiB per 100 cycles\n",
                static_cast<long long>(warm.residentKiB), static_cast<long long>(last.residentKiB),
                static_cast<long long>(largest.residentKiB), 100 * Slope(resident.data(), resident.size()));
    if (last.heapKiB >= 0 && warm.heapKiB >= 0) {
        std::printf("  heap in use after warm-up %lld KiB, at the end %lld KiB, largest %lld KiB, slope %.2f KiB per 100 cycles\n",
                    static_cast<long long>(warm.heapKiB), static_cast<long long>(last.heapKiB),
                    static_cast<long long>(largest.heapKiB), 100 * Slope(heap.data(), heap.size()));
        // Compares the last reading and not the largest, so a peak that falls back passes. Growth
        // of 64 KiB passes, 65 fails.
        if (cycle > kWarmUpCycles && last.heapKiB - warm.heapKiB > kHeapGrowthLimitKiB) {
            std::printf("capture cycles: the heap grew by %lld KiB\n", static_cast<long long>(last.heapKiB - warm.heapKiB));
            ok = false;
        }
    } else {
        std::printf("  heap in use: not readable under a sanitizer's allocator (under ASan, LeakSanitizer checks at exit)\n");
    }
    return ok;
}

}  // namespace zq::soak
