// Bilinear scaling of one 8-bit plane, centre-aligned, for the preview's
// fixed view size. The horizontal pass uses precomputed two-tap filters,
// eight outputs at a time with SSSE3 byte shuffles (libyuv's own column
// filter was the preview's largest cost); ratios it cannot cover (shrinking
// by more than two) and processors without SSSE3 go through libyuv.
#pragma once

#include <cstdint>
#include <vector>

namespace zq::app {

class PlaneScaler {
public:
    void Scale(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
               int dstWidth, int dstHeight);

    // The horizontal filter of one row, also for tests: output x samples the
    // source at (x + 0.5) * srcWidth / dstWidth - 0.5 between two pixels.
    void ScaleRow(const uint8_t* src, int srcWidth, uint8_t* dst, int dstWidth);
    bool UsesShuffles() const { return shuffles_; }

private:
    struct alignas(16) Group {
        uint8_t pick[16];   // source byte pairs relative to base
        int8_t weight[16];  // their weights, summing to 128 per pair
        int32_t base;
    };
    struct Tap {
        int32_t first;
        int32_t second;
        int32_t weight;  // of the second, out of 128
    };

    bool Plan(int srcWidth, int dstWidth);

    int plannedSrc_ = 0;
    int plannedDst_ = 0;
    bool shuffles_ = false;
    std::vector<Tap> taps_;
    std::vector<Group> groups_;
    std::vector<uint8_t> row_;
};

}  // namespace zq::app
