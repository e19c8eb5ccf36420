#include "Platform.h"
#include "PlatformFactories.h"

namespace zq {

std::unique_ptr<Platform> MakeLinuxPlatform() {
    return std::make_unique<Platform>(MakeLibusbHost(), MakeLinuxDriverHost());
}

}  // namespace zq
