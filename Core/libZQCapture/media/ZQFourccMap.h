// The library's FOURCCs and the pixel formats the host's video output
// delivers them as (on Linux, V4L2 pixel formats).
#pragma once

#include <cstdint>
#include <span>

namespace zq::media {

struct FourccPair {
    uint32_t fourcc;
    uint32_t platformFormat;
};

extern const FourccPair g_fourccMap[6];

// The platform format of the first pair with `fourcc`; 0 when not listed.
uint32_t PlatformFormatOfFourcc(uint32_t fourcc);

// For each platform format in order, the FOURCC of the first pair with it:
// writes at most `capacity` of them (none for a negative capacity or a null
// array) and returns how many were found, however many fit.
int32_t ListSupportedFourccs(std::span<const uint32_t> platformFormats, uint32_t* fourccs, int32_t capacity);

}  // namespace zq::media
