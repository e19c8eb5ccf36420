/*
 * Drives FrameConverter, FrameOutput and the layout functions with synthetic frames and compares
 * the results with colours worked out in floating point. A test builds a FrameLayout, fills a
 * frame with eight vertical bars, converts it, and samples the middle of each bar, where
 * neighbouring bars have no influence. OffsetsOf and OrderOf hold the memory layouts, and both the
 * frame makers and the readers use them, so source and result are addressed by the same rules. The
 * FrameOutput tests add a recording handler to see which buffer is delivered and how often.
 * Refusals are checked through return values and untouched destination bytes.
 */
#include <gtest/gtest.h>
#include <libyuv.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameConverter.h"
#include "FrameLayout.h"
#include "FrameOutput.h"

namespace zq {
namespace {

// Samples are held as int rather than uint8_t so that c.u - 128 and tolerance comparisons can go
// negative without wrapping.
struct Yuv {
    int y, u, v;
};
struct Rgb {
    int r, g, b;
};
using Bars = std::array<Yuv, 8>;

// Eight 75% bars, left to right white, yellow, cyan, green, magenta, red,
// blue, black, in BT.709 limited range.
constexpr Bars kBt709Bars = {{{180, 128, 128},
                              {168, 44, 136},
                              {145, 147, 44},
                              {133, 63, 52},
                              {63, 193, 204},
                              {51, 109, 212},
                              {28, 212, 120},
                              {16, 128, 128}}};
// vivid's webcam bars, BT.601 limited range.
constexpr Bars kVividBt601Bars = {{{179, 128, 128},
                                   {160, 44, 141},
                                   {130, 156, 44},
                                   {111, 72, 58},
                                   {83, 183, 197},
                                   {64, 99, 211},
                                   {34, 211, 114},
                                   {16, 128, 128}}};
// 191 is 75% of 255 (191.25) rounded. The bars come in the same order as in the YUV tables, so one
// bar index serves all of them.
constexpr std::array<Rgb, 8> kRgbBars = {{{191, 191, 191},
                                          {191, 191, 0},
                                          {0, 191, 191},
                                          {0, 191, 0},
                                          {191, 0, 191},
                                          {191, 0, 0},
                                          {0, 0, 191},
                                          {0, 0, 0}}};

constexpr ColourSpace k709Limited{YuvMatrix::kBT709, YuvRange::kLimited};
constexpr ColourSpace k601Limited{YuvMatrix::kBT601, YuvRange::kLimited};
constexpr ColourSpace k709Full{YuvMatrix::kBT709, YuvRange::kFull};
constexpr ColourSpace k601Full{YuvMatrix::kBT601, YuvRange::kFull};

// The formats the converter is expected to write. RGB24 and BGR24 appear among the sources only,
// and later tests expect them to be refused as outputs.
constexpr uint32_t kOutputs[] = {V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_YUYV,
                                 V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_YUV420};
constexpr uint32_t kYuvSources[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420};
constexpr uint32_t kRgbSources[] = {V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_RGB24,
                                    V4L2_PIX_FMT_BGR24};

// Spells a fourcc for failure messages. V4L2 packs the first character into the lowest byte, so
// the loop shifts upwards from bit 0 and YUYV reads as "YUYV", not reversed.
std::string Name(uint32_t fourcc) {
    std::string name;
    for (int i = 0; i < 4; ++i) name += static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return name;
}

bool IsRgbFormat(uint32_t f) {
    return f == V4L2_PIX_FMT_ABGR32 || f == V4L2_PIX_FMT_ARGB32 || f == V4L2_PIX_FMT_RGB24 ||
           f == V4L2_PIX_FMT_BGR24;
}

// A pitch of 0 means tightly packed rows. Any other pitch is stored unchecked, even one too short
// for the width, which the refusal tests rely on.
FrameLayout Layout(uint32_t format, int32_t width, int32_t height, int32_t pitch = 0) {
    return {format, width, height, pitch != 0 ? pitch : MinimumBytesPerRow(format, width)};
}

// Multiplies before dividing so that widths that are not a multiple of 8 still spread over all
// eight bars: in a width of 328, x = 40 gives 320 / 328 = 0 and x = 41 gives 328 / 328 = 1. For 0
// <= x < width the result stays within 0..7.
int BarAt(int x, int width) { return x * 8 / width; }
// Bar centres lie at odd sixteenths of the width: for 1280, bar 0 is at 80 and bar 7 at 15 * 1280
// / 16 = 1200.
int BarCentre(int bar, int width) { return (2 * bar + 1) * width / 16; }

// The byte offsets of a pixel's samples in a YUV frame of `layout`.
struct YuvOffsets {
    // Pixels that share a chroma sample get equal u and v offsets; only y differs between them.
    size_t y, u, v;
};
// Finds samples from the pitch, never from the width, so padded frames work too. The pixel must
// lie inside the frame; nothing here checks that.
YuvOffsets OffsetsOf(const FrameLayout& l, int x, int y) {
    const size_t pitch = static_cast<size_t>(l.bytesPerRow);
    const size_t row = static_cast<size_t>(y) * pitch;
    // Packed 4:2:2 stores two pixels in four bytes, so x / 2 picks the group and x % 2 the luma
    // inside it. In YUYV, x = 3 on row 0 gives the group at byte 4, with Y at 6, U at 5 and V at
    // 7.
    const size_t pair = row + static_cast<size_t>(x / 2) * 4;
    // Chroma planes start after height full pitches, padding of the last row included.
    const size_t lumaPlane = pitch * static_cast<size_t>(l.height);
    switch (l.pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
        return {pair + (x % 2) * 2, pair + 1, pair + 3};
    case V4L2_PIX_FMT_UYVY:
        return {pair + 1 + (x % 2) * 2, pair, pair + 2};
    case V4L2_PIX_FMT_NV12: {
        // The interleaved plane has the same pitch as luma but half the rows, and each U,V pair
        // covers two pixels across, hence x / 2 * 2 rather than x.
        const size_t uv = lumaPlane + static_cast<size_t>(y / 2) * pitch + static_cast<size_t>(x / 2) * 2;
        return {row + x, uv, uv + 1};
    }
    default: {  // YUV420
        // The chroma pitch is half the luma pitch rounded up. With a pitch of 333 and a height of
        // 180 it is 167, so U starts at 333 * 180 = 59940 and V follows 167 * 90 = 15030 bytes
        // later, at 74970.
        const size_t chromaPitch = (pitch + 1) / 2;
        const size_t chromaPlane = chromaPitch * static_cast<size_t>((l.height + 1) / 2);
        const size_t at = static_cast<size_t>(y / 2) * chromaPitch + static_cast<size_t>(x / 2);
        return {row + x, lumaPlane + at, lumaPlane + chromaPlane + at};
    }
    }
}

// A YUV frame of vertical bars; padding bytes are 0xEE, so that reading
// them shows up in the colours.
std::vector<uint8_t> MakeYuvBars(const FrameLayout& l, const Bars& bars) {
    // FrameBytes gives 0 for a layout it rejects, which would leave this vector empty while the
    // loops below still write, so callers must pass a valid layout.
    std::vector<uint8_t> frame(FrameBytes(l), 0xEE);
    for (int y = 0; y < l.height; ++y) {
        for (int x = 0; x < l.width; ++x) {
            const Yuv& c = bars[BarAt(x, l.width)];
            const YuvOffsets at = OffsetsOf(l, x, y);
            frame[at.y] = static_cast<uint8_t>(c.y);
            // The top-left pixel of each shared block decides its chroma. Where a bar edge splits
            // a pair, as at x = 40 and 41 in a width of 328, the pair keeps the left bar's U and
            // V. The 4:2:2 formats have chroma on every row, so for them odd rows are written as
            // well.
            if (x % 2 == 0 && (y % 2 == 0 || l.pixelFormat == V4L2_PIX_FMT_YUYV ||
                               l.pixelFormat == V4L2_PIX_FMT_UYVY)) {
                frame[at.u] = static_cast<uint8_t>(c.u);
                frame[at.v] = static_cast<uint8_t>(c.v);
            }
        }
    }
    return frame;
}

// Chroma is returned as stored, without interpolation, so an odd pixel reports the sample of the
// even one to its left.
Yuv ReadYuv(const std::vector<uint8_t>& frame, const FrameLayout& l, int x, int y) {
    const YuvOffsets at = OffsetsOf(l, x, y);
    return {frame[at.y], frame[at.u], frame[at.v]};
}

// Byte positions of R, G, B (and A, or -1) in a pixel, per format.
struct RgbOrder {
    // The first four are byte indices within a pixel and bytes is the step to the next pixel.
    int r, g, b, a, bytes;
};
// The positions are those in memory, which the V4L2 names do not spell out: ABGR32 begins with the
// blue byte and ARGB32 with the alpha byte. Unlisted formats fall through to BGR24, so pass only
// the four RGB formats.
RgbOrder OrderOf(uint32_t format) {
    switch (format) {
    case V4L2_PIX_FMT_ABGR32:
        return {2, 1, 0, 3, 4};  // B,G,R,A
    case V4L2_PIX_FMT_ARGB32:
        return {1, 2, 3, 0, 4};  // A,R,G,B
    case V4L2_PIX_FMT_RGB24:
        return {0, 1, 2, -1, 3};
    default:  // BGR24
        return {2, 1, 0, -1, 3};
    }
}

// The RGB counterpart of MakeYuvBars, with the same 0xEE padding and bar edges, but always with
// the colours of kRgbBars.
std::vector<uint8_t> MakeRgbBars(const FrameLayout& l) {
    std::vector<uint8_t> frame(FrameBytes(l), 0xEE);
    const RgbOrder o = OrderOf(l.pixelFormat);
    for (int y = 0; y < l.height; ++y) {
        for (int x = 0; x < l.width; ++x) {
            uint8_t* px = &frame[static_cast<size_t>(y) * l.bytesPerRow + static_cast<size_t>(x) * o.bytes];
            const Rgb& c = kRgbBars[BarAt(x, l.width)];
            px[o.r] = static_cast<uint8_t>(c.r);
            px[o.g] = static_cast<uint8_t>(c.g);
            px[o.b] = static_cast<uint8_t>(c.b);
            // The three-byte formats have no alpha; writing at index -1 would hit the previous
            // pixel, or land before the buffer for the first one.
            if (o.a >= 0)
                px[o.a] = 0xFF;
        }
    }
    return frame;
}

struct Rgba {
    int r, g, b, a;
};
Rgba ReadRgb(const std::vector<uint8_t>& frame, const FrameLayout& l, int x, int y) {
    const RgbOrder o = OrderOf(l.pixelFormat);
    const uint8_t* px = &frame[static_cast<size_t>(y) * l.bytesPerRow + static_cast<size_t>(x) * o.bytes];
    // A format without alpha reads as opaque, so callers can compare alpha without asking for the
    // format.
    return {px[o.r], px[o.g], px[o.b], o.a >= 0 ? px[o.a] : 255};
}

struct Weights {
    double kr, kb;
};
Weights WeightsOf(ColourSpace c) {
    // Any matrix other than BT.709 gets the BT.601 weights. Kg is not stored, since the three
    // weights add up to 1 and it follows as 1 - kr - kb.
    return c.matrix == YuvMatrix::kBT709 ? Weights{0.2126, 0.0722} : Weights{0.299, 0.114};
}
// Clamps before rounding, since the equations can leave the byte range slightly: the BT.709 yellow
// bar {168, 44, 136} gives a blue of about -0.5, which must count as 0.
int Round8(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); }

// The colour equations themselves: E'R = Y + 2(1-Kr) Pr, E'B = Y + 2(1-Kb) Pb,
// E'G from Y = Kr R + Kg G + Kb B; limited range puts Y on 16..235 and
// Pb, Pr on 16..240.
Rgb ExpectedRgb(Yuv c, ColourSpace cs) {
    const auto [kr, kb] = WeightsOf(cs);
    const bool full = cs.range == YuvRange::kFull;
    // Brings luma to 0..1 and chroma to -0.5..0.5. For the white bar in limited range, (180 - 16)
    // / 219 = 0.749, and with both chroma terms at zero each channel becomes 0.749 * 255, rounded
    // to 191.
    const double luma = full ? c.y / 255.0 : (c.y - 16) / 219.0;
    const double pb = (c.u - 128) / (full ? 255.0 : 224.0);
    const double pr = (c.v - 128) / (full ? 255.0 : 224.0);
    const double r = luma + 2 * (1 - kr) * pr;
    const double b = luma + 2 * (1 - kb) * pb;
    // R and B have to be known first, because G is what remains of luma once their weighted shares
    // are taken out.
    const double g = (luma - kr * r - kb * b) / (1 - kr - kb);
    return {Round8(r * 255), Round8(g * 255), Round8(b * 255)};
}

// The inverse of ExpectedRgb, apart from the rounding to whole codes. It supplies the expected
// values for RGB sources and builds the full-range bars.
Yuv ExpectedYuv(Rgb c, ColourSpace cs) {
    const auto [kr, kb] = WeightsOf(cs);
    const bool full = cs.range == YuvRange::kFull;
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double luma = kr * r + (1 - kr - kb) * g + kb * b;
    // The divisors scale chroma to at most 0.5 in size: pure blue has luma kb, so b - luma is 1 -
    // kb and the quotient is exactly 0.5.
    const double pb = (b - luma) / (2 * (1 - kb));
    const double pr = (r - luma) / (2 * (1 - kr));
    if (full)
        return {Round8(luma * 255), Round8(128 + pb * 255), Round8(128 + pr * 255)};
    // BT.709 blue as an example: b = 191 / 255 = 0.749, luma = 0.0722 * 0.749 = 0.054 and pb =
    // 0.695 / 1.8556 = 0.3745, so Y = 16 + 11.8 = 28 and U = 128 + 83.9 = 212, as in kBt709Bars.
    return {Round8(16 + luma * 219), Round8(128 + pb * 224), Round8(128 + pr * 224)};
}

// In levels of 0..255. In BT.709 limited range one step of U moves B by 2 * 0.9278 * 255 / 224,
// about 2.1 levels, and one step of Y moves all channels by about 1.2, so integer rounding fits
// within 3 but a wrong matrix does not.
constexpr int kRgbTolerance = 3;

// Checks the centre pixel of every bar in `frame` against the bars'
// expected colours: exact for YUV, within kRgbTolerance for RGB.
void ExpectBars(const std::vector<uint8_t>& frame, const FrameLayout& l, const Bars& bars, ColourSpace cs) {
    for (int bar = 0; bar < 8; ++bar) {
        // Clearing the lowest bit picks the left pixel of a chroma pair, the one whose colour
        // MakeYuvBars stored. In a width of 328, bar 1 has its centre at 61 and is read at 60.
        const int x = BarCentre(bar, l.width) & ~1;
        const int y = l.height / 2;
        SCOPED_TRACE("bar " + std::to_string(bar));
        if (IsRgbFormat(l.pixelFormat)) {
            const Rgb want = ExpectedRgb(bars[bar], cs);
            const Rgba got = ReadRgb(frame, l, x, y);
            EXPECT_NEAR(got.r, want.r, kRgbTolerance);
            EXPECT_NEAR(got.g, want.g, kRgbTolerance);
            EXPECT_NEAR(got.b, want.b, kRgbTolerance);
            // YUV sources carry no alpha, so the converter has to fill in an opaque one.
            EXPECT_EQ(got.a, 255);
        } else {
            // The colour space plays no part here: YUV to YUV must keep the codes as they are,
            // whatever matrix they belong to.
            const Yuv got = ReadYuv(frame, l, x, y);
            EXPECT_EQ(got.y, bars[bar].y);
            EXPECT_EQ(got.u, bars[bar].u);
            EXPECT_EQ(got.v, bars[bar].v);
        }
    }
}

// Converts `source` into a fresh frame of `out`, which must succeed.
std::vector<uint8_t> Converted(FrameConverter& converter, const std::vector<uint8_t>& source, const FrameLayout& in,
                               ColourSpace cs, const FrameLayout& out) {
    // The 0xCD fill marks bytes the converter did not write; the padding test looks for exactly
    // this value, so change both together.
    std::vector<uint8_t> frame(FrameBytes(out), 0xCD);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use a fatal
    // assertion. After a failure the 0xCD frame is still returned, so the colour checks of the
    // caller are likely to fail as well.
    EXPECT_TRUE(converter.Convert(source.data(), source.size(), in, cs, frame.data(), frame.size(), out));
    return frame;
}

struct Size {
    int width, height;
};
// Against the 1280x720 source these are the same size, half the size and one and a half times the
// size.
constexpr Size kOutputSizes[] = {{1280, 720}, {640, 360}, {1920, 1080}};

// Every YUV source to every output, at the source's size, downscaled and
// upscaled. The RGB expectations come from the BT.709 equations; decoding
// the same bytes with BT.601 instead would be off by up to 33 levels (green
// bar G 223 instead of 190, magenta G 0 instead of 33, red R 163 instead of
// 190), far beyond the tolerance, and a swapped byte order moves whole
// channels.
TEST(FrameConverter, BarsKeepTheirColoursFromEverySourceToEveryOutput) {
    // A single converter runs through all combinations, so anything it wrongly kept from a
    // previous format or size would show up in the next result.
    FrameConverter converter;
    for (uint32_t from : kYuvSources) {
        const FrameLayout in = Layout(from, 1280, 720);
        const std::vector<uint8_t> source = MakeYuvBars(in, kBt709Bars);
        for (uint32_t to : kOutputs) {
            for (const Size& size : kOutputSizes) {
                SCOPED_TRACE(Name(from) + " to " + Name(to) + " " + std::to_string(size.width) + "x" +
                             std::to_string(size.height));
                const FrameLayout out = Layout(to, size.width, size.height);
                ExpectBars(Converted(converter, source, in, k709Limited, out), out, kBt709Bars, k709Limited);
            }
        }
    }
}

// The matrix and range of the source decide the RGB values: vivid's BT.601
// and BT.709 bars, and full-range bars made from the forward equations.
TEST(FrameConverter, UsesTheSourcesMatrixAndRange) {
    // Derives source bars from kRgbBars in the given colour space, so the full-range cases need no
    // table of their own.
    auto forward = [](ColourSpace cs) {
        Bars bars;
        for (int i = 0; i < 8; ++i) bars[i] = ExpectedYuv(kRgbBars[i], cs);
        return bars;
    };
    // These codes differ from kBt709Bars by at most one level. ExpectBars computes its RGB values
    // from the bars it is given, so that difference appears on both sides of the comparison.
    const Bars vividBt709 = {{{179, 128, 128},
                              {167, 44, 135},
                              {144, 147, 44},
                              {132, 63, 52},
                              {62, 192, 203},
                              {50, 108, 211},
                              {27, 211, 120},
                              {16, 128, 128}}};
    struct Case {
        const char* name;
        Bars bars;
        ColourSpace cs;
    };
    const Case cases[] = {{"vivid BT.601", kVividBt601Bars, k601Limited},
                          {"vivid BT.709", vividBt709, k709Limited},
                          {"BT.601 full", forward(k601Full), k601Full},
                          {"BT.709 full", forward(k709Full), k709Full}};
    FrameConverter converter;
    for (const Case& c : cases) {
        for (uint32_t from : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12}) {
            const FrameLayout in = Layout(from, 640, 480);
            const std::vector<uint8_t> source = MakeYuvBars(in, c.bars);
            for (uint32_t to : {V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32}) {
                for (const Size& size : {Size{640, 480}, Size{320, 240}}) {
                    SCOPED_TRACE(std::string(c.name) + " " + Name(from) + " to " + Name(to) + " " +
                                 std::to_string(size.width));
                    const FrameLayout out = Layout(to, size.width, size.height);
                    ExpectBars(Converted(converter, source, in, c.cs, out), out, c.bars, c.cs);
                }
            }
        }
    }
}

