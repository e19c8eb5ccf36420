// The test pattern a simulated channel captures: eight vertical 75% colour
// bars (white, yellow, cyan, green, magenta, red, blue, black; bar = x * 8 /
// width) under a counter strip. The strip covers the top max(1, height / 16)
// rows and shows the frame number in binary, most significant bit first, in
// 32 cells across the width (cell = x * 32 / width): 100% white for a 1 bit,
// black for a 0 bit.
//
// YUV values are BT.601 limited range (bars 75%: Y 180,168,145,133,63,51,28,16;
// strip white Y 235). Subsampled chroma takes the colour of the top-left pixel
// of its block.
#pragma once

#include <cstdint>

namespace zq::virt {

struct FrameLayout {
    uint32_t format;
    int32_t width;
    int32_t height;
    uint32_t stride;
    uint32_t bufferSize;
};

constexpr int32_t kMaxFrameDimension = 4096;

// 0 when a frame of this layout fits its buffer and the format is known,
// else EINVAL; `*bytes` receives the extent the frame occupies.
int CheckFrameLayout(const FrameLayout& layout, uint64_t* bytes);
// Draws the frame; the layout must have passed CheckFrameLayout.
void DrawTestPattern(const FrameLayout& layout, uint32_t frameNumber, uint8_t* buffer);

}  // namespace zq::virt
