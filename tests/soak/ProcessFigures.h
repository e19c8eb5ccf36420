// What the soak runs watch of their own process: open descriptors, threads,
// resident memory and the heap in use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zq::soak {

struct ProcessFigures {
    int descriptors = 0;
    int threads = 0;
    int64_t residentKiB = 0;
    int64_t heapKiB = -1;  // -1 where the allocator cannot tell (under a sanitizer)
};

ProcessFigures ReadProcessFigures();

// A joined thread can stay listed for a moment while the kernel reaps it:
// reads again until descriptors and threads are back at `expected`, for at
// most `limit`. Returns the last reading.
ProcessFigures SettledFigures(const ProcessFigures& expected, std::chrono::milliseconds limit);

// Least-squares slope of `values` against their index.
double Slope(const int64_t* values, size_t count);

std::string Describe(const ProcessFigures& figures);

}  // namespace zq::soak
