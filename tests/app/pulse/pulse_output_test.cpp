// The PulseAudio output against a private server with a null sink as the
// default: what it plays arrives at the sink, it opens only formats it can
// play as they are, it stops synchronously, and without a server it gives up
// at once.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "PrivatePulseServer.h"
#include "PulseAudioOutput.h"

namespace zq::app {
namespace {

// The null sink comes with a monitor source, out.monitor, from which what was played can be
// recorded.
constexpr char kModules[] = R"(load-module module-null-sink sink_name=out norewinds=1
set-default-sink out
)";

// The callback keeps its place in the wave here. The counters and the flag are atomic because the
// test uses them from another thread than the one that may be pulling; frequency and phase belong
// to the callback while it plays.
struct Tone {
    double frequency = 1000;
    double phase = 0;
    std::atomic<uint64_t> pulls{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> pullsAfterStop{0};
};

int PlayTone(void* ref, AudioBuffer* buffers, uint32_t count) {
    auto& tone = *static_cast<Tone*>(ref);
    if (tone.stopped.load()) tone.pullsAfterStop.fetch_add(1);
    tone.pulls.fetch_add(1);
    for (uint32_t b = 0; b < count; ++b) {
        auto* samples = static_cast<int16_t*>(buffers[b].data);
        // A frame is four bytes: two channels of 16 bits.
        for (uint32_t i = 0; i < buffers[b].byteSize / 4; ++i) {
            const auto value = int16_t(std::lround(16000 * std::sin(tone.phase)));
            samples[2 * i] = value;
            samples[2 * i + 1] = value;
            // The phase outlives the call, so the sine runs on without a jump from buffer to
            // buffer. At 1000 Hz and 48000 frames a second one period is 48 frames.
            tone.phase += 2 * M_PI * tone.frequency / 48000;
        }
    }
    return 0;
}

class PulseAudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.Start(kModules, &error)) << error;
        // Must come before a test opens a stream, since clients find the private server through
        // the environment.
        server_.ExportClientEnvironment();
    }

    zq::testing::PrivatePulseServer server_;
};

TEST_F(PulseAudioOutputTest, PlaysOnTheDefaultSinkInTheGivenFormat) {
    pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 48000, 2};
    int error = 0;
    // Opened before the output starts, so the recording is already in place when the tone begins.
    pa_simple* monitor = pa_simple_new(nullptr, "test", PA_STREAM_RECORD, "out.monitor", "monitor", &sampleSpec,
                                       nullptr, nullptr, &error);
    ASSERT_NE(monitor, nullptr) << pa_strerror(error);

    Tone tone;
    PulseAudioOutput output;
    ASSERT_TRUE(output.Start({48000, 2, 16}, PlayTone, &tone));
    std::vector<int16_t> recorded(48000 * 2);  // one second
    // Blocks until the full second has been recorded, so the output has to keep playing until it
    // returns. The factor 2 is bytes per sample.
    ASSERT_EQ(pa_simple_read(monitor, recorded.data(), recorded.size() * 2, &error), 0) << pa_strerror(error);
    output.Stop();
    pa_simple_free(monitor);

    // The second half, in 10 ms blocks: the tone at its level and its
    // frequency. A loaded machine may starve the server for a block or two.
    constexpr size_t kBlock = 480;
    int toneBlocks = 0;
    int crossings = 0;
    // Positions count frames. Leaving out the first half gives the stream time to start and makes
    // the look back to i - 1 valid.
    for (size_t block = 24000; block + kBlock <= 48000; block += kBlock) {
        double energy = 0;
        int blockCrossings = 0;
        for (size_t i = block; i < block + kBlock; ++i) {
            const int16_t left = recorded[2 * i];
            energy += double(left) * left;
            if ((recorded[2 * (i - 1)] < 0) != (left < 0)) ++blockCrossings;
        }
        // A sine of amplitude 16000 has an RMS level of about 11314. A block with a gap falls
        // outside the band and is skipped, so it spoils neither level nor frequency.
        if (std::abs(std::sqrt(energy / kBlock) - 16000 / std::sqrt(2.0)) > 1100) continue;
        ++toneBlocks;
        crossings += blockCrossings;
    }
    EXPECT_GE(toneBlocks, 45);  // of 50
    if (toneBlocks > 0) {
        // Each period crosses zero twice: 20 crossings in a 10 ms block give 20 / 2 / 0.01 = 1000
        // Hz.
        EXPECT_NEAR(crossings / 2.0 / (toneBlocks * 0.01), 1000.0, 30.0);
    }
    EXPECT_GT(tone.pulls.load(), 20u);
}

TEST_F(PulseAudioOutputTest, RefusesFormatsItWouldHaveToConvert) {
    Tone tone;
    // Each entry differs from a playable 48000 Hz, 2 channels, 16 bit in one value only.
    for (const AudioFormat format : {AudioFormat{48000, 2, 8}, AudioFormat{48000, 0, 16}, AudioFormat{0, 2, 16},
                                     AudioFormat{48000, 40, 16}, AudioFormat{48000, 2, 12}}) {
        PulseAudioOutput output;
        EXPECT_FALSE(output.Start(format, PlayTone, &tone))
            << format.sampleRate << " Hz " << format.channels << " ch " << format.bitsPerSample << " bit";
    }
    EXPECT_EQ(tone.pulls.load(), 0u);
}

TEST_F(PulseAudioOutputTest, NoPullOnceStopHasReturned) {
    std::mt19937 random(7);
    // Delays from 0 to 25 ms let the stop fall at different moments, including right behind the
    // start.
    std::uniform_int_distribution<int> delay(0, 25);
    uint64_t pulls = 0;
    for (int round = 0; round < 40; ++round) {
        // Declared before the output and so destroyed after it; the callback holds a bare pointer
        // to it.
        Tone tone;
        PulseAudioOutput output;
        ASSERT_TRUE(output.Start({48000, 2, 16}, PlayTone, &tone));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        output.Stop();
        // Set only after Stop has returned, so any pull that sees the flag is one too late. The
        // short sleep gives such a pull time to happen.
        tone.stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(tone.pullsAfterStop.load(), 0) << "round " << round;
        pulls += tone.pulls.load();
    }
    // More than one pull a round on average, or the rounds would prove little.
    EXPECT_GT(pulls, 40u);
}

// Runs without the fixture and overwrites the server address that earlier tests may have left in
// the environment.
TEST(PulseAudioOutputServerlessTest, GivesUpAtOnceWithoutAServer) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/zq-no-server", 1);
    ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
    Tone tone;
    PulseAudioOutput output;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(output.Start({48000, 2, 16}, PlayTone, &tone));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Stopping after a failed start has to be allowed as well.
    output.Stop();
    EXPECT_EQ(tone.pulls.load(), 0u);
}

}  // namespace
}  // namespace zq::app
