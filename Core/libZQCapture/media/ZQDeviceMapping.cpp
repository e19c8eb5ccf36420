/*
 * Finds the host media device that belongs to a capture channel by comparing ID, name and serial
 * texts. PCIe devices are matched directly by serial and channel index. USB video takes two steps:
 * the serial first yields a location text from the registry list, and that text is then sought at
 * the start of a video device's ID. USB audio needs the serial inside the engine ID as well as a
 * fitting name. Every search returns the first match in list order, or nullopt.
 */
#include "ZQDeviceMapping.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "ZQMediaText.h"

namespace zq::media {

// Host-side names of the "Pellan" models' audio devices. Node columns: 0 mic,
// 1 headset output, 2 line input, 4 digital input, 6 computer input.
const char USB_AUDIO_NAME_FILTERS[9][8][64] = {
    {"Pellan HD2 Mic", "Pellan HD2 Headset", "", "", "Pellan HD2 HDMI", "", "Pellan HD2 PC Audio", ""},
    {"Pellan Studio 4K Mic", "Pellan Studio 4K Headset", "Pellan Studio 4K Line", "", "Pellan Studio 4K HDMI", "",
     "Pellan Studio 4K PC Audio", ""},
    {"Pellan Duo Mic", "Pellan Duo Headset", "", "", "Pellan Duo SDI", "", "Pellan Duo PC Audio", ""},
    {"", "", "", "", "Pellan Mini HDMI", "", "", ""},
    {"", "", "Pellan Mini Plus Line", "", "Pellan Mini Plus HDMI", "", "", ""},
    {"", "", "", "", "Pellan SDI", "", "", ""},
    {"", "", "Pellan SDI Plus Line", "", "Pellan SDI Plus", "", "", ""},
    {"", "", "", "", "Pellan 4K60", "", "", ""},
    {"", "", "Pellan 4K60 Pro Line", "", "Pellan 4K60 Pro", "", "", ""},
};

// The two rows are alternative words for the same node. Their empty cells must stay in the same
// columns: SerialFilterAccepts tests only the first row for emptiness, and an empty word in the
// second would be found in every name.
const char USB_AUDIO_SERIAL_FILTERS[2][8][16] = {
    {"Mic", "", "Line In", "Line Out", "", "", "Computer", ""},
    {"Mic", "", "Analog", "Line Out", "", "", "Computer", ""},
};

namespace {

constexpr size_t kSerialChars = 13;
constexpr std::string_view kPcieFamilyText = "Orvik";
constexpr std::string_view kUsbFamilyText = "Pellan";
constexpr std::string_view kUsbAudioEnginePrefix = "AppleUSBAudioEngine:";
// 13 serial characters, one free position and two channel digits make 16; an audio ID adds a final
// letter.
constexpr size_t kPcieVideoIdLength = 16;
constexpr size_t kPcieAudioIdLength = 17;
constexpr size_t kMaxSerialDescriptorBytes = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasPcieName(std::string_view name) {
    // Only these two offsets count, so a name such as "Orvik HD" that begins with the family text
    // is not accepted.
    return HoldsAt(name, 3, kPcieFamilyText) || HoldsAt(name, 6, kPcieFamilyText);
}

bool HasPcieIdForm(std::string_view id, bool video) {
    if (video) return id.size() == kPcieVideoIdLength;
    // The length is tested first, which keeps id[16] within the text.
    return id.size() == kPcieAudioIdLength && (id[16] == 'a' || id[16] == 'A');
}

// Index 13 is free; 14 and 15 are digits read as first * 100 + second, so two
// digits can name the indexes 0 to 9 ("00" to "09") and 100 to 109.
bool HasChannelDigits(std::string_view id, uint8_t channelIndex) {
    // Needs an ID of at least 16 characters; MatchPcieDevice calls HasPcieIdForm first to make
    // sure of that.
    if (!IsDigit(id[14]) || !IsDigit(id[15])) return false;
    return (id[14] - '0') * 100 + (id[15] - '0') == channelIndex;
}

// The serial's character at `position`, NUL at and past its end.
char SerialCharAt(std::string_view serial, size_t position) {
    return position < serial.size() ? serial[position] : '\0';
}

// Compares the low byte of each UTF-16 code unit with the serial at the same
// position; only the descriptor's own units count, so a descriptor that is a
// leading part of the serial matches, and one of at most 2 bytes (no units)
// matches without comparison.
bool SerialDescriptorMatches(const std::vector<uint8_t>& descriptor, std::string_view serial) {
    const size_t length = std::min(descriptor.size(), kMaxSerialDescriptorBytes);
    if (length < 3) return true;
    // A USB string descriptor starts with a length byte and a type byte, so the text begins at
    // offset 2. Serial position 0 is compared with offset 2, position 1 with offset 4, and so on.
    // Beyond the serial's end the comparison is with NUL, so a descriptor with further characters
    // does not match.
    for (size_t offset = 2; offset < length; offset += 2) {
        if (static_cast<char>(descriptor[offset]) != SerialCharAt(serial, (offset - 2) / 2)) return false;
    }
    return true;
}

std::string LocationText(uint32_t locationID) {
    char text[32];
    // Lowercase hexadecimal without padding: 0x01100000 becomes "0x1100000". MatchUsbVideoDevice
    // compares this text literally, so its form has to agree with the start of the video IDs.
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(locationID));
    return text;
}

// The text after the third colon, or nothing when there are fewer colons.
std::optional<std::string_view> AfterThirdColon(std::string_view id) {
    // For an ID like "AppleUSBAudioEngine:Maker:Model:SERIAL:1" the result is "SERIAL:1". The
    // colon that ends the engine prefix is the first of the three.
    size_t position = 0;
    for (int colon = 0; colon < 3; ++colon) {
        const size_t found = id.find(':', position);
        if (found == std::string_view::npos) return std::nullopt;
        position = found + 1;
    }
    return id.substr(position);
}

bool NameFilterLists(std::string_view name, int32_t node) {
    for (const auto& row : USB_AUDIO_NAME_FILTERS) {
        const std::string_view cell = row[node];
        // Empty cells mark nodes a model does not have; without the test they would match a device
        // with an empty name.
        if (!cell.empty() && cell == name) return true;
    }
    return false;
}

bool SerialFilterAccepts(std::string_view name, std::string_view serial, int32_t node) {
    const std::string_view word0 = USB_AUDIO_SERIAL_FILTERS[0][node];
    const std::string_view word1 = USB_AUDIO_SERIAL_FILTERS[1][node];
    // Nodes without a word of their own, 1, 4, 5 and 7, are accepted only if the name is exactly
    // 13 characters long and agrees with the serial.
    if (word0.empty()) return name.size() == kSerialChars && EqualFirstChars(name, serial, kSerialChars);
    // The words may stand anywhere in the name, so either "Line In" or "Analog" is enough for node
    // 2.
    return name.find(word0) != std::string_view::npos || name.find(word1) != std::string_view::npos;
}

bool IsUsbAudioDeviceOf(std::string_view id, std::string_view name, std::string_view serial, int32_t node) {
    if (!name.starts_with(kUsbFamilyText) && !EqualFirstChars(name, serial, kSerialChars)) return false;
    if (!id.starts_with(kUsbAudioEnginePrefix)) return false;
    const std::optional<std::string_view> engineSerial = AfterThirdColon(id);
    // The model name alone cannot tell two units of one model apart; the serial in the engine ID
    // does.
    if (!engineSerial || !EqualFirstChars(*engineSerial, serial, kSerialChars)) return false;
    return NameFilterLists(name, node) || SerialFilterAccepts(name, serial, node);
}

}  // namespace

