// How a sound-server source becomes an audio capture device: its unique ID
// and display name, built from the source's properties. The mapping rules
// above read these texts, so their forms are fixed here:
// - a USB source: "AppleUSBAudioEngine:<vendor>:<product>:<serial>:<pcm>", the
//   engine UID form the USB audio rule and users' configurations expect;
// - a PCIe card's source: its 17-character PCM id ending in 'a';
// - anything else: the source name.
#pragma once

#include <pulse/proplist.h>

#include <string>
#include <string_view>

namespace zq {

// The properties the naming reads, copied out of a source's property list
// while it is valid (inside a server callback).
struct PulseSourceProperties {
    std::string sourceName;
    std::string sourceDescription;
    std::string deviceDescription;  // device.description
    std::string bus;                // device.bus
    std::string vendorName;         // device.vendor.name
    std::string productName;        // device.product.name
    std::string sysfsPath;          // sysfs.path: the sound card's devpath
    std::string serialShort;        // ID_SERIAL_SHORT
    std::string deviceSerial;       // device.serial: udev's "Vendor_Product_SERIAL"
    std::string alsaDevice;         // alsa.device: the PCM device number
    std::string alsaId;             // alsa.id: the PCM id
};

// Property texts longer than this are cut: no naming field needs more.
constexpr size_t kMaxPropertyText = 512;

// A property as text: up to the first NUL, at most kMaxPropertyText bytes;
// empty when absent. Never reads past the property's stored size.
std::string PropertyText(const pa_proplist* properties, const char* key);

PulseSourceProperties ReadSourceProperties(const pa_proplist* properties, const char* sourceName,
                                           const char* sourceDescription);

std::string PulseSourceName(const PulseSourceProperties& source);
// `sysfsRoot` is where sysfs is mounted ("/sys"; tests point it elsewhere).
std::string PulseSourceUid(const PulseSourceProperties& source, const std::string& sysfsRoot = "/sys");

// The `serial` attribute of the USB device above a sound card's devpath;
// empty when the path is malformed, leads to no USB device or it has none.
std::string UsbSerialAboveSoundCard(const std::string& sysfsRoot, std::string_view cardDevpath);

}  // namespace zq
