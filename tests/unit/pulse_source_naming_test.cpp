// Sound-server sources as audio capture devices: their unique IDs and names,
// the bounded property and sysfs reads behind them, the stream formats, and
// the re-cutting of record data into whole-frame chunks. No server needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AudioChunker.h"
#include "PulseAudioDeviceIO.h"
#include "PulseSourceNaming.h"

namespace zq::testing {
namespace {

namespace fs = std::filesystem;

// A complete USB source that the cases below change one property at a time. It leaves serialShort
// and sysfsPath unset, so the serial has to come from deviceSerial: the text after the last
// underscore of "Acme_Box_SER0000000001" is "SER0000000001".
PulseSourceProperties UsbSource() {
    PulseSourceProperties source;
    source.sourceName = "alsa_input.usb-Acme_Box_SER0000000001-02.analog-stereo";
    source.bus = "usb";
    source.vendorName = "Acme";
    source.productName = "Box";
    source.deviceSerial = "Acme_Box_SER0000000001";
    source.alsaDevice = "2";
    return source;
}

TEST(PulseSourceUidTest, FollowsTheRulesForms) {
    struct Case {
        const char* what;
        PulseSourceProperties source;
        std::string uid;
    };
    // The source is taken by value, so a change made for one case cannot leak into the next.
    auto with = [](PulseSourceProperties source, auto change) {
        change(source);
        return source;
    };
    // A USB source yields prefix, vendor, product, serial and ALSA device number joined by colons.
    // Colons inside names turn into blanks, which keeps the field count fixed: "B:o:x" becomes "B
    // o x". Unknown text fields stay empty but keep their separators, and an absent or unusable
    // device number becomes 0. For other sources the ALSA id is used if it has the right shape,
    // otherwise the source name.
    const std::vector<Case> cases = {
        {"usb, serial from device.serial's last field", UsbSource(),
         "AppleUSBAudioEngine:Acme:Box:SER0000000001:2"},
        {"usb, ID_SERIAL_SHORT wins over device.serial",
         with(UsbSource(), [](auto& s) { s.serialShort = "SHORT00000001"; }),
         "AppleUSBAudioEngine:Acme:Box:SHORT00000001:2"},
        {"usb, colons in names become blanks",
         with(UsbSource(), [](auto& s) { s.vendorName = "Ac:me"; s.productName = "B:o:x"; }),
         "AppleUSBAudioEngine:Ac me:B o x:SER0000000001:2"},
        {"usb, serial without underscores is taken whole",
         with(UsbSource(), [](auto& s) { s.deviceSerial = "PLAIN"; }), "AppleUSBAudioEngine:Acme:Box:PLAIN:2"},
        {"usb, no alsa.device", with(UsbSource(), [](auto& s) { s.alsaDevice.clear(); }),
         "AppleUSBAudioEngine:Acme:Box:SER0000000001:0"},
        {"usb, malformed alsa.device", with(UsbSource(), [](auto& s) { s.alsaDevice = "1x"; }),
         "AppleUSBAudioEngine:Acme:Box:SER0000000001:0"},
        {"usb, overlong alsa.device", with(UsbSource(), [](auto& s) { s.alsaDevice = "12345678901"; }),
         "AppleUSBAudioEngine:Acme:Box:SER0000000001:0"},
        {"usb, nothing known", with(PulseSourceProperties{}, [](auto& s) { s.bus = "usb"; }),
         "AppleUSBAudioEngine::::0"},
        {"usb wins over a PCIe-looking PCM id",
         with(UsbSource(), [](auto& s) { s.alsaId = "ABCDEFGHIJKLM_00a"; }),
         "AppleUSBAudioEngine:Acme:Box:SER0000000001:2"},
        {"pcie id, lower-case a", with(PulseSourceProperties{}, [](auto& s) {
             // Thirteen letters, an underscore and three more characters make 17, and the last one
             // is "a", so the id itself is the result and "src" is passed over.
             s.sourceName = "src";
             s.alsaId = "ABCDEFGHIJKLM_00a";
         }),
         "ABCDEFGHIJKLM_00a"},
        {"pcie id, upper-case A", with(PulseSourceProperties{}, [](auto& s) {
             s.sourceName = "src";
             s.alsaId = "ABCDEFGHIJKLM_01A";
         }),
         "ABCDEFGHIJKLM_01A"},
        {"17 characters ending otherwise", with(PulseSourceProperties{}, [](auto& s) {
             // The length is still 17, but the ending "b" rules the id out and the source name is
             // used.
             s.sourceName = "src";
             s.alsaId = "ABCDEFGHIJKLM_00b";
         }),
         "src"},
        {"16 characters", with(PulseSourceProperties{}, [](auto& s) {
             // One digit fewer gives 16 characters. The ending alone is not enough, the length has
             // to match too.
             s.sourceName = "src";
             s.alsaId = "ABCDEFGHIJKLM_0a";
         }),
         "src"},
        {"18 characters", with(PulseSourceProperties{}, [](auto& s) {
             // One digit more gives 18 characters, so the length is checked from above as well.
             s.sourceName = "src";
             s.alsaId = "ABCDEFGHIJKLM_000a";
         }),
         "src"},
        {"another bus", with(UsbSource(), [](auto& s) { s.bus = "pci"; }), UsbSource().sourceName},
    };
    // No case sets a sysfs path and the root does not exist, so the properties alone decide the
    // result.
    for (const Case& c : cases) EXPECT_EQ(PulseSourceUid(c.source, "/nonexistent"), c.uid) << c.what;
}

TEST(PulseSourceNameTest, DeviceDescriptionTrimmedElseSourceDescription) {
    PulseSourceProperties source;
    source.sourceDescription = "fallback \t";
    // Without a device description the source description is used, and tabs are trimmed as well as
    // blanks.
    EXPECT_EQ(PulseSourceName(source), "fallback");
    source.deviceDescription = "SER0000000001 Mic  \n";
    EXPECT_EQ(PulseSourceName(source), "SER0000000001 Mic");
    source.deviceDescription = "  Lead ";
    // Trimming works on the end only; leading blanks are part of the name.
    EXPECT_EQ(PulseSourceName(source), "  Lead");
    source.deviceDescription = "   ";
    // A description made of blanks still counts as present: it is chosen first and trimmed
    // afterwards, so the result is empty and not "fallback".
    EXPECT_EQ(PulseSourceName(source), "");
}

// A sysfs-like tree: card -> sound -> interface -> USB device.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/zq-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        device_ = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-3";
        // Creates the interface directory 1-3:1.0 and the card below it in one call. The path
        // below the root has to agree with card_.
        fs::create_directories(device_ / "1-3:1.0/sound/card1");
        // This attribute goes into the device directory and not into the interface directory, as
        // in real sysfs, where the two levels differ in this way.
        Write(device_ / "idVendor", "7a51\n");
    }
    // This runs even if SetUp stopped at its assertion. root_ is then empty and nothing is
    // deleted.
    void TearDown() override { fs::remove_all(root_); }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next line can read the file. Opening truncates, so a second write to the same path replaces
    // the first.
    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
    // The root and the device path are passed separately, which lets the tests use "/devices/..."
    // paths in the form the sound server reports while reading from the temporary tree.
    std::string Serial(const std::string& devpath) const { return UsbSerialAboveSoundCard(root_.string(), devpath); }

