// Text comparisons of the media rules. The host's names and IDs arrive as
// std::string, but the rules compare them as terminated texts: a text ends at
// its first NUL, and a comparison never reads past either text.
#pragma once

#include <cstddef>
#include <string_view>

namespace zq::media {

// The text up to (not including) its first NUL.
constexpr std::string_view TerminatedText(std::string_view text) {
    const size_t end = text.find('\0');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// strncmp(a, b, n) == 0 on the terminated texts: equal over the first n
// characters, where a text that ends earlier must end at the same place.
constexpr bool EqualFirstChars(std::string_view a, std::string_view b, size_t n) {
    a = TerminatedText(a);
    b = TerminatedText(b);
    for (size_t i = 0; i < n; ++i) {
        const char ca = i < a.size() ? a[i] : '\0';
        const char cb = i < b.size() ? b[i] : '\0';
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
    return true;
}

// `text` holds `part` starting at byte `offset`; false when too short for it.
constexpr bool HoldsAt(std::string_view text, size_t offset, std::string_view part) {
    text = TerminatedText(text);
    return offset <= text.size() && text.substr(offset).starts_with(part);
}

}  // namespace zq::media
