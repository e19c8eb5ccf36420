// The video capture devices of the host: the V4L2 nodes of
// /sys/class/video4linux that capture video, with their names and the unique
// IDs the device-to-media rules read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MediaRegistry.h"

namespace zq {

struct V4L2CaptureNode {
    std::string devnode;  // e.g. /dev/video0
    MediaDevice device;
};

// The capture nodes in the N order of their videoN names; nodes that only
// carry metadata (or only multi-planar capture) are left out.
std::vector<V4L2CaptureNode> ListV4L2CaptureNodes();
std::vector<MediaDevice> ListV4L2CaptureDevices();

// What a node's unique ID is made from.
struct V4L2NodeIdentity {
    struct Usb {
        uint32_t locationID = 0;
        uint16_t vendorID = 0;
        uint16_t productID = 0;
    };
    std::optional<Usb> usb;                  // the USB device the node belongs to, with a location
    std::optional<std::string> uniqueIdAttr;  // the class device's unique_id attribute
    std::string busInfo;                      // bus_info of VIDIOC_QUERYCAP
    std::string index;                        // the node's index attribute
};

// On a USB device its location and IDs, else a non-empty unique_id, else
// bus_info ":" index.
std::string V4L2UniqueID(const V4L2NodeIdentity& identity);

}  // namespace zq
