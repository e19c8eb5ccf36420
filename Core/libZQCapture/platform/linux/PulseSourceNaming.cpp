/*
 * Turns a source's property list into the texts that identify and label it. ReadSourceProperties
 * copies what is needed into plain strings, so PulseSourceName and PulseSourceUid can work after
 * the list is gone. For a USB source the UID also needs a serial number, looked up in sysfs first
 * and in the copied properties after that. Missing values become empty strings or 0 rather than
 * errors, so a UID is produced in every case.
 */
#include "PulseSourceNaming.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zq {
namespace {

constexpr std::string_view kUsbEnginePrefix = "AppleUSBAudioEngine:";
constexpr size_t kPcieAudioIdLength = 17;
constexpr size_t kMaxSysfsPath = 4096;
constexpr size_t kMaxSerialBytes = 255;
// card -> sound -> interface -> device, plus one spare tier.
constexpr int kMaxLevelsAboveCard = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string TrimTrailingBlanks(std::string text) {
    while (!text.empty() && IsBlank(text.back())) text.pop_back();
    return text;
}

// Colons separate the fields of the USB UID, so one inside a vendor or product name would shift
// the fields after it: "Foo:Bar" becomes "Foo Bar".
std::string ColonsToBlanks(std::string text) {
    std::replace(text.begin(), text.end(), ':', ' ');
    return text;
}

// "Vendor_Product_1234" gives "1234"; a text without an underscore is returned whole.
std::string_view LastUnderscoreField(std::string_view text) {
    const size_t underscore = text.rfind('_');
    return underscore == std::string_view::npos ? text : text.substr(underscore + 1);
}

// The PCM device number; 0 when absent or not a plain decimal number.
unsigned PcmDeviceNumber(std::string_view text) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    if (text.empty() || text.size() > 9) return 0;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Checks just the length and the final letter, in either case; the characters between are not
// examined.
bool IsPcieAudioId(std::string_view id) {
    return id.size() == kPcieAudioIdLength && (id.back() == 'a' || id.back() == 'A');
}

// An absolute devpath of plain components: no "." or ".." to climb out of
// sysfs, no empty components.
bool IsPlainDevpath(std::string_view path) {
    if (path.size() < 2 || path.size() > kMaxSysfsPath || path.front() != '/') return false;
    size_t start = 1;
    // The bound includes the end of the path, so a trailing slash yields one last empty component
    // and is rejected: "/a/" fails while "/a" passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The first line of a small attribute file, at most kMaxSerialBytes bytes.
std::string ReadAttributeLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[kMaxSerialBytes];
    ssize_t got;
    // A read interrupted by a signal is tried again; other errors and an empty file both give an
    // empty string.
    do {
        got = ::read(fd, buffer, sizeof(buffer));
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return {};
    // Without a newline the whole read counts as the line; a NUL byte ends it earlier still.
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
    const size_t length = end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(got);
    return std::string(buffer, strnlen(buffer, length));
}

// Sources in order of preference: the device's own sysfs attribute, then the short serial
// property, then the tail of the combined one. The result is empty when none of them has a value.
std::string UsbSerialOf(const PulseSourceProperties& source, const std::string& sysfsRoot) {
    std::string serial = UsbSerialAboveSoundCard(sysfsRoot, source.sysfsPath);
    if (serial.empty()) serial = source.serialShort;
    if (serial.empty()) serial = std::string(LastUnderscoreField(source.deviceSerial));
    return serial;
}

}  // namespace

std::string PropertyText(const pa_proplist* properties, const char* key) {
    if (properties == nullptr) return {};
    const void* data = nullptr;
    size_t size = 0;
    if (pa_proplist_get(properties, key, &data, &size) != 0 || data == nullptr) return {};
    const auto* text = static_cast<const char*>(data);
    // The stored value need not end in a NUL, so the scan is bounded by its size as well as by the
    // text limit.
    return std::string(text, strnlen(text, std::min(size, kMaxPropertyText)));
}

PulseSourceProperties ReadSourceProperties(const pa_proplist* properties, const char* sourceName,
                                           const char* sourceDescription) {
    PulseSourceProperties source;
    if (sourceName != nullptr) source.sourceName.assign(sourceName, strnlen(sourceName, kMaxPropertyText));
    if (sourceDescription != nullptr)
        source.sourceDescription.assign(sourceDescription, strnlen(sourceDescription, kMaxPropertyText));
    source.deviceDescription = PropertyText(properties, "device.description");
    source.bus = PropertyText(properties, "device.bus");
    source.vendorName = PropertyText(properties, "device.vendor.name");
    source.productName = PropertyText(properties, "device.product.name");
    source.sysfsPath = PropertyText(properties, "sysfs.path");
    source.serialShort = PropertyText(properties, "ID_SERIAL_SHORT");
    source.deviceSerial = PropertyText(properties, "device.serial");
    source.alsaDevice = PropertyText(properties, "alsa.device");
    source.alsaId = PropertyText(properties, "alsa.id");
    return source;
}

// The device description wins over the source's own, which serves only when the former is empty.
std::string PulseSourceName(const PulseSourceProperties& source) {
    return TrimTrailingBlanks(source.deviceDescription.empty() ? source.sourceDescription : source.deviceDescription);
}

// For vendor "Foo", product "Mic", serial "1234" and PCM device 0 the result is
// "AppleUSBAudioEngine:Foo:Mic:1234:0". Empty fields keep their colons, so the number of
// separators does not depend on what is known.
std::string PulseSourceUid(const PulseSourceProperties& source, const std::string& sysfsRoot) {
    if (source.bus == "usb") {
        std::string uid(kUsbEnginePrefix);
        uid += ColonsToBlanks(source.vendorName);
        uid += ':';
        uid += ColonsToBlanks(source.productName);
        uid += ':';
        uid += UsbSerialOf(source, sysfsRoot);
        uid += ':';
        uid += std::to_string(PcmDeviceNumber(source.alsaDevice));
        return uid;
    }
    if (IsPcieAudioId(source.alsaId)) return source.alsaId;
    return source.sourceName;
}

std::string UsbSerialAboveSoundCard(const std::string& sysfsRoot, std::string_view cardDevpath) {
    if (!IsPlainDevpath(cardDevpath)) return {};
    std::string dir = sysfsRoot + std::string(cardDevpath);
    // Each round cuts one component before looking, so the card's own directory is not tested.
    // From "/devices/usb1/1-2/1-2:1.0/sound/card1" the rounds visit "sound", "1-2:1.0" and then
    // "1-2", where idVendor is found.
    for (int level = 0; level < kMaxLevelsAboveCard; ++level) {
        const size_t slash = dir.rfind('/');
        // Stops before the directory shrinks to the sysfs root itself.
        if (slash == std::string::npos || slash <= sysfsRoot.size()) return {};
        dir.resize(slash);
        // The USB device, unlike its interfaces, carries idVendor.
        if (FileExists(dir + "/idVendor")) return ReadAttributeLine(dir + "/serial");
    }
    return {};
}

}  // namespace zq
