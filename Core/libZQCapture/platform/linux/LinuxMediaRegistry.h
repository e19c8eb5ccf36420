// The host's media devices on Linux: V4L2 capture nodes as video devices,
// PulseAudio sources as audio devices (no muxed devices), and the USB
// devices of sysfs for the USB walk.
#pragma once

#include <memory>

#include "MediaRegistry.h"

namespace zq {

std::unique_ptr<MediaRegistry> MakeLinuxMediaRegistry();

}  // namespace zq
