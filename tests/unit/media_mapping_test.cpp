// Which host media devices belong to a channel: the PCIe rule, the USB walk,
// the USB video prefix rule and the USB audio rule with its filter tables.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ZQDeviceMapping.h"

namespace zq::media {
namespace {

using Path = std::optional<std::string>;

// ---- PCIe rule -------------------------------------------------------------

constexpr const char* kCardSerial = "ORV2401000123";     // the 13 compared characters
// The two trailing characters must not affect a match. MatchOne hands over this longer form, while
// PcieId builds its IDs from the 13-character serial alone.
constexpr const char* kCardSerialField = "ORV2401000123QZ";  // as the channel's field may hold it
constexpr const char* kOrvikName = "ZQ Orvik Capture";     // family text at byte 3

// Serial, the free character at index 13, two digits of channel index, and
// the kind letter of an audio ID.
std::string PcieId(const std::string& digits, const std::string& tail = "", char free = '-') {
    // With the defaults, "00" gives 13 + 1 + 2 = 16 characters, the length of a video ID. A
    // one-character tail makes 17, the length of an audio ID. The digits always sit at indexes 14
    // and 15 when two are given.
    return std::string(kCardSerial) + free + digits + tail;
}

// Puts a single device in the list, so whether a path comes back answers for that device alone and
// not for its rank among others.
Path MatchOne(const std::string& id, const std::string& name, uint8_t index, bool video) {
    const std::vector<MediaDevice> devices{{id, name}};
    return MatchPcieDevice(devices, kCardSerialField, index, video);
}

// The family text is five bytes long, so a name needs at least 3 + 5 = 8 bytes for the first
// position and 6 + 5 = 11 for the second. "ZQ Orvik" has exactly 8 and "ZQCap Orvik" exactly 11;
// the two "Orvi" names fall one byte short of each.
TEST(PcieMappingTest, NameCarriesTheFamilyTextAtByteThreeOrSix) {
    struct Case {
        const char* name;
        bool matches;
    } const cases[] = {
        {"ZQ Orvik Capture", true},  // byte 3
        {"ZQCap Orvik", true},       // byte 6, exactly long enough
        {"ZQ Orvik", true},          // byte 3, exactly long enough
        {"Orvik Capture", false},    // byte 0
        {"ZQ  Orvik", false},        // byte 4
        {"ZQ Sudra Capture", false}, // both PCIe families use the "Orvik" text
        {"ZQ Orvi", false},          // too short at byte 3
        {"ZQCap Orvi", false},       // too short at byte 6
        {"ab", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The ID is a valid video ID for channel 0 in each round, so a refusal can only come from
        // the name.
        EXPECT_EQ(MatchOne(PcieId("00"), c.name, 0, true).has_value(), c.matches) << '"' << c.name << '"';
    }
}

// The requested kind fixes the length: 16 characters for video, 17 for audio with "a" or "A" last.
// The case with an embedded NUL holds 18 bytes, but its text stops after 16, so it must not pass
// as audio even though an "a" follows the NUL.
TEST(PcieMappingTest, IdLengthAndKindLetter) {
    struct Case {
        std::string id;
        bool video;
        bool matches;
    } const cases[] = {
        {PcieId("00"), true, true},
        {PcieId("00").substr(0, 15), true, false},
        {PcieId("00", "a"), true, false},  // 17 characters is an audio ID
        {PcieId("00", "ab"), true, false},
        {PcieId("00", "a"), false, true},
        {PcieId("00", "A"), false, true},
        {PcieId("00", "b"), false, false},
        {PcieId("00", "0"), false, false},
        {PcieId("00"), false, false},        // 16 characters is a video ID
        {PcieId("00", "aa"), false, false},  // 18
        {PcieId("00", std::string("\0a", 2)), false, false},  // the text ends at its NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchOne(c.id, kOrvikName, 0, c.video).has_value(), c.matches)
            << c.id << " video=" << c.video;
    }
}

// The ID "ORV240100012-000" still has 16 characters and "00" at indexes 14 and 15, so length and
// channel are in order. What refuses it is index 12, where the ID has a dash and the 12-character
// serial has already ended.
TEST(PcieMappingTest, SerialComparesFirstThirteenCharactersOnly) {
    struct Case {
        std::string id;
        const char* serial;
        bool matches;
    } const cases[] = {
        {"ORV2401000123-00", "ORV2401000123", true},
        {"ORV2401000123X00", "ORV2401000123", true},      // index 13 is not examined
        {"ORV2401000123-00", "ORV2401000123ZZZ", true},   // the serial's tail is not examined
        {"ORV2401000124-00", "ORV2401000123", false},
        {"orv2401000123-00", "ORV2401000123", false},
        {"ORV240100012-000", "ORV240100012", false},      // a short serial ends before the ID does
        {"ORV2401000123-00", "", false},
    };
    for (const Case& c : cases) {
        // Calls the rule directly because MatchOne fixes the serial, which is the value that
        // varies here.
        const std::vector<MediaDevice> devices{{c.id, kOrvikName}};
        EXPECT_EQ(MatchPcieDevice(devices, c.serial, 0, true).has_value(), c.matches) << c.id << " / " << c.serial;
    }
}

// The two digits are not read as a decimal number: "19" is 1 * 100 + 9 = 109 and "25" is 2 * 100 +
// 5 = 205, while "10" answers to index 100 and not to 10. In the rows with a letter, blank or
// sign, the index is what a reader that skipped the odd character would arrive at, so they show
// that both characters must be digits.
TEST(PcieMappingTest, ChannelDigitsReadFirstTimesHundredPlusSecond) {
    struct Case {
        const char* digits;
        int index;
        bool matches;
    } const cases[] = {
        {"00", 0, true},    {"01", 1, true},    {"09", 9, true},    {"01", 0, false},
        {"00", 1, false},   {"10", 100, true},  {"19", 109, true},  {"10", 10, false},
        {"11", 11, false},  {"25", 205, true},  {"0a", 0, false},   {" 1", 1, false},
        {"1 ", 100, false}, {"-1", 1, false},
    };
    for (const Case& c : cases) {
        // The index is kept as an int in the table and narrowed here; the largest one, 205, fits
        // the 8-bit parameter.
        EXPECT_EQ(MatchOne(PcieId(c.digits), kOrvikName, static_cast<uint8_t>(c.index), true).has_value(), c.matches)
            << c.digits << " index " << c.index;
    }
}

// The X and Y at index 13, which the rule does not examine, make two equally good IDs
// distinguishable, so the returned path shows which device was taken.
TEST(PcieMappingTest, FirstPassingDeviceWinsAndItsWholeIdIsThePath) {
    const std::vector<MediaDevice> devices{
        {PcieId("00"), "Webcam"},                  // wrong name
        {PcieId("01"), "ZQ Orvik Capture 1"},      // wrong channel
        {PcieId("00", "a"), "ZQ Orvik Capture 0"}, // audio ID
        {PcieId("00", "", 'X'), "ZQCap Orvik Capture 0"},
        {PcieId("00", "", 'Y'), "ZQ Orvik Capture 0 (2)"},
    };
    // Three entries are passed over before the X device: a wrong name, a wrong channel and a
    // 17-character ID. The Y device would pass as well but comes later.
    EXPECT_EQ(MatchPcieDevice(devices, kCardSerial, 0, true), Path(PcieId("00", "", 'X')));
    EXPECT_EQ(MatchPcieDevice(devices, kCardSerial, 1, true), Path(PcieId("01")));
    // The same list and channel give a different device once audio is asked for, since the
    // 16-character IDs no longer qualify.
    EXPECT_EQ(MatchPcieDevice(devices, kCardSerial, 0, false), Path(PcieId("00", "a")));
    EXPECT_EQ(MatchPcieDevice(devices, kCardSerial, 2, true), std::nullopt);
    EXPECT_EQ(MatchPcieDevice({}, kCardSerial, 0, true), std::nullopt);
}

// ---- USB walk ---------------------------------------------------------------

constexpr const char* kUsbSerial = "PEL2401000777";

// A string descriptor as GET_DESCRIPTOR returns it: bLength, type 3, UTF-16LE.
std::vector<uint8_t> SerialDescriptor(const std::string& text, uint8_t highByte = 0) {
    // bLength counts the two header bytes and two bytes for each character, so the 13-character
    // serial gives 2 + 26 = 28. It is a single byte, which limits the text to 126 characters.
    std::vector<uint8_t> bytes{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        bytes.push_back(static_cast<uint8_t>(c));
        // UTF-16LE stores the low byte first. A nonzero high byte yields different code units with
        // the same low bytes, which the "only low bytes count" case relies on.
        bytes.push_back(highByte);
    }
    return bytes;
}

// Either part may be absent: no descriptor means that its read failed, and no location means that
// the device reports none. The walk has to skip a device in both situations.
UsbRegistryDevice UsbDevice(std::optional<std::vector<uint8_t>> descriptor, std::optional<uint32_t> location) {
    return UsbRegistryDevice{std::move(descriptor), location};
}

// The descriptor decides how much is compared: "PEL24" agrees in all of its five characters and
// matches, whereas a fourteenth character finds no partner in the serial and fails. A descriptor
// of two bytes or fewer holds no character that could differ, so it matches; a failed read does
// not.
TEST(UsbWalkTest, SerialDescriptorComparison) {
    std::vector<uint8_t> overlong = SerialDescriptor(kUsbSerial);
    // The 28 bytes of the serial's descriptor are padded with zeros up to 128, so the Z lands at
    // index 128, the first one past the limit.
    overlong.resize(128, 0);
    overlong.push_back('Z');  // beyond the 128 bytes a request can return
    overlong.push_back(0);
    struct Case {
        const char* label;
        std::optional<std::vector<uint8_t>> descriptor;
        bool matches;
    } const cases[] = {
        {"same serial", SerialDescriptor(kUsbSerial), true},
        {"leading part of the serial", SerialDescriptor("PEL24"), true},
        {"one character", SerialDescriptor("P"), true},
        {"longer than the serial", SerialDescriptor("PEL2401000777X"), false},
        {"other serial", SerialDescriptor("PEL2401000778"), false},
        {"first character differs", SerialDescriptor("XEL2401000777"), false},
        {"only low bytes count", SerialDescriptor(kUsbSerial, 0x01), true},
        {"no bytes", std::vector<uint8_t>{}, true},
        {"one byte", std::vector<uint8_t>{2}, true},
        {"two bytes", std::vector<uint8_t>{2, 3}, true},
        {"odd length, match", std::vector<uint8_t>{3, 3, 'P'}, true},
        {"odd length, mismatch", std::vector<uint8_t>{3, 3, 'Q'}, false},
        {"NUL code unit past the serial", SerialDescriptor(std::string(kUsbSerial) + '\0'), true},
        {"only 128 bytes are read", overlong, true},
        {"read failed", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // A location is given in each case, because a device without one is skipped and would hide
        // the result of the comparison.
        const std::vector<UsbRegistryDevice> devices{UsbDevice(c.descriptor, 0x01100000)};
        EXPECT_EQ(FindUsbLocationText(devices, kUsbSerial).has_value(), c.matches) << c.label;
    }
}

// The exact spelling matters because MatchUsbVideoDevice compares this text with the start of a
// device ID. 0x02130000 loses its leading zero and becomes "0x2130000", the form used in the video
// test below, and zero itself keeps one digit.
TEST(UsbWalkTest, LocationTextIsLowerCaseHexWithoutLeadingZeros) {
    struct Case {
        uint32_t location;
        const char* text;
    } const cases[] = {
        {0x0, "0x0"}, {0x1, "0x1"}, {0x02130000, "0x2130000"}, {0xABCDEF01, "0xabcdef01"}, {0xFFFFFFFF, "0xffffffff"},
    };
    for (const Case& c : cases) {
        const std::vector<UsbRegistryDevice> devices{UsbDevice(SerialDescriptor(kUsbSerial), c.location)};
        EXPECT_EQ(FindUsbLocationText(devices, kUsbSerial), Path(c.text));
    }
}

TEST(UsbWalkTest, FirstMatchWithALocationWinsAndFailuresSkip) {
    const std::vector<UsbRegistryDevice> devices{
        UsbDevice(std::nullopt, 0x01000000),                   // descriptor read failed
        UsbDevice(SerialDescriptor("OTHER0000001"), 0x01100000),
        UsbDevice(SerialDescriptor(kUsbSerial), std::nullopt),  // no location: skipped, walk goes on
        UsbDevice(SerialDescriptor(kUsbSerial), 0x01300000),
        UsbDevice(SerialDescriptor(kUsbSerial), 0x01400000),
    };
    // The third device has the right serial but no location, so the fourth supplies the text. The
    // fifth would match too and is never the answer while the fourth stands before it.
    EXPECT_EQ(FindUsbLocationText(devices, kUsbSerial), Path("0x1300000"));

    // An empty serial string matches any channel, so the walk stops there.
    const std::vector<UsbRegistryDevice> emptyFirst{UsbDevice(SerialDescriptor(""), 0x02100000),
                                                    UsbDevice(SerialDescriptor(kUsbSerial), 0x02200000)};
    // The second device carries the full serial, yet the better match does not win: order alone
    // decides between devices that pass.
    EXPECT_EQ(FindUsbLocationText(emptyFirst, kUsbSerial), Path("0x2100000"));
    EXPECT_EQ(FindUsbLocationText({}, kUsbSerial), std::nullopt);
}

// ---- USB video ---------------------------------------------------------------

TEST(UsbVideoMappingTest, FirstDeviceWhoseIdBeginsWithTheLocationWins) {
    // The IDs differ near the end of the location part. "0x213000" is one character shorter than
    // the location, and "0x21300011d6b0104" has a 1 where "0x2130000" has its last 0.
    const std::vector<MediaDevice> devices{
        {"0x213000", "short of the location"},
        {"0x21300011d6b0104", "other port"},
        {"0x2130000", "exactly the location"},
        {"0x21300001d6b0104", "after it"},
    };
    EXPECT_EQ(MatchUsbVideoDevice(devices, "0x2130000"), Path("0x2130000"));
    // Dropping the first three entries leaves only the ID with further characters after the
    // location, which shows that a prefix is enough and equality is not needed.
    EXPECT_EQ(MatchUsbVideoDevice(std::span(devices).subspan(3), "0x2130000"), Path("0x21300001d6b0104"));
    EXPECT_EQ(MatchUsbVideoDevice(devices, "0x2130001"), Path("0x21300011d6b0104"));
    EXPECT_EQ(MatchUsbVideoDevice(devices, "0x3"), std::nullopt);
    // Each string begins with the empty string, so a plain prefix test would return the first
    // device; an empty location has to be refused separately.
    EXPECT_EQ(MatchUsbVideoDevice(devices, ""), std::nullopt);
    EXPECT_EQ(MatchUsbVideoDevice({}, "0x2130000"), std::nullopt);
}

// ---- USB audio ---------------------------------------------------------------

constexpr const char* kUsbSerialField = "PEL2401000777AB";
// The serial is the field after the third colon, and the final ":1" closes it. The engine ID cases
// further down vary this layout piece by piece.
const std::string kEngineId = std::string("AppleUSBAudioEngine:ZQ Vendor:Pellan Box:") + kUsbSerial + ":1";

// Passes the 15-character serial field, so the two characters past the 13 compared ones are
// present in each check. Besides reporting a match, it verifies that the path is the device's
// whole ID.
bool AudioMatches(const std::string& id, const std::string& name, int32_t node) {
    const std::vector<MediaDevice> devices{{id, name}};
    const Path path = MatchUsbAudioDevice(devices, kUsbSerialField, node);
    if (path) {
        EXPECT_EQ(*path, id);
    }
    return path.has_value();
}

// Two kinds of name can pass. One begins with the serial and continues with the node's word, or is
// the bare serial where the node has no word, as for 1, 4, 5 and 7. The other begins with the
// family text and either carries the node's word or is listed for that node in the name table.
TEST(UsbAudioMappingTest, NameByNode) {
    const std::string s = kUsbSerial;
    struct Case {
        std::string name;
        int32_t node;
        bool matches;
    } const cases[] = {
        {s + " Mic", 0, true},
        {s + " Line In", 0, false},
        {s + " Line In", 2, true},
        {s + " Analog", 2, true},
        {s + " Mic", 2, false},
        {s + " Line Out", 3, true},
        {s + " Computer", 6, true},
        {s + " Mic", 6, false},
        {s, 4, true},  // no word for node 4: exactly the serial
        {s + " ", 4, false},
        {s + " Mic", 4, false},
        {s.substr(0, 12), 4, false},
        {s, 0, false},
        {s, 1, true},
        {s, 5, true},
        {s, 7, true},
        {"Pellan Box Mic", 0, true},  // family prefix and the node's word
        {"Pellan Box", 4, false},     // family prefix but not listed and no word for node 4
        {"Pellan HD2 HDMI", 4, true}, // listed for node 4
        {"Pellan HD2 HDMI", 0, false},
        {"Pellan HD2 Headset", 1, true},
        {"Pellan Studio 4K Line", 2, true},
        {"Pellan HD2 Line", 2, false},  // not listed, no word
        {"pellan HD2 HDMI", 4, false},
        {"USB " + s + " Mic", 0, false},  // begins with neither the family nor the serial
        {"PEL2401000778 Mic", 0, false},
    };
    for (const Case& c : cases) {
        // The engine ID stays the same and valid, so name and node alone decide the outcome.
        EXPECT_EQ(AudioMatches(kEngineId, c.name, c.node), c.matches) << '"' << c.name << "\" node " << c.node;
    }
}

// Name and node are held at a pair that passes, the serial with "Mic" for node 0, leaving the ID
// to decide. The vendor and product fields may be empty, but three colons must come before the
// serial, and the engine prefix is case-sensitive and must open the ID.
TEST(UsbAudioMappingTest, EngineIdForm) {
    const std::string name = std::string(kUsbSerial) + " Mic";
    struct Case {
        std::string id;
        bool matches;
    } const cases[] = {
        {kEngineId, true},
        {std::string("AppleUSBAudioEngine:v:p:") + kUsbSerial, true},
        {std::string("AppleUSBAudioEngine:v:p:") + kUsbSerial + "ZZ:3", true},  // 13 characters compared
        {std::string("AppleUSBAudioEngine:::") + kUsbSerial, true},
        {std::string("AppleUSBAudioEngine:v:") + kUsbSerial, false},  // two colons
        {"AppleUSBAudioEngine:", false},
        {std::string("appleusbaudioengine:v:p:") + kUsbSerial + ":1", false},
        {std::string("USBAudioEngine:v:p:") + kUsbSerial + ":1", false},
        {std::string("x-AppleUSBAudioEngine:v:p:") + kUsbSerial + ":1", false},
        {std::string("AppleUSBAudioEngine:v:p:x") + kUsbSerial + ":1", false},  // serial must start the field
        {"AppleUSBAudioEngine:v:p:PEL2401000778:1", false},
        {"AppleUSBAudioEngine:v:p:PEL240100077", false},
    };
    for (const Case& c : cases) EXPECT_EQ(AudioMatches(c.id, name, 0), c.matches) << c.id;
}

// The nodes -1 and 8 lie just outside the eight columns, 0 to 7, and must be refused before they
// are used as an index. The bare serial is chosen as the name because it passes for nodes without
// a word, so a missing word does not explain the refusal.
TEST(UsbAudioMappingTest, NodeOutsideTheTablesMatchesNothing) {
    const std::vector<MediaDevice> devices{{kEngineId, kUsbSerial}};
    for (int32_t node : {-1, 8, 1000}) EXPECT_EQ(MatchUsbAudioDevice(devices, kUsbSerial, node), std::nullopt) << node;
}

TEST(UsbAudioMappingTest, FirstMatchingDeviceWins) {
    const std::string s = kUsbSerial;
    const std::vector<MediaDevice> devices{
        {"alsa_input.usb-mic", s + " Mic"},  // not an engine ID
        {kEngineId + "0", s + " Line In"},
        {kEngineId + "1", s + " Mic"},
        {kEngineId + "2", s + " Mic"},
    };
    // The first entry has a fitting name but no engine ID and is passed over, then "Line In" fails
    // for node 0. Of the two "Mic" devices the earlier one wins.
    EXPECT_EQ(MatchUsbAudioDevice(devices, s, 0), Path(kEngineId + "1"));
    EXPECT_EQ(MatchUsbAudioDevice(devices, s, 2), Path(kEngineId + "0"));
    // Node 6 wants "Computer", which none of the names contains.
    EXPECT_EQ(MatchUsbAudioDevice(devices, s, 6), std::nullopt);
}

// Cells filled: rows 0-2 nodes 0, 1, 4, 6 (row 1 also 2); rows 3-8 node 4
// (rows 4, 6, 8 also 2). Each name starts with the family text, fits its
// slot, and as a device name selects its own node and no other.
TEST(UsbAudioMappingTest, NameFilterTable) {
    // Restates the layout independently of the table: 4 + 5 + 4 cells in rows 0 to 2 and 6 + 3 in
    // rows 3 to 8, 22 in all. A name added to or removed from the table needs a matching change
    // here.
    auto filled = [](int row, int node) {
        if (row <= 2) return node == 0 || node == 1 || node == 4 || node == 6 || (row == 1 && node == 2);
        return node == 4 || (row % 2 == 0 && node == 2);
    };
    for (int row = 0; row < 9; ++row) {
        for (int node = 0; node < 8; ++node) {
            const char* slot = USB_AUDIO_NAME_FILTERS[row][node];
            // The search for the end is limited to 64 bytes, so a slot without a NUL gives a size
            // of 64 and stops the test at the assertion instead of reading into the next slot.
            const std::string_view cell(slot, strnlen(slot, 64));
            ASSERT_LT(cell.size(), 64u);
            EXPECT_EQ(!cell.empty(), filled(row, node)) << row << "," << node;
            if (cell.empty()) continue;
            EXPECT_TRUE(cell.starts_with("Pellan")) << cell;
            // Trying each name against all eight nodes catches a name listed under two nodes, and
            // also one that contains another node's word and would be accepted there through that
            // word.
            for (int other = 0; other < 8; ++other) {
                EXPECT_EQ(AudioMatches(kEngineId, std::string(cell), other), other == node)
                    << cell << " node " << other;
            }
        }
    }
}

// The two rows differ only at node 2, "Line In" against "Analog", which is why the name test
// accepts both words for that node. The empty cells are the nodes for which the bare serial is the
// expected name.
TEST(UsbAudioMappingTest, SerialFilterTable) {
    const char* const expected[2][8] = {
        {"Mic", "", "Line In", "Line Out", "", "", "Computer", ""},
        {"Mic", "", "Analog", "Line Out", "", "", "Computer", ""},
    };
    for (int row = 0; row < 2; ++row) {
        for (int node = 0; node < 8; ++node) {
            EXPECT_STREQ(USB_AUDIO_SERIAL_FILTERS[row][node], expected[row][node]) << row << "," << node;
        }
    }
}

}  // namespace
}  // namespace zq::media
