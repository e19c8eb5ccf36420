/*
 * Picks the simulated or Linux platform by the description's virtual flag.
 */
#include "PlatformFactories.h"

namespace zq {

std::unique_ptr<Platform> MakePlatform(const PlatformDescription& description) {
    return description.isVirtual ? MakeVirtualPlatform(description.hardware) : MakeLinuxPlatform();
}

}  // namespace zq