// The limited-range colour sets are tuned to libyuv's x86 row functions;
// each variant (AVX2, SSSE3, plain C, and the ones for widths that are not
// a multiple of their block, here 328) must give the equations' colours.
TEST(FrameConverter, EveryLibyuvCodePathGivesTheEquationsColours) {
    // The libyuv CPU mask is global to the process. Restoring it in a destructor gives later tests
    // the full feature set back however this one is left; -1 allows everything the machine has.
    struct RestoreCpuFlags {
        ~RestoreCpuFlags() { libyuv::MaskCpuFlags(-1); }
    } restore;
    // A mask can only take features away from those detected. kCpuInitialized has to stay set in
    // each mask, because libyuv takes flags of zero as not yet detected and would detect them all
    // again; on its own it leaves just the C code.
    const int ssse3 = libyuv::kCpuInitialized | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3 | libyuv::kCpuHasSSE41 |
                      libyuv::kCpuHasSSE42;
    const std::pair<Bars, ColourSpace> colours[] = {{kBt709Bars, k709Limited}, {kVividBt601Bars, k601Limited}};
    FrameConverter converter;
    for (const int mask : {-1, ssse3, libyuv::kCpuInitialized}) {
        libyuv::MaskCpuFlags(mask);
        for (uint32_t from : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420}) {
            for (const auto& [bars, cs] : colours) {
                // 320 is a multiple of 32, while 328 leaves 8 pixels over after blocks of 16 or
                // 32, which brings in the handling of row ends.
                for (const int width : {320, 328}) {
                    const FrameLayout in = Layout(from, width, 180);
                    const std::vector<uint8_t> source = MakeYuvBars(in, bars);
                    for (uint32_t to : {V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32}) {
                        for (const Size& size : {Size{width, 180}, Size{480, 270}}) {
                            SCOPED_TRACE("cpu mask " + std::to_string(mask) + " " + Name(from) + " to " + Name(to) +
                                         " matrix " + std::to_string(static_cast<int>(cs.matrix)) + " " +
                                         std::to_string(width) + " to " + std::to_string(size.width));
                            const FrameLayout out = Layout(to, size.width, size.height);
                            ExpectBars(Converted(converter, source, in, cs, out), out, bars, cs);
                        }
                    }
                }
            }
        }
    }
}

