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
    };
    for (const auto& c : cases) {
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

    const std::string overlong = "virtual:orvik=1" + std::string(300, ',');
    EXPECT_FALSE(ParsePlatformDescription(overlong.c_str()));
}

}  // namespace
}  // namespace zq
