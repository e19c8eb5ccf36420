// EDID checks before a write, the length of what a channel returns, and the
// decoder on three display-shaped fixtures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Edid.h"
#include "EdidFixtures.h"

namespace zqctl {
namespace {

using fixtures::Block;

// Copies a JSON array into a vector so that a whole list can be compared at once, order and length
// included. An element that isn't a string makes get() throw.
std::vector<std::string> Strings(const Json& list) {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item.get<std::string>());
    return out;
}

// Finds a block by type, and by name when one is given, so the tests don't depend on the order of
// blocks in a fixture. The first match wins, which is why types that occur more than once need the
// name. The result refers into cta, which must outlive it.
const Json& DataBlockOfType(const Json& cta, const std::string& type, const std::string& name = "") {
    for (const Json& block : cta["data_blocks"])
        if (block["type"] == type && (name.empty() || block.value("name", "") == name)) return block;
    // Static, so that the reference returned after a failed search stays valid. The failure is
    // recorded without ending the test.
    static const Json none;
    ADD_FAILURE() << "no " << type << " " << name << " block";
    return none;
}

// Covers the base block's fields and descriptors first, then the data blocks and the detailed
// timing of the CTA extension.
TEST(EdidDecode, MonitorWithCtaExtension) {
    const Json doc = DecodeEdid(fixtures::Monitor1080p());
    EXPECT_TRUE(doc["valid"].get<bool>()) << doc["problems"].dump();
    const Json& base = doc["base"];
    EXPECT_EQ(base["manufacturer"], "ZQM");
    EXPECT_EQ(base["product_code"], 0x2401);
    EXPECT_EQ(base["serial_number"], 0x1234);
    EXPECT_EQ(base["week"], 12);
    EXPECT_EQ(base["year"], 2021);
    EXPECT_EQ(base["version"], "1.3");
    EXPECT_EQ(base["display_name"], "ZQ Office24");
    EXPECT_EQ(base["display_serial"], "ABC12345");
    EXPECT_EQ(base["preferred_timing"]["name"], "1920x1080p60.00");
    EXPECT_EQ(base["preferred_timing"]["pixel_clock_mhz"], 148.5);
    EXPECT_EQ(base["preferred_timing"]["image_size_mm"], Json::array({531, 299}));
    EXPECT_EQ(base["range_limits"]["vertical_hz"], Json::array({56, 76}));
    EXPECT_EQ(base["range_limits"]["horizontal_khz"], Json::array({30, 83}));
    EXPECT_EQ(base["range_limits"]["max_pixel_clock_mhz"], 170);
    EXPECT_EQ(Strings(base["established_timings"]), (std::vector<std::string>{"640x480@60", "800x600@60", "1024x768@60"}));
    EXPECT_EQ(Strings(base["standard_timings"]), (std::vector<std::string>{"1920x1080@60", "1280x720@60"}));

    ASSERT_EQ(doc["extensions"].size(), 1u);
    const Json& cta = doc["extensions"][0]["cta"];
    EXPECT_EQ(doc["extensions"][0]["name"], "CTA-861");
    const Json& video = DataBlockOfType(cta, "video")["modes"];
    ASSERT_EQ(video.size(), 4u);
    // Compares the whole object, so a missing or an additional key fails here as well as a wrong
    // value.
    EXPECT_EQ(video[0], (Json{{"vic", 16}, {"native", true}, {"name", "1920x1080p60"}}));
    EXPECT_EQ(video[3]["vic"], 2);
    const Json& audio = DataBlockOfType(cta, "audio")["descriptors"][0];
    EXPECT_EQ(audio["format"], "LPCM");
    EXPECT_EQ(audio["channels"], 2);
    EXPECT_EQ(audio["sample_rates"], Json::array({32000, 44100, 48000}));
    EXPECT_EQ(audio["bits_per_sample"], Json::array({16, 20, 24}));
    EXPECT_EQ(Strings(DataBlockOfType(cta, "speaker allocation")["speakers"]), std::vector<std::string>{"FL/FR"});
    EXPECT_EQ(DataBlockOfType(cta, "vendor")["physical_address"], "1.0.0.0");
    ASSERT_EQ(cta["detailed_timings"].size(), 1u);
    EXPECT_EQ(cta["detailed_timings"][0]["name"], "1280x720p60.00");
}

TEST(EdidDecode, TelevisionWithHdmiForumBlock) {
    const Json doc = DecodeEdid(fixtures::Television4k());
    EXPECT_TRUE(doc["valid"].get<bool>()) << doc["problems"].dump();
    EXPECT_EQ(doc["base"]["model_year"], 2022);
    // This fixture gives a model year, so there must be no week, not even a zero one.
    EXPECT_FALSE(doc["base"].contains("week"));
    EXPECT_EQ(doc["base"]["display_name"], "ZQ Living 55");
    const Json& cta = doc["extensions"][0]["cta"];
    const Json& video = DataBlockOfType(cta, "video")["modes"];
    ASSERT_EQ(video.size(), 7u);
    EXPECT_EQ(video[4]["name"], "3840x2160p50");
    EXPECT_EQ(video[5]["name"], "3840x2160p60");

    const Json& audio = DataBlockOfType(cta, "audio")["descriptors"];
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0]["channels"], 8);
    EXPECT_EQ(audio[0]["sample_rates"].size(), 7u);
    EXPECT_EQ(audio[1]["format"], "AC-3");
    EXPECT_EQ(audio[1]["channels"], 6);
    EXPECT_EQ(audio[1]["max_bitrate_kbps"], 640);
    EXPECT_EQ(Strings(DataBlockOfType(cta, "speaker allocation")["speakers"]),
              (std::vector<std::string>{"FL/FR", "LFE", "FC", "RL/RR", "RLC/RRC"}));

    // The television has two vendor blocks, so both lookups need a name. A lookup by type alone
    // would return whichever comes first.
    const Json& hdmi = DataBlockOfType(cta, "vendor", "HDMI 1.4 vendor block");
    EXPECT_EQ(hdmi["physical_address"], "2.0.0.0");
    EXPECT_EQ(hdmi["max_tmds_clock_mhz"], 300);
    EXPECT_EQ(Strings(hdmi["flags"]),
              (std::vector<std::string>{"supports_ai", "deep_color_36", "deep_color_30", "deep_color_y444"}));
    const Json& forum = DataBlockOfType(cta, "vendor", "HDMI Forum vendor block");
    EXPECT_EQ(forum["oui"], "c45dd8");
    EXPECT_EQ(forum["max_tmds_character_rate_mhz"], 600);
    EXPECT_EQ(Strings(forum["flags"]), std::vector<std::string>{"scdc_present"});
    EXPECT_EQ(forum["deep_color_420_bits"], Json::array({30, 36}));

    const Json& hdr = DataBlockOfType(cta, "extended", "HDR static metadata");
    EXPECT_EQ(Strings(hdr["eotfs"]), (std::vector<std::string>{"sdr", "pq", "hlg"}));
    EXPECT_EQ(hdr["max_luminance"], 604);
    EXPECT_EQ(Strings(DataBlockOfType(cta, "extended", "colorimetry")["colorimetry"]),
              (std::vector<std::string>{"BT2020YCC", "BT2020RGB"}));
    const Json& yuv420 = DataBlockOfType(cta, "extended", "YCbCr 4:2:0 video")["video"];
    // VIC 97 is 3840x2160p60, the same size and rate as the sixth mode of the plain video block
    // above.
    EXPECT_EQ(yuv420[0]["vic"], 97);
}