// RGB sources into YUV with the asked matrix and range, and into the other
// RGB byte order.
TEST(FrameConverter, RgbSourcesConvertWithTheAskedMatrix) {
    FrameConverter converter;
    for (uint32_t from : kRgbSources) {
        const FrameLayout in = Layout(from, 320, 180);
        const std::vector<uint8_t> source = MakeRgbBars(in);
        for (uint32_t to : kOutputs) {
            const bool toRgb = IsRgbFormat(to);
            for (const ColourSpace cs : {k709Limited, k601Limited, k709Full, k601Full}) {
                // Runs RGB to RGB once, under the first colour space of the list, instead of
                // repeating the same conversion four times.
                if (toRgb && (cs.matrix != YuvMatrix::kBT709 || cs.range != YuvRange::kLimited))
                    continue;  // RGB to RGB has no matrix
                for (const Size& size : {Size{320, 180}, Size{640, 360}, Size{160, 90}}) {
                    SCOPED_TRACE(Name(from) + " to " + Name(to) + " matrix " +
                                 std::to_string(static_cast<int>(cs.matrix)) + " range " +
                                 std::to_string(static_cast<int>(cs.range)) + " width " +
                                 std::to_string(size.width));
                    const FrameLayout out = Layout(to, size.width, size.height);
                    const std::vector<uint8_t> frame = Converted(converter, source, in, cs, out);
                    for (int bar = 0; bar < 8; ++bar) {
                        SCOPED_TRACE("bar " + std::to_string(bar));
                        const int x = BarCentre(bar, out.width) & ~1;
                        const int y = out.height / 2;
                        if (toRgb) {
                            const Rgba got = ReadRgb(frame, out, x, y);
                            // Exact, unlike RGB made from YUV: reordering bytes loses nothing, and
                            // scaling inside a flat bar averages equal values.
                            EXPECT_EQ(got.r, kRgbBars[bar].r);
                            EXPECT_EQ(got.g, kRgbBars[bar].g);
                            EXPECT_EQ(got.b, kRgbBars[bar].b);
                            EXPECT_EQ(got.a, 255);
                        } else {
                            const Yuv want = ExpectedYuv(kRgbBars[bar], cs);
                            const Yuv got = ReadYuv(frame, out, x, y);
                            // One level is allowed because the expectation is rounded from
                            // floating point, whereas a fixed-point conversion may round the other
                            // way.
                            EXPECT_NEAR(got.y, want.y, 1);
                            EXPECT_NEAR(got.u, want.u, 1);
                            EXPECT_NEAR(got.v, want.v, 1);
                        }
                    }
                }
            }
        }
    }
}

