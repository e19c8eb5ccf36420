// The sound-server AudioDeviceIO and source list against a private server
// whose pipe sources look like capture inputs and carry known sines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivatePulseServer.h"
#include "ProcessFigures.h"
#include "PulseAudioDeviceIO.h"
#include "PulseConnection.h"

namespace zq::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A null sink (its monitor is no capture device), two USB-like inputs fed
// with sines, a PCIe card's input and a plain one. `sysfs.path` leads
// nowhere in this machine's /sys, so the USB serials come from the
// properties.
constexpr char kModules[] = R"(load-module module-null-sink sink_name=out norewinds=1
load-module module-pipe-source source_name=usb_mic file=@DIR@/mic.fifo rate=44100 channels=2 format=s16le source_properties="device.description='SER0000000001 Mic  ' device.bus=usb device.vendor.name='Acme:Labs' device.product.name='Cap Box' device.serial=Acme_Cap_Box_SER0000000001 alsa.device=2 sysfs.path=/devices/zq-none/1-3/1-3:1.0/sound/card9"
load-module module-pipe-source source_name=usb_line file=@DIR@/line.fifo rate=48000 channels=2 format=s16le source_properties="device.description='SER0000000002 Line In' device.bus=usb device.vendor.name=Acme device.product.name='Cap Box' device.serial=Acme_Cap_Box_OTHER ID_SERIAL_SHORT=SER0000000002"
load-module module-pipe-source source_name=pcie_in file=@DIR@/pcie.fifo rate=48000 channels=2 format=s16le source_properties="device.description='01 Orvik HDMI' alsa.id=ABCDEFGHIJKLM_00a"
load-module module-pipe-source source_name=plain_in file=@DIR@/plain.fifo rate=22050 channels=1 format=s16le source_properties="device.description='Plain Input' alsa.id=ABCDEFGHIJKLM_0a"
set-default-source usb_line
)";

// Both mic channels carry the same frequency at different strengths, so left over right is 2.
// Swapped channels would give 0.5, and an unintended mix would give 1.
constexpr double kMicFrequency = 1000;
constexpr double kMicLeft = 0.5;
constexpr double kMicRight = 0.25;
// Kept well apart from the mic's 1000 Hz, so the frequency of a recording alone tells which source
// it came from.
constexpr double kLineFrequency = 440;

// Interleaved PCM with no padding. The division comes first, so `bits` must be a multiple of 8: 24
// bits in 2 channels give 24 / 8 * 2 = 6 bytes a frame. The packed flag is left out here, although
// the formats reported for sources carry it.
AudioStreamFormat ClientFormat(double rate, uint32_t bits, uint32_t channels) {
    AudioStreamFormat format;
    format.sampleRate = rate;
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagIsSignedInteger;
    format.bitsPerChannel = bits;
    format.channelsPerFrame = channels;
    format.bytesPerFrame = format.bytesPerPacket = bits / 8 * channels;
    format.framesPerPacket = 1;
    return format;
}

// Decodes one little-endian signed sample to the range -1 up to, but not including, 1. Widths
// other than 16 and 24 are read as 32 bits, so `p` must then have four readable bytes.
double Sample(const uint8_t* p, uint32_t bits) {
    switch (bits) {
        // The bytes join as a non-negative int, and the cast restores the sign: 00 C0 is 49152,
        // which becomes -16384 and gives -0.5.
        case 16: return static_cast<int16_t>(p[0] | p[1] << 8) / 32768.0;
        case 24: {
            int32_t v = p[0] | p[1] << 8 | p[2] << 16;
            // Bit 23 is the sign of a 24-bit sample, but the int holding it is wider. For 00 00
            // C0, 12582912 - 16777216 = -4194304, which gives -0.5.
            if (v & 0x800000) v -= 0x1000000;
            return v / 8388608.0;
        }
        default: {
            // The top byte is widened to unsigned before the shift, because as a plain int a value
            // above 127 would be shifted into the sign bit.
            const uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
            return static_cast<int32_t>(u) / 2147483648.0;
        }
    }
}