TEST(EdidDecode, FourKMonitorWithoutDisplayId) {
    const Json doc = DecodeEdid(fixtures::Monitor4k());
    EXPECT_TRUE(doc["valid"].get<bool>()) << doc["problems"].dump();
    const Json& base = doc["base"];
    EXPECT_EQ(base["version"], "1.4");
    const Json& preferred = base["preferred_timing"];
    EXPECT_EQ(preferred["width"], 3840);
    EXPECT_EQ(preferred["height"], 2160);
    EXPECT_EQ(preferred["pixel_clock_mhz"], 533.25);
    // The exact rate is 533.25 MHz / (4000 * 2222) = 59.997 Hz, so the decoder has to round for
    // this comparison to hold.
    EXPECT_EQ(preferred["refresh_hz"], 60.0);
    EXPECT_EQ(preferred["h_total"], 4000);
    EXPECT_EQ(preferred["v_total"], 2222);
    EXPECT_EQ(preferred["v_sync"], (Json{{"offset", 3}, {"width", 5}}));
    EXPECT_EQ(base["range_limits"]["horizontal_khz"], Json::array({30, 160}));
    EXPECT_EQ(base["established_timings"].size(), 0u);
    ASSERT_EQ(doc["extensions"].size(), 1u);
    EXPECT_EQ(doc["extensions"][0]["name"], "CTA-861");
    const Json& cta = doc["extensions"][0]["cta"];
    EXPECT_EQ(DataBlockOfType(cta, "video")["modes"][0]["name"], "3840x2160p60");
    // A rate just below 60 must stay visible in the name: 59.95 here, against p60.00 for a timing
    // that rounds to it.
    EXPECT_EQ(cta["detailed_timings"][0]["name"], "2560x1440p59.95");
}

// Damages one byte or the length at a time and expects a document that names the problem, never an
// exception or a read past the data.
TEST(EdidDecode, MalformedInputIsReportedNotRead) {
    std::vector<uint8_t> edid = fixtures::Monitor1080p();
    // Byte 2 of the extension says where its detailed timings start. Data blocks begin at byte 4,
    // so 3 would point back into the header.
    edid[128 + 2] = 3;  // detailed timings offset inside the header
    Json doc = DecodeEdid(edid);
    EXPECT_FALSE(doc["valid"].get<bool>());  // the checksum no longer holds
    EXPECT_EQ(doc["extensions"][0]["cta"]["problems"][0], "detailed timings offset 3 lies outside the block");

    // A data block whose length runs past the timings stops the walk.
    edid = fixtures::Monitor1080p();
    // The upper three bits of 0x5F hold the tag, 2 for video, and the lower five the length, 31.
    // The block would cover bytes 4 to 35 of the extension.
    edid[128 + 4] = 0x5F;  // video block of 31 bytes
    doc = DecodeEdid(edid);
    EXPECT_EQ(doc["extensions"][0]["cta"]["problems"][0], "data block at byte 4 runs past the detailed timings");

    std::vector<uint8_t> partial = fixtures::Monitor1080p();
    partial.resize(200);
    doc = DecodeEdid(partial);
    // Only whole blocks count: 200 / 128 gives 1, and the remaining 72 bytes are not decoded as an
    // extension.
    EXPECT_EQ(doc["blocks"], 1);
    EXPECT_FALSE(doc["valid"].get<bool>());

    EXPECT_FALSE(DecodeEdid(std::vector<uint8_t>(100, 0xFF))["valid"].get<bool>());
}

