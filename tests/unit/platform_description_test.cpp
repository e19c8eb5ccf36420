/*
 * Feeds ParsePlatformDescription text it has to accept and text it has to refuse. Accepted text is
 * checked for both the virtual flag and the three hardware counts, while refused text needs just a
 * result that tests false. The cases together pin down exact, case-sensitive names, options in
 * free order without repeats, and numbers judged by value rather than by length.
 */
#include <gtest/gtest.h>

#include "PlatformDescription.h"

namespace zq {
namespace {

struct Accepted {
    const char* text;
    bool isVirtual;
    int orvik, sudra, pellan;
};

TEST(PlatformDescription, AcceptsTheNamesAndTheirDescriptions) {
    const Accepted cases[] = {
        {"linux", false, 0, 0, 0},
        {"virtual", true, 1, 1, 1},
        {"virtual:orvik=2", true, 2, 0, 0},
        {"virtual:pellan=64,sudra=16,orvik=0", true, 0, 16, 64},
        {"virtual:orvik=007", true, 7, 0, 0},
        {"virtual:orvik=0001", true, 1, 0, 0},
        {"virtual:pellan=0064,sudra=00000000000000000000016", true, 0, 16, 64},
    };
    for (const auto& c : cases) {
        // The result is tested before it is dereferenced, so a refused case ends the test here
        // with its text in the message.
        const auto parsed = ParsePlatformDescription(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->isVirtual, c.isVirtual) << c.text;
        EXPECT_EQ(parsed->hardware.orvikCards, c.orvik) << c.text;
        EXPECT_EQ(parsed->hardware.sudraCards, c.sudra) << c.text;
        EXPECT_EQ(parsed->hardware.pellanDevices, c.pellan) << c.text;
    }
}

TEST(PlatformDescription, RefusesUnknownOrMalformedText) {
    const char* refused[] = {
        nullptr, "", "Linux", "virtual:", "virtual:orvik", "virtual:orvik=", "virtual:orvik=17",
        "virtual:pellan=65", "virtual:sudra=-1", "virtual:sudra=+1", "virtual:orvik=1,", "virtual:,orvik=1",
        "virtual:orvik=1,orvik=2", "virtual:usb=1", "virtual:orvik=1 ", "virtual:orvik=99999999999999999999",
        "virtual orvik=1", "linux:orvik=1",
    };
    for (const char* text : refused) EXPECT_FALSE(ParsePlatformDescription(text)) << (text ? text : "(null)");

    // One valid option comes first, so the refusal has to come from the empty items after it,
    // however many there are.
    const std::string trailingCommas = "virtual:orvik=1" + std::string(300, ',');
    EXPECT_FALSE(ParsePlatformDescription(trailingCommas.c_str()));
}

// Leading zeros do not count against a number; a long run never overflows.
TEST(PlatformDescription, ReadsLongRunsOfDigitsByValue) {
    const std::string zeros(10000, '0');
    const auto padded = ParsePlatformDescription(("virtual:pellan=" + zeros + "64").c_str());
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->hardware.pellanDevices, 64);

    EXPECT_FALSE(ParsePlatformDescription(("virtual:pellan=" + zeros + "65").c_str()));
    EXPECT_FALSE(ParsePlatformDescription(("virtual:orvik=" + std::string(10000, '9')).c_str()));
    // One more than a signed 32-bit int can hold, so a narrowing parser would see a negative
    // number.
    EXPECT_FALSE(ParsePlatformDescription("virtual:orvik=2147483648"));
    // Cut to 32 bits this would read as 16, under the refused 17, so the range check must come
    // before any narrowing.
    EXPECT_FALSE(ParsePlatformDescription("virtual:orvik=4294967312"));  // 2^32 + 16
}

}  // namespace
}  // namespace zq