// Scaling NV12 at a ratio that is not a whole number keeps U and V apart:
// every chroma sample of a uniform frame stays what it was.
TEST(FrameConverter, ScalingNv12KeepsChromaApart) {
    const FrameLayout in = Layout(V4L2_PIX_FMT_NV12, 1280, 720);
    Bars uniform;
    // With 44 and 136 far apart, a scaler that treated the interleaved plane as a single channel
    // would blend neighbouring U and V bytes into values in between.
    uniform.fill({168, 44, 136});
    const std::vector<uint8_t> source = MakeYuvBars(in, uniform);
    FrameConverter converter;
    // The ratios are about 0.78 and 1.50, and both sizes are even in each direction, as NV12
    // outputs must be.
    for (const Size& size : {Size{1002, 564}, Size{1922, 1082}}) {
        const FrameLayout out = Layout(V4L2_PIX_FMT_NV12, size.width, size.height);
        const std::vector<uint8_t> frame = Converted(converter, source, in, k709Limited, out);
        int wrong = 0;
        // Steps of two visit each chroma sample once, 501 * 282 of them for 1002x564.
        for (int y = 0; y < out.height; y += 2)
            for (int x = 0; x < out.width; x += 2) {
                const Yuv got = ReadYuv(frame, out, x, y);
                // Adds one per bad sample however many of its components differ, so a broken
                // scaler gives a single failure with a count instead of many thousands.
                wrong += got.y != 168 || got.u != 44 || got.v != 136;
            }
        EXPECT_EQ(wrong, 0) << size.width << "x" << size.height;
    }
}

