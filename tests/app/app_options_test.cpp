// The command line: the capture options' matching rule and our own options.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AppOptions.h"

namespace zq::app {
namespace {

// Feeds argument lists to the two command line parsers and compares each parsed field. Capture
// options are looked for inside arguments, the program path included, while our own options must
// match a whole argument or the --simulate= form. Each parser has a case struct, a parameterised
// test that puts a program name before the row's arguments, and a table. An empty optional stands
// for an option that was not given, which the tables keep apart from a given zero.
struct CaptureCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program path
    std::optional<int32_t> width, height, frameDuration, viewEnable;
    // Comes last and has a default, so only the row that tests the path has to name one. The
    // default holds no text that reads as a capture option.
    std::string program = "/usr/bin/zqcapture-preview";
};

class CaptureOptionsTest : public testing::TestWithParam<CaptureCase> {};

// All four fields are compared in every row, so an option that also sets a neighbour's value fails
// too.
TEST_P(CaptureOptionsTest, MatchesAsThePreviewAlwaysDid) {
    const CaptureCase& c = GetParam();
    std::vector<std::string> arguments{c.program};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CaptureOptions options = ParseCaptureOptions(arguments);
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, c.height);
    EXPECT_EQ(options.frameDuration, c.frameDuration);
    EXPECT_EQ(options.viewEnable, c.viewEnable);
}

// Short form that keeps the rows below readable: the four values are width, height, frame duration
// and view enable, in that order.
const std::nullopt_t none = std::nullopt;

// Values are read as atoi does: " 42px" gives 42, "+720" gives 720 and "abc" gives 0, which still
// counts as given. In "-w=1280-h=720" only the width is taken, while "--simulate=-w=5" is consumed
// as our own option and sets no width. A path holding "-h=5" sets the height to 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureOptionsTest,
    testing::Values(
        CaptureCase{"no_arguments", {}, none, none, none, none},
        CaptureCase{"width_and_height_as_two_arguments", {"-w=1280", "-h=720"}, 1280, 720, none, none},
        CaptureCase{"first_option_of_an_argument_only", {"-w=1280-h=720"}, 1280, none, none, none},
        CaptureCase{"option_inside_an_argument", {"--w=640"}, 640, none, none, none},
        CaptureCase{"no_digits_give_zero", {"-w=abc"}, 0, none, none, none},
        CaptureCase{"negative_value_kept", {"-w=-1"}, -1, none, none, none},
        CaptureCase{"zero_frame_duration", {"-f=0"}, none, none, 0, none},
        CaptureCase{"frame_duration_without_digits", {"-f=x"}, none, none, 0, none},
        CaptureCase{"preview_off", {"-v=0"}, none, none, none, 0},
        CaptureCase{"preview_any_non_zero", {"-v=7"}, none, none, none, 7},
        CaptureCase{"preview_negative", {"-v=-1"}, none, none, none, -1},
        CaptureCase{"last_one_wins", {"-w=800", "-h=600", "-w=1024"}, 1024, 600, none, none},
        CaptureCase{"atoi_reading", {"-w= 42px", "-h=+720", "-f=12abc"}, 42, 720, 12, none},
        CaptureCase{"program_path_is_an_argument", {}, none, 5, none, none, "/opt/a-h=5/zqcapture-preview"},
        CaptureCase{"our_own_options_are_tested_first", {"--simulate=-w=5", "--help", "-h=480"}, none, 480, none,
                    none},
        CaptureCase{"unknown_long_options_still_match", {"--frame-rate-f=333333"}, none, none, 333333, none}),
    [](const testing::TestParamInfo<CaptureCase>& param) { return std::string(param.param.name); });

struct OwnCase {
    const char* name;
    std::vector<std::string> arguments;
    bool help, version, printStatus;
    std::optional<std::string> platform;
};

class OwnOptionsTest : public testing::TestWithParam<OwnCase> {};

TEST_P(OwnOptionsTest, AreWholeArguments) {
    const OwnCase& c = GetParam();
    // The parser does not look for our options in the first element, so without this name a row's
    // first argument would be skipped.
    std::vector<std::string> arguments{"zqcapture-preview"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const OwnOptions options = ParseOwnOptions(arguments);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.printStatus, c.printStatus);
    EXPECT_EQ(options.platform, c.platform);
}

// A bare --simulate gives "virtual". A set such as "orvik=2,pellan=0" gets "virtual:" put before
// it, while text that already starts with "virtual:" is kept as it is and not prefixed twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnOptionsTest,
    testing::Values(OwnCase{"none", {"-w=1280"}, false, false, false, std::nullopt},
                    OwnCase{"help", {"--help"}, true, false, false, std::nullopt},
                    OwnCase{"version", {"--version"}, false, true, false, std::nullopt},
                    OwnCase{"print_status", {"--print-status"}, false, false, true, std::nullopt},
                    OwnCase{"simulate_everything", {"--simulate"}, false, false, false, "virtual"},
                    OwnCase{"simulate_a_set", {"--simulate=orvik=2,pellan=0"}, false, false, false,
                            "virtual:orvik=2,pellan=0"},
                    OwnCase{"simulate_a_platform_text", {"--simulate=virtual:sudra=1"}, false, false, false,
                            "virtual:sudra=1"},
                    OwnCase{"near_misses_are_not_ours", {"--helpme", "-help", "--simulated"}, false, false, false,
                            std::nullopt}),
    [](const testing::TestParamInfo<OwnCase>& param) { return std::string(param.param.name); });

// The only element stands in the program's place, so even an exact --help there must not count.
TEST(OwnOptionsTest, TheProgramPathIsNeverAnOptionOfOurs) {
    EXPECT_FALSE(ParseOwnOptions({"--help"}).help);
}

}  // namespace
}  // namespace zq::app