// Collects what a record stream delivers, one sample vector per channel.
class Recorder {
public:
    // The stream is started in the body, after every member exists, because the handler may run on
    // another thread before StartInput has returned. A refused start leaves `stream_` null, which
    // callers check through Running().
    Recorder(AudioDeviceIO& io, AudioDeviceID device, const AudioStreamFormat& format)
        : bits_(format.bitsPerChannel), channels_(format.channelsPerFrame), samples_(channels_) {
        stream_ = io.StartInput(device, format, [this](const uint8_t* data, uint32_t frames) { Add(data, frames); });
    }
    // The handler writes to the mutex and the vectors through `this`, so the stream has to end
    // before they are destroyed.
    ~Recorder() { stream_.reset(); }

    bool Running() const { return stream_ != nullptr; }
    // Waits until `frames` frames arrived; false after `timeout`.
    bool WaitFrames(size_t frames, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // Channel 0 can speak for all channels because Add appends a whole chunk to each of them
        // under one lock. The predicate is also tested before waiting, so frames that arrived
        // earlier count.
        return arrived_.wait_for(lock, timeout, [&] { return samples_[0].size() >= frames; });
    }
    // Gives a copy, so the caller can compute on it while the stream goes on delivering. A skip
    // beyond the recorded length is cut to it and gives an empty vector; an unknown channel
    // throws.
    std::vector<double> Channel(uint32_t channel, size_t skipFrames) const {
        const std::lock_guard lock(mutex_);
        const auto& all = samples_.at(channel);
        return {all.begin() + static_cast<long>(std::min(skipFrames, all.size())), all.end()};
    }
    // Covers the stream from its very first chunk; the start-up part that Channel can skip is
    // included.
    std::vector<uint32_t> ChunkFrames() const {
        const std::lock_guard lock(mutex_);
        return chunkFrames_;
    }

private:
    // Called by the stream for each delivery. The lock is held for the whole chunk, so readers
    // never see a frame with only some of its channels.
    void Add(const uint8_t* data, uint32_t frames) {
        const std::lock_guard lock(mutex_);
        chunkFrames_.push_back(frames);
        const uint32_t bytes = bits_ / 8;
        for (uint32_t f = 0; f < frames; ++f) {
            // Samples are interleaved: in 24-bit stereo, frame 2 of channel 1 begins at byte (2 *
            // 2 + 1) * 3 = 15.
            for (uint32_t c = 0; c < channels_; ++c) samples_[c].push_back(Sample(data + (f * channels_ + c) * bytes, bits_));
        }
        arrived_.notify_all();
    }

    // The width and the channel count must stay declared before `samples_`, whose initializer
    // reads `channels_`; members are initialized in order of declaration.
    const uint32_t bits_;
    const uint32_t channels_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<double>> samples_;
    std::vector<uint32_t> chunkFrames_;
    // Declared last, so it is also the first member to be destroyed, while everything the handler
    // uses is still there.
    std::unique_ptr<AudioInputStream> stream_;
};