// Sources with a pitch longer than their rows need (as vivid keeps one that
// an earlier S_FMT asked for), and a padded destination whose padding is
// left alone.
TEST(FrameConverter, ReadsAndWritesPaddedPitches) {
    FrameConverter converter;
    // The rows need 640, 640, 320 and 320 bytes. 700 is no multiple of the width or of a power of
    // two above 4, and the odd 333 makes the chroma pitch round up to 167.
    const FrameLayout sources[] = {Layout(V4L2_PIX_FMT_YUYV, 320, 180, 1280), Layout(V4L2_PIX_FMT_UYVY, 320, 180, 700),
                                   Layout(V4L2_PIX_FMT_NV12, 320, 180, 512),
                                   Layout(V4L2_PIX_FMT_YUV420, 320, 180, 333)};
    for (const FrameLayout& in : sources) {
        const std::vector<uint8_t> source = MakeYuvBars(in, kBt709Bars);
        for (uint32_t to : kOutputs) {
            for (const Size& size : {Size{320, 180}, Size{640, 360}}) {
                SCOPED_TRACE(Name(in.pixelFormat) + " to " + Name(to) + " " + std::to_string(size.width));
                const FrameLayout out = Layout(to, size.width, size.height);
                ExpectBars(Converted(converter, source, in, k709Limited, out), out, kBt709Bars, k709Limited);
            }
        }
    }

    const FrameLayout in = Layout(V4L2_PIX_FMT_YUYV, 320, 180);
    const std::vector<uint8_t> source = MakeYuvBars(in, kBt709Bars);
    for (uint32_t to : {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_ABGR32}) {
        SCOPED_TRACE(Name(to));
        // 64 spare bytes per row: NV12 and YUV420 get a pitch of 384, ABGR32 one of 1344.
        const FrameLayout out = Layout(to, 320, 180, MinimumBytesPerRow(to, 320) + 64);
        const std::vector<uint8_t> frame = Converted(converter, source, in, k709Limited, out);
        ExpectBars(frame, out, kBt709Bars, k709Limited);
        const int rowBytes = MinimumBytesPerRow(to, 320);
        int touched = 0;
        // Counts bytes between the end of the pixels and the pitch that no longer hold the fill
        // from Converted. The rows covered are the whole ABGR32 frame and the luma plane of the
        // other two.
        for (int y = 0; y < out.height; ++y)
            for (int x = rowBytes; x < out.bytesPerRow; ++x)
                touched += frame[static_cast<size_t>(y) * out.bytesPerRow + x] != 0xCD;
        EXPECT_EQ(touched, 0);
    }
}

