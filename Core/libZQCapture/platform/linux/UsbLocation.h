// The USB location ID the device-to-media rules expect of a USB device: bus
// number in bits 24 to 31, then one 4-bit port number per hub tier from bit
// 20 down. Linux names the same place with sysfs's `busnum` and `devpath`
// ("2.3" = port 2 of the root hub, then port 3 of the hub there).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

// The location of the device at `devpath` on bus `busnum`; "0" is the root
// hub itself. Empty for a malformed path, a bus above 255, a port of 0 or
// above 15 (no 4-bit field can hold it) or more than six tiers.
std::optional<uint32_t> UsbLocationID(uint32_t busnum, std::string_view devpath);

// The unique ID of a USB video device: "0x%x" of its location followed by
// "%04x%04x" of its vendor and product IDs.
std::string UsbVideoUniqueID(uint32_t locationID, uint16_t vendorID, uint16_t productID);

}  // namespace zq