// The frequency from upward zero crossings (interpolated), over whole periods.
double Frequency(const std::vector<double>& x, double rate) {
    std::vector<double> crossings;
    for (size_t i = 1; i < x.size(); ++i) {
        // A straight line between the two samples places the crossing: -0.1 at index 4 and 0.3 at
        // index 5 give 4 + 0.1 / 0.4 = 4.25. Testing below zero and then at or above it counts an
        // exact zero once and keeps the divisor positive.
        if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(static_cast<double>(i - 1) + -x[i - 1] / (x[i] - x[i - 1]));
    }
    // Silence or a very short recording gives 0, which fails the callers' comparison instead of
    // dividing by a zero span.
    if (crossings.size() < 3) return 0;
    // N crossings enclose N - 1 periods. For 1000 Hz at a rate of 48000, 301 crossings span 14400
    // frames, and 300 * 48000 / 14400 = 1000.
    return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

// A sine's amplitude from its RMS.
double Amplitude(const std::vector<double>& x) {
    if (x.empty()) return 0;
    double sum = 0;
    for (double v : x) sum += v * v;
    // The mean square of a sine is half its squared amplitude: amplitude 0.5 has a mean square of
    // 0.125, and the root of 2 * 0.125 is 0.5 again.
    return std::sqrt(2 * sum / static_cast<double>(x.size()));
}

// Gives every test its own server, writers and device IO, so volumes and default sources changed
// by one test do not reach the next.
class PulseAudioTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored for the whole process, so that writing to a FIFO whose reader has gone
    // returns an error instead of killing the test program.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        std::string error;
        // A failure here skips the test body, but TearDown still runs, so it has to cope with
        // writers and a device IO that were never made.
        ASSERT_TRUE(server_.Start(kModules, &error)) << error;
        // Must come before the device IO is made and before sources are listed: neither takes a
        // server address, so the environment is what leads them to this server.
        server_.ExportClientEnvironment();
        StartWriters();
        io_ = MakePulseAudioDeviceIO();
    }
    // Clients go first, then the writers, and the server last, so an ordinary test does not stop
    // its captures against a dead server.
    void TearDown() override {
        io_.reset();
        StopWriters();
        server_.Stop();
    }

    // Feeds only the two USB-like sources; the other two are just listed and asked for their
    // formats. The rates must match those in `kModules`: 1000 Hz written for 48000 but read at
    // 44100 would come out as 918.75 Hz.
    void StartWriters() {
        mic_ = std::make_unique<FifoWriter>(server_.Dir() + "/mic.fifo", 44100,
                                            std::vector<FifoWriter::Channel>{{kMicFrequency, kMicLeft},
                                                                             {kMicFrequency, kMicRight}});
        line_ = std::make_unique<FifoWriter>(server_.Dir() + "/line.fifo", 48000,
                                             std::vector<FifoWriter::Channel>{{kLineFrequency, 0.5},
                                                                              {kLineFrequency, 0.5}});
    }
    // May be called again when the writers are already gone, as happens in TearDown if a test
    // stopped them itself.
    void StopWriters() {
        mic_.reset();
        line_.reset();
    }

    // Source name -> index, as the server lists them.
    std::map<std::string, uint32_t> SourceIndexes() const {
        std::string listing;
        EXPECT_TRUE(server_.Pactl({"list", "short", "sources"}, &listing));
        std::map<std::string, uint32_t> indexes;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            uint32_t index;
            std::string name;
            // The short listing begins each line with index and name. A line that does not start
            // with a number and a word is passed over.
            if (fields >> index >> name) indexes[name] = index;
        }
        return indexes;
    }
    // A device id is the server's source index plus one, so index 0 becomes id 1 and 0 stays free.
    // An unknown name gives 0, which StartInput takes as the default source, so a misspelled name
    // would record from there instead of failing.
    AudioDeviceID IdOf(const std::string& source) const {
        const auto indexes = SourceIndexes();
        const auto it = indexes.find(source);
        return it == indexes.end() ? 0 : it->second + 1;
    }

    // Records `seconds` of `device` and gives the channels after the first
    // 200 ms (start-up, resampler warm-up).
    std::vector<std::vector<double>> Record(AudioDeviceID device, const AudioStreamFormat& format, double seconds) {
        Recorder recorder(*io_, device, format);
        EXPECT_TRUE(recorder.Running());
        // The empty result makes a caller's at(0) throw, which the test framework reports as a
        // failure.
        if (!recorder.Running()) return {};
        const auto skip = static_cast<size_t>(0.2 * format.sampleRate);
        // Counts the skipped start as well: 0.3 s at 48000 waits for 9600 + 14400 = 24000 frames.
        // The result can be longer than asked, since frames keep arriving in whole chunks.
        EXPECT_TRUE(recorder.WaitFrames(skip + static_cast<size_t>(seconds * format.sampleRate)));
        std::vector<std::vector<double>> channels;
        for (uint32_t c = 0; c < format.channelsPerFrame; ++c) channels.push_back(recorder.Channel(c, skip));
        return channels;
    }

    // The server is declared first and so destroyed last, after the device IO and the writers that
    // use it.
    PrivatePulseServer server_;
    std::unique_ptr<FifoWriter> mic_;
    std::unique_ptr<FifoWriter> line_;
    std::unique_ptr<AudioDeviceIO> io_;
};