// Both functions report an unusable layout as 0 rather than as an error. MinimumBytesPerRow sees
// only format and width, so a bad height leaves it non-zero while FrameBytes still gives 0.
TEST(FrameLayout, SizesFramesAsCallersFindThePlanes) {
    struct Case {
        FrameLayout layout;
        int32_t minimumPitch;
        size_t bytes;
    };
    // Odd sizes round up. UYVY of width 321 needs 161 groups of 4 bytes, 644. NV12 of 5x5 needs 3
    // chroma pairs, so 6 bytes per row and 6 * 5 + 6 * 3 = 48 in all. YUV420 of 5x5 with a pitch
    // of 7 has two chroma planes of 3 rows of 4 bytes, 35 + 24 = 59. Width and height are accepted
    // up to and including 16384.
    const Case cases[] = {
        {{V4L2_PIX_FMT_YUYV, 1920, 1080, 3840}, 3840, 3840u * 1080},
        {{V4L2_PIX_FMT_UYVY, 321, 2, 700}, 644, 1400},
        {{V4L2_PIX_FMT_NV12, 1920, 1080, 2048}, 1920, 2048u * 1080 * 3 / 2},
        {{V4L2_PIX_FMT_NV12, 5, 5, 6}, 6, 6u * 5 + 6 * 3},
        {{V4L2_PIX_FMT_YUV420, 1920, 1080, 1920}, 1920, 1920u * 1080 * 3 / 2},
        {{V4L2_PIX_FMT_YUV420, 5, 5, 7}, 5, 7u * 5 + 2 * 4 * 3},
        {{V4L2_PIX_FMT_RGB24, 10, 2, 30}, 30, 60},
        {{V4L2_PIX_FMT_BGR24, 10, 2, 32}, 30, 64},
        {{V4L2_PIX_FMT_ABGR32, 10, 2, 40}, 40, 80},
        {{V4L2_PIX_FMT_ARGB32, 10, 2, 40}, 40, 80},
        {{V4L2_PIX_FMT_ARGB32, 10, 2, 39}, 40, 0},   // pitch below the minimum
        {{V4L2_PIX_FMT_MJPEG, 10, 2, 40}, 0, 0},     // unknown
        {{V4L2_PIX_FMT_NV12, 0, 2, 40}, 0, 0},       // no width
        {{V4L2_PIX_FMT_NV12, 4, 0, 40}, 4, 0},       // no height
        {{V4L2_PIX_FMT_NV12, -4, 2, 40}, 0, 0},
        {{V4L2_PIX_FMT_ABGR32, 16384, 16384, 65536}, 65536, 65536u * 16384},
        {{V4L2_PIX_FMT_ABGR32, 16385, 2, 65540}, 0, 0},   // wider than any driver offers
        {{V4L2_PIX_FMT_NV12, 64, 16385, 64}, 64, 0},
        {{V4L2_PIX_FMT_ABGR32, 1 << 30, 2, 0}, 0, 0},  // a width whose pitch would overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.layout.pixelFormat) + " " + std::to_string(c.layout.width) + "x" +
                     std::to_string(c.layout.height));
        EXPECT_EQ(MinimumBytesPerRow(c.layout.pixelFormat, c.layout.width), c.minimumPitch);
        EXPECT_EQ(FrameBytes(c.layout), c.bytes);
    }
}

