// Platform descriptions as ZQSelectPlatform takes them. A reference reading
// of the form ("linux", "virtual", "virtual:KEY=N[,KEY=N...]" with the keys
// orvik 0-16, sudra 0-16 and pellan 0-64, each at most once) says what must
// be accepted; an accepted virtual description must then bring up exactly
// the channels it describes, and no description may replace the platform
// while the library is initialised.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "ZQCapture.h"

namespace {

struct Expected {
    bool isVirtual = false;
    int orvik = 0, sudra = 0, pellan = 0;
};

// A count: decimal digits only, leading zeros ignored, at most `maximum`.
std::optional<int> Count(std::string_view digits, int maximum) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 3) return std::nullopt;
    const int value = digits.empty() ? 0 : std::stoi(std::string(digits));
    if (value > maximum) return std::nullopt;
    return value;
}

std::optional<Expected> Reference(std::string_view text) {
    if (text == "linux") return Expected{};
    if (text == "virtual") return Expected{true, 1, 1, 1};
    if (!text.starts_with("virtual:")) return std::nullopt;
    text.remove_prefix(8);
    Expected expected{true, 0, 0, 0};
    bool seen[3] = {};
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = item.substr(0, equals);
        const int which = key == "orvik" ? 0 : key == "sudra" ? 1 : key == "pellan" ? 2 : -1;
        if (which < 0 || seen[which]) return std::nullopt;
        seen[which] = true;
        const auto count = Count(item.substr(equals + 1), which == 2 ? 64 : 16);
        if (!count) return std::nullopt;
        (which == 0 ? expected.orvik : which == 1 ? expected.sudra : expected.pellan) = *count;
        if (comma == std::string_view::npos) return expected;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    const auto expected = Reference(text);
    const ZQ_RESULT selected = ZQSelectPlatform(text.c_str());
    FUZZ_CHECK(selected == (expected ? ZQ_RESULT_OK : ZQ_RESULT_BAD_ARGUMENT));
    if (!expected || !expected->isVirtual) return 0;

    ZQCaptureInitInstance();
    // Two channels per Orvik card, one per Sudra card, one per Pellan device.
    FUZZ_CHECK(ZQGetChannelCount() == 2 * expected->orvik + expected->sudra + expected->pellan);
    // Refused while initialised (a valid name is still parsed first).
    FUZZ_CHECK(ZQSelectPlatform("linux") == ZQ_RESULT_ERROR);
    FUZZ_CHECK(ZQSelectPlatform("virtual:orvik=") == ZQ_RESULT_BAD_ARGUMENT);
    ZQCaptureExitInstance();
    return 0;
}
