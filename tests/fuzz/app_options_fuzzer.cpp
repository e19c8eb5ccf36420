// The preview's command line: any arguments, the program path among them.
// Capture options are found anywhere in an argument and read as atoi reads
// them, the last one winning; options of the program's own are whole
// arguments and never count as capture options; a --simulate description
// always names the simulated platform, so the preview never opens real
// devices for it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "FuzzCheck.h"

namespace {

// What the last argument holding `key` (own options aside) sets it to.
std::optional<int32_t> LastValue(const std::vector<std::string>& arguments, const std::string& key,
                                 const std::vector<std::string>& earlierKeys) {
    std::optional<int32_t> value;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i > 0 && zq::app::IsOwnOption(argument)) continue;
        size_t at = argument.find(key);
        if (at == std::string::npos) continue;
        // An argument sets only the first key of the table it holds.
        bool shadowed = false;
        for (const std::string& earlier : earlierKeys) shadowed = shadowed || argument.find(earlier) != std::string::npos;
        if (!shadowed) value = int32_t(std::atol(argument.c_str() + at + key.size()));
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::vector<std::string> arguments;
    const size_t count = data.ConsumeIntegralInRange<size_t>(1, 12);
    for (size_t i = 0; i < count; ++i) arguments.push_back(data.ConsumeRandomLengthString(64));

    const zq::app::CaptureOptions capture = zq::app::ParseCaptureOptions(arguments);
    FUZZ_CHECK(capture.width == LastValue(arguments, "-w=", {}));
    FUZZ_CHECK(capture.height == LastValue(arguments, "-h=", {"-w="}));
    FUZZ_CHECK(capture.frameDuration == LastValue(arguments, "-f=", {"-w=", "-h="}));
    FUZZ_CHECK(capture.viewEnable == LastValue(arguments, "-v=", {"-w=", "-h=", "-f="}));

    const zq::app::OwnOptions own = zq::app::ParseOwnOptions(arguments);
    if (own.platform) FUZZ_CHECK(*own.platform == "virtual" || own.platform->starts_with("virtual:"));
    bool simulate = false;
    for (size_t i = 1; i < arguments.size(); ++i)
        simulate = simulate || arguments[i] == "--simulate" || arguments[i].starts_with("--simulate=");
    FUZZ_CHECK(own.platform.has_value() == simulate);

    const std::string usage = zq::app::UsageText(arguments.front());
    FUZZ_CHECK(usage.starts_with("Usage: " + arguments.front()));
    return 0;
}
