// The USB walk of the device-to-media rules on Linux: the USB devices of
// /sys/bus/usb/devices with their serial string descriptors and locations.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "MediaRegistry.h"

namespace zq {

// The entries of /sys/bus/usb/devices that are devices (they have idVendor;
// interfaces do not), in name order.
std::vector<UsbRegistryDevice> ListSysfsUsbDevices();

// The serial-number string descriptor as a GET_DESCRIPTOR request of 128
// bytes returns it, rebuilt from sysfs's `serial` text (which the kernel
// decoded from that descriptor to UTF-8): bLength, type 3, UTF-16LE.
std::vector<uint8_t> SerialStringDescriptor(std::string_view utf8);

}  // namespace zq
