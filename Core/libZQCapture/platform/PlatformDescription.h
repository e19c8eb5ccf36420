// The text that names a platform for ZQSelectPlatform: "linux", or
// "virtual[:KEY=N[,KEY=N...]]" describing the simulated set.
#pragma once

#include <optional>

namespace zq {

struct VirtualHardware {
    int orvikCards = 0;   // cards of two "Orvik" channels, 0-16
    int sudraCards = 0;   // cards of one "Sudra" channel, 0-16
    int pellanDevices = 0;  // USB devices, 0-64
};

struct PlatformDescription {
    bool isVirtual = false;
    VirtualHardware hardware;
};

// Null for an unknown name or a malformed description: an unknown or
// repeated key, a missing or non-decimal number, a number out of its range,
// an empty item.
std::optional<PlatformDescription> ParsePlatformDescription(const char* text);

}  // namespace zq
