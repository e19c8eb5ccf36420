// The render queue against an output the test pulls by hand, and under real
// threads against the virtual output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "AudioOutputFixtures.h"
#include "VirtualAudioOutput.h"
#include "ZQAudioRender.h"

// Allocation failure on demand: the render allocates with nothrow new.
namespace {
// Drives the audio render through its C-style calls and compares the bytes an output receives with
// those that were put. The table cases replay steps of put, start, pull and state check on one
// thread, using chunks whose bytes follow from chunk number and offset. Single tests cover null
// handles, the format passed on, a refused start, failed allocation and sizes that cannot be
// counted. The last test puts chunks from a producer thread and examines the recording after the
// render is destroyed.
std::atomic<bool> gFailNothrowNew{false};
}  // namespace

// Replaces the nothrow form for the whole test program. It must not throw, so a failure of the
// ordinary new becomes null here. Forwarding to the ordinary new keeps the memory fit for the
// ordinary delete. Plain new ignores the flag, so vectors and strings still work while it is set.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (gFailNothrowNew.load()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

// The array form needs its own replacement: the library's default forwards to the plain array new
// and would never look at the flag.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (gFailNothrowNew.load()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace zq::app::test {
namespace {

// Together these give 48000 * 2 * 2 = 192000 bytes a second. The table's sizes around 9600, a
// twentieth of that, depend on them and must change along with them.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBits = 16;

// Byte `offset` of the `index`-th chunk put in a case.
uint8_t ChunkByte(int index, uint32_t offset) { return uint8_t(index * 31 + offset * 7 + 1); }

// The index shifts the pattern, so neighbouring chunks differ from their first byte: chunk 0
// starts with 1, chunk 1 with 32.
std::vector<uint8_t> ChunkBytes(int index, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = ChunkByte(index, i);
    return bytes;
}

// What a pulled buffer holds: runs of chunk bytes or of silence (chunk -1).
struct Run {
    int chunk;
    uint32_t offset;
    uint32_t length;
};

// One action of a case. bytes is the size for a put or a pull, expected is read only for a pull,
// and state only for a state check.
struct Step {
    enum Kind { kPut, kStart, kPull, kExpectState } kind;
    uint32_t bytes = 0;
    std::vector<Run> expected{};
    ZQAudioRenderQueueState state{};
};

Step Put(uint32_t bytes) { return {Step::kPut, bytes}; }
Step Start() { return {Step::kStart}; }
Step Pull(uint32_t bytes, std::vector<Run> expected) { return {Step::kPull, bytes, std::move(expected)}; }
// Queued bytes leave out what was already read from the front chunk: after a put of 6000 and a
// pull of 4096 they are 1904, with one chunk left and a front offset of 4096.
Step Expect(int32_t queued, size_t chunks, int32_t frontOffset) {
    Step step{Step::kExpectState};
    step.state.queuedBytes = queued;
    step.state.chunks = chunks;
    step.state.frontReadOffset = frontOffset;
    return step;
}

struct RenderCase {
    std::string name;
    std::vector<Step> steps;
};

// Spells the runs out as the bytes a pull should return, with zeros for silence. The run lengths
// of a step must add up to the size pulled, or the vectors differ in length.
std::vector<uint8_t> Expected(const std::vector<Run>& runs) {
    std::vector<uint8_t> bytes;
    for (const Run& run : runs) {
        for (uint32_t i = 0; i < run.length; ++i) {
            bytes.push_back(run.chunk < 0 ? 0 : ChunkByte(run.chunk, run.offset + i));
        }
    }
    return bytes;
}

class AudioRenderQueueTest : public testing::TestWithParam<RenderCase> {};

TEST_P(AudioRenderQueueTest, PlaysWhatTheTableSays) {
    auto output = std::make_shared<ManualOutputState>();
    ZQAudioRenderHandle render = nullptr;
    // The factory hands the render an output tied to this shared state, which is how the test can
    // pull from it later.
    ASSERT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, &render, ManualOutputFactory(output)), 0);
    // Counts every put, including empty ones and those the queue drops, so a chunk number in a row
    // means its place among the puts.
    int chunkIndex = 0;
    int stepIndex = 0;
    for (const Step& step : GetParam().steps) {
        // Names the step in a failure message, since all steps share the same few assertions.
        SCOPED_TRACE("step " + std::to_string(stepIndex++));
        switch (step.kind) {
        case Step::kPut: {
            const std::vector<uint8_t> bytes = ChunkBytes(chunkIndex++, step.bytes);
            EXPECT_EQ(ZQAudioRenderPut(render, bytes.data(), step.bytes), 0);
            break;
        }
        case Step::kStart:
            EXPECT_EQ(ZQAudioRenderStart(render), 0);
            break;
        case Step::kPull:
            EXPECT_EQ(output->Pull(step.bytes), Expected(step.expected));
            break;
        case Step::kExpectState: {
            const ZQAudioRenderQueueState state = ZQAudioRenderInspect(render);
            EXPECT_EQ(state.queuedBytes, step.state.queuedBytes);
            EXPECT_EQ(state.chunks, step.state.chunks);
            EXPECT_EQ(state.frontReadOffset, step.state.frontReadOffset);
            break;
        }
        }
    }
    ZQAudioRenderStop(render);
    // Checked after every case, so whatever a row leaves queued must be gone once the stop
    // returns.
    EXPECT_EQ(ZQAudioRenderInspect(render).chunks, 0u);
    ZQAudioRenderDestroy(render);
}

