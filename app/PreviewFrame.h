// The preview's frames: each delivered frame is copied once into a new NV12
// buffer, which the view later scales to its size and converts to RGB.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PlaneScaler.h"

namespace zq::app {

// Bi-planar 4:2:0: `height` luma rows, then (height + 1) / 2 rows of
// interleaved Cb, Cr; both planes `pitch` bytes per row (width rounded up to
// even, so every chroma row holds whole pairs).
struct NV12Frame {
    static constexpr uint32_t kMaxDimension = 16384;

    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;
    uint64_t sequence = 0;
    std::unique_ptr<uint8_t[]> bytes;

    uint8_t* Luma() const { return bytes.get(); }
    uint8_t* Chroma() const { return bytes.get() + size_t(pitch) * height; }
    uint32_t ChromaRows() const { return (height + 1) / 2; }

    // Null for a size of 0 or above kMaxDimension, or without memory.
    static std::unique_ptr<NV12Frame> Create(uint32_t width, uint32_t height);
};

// Copies a delivered frame: `height` luma rows of `stride` bytes, the chroma
// rows right after them. One block copy per plane when the strides match,
// else `width` bytes per row. Null, without reading `data`, when the frame
// cannot hold that (fewer than height x stride x 3 / 2 bytes, a stride below
// the width) or memory runs out.
std::unique_ptr<NV12Frame> CopyCaptureFrame(const uint8_t* data, int64_t size, int64_t stride, uint32_t width,
                                            uint32_t height);

// Scales a frame to the view's size plane by plane and converts it once,
// with the BT.709 video-range matrix, into 32-bit pixels (B, G, R, A in
// memory: Qt's RGB32). Keeps its scratch planes between frames.
class NV12Renderer {
public:
    bool Render(const NV12Frame& frame, int width, int height, uint8_t* argb, int argbStride);

private:
    static bool Fit(std::vector<uint8_t>& buffer, size_t size);
    static void CorrectBlue(uint8_t* cb, size_t size);

    std::vector<uint8_t> u_, v_, scaledY_, scaledU_, scaledV_;
    PlaneScaler lumaScaler_;
    PlaneScaler chromaScaler_;
};

}  // namespace zq::app
