/*
 * Scales an 8-bit plane by blending two source rows into a scratch row and then filtering that row
 * horizontally. Plan works out the horizontal filter for a pair of widths and keeps it until the
 * widths change, so repeated frames of one size pay for it once. ScaleRow applies the plan, with
 * shuffles for whole groups of eight outputs and plain arithmetic for the rest. Scale hands the
 * whole plane to libyuv when the plan has no shuffles or the height shrinks by more than two. The
 * plan and scratch row are members, so one scaler must not serve two threads at once.
 */
#include "PlaneScaler.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZQ_HAVE_SSSE3_PATH 1
#endif

namespace zq::app {
namespace {

constexpr int kGroup = 8;      // outputs per shuffle
constexpr int kWindow = 16;    // source bytes one shuffle can reach
constexpr int kWeightOne = 128;

bool CpuHasSsse3() {
#ifdef ZQ_HAVE_SSSE3_PATH
    return __builtin_cpu_supports("ssse3");
#else
    return false;
#endif
}

#ifdef ZQ_HAVE_SSSE3_PATH
// The target attribute allows SSSE3 in this function alone, so it may run only after CpuHasSsse3
// has said yes. Groups arrive as raw bytes: pick at offset 0, weight at 16, base at 32. Reordering
// Group's fields breaks these offsets even if its size stays 48.
__attribute__((target("ssse3"))) void ShuffleRow(const uint8_t* src, uint8_t* dst, const void* groups, size_t count) {
    const __m128i round = _mm_set1_epi16(kWeightOne / 2);
    const auto* group = static_cast<const uint8_t*>(groups);
    constexpr size_t kStride = 48;  // sizeof(Group), checked below
    for (size_t g = 0; g < count; ++g, group += kStride, dst += kGroup) {
        int32_t base;
        __builtin_memcpy(&base, group + 32, sizeof base);
        const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + base));
        const __m128i pairs = _mm_shuffle_epi8(window, _mm_load_si128(reinterpret_cast<const __m128i*>(group)));
        // Multiplies unsigned pixels by signed weights and adds each pair. The largest sum, 255 *
        // 128 = 32640, plus 64 for rounding still fits a signed 16-bit lane, so nothing saturates.
        __m128i sums = _mm_maddubs_epi16(pairs, _mm_load_si128(reinterpret_cast<const __m128i*>(group + 16)));
        sums = _mm_srli_epi16(_mm_add_epi16(sums, round), 7);
        // Stores just the low eight bytes, one group of outputs, so the write never runs past the
        // group.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(sums, sums));
    }
}
#endif

}  // namespace

bool PlaneScaler::Plan(int srcWidth, int dstWidth) {
    if (srcWidth == plannedSrc_ && dstWidth == plannedDst_) return true;
    // Forgetting the old widths first means a failed allocation cannot leave a half-built plan
    // that matches a later call.
    plannedSrc_ = plannedDst_ = 0;
    try {
        taps_.assign(size_t(dstWidth), Tap{});
        const double ratio = double(srcWidth) / dstWidth;
        for (int x = 0; x < dstWidth; ++x) {
            // Pixel centres are aligned and the ends clamped. From 4 to 8 pixels the ratio is 0.5:
            // output 0 lands at -0.25 and is clamped to 0, output 1 lands at 0.25 and blends
            // pixels 0 and 1 with weight 32 on the second.
            const double at = std::clamp((x + 0.5) * ratio - 0.5, 0.0, double(srcWidth - 1));
            const int first = std::min(int(at), srcWidth - 1);
            const int weight = int(std::lround((at - first) * kWeightOne));
            // A whole weight on the second pixel is the next pixel alone.
            if (weight == kWeightOne) {
                taps_[size_t(x)] = {first + 1, first + 1, 0};
            } else {
                taps_[size_t(x)] = {first, std::min(first + 1, srcWidth - 1), weight};
            }
        }
        groups_.clear();
        // Each shuffle loads 16 source bytes, so a shorter row would be read past its end.
        shuffles_ = CpuHasSsse3() && srcWidth >= kWindow;
        for (int g = 0; shuffles_ && g + kGroup <= dstWidth; g += kGroup) {
            // The window stays inside the row: the last ones move left.
            const int base = std::min(taps_[size_t(g)].first, srcWidth - kWindow);
            Group group{};
            group.base = base;
            for (int i = 0; i < kGroup; ++i) {
                const Tap& tap = taps_[size_t(g + i)];
                // A single group whose taps span more than the window rules out shuffling for the
                // whole row. Halving just fits: eight outputs use source offsets 0 to 15.
                if (tap.second - base >= kWindow) {
                    shuffles_ = false;
                    break;
                }
                // Weights are signed bytes: a pair of halves stands for a lone pixel.
                const bool alone = tap.weight == 0;
                group.pick[2 * i] = uint8_t(tap.first - base);
                group.pick[2 * i + 1] = uint8_t((alone ? tap.first : tap.second) - base);
                // 128 does not fit a signed byte, so a lone pixel is picked twice with weight 64
                // each.
                group.weight[2 * i] = int8_t(alone ? kWeightOne / 2 : kWeightOne - tap.weight);
                group.weight[2 * i + 1] = int8_t(alone ? kWeightOne / 2 : tap.weight);
            }
            groups_.push_back(group);
        }
        if (!shuffles_) groups_.clear();
    } catch (const std::bad_alloc&) {
        return false;
    }
    plannedSrc_ = srcWidth;
    plannedDst_ = dstWidth;
    return true;
}

