/*
 * Turns a platform's text name into a description. The two plain names are matched whole; after
 * the virtual prefix, the rest is split at commas and each item is looked up in a key table that
 * gives its target field and upper limit. One bad item rejects the entire text.
 */
#include "PlatformDescription.h"

#include <string_view>

namespace zq {
namespace {

struct Key {
    std::string_view name;
    int VirtualHardware::*field;
    int maximum;
};

constexpr Key kKeys[] = {
    {"orvik", &VirtualHardware::orvikCards, 16},
    {"sudra", &VirtualHardware::sudraCards, 16},
    {"pellan", &VirtualHardware::pellanDevices, 64},
};

// Any run of decimal digits whose value is in range, leading zeros
// included; a long run stops growing once it is past the maximum.
std::optional<int> ParseCount(std::string_view digits, int maximum) {
    if (digits.empty()) return std::nullopt;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // With maximum 16, "170" goes 1, 17, then stays 17 and is refused. The value never exceeds
        // 169 there, so long input cannot overflow, yet later characters are still checked.
        if (value <= maximum) value = value * 10 + (c - '0');
    }
    if (value > maximum) return std::nullopt;
    return value;
}

bool ApplyItem(std::string_view item, VirtualHardware& hardware, unsigned& seen) {
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = item.substr(0, equals);
    for (size_t k = 0; k < std::size(kKeys); ++k) {
        if (kKeys[k].name != name) continue;
        // Bit k marks table row k as used, so "orvik=1,orvik=2" fails at the second item.
        if (seen & (1u << k)) return false;
        const auto count = ParseCount(item.substr(equals + 1), kKeys[k].maximum);
        if (!count) return false;
        hardware.*kKeys[k].field = *count;
        seen |= 1u << k;
        return true;
    }
    return false;
}

std::optional<VirtualHardware> ParseVirtualItems(std::string_view items) {
    VirtualHardware hardware;
    unsigned seen = 0;
    while (true) {
        const size_t comma = items.find(',');
        // Without a comma the item is all that remains. A trailing comma leaves an empty item,
        // which fails for want of '='.
        if (!ApplyItem(items.substr(0, comma), hardware, seen)) return std::nullopt;
        if (comma == std::string_view::npos) return hardware;
        items.remove_prefix(comma + 1);
    }
}

}  // namespace

std::optional<PlatformDescription> ParsePlatformDescription(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view description(text);

    if (description == "linux") return PlatformDescription{};
    // Bare "virtual" means one of each, whereas "virtual:orvik=2" leaves the unnamed kinds at 0.
    if (description == "virtual") return PlatformDescription{true, VirtualHardware{1, 1, 1}};

    constexpr std::string_view kVirtualPrefix = "virtual:";
    if (!description.starts_with(kVirtualPrefix)) return std::nullopt;
    const auto hardware = ParseVirtualItems(description.substr(kVirtualPrefix.size()));
    if (!hardware) return std::nullopt;
    return PlatformDescription{true, *hardware};
}

}  // namespace zq