TEST_F(PulseAudioTest, ListsCaptureSourcesWithTheRulesIdsAndNames) {
    // The colon in the vendor name becomes a space, as colons separate the parts of the id, and
    // the name loses its trailing blanks. ID_SERIAL_SHORT wins over the differing device.serial,
    // and a missing alsa.device counts as 0. The last two alsa.id values differ by one digit: one
    // serves as the id, while the other gives way to the source name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"AppleUSBAudioEngine:Acme Labs:Cap Box:SER0000000001:2", "SER0000000001 Mic"},
        {"AppleUSBAudioEngine:Acme:Cap Box:SER0000000002:0", "SER0000000002 Line In"},
        {"ABCDEFGHIJKLM_00a", "01 Orvik HDMI"},
        {"plain_in", "Plain Input"},
    };
    const auto sources = ListPulseAudioSources();
    ASSERT_EQ(sources.size(), expected.size());
    // Compared by position, so the list must also keep the order in which the sources were loaded.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sources[i].uniqueID, expected[i].first) << i;
        EXPECT_EQ(sources[i].localizedName, expected[i].second) << i;
    }

    const auto devices = io_->Devices();
    ASSERT_EQ(devices.size(), expected.size());
    const std::vector<std::string> names = {"usb_mic", "usb_line", "pcie_in", "plain_in"};
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].id, IdOf(names[i])) << names[i];
        EXPECT_EQ(devices[i].uid, expected[i].first) << names[i];
        EXPECT_TRUE(devices[i].hasInputStreams) << names[i];
    }
    EXPECT_NE(IdOf("out.monitor"), 0u);  // there, but not a capture device
}

TEST_F(PulseAudioTest, FormatsAndChannelsAreTheSourcesOwn) {
    struct Case {
        const char* source;
        double rate;
        uint32_t channels;
    };
    // Two sources that differ in both rate and channel count, so a fixed answer could not pass for
    // both.
    for (const Case& c : {Case{"usb_mic", 44100, 2}, Case{"plain_in", 22050, 1}}) {
        const AudioDeviceID id = IdOf(c.source);
        const auto format = io_->CurrentInputFormat(id);
        ASSERT_TRUE(format) << c.source;
        EXPECT_EQ(format->sampleRate, c.rate);
        EXPECT_EQ(format->formatID, kAudioFormatLinearPCM);
        EXPECT_EQ(format->formatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
        EXPECT_EQ(format->bitsPerChannel, 16u);
        EXPECT_EQ(format->channelsPerFrame, c.channels);
        EXPECT_EQ(format->bytesPerFrame, 2 * c.channels);
        const auto formats = io_->InputFormats(id);
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].sampleRate, c.rate);
        // Even the format the source already has is refused: a source's format can be read but not
        // set.
        EXPECT_FALSE(io_->SetInputFormat(id, *format));
        EXPECT_EQ(io_->PreferredInputChannelCount(id), c.channels);
    }
    const AudioDeviceID monitor = IdOf("out.monitor");
    // Three ids without a capture device behind them: zero, an existing source that is a monitor,
    // and a number no source has.
    for (AudioDeviceID id : {AudioDeviceID{0}, monitor, AudioDeviceID{999}}) {
        EXPECT_FALSE(io_->CurrentInputFormat(id)) << id;
        EXPECT_TRUE(io_->InputFormats(id).empty()) << id;
        EXPECT_FALSE(io_->PreferredInputChannelCount(id)) << id;
        EXPECT_FALSE(io_->InputVolumeDecibels(id)) << id;
        EXPECT_FALSE(io_->HasVolumeScalar(id, AudioScope::kInput, 0)) << id;
        if (id != 0) {  // 0 is the default source
            EXPECT_EQ(io_->StartInput(id, ClientFormat(48000, 16, 2), [](const uint8_t*, uint32_t) {}), nullptr) << id;
        }
    }
}