// A put is judged by what is queued before it: at 9599 bytes another 4096 are taken whole, giving
// 13695, while at 9600 they are dropped. Hence three puts of 4096 fit before the start, as the
// third finds 8192, and the fourth finds 12288 and is lost. In the zero-byte row the sound comes
// from chunk 1, because the empty put was chunk 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRenderQueueTest,
    testing::Values(
        RenderCase{"empty_queue_plays_silence", {Start(), Pull(4096, {{-1, 0, 4096}}), Expect(0, 0, 0)}},
        RenderCase{"short_queue_ends_in_silence",
                   {Start(), Put(1000), Pull(4096, {{0, 0, 1000}, {-1, 0, 3096}}), Expect(0, 0, 0)}},
        RenderCase{"chunk_larger_than_buffer_continues_where_it_stopped",
                   {Start(), Put(6000), Pull(4096, {{0, 0, 4096}}), Expect(1904, 1, 4096),
                    Pull(4096, {{0, 4096, 1904}, {-1, 0, 2192}}), Expect(0, 0, 0)}},
        RenderCase{"request_ending_at_a_chunk_end_removes_it",
                   {Start(), Put(2048), Put(2048), Pull(2048, {{0, 0, 2048}}), Expect(2048, 1, 0),
                    Pull(2048, {{1, 0, 2048}}), Expect(0, 0, 0)}},
        RenderCase{"request_spanning_three_chunks",
                   {Start(), Put(1000), Put(1000), Put(1000), Pull(2500, {{0, 0, 1000}, {1, 0, 1000}, {2, 0, 500}}),
                    Expect(500, 1, 500)}},
        RenderCase{"below_the_limit_a_chunk_is_taken_whole",
                   {Start(), Put(9599), Put(4096), Expect(13695, 2, 0)}},
        RenderCase{"at_the_limit_the_newest_chunk_is_dropped",
                   {Start(), Put(9600), Put(4096), Expect(9600, 1, 0), Pull(9600, {{0, 0, 9600}}),
                    Expect(0, 0, 0)}},
        RenderCase{"zero_byte_chunk_leaves_at_the_next_pull_that_reaches_it",
                   {Start(), Put(0), Expect(0, 1, 0), Put(100), Expect(100, 2, 0), Pull(50, {{1, 0, 50}}),
                    Expect(50, 1, 50)}},
        RenderCase{"puts_before_start_pile_up_to_the_limit_and_play_after_it",
                   {Put(4096), Put(4096), Put(4096), Put(4096), Expect(12288, 3, 0), Start(),
                    Pull(12288, {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}}), Expect(0, 0, 0)}},
        RenderCase{"stop_with_chunks_queued_frees_them", {Start(), Put(3000), Put(3000), Expect(6000, 2, 0)}}),
    [](const testing::TestParamInfo<RenderCase>& param) { return param.param.name; });

