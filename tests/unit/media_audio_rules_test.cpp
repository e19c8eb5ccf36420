// Audio capture choices and the volume computations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ZQAudioRules.h"

namespace zq::media {
namespace {

// Checks the audio rules through tables of inputs and expected results, without opening a device.
// The cases run from choosing a node and describing the client format, through picking one of a
// device's formats, to turning volume records into writes. Stream and Volume build the inputs, so
// a case spells out just the fields it is about. PCIe volumes are hundredths of a decibel in the
// record and decibels at the device, while USB volumes become scalars from 0 to 1 for numbered
// elements.
TEST(AudioSelectorTest, SelectorPicksTheUsbNode) {
    // Values outside 2, 3 and 4 fall back to node 4, and the cases reach both ends of int32_t, so
    // the selector cannot serve as an unchecked index.
    struct Case {
        int32_t selector;
        ZQCAP_USB_AUDIO_NODE node;
    } const cases[] = {
        {2, 0}, {3, 6}, {4, 2}, {1, 4}, {0, 4}, {5, 4}, {7, 4}, {-1, 4},
        {std::numeric_limits<int32_t>::min(), 4}, {std::numeric_limits<int32_t>::max(), 4},
    };
    for (const Case& c : cases) EXPECT_EQ(UsbAudioNodeForSelector(c.selector), c.node) << c.selector;
}

TEST(AudioSelectorTest, ScopeOfEachNode) {
    // The loop reads entries 0 to 7, so the table needs at least eight. Even nodes are inputs and
    // odd nodes outputs.
    for (int node = 0; node < 8; ++node) {
        EXPECT_EQ(Audio_Scope[node], node % 2 == 0 ? AudioScope::kInput : AudioScope::kOutput) << node;
    }
}

// Bits are cut to whole bytes before the channels multiply them: 12 bits give 1 byte, and 2
// channels make a frame of 2, where 12 * 2 / 8 would give 3. Zero channels give a frame of 0
// bytes, not a failure.
TEST(AudioClientFormatTest, SignedIntegerPcmOfTheAskedShape) {
    struct Case {
        uint32_t rate, channels, bits, bytesPerFrame;
    } const cases[] = {{48000, 2, 16, 4}, {44100, 1, 24, 3}, {96000, 8, 32, 32}, {8000, 2, 12, 2}, {48000, 0, 16, 0}};
    for (const Case& c : cases) {
        const AudioStreamFormat f = ClientFormat(c.rate, c.channels, c.bits);
        EXPECT_EQ(f.sampleRate, static_cast<double>(c.rate));
        EXPECT_EQ(f.formatID, kAudioFormatLinearPCM);
        // This compares the whole flag word, so adding the packed flag to the client format would
        // fail here.
        EXPECT_EQ(f.formatFlags, kAudioFormatFlagIsSignedInteger);
        EXPECT_EQ(f.bytesPerPacket, c.bytesPerFrame) << c.bits << "/" << c.channels;
        EXPECT_EQ(f.bytesPerFrame, c.bytesPerFrame) << c.bits << "/" << c.channels;
        EXPECT_EQ(f.framesPerPacket, 1u);
        EXPECT_EQ(f.channelsPerFrame, c.channels);
        EXPECT_EQ(f.bitsPerChannel, c.bits);
    }
}

// Uses the same cut to whole bytes, so 7 bits give 0 however many frames follow. 32 bits in 16
// channels make 64 bytes a frame: 0x03FFFFFF frames still fit in 32 bits, and one more reaches
// 2^32 and saturates. The last product is about 2^93, past even 64 bits.
TEST(AudioClientFormatTest, ChunkBytes) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    struct Case {
        uint32_t bits, channels, frames, bytes;
    } const cases[] = {
        {16, 2, 512, 2048}, {24, 2, 480, 2880}, {12, 1, 10, 10}, {7, 2, 100, 0}, {16, 2, 0, 0},
        {32, 16, 0x03FFFFFF, 0xFFFFFFC0}, {32, 16, 0x04000000, kMax},  // saturates instead of wrapping
        {kMax, kMax, kMax, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChunkBytes(c.bits, c.channels, c.frames), c.bytes) << c.bits << " " << c.channels << " " << c.frames;
    }
}

// ---- input format choice ----------------------------------------------------

constexpr uint32_t kPackedSigned = kAudioFormatFlagIsPacked | kAudioFormatFlagIsSignedInteger;

// Rate, flags and format ID are what the choice is tested on; channels and bits are the same in
// each entry so that they cannot decide a case.
AudioStreamFormat Stream(double rate, uint32_t flags, uint32_t formatID = kAudioFormatLinearPCM) {
    AudioStreamFormat f;
    f.sampleRate = rate;
    f.formatID = formatID;
    f.formatFlags = flags;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 16;
    return f;
}

// An entry fits when it is linear PCM, its flags equal the current ones and its rate is exactly
// the one asked; the first fit wins. For 48000, entries 1 and 2 fail on flags, 3 on the format ID
// and 4 on the rate, so 5 is chosen ahead of its twin 6.
TEST(AudioInputFormatTest, PackedPcmWithTheCurrentFlagsAtExactlyTheRate) {
    const std::vector<AudioStreamFormat> formats{
        Stream(44100, kPackedSigned),                              // 0
        Stream(48000, kAudioFormatFlagIsSignedInteger),            // 1: flags differ, not packed
        Stream(48000, kPackedSigned | kAudioFormatFlagIsBigEndian),// 2: flags differ
        Stream(48000, kPackedSigned, 0x61616320),                  // 3: 'aac '
        Stream(47999.999, kPackedSigned),                          // 4: rate not exact
        Stream(48000, kPackedSigned),                              // 5
        Stream(48000, kPackedSigned),                              // 6
        Stream(32000, kAudioFormatFlagIsSignedInteger),            // 7: not packed
    };
    const std::optional<AudioStreamFormat> packed = Stream(44100, kPackedSigned);
    // Entry 7 matches this format in both rate and flags, so the missing packed bit alone must
    // rule it out at 32000.
    const std::optional<AudioStreamFormat> unpacked = Stream(32000, kAudioFormatFlagIsSignedInteger);
    struct Case {
        const char* label;
        std::optional<AudioStreamFormat> current;
        double rate;
        std::optional<size_t> chosen;
    } const cases[] = {
        {"48000 asked", packed, 48000, 5},
        {"44100 asked", packed, 44100, 0},
        {"no format at that rate", packed, 96000, std::nullopt},
        {"current unreadable", std::nullopt, 48000, std::nullopt},
        {"current flags not packed", unpacked, 32000, std::nullopt},
        {"current flags not packed at 48000", unpacked, 48000, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseInputFormat(c.current, formats, c.rate), c.chosen) << c.label;
    EXPECT_EQ(ChooseInputFormat(packed, {}, 48000), std::nullopt);
}

TEST(AudioInputFormatTest, OnlyTheFirstTwentyFormatsCount) {
    // The other entries are at 44100 and cannot answer a request for 48000. Index 19 is the
    // twentieth format and is found; index 20 lies past the limit, so the result is empty.
    for (size_t fitting : {size_t{19}, size_t{20}}) {
        std::vector<AudioStreamFormat> formats(30, Stream(44100, kPackedSigned));
        formats[fitting] = Stream(48000, kPackedSigned);
        const auto chosen = ChooseInputFormat(Stream(44100, kPackedSigned), formats, 48000);
        EXPECT_EQ(chosen, fitting < 20 ? std::optional<size_t>(fitting) : std::nullopt) << fitting;
    }
}

// ---- PCIe volume -----------------------------------------------------------------

TEST(OrvikVolumeTest, RecordFromTheDevicesValues) {
    // Decibels are multiplied by 100, cut toward zero and clamped to int16_t. Mute follows from
    // the converted volume being equal to the converted minimum, not from comparing decibels: a
    // NaN volume becomes -32768 and is unmuted against -9600, but muted when the minimum is NaN
    // too.
    struct Case {
        const char* label;
        uint32_t layout;
        double minDb, maxDb;
        float volumeDb;
        uint8_t channels;
        int16_t min, max, volume;
        bool muted;
    } const cases[] = {
        {"-12.5 dB in -96..0", 2, -96, 0, -12.5f, 2, -9600, 0, -1250, false},
        {"at the minimum", 2, -96, 0, -96.0f, 2, -9600, 0, -9600, true},
        {"cut toward zero", 1, -96.004, 12.349, -12.345f, 1, -9600, 1234, -1234, false},
        {"twenty channels capped", 20, -50, 6, 0.0f, 16, -5000, 600, 0, false},
        {"beyond 16 bits clamps", 1, -1000, 1000, 400.0f, 1, -32768, 32767, 32767, false},
        {"the 16-bit ends", 1, -327.68, 327.67, -327.69f, 1, -32768, 32767, -32768, true},
        {"NaN volume takes the 16-bit minimum", 1, -96, 0, std::nanf(""), 1, -9600, 0, -32768, false},
        {"NaN minimum too", 1, std::nan(""), 0, std::nanf(""), 1, -32768, 0, -32768, true},
        {"infinite values", 1, -INFINITY, INFINITY, INFINITY, 1, -32768, 32767, 32767, false},
    };
    for (const Case& c : cases) {
        const auto record = OrvikVolumeRecord(c.layout, c.minDb, c.maxDb, c.volumeDb);
        ASSERT_TRUE(record.has_value()) << c.label;
        EXPECT_EQ(record->channelCount, c.channels) << c.label;
        EXPECT_EQ(record->volumeMin, c.min) << c.label;
        EXPECT_EQ(record->volumeMax, c.max) << c.label;
        // The step is 100 for each range in the table, which is one decibel in the record's units.
        EXPECT_EQ(record->volumeStep, 100) << c.label;
        for (int i = 0; i < 16; ++i) {
            // Slots past the channel count must stay zero in both arrays. With a layout of 20 the
            // count is capped, so the sixteen slots are all in use.
            const bool used = i < c.channels;
            EXPECT_EQ(record->volume[i], used ? c.volume : 0) << c.label << " channel " << i;
            EXPECT_EQ(record->mute[i], used && c.muted ? 1 : 0) << c.label << " channel " << i;
        }
    }
    // A layout without channels gives no record at all, so a caller has to test the result before
    // reading it.
    EXPECT_EQ(OrvikVolumeRecord(0, -96, 0, -12.5f), std::nullopt);
}

// Values past the sixteenth are dropped because the record's arrays end there. The count is stored
// as given, so a test can make it disagree with the values supplied; omitted mutes mean unmuted.
ZQCAP_AUDIO_VOLUME Volume(uint8_t channelCount, int16_t min, int16_t max, std::vector<int16_t> volumes,
                          std::vector<uint8_t> mutes = {}) {
    ZQCAP_AUDIO_VOLUME v{};
    v.channelCount = channelCount;
    v.volumeMin = min;
    v.volumeMax = max;
    for (size_t i = 0; i < volumes.size() && i < 16; ++i) v.volume[i] = volumes[i];
    for (size_t i = 0; i < mutes.size() && i < 16; ++i) v.mute[i] = mutes[i];
    return v;
}

// The result starts at the minimum and rises to the loudest unmuted channel, then is divided by
// 100. With -2000 open and -1000 muted it is -20 dB; with no channel left to count, or one below
// the range, the minimum itself is written.
TEST(OrvikVolumeTest, WritesTheLoudestUnmutedChannel) {
    struct Case {
        const char* label;
        ZQCAP_AUDIO_VOLUME volume;
        float decibels;
    } const cases[] = {
        {"second muted", Volume(2, -9600, 0, {-2000, -1000}, {0, 1}), -20.0f},
        {"both muted", Volume(2, -9600, 0, {-2000, -1000}, {1, 1}), -96.0f},
        {"loudest of three", Volume(3, -9600, 0, {-3000, -500, -4000}), -5.0f},
        {"below the minimum", Volume(1, -9600, 0, {-9700}), -96.0f},
        {"at the minimum", Volume(1, -9600, 0, {-9600}), -96.0f},
        {"no channels", Volume(0, -4000, 0, {-100}), -40.0f},
        {"channels past count ignored", Volume(1, -9600, 0, {-3000, -100}), -30.0f},
        {"hundredths", Volume(1, -9600, 0, {-1234}), -12.34f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(OrvikVolumeToWrite(c.volume), c.decibels) << c.label;
}

// A record on the heap of its exact size: reading past 16 channels would be
// caught by the address sanitizer.
TEST(VolumeChannelCapTest, CountsAboveSixteenReadSixteenChannels) {
    for (uint8_t count : {uint8_t{16}, uint8_t{17}, uint8_t{255}}) {
        auto volume = std::make_unique<ZQCAP_AUDIO_VOLUME>(Volume(count, 0, 100, std::vector<int16_t>(16, 50)));
        std::memset(volume->mute, 1, sizeof volume->mute);
        // Channel 15 is the one left unmuted and holds 100, so 1.0 dB appears only if the last
        // valid slot is read. Stopping earlier would give the minimum, 0.
        volume->mute[15] = 0;
        volume->volume[15] = 100;
        EXPECT_FLOAT_EQ(OrvikVolumeToWrite(*volume), 1.0f) << int{count};
        const std::vector<ScalarWrite> writes = UsbVolumeScalars(*volume);
        ASSERT_EQ(writes.size(), 16u) << int{count};
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(writes[i].element, i + 1);
            EXPECT_FLOAT_EQ(writes[i].value, i == 15 ? 1.0f : 0.0f);
        }
    }
}

// ---- USB volume -------------------------------------------------------------------

TEST(UsbVolumeTest, ScalarPerChannelElement) {
    // The scalar is the square of the position within the range: 50 in 0..100 is 0.5, which gives
    // 0.25. Positions outside the range are clamped first, mute gives 0, and an empty range counts
    // as full volume instead of dividing by zero. A single channel is written to element 0,
    // several to elements from 1 up.
    struct Case {
        const char* label;
        ZQCAP_AUDIO_VOLUME volume;
        std::vector<ScalarWrite> writes;
    } const cases[] = {
        {"two channels", Volume(2, 0, 100, {50, 100}), {{1, 0.25f}, {2, 1.0f}}},
        {"one channel is the master", Volume(1, 0, 100, {50}), {{0, 0.25f}}},
        {"muted", Volume(2, 0, 100, {50, 100}, {0, 1}), {{1, 0.25f}, {2, 0.0f}}},
        {"dB range", Volume(1, -9600, 0, {-4800}), {{0, 0.25f}}},
        {"at the minimum", Volume(1, -9600, 0, {-9600}), {{0, 0.0f}}},
        {"above the range", Volume(2, 0, 100, {150, 32767}), {{1, 1.0f}, {2, 1.0f}}},
        {"below the range", Volume(2, 0, 100, {-50, -32768}), {{1, 0.0f}, {2, 0.0f}}},
        {"empty range", Volume(2, 40, 40, {0, 40}, {0, 1}), {{1, 1.0f}, {2, 0.0f}}},
        {"full 16-bit range", Volume(1, -32768, 32767, {32767}), {{0, 1.0f}}},
        {"no channels", Volume(0, 0, 100, {50}), {}},
    };
    for (const Case& c : cases) {
        const std::vector<ScalarWrite> writes = UsbVolumeScalars(c.volume);
        // The sizes must agree before the loop, which indexes both lists by the same counter.
        ASSERT_EQ(writes.size(), c.writes.size()) << c.label;
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].element, c.writes[i].element) << c.label << " " << i;
            EXPECT_FLOAT_EQ(writes[i].value, c.writes[i].value) << c.label << " " << i;
        }
    }
}

}  // namespace
}  // namespace zq::media