// The server converts rate, width and channel count; the handler gets 10 ms
// chunks of whole frames, and the channels stay in place across chunks.
TEST_F(PulseAudioTest, CapturesAtTheClientsFormat) {
    struct Case {
        double rate;
        uint32_t bits;
        uint32_t channels;
    };
    const AudioDeviceID mic = IdOf("usb_mic");
    // None of the client rates is the source's 44100, so each case is resampled. Between them the
    // cases cover three sample widths and the mix to one channel.
    for (const Case& c : {Case{48000, 16, 2}, Case{48000, 24, 2}, Case{32000, 32, 2}, Case{48000, 16, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.bits << " bits, " << c.channels << " channels");
        const AudioStreamFormat format = ClientFormat(c.rate, c.bits, c.channels);
        Recorder recorder(*io_, mic, format);
        ASSERT_TRUE(recorder.Running());
        const auto skip = static_cast<size_t>(0.2 * c.rate);
        ASSERT_TRUE(recorder.WaitFrames(skip + static_cast<size_t>(0.5 * c.rate)));
        const auto left = recorder.Channel(0, skip);
        EXPECT_NEAR(Frequency(left, c.rate), kMicFrequency, 1.0);
        if (c.channels == 2) {
            const auto right = recorder.Channel(1, skip);
            // The ratio is checked besides the level because it also shows the order: swapped
            // channels would give 0.5 instead of 2.
            EXPECT_NEAR(Amplitude(left) / Amplitude(right), kMicLeft / kMicRight, 0.05);
            EXPECT_NEAR(Amplitude(left), kMicLeft, 0.03);
        } else {
            // The mean is (0.5 + 0.25) / 2 = 0.375, which holds only while both sines run in
            // phase.
            EXPECT_NEAR(Amplitude(left), (kMicLeft + kMicRight) / 2, 0.03);  // the server mixes down
        }
        // A hundredth of a second each: 480 frames at 48000 and 320 at 32000, from the first chunk
        // on.
        for (uint32_t frames : recorder.ChunkFrames()) ASSERT_EQ(frames, static_cast<uint32_t>(c.rate / 100));
    }
}

TEST_F(PulseAudioTest, DefaultSourceIsCapturedForDeviceZero) {
    EXPECT_EQ(io_->DefaultInputDevice(), IdOf("usb_line"));
    const AudioStreamFormat format = ClientFormat(48000, 16, 2);
    EXPECT_NEAR(Frequency(Record(0, format, 0.3).at(0), 48000), kLineFrequency, 1.0);

    // Changed from outside the device IO, so the default has to be looked up afresh and not
    // remembered from the earlier call.
    ASSERT_TRUE(server_.Pactl({"set-default-source", "usb_mic"}));
    EXPECT_EQ(io_->DefaultInputDevice(), IdOf("usb_mic"));
    EXPECT_NEAR(Frequency(Record(0, format, 0.3).at(0), 48000), kMicFrequency, 1.0);

    // A monitor as the default is no capture device.
    ASSERT_TRUE(server_.Pactl({"set-default-source", "out.monitor"}));
    // As an answer, 0 means there is no default input. Passed to StartInput it asks for the
    // default, which therefore fails too.
    EXPECT_EQ(io_->DefaultInputDevice(), 0u);
    EXPECT_EQ(io_->StartInput(0, format, [](const uint8_t*, uint32_t) {}), nullptr);
}

TEST_F(PulseAudioTest, DecibelVolumeRoundTripsAndReachesTheSamples) {
    const AudioDeviceID mic = IdOf("usb_mic");
    const AudioStreamFormat format = ClientFormat(48000, 16, 2);
    const auto range = io_->InputVolumeRangeDecibels(mic);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->first, kPulseVolumeFloorDecibels);
    EXPECT_EQ(range->second, 0.0);
    EXPECT_NEAR(*io_->InputVolumeDecibels(mic), 0.0, 1e-3);
    // Recorded at 0 dB as the reference, so the later checks compare ratios and do not depend on
    // the exact source level.
    const double full = Amplitude(Record(mic, format, 0.3).at(0));

    ASSERT_TRUE(io_->SetInputVolumeDecibels(mic, -12.0f));
    EXPECT_NEAR(*io_->InputVolumeDecibels(mic), -12.0, 0.01);
    const auto quieter = Record(mic, format, 0.3);
    // -12 dB is a factor of about 0.251. The right channel is also measured against the full left
    // one, so it is expected at half of that, about 0.126.
    EXPECT_NEAR(Amplitude(quieter.at(0)) / full, std::pow(10.0, -12.0 / 20), 0.01);
    EXPECT_NEAR(Amplitude(quieter.at(1)) / full, std::pow(10.0, -12.0 / 20) * kMicRight / kMicLeft, 0.01);

    ASSERT_TRUE(io_->SetInputVolumeDecibels(mic, -200.0f));  // below the floor: muted
    EXPECT_EQ(*io_->InputVolumeDecibels(mic), static_cast<float>(kPulseVolumeFloorDecibels));
    EXPECT_LT(Amplitude(Record(mic, format, 0.3).at(0)), 1e-4);

    ASSERT_TRUE(io_->SetInputVolumeDecibels(mic, 6.0f));  // above the range: its top
    EXPECT_NEAR(*io_->InputVolumeDecibels(mic), 0.0, 1e-3);
    EXPECT_FALSE(io_->SetInputVolumeDecibels(mic, std::nanf("")));
}

