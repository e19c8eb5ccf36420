#include "PlatformFactories.h"
#include "VirtualDriverHost.h"
#include "VirtualMedia.h"
#include "VirtualUsbHost.h"

namespace zq {

std::unique_ptr<Platform> MakeVirtualPlatform(const VirtualHardware& hardware) {
    auto usb = std::make_unique<VirtualUsbHost>();
    for (int i = 0; i < hardware.pellanDevices; ++i) usb->AddDevice(VirtualUsbHost::DefaultConfig(i));
    auto driver = std::make_unique<VirtualDriverHost>(hardware.orvikCards, hardware.sudraCards);
    // The media devices read the simulated hardware, which the platform keeps
    // alive longer than them.
    MediaHosts media = MakeVirtualMedia(*usb, *driver);
    return std::make_unique<Platform>(std::move(usb), std::move(driver), std::move(media));
}

}  // namespace zq
