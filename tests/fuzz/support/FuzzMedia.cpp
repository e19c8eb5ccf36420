/*
 * Builds device texts from small generators that each imitate one form, then sometimes damages the
 * result. The list functions fill their devices from these texts, or from serial descriptors and
 * locations on the USB side. Passing the serial in lets the generated IDs match the channel being
 * mapped. The registry class passes an empty serial, so its serial parts are always arbitrary
 * bytes.
 */
#include "FuzzMedia.h"

#include <cstdio>

#include "FuzzDraws.h"
#include "ZQDeviceMapping.h"

namespace zqfuzz {
namespace {

constexpr size_t kMaxDevices = 8;
constexpr size_t kMaxText = 96;
constexpr const char* kWords[] = {"Orvik", "Sudra", "Pellan", "Mic", "Line In", "Analog", "Computer", "Line Out",
                                  "AppleUSBAudioEngine:", ":", "0x", "a", "A"};

// Takes the first 13 characters of the serial. A shorter serial is replaced by up to 13 raw bytes,
// without spending input on the rare case.
std::string SerialPart(FuzzedDataProvider& data, std::string_view serial) {
    std::string part(serial.substr(0, 13));
    if (part.size() < 13 || Rarely(data)) part = RawText(data, 13);
    return part;
}

// Serial part, one arbitrary byte, two digits and an optional letter: ABCDEFGHIJKLM with byte '1'
// and digits 0 and 2 gives ABCDEFGHIJKLM102, or the same with a or A appended.
std::string PcieId(FuzzedDataProvider& data, std::string_view serial) {
    std::string id = SerialPart(data, serial);
    id += static_cast<char>(data.ConsumeIntegral<uint8_t>());
    id += static_cast<char>('0' + data.ConsumeIntegralInRange(0, 9));
    id += static_cast<char>('0' + data.ConsumeIntegralInRange(0, 9));
    if (data.ConsumeBool()) id += data.ConsumeBool() ? 'a' : 'A';
    return id;
}

std::string PcieName(FuzzedDataProvider& data) {
    std::string name = RawText(data, data.ConsumeBool() ? 3 : 6);
    name += data.ConsumeBool() ? "Orvik" : data.PickValueInArray(kWords);
    name += RawText(data, 32);
    return name;
}

std::string UsbEngineId(FuzzedDataProvider& data, std::string_view serial) {
    std::string id = "AppleUSBAudioEngine:";
    // The raw fields may themselves contain colons, so the number of colon-separated fields is not
    // fixed.
    id += RawText(data, 16) + ":" + RawText(data, 16) + ":" + SerialPart(data, serial) + RawText(data, 4);
    id += ":" + std::to_string(data.ConsumeIntegralInRange(0, 9));
    return id;
}

std::string UsbAudioName(FuzzedDataProvider& data, std::string_view serial) {
    // Both draws happen before the choice below, so either form uses them up. The filter table
    // must have at least 9 rows of 8 entries for these ranges.
    const auto row = data.ConsumeIntegralInRange<size_t>(0, 8);
    const auto node = data.ConsumeIntegralInRange<size_t>(0, 7);
    if (data.ConsumeBool()) return zq::media::USB_AUDIO_NAME_FILTERS[row][node];
    return SerialPart(data, serial) + (data.ConsumeBool() ? " " : "") + data.PickValueInArray(kWords);
}

std::string LocationId(FuzzedDataProvider& data) {
    char text[40];
    // At most 18 characters and the terminator, well within the buffer. The first number is not
    // padded, so the text's length varies: 0x14, 1 and 2 give 0x1400010002.
    std::snprintf(text, sizeof text, "0x%x%04x%04x", data.ConsumeIntegral<uint32_t>(),
                  unsigned{data.ConsumeIntegral<uint16_t>()}, unsigned{data.ConsumeIntegral<uint16_t>()});
    return text;
}

// A NUL inside, a cut, or a byte changed.
void Mutate(FuzzedDataProvider& data, std::string& text) {
    if (text.empty()) return;
    // The empty check above keeps size minus one from wrapping around.
    const auto at = data.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
    switch (data.ConsumeIntegralInRange(0, 2)) {
        case 0: text[at] = '\0'; break;
        // Always drops at least one character, and at position 0 leaves an empty text.
        case 1: text.resize(at); break;
        default: text[at] = static_cast<char>(data.ConsumeIntegral<uint8_t>()); break;
    }
}

std::vector<uint8_t> SerialDescriptor(FuzzedDataProvider& data, std::string_view serial) {
    if (Rarely(data)) return data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 300));
    // Two header bytes, then each character as a 16-bit unit with a zero high byte. The length is
    // filled in last, once known: 13 characters give 2 + 26 = 28, and no drawn part is longer, so
    // it fits one byte.
    std::vector<uint8_t> bytes = {0, 3};
    for (char c : SerialPart(data, serial)) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    bytes[0] = static_cast<uint8_t>(bytes.size());
    return bytes;
}

}  // namespace

std::string DrawMediaText(FuzzedDataProvider& data, std::string_view serial) {
    std::string text;
    // Exhausted input picks case 0, so short inputs still give an ID built on the serial.
    switch (data.ConsumeIntegralInRange(0, 6)) {
        case 0: text = PcieId(data, serial); break;
        case 1: text = PcieName(data); break;
        case 2: text = UsbEngineId(data, serial); break;
        case 3: text = UsbAudioName(data, serial); break;
        case 4: text = LocationId(data); break;
        case 5: text = std::string(serial); break;
        default: text = RawText(data, kMaxText); break;
    }
    // Applied after the choice, so every form can be damaged, including the bare serial.
    if (Rarely(data)) Mutate(data, text);
    return text;
}

std::vector<zq::MediaDevice> DrawMediaDevices(FuzzedDataProvider& data, std::string_view serial) {
    std::vector<zq::MediaDevice> devices(data.ConsumeIntegralInRange<size_t>(0, kMaxDevices));
    for (auto& device : devices) {
        device.uniqueID = DrawMediaText(data, serial);
        device.localizedName = DrawMediaText(data, serial);
    }
    return devices;
}

std::vector<zq::UsbRegistryDevice> DrawUsbRegistry(FuzzedDataProvider& data, std::string_view serial) {
    std::vector<zq::UsbRegistryDevice> devices(data.ConsumeIntegralInRange<size_t>(0, kMaxDevices));
    // A skipped field keeps its default, so a device may lack its descriptor, its location or
    // both.
    for (auto& device : devices) {
        if (Mostly(data)) device.serialDescriptor = SerialDescriptor(data, serial);
        if (Mostly(data)) device.locationID = data.ConsumeIntegral<uint32_t>();
    }
    return devices;
}

// The media type is ignored, so lists for different types are unrelated, and two queries for one
// type may disagree.
std::vector<zq::MediaDevice> FuzzMediaRegistry::Devices(zq::MediaType) { return DrawMediaDevices(*data_, {}); }

std::vector<zq::UsbRegistryDevice> FuzzMediaRegistry::UsbDevices() { return DrawUsbRegistry(*data_, {}); }

}  // namespace zqfuzz
