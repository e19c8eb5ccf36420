/*
 * Turns what a driver answers in V4L2 structures into frame-rate ranges, frame periods, frame
 * sizes, a pixel format and a colour description. The functions keep no state and issue no ioctl,
 * so a result depends on the arguments alone. Rate and timing answers with a zero term come back
 * as nullopt and never reach a division. RangeOfIntervals builds on RangeOfInterval, SizesWithin
 * filters a fixed table through FitsSteps, and ColourOfFormat combines MatrixOf with
 * IsRgbPixelFormat.
 */
#include "V4L2FormatRules.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace zq {
namespace {

// Sizes cameras and receivers commonly deliver, narrowest first.
constexpr FrameSize kCommonSizes[] = {
    {160, 120},   {176, 144},   {320, 180},   {320, 240},   {352, 288},   {424, 240},   {480, 270},
    {640, 360},   {640, 480},   {720, 480},   {720, 576},   {800, 448},   {800, 600},   {848, 480},
    {960, 540},   {1024, 576},  {1024, 768},  {1280, 720},  {1280, 800},  {1280, 960},  {1280, 1024},
    {1360, 768},  {1366, 768},  {1440, 900},  {1600, 900},  {1600, 1200}, {1680, 1050}, {1920, 1080},
    {1920, 1200}, {2560, 1440}, {2560, 1600}, {3840, 2160}, {4096, 2160},
};

// The bounds are tested first, so the unsigned subtraction cannot wrap. Steps count from the
// minimum, not from zero: with minimum 90 and step 60, 150 fits and 120 does not. A step of 0 or 1
// admits the whole range, which also keeps a zero out of the modulo.
bool FitsSteps(uint32_t value, uint32_t minimum, uint32_t maximum, uint32_t step) {
    if (value < minimum || value > maximum) return false;
    return step <= 1 || (value - minimum) % step == 0;
}

// An interval is seconds per frame, so the rate is its inverse: 1/30 gives 30. RangeOfInterval
// rules out a zero numerator before calling.
double RateOf(const v4l2_fract& interval) {
    return static_cast<double>(interval.denominator) / static_cast<double>(interval.numerator);
}

// Expects an encoding already resolved from V4L2_YCBCR_ENC_DEFAULT, as ColourOfFormat does; the
// default value itself would simply end in the BT.601 branch.
YuvMatrix MatrixOf(uint32_t encoding) {
    switch (encoding) {
    case V4L2_YCBCR_ENC_709:
    case V4L2_YCBCR_ENC_XV709:
    // No BT.2020 or SMPTE 240M matrix here: BT.709 is the nearest of the two.
    case V4L2_YCBCR_ENC_BT2020:
    case V4L2_YCBCR_ENC_BT2020_CONST_LUM:
    case V4L2_YCBCR_ENC_SMPTE240M:
        return YuvMatrix::kBT709;
    default:
        return YuvMatrix::kBT601;
    }
}

}  // namespace

std::optional<FrameRateRange> RangeOfInterval(const v4l2_fract& interval) {
    if (interval.numerator == 0 || interval.denominator == 0) return std::nullopt;
    const double rate = RateOf(interval);
    return FrameRateRange{rate, rate, {interval.numerator, interval.denominator}};
}

// The shortest interval gives the highest rate, so min and max swap roles: 1/60 to 1/5 becomes 5
// to 60 frames per second, with 1/60 as the shortest frame. The driver's step is not carried over.
std::optional<FrameRateRange> RangeOfIntervals(const v4l2_frmival_stepwise& intervals) {
    const auto fastest = RangeOfInterval(intervals.min);
    const auto slowest = RangeOfInterval(intervals.max);
    if (!fastest || !slowest || slowest->maxFrameRate > fastest->maxFrameRate) return std::nullopt;
    return FrameRateRange{slowest->maxFrameRate, fastest->maxFrameRate, fastest->minFrameDuration};
}

std::optional<FrameDuration> DvTimingsFrameDuration(const v4l2_dv_timings& timings) {
    // The bt member of the union is only meaningful for this type.
    if (timings.type != V4L2_DV_BT_656_1120) return std::nullopt;
    const v4l2_bt_timings& bt = timings.bt;
    const uint64_t frameWidth = V4L2_DV_BT_FRAME_WIDTH(&bt);
    const uint64_t frameHeight = V4L2_DV_BT_FRAME_HEIGHT(&bt);
    uint64_t numerator = frameWidth * frameHeight;  // pixels per frame
    uint64_t denominator = bt.pixelclock;           // pixels per second
    if (numerator == 0 || denominator == 0) return std::nullopt;
    // Worked example: 2200 x 1125 total pixels at 148500000 Hz reduce to 1/60. With the flag set
    // the result is 1001/60000, about 59.94 frames per second; scaling both terms by integers
    // keeps the ratio exact.
    if ((bt.flags & V4L2_DV_FL_REDUCED_FPS) != 0) {
        numerator *= 1001;
        denominator *= 1000;
    }
    // Neither term is zero here, so the divisor is at least 1. Reducing first often spares the
    // lossy shift below.
    const uint64_t divisor = std::gcd(numerator, denominator);
    numerator /= divisor;
    denominator /= divisor;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    // Clocks are round numbers, so this is rare; scaling both terms keeps
    // the rate to a few parts in a million.
    int shift = 0;
    while ((numerator >> shift) > kMax || (denominator >> shift) > kMax) ++shift;
    // Adding half rounds to nearest. The rounding can carry past 32 bits, hence the clamp: 2^33 -
    // 1 needs a shift of 1, rounds to 2^32 and is cut to kMax.
    if (shift != 0) {
        const uint64_t half = uint64_t{1} << (shift - 1);
        numerator = std::min((numerator + half) >> shift, kMax);
        denominator = std::min((denominator + half) >> shift, kMax);
    }
    // A term far smaller than the other can round to zero: 1 shifted by 2 gives (1 + 2) >> 2 = 0.
    if (numerator == 0 || denominator == 0) return std::nullopt;
    return FrameDuration{static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator)};
}

