// The FOURCC map, the device format and rate choice, and the capability
// listings of a video capture.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "ZQCapture.h"
#include "ZQFourccMap.h"
#include "ZQVideoFormatChoice.h"

namespace zq::media {
namespace {

// ---- FOURCC map ----------------------------------------------------------

TEST(FourccMapTest, PairsInOrderWithMatchingMemoryLayouts) {
    // Values of the library's FOURCCs as the public header fixes them.
    EXPECT_EQ(ZQ_FOURCC_BGRA, 0x41524742u);
    // The first character sits in the lowest byte: 0x42475241 read from the low end is 41 52 47
    // 42, the letters A, R, G, B.
    EXPECT_EQ(ZQ_FOURCC_ARGB, 0x42475241u);
    EXPECT_EQ(ZQ_FOURCC_YUYV, 0x56595559u);
    EXPECT_EQ(ZQ_FOURCC_UYVY, 0x59565955u);
    EXPECT_EQ(ZQ_FOURCC_NV12, 0x3231564Eu);
    EXPECT_EQ(ZQ_FOURCC_I420, 0x30323449u);
    // BGRA is bytes B,G,R,A in memory: V4L2's ABGR32; ARGB is A,R,G,B: ARGB32.
    const FourccPair expected[6] = {
        {ZQ_FOURCC_BGRA, V4L2_PIX_FMT_ABGR32}, {ZQ_FOURCC_ARGB, V4L2_PIX_FMT_ARGB32},
        {ZQ_FOURCC_YUYV, V4L2_PIX_FMT_YUYV},   {ZQ_FOURCC_UYVY, V4L2_PIX_FMT_UYVY},
        {ZQ_FOURCC_NV12, V4L2_PIX_FMT_NV12},   {ZQ_FOURCC_I420, V4L2_PIX_FMT_YUV420},
    };
    // Checks the table by position as well as through the lookup, so reordering its entries fails
    // here even if each pair stays correct.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(g_fourccMap[i].fourcc, expected[i].fourcc) << i;
        EXPECT_EQ(g_fourccMap[i].platformFormat, expected[i].platformFormat) << i;
        EXPECT_EQ(PlatformFormatOfFourcc(expected[i].fourcc), expected[i].platformFormat) << i;
    }
}

// The lookup takes the library's codes, not those of V4L2. The last two values are platform
// formats that appear in the map, but only on its result side, so they yield 0 like any unknown
// code.
TEST(FourccMapTest, UnlistedFourccHasNoPlatformFormat) {
    const uint32_t unlisted[] = {0u, ZQ_FOURCC('M', 'J', 'P', 'G'), V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_YUV420};
    for (uint32_t fourcc : unlisted) {
        EXPECT_EQ(PlatformFormatOfFourcc(fourcc), 0u) << std::hex << fourcc;
    }
}

TEST(FourccMapTest, ListingWritesUpToTheCapacityAndCountsAll) {
    // The host's order decides; formats outside the map are left out.
    const std::vector<uint32_t> host{V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_ABGR32,
                                     V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_YUV420};
    // Of the six host formats, MJPEG and RGB24 have no entry in the map. The other four keep the
    // host's order and come out as the library's codes, not as the V4L2 ones.
    const uint32_t all[] = {ZQ_FOURCC_NV12, ZQ_FOURCC_YUYV, ZQ_FOURCC_BGRA, ZQ_FOURCC_I420};
    constexpr uint32_t kUntouched = 0xDEADBEEF;
    // The capacities cover a negative one, none, too few, exactly enough and more than enough. The
    // returned count stays 4 throughout, so a caller can learn the needed size from any call.
    for (int32_t capacity : {-1, 0, 2, 4, 6}) {
        std::vector<uint32_t> out(6, kUntouched);
        EXPECT_EQ(ListSupportedFourccs(host, out.data(), capacity), 4) << capacity;
        // Gives the number of slots that should change: 0 for -1, 2 for 2, and 4 for 6, because
        // spare room is left as it was.
        const int32_t written = std::clamp(capacity, 0, 4);
        for (int32_t i = 0; i < 6; ++i) {
            EXPECT_EQ(out[i], i < written ? all[i] : kUntouched) << "capacity " << capacity << " slot " << i;
        }
    }
    // A null buffer must not be written to even when the capacity claims room for ten; the call
    // then only counts.
    EXPECT_EQ(ListSupportedFourccs(host, nullptr, 10), 4);
    EXPECT_EQ(ListSupportedFourccs({}, nullptr, 10), 0);
}

// ---- format and rate choice ------------------------------------------------

constexpr const char* kYuyv = "YUYV 4:2:2";
constexpr const char* kNv12 = "Y/UV 4:2:0";

// The same rate fills both ends, so each range is a single point, and its duration is the exact
// fraction that a choice should hand back.
FrameRateRange Rate(double rate, uint32_t numerator, uint32_t denominator) {
    return FrameRateRange{rate, rate, FrameDuration{numerator, denominator}};
}

// These constants must stay above kFormats, which copies them. Objects like these are initialised
// in the order of their definition within a source file, so a later definition would be copied
// before it had its values.
const FrameRateRange k60 = Rate(60.0, 1, 60);
const FrameRateRange k5994 = Rate(59.94, 1001, 60000);
const FrameRateRange k30 = Rate(30.0, 1, 30);
const FrameRateRange k2997 = Rate(29.97, 1001, 30000);
const FrameRateRange k25 = Rate(25.0, 1, 25);

VideoFormat Format(const char* name, int32_t width, int32_t height, std::vector<FrameRateRange> rates) {
    return VideoFormat{name, 0, width, height, std::move(rates)};
}

// A device offering 4:2:2 and 4:2:0 at several sizes; the pixel format code
// is the same throughout to show that only the name counts.
const std::vector<VideoFormat> kFormats{
    Format(kYuyv, 1280, 720, {k2997}),            // 0
    Format(kYuyv, 1920, 1080, {k60, k30, k5994}),  // 1
    Format(kYuyv, 1920, 1080, {k25}),              // 2: same size, never tried
    Format(kNv12, 1920, 1080, {k60}),              // 3
    Format(kYuyv, 640, 360, {k30}),                // 4
    Format(kNv12, 1280, 720, {}),                  // 5
};

TEST(VideoFormatChoiceTest, Texts) {
    // The texts are built without any check of the values: a negative width is printed as it is,
    // and an empty name leaves the comma and blank at the end.
    EXPECT_EQ(FormatSizeText(Format(kYuyv, 1920, 1080, {})), "1920 x 1080, YUYV 4:2:2");
    EXPECT_EQ(FormatSizeText(Format("", -1, 0, {})), "-1 x 0, ");
    EXPECT_EQ(FormatNameText(Format(kNv12, 1920, 1080, {k60})), kNv12);
}

// The wanted rate is 10,000,000 divided by the duration, without the remainder. 166667 gives 59,
// from which 60.0 is exactly 1 away and fails, while 59.94 is 0.94 away and fits. 166666 gives 60,
// so the first range already fits. Only the first format with the right name and size is examined:
// 400000 gives 25, which entry 2 offers, but entry 1 comes before it and has no such rate.
TEST(VideoFormatChoiceTest, FirstFormatOfTheSizeAndFirstRangeWithinOne) {
    constexpr uint32_t kThirtieth = 333333;  // 30.0003 frames per second
    struct Case {
        const char* label;
        const char* activeName;
        int32_t width, height;
        uint32_t duration;
        std::optional<size_t> format;
        FrameDuration chosen;
    } const cases[] = {
        {"166667 wants 59: 59.94 fits, 60.0 does not", kYuyv, 1920, 1080, 166667, 1, {1001, 60000}},
        {"166666 wants 60: 60.0 comes first", kYuyv, 1920, 1080, 166666, 1, {1, 60}},
        {"a thirtieth takes 30.0", kYuyv, 1920, 1080, kThirtieth, 1, {1, 30}},
        {"a thirtieth takes 29.97", kYuyv, 1280, 720, kThirtieth, 0, {1001, 30000}},
        {"a thirtieth takes 30.0 at 640x360", kYuyv, 640, 360, kThirtieth, 4, {1, 30}},
        {"25 fits only the second format of the size", kYuyv, 1920, 1080, 400000, std::nullopt, {}},
        {"size not offered", kYuyv, 3840, 2160, 166667, std::nullopt, {}},
        {"height and width swapped", kYuyv, 1080, 1920, 166667, std::nullopt, {}},
        {"active 4:2:0 keeps 4:2:0", kNv12, 1920, 1080, 166666, 3, {1, 60}},
        {"active 4:2:0 at 59", kNv12, 1920, 1080, 166667, std::nullopt, {}},
        {"format without ranges", kNv12, 1280, 720, kThirtieth, std::nullopt, {}},
        {"active name nobody has", "MJPG", 1920, 1080, 166666, std::nullopt, {}},
        {"duration 0 has no rate", kYuyv, 1920, 1080, 0, std::nullopt, {}},
        {"duration 1 wants ten million", kYuyv, 1920, 1080, 1, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // The active format's own size plays no part, only its name.
        const VideoFormat active = Format(c.activeName, 640, 480, {});
        const auto choice = ChooseDeviceFormat(kFormats, active, c.width, c.height, c.duration);
        // Must be an assertion that ends the test, since the lines below read both optionals and
        // rely on them being filled together.
        ASSERT_EQ(choice.has_value(), c.format.has_value()) << c.label;
        if (!choice) continue;
        EXPECT_EQ(choice->formatIndex, *c.format) << c.label;
        // The duration comes from the chosen range and is not worked out from the request: 166667
        // leads to 1001/60000.
        EXPECT_EQ(choice->duration.numerator, c.chosen.numerator) << c.label;
        EXPECT_EQ(choice->duration.denominator, c.chosen.denominator) << c.label;
    }
}

// The limit itself is excluded, so 59.0 and 61.0 both fail for a wanted 60, and 59.0001 passes at
// 0.9999. Each ordered comparison with NaN is false, so a test for "less than 1" rejects it, while
// one that rejected only "1 or more" would let it through.
TEST(VideoFormatChoiceTest, RateWithinOneIsStrict) {
    // 60 wanted: 59.0 and 61.0 lie exactly 1.0 off; 59.0001 and NaN decide nothing wrongly.
    const std::vector<VideoFormat> formats{
        Format(kYuyv, 1920, 1080, {Rate(59.0, 1, 59), Rate(61.0, 1, 61), Rate(std::nan(""), 1, 1),
                                   Rate(59.0001, 10000, 590001)}),
    };
    const auto choice = ChooseDeviceFormat(formats, Format(kYuyv, 0, 0, {}), 1920, 1080, 166666);
    ASSERT_TRUE(choice.has_value());
    // Only the fourth range has this denominator, so it identifies the range without comparing
    // rates.
    EXPECT_EQ(choice->duration.denominator, 590001u);
}

// ---- size listing -------------------------------------------------------------

TEST(VideoResolutionListTest, SizesOfTheActivePixelFormatUpToTheCapacity) {
    const VideoFormat active = Format(kYuyv, 1920, 1080, {});
    // Entries 0, 1, 2 and 4 of kFormats carry the active name. 1920 x 1080 appears twice because
    // the listing keeps duplicates, and a caller must expect them.
    const std::vector<std::pair<int32_t, int32_t>> all{{1280, 720}, {1920, 1080}, {1920, 1080}, {640, 360}};
    for (int32_t capacity : {-5, 0, 3, 4, 5}) {
        // The value -7 occurs in no size of the device, so a slot that still holds it was not
        // written.
        std::vector<ZQCAP_RESOLUTION> out(6, ZQCAP_RESOLUTION{-7, -7});
        EXPECT_EQ(ListResolutions(kFormats, active, out.data(), capacity), 4) << capacity;
        const int32_t written = std::clamp(capacity, 0, 4);
        for (int32_t i = 0; i < 6; ++i) {
            const auto expected = i < written ? all[i] : std::pair<int32_t, int32_t>{-7, -7};
            EXPECT_EQ(out[i].width, expected.first) << "capacity " << capacity << " slot " << i;
            EXPECT_EQ(out[i].height, expected.second) << "capacity " << capacity << " slot " << i;
        }
    }
    EXPECT_EQ(ListResolutions(kFormats, active, nullptr, 10), 4);
    // The count of 2 includes the 1280 x 720 entry without any rates. A listed size is therefore
    // no promise that ChooseDeviceFormat finds a rate for it, as the "format without ranges" case
    // shows.
    EXPECT_EQ(ListResolutions(kFormats, Format(kNv12, 0, 0, {}), nullptr, 0), 2);
    EXPECT_EQ(ListResolutions(kFormats, Format("MJPG", 0, 0, {}), nullptr, 0), 0);
    EXPECT_EQ(ListResolutions({}, active, nullptr, 0), 0);
}

}  // namespace
}  // namespace zq::media
