#include "VirtualMedia.h"

#include <memory>

#include "VirtualAudio.h"
#include "VirtualMediaSources.h"
#include "VirtualVideo.h"

namespace zq {
namespace {

class VirtualMediaRegistry final : public MediaRegistry {
public:
    explicit VirtualMediaRegistry(std::shared_ptr<const VirtualMediaSources> sources) : sources_(std::move(sources)) {}

    std::vector<MediaDevice> Devices(MediaType type) override {
        if (type == MediaType::kMuxed) return {};
        std::vector<MediaDevice> devices;
        for (VirtualMediaSource& s : type == MediaType::kVideo ? sources_->Video() : sources_->Audio()) {
            devices.push_back({std::move(s.uniqueID), std::move(s.name)});
        }
        return devices;
    }

    std::vector<UsbRegistryDevice> UsbDevices() override { return sources_->UsbWalk(); }

private:
    const std::shared_ptr<const VirtualMediaSources> sources_;
};

}  // namespace

MediaHosts MakeVirtualMedia(VirtualUsbHost& usb, VirtualDriverHost& driver) {
    auto sources = std::make_shared<const VirtualMediaSources>(usb, driver);
    MediaHosts hosts;
    hosts.registry = std::make_unique<VirtualMediaRegistry>(sources);
    hosts.video = std::make_unique<VirtualVideoIO>(sources);
    hosts.audio = std::make_unique<VirtualAudioIO>(sources);
    return hosts;
}

}  // namespace zq
