// YUV4MPEG2 and WAV writing: headers, rates, plane conversion of the frame
// layouts the library delivers, and files that stay valid while written.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common.h"
#include "MediaFiles.h"
#include "ZQCapture.h"

namespace zqctl {
namespace {

std::vector<uint8_t> FileBytes(const std::filesystem::path& path) {
    // A file that can't be opened gives an empty vector, so callers check the size before they
    // index into it.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class MediaFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests apart that run at the same time, in one
        // process or several.
        dir_ = std::filesystem::temp_directory_path() /
               ("zqctl-media-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST(FrameRates, AsY4mFractionsAndDurations) {
    struct Case {
        double fps;
        uint32_t num, den, duration;
    };
    // Durations are in units of 100 ns, rounded to the nearest: 10000000 / 60 = 166666.67 gives
    // 166667, and 10000000 * 1001 / 60000 = 166833.33 gives 166833. Rates such as 59.94 become the
    // exact NTSC fraction, and 12.5 becomes 25/2 because the numerator must be whole.
    const Case cases[] = {{60, 60, 1, 166667}, {59.94, 60000, 1001, 166833}, {25, 25, 1, 400000},
                          {12.5, 25, 2, 800000}, {29.97, 30000, 1001, 333667}, {23.976, 24000, 1001, 417083}};
    for (const Case& c : cases) {
        const FrameRate rate = FrameRateOf(c.fps);
        EXPECT_EQ(rate.numerator, c.num) << c.fps;
        EXPECT_EQ(rate.denominator, c.den) << c.fps;
        EXPECT_EQ(FrameDurationOf(rate), c.duration) << c.fps;
    }
    EXPECT_EQ(Y4mHeader(1280, 720, {60000, 1001}, "420mpeg2"), "YUV4MPEG2 W1280 H720 F60000:1001 Ip A1:1 C420mpeg2\n");
}

// A 4x2 frame, padded rows: every format gives the same planar picture.
TEST(PlanarFrame, ConvertsEachLayoutAndRefusesShortBuffers) {
    // Eight luma bytes, then two of U and two of V, without padding. The padding zeros in the
    // inputs below would show up here if a row were copied by its pitch.
    const std::vector<uint8_t> i420Planes = {10, 11, 12, 13, 20, 21, 22, 23, 100, 101, 200, 201};
    // I420: pitch 6, chroma pitch 3, one chroma row.
    const std::vector<uint8_t> i420 = {10, 11, 12, 13, 0, 0, 20, 21, 22, 23, 0, 0, 100, 101, 0, 200, 201, 0};
    // NV12: pitch 6; the UV row interleaved.
    const std::vector<uint8_t> nv12 = {10, 11, 12, 13, 0, 0, 20, 21, 22, 23, 0, 0, 100, 200, 101, 201, 0, 0};
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_I420, 4, 2, i420, 6), i420Planes);
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_NV12, 4, 2, nv12, 6), i420Planes);

    // Packed 4:2:2 becomes planar 4:2:2: chroma on every row.
    const std::vector<uint8_t> yuyv = {10, 100, 11, 200, 12, 101, 13, 201, 20, 102, 21, 202, 22, 103, 23, 203};
    // The same picture as yuyv with the bytes of each pair swapped, so both must give one result.
    const std::vector<uint8_t> uyvy = {100, 10, 200, 11, 101, 12, 201, 13, 102, 20, 202, 21, 103, 22, 203, 23};
    // Two chroma samples per row for two rows: 4 of U and 4 of V, twice as many as in 4:2:0.
    const std::vector<uint8_t> planes422 = {10, 11, 12, 13, 20, 21, 22, 23, 100, 101, 102, 103, 200, 201, 202, 203};
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_YUYV, 4, 2, yuyv, 8), planes422);
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_UYVY, 4, 2, uyvy, 8), planes422);

    // The byte missing here is only padding after the last V row, and the buffer is still refused:
    // I420 needs its full pitch on the last row too.
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_I420, 4, 2, std::span(i420).first(17), 6), std::nullopt);
    // 15 bytes end just before the last V sample at index 15, so a picture byte is missing.
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_NV12, 4, 2, std::span(nv12).first(15), 6), std::nullopt);
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_YUYV, 4, 2, std::span(yuyv).first(15), 8), std::nullopt);
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_I420, 4, 2, i420, 3), std::nullopt);  // pitch below the width
    // 32 bytes at pitch 16 are enough for two rows of 4 BGRA pixels, so the refusal is about the
    // format and not the size.
    EXPECT_EQ(PlanarFrame(ZQ_FOURCC_BGRA, 4, 2, std::vector<uint8_t>(32), 16), std::nullopt);
}