std::optional<std::string> MatchPcieDevice(std::span<const MediaDevice> devices, std::string_view serial,
                                           uint8_t channelIndex, bool video) {
    for (const MediaDevice& device : devices) {
        const std::string_view id = TerminatedText(device.uniqueID);
        if (!HasPcieName(device.localizedName)) continue;
        if (!HasPcieIdForm(id, video)) continue;
        if (!EqualFirstChars(id, serial, kSerialChars)) continue;
        if (!HasChannelDigits(id, channelIndex)) continue;
        // Copied, because `id` is only a view of text in the caller's device list.
        return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> FindUsbLocationText(std::span<const UsbRegistryDevice> devices,
                                               std::string_view serial) {
    serial = TerminatedText(serial);
    for (const UsbRegistryDevice& device : devices) {
        if (!device.serialDescriptor) continue;
        if (!SerialDescriptorMatches(*device.serialDescriptor, serial)) continue;
        // A device whose serial fits but which has no location is skipped, and the search goes on
        // with the next one.
        if (!device.locationID) continue;
        return LocationText(*device.locationID);
    }
    return std::nullopt;
}

std::optional<std::string> MatchUsbVideoDevice(std::span<const MediaDevice> devices,
                                               std::string_view locationText) {
    locationText = TerminatedText(locationText);
    // An empty location would be a prefix of every ID; the walk never makes one.
    if (locationText.empty()) return std::nullopt;
    for (const MediaDevice& device : devices) {
        const std::string_view id = TerminatedText(device.uniqueID);
        if (id.starts_with(locationText)) return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> MatchUsbAudioDevice(std::span<const MediaDevice> devices, std::string_view serial,
                                               int32_t node) {
    // Guards the column index into both filter tables, which the helpers use unchecked.
    if (node < 0 || node >= 8) return std::nullopt;
    serial = TerminatedText(serial);
    for (const MediaDevice& device : devices) {
        const std::string_view id = TerminatedText(device.uniqueID);
        if (IsUsbAudioDeviceOf(id, TerminatedText(device.localizedName), serial, node)) return std::string(id);
    }
    return std::nullopt;
}

}  // namespace zq::media