TEST_F(PulseAudioTest, ScalarVolumePerChannelReachesTheSamples) {
    const AudioDeviceID mic = IdOf("usb_mic");
    const AudioStreamFormat format = ClientFormat(48000, 16, 2);
    for (uint32_t element : {0u, 1u, 2u}) EXPECT_TRUE(io_->HasVolumeScalar(mic, AudioScope::kInput, element));
    EXPECT_FALSE(io_->HasVolumeScalar(mic, AudioScope::kInput, 3));
    // A pipe source belongs to no card, so it has no output side.
    EXPECT_FALSE(io_->HasVolumeScalar(mic, AudioScope::kOutput, 0));
    EXPECT_FALSE(io_->SetVolumeScalar(mic, AudioScope::kOutput, 0, 0.5f));

    const auto full = Record(mic, format, 0.3);
    // Element 0 addresses all channels and 1 and 2 the left and right, so only the right one may
    // change here.
    ASSERT_TRUE(io_->SetVolumeScalar(mic, AudioScope::kInput, 2, 0.5f));
    const auto rightHalved = Record(mic, format, 0.3);
    EXPECT_NEAR(Amplitude(rightHalved.at(0)) / Amplitude(full.at(0)), 1.0, 0.01);
    EXPECT_NEAR(Amplitude(rightHalved.at(1)) / Amplitude(full.at(1)), 0.5, 0.01);
    EXPECT_NEAR(*io_->InputVolumeDecibels(mic), 0.0, 1e-3);  // the loudest channel

    // Element 0 sets a level and does not scale the present one: the right channel goes from 0.5
    // to 0.25, not to 0.125. In decibels that is 20 * log10(0.25), about -12.04.
    ASSERT_TRUE(io_->SetVolumeScalar(mic, AudioScope::kInput, 0, 0.25f));
    const auto bothQuarter = Record(mic, format, 0.3);
    EXPECT_NEAR(Amplitude(bothQuarter.at(0)) / Amplitude(full.at(0)), 0.25, 0.01);
    EXPECT_NEAR(Amplitude(bothQuarter.at(1)) / Amplitude(full.at(1)), 0.25, 0.01);
    EXPECT_NEAR(*io_->InputVolumeDecibels(mic), 20 * std::log10(0.25), 0.01);

    EXPECT_FALSE(io_->SetVolumeScalar(mic, AudioScope::kInput, 3, 0.5f));
    EXPECT_FALSE(io_->SetVolumeScalar(mic, AudioScope::kInput, 1, std::nanf("")));
}

// Streams stopped at random moments: once the destructor has returned, the
// handler is never entered again.
TEST_F(PulseAudioTest, CaptureTestStopRacesLeaveNoCallAfterStop) {
    // One set of counters for each stream, shared by the test and the handler, so a call that came
    // too late would still find them alive and be counted.
    struct Calls {
        std::atomic<bool> stopped{false};
        std::atomic<int> count{0};
        std::atomic<int> late{0};
    };
    const AudioDeviceID mic = IdOf("usb_mic");
    const AudioStreamFormat format = ClientFormat(48000, 16, 2);
    std::mt19937 random(20240613);
    // Up to 25 ms spans about two and a half chunks of 10 ms, so stops fall before, during and
    // between deliveries. The fixed seed repeats the same delays in each run.
    std::uniform_int_distribution<int> delayUs(0, 25000);
    std::vector<std::shared_ptr<Calls>> cycles;
    for (int i = 0; i < 200; ++i) {
        auto calls = std::make_shared<Calls>();
        auto stream = io_->StartInput(mic, format, [calls](const uint8_t*, uint32_t) {
            if (calls->stopped) ++calls->late;
            ++calls->count;
        });
        ASSERT_NE(stream, nullptr) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        stream.reset();
        // Set only once the destructor has returned; a call that was still running while it waited
        // is allowed and does not count as late.
        calls->stopped = true;
        cycles.push_back(calls);
    }
    std::this_thread::sleep_for(100ms);
    int late = 0;
    int delivering = 0;
    for (const auto& calls : cycles) {
        late += calls->late;
        delivering += calls->count > 0;
    }
    EXPECT_EQ(late, 0);
    // Without this the test would also pass if no handler had ever been called.
    EXPECT_GT(delivering, 20);  // stops raced with deliveries
}