// A buffer shorter than its layout, a size the format cannot hold or a
// degenerate size is refused, and the destination is left as it was.
TEST(FrameConverter, RefusesShortBuffersAndUnsupportedSizes) {
    FrameConverter converter;
    // inBytes and outBytes are the sizes told to the converter, while the real buffers are at
    // least as large as the layouts need. A converter that ignored a short size would therefore
    // fail the test by its result, not by running outside the memory.
    auto attempt = [&](const FrameLayout& in, size_t inBytes, const FrameLayout& out, size_t outBytes) {
        std::vector<uint8_t> source(std::max<size_t>({FrameBytes(in), inBytes, 1}), 0x80);
        // The extra byte keeps the vector non-empty and catches a write just past the claimed size
        // when the conversion is refused.
        std::vector<uint8_t> frame(std::max<size_t>(FrameBytes(out), outBytes) + 1, 0xCD);
        const bool done = converter.Convert(source.data(), inBytes, in, k709Limited, frame.data(), outBytes, out);
        if (!done) {
            EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0xCD; }))
                << "a refused conversion wrote";
        }
        return done;
    };
    const FrameLayout nv12 = Layout(V4L2_PIX_FMT_NV12, 64, 32);
    const FrameLayout yuyv = Layout(V4L2_PIX_FMT_YUYV, 64, 32);
    const FrameLayout argb = Layout(V4L2_PIX_FMT_ABGR32, 64, 32);
    // Short sources (for NV12 the missing byte is in the UV plane), short
    // destinations.
    EXPECT_FALSE(attempt(nv12, FrameBytes(nv12) - 1, argb, FrameBytes(argb)));
    EXPECT_FALSE(attempt(yuyv, FrameBytes(yuyv) - 1, nv12, FrameBytes(nv12)));
    EXPECT_FALSE(attempt(yuyv, 0, nv12, FrameBytes(nv12)));
    EXPECT_FALSE(attempt(yuyv, FrameBytes(yuyv), nv12, FrameBytes(nv12) - 1));
    // 1023 bytes where 32x16 YUYV needs 1024: the size check must also hold when the format stays
    // and only the size changes.
    EXPECT_FALSE(attempt(yuyv, FrameBytes(yuyv), Layout(V4L2_PIX_FMT_YUYV, 32, 16), 32 * 16 * 2 - 1));
    EXPECT_TRUE(attempt(yuyv, FrameBytes(yuyv), nv12, FrameBytes(nv12)));

    struct SizeCase {
        FrameLayout out;
        bool accepted;
    };
    // Subsampled directions must be even; 4:2:2 may have an odd height; RGB
    // any size from 2x2.
    const SizeCase sizes[] = {
        {Layout(V4L2_PIX_FMT_NV12, 641, 360), false},   {Layout(V4L2_PIX_FMT_NV12, 640, 361), false},
        {Layout(V4L2_PIX_FMT_YUV420, 641, 360), false}, {Layout(V4L2_PIX_FMT_YUV420, 640, 361), false},
        {Layout(V4L2_PIX_FMT_YUYV, 641, 360), false},   {Layout(V4L2_PIX_FMT_UYVY, 641, 360), false},
        {Layout(V4L2_PIX_FMT_YUYV, 640, 361), true},    {Layout(V4L2_PIX_FMT_UYVY, 2, 3), true},
        {Layout(V4L2_PIX_FMT_ABGR32, 641, 361), true},  {Layout(V4L2_PIX_FMT_ARGB32, 2, 2), true},
        {Layout(V4L2_PIX_FMT_NV12, 2, 2), true},        {Layout(V4L2_PIX_FMT_ABGR32, 1, 2), false},
        {Layout(V4L2_PIX_FMT_ABGR32, 2, 1), false},     {Layout(V4L2_PIX_FMT_NV12, 0, 0), false},
        {{V4L2_PIX_FMT_NV12, -2, 2, 2}, false},         {Layout(V4L2_PIX_FMT_RGB24, 64, 32), false},
        {Layout(V4L2_PIX_FMT_MJPEG, 64, 32), false},
    };
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(Name(c.out.pixelFormat) + " " + std::to_string(c.out.width) + "x" +
                     std::to_string(c.out.height));
        // Layouts that FrameBytes rejects give 0, so at least 16 bytes are claimed. The odd but
        // well-formed sizes get all the bytes they need, which leaves the size itself as the
        // reason for refusal.
        const size_t outBytes = std::max<size_t>(FrameBytes(c.out), 16);
        EXPECT_EQ(attempt(yuyv, FrameBytes(yuyv), c.out, outBytes), c.accepted);
        // CanConvert has to agree with Convert, as it answers the same question without any
        // buffers.
        EXPECT_EQ(CanConvert(yuyv, c.out), c.accepted);
    }
    // Sources follow the same rules.
    EXPECT_FALSE(attempt(Layout(V4L2_PIX_FMT_NV12, 64, 31), 64 * 31 * 2, argb, FrameBytes(argb)));
    EXPECT_FALSE(attempt(Layout(V4L2_PIX_FMT_YUYV, 63, 32), 64 * 32 * 2, argb, FrameBytes(argb)));
    EXPECT_FALSE(attempt(Layout(V4L2_PIX_FMT_MJPEG, 64, 32), 4096, argb, FrameBytes(argb)));
    EXPECT_TRUE(attempt(Layout(V4L2_PIX_FMT_YUYV, 64, 31), 64 * 31 * 2, argb, FrameBytes(argb)));
}

// What the handler saw last. data is kept for comparing addresses, and copy holds the contents, so
// that they can be checked after Deliver has returned.
struct Delivery {
    const uint8_t* data = nullptr;
    int64_t size = 0;
    int64_t bytesPerRow = 0;
    int calls = 0;
    std::vector<uint8_t> copy;
};

// The handler refers to d, so d must outlive it. Each call overwrites the record and only calls
// accumulates, which is how a dropped frame shows: the count stays put.
VideoFrameHandler Recorder(Delivery& d) {
    return [&d](const uint8_t* data, int64_t size, int64_t bytesPerRow) {
        d.data = data;
        d.size = size;
        d.bytesPerRow = bytesPerRow;
        d.copy.assign(data, data + size);
        ++d.calls;
    };
}

