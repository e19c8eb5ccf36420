// The command line. The capture options are matched as the preview always
// matched them: in each argument (the program path too) the first of "-w=",
// "-h=", "-f=", "-v=" found anywhere in it, its value read with atoi's rule,
// the last occurrence winning. Options of our own are whole arguments,
// recognised first, so that they never count as capture options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::app {

struct OwnOptions {
    bool help = false;
    bool version = false;
    bool printStatus = false;
    std::optional<std::string> platform;  // from --simulate, for ZQSelectPlatform
};

struct CaptureOptions {
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    std::optional<int32_t> frameDuration;  // 100 ns units
    std::optional<int32_t> viewEnable;
};

// `arguments` holds the program path first.
bool IsOwnOption(std::string_view argument);
OwnOptions ParseOwnOptions(const std::vector<std::string>& arguments);
CaptureOptions ParseCaptureOptions(const std::vector<std::string>& arguments);

// atoi's reading: leading blanks, an optional sign, digits up to the first
// non-digit; 0 without digits.
int32_t LeadingInteger(const char* text);

// "--simulate" means every simulated family; "--simulate=orvik=2" and
// "--simulate=virtual:orvik=2" name the set.
std::string SimulatedPlatform(std::string_view description);

std::string UsageText(std::string_view program);

}  // namespace zq::app
