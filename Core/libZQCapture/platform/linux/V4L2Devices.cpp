/*
 * Finds the video capture nodes of the system and gives each a unique ID and a name.
 * ListV4L2CaptureNodes lists the class directory, works out each entry's device file, opens it to
 * ask for its capabilities and drops what cannot capture. Only then does it gather the identity
 * from sysfs and the driver, which V4L2UniqueID turns into text. ListV4L2CaptureDevices returns
 * the same list without the device paths.
 */
#include "V4L2Devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

#include "PosixHandles.h"
#include "SysfsAttributes.h"
#include "UsbLocation.h"
#include "V4L2Ioctl.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClassDir = "/sys/class/video4linux";
constexpr std::string_view kNodePrefix = "video";

// N of a "videoN" entry; other entries (vbi, radio, subdevices) have none.
std::optional<uint32_t> NodeNumber(std::string_view name) {
    if (!name.starts_with(kNodePrefix)) return std::nullopt;
    const std::string_view digits = name.substr(kNodePrefix.size());
    uint32_t number = 0;
    // The digits must run to the end of the name: "video10" gives 10, while "video" and "video1x"
    // give nothing.
    auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
    return number;
}

// Prefers the name the kernel reports in the uevent file. "DEVNAME=video0" gives "/dev/video0" and
// an absolute name is kept as it is; without such a line the entry's own name is used.
std::string DevnodeOf(const fs::path& entry, const std::string& name) {
    if (const auto uevent = ReadSysfsAttribute(entry / "uevent")) {
        constexpr std::string_view kKey = "DEVNAME=";
        std::string_view rest = *uevent;
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view line = rest.substr(0, end);
            if (line.starts_with(kKey) && line.size() > kKey.size()) {
                const std::string_view devname = line.substr(kKey.size());
                return devname.starts_with('/') ? std::string(devname) : "/dev/" + std::string(devname);
            }
            // Skips the newline too; the clamp covers a last line that has none.
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    }
    return "/dev/" + name;
}

// The USB device above a class device: the nearest ancestor with the
// attributes of a USB device (its interfaces have none).
std::optional<V4L2NodeIdentity::Usb> UsbDeviceAbove(const fs::path& entry) {
    std::error_code error;
    // Class entries are symbolic links, so the path is resolved first; its parents are then the
    // real parent devices.
    fs::path dir = fs::canonical(entry, error);
    if (error) return std::nullopt;
    for (dir = dir.parent_path(); dir.has_relative_path() && dir != "/sys/devices"; dir = dir.parent_path()) {
        const auto vendor = ReadSysfsAttribute(dir / "idVendor");
        if (!vendor) continue;
        const auto product = ReadSysfsAttribute(dir / "idProduct");
        const auto busnum = ReadSysfsAttribute(dir / "busnum");
        const auto devpath = ReadSysfsAttribute(dir / "devpath");
        // The nearest device with idVendor settles the matter. Climbing on after an incomplete one
        // could reach the hub above it and take the hub's identity.
        if (!product || !busnum || !devpath) return std::nullopt;
        const auto vendorID = ParseHexAttribute(*vendor);
        const auto productID = ParseHexAttribute(*product);
        const auto bus = ParseDecimalAttribute(*busnum);
        // The IDs are narrowed to 16 bits below, so larger values are refused rather than cut.
        if (!vendorID || !productID || !bus || *vendorID > 0xFFFF || *productID > 0xFFFF) return std::nullopt;
        const auto location = UsbLocationID(*bus, *devpath);
        if (!location) return std::nullopt;
        return V4L2NodeIdentity::Usb{*location, static_cast<uint16_t>(*vendorID), static_cast<uint16_t>(*productID)};
    }
    return std::nullopt;
}

// The capabilities of this node (device_caps) rather than of the whole
// device, when the driver reports them.
uint32_t NodeCaps(const v4l2_capability& caps) {
    // A device with several nodes reports the union of their abilities in `capabilities`, so a
    // metadata node beside a camera's capture node would look like a capture node by that field
    // alone.
    return (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
}

std::optional<v4l2_capability> QueryCaps(const std::string& devnode) {
    // The descriptor is held only for this query and closes on return, so listing keeps no device
    // open.
    ScopedFd fd(::open(devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    v4l2_capability caps{};
    if (V4L2Call(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) return std::nullopt;
    return caps;
}

}  // namespace

// The USB identity comes first, then a non-empty unique_id attribute. The last resort joins bus
// info and index, so bus info "platform:cam" with index "0" gives "platform:cam:0".
std::string V4L2UniqueID(const V4L2NodeIdentity& identity) {
    if (identity.usb) return UsbVideoUniqueID(identity.usb->locationID, identity.usb->vendorID, identity.usb->productID);
    if (identity.uniqueIdAttr && !identity.uniqueIdAttr->empty()) return *identity.uniqueIdAttr;
    return identity.busInfo + ":" + identity.index;
}

std::vector<V4L2CaptureNode> ListV4L2CaptureNodes() {
    std::vector<std::pair<uint32_t, std::string>> numbered;
    for (auto& name : DirectoryEntries(kClassDir)) {
        if (const auto number = NodeNumber(name)) numbered.emplace_back(*number, std::move(name));
    }
    // Pairs compare by number first, so video2 comes before video10.
    std::sort(numbered.begin(), numbered.end());

    std::vector<V4L2CaptureNode> nodes;
    for (const auto& [number, name] : numbered) {
        const fs::path entry = fs::path(kClassDir) / name;
        const std::string devnode = DevnodeOf(entry, name);
        const auto caps = QueryCaps(devnode);
        // A node that cannot be opened or queried is left out in the same way as one that cannot
        // capture single-planar video.
        if (!caps || (NodeCaps(*caps) & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;

        V4L2NodeIdentity identity;
        identity.usb = UsbDeviceAbove(entry);
        identity.uniqueIdAttr = ReadSysfsAttribute(entry / "unique_id");
        identity.busInfo = DriverText(caps->bus_info);
        // A missing index counts as "0", so the fallback ID keeps its form.
        identity.index = ReadSysfsAttribute(entry / "index").value_or("0");
        nodes.push_back({devnode, {V4L2UniqueID(identity), DriverText(caps->card)}});
    }
    return nodes;
}

std::vector<MediaDevice> ListV4L2CaptureDevices() {
    std::vector<MediaDevice> devices;
    for (auto& node : ListV4L2CaptureNodes()) devices.push_back(std::move(node.device));
    return devices;
}

}  // namespace zq