// Bytes a second divided by 20: 44100 * 2 * 2 / 20 = 8820, and mono at 48000 gives 4800.
TEST(AudioRenderQueueTest, LimitIsOneTwentiethOfASecond) {
    EXPECT_EQ(ZQAudioRenderQueueLimit(48000, 2, 16), 9600u);
    EXPECT_EQ(ZQAudioRenderQueueLimit(44100, 2, 16), 8820u);
    EXPECT_EQ(ZQAudioRenderQueueLimit(48000, 1, 16), 4800u);
}

TEST(AudioRenderQueueTest, NullHandlesAreRefusedOrIgnored) {
    const uint8_t byte = 0;
    EXPECT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, nullptr), -1);
    EXPECT_EQ(ZQAudioRenderStart(nullptr), -1);
    EXPECT_EQ(ZQAudioRenderPut(nullptr, &byte, 1), -1);
    // Stop and destroy give no result to compare; the test passes here if both calls simply
    // return.
    ZQAudioRenderStop(nullptr);
    ZQAudioRenderDestroy(nullptr);
}

TEST(AudioRenderQueueTest, StartStopsAndOpensTheOutputInTheCaptureFormat) {
    auto output = std::make_shared<ManualOutputState>();
    ZQAudioRenderHandle render = nullptr;
    // Rate and channel count differ from the constants used elsewhere, so a fixed format would not
    // pass the checks below.
    ASSERT_EQ(ZQAudioRenderCreate(44100, 1, 16, &render, ManualOutputFactory(output)), 0);
    EXPECT_EQ(ZQAudioRenderStart(render), 0);
    EXPECT_EQ(output->format.sampleRate, 44100u);
    EXPECT_EQ(output->format.channels, 1u);
    EXPECT_EQ(output->format.bitsPerSample, 16u);
    EXPECT_TRUE(ZQAudioRenderInspect(render).started);
    ZQAudioRenderStop(render);
    // Read before the destroy, so the count shows what the stop alone did.
    EXPECT_EQ(output->stops, 1);
    EXPECT_FALSE(ZQAudioRenderInspect(render).started);
    ZQAudioRenderDestroy(render);
}

TEST(AudioRenderQueueTest, AnOutputThatFailsToStartLeavesTheRenderSilentButWorking) {
    auto output = std::make_shared<ManualOutputState>();
    output->refuseStart = true;
    ZQAudioRenderHandle render = nullptr;
    ASSERT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, &render, ManualOutputFactory(output)), 0);
    // The start reports success even though the output refuses, so a caller cannot learn of the
    // silence from this result.
    EXPECT_EQ(ZQAudioRenderStart(render), 0);
    const std::vector<uint8_t> chunk = ChunkBytes(0, 4800);
    // Nothing pulls here, so the queue grows to 4800 and then 9600, and the third and fourth puts
    // are dropped while still returning 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ZQAudioRenderPut(render, chunk.data(), 4800), 0);
    EXPECT_EQ(ZQAudioRenderInspect(render).queuedBytes, 9600);  // filled to the limit, then dropping
    ZQAudioRenderStop(render);
    ZQAudioRenderDestroy(render);
}

TEST(AudioRenderQueueTest, NoMemoryMeansNoObjectOrADroppedChunk) {
    ZQAudioRenderHandle render = nullptr;
    // Set around the one call only, with the result kept and checked after the flag is cleared, so
    // that the assertions themselves never run under failing allocation.
    gFailNothrowNew = true;
    const int created = ZQAudioRenderCreate(kRate, kChannels, kBits, &render);
    gFailNothrowNew = false;
    EXPECT_EQ(created, -1);
    EXPECT_EQ(render, nullptr);

    auto output = std::make_shared<ManualOutputState>();
    ASSERT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, &render, ManualOutputFactory(output)), 0);
    const std::vector<uint8_t> chunk = ChunkBytes(0, 512);
    gFailNothrowNew = true;
    const int put = ZQAudioRenderPut(render, chunk.data(), 512);
    gFailNothrowNew = false;
    // A chunk lost for want of memory is not an error to the caller; only the chunk count below
    // shows the loss.
    EXPECT_EQ(put, 0);
    EXPECT_EQ(ZQAudioRenderInspect(render).chunks, 0u);
    ZQAudioRenderDestroy(render);
}