// One refused EDID: the bytes, the most the channel can store, and the complete message expected,
// not just a part of it.
struct RefusalCase {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t capacity;
    const char* problem;
};

TEST(EdidProblem, NamesTheCheckThatFails) {
    const std::vector<uint8_t> good = fixtures::Monitor1080p();
    std::vector<uint8_t> badHeader = good;
    // This breaks the checksum of block 0 too, so the case also shows that the header is checked
    // first.
    badHeader[0] = 0x01;
    std::vector<uint8_t> badBase = good;
    // Flipping the lowest bit raises the sum from 0 to 0x01, as the message says. That holds
    // because the fixture has this bit clear; if it were set, the sum would be 0xff. The same goes
    // for bit 0x10 of byte 200 in block 1.
    badBase[20] ^= 0x01;
    std::vector<uint8_t> badExtension = good;
    badExtension[200] ^= 0x10;
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    std::vector<uint8_t> padded = good;
    padded.push_back(0);
    std::vector<uint8_t> announcesTwo = good;
    announcesTwo[126] = 2;
    // The count in byte 126 went up by one, so the checksum byte goes down by one and the block
    // still sums to 0. Otherwise the checksum would be reported and the count never reached.
    announcesTwo[127] = static_cast<uint8_t>(announcesTwo[127] - 1);
    // 256 + 128 + 128 = 512 bytes. The base block still announces a single extension, so the size
    // limit has to be checked before the count.
    const std::vector<uint8_t> large = fixtures::Join({good, Block({0x02, 0x03, 0x04, 0x00}), Block({0x02, 0x03, 0x04, 0x00})});

    const RefusalCase cases[] = {
        {"empty", {}, 256, "the file is empty"},
        {"truncated", truncated, 256, "the file holds 255 bytes, not a whole number of 128-byte blocks"},
        {"padded", padded, 256, "the file holds 257 bytes, not a whole number of 128-byte blocks"},
        {"larger than the channel stores", large, 256, "the file holds 512 bytes; the channel stores at most 256"},
        {"header", badHeader, 256, "block 0 does not start with the EDID header 00 ff ff ff ff ff ff 00"},
        {"base checksum", badBase, 256, "block 0 has a wrong checksum (its bytes sum to 0x01, not 0)"},
        {"extension checksum", badExtension, 256, "block 1 has a wrong checksum (its bytes sum to 0x10, not 0)"},
        {"extension count", announcesTwo, 256, "the base block announces 2 extension blocks but the file holds 1"},
    };
    for (const RefusalCase& c : cases) {
        const auto problem = EdidProblem(c.bytes, c.capacity);
        // Fatal, because the next line dereferences the optional, which is undefined when it is
        // empty.
        ASSERT_TRUE(problem.has_value()) << c.name;
        EXPECT_EQ(*problem, c.problem) << c.name;
    }
    // The file is exactly as large as the capacity, so the limit itself is allowed.
    EXPECT_EQ(EdidProblem(good, 256), std::nullopt);
    EXPECT_EQ(EdidProblem(std::vector<uint8_t>(good.begin(), good.begin() + 128), 256),
              "the base block announces 1 extension blocks but the file holds 0");
}

TEST(EdidLength, TakesTheBlocksTheBaseBlockAnnounces) {
    std::vector<uint8_t> read = fixtures::Monitor1080p();
    // The 256 fixture bytes are kept and zeros fill the rest. One announced extension plus the
    // base block gives 2 * 128 = 256, whatever the length of the buffer.
    read.resize(1023, 0);  // a USB channel returns what was asked for
    EXPECT_EQ(EdidLength(read), 256u);
    read.resize(200);  // fewer bytes than announced: whole blocks only
    EXPECT_EQ(EdidLength(read), 128u);
    std::vector<uint8_t> noHeader(1023, 0);
    // Byte 300 lies in the third block, bytes 256 to 383, so the length is 3 * 128 = 384. With no
    // byte set at all, as in the last check, it is 0.
    noHeader[300] = 0x42;  // without a header: up to the last block holding data
    EXPECT_EQ(EdidLength(noHeader), 384u);
    EXPECT_EQ(EdidLength(std::vector<uint8_t>(1023, 0)), 0u);
}

}  // namespace
}  // namespace zqctl
