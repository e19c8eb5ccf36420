// The media devices the simulated channels show on the host, read from the
// simulated hardware at the moment of each call: per PCIe channel one video
// and one audio device, per USB device one video device and one audio device
// per audio input, named and identified as the host's drivers name them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MediaRegistry.h"
#include "VirtualDriverHost.h"
#include "VirtualUsbHost.h"

namespace zq {

struct VirtualMediaSource {
    std::string uniqueID;
    std::string name;
    // True while the enumeration of the hardware this entry was read from is
    // still there: false for good once it was unplugged, even if it returns.
    std::function<bool()> present;
};

class VirtualMediaSources {
public:
    // The USB devices' manufacturer string, the vendor field of their audio
    // engine IDs.
    static constexpr const char* kUsbVendorName = "ZQ";

    VirtualMediaSources(VirtualUsbHost& usb, VirtualDriverHost& driver) : usb_(usb), driver_(driver) {}

    // PCIe channels first (in service order), then the USB devices.
    std::vector<VirtualMediaSource> Video() const;
    std::vector<VirtualMediaSource> Audio() const;
    // The plugged USB devices as the registry walk sees them.
    std::vector<UsbRegistryDevice> UsbWalk() const;

    // The USB location ID: bus in bits 24 to 31, the port (one hub tier) in
    // bits 20 to 23.
    static uint32_t LocationID(uint8_t bus, uint8_t port) { return uint32_t(bus) << 24 | uint32_t(port & 0xF) << 20; }
    // bLength, type 3, the serial's UTF-16LE code units; at most 128 bytes.
    static std::vector<uint8_t> SerialDescriptor(const std::string& serial);

private:
    struct PcieChannel {
        unsigned ordinal;  // among all channels of the host, as the services
        unsigned channel;  // on its card
        std::string serial;
        std::function<bool()> present;
    };

    std::vector<PcieChannel> PcieChannels() const;
    std::vector<VirtualUsbHost::PluggedDevice> UsbDevices() const { return usb_.PluggedDevices(); }
    std::function<bool()> UsbPresence(const VirtualUsbHost::PluggedDevice& device) const;

    VirtualUsbHost& usb_;
    VirtualDriverHost& driver_;
};

}  // namespace zq
