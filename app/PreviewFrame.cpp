/*
 * Copies captured NV12 pictures into frames of their own and renders such frames as ARGB at a
 * requested size. CopyCaptureFrame checks the source's size and stride, then fills a frame from
 * NV12Frame::Create, padding absent chroma with grey. Render splits the interleaved chroma, scales
 * the three planes if the size differs, corrects blue and converts with the BT.709 matrix. Its
 * scratch planes and scalers persist between calls, so one renderer must not run on two threads at
 * once.
 */
#include "PreviewFrame.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

namespace zq::app {
namespace {

constexpr uint8_t kNeutralChroma = 128;
// Keeps the size arithmetic in CopyCaptureFrame from overflowing: a 32-bit height times 2^20,
// times 3, stays below 2^54.
constexpr int64_t kMaxStride = int64_t(1) << 20;

// Chroma that the source does not carry (the odd column's Cr, the odd row)
// is neutral, so the edge stays grey instead of taking stray colour.
void FillMissingChroma(NV12Frame& frame, uint32_t copiedRows, uint32_t copiedRowBytes) {
    uint8_t* chroma = frame.Chroma();
    // Width 5 has pitch 6: five bytes were copied per row and the sixth, the last Cr, is set here.
    if (copiedRowBytes < frame.pitch) {
        for (uint32_t row = 0; row < copiedRows; ++row) {
            std::memset(chroma + size_t(row) * frame.pitch + copiedRowBytes, kNeutralChroma,
                        frame.pitch - copiedRowBytes);
        }
    }
    for (uint32_t row = copiedRows; row < frame.ChromaRows(); ++row) {
        std::memset(chroma + size_t(row) * frame.pitch, kNeutralChroma, frame.pitch);
    }
}

// libyuv's vector rows hold the blue-from-Cb factor in 8 bits, which caps
// BT.709's 2.112 at 2.0: saturated blues and yellows come out up to 9 levels
// off. Measured once against the exact matrix, the shortfall is made up by
// stretching Cb about its centre (green, which takes a fifth as much of Cb,
// moves by at most a level). A library that computes blue exactly needs no
// stretch.
struct BlueCorrection {
    int16_t stretch = 128;  // Cb - 128 is multiplied by stretch / 128
    bool identity = true;

    // Converts two flat pictures that differ only in Cb and compares their blue. The exact rise
    // for an offset of 40 is about 84.5; a library that yields 80 gives a factor of 1.056 and a
    // stretch of 135.
    BlueCorrection() {
        static constexpr int kWidth = 64;  // wide enough for the vector rows
        // Mid-range luma keeps both blue readings away from 0 and 255, where clipping would
        // falsify the difference.
        static constexpr uint8_t kLuma = 126;
        constexpr int kCbOffset = 40;
        const auto blueFor = [](uint8_t cb) {
            std::array<uint8_t, kWidth * 2> y{}, u{}, v{};
            y.fill(kLuma);
            u.fill(cb);
            v.fill(128);
            std::array<uint8_t, kWidth * 2 * 4> argb{};
            libyuv::I420ToARGBMatrix(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, argb.data(),
                                     kWidth * 4, &libyuv::kYuvH709Constants, kWidth, 2);
            // libyuv's ARGB is stored blue first in memory.
            return int(argb[0]);
        };
        const int measured = blueFor(uint8_t(128 + kCbOffset)) - blueFor(128);
        const double exact = 2.112402 * kCbOffset;  // BT.709 video range: 2 (1 - Kb) x 255 / 224
        const double factor = measured > 0 ? exact / measured : 1.0;
        // The upper limit of 255 is what lets CorrectBlue work in 16 bits: 128 * 255 = 32640.
        stretch = int16_t(std::clamp<long>(std::lround(factor * 128), 64, 255));
        identity = std::abs(factor - 1.0) < 0.01;
    }
};

const BlueCorrection& Correction() {
    // Measured on the first call and kept; C++ makes this initialisation safe across threads.
    static const BlueCorrection correction;
    return correction;
}

}  // namespace

std::unique_ptr<NV12Frame> NV12Frame::Create(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) return nullptr;
    std::unique_ptr<NV12Frame> frame(new (std::nothrow) NV12Frame);
    if (!frame) return nullptr;
    frame->width = width;
    frame->height = height;
    // Rounded up to even so that each chroma row holds whole Cb/Cr pairs: width 5 gives pitch 6.
    frame->pitch = (width + 1) & ~1u;
    const size_t bytes = size_t(frame->pitch) * (size_t(height) + frame->ChromaRows());
    // The bytes are not initialised, so whoever creates a frame must fill both planes.
    frame->bytes.reset(new (std::nothrow) uint8_t[bytes]);
    if (!frame->bytes) return nullptr;
    return frame;
}

