// Biased draws from the fuzzer's input. An exhausted input reads as zeros,
// which these turn into the ordinary case (success, the family's IDs), so a
// short input still walks the main path.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

namespace zqfuzz {

// True except about one time in `oneIn`.
inline bool Mostly(FuzzedDataProvider& data, unsigned oneIn = 8) {
    return data.ConsumeIntegral<uint8_t>() % oneIn != oneIn - 1;
}

// True about one time in `oneIn`.
inline bool Rarely(FuzzedDataProvider& data, unsigned oneIn = 8) { return !Mostly(data, oneIn); }

// Bytes that may hold NULs and need not be UTF-8, at most `maxBytes`.
inline std::string RawText(FuzzedDataProvider& data, size_t maxBytes) {
    return data.ConsumeBytesAsString(data.ConsumeIntegralInRange<size_t>(0, maxBytes));
}

}  // namespace zqfuzz
