// One simulated card: identity, the device clock and flash its channels
// share, and its presence on the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "VirtualPcieClock.h"
#include "VirtualPcieFlash.h"

namespace zq::virt {

enum class CardFamily : uint8_t { kOrvik = 1, kSudra = 2 };

struct VirtualPcieCard {
    VirtualPcieCard(uint8_t boardIndex, CardFamily cardFamily);

    const uint8_t index;
    const CardFamily family;
    const int channelCount;
    const std::string familyName;
    const std::string productName;
    const std::string serial;  // 13 characters
    const std::shared_ptr<VirtualPcieClock> clock = std::make_shared<VirtualPcieClock>();
    VirtualPcieFlash flash;
    std::atomic<uint32_t> temperature{450};  // tenths of a degree Celsius
    std::atomic<bool> present{true};
    std::atomic<uint32_t> generation{0};  // grows on every re-plug
};

}  // namespace zq::virt
