// The pure rules of the V4L2 capture: rates from intervals and DV timings,
// the sizes a stepwise range offers, colour from the format, the format a
// device is switched to for conversion.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "V4L2FormatRules.h"

namespace zq {
namespace {

// Builds progressive timings: the interlaced flag, the second field's blanking and the flags stay
// zero from the initialiser. The frame total used for the rate is active size plus front porch,
// sync and back porch in each direction.
v4l2_dv_timings Timings(uint32_t width, uint32_t hfp, uint32_t hsync, uint32_t hbp, uint32_t height, uint32_t vfp,
                        uint32_t vsync, uint32_t vbp, uint64_t pixelclock) {
    v4l2_dv_timings timings{};
    timings.type = V4L2_DV_BT_656_1120;
    timings.bt.width = width;
    timings.bt.hfrontporch = hfp;
    timings.bt.hsync = hsync;
    timings.bt.hbackporch = hbp;
    timings.bt.height = height;
    timings.bt.vfrontporch = vfp;
    timings.bt.vsync = vsync;
    timings.bt.vbackporch = vbp;
    timings.bt.pixelclock = pixelclock;
    return timings;
}

// The whole frame is 2200 x 1125 = 2,475,000 clocks, and 148,500,000 / 2,475,000 = 60 frames per
// second.
v4l2_dv_timings P1080p60() { return Timings(1920, 88, 44, 148, 1080, 4, 5, 36, 148500000); }

// Works on its own copy and sets the flag that slows the nominal rate by 1000/1001, so 60 becomes
// 59.94.
v4l2_dv_timings Reduced(v4l2_dv_timings timings) {
    timings.bt.flags |= V4L2_DV_FL_REDUCED_FPS;
    return timings;
}

// The height is that of the full frame, and each field has its own blanking: 2 + 5 + 15 = 22 lines
// and 2 + 5 + 16 = 23 lines. Together with 1080 that gives 1125 lines, so 74,250,000 / (2200 x
// 1125) = 30 whole frames per second. Counting only one field's blanking would give a wrong rate.
v4l2_dv_timings Interlaced1080i60() {
    v4l2_dv_timings timings = Timings(1920, 88, 44, 148, 1080, 2, 5, 15, 74250000);
    timings.bt.interlaced = V4L2_DV_INTERLACED;
    timings.bt.il_vfrontporch = 2;
    timings.bt.il_vsync = 5;
    timings.bt.il_vbackporch = 16;
    return timings;
}

TEST(DvTimingsRateTest, PixelClockOverTheWholeFrame) {
    struct Case {
        const char* what;
        v4l2_dv_timings timings;
        uint32_t numerator;
        uint32_t denominator;
    };
    // Durations are expected as exact reduced fractions, numerator over denominator in seconds.
    // The 480p case carries no reduced-rate flag: its frame is 858 x 525 = 450,450 clocks, and
    // 450,450 / 27,000,000 reduces to 1001/60000 by itself.
    const Case cases[] = {
        {"1080p60", P1080p60(), 1, 60},
        {"1080p59.94", Reduced(P1080p60()), 1001, 60000},
        {"720p60", Timings(1280, 110, 40, 220, 720, 5, 5, 20, 74250000), 1, 60},
        {"1080i60: both fields' blanking count", Interlaced1080i60(), 1, 30},
        {"480p59.94 as the CEA clock gives it", Timings(720, 16, 62, 60, 480, 9, 6, 30, 27000000), 1001, 60000},
    };
    for (const auto& c : cases) {
        const auto duration = DvTimingsFrameDuration(c.timings);
        ASSERT_TRUE(duration.has_value()) << c.what;
        EXPECT_EQ(duration->numerator, c.numerator) << c.what;
        EXPECT_EQ(duration->denominator, c.denominator) << c.what;
    }
}

// Each input lacks one thing the division needs: a known timings type, a clock, or a frame size.
// The empty frame keeps a valid clock, so the zero total has to be caught separately from the zero
// clock.
TEST(DvTimingsRateTest, NoRateFromUnusableTimings) {
    v4l2_dv_timings notBt = P1080p60();
    notBt.type = V4L2_DV_BT_656_1120 + 1;
    v4l2_dv_timings noClock = P1080p60();
    noClock.bt.pixelclock = 0;
    const v4l2_dv_timings empty = Timings(0, 0, 0, 0, 0, 0, 0, 0, 148500000);
    for (const auto& timings : {notBt, noClock, empty}) EXPECT_FALSE(DvTimingsFrameDuration(timings).has_value());
}

TEST(DvTimingsRateTest, FractionTooWideForThirtyTwoBitsKeepsItsValue) {
    // A clock near the top of its 64 bits: the reduced fraction does not fit
    // and is scaled down, keeping the rate.
    const v4l2_dv_timings timings = Reduced(Timings(1920, 88, 44, 148, 1080, 4, 5, 36, 30000000007ull));
    // The duration is 2,475,000 x 1001 over 30,000,000,007 x 1000, which reduces to 2,477,475 /
    // 30,000,000,007. That denominator is above the 32-bit limit of 4,294,967,295, so both parts
    // must shrink together; clipping one alone would change the rate.
    const auto duration = DvTimingsFrameDuration(timings);
    ASSERT_TRUE(duration.has_value());
    const double expected = 30000000007.0 * 1000 / (2200.0 * 1125 * 1001);
    // The expected rate is about 12109.1, and scaling may round it, hence a relative tolerance of
    // 1e-5 in place of an exact fraction.
    EXPECT_NEAR(static_cast<double>(duration->denominator) / duration->numerator, expected, expected * 1e-5);
}

// The flags can't be compared as a whole, nor the structs byte by byte: the CE flag and the
// reserved words must not count as a change, while the reduced-rate flag must, since it alters the
// frame rate.
TEST(DvTimingsRateTest, SameTimingsIgnoreWhatDoesNotDescribeTheSignal) {
    v4l2_dv_timings other = P1080p60();
    other.bt.reserved[0] = 7;
    other.bt.flags |= V4L2_DV_FL_IS_CE_VIDEO;
    EXPECT_TRUE(SameDvTimings(P1080p60(), other));
    EXPECT_FALSE(SameDvTimings(P1080p60(), Reduced(P1080p60())));
    EXPECT_FALSE(SameDvTimings(P1080p60(), Interlaced1080i60()));
    EXPECT_FALSE(SameDvTimings(P1080p60(), Timings(1280, 110, 40, 220, 720, 5, 5, 20, 74250000)));
}

TEST(FrameIntervalRangeTest, DiscreteAndStepwise) {
    // An interval is seconds per frame, so 2/25 s is 12.5 frames per second. A discrete interval
    // gives equal minimum and maximum rates, and the fraction is kept as the driver stated it.
    const auto discrete = RangeOfInterval({2, 25});
    ASSERT_TRUE(discrete.has_value());
    EXPECT_DOUBLE_EQ(discrete->minFrameRate, 12.5);
    EXPECT_DOUBLE_EQ(discrete->maxFrameRate, 12.5);
    EXPECT_EQ(discrete->minFrameDuration.numerator, 2u);
    EXPECT_EQ(discrete->minFrameDuration.denominator, 25u);

    // The members are min, max and step. Interval and rate run opposite ways: the shortest
    // interval, 1/60, gives the maximum rate of 60, and the longest, 1/5, gives the minimum rate
    // of 5.
    const auto stepwise = RangeOfIntervals({{1, 60}, {1, 5}, {1, 60}});
    ASSERT_TRUE(stepwise.has_value());
    EXPECT_DOUBLE_EQ(stepwise->minFrameRate, 5);
    EXPECT_DOUBLE_EQ(stepwise->maxFrameRate, 60);
    EXPECT_EQ(stepwise->minFrameDuration.denominator, 60u);

    // A zero numerator would mean an infinite rate and a zero denominator an undefined interval,
    // so neither yields a range.
    EXPECT_FALSE(RangeOfInterval({0, 30}).has_value());
    EXPECT_FALSE(RangeOfInterval({1, 0}).has_value());
    EXPECT_FALSE(RangeOfIntervals({{1, 5}, {1, 60}, {1, 1}}).has_value());  // min slower than max
    EXPECT_FALSE(RangeOfIntervals({{0, 1}, {1, 5}, {1, 1}}).has_value());
}

TEST(StepwiseSizesTest, NativeFirstThenTheCommonSizesTheStepsAdmit) {
    struct Case {
        const char* what;
        v4l2_frmsize_stepwise range;
        FrameSize native;
        std::vector<FrameSize> sizes;
    };
    // A range reads min, max and step for the width, then the same for the height. Steps count
    // from the minimum: 640x480 is refused in the first case because 480 - 180 = 300 is no
    // multiple of 180, while 960x540 fits. The native 800x600 still comes first although it is off
    // the steps too. A native size of 0x0 stands for none and adds no entry.
    const Case cases[] = {
        {"coarse steps", {320, 1280, 320, 180, 720, 180}, {800, 600},
         {{800, 600}, {320, 180}, {640, 360}, {960, 540}, {1280, 720}}},
        {"native among the common sizes is listed once", {320, 1280, 320, 180, 720, 180}, {640, 360},
         {{640, 360}, {320, 180}, {960, 540}, {1280, 720}}},
        {"step 0 counts as 1", {1900, 1930, 0, 1070, 1090, 0}, {0, 0}, {{1920, 1080}}},
        {"no native size", {3000, 5000, 8, 2000, 2200, 8}, {0, 0}, {{3840, 2160}, {4096, 2160}}},
        {"nothing common fits", {16, 100, 2, 16, 100, 2}, {64, 48}, {{64, 48}}},
    };
    for (const auto& c : cases) EXPECT_EQ(SizesWithin(c.range, c.native), c.sizes) << c.what;
}

TEST(StepwiseSizesTest, ContinuousRangeTakesEveryCommonSizeWithin) {
    const auto sizes = SizesWithin({16, 16384, 1, 16, 16384, 1}, {1280, 720});
    // Stops the test on an empty list, since front() and begin() + 1 below need at least one
    // element.
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), FrameSize(1280, 720));
    // A set drops repeats, so equal counts prove that the native 1280x720, itself within the
    // range, is not listed a second time.
    EXPECT_EQ(std::set<FrameSize>(sizes.begin(), sizes.end()).size(), sizes.size());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), FrameSize(4096, 2160)), sizes.end());
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), FrameSize(160, 120)), sizes.end());
    // Narrowest first after the native size.
    EXPECT_TRUE(std::is_sorted(sizes.begin() + 1, sizes.end()));
}

