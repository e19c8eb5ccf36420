// The simulated cameras' picture, in YUYV with BT.709 limited-range values:
// eight 75% colour bars over the top three quarters and a white box moving
// across black in the bottom quarter. Frames come from a small ring of
// buffers, as from a device's DMA buffers: the bars are drawn once per
// format, each frame only moves the box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zq {

struct YCbCr {
    uint8_t y;
    uint8_t cb;
    uint8_t cr;
};

// Left to right: white, yellow, cyan, green, magenta, red, blue, black.
inline constexpr std::array<YCbCr, 8> kColourBars = {{
    {180, 128, 128},
    {168, 44, 136},
    {145, 147, 44},
    {133, 63, 52},
    {63, 193, 204},
    {51, 109, 212},
    {28, 212, 120},
    {16, 128, 128},
}};
inline constexpr YCbCr kPatternBlack{16, 128, 128};
inline constexpr YCbCr kPatternWhite{235, 128, 128};

struct BoxGeometry {
    int32_t left;
    int32_t top;
    int32_t width;  // even, so the box covers whole YUYV pixel pairs
    int32_t height;
};

class PatternRing {
public:
    static constexpr size_t kDepth = 4;
    static constexpr int32_t kBoxStepPixels = 8;  // per frame

    // Makes the ring for one frame size; a ring already of that size is kept
    // as it is. False when the size is unusable or memory runs out.
    bool Prepare(int32_t width, int32_t height);
    // The next buffer of the ring with the box where frame `frameNumber`
    // has it. Valid until the ring comes round to it again.
    std::span<const uint8_t> Next(uint64_t frameNumber);

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    int32_t BytesPerRow() const { return width_ * 2; }

    static int32_t BarsHeight(int32_t height) { return height / 4 * 3; }
    static BoxGeometry Box(uint64_t frameNumber, int32_t width, int32_t height);

private:
    struct Buffer {
        std::vector<uint8_t> bytes;
        int32_t boxLeft = -1;  // where the box is drawn, -1 for nowhere
    };

    void DrawBars(std::vector<uint8_t>& frame) const;
    void FillRect(std::vector<uint8_t>& frame, const BoxGeometry& rect, YCbCr colour) const;

    std::vector<Buffer> buffers_;
    size_t next_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

}  // namespace zq
