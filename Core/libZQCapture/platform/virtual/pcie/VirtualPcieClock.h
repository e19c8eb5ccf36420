// A card's device clock: the host's monotonic clock plus an offset, in
// 100-nanosecond units. Setting it moves the offset; regulating pulls it
// toward a reference by at most kMaxRegulationStep per call, as a clock
// discipline loop would, so a noisy reference cannot make it jump.
// Device time is kept within 0 to kMaxTime (about 14,600 years), as a
// 63-bit hardware counter would: times outside are refused, so the offset,
// the clock reading and every deadline difference fit in 64 bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "VirtualPcieRecords.h"

namespace zq::virt {

class VirtualPcieClock {
public:
    static constexpr int64_t kMaxRegulationStep = kDeviceTimeUnitsPerSecond / 1000;  // 1 ms
    static constexpr int64_t kMaxTime = int64_t{1} << 62;

    static constexpr bool InRange(int64_t time) { return time >= 0 && time <= kMaxTime; }

    static int64_t HostNow() {
        using Units = std::chrono::duration<int64_t, std::ratio<1, kDeviceTimeUnitsPerSecond>>;
        return std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    int64_t Now() const { return HostNow() + offset_.load(); }
    // `time` and `reference` are InRange.
    void Set(int64_t time) { offset_.store(time - HostNow()); }
    void Regulate(int64_t reference) {
        const int64_t step = std::clamp(reference - Now(), -kMaxRegulationStep, kMaxRegulationStep);
        offset_.fetch_add(step);
    }

private:
    std::atomic<int64_t> offset_{0};
};

}  // namespace zq::virt
