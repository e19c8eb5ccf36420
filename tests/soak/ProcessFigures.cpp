/*
 * Reads the process's own figures from Linux's /proc and from glibc's allocator, and puts them in
 * a form that can be compared. ReadProcessFigures takes a single reading, and SettledFigures
 * repeats it until the counts match or time runs out. Slope and Describe turn readings into a
 * trend and a line of text. Nothing is kept between calls.
 */
#include "ProcessFigures.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace zq::soak {
namespace {

// Uses the error-code overloads, so a directory that cannot be read ends the count early, at 0 if
// it does not open, where the others would throw.
int Entries(const char* directory) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        ++count;
    }
    return count;
}

// The sanitizers' allocators keep the heap to themselves: mallinfo2 tells
// nothing there.
bool UnderSanitizerAllocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // GCC defines these macros itself; Clang is asked through __has_feature below.
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace

ProcessFigures ReadProcessFigures() {
    ProcessFigures figures;
    // The iterator's own descriptor is open while it counts.
    figures.descriptors = Entries("/proc/self/fd") - 1;
    figures.threads = Entries("/proc/self/task");
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    // statm counts in pages: with 4096-byte pages, 2500 resident pages are 10000 KiB.
    if (statm >> size >> resident) figures.residentKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
    if (!UnderSanitizerAllocator()) {
        const struct mallinfo2 heap = mallinfo2();
        figures.heapKiB = int64_t((heap.uordblks + heap.hblkhd) / 1024);  // arenas and mapped blocks
    }
    return figures;
}

ProcessFigures SettledFigures(const ProcessFigures& expected, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        ProcessFigures now = ReadProcessFigures();
        // Only the two counts are waited for; memory is whatever the last reading shows.
        const bool settled = now.descriptors == expected.descriptors && now.threads == expected.threads;
        if (settled || std::chrono::steady_clock::now() >= until) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

double Slope(const int64_t* values, size_t count) {
    // A single point has no slope, and the divisor below would be 0.
    if (count < 2) return 0;
    double sumX = 0, sumY = 0, sumXY = 0, sumXX = 0;
    for (size_t i = 0; i < count; ++i) {
        const double x = double(i), y = double(values[i]);
        sumX += x, sumY += y, sumXY += x * y, sumXX += x * x;
    }
    const double n = double(count);
    // For 10, 12, 14: (3 * 40 - 3 * 36) / (3 * 5 - 3 * 3) = 12 / 6 = 2 per step.
    return (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
}

std::string Describe(const ProcessFigures& f) {
    char text[160];
    // The temporary string lives until the whole call ends, so its c_str() stays valid while it is
    // printed.
    std::snprintf(text, sizeof text, "%d descriptors, %d threads, RSS %lld KiB, heap %s", f.descriptors, f.threads,
                  static_cast<long long>(f.residentKiB),
                  f.heapKiB < 0 ? "n/a" : (std::to_string(f.heapKiB) + " KiB").c_str());
    return text;
}

}  // namespace zq::soak
