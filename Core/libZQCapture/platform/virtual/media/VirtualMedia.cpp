/*
 * Builds the registry, video and audio parts of the simulated media side over one shared,
 * read-only view of the hardware. The registry keeps no list of its own, so a device plugged in
 * between two queries shows in the second. Its audio answers also depend on the sound server,
 * whose state it reads through a test function taken from the audio object.
 */
#include "VirtualMedia.h"

#include <functional>
#include <memory>

#include "VirtualAudio.h"
#include "VirtualMediaSources.h"
#include "VirtualVideo.h"

namespace zq {
namespace {

// Audio devices are listed by the sound server, as on the host: none while
// it is away.
class VirtualMediaRegistry final : public MediaRegistry {
public:
    VirtualMediaRegistry(std::shared_ptr<const VirtualMediaSources> sources, std::function<bool()> serverRunning)
        : sources_(std::move(sources)), serverRunning_(std::move(serverRunning)) {}

    std::vector<MediaDevice> Devices(MediaType type) override {
        if (type == MediaType::kMuxed) return {};
        if (type == MediaType::kAudio && !serverRunning_()) return {};
        std::vector<MediaDevice> devices;
        // The list is a temporary of this call, so its strings can be moved out.
        for (VirtualMediaSource& s : type == MediaType::kVideo ? sources_->Video() : sources_->Audio()) {
            devices.push_back({std::move(s.uniqueID), std::move(s.name)});
        }
        return devices;
    }

    std::vector<UsbRegistryDevice> UsbDevices() override { return sources_->UsbWalk(); }

private:
    const std::shared_ptr<const VirtualMediaSources> sources_;
    const std::function<bool()> serverRunning_;
};

}  // namespace

MediaHosts MakeVirtualMedia(VirtualUsbHost& usb, VirtualDriverHost& driver) {
    auto sources = std::make_shared<const VirtualMediaSources>(usb, driver);
    MediaHosts hosts;
    // Made before the registry, which needs its running test, and handed to the hosts last.
    auto audio = std::make_unique<VirtualAudioIO>(sources);
    hosts.registry = std::make_unique<VirtualMediaRegistry>(sources, audio->ServerRunningTest());
    hosts.video = std::make_unique<VirtualVideoIO>(sources);
    hosts.audio = std::move(audio);
    return hosts;
}

}  // namespace zq
