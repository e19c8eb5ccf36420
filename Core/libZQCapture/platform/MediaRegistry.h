// MediaRegistry: the host's own media devices and the USB device walk that
// the device-to-media mapping reads. It only lists; every matching rule lives
// above it (media/). Linux: V4L2 capture nodes, PulseAudio sources and the
// sysfs USB devices; virtual: the media devices of the simulated channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {

enum class MediaType {
    kVideo,
    kAudio,
    kMuxed,  // devices carrying both; none on Linux, kept for the rules' list order
};

// One capture device as the host lists it.
struct MediaDevice {
    std::string uniqueID;       // stable identifier; what capture opens by
    std::string localizedName;  // display name
};

// One USB device of the walk, in the host's registry order.
struct UsbRegistryDevice {
    // The serial-number string descriptor as a GET_DESCRIPTOR request for it
    // returns it (bLength, bDescriptorType 3, then UTF-16LE code units), at
    // most 128 bytes; empty optional when the request fails or the device has
    // no serial string.
    std::optional<std::vector<uint8_t>> serialDescriptor;
    // Bus number in bits 24 to 31, then one 4-bit port number per hub tier
    // from bit 20 down; empty when the location cannot be read or written.
    std::optional<uint32_t> locationID;
};

class MediaRegistry {
public:
    virtual ~MediaRegistry() = default;

    // The capture devices of one type, in a stable order.
    virtual std::vector<MediaDevice> Devices(MediaType type) = 0;
    // The USB devices present now, in the host's registry order.
    virtual std::vector<UsbRegistryDevice> UsbDevices() = 0;
};

}  // namespace zq