void PlaneScaler::ScaleRow(const uint8_t* src, int srcWidth, uint8_t* dst, int dstWidth) {
    // If the plan cannot be allocated, dst is left as it was.
    if (!Plan(srcWidth, dstWidth)) return;
    int done = 0;
#ifdef ZQ_HAVE_SSSE3_PATH
    static_assert(sizeof(Group) == 48);
    if (shuffles_) {
        ShuffleRow(src, dst, groups_.data(), groups_.size());
        done = int(groups_.size()) * kGroup;
    }
#endif
    // Finishes what the groups left: a width of 20 has two groups, so outputs 16 to 19 are done
    // here. Rounding matches the shuffles: pixels 10 and 20 with weight 32 give (960 + 640 + 64) /
    // 128 = 13.
    for (int x = done; x < dstWidth; ++x) {
        const Tap& tap = taps_[size_t(x)];
        dst[x] = uint8_t((src[tap.first] * (kWeightOne - tap.weight) + src[tap.second] * tap.weight + kWeightOne / 2) /
                         kWeightOne);
    }
}

void PlaneScaler::Scale(const uint8_t* src, int srcStride, int srcWidth, int srcHeight, uint8_t* dst, int dstStride,
                        int dstWidth, int dstHeight) {
    const bool planned = Plan(srcWidth, dstWidth);
    // Blending two rows would skip source rows when shrinking by more than two, for example 1080
    // to 500; the box filter averages them instead.
    if (!planned || !shuffles_ || srcHeight > 2 * dstHeight) {
        libyuv::ScalePlane(src, srcStride, srcWidth, srcHeight, dst, dstStride, dstWidth, dstHeight,
                           libyuv::kFilterBox);
        return;
    }
    try {
        if (row_.size() < size_t(srcWidth)) row_.resize(size_t(srcWidth));
    } catch (const std::bad_alloc&) {
        return;
    }
    const double ratio = double(srcHeight) / dstHeight;
    for (int y = 0; y < dstHeight; ++y) {
        const double at = std::clamp((y + 0.5) * ratio - 0.5, 0.0, double(srcHeight - 1));
        const int first = std::min(int(at), srcHeight - 1);
        const int second = std::min(first + 1, srcHeight - 1);
        // Vertical weights are out of 256, the scale InterpolatePlane takes. Rounding can reach
        // 256, which means the second row alone, and 0 means the first; both are read in place
        // without using row_.
        const int fraction = int(std::lround((at - first) * 256));
        const uint8_t* rowSource = src + size_t(first) * size_t(srcStride);
        if (fraction >= 256) {
            rowSource = src + size_t(second) * size_t(srcStride);
        } else if (fraction > 0) {
            libyuv::InterpolatePlane(rowSource, srcStride, src + size_t(second) * size_t(srcStride), srcStride,
                                     row_.data(), srcWidth, srcWidth, 1, fraction);
            rowSource = row_.data();
        }
        ScaleRow(rowSource, srcWidth, dst + size_t(y) * size_t(dstStride), dstWidth);
    }
}

}  // namespace zq::app