TEST_F(MediaFilesTest, Y4mFileHoldsHeaderAndWholeFrames) {
    const auto path = dir_ / "v.y4m";
    const std::vector<uint8_t> nv12 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4x2, pitch 4
    {
        // The writer lives in its own block so that it is destroyed, and its output complete on
        // disk, before the file is read back.
        Y4mWriter writer(path.string(), 4, 2, {30, 1}, ZQ_FOURCC_NV12);
        EXPECT_TRUE(writer.Write(nv12, 4));
        EXPECT_FALSE(writer.Write(std::span(nv12).first(10), 4));  // short: skipped, nothing written
        EXPECT_TRUE(writer.Write(nv12, 4));
        EXPECT_EQ(writer.Frames(), 2);
    }
    const std::string header = "YUV4MPEG2 W4 H2 F30:1 Ip A1:1 C420mpeg2\n";
    const std::vector<uint8_t> bytes = FileBytes(path);
    // Two frames of 6 bytes for "FRAME\n" and 12 of picture. A trace of the refused short frame
    // would make the file longer.
    ASSERT_EQ(bytes.size(), header.size() + 2 * (6 + 12));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + header.size()), header);
    const std::string frame(bytes.begin() + header.size(), bytes.begin() + header.size() + 18);
    // The interleaved row 9, 10, 11, 12 comes out as U 9, 11 and then V 10, 12.
    const std::string planes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 12};
    EXPECT_EQ(frame, "FRAME\n" + planes);
}

TEST_F(MediaFilesTest, WavSizesAreCurrentWhileWritingAndAfterClose) {
    const auto path = dir_ / "a.wav";
    WavWriter writer(path.string(), 48000, 2, 16);
    // A stereo 16-bit sample frame is 4 bytes, so the 3 extra bytes make no whole frame and must
    // not be written or counted.
    const std::vector<uint8_t> second(48000 * 4 + 3, 0x11);  // one second and a partial frame
    EXPECT_EQ(writer.Write(second, 100000), 48000);
    // Past a second of audio the header already counts it (valid if the process dies).
    std::vector<uint8_t> bytes = FileBytes(path);
    // Guards the read at offset 40, where the data size sits at the end of the 44-byte header.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(LoadLE<uint32_t>(bytes, 40), 48000u * 4);
    EXPECT_EQ(writer.Write(second, 10), 10);  // capped at what is still wanted
    // The ten frames just written are less than a second, so the sizes are checked again only
    // after the close has brought them up to date.
    writer.Close();
    bytes = FileBytes(path);
    ASSERT_EQ(bytes.size(), 44u + 48010u * 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data.
    EXPECT_EQ(LoadLE<uint32_t>(bytes, 4), 36u + 48010u * 4);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(LoadLE<uint16_t>(bytes, 20), 1u);   // PCM
    EXPECT_EQ(LoadLE<uint16_t>(bytes, 22), 2u);   // channels
    EXPECT_EQ(LoadLE<uint32_t>(bytes, 24), 48000u);
    // Bytes per second: 48000 frames of 4 bytes.
    EXPECT_EQ(LoadLE<uint32_t>(bytes, 28), 192000u);
    EXPECT_EQ(LoadLE<uint16_t>(bytes, 32), 4u);
    EXPECT_EQ(LoadLE<uint16_t>(bytes, 34), 16u);
    EXPECT_EQ(LoadLE<uint32_t>(bytes, 40), 48010u * 4);
}

TEST_F(MediaFilesTest, UnwritablePathsFail) {
    // The parent directory does not exist. The constructors must report that themselves instead of
    // creating it or leaving it to the first write.
    EXPECT_THROW(Y4mWriter((dir_ / "missing" / "v.y4m").string(), 4, 2, {30, 1}, ZQ_FOURCC_I420), Failure);
    EXPECT_THROW(WavWriter((dir_ / "missing" / "a.wav").string(), 48000, 2, 16), Failure);
}

}  // namespace
}  // namespace zqctl
