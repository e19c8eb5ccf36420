// The pure pieces of the Linux media device lists: USB locations, the serial
// descriptor rebuilt from sysfs, the V4L2 node unique IDs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SysfsUsbDevices.h"
#include "UsbLocation.h"
#include "V4L2Devices.h"

namespace zq {
namespace {

struct LocationCase {
    uint32_t bus;
    const char* devpath;
    std::optional<uint32_t> location;
};

TEST(UsbLocationTest, FromBusAndDevpath) {
    const LocationCase cases[] = {
        {1, "0", 0x01000000},             // the root hub
        {1, "3", 0x01300000},
        {2, "2.3", 0x02230000},
        {255, "15.15", 0xFFFF0000},
        {3, "1.2.3.4.5.6", 0x03123456},   // six tiers: every nibble used
        {3, "1.2.3.4.5.6.7", std::nullopt},  // a seventh has no nibble
        {1, "16", std::nullopt},          // a port above 15
        {1, "2.16", std::nullopt},
        {1, "2.0", std::nullopt},         // ports count from 1
        {256, "1", std::nullopt},         // the bus has eight bits
        {1, "", std::nullopt},
        {1, "2.", std::nullopt},
        {1, ".2", std::nullopt},
        {1, "2..3", std::nullopt},
        {1, "a", std::nullopt},
        {1, "-1", std::nullopt},
        {1, "1.99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(UsbLocationID(c.bus, c.devpath), c.location) << c.bus << " " << c.devpath;
}

TEST(UsbLocationTest, VideoUniqueIDWritesLocationThenZeroPaddedIDs) {
    EXPECT_EQ(UsbVideoUniqueID(0x01300000, 0xa1b2, 0x00c3), "0x1300000a1b200c3");
    EXPECT_EQ(UsbVideoUniqueID(0xFFFF0000, 0x0001, 0xFFFF), "0xffff00000001ffff");
    EXPECT_EQ(UsbVideoUniqueID(0, 0, 0), "0x000000000");
}

std::vector<uint8_t> Utf16Descriptor(const std::u16string& text) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t unit : text) {
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

TEST(SerialDescriptorTest, Utf8TextBecomesTheStringDescriptor) {
    struct Case {
        std::string utf8;
        std::vector<uint8_t> descriptor;
    };
    const Case cases[] = {
        {"", {2, 3}},
        {"PL01", Utf16Descriptor(u"PL01")},
        {"Gr\xC3\xBC\xC3\x9F", Utf16Descriptor(u"Gr\u00FC\u00DF")},
        {"\xE2\x82\xAC", Utf16Descriptor(u"\u20AC")},
        {"\xF0\x9F\x98\x80", Utf16Descriptor(u"\U0001F600")},  // a surrogate pair
        {"A\xFF" "B", Utf16Descriptor(u"A\uFFFD" "B")},        // malformed bytes
        {"A\xC3", Utf16Descriptor(u"A\uFFFD")},                 // cut off in a sequence
        {"\xC0\x80", Utf16Descriptor(u"\uFFFD")},               // an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(SerialStringDescriptor(c.utf8), c.descriptor) << c.utf8;
}

TEST(SerialDescriptorTest, LongTextIsCutAtTheRequestLength) {
    // 63 units fill 128 bytes exactly; 100 units are sent as the first 128
    // bytes of a descriptor whose bLength tells the whole size.
    EXPECT_EQ(SerialStringDescriptor(std::string(63, 'x')), Utf16Descriptor(std::u16string(63, u'x')));
    const auto cut = SerialStringDescriptor(std::string(100, 'x'));
    ASSERT_EQ(cut.size(), 128u);
    EXPECT_EQ(cut[0], 202);
    EXPECT_EQ(cut[127], 0);
    EXPECT_EQ(cut[126], 'x');
    // bLength cannot pass 254 (126 units).
    EXPECT_EQ(SerialStringDescriptor(std::string(300, 'x'))[0], 254);
}

TEST(V4L2UniqueIDTest, UsbThenUniqueIdThenBusInfoAndIndex) {
    const V4L2NodeIdentity::Usb usb{0x02140000, 0x1234, 0x5678};
    struct Case {
        V4L2NodeIdentity identity;
        std::string uniqueID;
    };
    const Case cases[] = {
        {{usb, "B3120042ABCDE 01", "usb-0000:00:14.0-1.4", "0"}, "0x214000012345678"},
        {{std::nullopt, "B3120042ABCDE 01", "PCI:0000:03:00.0", "1"}, "B3120042ABCDE 01"},
        {{std::nullopt, "", "platform:vivid-000", "0"}, "platform:vivid-000:0"},
        {{std::nullopt, std::nullopt, "platform:vivid-001", "2"}, "platform:vivid-001:2"},
    };
    for (const auto& c : cases) EXPECT_EQ(V4L2UniqueID(c.identity), c.uniqueID);
}

}  // namespace
}  // namespace zq
