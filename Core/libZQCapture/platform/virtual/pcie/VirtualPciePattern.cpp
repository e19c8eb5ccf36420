/*
 * Draws eight vertical colour bars below a strip that spells the frame number in binary, so a
 * picture shows which frame it is. PixelColour decides each pixel from its position, and the
 * per-format writers only arrange those colours in memory. CheckFrameLayout must accept a layout
 * before DrawTestPattern gets it, because the drawing code does no bounds checks of its own.
 */
#include "VirtualPciePattern.h"

#include <cerrno>

#include "VirtualPcieRecords.h"

namespace zq::virt {
namespace {

// Holds each colour in both YUV and RGB, so no writer has to convert.
struct Colour {
    uint8_t y, u, v, r, g, b;
};

constexpr Colour kBars[8] = {
    {180, 128, 128, 191, 191, 191}, {168, 44, 136, 191, 191, 0}, {145, 147, 44, 0, 191, 191},
    {133, 63, 52, 0, 191, 0},       {63, 193, 204, 191, 0, 191}, {51, 109, 212, 191, 0, 0},
    {28, 212, 120, 0, 0, 191},      {16, 128, 128, 0, 0, 0},
};
constexpr Colour kStripOne = {235, 128, 128, 255, 255, 255};
constexpr Colour kStripZero = {16, 128, 128, 0, 0, 0};

// 1080 rows give a strip of 67; heights below 32 still get one row.
int StripRows(int32_t height) { return height / 16 > 1 ? height / 16 : 1; }

Colour PixelColour(const FrameLayout& layout, int32_t x, int32_t y, uint32_t frameNumber) {
    if (y < StripRows(layout.height)) {
        // The strip has 32 cells, highest bit at the left. At width 1920 a cell is 60 pixels, so
        // frame 5 lights cells 29 and 31, pixels 1740 to 1799 and 1860 to 1919. Widths under 32
        // skip some cells.
        const int32_t cell = static_cast<int32_t>(static_cast<int64_t>(x) * 32 / layout.width);
        return ((frameNumber >> (31 - cell)) & 1u) ? kStripOne : kStripZero;
    }
    return kBars[static_cast<int64_t>(x) * 8 / layout.width];
}

uint32_t BytesPerPixelRow(uint32_t format, int32_t width) {
    switch (format) {
        case kFormatYUY2:
        case kFormatUYVY: return static_cast<uint32_t>(width) * 2;
        case kFormatBGRA: return static_cast<uint32_t>(width) * 4;
        case kFormatNV12: return static_cast<uint32_t>(width);
        // 0 marks an unknown format, which CheckFrameLayout refuses.
        default: return 0;
    }
}

bool DimensionsValid(uint32_t format, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0 || width > kMaxFrameDimension || height > kMaxFrameDimension) return false;
    // These formats share one U and V between two neighbouring pixels, and their writers step by
    // two, so an odd width would run past the row.
    const bool evenWidth = format == kFormatYUY2 || format == kFormatUYVY || format == kFormatNV12;
    if (evenWidth && width % 2 != 0) return false;
    return format != kFormatNV12 || height % 2 == 0;
}

void DrawPacked422(const FrameLayout& layout, uint32_t frameNumber, uint8_t* buffer, bool yFirst) {
    for (int32_t y = 0; y < layout.height; ++y) {
        uint8_t* row = buffer + static_cast<uint64_t>(y) * layout.stride;
        for (int32_t x = 0; x < layout.width; x += 2) {
            const Colour left = PixelColour(layout, x, y, frameNumber);
            const Colour right = PixelColour(layout, x + 1, y, frameNumber);
            uint8_t* out = row + static_cast<uint64_t>(x) * 2;
            // Chroma comes from the left pixel alone, so a bar edge inside a pair, as at x = 125
            // of width 1000, gives the right pixel its neighbour's tint.
            if (yFirst) {
                out[0] = left.y, out[1] = left.u, out[2] = right.y, out[3] = left.v;
            } else {
                out[0] = left.u, out[1] = left.y, out[2] = left.v, out[3] = right.y;
            }
        }
    }
}

void DrawBgra(const FrameLayout& layout, uint32_t frameNumber, uint8_t* buffer) {
    for (int32_t y = 0; y < layout.height; ++y) {
        uint8_t* row = buffer + static_cast<uint64_t>(y) * layout.stride;
        for (int32_t x = 0; x < layout.width; ++x) {
            const Colour c = PixelColour(layout, x, y, frameNumber);
            uint8_t* out = row + static_cast<uint64_t>(x) * 4;
            out[0] = c.b, out[1] = c.g, out[2] = c.r, out[3] = 255;
        }
    }
}

void DrawNv12(const FrameLayout& layout, uint32_t frameNumber, uint8_t* buffer) {
    for (int32_t y = 0; y < layout.height; ++y) {
        uint8_t* row = buffer + static_cast<uint64_t>(y) * layout.stride;
        for (int32_t x = 0; x < layout.width; ++x) row[x] = PixelColour(layout, x, y, frameNumber).y;
    }
    uint8_t* chroma = buffer + static_cast<uint64_t>(layout.height) * layout.stride;
    for (int32_t y = 0; y < layout.height / 2; ++y) {
        uint8_t* row = chroma + static_cast<uint64_t>(y) * layout.stride;
        for (int32_t x = 0; x < layout.width; x += 2) {
            // Each chroma pair takes the top left pixel of its 2x2 block. At height 1080, luma row
            // 67, the first below the strip, therefore gets the strip's grey chroma.
            const Colour c = PixelColour(layout, x, y * 2, frameNumber);
            row[x] = c.u, row[x + 1] = c.v;
        }
    }
}

}  // namespace

int CheckFrameLayout(const FrameLayout& layout, uint64_t* bytes) {
    const uint32_t rowBytes = BytesPerPixelRow(layout.format, layout.width);
    if (rowBytes == 0 || !DimensionsValid(layout.format, layout.width, layout.height)) return EINVAL;
    if (layout.stride < rowBytes) return EINVAL;
    const uint64_t stride = layout.stride;
    const uint64_t height = static_cast<uint64_t>(layout.height);
    // The last row counts without its padding. NV12 at 1920x1080 with stride 2048 needs 2048 *
    // 1080 + 2048 * 539 + 1920 = 3317632 bytes.
    const uint64_t extent = layout.format == kFormatNV12 ? stride * height + stride * (height / 2 - 1) + rowBytes
                                                         : stride * (height - 1) + rowBytes;
    if (extent > layout.bufferSize) return EINVAL;
    *bytes = extent;
    return 0;
}

void DrawTestPattern(const FrameLayout& layout, uint32_t frameNumber, uint8_t* buffer) {
    switch (layout.format) {
        case kFormatYUY2: DrawPacked422(layout, frameNumber, buffer, true); break;
        case kFormatUYVY: DrawPacked422(layout, frameNumber, buffer, false); break;
        case kFormatBGRA: DrawBgra(layout, frameNumber, buffer); break;
        case kFormatNV12: DrawNv12(layout, frameNumber, buffer); break;
        default: break;
    }
}

}  // namespace zq::virt
