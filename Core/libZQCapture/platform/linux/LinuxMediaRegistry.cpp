/*
 * Answers device queries by calling the V4L2, PulseAudio or sysfs listing for the kind asked for,
 * and keeps no state between calls.
 */
#include "LinuxMediaRegistry.h"

#include "PulseAudioDeviceIO.h"
#include "SysfsUsbDevices.h"
#include "V4L2Devices.h"

namespace zq {
namespace {

class LinuxMediaRegistry final : public MediaRegistry {
public:
    std::vector<MediaDevice> Devices(MediaType type) override {
        switch (type) {
            case MediaType::kVideo: return ListV4L2CaptureDevices();
            case MediaType::kAudio: return ListPulseAudioSources();
            case MediaType::kMuxed: break;
        }
        // Muxed devices end here with an empty list, not an error.
        return {};
    }
    std::vector<UsbRegistryDevice> UsbDevices() override { return ListSysfsUsbDevices(); }
};

}  // namespace

std::unique_ptr<MediaRegistry> MakeLinuxMediaRegistry() { return std::make_unique<LinuxMediaRegistry>(); }

}  // namespace zq