// The encoding and quantization fields only count when priv holds the V4L2 magic value. Passing
// extended as false builds a format whose fields are filled in but must be ignored.
v4l2_pix_format PixFormat(uint32_t pixelFormat, uint32_t colorspace, uint32_t encoding = V4L2_YCBCR_ENC_DEFAULT,
                          uint32_t quantization = V4L2_QUANTIZATION_DEFAULT, bool extended = true) {
    v4l2_pix_format format{};
    format.pixelformat = pixelFormat;
    format.colorspace = colorspace;
    format.ycbcr_enc = encoding;
    format.quantization = quantization;
    format.priv = extended ? V4L2_PIX_FMT_PRIV_MAGIC : 0;
    return format;
}

TEST(FormatColourTest, StatedOrDerivedFromTheColorspace) {
    struct Case {
        const char* what;
        v4l2_pix_format format;
        YuvMatrix matrix;
        YuvRange range;
    };
    // The cases cover both sources of the answer: explicit encoding and quantization win, and
    // default values fall back to the colorspace. The JPEG colorspace appears twice, once giving
    // full range by derivation and once overridden to limited, so neither rule can hide the other.
    const Case cases[] = {
        {"sRGB webcam", PixFormat(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_SRGB), YuvMatrix::kBT601, YuvRange::kLimited},
        {"Rec. 709 timings", PixFormat(V4L2_PIX_FMT_UYVY, V4L2_COLORSPACE_REC709), YuvMatrix::kBT709,
         YuvRange::kLimited},
        {"JPEG is full range", PixFormat(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_JPEG), YuvMatrix::kBT601, YuvRange::kFull},
        {"stated values win", PixFormat(V4L2_PIX_FMT_NV12, V4L2_COLORSPACE_REC709, V4L2_YCBCR_ENC_601,
                                        V4L2_QUANTIZATION_FULL_RANGE),
         YuvMatrix::kBT601, YuvRange::kFull},
        {"stated limited", PixFormat(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_JPEG, V4L2_YCBCR_ENC_709,
                                     V4L2_QUANTIZATION_LIM_RANGE),
         YuvMatrix::kBT709, YuvRange::kLimited},
        {"fields without the magic are not read", PixFormat(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_SRGB,
                                                            V4L2_YCBCR_ENC_709, V4L2_QUANTIZATION_FULL_RANGE, false),
         YuvMatrix::kBT601, YuvRange::kLimited},
        {"BT.2020 takes the nearer matrix", PixFormat(V4L2_PIX_FMT_YUYV, V4L2_COLORSPACE_BT2020), YuvMatrix::kBT709,
         YuvRange::kLimited},
        {"no colorspace", PixFormat(V4L2_PIX_FMT_YUV420, V4L2_COLORSPACE_DEFAULT), YuvMatrix::kBT601,
         YuvRange::kLimited},
        {"RGB makes limited YCbCr", PixFormat(V4L2_PIX_FMT_RGB24, V4L2_COLORSPACE_SRGB), YuvMatrix::kBT601,
         YuvRange::kLimited},
        {"Rec. 709 RGB", PixFormat(V4L2_PIX_FMT_ABGR32, V4L2_COLORSPACE_REC709), YuvMatrix::kBT709,
         YuvRange::kLimited},
    };
    for (const auto& c : cases) {
        const ColourSpace colour = ColourOfFormat(c.format);
        EXPECT_EQ(colour.matrix, c.matrix) << c.what;
        EXPECT_EQ(colour.range, c.range) << c.what;
    }
}