// A zero format, width or height stands for the value of the device. Once the request resolves to
// the device's own format and size, the handler must get the caller's pointer and the padded pitch
// of 1280, although 640 would be enough.
TEST(FrameOutput, PassesTheDeviceFrameItselfWhenNothingChanges) {
    const FrameLayout device = Layout(V4L2_PIX_FMT_YUYV, 320, 180, 1280);
    const std::vector<uint8_t> frame = MakeYuvBars(device, kBt709Bars);
    struct Asked {
        uint32_t format;
        int32_t width, height;
    };
    for (const Asked& asked : {Asked{0, 0, 0}, Asked{V4L2_PIX_FMT_YUYV, 320, 180}, Asked{0, 320, 0}}) {
        FrameOutput output;
        ASSERT_TRUE(output.Configure(device, k709Limited, asked.format, asked.width, asked.height));
        EXPECT_TRUE(output.PassesThrough());
        EXPECT_EQ(output.Layout().bytesPerRow, 1280);
        Delivery got;
        output.Deliver(frame.data(), frame.size(), Recorder(got));
        ASSERT_EQ(got.calls, 1);
        EXPECT_EQ(got.data, frame.data());
        EXPECT_EQ(got.size, static_cast<int64_t>(frame.size()));
        EXPECT_EQ(got.bytesPerRow, 1280);

        // The layout needs 1280 * 180 = 230400 bytes; one fewer must not reach the handler even
        // though no conversion would read them.
        output.Deliver(frame.data(), frame.size() - 1, Recorder(got));  // short: dropped
        EXPECT_EQ(got.calls, 1);
    }

    // A format the layout does not know passes through as delivered.
    FrameOutput compressed;
    // With no known frame size there is nothing to measure a compressed frame against, so any
    // length is expected to pass, here 1000 bytes with a pitch of 0.
    ASSERT_TRUE(compressed.Configure({V4L2_PIX_FMT_MJPEG, 1280, 720, 0}, k709Limited, 0, 0, 0));
    Delivery got;
    compressed.Deliver(frame.data(), 1000, Recorder(got));
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(got.data, frame.data());
    EXPECT_EQ(got.size, 1000);
}

TEST(FrameOutput, ConvertsIntoItsOwnBufferOtherwise) {
    const FrameLayout device = Layout(V4L2_PIX_FMT_YUYV, 640, 360, 1536);
    const std::vector<uint8_t> frame = MakeYuvBars(device, kBt709Bars);
    struct Asked {
        uint32_t format;
        int32_t width, height;
    };
    // Width and height default separately: YUV420 with 0 and 180 becomes 640x180, without keeping
    // the aspect ratio. The last case keeps the size and still has to convert, as the byte order
    // changes.
    for (const Asked& asked : {Asked{V4L2_PIX_FMT_NV12, 0, 0}, Asked{V4L2_PIX_FMT_ABGR32, 320, 180},
                               Asked{V4L2_PIX_FMT_YUYV, 1280, 720}, Asked{V4L2_PIX_FMT_YUV420, 0, 180},
                               Asked{V4L2_PIX_FMT_UYVY, 0, 0}}) {
        SCOPED_TRACE(Name(asked.format) + " " + std::to_string(asked.width));
        FrameOutput output;
        ASSERT_TRUE(output.Configure(device, k709Limited, asked.format, asked.width, asked.height));
        EXPECT_FALSE(output.PassesThrough());
        const FrameLayout& out = output.Layout();
        EXPECT_EQ(out.pixelFormat, asked.format);
        EXPECT_EQ(out.width, asked.width != 0 ? asked.width : 640);
        EXPECT_EQ(out.height, asked.height != 0 ? asked.height : 360);
        // Converted frames are packed tightly; the 1536 byte pitch of the device does not carry
        // over.
        EXPECT_EQ(out.bytesPerRow, MinimumBytesPerRow(out.pixelFormat, out.width));

        Delivery got;
        // Delivers twice so that a second conversion with the same FrameOutput is covered; the
        // colours are then checked on the copy from the second call.
        for (int i = 0; i < 2; ++i) output.Deliver(frame.data(), frame.size(), Recorder(got));
        ASSERT_EQ(got.calls, 2);
        EXPECT_NE(got.data, frame.data());
        EXPECT_EQ(got.size, static_cast<int64_t>(FrameBytes(out)));
        EXPECT_EQ(got.bytesPerRow, out.bytesPerRow);
        ExpectBars(got.copy, out, kBt709Bars, k709Limited);

        output.Deliver(frame.data(), frame.size() - 1, Recorder(got));  // short: dropped
        EXPECT_EQ(got.calls, 2);
    }
}

TEST(FrameOutput, RefusesWhatItCannotDeliver) {
    const FrameLayout yuyv = Layout(V4L2_PIX_FMT_YUYV, 640, 360);
    struct Case {
        FrameLayout device;
        uint32_t format;
        int32_t width, height;
    };
    // A refusal can come from the requested size, the requested format or the device layout. The
    // YUYV device with a pitch of 100 asks for no conversion at all, so formats with a known
    // layout are checked even where the frame would pass straight through.
    const Case refused[] = {
        {yuyv, V4L2_PIX_FMT_NV12, 641, 360},
        {yuyv, V4L2_PIX_FMT_NV12, 640, 361},
        {yuyv, V4L2_PIX_FMT_ABGR32, -640, 360},
        {yuyv, V4L2_PIX_FMT_ABGR32, 1, 1},
        {yuyv, V4L2_PIX_FMT_RGB24, 0, 0},  // not an output format
        {yuyv, V4L2_PIX_FMT_MJPEG, 0, 0},
        {{V4L2_PIX_FMT_MJPEG, 640, 360, 0}, V4L2_PIX_FMT_NV12, 0, 0},
        {Layout(V4L2_PIX_FMT_YUYV, 640, 360, 100), 0, 0, 0},  // pitch too short for its rows
        {Layout(V4L2_PIX_FMT_YUYV, 0, 0), V4L2_PIX_FMT_NV12, 640, 360},
        {{}, 0, 0, 0},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(Name(c.device.pixelFormat) + " to " + Name(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        FrameOutput output;
        EXPECT_FALSE(output.Configure(c.device, k709Limited, c.format, c.width, c.height));
    }

    // Unconfigured, nothing is delivered.
    FrameOutput unconfigured;
    std::vector<uint8_t> frame(1000);
    Delivery got;
    // The frame is not empty, so it is the absent configuration that has to keep the handler from
    // being called.
    unconfigured.Deliver(frame.data(), frame.size(), Recorder(got));
    EXPECT_EQ(got.calls, 0);
}

}  // namespace
}  // namespace zq
