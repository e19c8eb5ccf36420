// Constructors of the platform implementations.
#pragma once

#include <memory>

#include "DriverHost.h"
#include "Platform.h"
#include "PlatformDescription.h"
#include "UsbHost.h"

namespace zq {

std::unique_ptr<UsbHost> MakeLibusbHost();
std::unique_ptr<DriverHost> MakeLinuxDriverHost();

// Simulated hardware: `pellanDevices` USB devices offering all four audio
// inputs; `orvikCards` cards of two "Orvik" channels and `sudraCards` cards
// of one "Sudra" channel.
std::unique_ptr<UsbHost> MakeVirtualUsbHost(int pellanDevices);
std::unique_ptr<DriverHost> MakeVirtualDriverHost(int orvikCards, int sudraCards);

// The simulated hardware with the media devices of its channels.
std::unique_ptr<Platform> MakeVirtualPlatform(const VirtualHardware& hardware);

// The platform a description names.
std::unique_ptr<Platform> MakePlatform(const PlatformDescription& description);

}  // namespace zq
