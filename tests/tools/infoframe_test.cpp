// InfoFrame header, checksum and field decoding.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "InfoFrame.h"

namespace zqctl {
namespace {

// A 31-byte packet: header, checksum (computed unless `checksum` is given), payload.
std::array<uint8_t, 31> Packet(uint8_t type, uint8_t version, std::initializer_list<uint8_t> payload,
                               int checksum = -1) {
    // Zero-filled, so the bytes after a short payload add nothing to the sum below, and the
    // checksum slot counts as 0 while the checksum is worked out.
    std::array<uint8_t, 31> p{};
    p[0] = type;
    p[1] = version;
    // The list may hold at most 27 values: the copy below starts at index 4 of 31 and has no bound
    // of its own.
    p[2] = static_cast<uint8_t>(payload.size());
    size_t i = 4;
    for (uint8_t b : payload) p[i++] = b;
    unsigned sum = 0;
    for (uint8_t b : p) sum += b;
    // The checksum brings the sum of the whole packet to 0 modulo 256. Packet(0x04, 0, {1, 2})
    // sums to 4 + 0 + 2 + 1 + 2 = 9, so it becomes 0xF7. A sum already at 0 gives 0x100, which the
    // cast turns into 0.
    p[3] = checksum >= 0 ? static_cast<uint8_t>(checksum) : static_cast<uint8_t>(0x100 - (sum & 0xFF));
    return p;
}

TEST(InfoFrameDecode, Avi) {
    // YCbCr 4:2:2, active format, underscan; BT.709 16:9; limited RGB; VIC 97; full YCC.
    const auto p = Packet(0x82, 2, {0x32, 0xA8, 0x04, 97, 0x40, 0, 0, 0, 0, 0, 0, 0, 0});
    // In bits, 0x32 is 0 01 1 00 10: 01 for 4:2:2, 1 for active format present, 10 for underscan.
    // 0xA8 is 10 10 1000: BT.709, 16:9, same as picture. Bits 3-2 of 0x04 and bits 7-6 of 0x40 are
    // both 01.
    const Json doc = DecodeInfoFrame(p, true);
    EXPECT_EQ(doc["type_name"], "AVI");
    EXPECT_TRUE(doc["checksum_ok"].get<bool>());
    const Json& f = doc["fields"];
    EXPECT_EQ(f["pixel_encoding"], "yuv422");
    EXPECT_EQ(f["active_format_present"], true);
    EXPECT_EQ(f["scan"], "underscan");
    EXPECT_EQ(f["colorimetry"], "bt709");
    EXPECT_EQ(f["picture_aspect"], "16:9");
    EXPECT_EQ(f["active_format"], "same as picture");
    EXPECT_EQ(f["rgb_quantization"], "limited");
    EXPECT_EQ(f["vic"], 97);
    EXPECT_EQ(f["vic_name"], "3840x2160p60");
    EXPECT_EQ(f["ycc_quantization"], "full");
    // Extended colorimetry only counts when the colorimetry says so.
    const Json bt2020 = DecodeInfoFrame(Packet(0x82, 2, {0x40, 0xC8, 0x60, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true);
    // The top two bits of 0xC8 are 11, which points to bits 6-4 of the third byte; 0x60 holds 6
    // there, BT.2020.
    EXPECT_EQ(bt2020["fields"]["extended_colorimetry"], "bt2020");
    EXPECT_EQ(bt2020["fields"]["pixel_encoding"], "yuv444");
}

TEST(InfoFrameDecode, AudioSpdVendorAndHdr) {
    // 0x15 is coding 1 (LPCM) and channel count 5, stored as one less than the 6 channels. 0x0F
    // holds rate code 3 and size code 3, and bits 6-3 of 0x50 are the 10 dB shift.
    Json f = DecodeInfoFrame(Packet(0x84, 1, {0x15, 0x0F, 0, 0x13, 0x50, 0, 0, 0, 0, 0}), true)["fields"];
    EXPECT_EQ(f["coding"], "lpcm");
    EXPECT_EQ(f["channels"], 6);
    EXPECT_EQ(f["sample_rate"], 48000);
    EXPECT_EQ(f["sample_size"], 24);
    EXPECT_EQ(f["channel_allocation"], 0x13);
    EXPECT_EQ(f["level_shift_db"], 10);
    // Code 0 means the value is carried by the audio stream itself, so these fields hold text
    // where the packet above gave numbers.
    f = DecodeInfoFrame(Packet(0x84, 1, {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), true)["fields"];
    EXPECT_EQ(f["channels"], "from stream");
    EXPECT_EQ(f["sample_rate"], "from stream");

    f = DecodeInfoFrame(Packet(0x83, 1, {'Z', 'Q', 0, 0, 0, 0, 0, 0, 'P', 'l', 'a', 'y', 'e', 'r', ' ', ' ', 0, 0, 0, 0,
                                         0, 0, 0, 0, 8}),
                        true)["fields"];
    // The names sit in fixed fields of 8 and 16 bytes; the padding, zeros as well as the two
    // spaces after "Player", must not show in the result.
    EXPECT_EQ(f["vendor"], "ZQ");
    EXPECT_EQ(f["product"], "Player");
    EXPECT_EQ(f["source"], "game");

    // The identifier is sent low byte first, so 03 0C 00 reads as 0x000C03. The top three bits of
    // the next byte choose what follows: 1 (0x20) a format code, 2 (0x40) a 3D structure in the
    // upper half of the last byte.
    f = DecodeInfoFrame(Packet(0x81, 1, {0x03, 0x0C, 0x00, 0x20, 0x01}), true)["fields"];
    EXPECT_EQ(f["name"], "HDMI");
    EXPECT_EQ(f["video_format"], "extended resolution");
    EXPECT_EQ(f["hdmi_vic"], "3840x2160p30");
    f = DecodeInfoFrame(Packet(0x81, 1, {0x03, 0x0C, 0x00, 0x40, 0x80}), true)["fields"];
    EXPECT_EQ(f["structure_3d"], "side-by-side half");

    // PQ with BT.2020 primaries, 1000 cd/m2 mastering, MaxCLL 1000, MaxFALL 400.
    f = DecodeInfoFrame(Packet(0x87, 1, {0x02, 0x00, 0xC2, 0x33, 0xC4, 0x86, 0x4C, 0x1D, 0xB8, 0x0B, 0xD0, 0x84,
                                         0x80, 0x3E, 0x13, 0x3D, 0x42, 0x40, 0xE8, 0x03, 0x32, 0x00, 0xE8, 0x03, 0x90, 0x01}),
                        true)["fields"];
    EXPECT_EQ(f["eotf"], "pq");
    // Values are 16-bit, low byte first. C2 33 is 0x33C2 = 13250, and 13250 steps of 0.00002 give
    // 0.265.
    EXPECT_NEAR(f["display_primaries"][0][0].get<double>(), 0.265, 1e-6);
    EXPECT_NEAR(f["white_point"][0].get<double>(), 0.3127, 1e-6);
    EXPECT_EQ(f["max_mastering_luminance"], 1000);
    // The minimum has a finer unit than the maximum: 0x0032 = 50 steps of 0.0001 cd/m2, against
    // whole cd/m2 for 0x03E8 = 1000.
    EXPECT_NEAR(f["min_mastering_luminance"].get<double>(), 0.005, 1e-9);
    EXPECT_EQ(f["max_cll"], 1000);
    EXPECT_EQ(f["max_fall"], 400);
}

TEST(InfoFrameDecode, ChecksumLengthAndEmptyPackets) {
    const auto good = Packet(0x82, 2, {0x10, 0xA8, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    auto bad = good;
    // One flipped bit moves the packet's sum off 0 modulo 256, while header and payload stay as
    // they were.
    bad[3] ^= 0x01;
    EXPECT_TRUE(DecodeInfoFrame(good, false)["checksum_ok"].get<bool>());
    EXPECT_FALSE(DecodeInfoFrame(bad, false)["checksum_ok"].get<bool>());
    // The second argument asks for the decoded fields; with false the document has no such key at
    // all, even for a good packet.
    EXPECT_FALSE(DecodeInfoFrame(good, false).contains("fields"));

    auto tooLong = good;
    tooLong[2] = 28;  // more than the 27 payload bytes a packet holds
    const Json doc = DecodeInfoFrame(tooLong, true);
    EXPECT_FALSE(doc["checksum_ok"].get<bool>());
    EXPECT_FALSE(doc.contains("fields"));
    EXPECT_EQ(doc["problem"], "length 28 exceeds the 27 payload bytes a packet holds");

    EXPECT_TRUE(DecodeInfoFrame(std::array<uint8_t, 31>{}, true)["empty"].get<bool>());
    // Packets that are not InfoFrames carry no checksum.
    const Json acp = DecodeInfoFrame(Packet(0x04, 0, {1, 2}), true);
    // The key is present but null, which tells "no checksum to check" apart from a failed one.
    EXPECT_TRUE(acp["checksum_ok"].is_null());
    EXPECT_EQ(acp["type_name"], "audio content protection");
}

// Packets shorter than a channel's 31 bytes are decoded from what they hold.
TEST(InfoFrameDecode, ShortPacketsAreReadWithinTheirBytes) {
    // The limit follows the bytes at hand: 6 bytes less the 4 of header and checksum leave 2, so a
    // length of 13 is refused although a full packet could hold it.
    const struct {
        std::vector<uint8_t> bytes;
        const char* problem;
    } cases[] = {
        {{0x82}, "the packet's 1 bytes hold no whole header"},
        {{0x82, 2, 13}, "the packet's 3 bytes hold no whole header"},
        {{0x82, 2, 13, 0, 0x10, 0xA8}, "length 13 exceeds the 2 payload bytes a packet holds"},
    };
    for (const auto& c : cases) {
        const Json doc = DecodeInfoFrame(c.bytes, true);
        EXPECT_FALSE(doc["checksum_ok"].get<bool>());
        EXPECT_EQ(doc["problem"], c.problem);
        EXPECT_FALSE(doc.contains("fields"));
    }
    // No bytes at all counts as an empty packet, not as a broken header.
    EXPECT_TRUE(DecodeInfoFrame(std::vector<uint8_t>{}, true)["empty"].get<bool>());
    // A packet cut right after its payload still decodes.
    const auto whole = Packet(0x84, 1, {0x15, 0x0F, 0, 0x13, 0x50, 0, 0, 0, 0, 0});
    // 14 bytes are the 4 leading ones plus the 10 of payload; the zeros dropped here lie outside
    // the stated length.
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 14);
    EXPECT_EQ(DecodeInfoFrame(cut, true)["fields"], DecodeInfoFrame(whole, true)["fields"]);
}

TEST(InfoFrameSlots, ByNameOrNumber) {
    EXPECT_EQ(ParseInfoFrameSlot("avi"), 0u);
    EXPECT_EQ(ParseInfoFrameSlot("HDR"), 5u);
    EXPECT_EQ(ParseInfoFrameSlot("vs"), 4u);
    EXPECT_EQ(ParseInfoFrameSlot("11"), 11u);
    // Slots run from 0 to 11, so 12 is the first number refused. A sign or trailing characters
    // make the whole text invalid rather than being cut off.
    EXPECT_EQ(ParseInfoFrameSlot("12"), std::nullopt);
    EXPECT_EQ(ParseInfoFrameSlot("-1"), std::nullopt);
    EXPECT_EQ(ParseInfoFrameSlot("avi2"), std::nullopt);
}

}  // namespace
}  // namespace zqctl
