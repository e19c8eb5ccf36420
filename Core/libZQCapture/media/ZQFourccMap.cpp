#include "ZQFourccMap.h"

#include "ZQCapture.h"

namespace zq::media {

namespace {

// V4L2 pixel format codes (v4l2_fourcc), spelled out so that these rules
// stay free of kernel headers; the tests check them against videodev2.h.
constexpr uint32_t V4l2Fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// Memory byte orders: ABGR32 is B,G,R,A and ARGB32 is A,R,G,B.
constexpr uint32_t kV4l2Abgr32 = V4l2Fourcc('A', 'R', '2', '4');
constexpr uint32_t kV4l2Argb32 = V4l2Fourcc('B', 'A', '2', '4');
constexpr uint32_t kV4l2Yuyv = V4l2Fourcc('Y', 'U', 'Y', 'V');
constexpr uint32_t kV4l2Uyvy = V4l2Fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kV4l2Nv12 = V4l2Fourcc('N', 'V', '1', '2');
constexpr uint32_t kV4l2Yuv420 = V4l2Fourcc('Y', 'U', '1', '2');

}  // namespace

const FourccPair g_fourccMap[6] = {
    {ZQ_FOURCC_BGRA, kV4l2Abgr32}, {ZQ_FOURCC_ARGB, kV4l2Argb32}, {ZQ_FOURCC_YUYV, kV4l2Yuyv},
    {ZQ_FOURCC_UYVY, kV4l2Uyvy},   {ZQ_FOURCC_NV12, kV4l2Nv12},   {ZQ_FOURCC_I420, kV4l2Yuv420},
};

uint32_t PlatformFormatOfFourcc(uint32_t fourcc) {
    for (const FourccPair& pair : g_fourccMap) {
        if (pair.fourcc == fourcc) return pair.platformFormat;
    }
    return 0;
}

int32_t ListSupportedFourccs(std::span<const uint32_t> platformFormats, uint32_t* fourccs, int32_t capacity) {
    int32_t found = 0;
    for (uint32_t platformFormat : platformFormats) {
        for (const FourccPair& pair : g_fourccMap) {
            if (pair.platformFormat != platformFormat) continue;
            if (fourccs != nullptr && found < capacity) fourccs[found] = pair.fourcc;
            ++found;
            break;
        }
    }
    return found;
}

}  // namespace zq::media