// Compares field by field because the structure also holds descriptive members, such as the
// standards, that do not change the signal. V4L2Stream relies on this to avoid restarting for
// timings it already runs with.
bool SameDvTimings(const v4l2_dv_timings& a, const v4l2_dv_timings& b) {
    if (a.type != b.type) return false;
    const v4l2_bt_timings& x = a.bt;
    const v4l2_bt_timings& y = b.bt;
    return x.width == y.width && x.height == y.height && x.interlaced == y.interlaced &&
           x.polarities == y.polarities && x.pixelclock == y.pixelclock && x.hfrontporch == y.hfrontporch &&
           x.hsync == y.hsync && x.hbackporch == y.hbackporch && x.vfrontporch == y.vfrontporch &&
           x.vsync == y.vsync && x.vbackporch == y.vbackporch && x.il_vfrontporch == y.il_vfrontporch &&
           x.il_vsync == y.il_vsync && x.il_vbackporch == y.il_vbackporch &&
           (x.flags & V4L2_DV_FL_REDUCED_FPS) == (y.flags & V4L2_DV_FL_REDUCED_FPS);
}

std::vector<FrameSize> SizesWithin(const v4l2_frmsize_stepwise& range, FrameSize native) {
    std::vector<FrameSize> sizes;
    // The native size is not tested against the range, so the device's current size stays on offer
    // even when the steps would not admit it. A zero in either term means it is unknown.
    if (native.first != 0 && native.second != 0) sizes.push_back(native);
    for (const FrameSize& size : kCommonSizes) {
        if (size == native) continue;
        if (FitsSteps(size.first, range.min_width, range.max_width, range.step_width) &&
            FitsSteps(size.second, range.min_height, range.max_height, range.step_height))
            sizes.push_back(size);
    }
    return sizes;
}

std::optional<uint32_t> ConvertibleDeviceFormat(const std::vector<uint32_t>& offered,
                                                const std::function<bool(uint32_t)>& convertible) {
    const bool yuyvOffered = std::find(offered.begin(), offered.end(), V4L2_PIX_FMT_YUYV) != offered.end();
    if (yuyvOffered && convertible(V4L2_PIX_FMT_YUYV)) return V4L2_PIX_FMT_YUYV;
    for (uint32_t code : offered)
        if (convertible(code)) return code;
    return std::nullopt;
}

// A code that is not listed takes the YUV path in ColourOfFormat, where its quantization decides
// the range.
bool IsRgbPixelFormat(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_RGB332:
    case V4L2_PIX_FMT_RGB444:
    case V4L2_PIX_FMT_ARGB444:
    case V4L2_PIX_FMT_XRGB444:
    case V4L2_PIX_FMT_RGB555:
    case V4L2_PIX_FMT_ARGB555:
    case V4L2_PIX_FMT_XRGB555:
    case V4L2_PIX_FMT_RGB565:
    case V4L2_PIX_FMT_RGB555X:
    case V4L2_PIX_FMT_RGB565X:
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_BGRA32:
    case V4L2_PIX_FMT_BGRX32:
    case V4L2_PIX_FMT_RGB32:
    case V4L2_PIX_FMT_RGBA32:
    case V4L2_PIX_FMT_RGBX32:
    case V4L2_PIX_FMT_ARGB32:
    case V4L2_PIX_FMT_XRGB32:
        return true;
    default:
        return false;
    }
}

ColourSpace ColourOfFormat(const v4l2_pix_format& format) {
    constexpr auto kDefaultEncoding = static_cast<uint32_t>(V4L2_YCBCR_ENC_DEFAULT);
    constexpr auto kDefaultQuantization = static_cast<uint32_t>(V4L2_QUANTIZATION_DEFAULT);
    // The fields after `priv` are only meaningful when it holds the magic.
    const bool extended = format.priv == V4L2_PIX_FMT_PRIV_MAGIC;
    // Without the magic both fields count as default, whatever they contain, and are then derived
    // from the colorspace. A JPEG colorspace with nothing else stated gives BT.601 and full range.
    const uint32_t statedEncoding = extended ? format.ycbcr_enc : kDefaultEncoding;
    const uint32_t statedQuantization = extended ? format.quantization : kDefaultQuantization;
    const uint32_t encoding = statedEncoding != kDefaultEncoding
                                  ? statedEncoding
                                  : static_cast<uint32_t>(V4L2_MAP_YCBCR_ENC_DEFAULT(format.colorspace));
    ColourSpace colour;
    colour.matrix = MatrixOf(encoding);
    // An RGB format's quantization describes its RGB; the YCbCr made from it
    // is the limited-range kind the output formats carry.
    if (IsRgbPixelFormat(format.pixelformat)) return colour;
    // Depends on the encoding resolved above, so the order matters. The first macro argument is
    // false because RGB formats have already returned.
    const uint32_t quantization =
        statedQuantization != kDefaultQuantization
            ? statedQuantization
            : static_cast<uint32_t>(V4L2_MAP_QUANTIZATION_DEFAULT(false, format.colorspace, encoding));
    colour.range = quantization == V4L2_QUANTIZATION_FULL_RANGE ? YuvRange::kFull : YuvRange::kLimited;
    return colour;
}

}  // namespace zq