    fs::path root_;
    fs::path device_;
    const std::string card_ = "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/sound/card1";
};

TEST_F(SysfsTree, SerialComesFromTheUsbDeviceAboveTheCard) {
    Write(device_ / "serial", "SYS0000000042\n");
    // The file sits two levels above the sound directory, so the lookup has to climb from the
    // card, and the line end is not part of the serial.
    EXPECT_EQ(Serial(card_), "SYS0000000042");

    PulseSourceProperties source = UsbSource();
    source.sysfsPath = card_;
    // All three serial sources are now set to different values, so the result shows the order: the
    // sysfs attribute wins over serialShort, which in turn wins over deviceSerial in the table
    // test above.
    source.serialShort = "SHORT00000001";
    EXPECT_EQ(PulseSourceUid(source, root_.string()), "AppleUSBAudioEngine:Acme:Box:SYS0000000042:2");
}

TEST_F(SysfsTree, NoSerialAttributeFallsBackToTheProperties) {
    // The device directory exists but has no serial file. That gives an empty string, which the
    // UID code takes as a reason to go on to the properties.
    EXPECT_EQ(Serial(card_), "");
    PulseSourceProperties source = UsbSource();
    source.sysfsPath = card_;
    EXPECT_EQ(PulseSourceUid(source, root_.string()), "AppleUSBAudioEngine:Acme:Box:SER0000000001:2");
}

