// Titles, tags and marks of the Device and Audio menus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AppMenus.h"

namespace zq::app {
namespace {

// Builds channel records by hand and checks the texts and entries the menu code derives from them.
// Channel clears a record and copies in the names and indices. One test compares device titles
// directly, and a parameterised one runs a table of records and input flags through
// AudioMenuEntries. No device is opened, so a new case needs only a record and its expected
// result.
ZQCAP_CHANNEL_INFO Channel(const char* family, const char* product, const char* serial, uint8_t board,
                           uint8_t channel) {
    ZQCAP_CHANNEL_INFO info;
    std::memset(&info, 0, sizeof info);
    std::strncpy(info.familyName, family, sizeof info.familyName - 1);
    std::strncpy(info.productName, product, sizeof info.productName - 1);
    std::strncpy(info.serialNumber, serial, sizeof info.serialNumber - 1);
    info.boardIndex = board;
    info.channelIndex = channel;
    return info;
}

TEST(AppMenusTest, DeviceTitles) {
    // Board 0, channel 1 reads "00-1": the board is padded to two digits, the channel is not.
    EXPECT_EQ(DeviceMenuTitle(Channel("Orvik", "Orvik Dual HDMI", "OVK1", 0, 1)), "00-1 Orvik Dual HDMI");
    EXPECT_EQ(DeviceMenuTitle(Channel("Sudra", "Sudra SDI", "SDR1", 12, 0)), "12-0 Sudra SDI");
    // For this family the serial number tells channels apart, so board 3 and channel 2 do not
    // appear in the title.
    EXPECT_EQ(DeviceMenuTitle(Channel("Pellan", "Pellan AIO", "PL1", 3, 2)), "Pellan AIO(PL1)");
    // A failed information call leaves the record cleared.
    EXPECT_EQ(DeviceMenuTitle(Channel("", "", "", 0, 0)), "00-0 ");
    // A field that fills its whole array still reads as bounded text.
    ZQCAP_CHANNEL_INFO unterminated = Channel("Pellan", "", "", 0, 0);
    std::memset(unterminated.serialNumber, 'S', sizeof unterminated.serialNumber);
    std::memset(&unterminated.boardIndex, 0x7F, 2);
    // With an empty product name the title starts at the bracket, and exactly 16 letters must
    // follow although no zero byte ends the array.
    EXPECT_EQ(DeviceMenuTitle(unterminated), "(" + std::string(16, 'S') + ")");
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The order of the expected entries counts.
struct AudioCase {
    const char* name;
    ZQCAP_CHANNEL_INFO info;
    uint32_t inputFlags;
    std::vector<AudioMenuEntry> expected;
};

class AudioMenuTest : public testing::TestWithParam<AudioCase> {};

TEST_P(AudioMenuTest, OffersTheChannelsInputs) {
    EXPECT_EQ(AudioMenuEntries(GetParam().info, GetParam().inputFlags), GetParam().expected);
}

// Entries keep their own numbers when others are absent: flags 0x05 give Mic as 2 and Analog as 4,
// not 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioMenuTest,
    testing::Values(
        AudioCase{"orvik_one_marked_input", Channel("Orvik", "Orvik Dual HDMI", "OVK1", 0, 1), 0x14,
                  {{"00-1 Orvik Dual HDMI", 0, true}}},
        AudioCase{"pellan_all_four_inputs", Channel("Pellan", "AIO", "PL1", 0, 0), 0x55,
                  {{"Digital (AIO(PL1))", 1, true},
                   {"Mic (AIO(PL1))", 2, false},
                   {"Computer (AIO(PL1))", 3, false},
                   {"Analog (AIO(PL1))", 4, false}}},
        AudioCase{"pellan_mic_and_analog_none_marked", Channel("Pellan", "AIO", "PL1", 0, 0), 0x05,
                  {{"Mic (AIO(PL1))", 2, false}, {"Analog (AIO(PL1))", 4, false}}},
        AudioCase{"pellan_without_caps", Channel("Pellan", "AIO", "PL1", 0, 0), 0, {}},
        AudioCase{"sudra_offers_nothing", Channel("Sudra", "Sudra SDI", "SDR1", 1, 0), 0x10, {}},
        AudioCase{"family_compared_exactly", Channel("pellan", "AIO", "PL1", 0, 0), 0x55, {}}),
    [](const testing::TestParamInfo<AudioCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zq::app
