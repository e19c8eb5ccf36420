// Faults injected into the simulated hardware while it captures: a USB
// device pulled out mid-operation, a PCIe channel whose driver calls fail, a
// camera that stops delivering, signal loss and a new source size
// mid-stream, the sound server going away. Every call must return its result
// within a bounded time, no callback may arrive after a destroy returned, and
// capture must resume once the device is back. Prints one row per call.
#pragma once

#include "SoakCaptures.h"

namespace zq::soak {

// Needs the library initialised on "virtual:orvik=1,sudra=1,pellan=2".
bool RunFaults(ProbePool& probes);

}  // namespace zq::soak
