#include "Platform.h"

namespace zq {
namespace {

// Never destroyed at exit: a hot-plug worker still running when the process
// ends stops against a live host (static destruction order would otherwise
// free the host first).
Platform*& PlatformSlot() {
    static Platform* platform = nullptr;
    return platform;
}

}  // namespace

Platform& CurrentPlatform() {
    Platform*& slot = PlatformSlot();
    if (slot == nullptr) slot = MakeLinuxPlatform().release();
    return *slot;
}

void InstallPlatform(std::unique_ptr<Platform> platform) {
    Platform*& slot = PlatformSlot();
    delete slot;
    slot = platform.release();
}

}  // namespace zq
