#include "FrameLayout.h"

#include <linux/videodev2.h>

namespace zq {

namespace {

// The largest width or height V4L2 drivers offer (vivid's scaler goes to
// 16384); it keeps every pitch far from overflowing and a frame below 1 GiB.
constexpr int32_t kMaxDimension = 16384;

}  // namespace

int32_t MinimumBytesPerRow(uint32_t pixelFormat, int32_t width) {
    if (width <= 0 || width > kMaxDimension)
        return 0;
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return (width + 1) / 2 * 4;  // whole macropixels
    case V4L2_PIX_FMT_NV12:
        return (width + 1) / 2 * 2;  // the UV plane shares the pitch
    case V4L2_PIX_FMT_YUV420:
        return width;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return width * 3;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_ARGB32:
        return width * 4;
    default:
        return 0;
    }
}

size_t FrameBytes(const FrameLayout& layout) {
    const int32_t minimum = MinimumBytesPerRow(layout.pixelFormat, layout.width);
    if (minimum == 0 || layout.bytesPerRow < minimum || layout.height <= 0 || layout.height > kMaxDimension)
        return 0;
    const size_t pitch = static_cast<size_t>(layout.bytesPerRow);
    const size_t rows = static_cast<size_t>(layout.height);
    const size_t chromaRows = (rows + 1) / 2;
    switch (layout.pixelFormat) {
    case V4L2_PIX_FMT_NV12:
        return pitch * rows + pitch * chromaRows;
    case V4L2_PIX_FMT_YUV420:
        return pitch * rows + 2 * ((pitch + 1) / 2) * chromaRows;
    default:
        return pitch * rows;
    }
}

}  // namespace zq
