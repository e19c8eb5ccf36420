/*
 * Packs a bus number and a dotted port path into one 32-bit location, and formats such a location
 * with vendor and product IDs as text.
 */
#include "UsbLocation.h"

#include <charconv>
#include <cstdio>

namespace zq {
namespace {

constexpr int kMaxTiers = 6;
constexpr uint32_t kMaxPort = 15;
constexpr uint32_t kMaxBus = 255;

// A decimal number that fills `text` exactly.
std::optional<uint32_t> WholeNumber(std::string_view text) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<uint32_t> UsbLocationID(uint32_t busnum, std::string_view devpath) {
    if (busnum > kMaxBus) return std::nullopt;
    uint32_t location = busnum << 24;
    if (devpath == "0") return location;

    int tier = 0;
    size_t start = 0;
    // The bound includes the end, so an empty path or a trailing dot yields an empty port and is
    // refused.
    while (start <= devpath.size()) {
        size_t dot = devpath.find('.', start);
        if (dot == std::string_view::npos) dot = devpath.size();
        const auto port = WholeNumber(devpath.substr(start, dot - start));
        if (!port || *port == 0 || *port > kMaxPort || tier == kMaxTiers) return std::nullopt;
        // The first port lands in bits 20 to 23 and the sixth in bits 0 to 3. Bus 1 with "2.3"
        // gives 0x01230000.
        location |= *port << (20 - 4 * tier);
        ++tier;
        start = dot + 1;
    }
    return location;
}

std::string UsbVideoUniqueID(uint32_t locationID, uint16_t vendorID, uint16_t productID) {
    char text[32];
    // The location is not padded: 0x01230000 prints as "0x1230000". The longest result has 18
    // characters.
    std::snprintf(text, sizeof(text), "0x%x%04x%04x", locationID, vendorID, productID);
    return text;
}

}  // namespace zq
