/*
 * Assembles the Linux platform from its USB, driver and media hosts, handing ownership of all of
 * them to the result.
 */
#include "LinuxMediaRegistry.h"
#include "Platform.h"
#include "PlatformFactories.h"
#include "PulseAudioDeviceIO.h"
#include "V4L2VideoDeviceIO.h"

namespace zq {

std::unique_ptr<Platform> MakeLinuxPlatform() {
    MediaHosts media{MakeLinuxMediaRegistry(), MakeV4L2VideoDeviceIO(), MakePulseAudioDeviceIO()};
    return std::make_unique<Platform>(MakeLibusbHost(), MakeLinuxDriverHost(), std::move(media));
}

}  // namespace zq