TEST_F(SysfsTree, OnlyTheFirstLineOfABoundedReadCounts) {
    Write(device_ / "serial", std::string(1000, 'S'));
    // With no line end in 1000 bytes, the bounded read decides the length and the serial is cut to
    // 255 characters.
    EXPECT_EQ(Serial(card_).size(), 255u);
    // The explicit length of 6 keeps the bytes after the NUL, since building the string from the
    // literal alone would stop at "AB". The serial has to end at that NUL although more text and a
    // line end follow.
    Write(device_ / "serial", std::string("AB\0CD\n", 6));
    EXPECT_EQ(Serial(card_), "AB");
}

TEST_F(SysfsTree, MalformedOrForeignPathsFindNothing) {
    // A serial is present in the tree, so an empty answer below comes from the path and not from a
    // missing file.
    Write(device_ / "serial", "SYS0000000042\n");
    for (const std::string& path : {std::string(""), std::string("devices/x/sound/card1"), std::string("/"),
                                   card_ + "/../../../..", std::string("/devices//pci0000:00/sound/card1"),
                                   std::string("/devices/./pci0000:00/sound/card1"), std::string("/nothing/card1"),
                                   std::string(5000, '/')}) {
        EXPECT_EQ(Serial(path), "") << path;
    }
    // A card that is not below a USB device.
    fs::create_directories(root_ / "devices/platform/snd/sound/card0");
    // This card directory exists, but none of the directories above it describes a USB device, so
    // the climb has to end without a result.
    EXPECT_EQ(Serial("/devices/platform/snd/sound/card0"), "");
}

TEST(PulsePropertyTextTest, ReadsWithinTheStoredSize) {
    pa_proplist* properties = pa_proplist_new();
    ASSERT_NE(properties, nullptr);
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    // pa_proplist_set stores raw bytes with their size, so this value has no terminator. Reading
    // it as a C string would run past its four bytes.
    pa_proplist_set(properties, "binary", unterminated, sizeof(unterminated));
    const char inner[5] = {'x', '\0', 'y', 'z', '\0'};
    pa_proplist_set(properties, "inner", inner, sizeof(inner));
    // 2000 characters are more than PropertyText hands out, so the size checked below is its limit
    // and not the stored length.
    pa_proplist_sets(properties, "long", std::string(2000, 'L').c_str());
    pa_proplist_sets(properties, "device.description", "Box Mic ");

    EXPECT_EQ(PropertyText(properties, "binary"), "abcd");
    EXPECT_EQ(PropertyText(properties, "inner"), "x");
    EXPECT_EQ(PropertyText(properties, "long").size(), kMaxPropertyText);
    EXPECT_EQ(PropertyText(properties, "absent"), "");
    EXPECT_EQ(PropertyText(nullptr, "binary"), "");

    const PulseSourceProperties source = ReadSourceProperties(properties, "name", nullptr);
    EXPECT_EQ(source.sourceName, "name");
    EXPECT_EQ(source.sourceDescription, "");
    // The trailing blank is still there: reading keeps the text as stored, and trimming is left to
    // PulseSourceName.
    EXPECT_EQ(source.deviceDescription, "Box Mic ");
    pa_proplist_free(properties);
}

