#include "PlatformFactories.h"

namespace zq {

std::unique_ptr<Platform> MakePlatform(const PlatformDescription& description) {
    if (!description.isVirtual) return MakeLinuxPlatform();
    const VirtualHardware& hardware = description.hardware;
    return std::make_unique<Platform>(MakeVirtualUsbHost(hardware.pellanDevices),
                                      MakeVirtualDriverHost(hardware.orvikCards, hardware.sudraCards));
}

}  // namespace zq