std::unique_ptr<NV12Frame> CopyCaptureFrame(const uint8_t* data, int64_t size, int64_t stride, uint32_t width,
                                            uint32_t height) {
    if (data == nullptr || stride < int64_t(width) || stride > kMaxStride || width == 0 || height == 0) return nullptr;
    const int64_t lumaBytes = int64_t(height) * stride;
    // NV12 needs half as many chroma bytes as luma bytes. Passing this test is what keeps the
    // copies below inside the source.
    if (size < lumaBytes * 3 / 2) return nullptr;
    std::unique_ptr<NV12Frame> frame = NV12Frame::Create(width, height);
    if (!frame) return nullptr;

    const uint8_t* chromaSource = data + lumaBytes;
    if (stride == int64_t(frame->pitch)) {
        std::memcpy(frame->Luma(), data, size_t(lumaBytes));
        std::memcpy(frame->Chroma(), chromaSource, size_t(lumaBytes / 2));
        // An odd height leaves half a row of the last chroma row.
        const size_t copied = size_t(lumaBytes / 2);
        // Height 5 at pitch 6 copies 15 of 18 chroma bytes, and the last 3 become neutral.
        const size_t planeBytes = size_t(frame->pitch) * frame->ChromaRows();
        if (copied < planeBytes) std::memset(frame->Chroma() + copied, kNeutralChroma, planeBytes - copied);
        return frame;
    }
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(frame->Luma() + size_t(row) * frame->pitch, data + size_t(row) * size_t(stride), width);
    }
    // Copies width bytes and not pitch bytes, since the source stride may equal an odd width and
    // the next byte would belong to the following row.
    for (uint32_t row = 0; row < height / 2; ++row) {
        std::memcpy(frame->Chroma() + size_t(row) * frame->pitch, chromaSource + size_t(row) * size_t(stride),
                    width);
    }
    FillMissingChroma(*frame, height / 2, width);
    return frame;
}

// Buffers only grow, so switching between sizes does not allocate again. Callers must use their
// own sizes, not buffer.size().
bool NV12Renderer::Fit(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() >= size) return true;
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Works in place, so it must be given a scratch plane and never the frame's own chroma.
void NV12Renderer::CorrectBlue(uint8_t* cb, size_t size) {
    const BlueCorrection& correction = Correction();
    if (correction.identity) return;
    const int16_t stretch = correction.stretch;
    // 16-bit arithmetic the compiler turns into vector code: |Cb - 128| x
    // stretch stays below 2^15.
    for (size_t i = 0; i < size; ++i) {
        const auto offset = int16_t(int16_t(cb[i]) - 128);
        // Adding 64 before the shift rounds to nearest. With a stretch of 135, Cb 168 is offset
        // 40: (5400 + 64) >> 7 = 42, giving 170.
        const auto value = int16_t(128 + int16_t((int16_t(offset * stretch) + 64) >> 7));
        cb[i] = uint8_t(std::clamp<int16_t>(value, 0, 255));
    }
}

bool NV12Renderer::Render(const NV12Frame& frame, int width, int height, uint8_t* argb, int argbStride) {
    if (!frame.bytes || width <= 0 || height <= 0 || argb == nullptr || argbStride < width * 4) return false;
    const int sourceWidth = int(frame.width);
    const int sourceHeight = int(frame.height);
    const int pitch = int(frame.pitch);
    // Rounded up so that an odd last column or row keeps its chroma sample: 5 pixels need 3.
    const int chromaWidth = (sourceWidth + 1) / 2;
    const int chromaHeight = (sourceHeight + 1) / 2;
    const size_t chromaBytes = size_t(chromaWidth) * size_t(chromaHeight);
    if (!Fit(u_, chromaBytes) || !Fit(v_, chromaBytes)) return false;
    libyuv::SplitUVPlane(frame.Chroma(), pitch, u_.data(), chromaWidth, v_.data(), chromaWidth, chromaWidth,
                         chromaHeight);

    const uint8_t* y = frame.Luma();
    uint8_t* u = u_.data();
    const uint8_t* v = v_.data();
    int yStride = pitch;
    int uvStride = chromaWidth;
    // At the source's own size, luma is read straight from the frame without a copy.
    if (width != sourceWidth || height != sourceHeight) {
        const int outChromaWidth = (width + 1) / 2;
        const int outChromaHeight = (height + 1) / 2;
        const size_t outChromaBytes = size_t(outChromaWidth) * size_t(outChromaHeight);
        if (!Fit(scaledY_, size_t(width) * size_t(height)) || !Fit(scaledU_, outChromaBytes) ||
            !Fit(scaledV_, outChromaBytes)) {
            return false;
        }
        lumaScaler_.Scale(y, pitch, sourceWidth, sourceHeight, scaledY_.data(), width, width, height);
        // Chroma has a scaler apart from luma's because each remembers one pair of widths; sharing
        // one would rebuild the plan twice per frame. Cb and Cr have equal widths and can share.
        chromaScaler_.Scale(u, chromaWidth, chromaWidth, chromaHeight, scaledU_.data(), outChromaWidth, outChromaWidth,
                            outChromaHeight);
        chromaScaler_.Scale(v, chromaWidth, chromaWidth, chromaHeight, scaledV_.data(), outChromaWidth, outChromaWidth,
                            outChromaHeight);
        y = scaledY_.data();
        u = scaledU_.data();
        v = scaledV_.data();
        yStride = width;
        uvStride = outChromaWidth;
    }
    // Follows the scaling, so it touches just the samples to be shown. u is u_ or scaledU_ here,
    // so the frame stays unchanged and can be rendered again.
    CorrectBlue(u, size_t(uvStride) * size_t((height + 1) / 2));
    return libyuv::I420ToARGBMatrix(y, yStride, u, uvStride, v, uvStride, argb, argbStride, &libyuv::kYuvH709Constants,
                                    width, height) == 0;
}

}  // namespace zq::app