TEST(PulseStreamFormatTest, DescribesTheSourceSpec) {
    constexpr uint32_t kSignedPacked = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    struct Case {
        pa_sample_format_t format;
        uint32_t flags;
        uint32_t bits;
        uint32_t bytesPerSample;
    };
    // The packed flag is set when the valid bits fill the sample. S24_32LE carries 24 bits in 4
    // bytes and so goes without it, while S24LE uses exactly 3 bytes. U8 is unsigned and has
    // neither the signed nor the float flag.
    const Case cases[] = {
        {PA_SAMPLE_S16LE, kSignedPacked, 16, 2},
        {PA_SAMPLE_S16BE, kSignedPacked | kAudioFormatFlagIsBigEndian, 16, 2},
        {PA_SAMPLE_S24LE, kSignedPacked, 24, 3},
        {PA_SAMPLE_S24_32LE, kAudioFormatFlagIsSignedInteger, 24, 4},
        {PA_SAMPLE_S32LE, kSignedPacked, 32, 4},
        {PA_SAMPLE_FLOAT32LE, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 32, 4},
        {PA_SAMPLE_U8, kAudioFormatFlagIsPacked, 8, 1},
    };
    for (const Case& c : cases) {
        // Three channels make the frame size differ from the usual stereo values: S24LE gives 3 *
        // 3 = 9 bytes and S24_32LE gives 3 * 4 = 12.
        const auto format = StreamFormatOfSampleSpec({c.format, 44100, 3});
        ASSERT_TRUE(format) << c.format;
        EXPECT_EQ(format->formatID, kAudioFormatLinearPCM) << c.format;
        EXPECT_EQ(format->formatFlags, c.flags) << c.format;
        EXPECT_EQ(format->bitsPerChannel, c.bits) << c.format;
        EXPECT_EQ(format->bytesPerFrame, 3 * c.bytesPerSample) << c.format;
        // In linear PCM one packet is one frame, so both sizes must agree.
        EXPECT_EQ(format->bytesPerPacket, format->bytesPerFrame) << c.format;
        EXPECT_EQ(format->framesPerPacket, 1u) << c.format;
        EXPECT_EQ(format->channelsPerFrame, 3u) << c.format;
        EXPECT_EQ(format->sampleRate, 44100.0) << c.format;
    }
    // Each of these three specs breaks a single field (rate, format, then channel count), so each
    // check has to work by itself.
    EXPECT_FALSE(StreamFormatOfSampleSpec({PA_SAMPLE_S16LE, 0, 2}));
    EXPECT_FALSE(StreamFormatOfSampleSpec({PA_SAMPLE_INVALID, 48000, 2}));
    EXPECT_FALSE(StreamFormatOfSampleSpec({PA_SAMPLE_S16LE, 48000, 0}));
}

TEST(PulseStreamFormatTest, ClientFormatsAreSignedIntegersOfThreeWidths) {
    // The byte sizes are left at their defaults, so the conversion has to work from the ID, flags,
    // bits, channels and rate alone. The packed flag is not set either, and a width of 24 still
    // maps to the three-byte S24LE.
    auto client = [](uint32_t bits, uint32_t channels, double rate, uint32_t flags = kAudioFormatFlagIsSignedInteger) {
        AudioStreamFormat format;
        format.sampleRate = rate;
        format.formatID = kAudioFormatLinearPCM;
        format.formatFlags = flags;
        format.bitsPerChannel = bits;
        format.channelsPerFrame = channels;
        return format;
    };
    const struct {
        uint32_t bits;
        pa_sample_format_t format;
    } widths[] = {{16, PA_SAMPLE_S16LE}, {24, PA_SAMPLE_S24LE}, {32, PA_SAMPLE_S32LE}};
    for (const auto& width : widths) {
        const auto sampleSpec = SampleSpecOfClientFormat(client(width.bits, 2, 48000));
        ASSERT_TRUE(sampleSpec) << width.bits;
        EXPECT_EQ(sampleSpec->format, width.format);
        EXPECT_EQ(sampleSpec->rate, 48000u);
        EXPECT_EQ(sampleSpec->channels, 2u);
    }
    EXPECT_EQ(SampleSpecOfClientFormat(client(16, 1, 8000, kAudioFormatFlagIsSignedInteger |
                                                               kAudioFormatFlagIsBigEndian))->format,
              PA_SAMPLE_S16BE);
    EXPECT_FALSE(SampleSpecOfClientFormat(client(8, 2, 48000)));
    EXPECT_FALSE(SampleSpecOfClientFormat(client(20, 2, 48000)));
    // Float is refused in this direction, although a FLOAT32LE source can be described in the test
    // above.
    EXPECT_FALSE(SampleSpecOfClientFormat(client(32, 2, 48000, kAudioFormatFlagIsFloat)));
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 0, 48000)));
    // PulseAudio allows at most 32 channels, so 33 is the first count too high.
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 33, 48000)));
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 2, 0)));
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 2, -1)));
    // This rate does not fit the 32-bit field of the sample spec. Converting it first would be
    // undefined, so the range has to be checked on the double.
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 2, 1e12)));
    // NaN compares false with every bound, so a check that looks only for rates that are too low
    // or too high would let it through.
    EXPECT_FALSE(SampleSpecOfClientFormat(client(16, 2, std::nan(""))));
    AudioStreamFormat other = client(16, 2, 48000);
    // Everything except the format ID matches a format accepted above, so the ID alone causes the
    // refusal.
    other.formatID = 0x616C6177;
    EXPECT_FALSE(SampleSpecOfClientFormat(other));
}

