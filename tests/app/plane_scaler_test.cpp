// The preview's plane scaler against plain bilinear sampling at the same
// centre-aligned positions, on noise, so that a wrong shuffle index or a
// misplaced window shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "PlaneScaler.h"

namespace zq::app {
namespace {

// The fixed seed gives the same bytes on each run, so a failure can be repeated. The distribution
// draws ints because the standard does not define it for 8-bit types.
std::vector<uint8_t> Noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = uint8_t(byte(random));
    return bytes;
}

// Maps the centre of output pixel x into the source row and weighs its two neighbours. For 1920 to
// 1024 and x = 0 that is 0.5 * 1.875 - 0.5 = 0.4375: 0.5625 of pixel 0 plus 0.4375 of pixel 1.
double Sample(const std::vector<uint8_t>& row, int width, int x, int outWidth) {
    const double at = std::clamp((x + 0.5) * width / outWidth - 0.5, 0.0, double(width - 1));
    const int first = int(at);
    // At the right edge `first` can already be the last pixel; its neighbour is then itself, not a
    // byte past the row.
    const int second = std::min(first + 1, width - 1);
    return row[size_t(first)] * (1 - (at - first)) + row[size_t(second)] * (at - first);
}

struct RowCase {
    int from, to;
    bool shuffles;  // on a processor that has them
};

class PlaneScalerRowTest : public testing::TestWithParam<RowCase> {};

TEST_P(PlaneScalerRowTest, MatchesBilinearSampling) {
    const RowCase& c = GetParam();
    const std::vector<uint8_t> row = Noise(size_t(c.from), unsigned(c.from * 7 + c.to));
    // One byte more than the row needs, holding a marker that must survive the call.
    std::vector<uint8_t> out(size_t(c.to) + 1, 0xEE);
    PlaneScaler scaler;
    scaler.ScaleRow(row.data(), c.from, out.data(), c.to);
    // Without SSSE3 the expected flag does not apply, but the pixels are still compared.
    if (__builtin_cpu_supports("ssse3")) {
        EXPECT_EQ(scaler.UsesShuffles(), c.shuffles);
    }
    for (int x = 0; x < c.to; ++x) {
        // Weights in 128ths: half a level of weight error on noise, half of rounding.
        ASSERT_NEAR(out[size_t(x)], Sample(row, c.from, x, c.to), 1.5) << "x " << x;
    }
    EXPECT_EQ(out[size_t(c.to)], 0xEE) << "wrote past the row";
}

INSTANTIATE_TEST_SUITE_P(Ratios, PlaneScalerRowTest,
                         testing::Values(RowCase{1920, 1024, true}, RowCase{1920, 1001, true},
                                         RowCase{960, 512, true}, RowCase{17, 16, true},
                                         RowCase{640, 1280, true}, RowCase{1920, 960, true},
                                         RowCase{1920, 600, false}, RowCase{8, 5, false}),
                         [](const testing::TestParamInfo<RowCase>& param) {
                             // Test names may hold only letters, digits and underscores, hence
                             // 1920_to_1024.
                             return std::to_string(param.param.from) + "_to_" + std::to_string(param.param.to);
                         });

TEST(PlaneScalerTest, WholePlaneMatchesBilinearSampling) {
    constexpr int kFromW = 320, kFromH = 180, kToW = 171, kToH = 97;
    const std::vector<uint8_t> plane = Noise(size_t(kFromW) * kFromH, 3);
    std::vector<uint8_t> out(size_t(kToW) * kToH);
    PlaneScaler scaler;
    scaler.Scale(plane.data(), kFromW, kFromW, kFromH, out.data(), kToW, kToW, kToH);
    for (int y = 0; y < kToH; ++y) {
        // The same centre mapping for rows: y = 0 lands at 0.5 * 180 / 97 - 0.5 = 0.428, between
        // rows 0 and 1.
        const double at = std::clamp((y + 0.5) * kFromH / kToH - 0.5, 0.0, double(kFromH - 1));
        const int first = int(at);
        const int second = std::min(first + 1, kFromH - 1);
        const std::vector<uint8_t> top(plane.begin() + first * kFromW, plane.begin() + (first + 1) * kFromW);
        const std::vector<uint8_t> bottom(plane.begin() + second * kFromW, plane.begin() + (second + 1) * kFromW);
        for (int x = 0; x < kToW; ++x) {
            const double want =
                Sample(top, kFromW, x, kToW) * (1 - (at - first)) + Sample(bottom, kFromW, x, kToW) * (at - first);
            // Wider than the single row's 1.5, because errors from both directions add up here.
            ASSERT_NEAR(out[size_t(y) * kToW + size_t(x)], want, 2.01) << x << ", " << y;
        }
    }
}

}  // namespace
}  // namespace zq::app
