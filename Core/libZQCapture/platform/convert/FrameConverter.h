// Conversion and scaling of one frame between pixel formats with libyuv.
// Sources: what capture devices deliver (YUYV, UYVY, NV12, YUV420, RGB24,
// BGR24, ABGR32, ARGB32); destinations: the library's six output formats
// (ABGR32 = B,G,R,A in memory, ARGB32 = A,R,G,B, YUYV, UYVY, NV12, YUV420).
// YUV to RGB and back use the matrix and range the source states.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameLayout.h"

namespace zq {

enum class YuvMatrix { kBT601, kBT709 };
enum class YuvRange { kLimited, kFull };

struct ColourSpace {
    YuvMatrix matrix = YuvMatrix::kBT601;
    YuvRange range = YuvRange::kLimited;
};

bool CanConvert(uint32_t fromPixelFormat, uint32_t toPixelFormat);
// Whether Convert accepts frames of these layouts: a convertible pair, both
// at least 2x2, even in each direction a format subsamples (YUYV and UYVY:
// width; NV12 and YUV420: width and height), pitches at least the minimum.
bool CanConvert(const FrameLayout& from, const FrameLayout& to);

// Owns the intermediate planes a conversion needs; they are kept between
// frames, so steady conversion of one size allocates nothing.
class FrameConverter {
public:
    // Converts `src` (srcBytes long, in `srcLayout`) into `dst` (dstBytes
    // long, in `dstLayout`), scaling when the sizes differ. False, with
    // nothing written, when a buffer is shorter than its layout needs or the
    // pair cannot be converted.
    bool Convert(const uint8_t* src, size_t srcBytes, const FrameLayout& srcLayout, ColourSpace colour,
                 uint8_t* dst, size_t dstBytes, const FrameLayout& dstLayout);

private:
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> scaled_;
};

}  // namespace zq
