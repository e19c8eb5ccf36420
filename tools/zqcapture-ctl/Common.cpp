/*
 * Stateless helpers that turn device bytes and numbers into text and parse numbers from the
 * command line.
 */
#include "Common.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace zqctl {

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

// A '\0' separator means none: 0a ff becomes "0a ff" by default and "0aff" without it.
std::string Hex(std::span<const uint8_t> bytes, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && separator != '\0') out += separator;
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::string Hex32(uint32_t value) {
    char text[16];
    // Eight digits are the most a 32-bit value needs, so the conversion cannot fail. to_chars
    // writes no terminator, hence the string built from a range.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
    (void)ec;
    return "0x" + std::string(text, end);
}

std::optional<int64_t> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The sign is already gone, so "-0x10" gives -16. A bare "0x" is too short for this branch and
    // fails as decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Keeps the cast and the negation in range; the lowest accepted value is therefore -INT64_MAX.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    const auto value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char may hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace zqctl
