// What the fuzz targets assert beyond the sanitizers: a broken promise of
// the code under test aborts, so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zqfuzz {

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

}  // namespace zqfuzz

#define FUZZ_CHECK(condition)                                                   \
    do {                                                                        \
        if (!(condition)) ::zqfuzz::CheckFailed(#condition, __FILE__, __LINE__); \
    } while (0)