// Record streams started and stopped many times over one connection: each
// gives back its descriptors (socket, shared memory) and threads.
TEST_F(PulseAudioTest, RecordStreamCyclesGiveBackDescriptorsAndThreads) {
    const AudioDeviceID mic = IdOf("usb_mic");
    // The format changes with n: 0 gives 48000 Hz, 32 bits, mono, and 1 gives 44100 Hz, 16 bits,
    // stereo. A failed assertion leaves only this lambda, not the test.
    auto cycle = [&](int n) {
        Recorder recorder(*io_, mic, ClientFormat(n % 2 ? 44100 : 48000, n % 3 ? 16 : 32, 1 + n % 2));
        ASSERT_TRUE(recorder.WaitFrames(480)) << "cycle " << n;
    };
    cycle(0);  // the connection and its thread stay for the device IO's life
    const soak::ProcessFigures before = soak::SettledFigures(soak::ReadProcessFigures(), 200ms);
    for (int n = 1; n <= 100; ++n) {
        cycle(n);
        const soak::ProcessFigures after = soak::SettledFigures(before, 500ms);
        // Each cycle is held against the same first figures, so a single descriptor or thread left
        // behind shows in the cycle that left it.
        ASSERT_EQ(after.descriptors, before.descriptors) << "cycle " << n;
        ASSERT_EQ(after.threads, before.threads) << "cycle " << n;
    }
}

// A handler may stop its own stream: no deadlock, no call afterwards, and
// the device IO answers again once the handler has returned.
TEST_F(PulseAudioTest, CaptureTestHandlerMayStopItsOwnStream) {
    std::unique_ptr<AudioInputStream> stream;
    // The handler may already run while StartInput's result is still being assigned to `stream`.
    // It must not touch that pointer until the test thread sets this flag.
    std::atomic<bool> armed{false};
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    // Starts at a value the checks do not expect, so a handler that never got as far as asking is
    // not mistaken for one that was refused.
    std::atomic<size_t> devicesSeenInside{99};
    stream = io_->StartInput(IdOf("usb_mic"), ClientFormat(48000, 16, 2), [&](const uint8_t*, uint32_t) {
        if (stopped) {
            ++late;
            return;
        }
        if (!armed) return;
        devicesSeenInside = io_->Devices().size();  // refused on this thread, not an abort
        // The handler goes on after this and uses its captures, so the stream must not destroy the
        // handler while it is being called.
        stream.reset();
        stopped = true;
    });
    ASSERT_NE(stream, nullptr);
    armed = true;
    const auto deadline = Clock::now() + 3s;
    while (!stopped && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stopped);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(devicesSeenInside, 0u);
    EXPECT_EQ(io_->Devices().size(), 4u);
}

// The server going away ends captures without hanging their stop; when it
// is back, the same device IO connects again.
TEST_F(PulseAudioTest, ServerRestartIsSurvived) {
    const AudioDeviceID mic = IdOf("usb_mic");
    auto recorder = std::make_unique<Recorder>(*io_, mic, ClientFormat(48000, 16, 2));
    // A tenth of a second of frames proves that the capture is really running before the server
    // goes.
    ASSERT_TRUE(recorder->WaitFrames(4800));
    StopWriters();
    server_.Stop();

    const auto start = Clock::now();
    // The stop and both queries share one limit of 2 s, so none of them may sit waiting for a
    // server that is gone.
    recorder.reset();
    EXPECT_TRUE(io_->Devices().empty());
    EXPECT_EQ(io_->DefaultInputDevice(), 0u);
    EXPECT_LT(Clock::now() - start, 2s);

    std::string error;
    // The client environment is not exported again, so the server has to come back at the same
    // socket path.
    ASSERT_TRUE(server_.Start(kModules, &error)) << error;
    StartWriters();
    EXPECT_EQ(io_->Devices().size(), 4u);
    // The id is looked up anew, since an index from the old server need not hold in the new one.
    EXPECT_NEAR(Frequency(Record(IdOf("usb_mic"), ClientFormat(48000, 16, 2), 0.3).at(0), 48000), kMicFrequency,
                1.0);
}

