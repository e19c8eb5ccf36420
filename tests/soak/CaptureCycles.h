// Cycles of the whole capture life on every simulated channel: the device
// list refreshed, each channel opened, a video and an audio capture started
// on it, run until each has delivered, destroyed, the channel closed. After
// every cycle descriptors and threads must be back at their count before the
// first, and the heap in use must stay flat.
#pragma once

#include <chrono>
#include <cstdint>

#include "SoakCaptures.h"

namespace zq::soak {

struct CycleOptions {
    int64_t cycles = 1000;
    std::chrono::seconds atLeast{0};  // go on past `cycles` until this much time has passed
};

// Prints its figures; false on any failure (each one is printed).
bool RunCaptureCycles(const CycleOptions& options, ProbePool& probes);

}  // namespace zq::soak
