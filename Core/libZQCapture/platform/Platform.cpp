#include "Platform.h"

namespace zq {
namespace {

std::unique_ptr<Platform>& PlatformSlot() {
    static std::unique_ptr<Platform> platform;
    return platform;
}

}  // namespace

Platform& CurrentPlatform() {
    auto& slot = PlatformSlot();
    if (!slot) slot = MakeLinuxPlatform();
    return *slot;
}

void InstallPlatform(std::unique_ptr<Platform> platform) { PlatformSlot() = std::move(platform); }

}  // namespace zq
