// What the fuzz targets assert beyond the sanitizers: a broken promise of
// the code under test aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zqfuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

// Output a terminal shows as it stands: line feeds, no other control byte
// (an ESC from a device name could steer the user's terminal).
inline bool TerminalSafe(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n'; });
}

}  // namespace zqfuzz

#define FUZZ_CHECK(condition)                                                   \
    do {                                                                        \
        if (!(condition)) ::zqfuzz::CheckFailed(#condition, __FILE__, __LINE__); \
    } while (0)
