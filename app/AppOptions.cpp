/*
 * Reads the command line in two independent passes over the same arguments. ParseOwnOptions takes
 * whole-argument options, and ParseCaptureOptions searches inside arguments for capture settings,
 * using IsOwnOption to step over what the other pass owns. A simulation request is normalised by
 * SimulatedPlatform into a platform description. Unknown arguments are ignored by both passes, and
 * a repeated value replaces the earlier one.
 */
#include "AppOptions.h"

#include <array>
#include <cstdlib>

namespace zq::app {
namespace {

constexpr std::string_view kSimulate = "--simulate";

}  // namespace

// Must list the same spellings as ParseOwnOptions. An option missing here would also be searched
// for capture settings, so "--simulate=a-w=5" would set the width.
bool IsOwnOption(std::string_view argument) {
    return argument == "--help" || argument == "--version" || argument == "--print-status" ||
           argument == kSimulate || argument.starts_with("--simulate=");
}

OwnOptions ParseOwnOptions(const std::vector<std::string>& arguments) {
    OwnOptions options;
    // Starts at 1 because element 0 is the program path.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--help") {
            options.help = true;
        } else if (argument == "--version") {
            options.version = true;
        } else if (argument == "--print-status") {
            options.printStatus = true;
        } else if (argument == kSimulate) {
            options.platform = SimulatedPlatform({});
        } else if (argument.starts_with("--simulate=")) {
            // The extra 1 skips the equals sign: "--simulate=orvik=2" passes on "orvik=2", which
            // becomes "virtual:orvik=2". With nothing after the sign the result is plain
            // "virtual".
            options.platform = SimulatedPlatform(argument.substr(kSimulate.size() + 1));
        }
    }
    return options;
}

// Where long has 64 bits, 4294967297 wraps to 1.
int32_t LeadingInteger(const char* text) {
    // glibc's atoi is (int) strtol(text, NULL, 10); the narrowing is modular.
    return int32_t(std::strtol(text, nullptr, 10));
}

CaptureOptions ParseCaptureOptions(const std::vector<std::string>& arguments) {
    CaptureOptions options;
    // Each prefix is paired with a pointer into options, so a match writes straight to its field.
    const std::array<std::pair<std::string_view, std::optional<int32_t>*>, 4> table{{
        {"-w=", &options.width},
        {"-h=", &options.height},
        {"-f=", &options.frameDuration},
        {"-v=", &options.viewEnable},
    }};
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The program path is exempt from this test and is searched like any capture argument.
        if (i > 0 && IsOwnOption(argument)) continue;
        for (const auto& [text, value] : table) {
            const size_t at = argument.find(text);
            if (at == std::string::npos) continue;
            *value = LeadingInteger(argument.c_str() + at + text.size());
            // One argument sets at most one field, and table order decides, not position in the
            // text: "-h=5-w=7" sets the width to 7 and leaves the height unset. A bare "-w="
            // stores 0, which differs from an unset width.
            break;
        }
    }
    return options;
}

// The prefix counts only with its colon or as the whole word, so "virtual2" becomes
// "virtual:virtual2".
std::string SimulatedPlatform(std::string_view description) {
    if (description.empty()) return "virtual";
    if (description == "virtual" || description.starts_with("virtual:")) return std::string(description);
    return "virtual:" + std::string(description);
}

std::string UsageText(std::string_view program) {
    std::string text = "Usage: " + std::string(program) + " [OPTION]...\n";
    text +=
        "Shows the first capture channel's video and plays its audio; the Device menu\n"
        "chooses the channel, the Audio menu the audio input.\n"
        "\n"
        "  -w=WIDTH              capture width in pixels (default 1920)\n"
        "  -h=HEIGHT             capture height in pixels (default 1080)\n"
        "  -f=DURATION           frame duration in 100 ns units (default 166667, 60 fps)\n"
        "  -v=0                  count frames without drawing them\n"
        "  --simulate[=SET]      use simulated hardware instead of real devices; SET is\n"
        "                        KEY=N[,KEY=N...] with the keys orvik, sudra, pellan\n"
        "                        (default: one of each)\n"
        "  --print-status        on closing, write the status line and the preview's\n"
        "                        frame counts to standard output\n"
        "  --help                show this help and exit\n"
        "  --version             show the capture library's version and exit\n"
        "\n"
        "SIGUSR1 writes the status line and the preview's frame counts to standard\n"
        "output; SIGINT and SIGTERM close the window.\n";
    return text;
}

}  // namespace zq::app