TEST(AudioRenderQueueTest, ChunksThatCannotBeCountedAreDropped) {
    auto output = std::make_shared<ManualOutputState>();
    ZQAudioRenderHandle render = nullptr;
    ASSERT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, &render, ManualOutputFactory(output)), 0);
    // Bytes missing for a non-empty chunk; a size the signed count cannot hold.
    EXPECT_EQ(ZQAudioRenderPut(render, nullptr, 16), 0);
    const uint8_t byte = 1;
    // 0x80000000 is 2147483648, one more than a signed 32-bit count can hold. Only one byte stands
    // behind the pointer, so the size has to be turned down before anything is copied.
    EXPECT_EQ(ZQAudioRenderPut(render, &byte, 0x80000000u), 0);
    EXPECT_EQ(ZQAudioRenderInspect(render).chunks, 0u);
    ZQAudioRenderDestroy(render);
}

// A producer putting numbered 10 ms chunks in real time, the virtual output
// pulling on its own thread, then a stop: what was played is the chunks in
// order, each whole or in part, with silence only between them, and nothing
// is pulled once the stop has returned.
TEST(AudioRenderTest, ProducerAndOutputThreadsThenStop) {
    // Shared with the output, so the recording can still be read after the render and its output
    // are gone.
    auto recording = std::make_shared<AudioRecording>();
    ZQAudioRenderHandle render = nullptr;
    ASSERT_EQ(ZQAudioRenderCreate(kRate, kChannels, kBits, &render,
                                  [recording] { return std::make_unique<VirtualAudioOutput>(recording); }),
              0);
    ASSERT_EQ(ZQAudioRenderStart(render), 0);

    constexpr int kChunks = 40;
    // 480 frames of 4 bytes, 1920 in all, so five chunks reach the queue limit of 9600 bytes.
    constexpr uint32_t kChunkBytes = kRate / 100 * 4;
    std::thread producer([render] {
        std::vector<int16_t> samples(kChunkBytes / 2);
        // Deadlines advance from a fixed start instead of from each wake-up, so a late wake-up
        // does not slow the whole run.
        auto next = std::chrono::steady_clock::now();
        // Numbers start at 1 because 0 marks silence. Each sample carries its chunk's number,
        // which lets the recording be checked for order.
        for (int16_t n = 1; n <= kChunks; ++n) {
            std::fill(samples.begin(), samples.end(), n);
            ZQAudioRenderPut(render, reinterpret_cast<const uint8_t*>(samples.data()), kChunkBytes);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    // The producer has to end first: it uses the raw handle, which must not be put to once it is
    // destroyed.
    producer.join();
    // A full queue of 9600 bytes lasts 50 ms, so 80 ms leaves time for the last chunk to be
    // played.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));  // the queue drains
    ZQAudioRenderStop(render);
    const uint64_t pullsAtStop = recording->Pulls();
    // Long enough for an output thread that was still running to pull again and change the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recording->Pulls(), pullsAtStop);
    ZQAudioRenderDestroy(render);

    const std::vector<uint8_t> bytes = recording->Bytes();
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    int16_t last = 0;
    // Counts samples of both channels. All 40 chunks would give 40 * 960 = 38400, and the final
    // check asks for at least 36 * 960 = 34560.
    size_t nonSilent = 0;
    for (int16_t sample : played) {
        if (sample == 0) continue;
        // Equal values are allowed because a chunk repeats its number in every sample; only a fall
        // to a lower number means wrong order.
        ASSERT_GE(sample, last) << "chunks played out of order";
        last = sample;
        ++nonSilent;
    }
    // Also proves that at least part of the last chunk was played before the stop.
    EXPECT_EQ(last, kChunks);
    // Real-time producer and consumer: at most a few chunks are lost to jitter.
    EXPECT_GE(nonSilent, size_t(kChunks - 4) * kChunkBytes / 2);
}

}  // namespace
}  // namespace zq::app::test
