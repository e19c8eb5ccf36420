// The layout of a frame in memory, as the library hands frames to callers
// and as devices deliver them: planes contiguous in one buffer, plane 0 at
// the start with `bytesPerRow`; NV12's interleaved UV plane right after
// `height` rows at the same pitch; I420's U and V planes after the Y plane
// at half the pitch (rounded up) and half the rows (rounded up). Pixel
// formats are V4L2 codes (V4L2_PIX_FMT_*).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

struct FrameLayout {
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t bytesPerRow = 0;  // of plane 0
};

// The smallest pitch of plane 0 for `width` pixels; 0 for an unknown format
// or a width outside 1..16384.
int32_t MinimumBytesPerRow(uint32_t pixelFormat, int32_t width);
// Bytes of a whole frame in `layout`; 0 for an unknown format, a pitch below
// the minimum or a size outside 1..16384.
size_t FrameBytes(const FrameLayout& layout);

}  // namespace zq
