/*
 * Lists USB devices from sysfs and rebuilds for each the serial string descriptor that its text
 * came from. ListSysfsUsbDevices walks the directory, reads the attributes of each entry and hands
 * the serial to SerialStringDescriptor, which decodes UTF-8 one code point at a time and writes
 * UTF-16. A device without a readable serial or location is still listed, with that field left
 * unset.
 */
#include "SysfsUsbDevices.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "SysfsAttributes.h"
#include "UsbLocation.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsbDevicesDir = "/sys/bus/usb/devices";
constexpr size_t kDescriptorRequestBytes = 128;
constexpr size_t kMaxDescriptorBytes = 254;  // bLength is one byte, code units two
constexpr uint8_t kStringDescriptorType = 0x03;
constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `text`; malformed bytes give U+FFFD.
char32_t NextCodePoint(std::string_view& text) {
    // The text must not be empty here; the caller's loop checks that.
    const auto lead = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    int continuation = 0;
    char32_t point = 0;
    // The smallest value that needs this many bytes; anything below it is an overlong encoding and
    // is refused at the end.
    char32_t minimum = 0;
    if (lead < 0x80) return lead;
    if ((lead & 0xE0) == 0xC0) {
        continuation = 1, point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2, point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3, point = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 0; i < continuation; ++i) {
        // The offending byte is left in place, so it starts the next code point instead of being
        // lost.
        if (text.empty() || (static_cast<unsigned char>(text.front()) & 0xC0) != 0x80) return kReplacement;
        point = (point << 6) | (static_cast<unsigned char>(text.front()) & 0x3F);
        text.remove_prefix(1);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return kReplacement;
    return point;
}

void AppendUnit(std::vector<uint8_t>& bytes, char16_t unit) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
}

// Both attributes are needed; if either is missing or malformed the device has no location.
std::optional<uint32_t> LocationOf(const fs::path& device) {
    const auto busnum = ReadSysfsAttribute(device / "busnum");
    const auto devpath = ReadSysfsAttribute(device / "devpath");
    if (!busnum || !devpath) return std::nullopt;
    const auto bus = ParseDecimalAttribute(*busnum);
    if (!bus) return std::nullopt;
    return UsbLocationID(*bus, *devpath);
}

}  // namespace

std::vector<uint8_t> SerialStringDescriptor(std::string_view utf8) {
    std::vector<uint8_t> bytes = {0, kStringDescriptorType};
    // Two header bytes leave room for 126 code units within the limit of 254; a longer serial is
    // cut there.
    while (!utf8.empty() && bytes.size() + 2 <= kMaxDescriptorBytes) {
        const char32_t point = NextCodePoint(utf8);
        if (point < 0x10000) {
            AppendUnit(bytes, static_cast<char16_t>(point));
        } else if (bytes.size() + 4 <= kMaxDescriptorBytes) {
            // A surrogate pair is written whole or not at all. U+1F600 has offset 0xF600 and
            // becomes 0xD83D, 0xDE00.
            const char32_t offset = point - 0x10000;
            AppendUnit(bytes, static_cast<char16_t>(0xD800 + (offset >> 10)));
            AppendUnit(bytes, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        } else {
            break;
        }
    }
    // bLength is the whole descriptor's; the request returns its first 128 bytes.
    bytes[0] = static_cast<uint8_t>(bytes.size());
    // The length byte is set before this cut: a serial of 100 ASCII characters stores 202 there
    // but returns 128 bytes.
    if (bytes.size() > kDescriptorRequestBytes) bytes.resize(kDescriptorRequestBytes);
    return bytes;
}

std::vector<UsbRegistryDevice> ListSysfsUsbDevices() {
    std::vector<std::string> names = DirectoryEntries(kUsbDevicesDir);
    // Sorted as text, so "1-10" comes before "1-2"; the directory itself has no fixed order.
    std::sort(names.begin(), names.end());
    std::vector<UsbRegistryDevice> devices;
    for (const auto& name : names) {
        const fs::path device = fs::path(kUsbDevicesDir) / name;
        if (!ReadSysfsAttribute(device / "idVendor")) continue;
        UsbRegistryDevice entry;
        if (const auto serial = ReadSysfsAttribute(device / "serial")) entry.serialDescriptor = SerialStringDescriptor(*serial);
        entry.locationID = LocationOf(device);
        devices.push_back(std::move(entry));
    }
    return devices;
}

}  // namespace zq
