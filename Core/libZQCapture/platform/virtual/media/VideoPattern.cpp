/*
 * Draws the fixed part of the picture into each buffer when the size is set, then hands the
 * buffers out in turn and repaints only the box. Each buffer remembers where its own box is, since
 * it was last painted a whole round earlier. A successful Prepare has to come before Next, which
 * does not check for an empty ring.
 */
#include "VideoPattern.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zq {
namespace {

constexpr int32_t kMaxDimension = 8192;
constexpr int32_t kMinHeight = 8;

void PutPair(uint8_t* at, YCbCr left, YCbCr right) {
    at[0] = left.y;
    at[1] = left.cb;
    at[2] = right.y;
    at[3] = left.cr;
}

}  // namespace

// At 1920x1080 the side is 135, the width 134, the bars end at row 810 and the top is 877. There
// are 1787 left positions: frame 223 is at 1784, and frame 224 wraps from 1792 to 5, made even as
// 4.
BoxGeometry PatternRing::Box(uint64_t frameNumber, int32_t width, int32_t height) {
    const int32_t side = std::max<int32_t>(2, height / 8);
    const int32_t boxWidth = std::min(side & ~1, width & ~1);
    const int32_t barsHeight = BarsHeight(height);
    const int32_t top = barsHeight + (height - barsHeight - side) / 2;
    const auto travel = uint64_t(width - boxWidth + 1);
    const auto left = int32_t((frameNumber * kBoxStepPixels) % travel) & ~1;
    return {left, top, boxWidth, side};
}

bool PatternRing::Prepare(int32_t width, int32_t height) {
    if (width == width_ && height == height_ && !buffers_.empty()) return true;
    // YUYV stores pixels in pairs, hence the even width. The minimum height keeps the box inside
    // the frame: at height 4 its two rows would start at row 3 and run past the end.
    if (width < 2 || width % 2 != 0 || width > kMaxDimension || height < kMinHeight || height > kMaxDimension) {
        return false;
    }
    buffers_.clear();
    // Set before drawing, because DrawBars and FillRect take their row pitch from width_.
    width_ = width;
    height_ = height;
    try {
        std::vector<Buffer> buffers(kDepth);
        for (Buffer& b : buffers) {
            b.bytes.resize(size_t(width) * 2 * size_t(height));
            DrawBars(b.bytes);
            FillRect(b.bytes, {0, BarsHeight(height), width, height - BarsHeight(height)}, kPatternBlack);
        }
        buffers_ = std::move(buffers);
        next_ = 0;
        return true;
    } catch (const std::bad_alloc&) {
        buffers_.clear();
        width_ = height_ = 0;
        return false;
    }
}

std::span<const uint8_t> PatternRing::Next(uint64_t frameNumber) {
    Buffer& buffer = buffers_[next_];
    next_ = (next_ + 1) % buffers_.size();
    const BoxGeometry box = Box(frameNumber, width_, height_);
    if (buffer.boxLeft != box.left) {
        // Erased before the new box is drawn, as the two may overlap. Top and size depend only on
        // the frame size, so the left edge is all there is to remember.
        if (buffer.boxLeft >= 0) FillRect(buffer.bytes, {buffer.boxLeft, box.top, box.width, box.height}, kPatternBlack);
        FillRect(buffer.bytes, box, kPatternWhite);
        buffer.boxLeft = box.left;
    }
    return buffer.bytes;
}

void PatternRing::DrawBars(std::vector<uint8_t>& frame) const {
    const auto pitch = size_t(BytesPerRow());
    uint8_t* row = frame.data();
    for (int32_t x = 0; x < width_; x += 2) {
        // A pair takes the colour of its left pixel's bar for Cb and Cr.
        const YCbCr& left = kColourBars[size_t(x) * kColourBars.size() / size_t(width_)];
        const YCbCr& right = kColourBars[size_t(x + 1) * kColourBars.size() / size_t(width_)];
        PutPair(row + size_t(x) * 2, left, right);
    }
    for (int32_t y = 1; y < BarsHeight(height_); ++y) std::memcpy(row + size_t(y) * pitch, row, pitch);
}

void PatternRing::FillRect(std::vector<uint8_t>& frame, const BoxGeometry& rect, YCbCr colour) const {
    const auto pitch = size_t(BytesPerRow());
    uint8_t* first = frame.data() + size_t(rect.top) * pitch + size_t(rect.left) * 2;
    for (int32_t x = 0; x < rect.width; x += 2) PutPair(first + size_t(x) * 2, colour, colour);
    for (int32_t y = 1; y < rect.height; ++y) {
        std::memcpy(first + size_t(y) * pitch, first, size_t(rect.width) * 2);
    }
}

}  // namespace zq