// A server that stops answering mid-session: requests and a stop give up
// after their bound, and the replies that come late are ignored.
TEST_F(PulseAudioTest, StalledServerCostsBoundedWaits) {
    ASSERT_EQ(io_->Devices().size(), 4u);
    auto recorder = std::make_unique<Recorder>(*io_, IdOf("usb_mic"), ClientFormat(48000, 16, 2));
    ASSERT_TRUE(recorder->WaitFrames(4800));
    // The frozen server keeps its connection open, so the client gets no disconnect and only its
    // own time limit can end a wait.
    server_.Pause();

    auto start = Clock::now();
    EXPECT_TRUE(io_->Devices().empty());
    auto elapsed = Clock::now() - start;
    // The lower bound shows that the request really waited for an answer and did not fail at once
    // for some other reason.
    EXPECT_GE(elapsed, kPulseOperationTimeout - 100ms);
    EXPECT_LT(elapsed, kPulseOperationTimeout + 1s);

    start = Clock::now();
    recorder.reset();
    EXPECT_LT(Clock::now() - start, kPulseOperationTimeout + 1s);

    server_.Resume();
    // Asked over the same device IO: the answer has to be the full list, not a leftover of the
    // request that was given up.
    EXPECT_EQ(io_->Devices().size(), 4u);
    EXPECT_NEAR(*io_->InputVolumeDecibels(IdOf("usb_mic")), 0.0, 1e-3);
}

// No server: every call answers empty at once.
class NoPulseServerTest : public ::testing::Test {
protected:
    // The cookie, runtime directory and client settings are redirected as well as the server
    // address, so the user's own sound setup has no part in the result. No socket exists until
    // MakeSocket is called.
    void SetUp() override {
        char pattern[] = "/tmp/zq-nopulse-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/native";
        ::setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    }
    void TearDown() override {
        if (listener_ >= 0) ::close(listener_);
        std::filesystem::remove_all(dir_);
    }

    // A socket file; listening (but never answering) or left dead.
    void MakeSocket(bool listen) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, so at least one byte of the zeroed path remains as its terminator.
        ASSERT_LT(socket_.size(), sizeof(address.sun_path));
        std::copy(socket_.begin(), socket_.end(), address.sun_path);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        if (listen) {
            // The kernel completes connections to a listening socket without an accept, so clients
            // get connected and then wait for a reply that never comes.
            ASSERT_EQ(::listen(listener_, 8), 0);
        } else {
            ::close(listener_);
            // Closing leaves the socket file in place, so connecting to it is refused. The reset
            // keeps TearDown from closing the same number twice.
            listener_ = -1;
        }
    }

    std::string dir_;
    std::string socket_;
    int listener_ = -1;
};

// Makes twelve calls, covering the default device and id 1, which would be the server's source
// index 0. None may crash or report success without a server.
void ExpectNothingFrom(AudioDeviceIO& io) {
    EXPECT_TRUE(io.Devices().empty());
    EXPECT_EQ(io.DefaultInputDevice(), 0u);
    EXPECT_FALSE(io.CurrentInputFormat(1));
    EXPECT_TRUE(io.InputFormats(1).empty());
    EXPECT_EQ(io.StartInput(0, ClientFormat(48000, 16, 2), [](const uint8_t*, uint32_t) {}), nullptr);
    EXPECT_EQ(io.StartInput(1, ClientFormat(48000, 16, 2), [](const uint8_t*, uint32_t) {}), nullptr);
    EXPECT_FALSE(io.PreferredInputChannelCount(1));
    EXPECT_FALSE(io.InputVolumeRangeDecibels(1));
    EXPECT_FALSE(io.InputVolumeDecibels(1));
    EXPECT_FALSE(io.SetInputVolumeDecibels(1, -6));
    EXPECT_FALSE(io.HasVolumeScalar(1, AudioScope::kInput, 0));
    EXPECT_FALSE(io.SetVolumeScalar(1, AudioScope::kOutput, 0, 0.5f));
}

TEST_F(NoPulseServerTest, DeadSocketAnswersEmptyAtOnce) {
    MakeSocket(false);
    const auto start = Clock::now();
    EXPECT_TRUE(ListPulseAudioSources().empty());
    // The temporary device IO is destroyed at the end of this statement, so its shutdown falls
    // within the measured time too.
    ExpectNothingFrom(*MakePulseAudioDeviceIO());
    // Thirteen refused connections; a wait on any of them would be 2 s.
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(NoPulseServerTest, SilentServerCostsOneBoundedWait) {
    MakeSocket(true);
    const auto start = Clock::now();
    EXPECT_TRUE(ListPulseAudioSources().empty());
    const auto elapsed = Clock::now() - start;
    // Bounded from both sides: the wait must take place, but a second one of the same length would
    // pass the upper limit.
    EXPECT_GE(elapsed, kPulseConnectTimeout - 100ms);
    EXPECT_LT(elapsed, kPulseConnectTimeout + 1s);
}

}  // namespace
}  // namespace zq::testing