TEST(ConvertibleFormatTest, YuyvFirstThenTheDriverOrder) {
    // Builds the predicate that tells whether a format code is usable. The set is captured by
    // value because the returned lambda outlives the parameter.
    const auto allBut = [](std::set<uint32_t> refused) {
        return [refused](uint32_t code) { return !refused.contains(code); };
    };
    const std::set<uint32_t> mjpeg = {V4L2_PIX_FMT_MJPEG};
    // YUYV wins although it is last in the driver's list; the next case has no YUYV, so the first
    // usable entry, RGB24, is taken ahead of NV12.
    EXPECT_EQ(ConvertibleDeviceFormat({V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_YUYV}, allBut(mjpeg)),
              V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(ConvertibleDeviceFormat({V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_NV12}, allBut(mjpeg)),
              V4L2_PIX_FMT_RGB24);
    // The preference for YUYV does not bypass the predicate: once refused, it gives way to the
    // next usable format.
    EXPECT_EQ(ConvertibleDeviceFormat({V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY}, allBut({V4L2_PIX_FMT_YUYV})),
              V4L2_PIX_FMT_UYVY);
    // With nothing usable, or an empty list, the result is nullopt and not a refused code.
    EXPECT_EQ(ConvertibleDeviceFormat({V4L2_PIX_FMT_MJPEG}, allBut(mjpeg)), std::nullopt);
    EXPECT_EQ(ConvertibleDeviceFormat({}, allBut({})), std::nullopt);
}

}  // namespace
}  // namespace zq