// Pieces of odd sizes and holes come out as chunks of whole frames, in order.
TEST(AudioChunkerTest, RecutsPiecesIntoWholeFrameChunks) {
    constexpr uint32_t kFrameBytes = 6;  // 24-bit stereo
    constexpr uint32_t kChunkFrames = 5;
    AudioChunker chunker;
    ASSERT_TRUE(chunker.Init(kFrameBytes, kChunkFrames));

    std::vector<uint8_t> stream;
    std::vector<uint8_t> out;
    // A chunk is handed over when it is full, so the frame count is 5 on each call. The bytes are
    // copied out here, and returning true asks for more.
    auto emit = [&](const uint8_t* chunk, uint32_t frames) {
        EXPECT_EQ(frames, kChunkFrames);
        out.insert(out.end(), chunk, chunk + frames * kFrameBytes);
        return true;
    };
    uint8_t next = 1;
    // A chunk is 6 * 5 = 30 bytes, so most pieces start or end inside one. After 1, 7 and 29 bytes
    // there are 37: one chunk goes out and 7 bytes wait for the next piece. The piece of 61 then
    // completes two chunks in one call, and the empty piece must change nothing.
    for (size_t size : {1u, 7u, 29u, 0u, 30u, 61u, 2u}) {
        std::vector<uint8_t> piece(size);
        // The 130 bytes count up from 1 without wrapping, so no value repeats and a lost, doubled
        // or swapped byte shows in the comparison.
        for (uint8_t& byte : piece) byte = next++;
        chunker.Append(piece.data(), piece.size(), emit);
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    chunker.Append(nullptr, 13, emit);  // a hole
    // A null pointer with a length stands for silence, so the expected stream gets the same number
    // of zero bytes.
    stream.insert(stream.end(), 13, 0);

    // 143 bytes went in. Integer division gives 4 chunks, or 120 bytes, and the remaining 23 are
    // not handed out because they do not fill a chunk.
    const size_t whole = stream.size() / (kFrameBytes * kChunkFrames) * (kFrameBytes * kChunkFrames);
    ASSERT_EQ(out.size(), whole);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), stream.begin()));
}

TEST(AudioChunkerTest, StopsWhenTheReceiverSaysSo) {
    AudioChunker chunker;
    ASSERT_TRUE(chunker.Init(2, 1));
    int calls = 0;
    const std::vector<uint8_t> piece(10, 7);
    // Ten bytes hold five one-frame chunks of 2 bytes. The receiver returns true for the first and
    // false for the second, so Append has to stop there, drop the other three calls and pass the
    // refusal on as its own result.
    EXPECT_FALSE(chunker.Append(piece.data(), piece.size(), [&](const uint8_t*, uint32_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zq::testing
