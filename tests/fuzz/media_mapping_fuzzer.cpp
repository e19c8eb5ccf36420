// The media rules over device lists and values that come from the host: the
// mapping of channels to host devices (unique IDs, names, serial
// descriptors, locations; texts with NULs and without the forms), the sysfs
// texts they are built from (numbers, devpaths, serials), the channel's path
// lookups with small buffers, and the audio rules fed the server's values
// (decibels of any double, format lists, volume records).
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "EmptyHosts.h"
#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "FuzzMedia.h"
#include "Platform.h"
#include "SysfsAttributes.h"
#include "SysfsUsbDevices.h"
#include "UsbLocation.h"
#include "V4L2Devices.h"
#include "ZQAudioRules.h"
#include "ZQDeviceMapping.h"
#include "ZQFourccMap.h"
#include "ZQMediaPaths.h"

namespace {

using zqfuzz::Mostly;
using zqfuzz::RawText;
using zqfuzz::Rarely;

// A channel's 16-byte serial field, read with its bound as the library reads it.
std::string DrawSerial(FuzzedDataProvider& data) {
    // The usual serial has 13 characters, exactly as many as the PCIe rule compares, so that drawn
    // devices have a real chance to match.
    std::string field = Mostly(data) ? std::string("A1B2C3D4E5F60") : RawText(data, 16);
    if (Rarely(data)) field += RawText(data, 3);
    // At most 16 characters remain, which is a full field without a terminator. The last step then
    // cuts the text at its first NUL, if it has one.
    field.resize(std::min<size_t>(field.size(), 16));
    return field.substr(0, strnlen(field.c_str(), field.size()));
}

// A std::string can carry NULs in its middle, while C string functions stop at the first one.
// Cutting there first makes the size checks and strncmp see the same text.
std::string Terminated(const std::string& text) { return text.substr(0, strnlen(text.c_str(), text.size())); }

// The PCIe rule read with the C library: name with "Orvik" at byte 3 or 6, an
// ID of 16 characters (17 ending in a/A for audio) whose first 13 are the
// serial's, and channel digits at 14 and 15.
bool PcieMatches(const zq::MediaDevice& device, const std::string& serial, uint8_t channelIndex, bool video) {
    const std::string name = Terminated(device.localizedName);
    const std::string id = Terminated(device.uniqueID);
    // The sizes are the offset plus the five letters, 3 + 5 and 6 + 5, so neither comparison
    // starts past the end of a short name.
    const bool named = (name.size() >= 8 && std::strncmp(name.c_str() + 3, "Orvik", 5) == 0) ||
                       (name.size() >= 11 && std::strncmp(name.c_str() + 6, "Orvik", 5) == 0);
    const bool form = video ? id.size() == 16 : id.size() == 17 && (id[16] == 'a' || id[16] == 'A');
    // A serial shorter than 13 characters matches no ID: strncmp reaches its terminator while the
    // ID still has a character there. Characters of the serial after the 13th do not count.
    if (!named || !form || std::strncmp(id.c_str(), serial.c_str(), 13) != 0) return false;
    if (!std::isdigit(static_cast<unsigned char>(id[14])) || !std::isdigit(static_cast<unsigned char>(id[15])))
        return false;
    // The first digit weighs 100 and the second 1: "03" gives 3 and "12" gives 102. The sum is an
    // int, so one above 255 equals no channel index.
    return (id[14] - '0') * 100 + (id[15] - '0') == channelIndex;
}

// The first matching device in list order is the expected answer. Comparing the optionals also
// fails when only one side finds a device.
void PcieRule(FuzzedDataProvider& data) {
    const std::string serial = DrawSerial(data);
    const auto devices = zqfuzz::DrawMediaDevices(data, serial);
    const auto channelIndex = data.ConsumeIntegral<uint8_t>();
    const bool video = data.ConsumeBool();
    const auto found = zq::media::MatchPcieDevice(devices, serial, channelIndex, video);
    std::optional<std::string> expected;
    for (const auto& device : devices) {
        if (!PcieMatches(device, serial, channelIndex, video)) continue;
        expected = Terminated(device.uniqueID);
        break;
    }
    FUZZ_CHECK(found == expected);
}

void UsbRules(FuzzedDataProvider& data) {
    const std::string serial = DrawSerial(data);
    const auto registry = zqfuzz::DrawUsbRegistry(data, serial);
    if (const auto location = zq::media::FindUsbLocationText(registry, serial)) {
        // "0x" and at most eight hex digits, enough for 32 bits, make ten characters.
        FUZZ_CHECK(location->starts_with("0x") && location->size() <= 10);
    }
    const auto devices = zqfuzz::DrawMediaDevices(data, serial);
    const std::string locationText = zqfuzz::DrawMediaText(data, serial);
    const auto video = zq::media::MatchUsbVideoDevice(devices, locationText);
    const std::string location = Terminated(locationText);
    std::optional<std::string> expected;
    for (const auto& device : devices) {
        const std::string id = Terminated(device.uniqueID);
        // The location has to be a prefix of the ID. An empty one is ruled out first, since
        // strncmp over zero characters reports equality and would pick the first device.
        if (location.empty() || std::strncmp(id.c_str(), location.c_str(), location.size()) != 0) continue;
        expected = id;
        break;
    }
    FUZZ_CHECK(video == expected);
    const auto audio = zq::media::MatchUsbAudioDevice(devices, serial, data.ConsumeIntegralInRange(-2, 9));
    if (audio) FUZZ_CHECK(audio->starts_with("AppleUSBAudioEngine:"));
}

// sysfs texts: numbers, devpaths, serials, and the IDs made from them.
void SysfsTexts(FuzzedDataProvider& data) {
    const std::string number = RawText(data, 24);
    // The results of both parsers are dropped: the point is that they get through any text.
    zq::ParseDecimalAttribute(number);
    zq::ParseHexAttribute(number);
    // Reaches past 255 on purpose, to try bus numbers that do not fit in one byte.
    const auto bus = Mostly(data) ? data.ConsumeIntegralInRange<uint32_t>(0, 300) : data.ConsumeIntegral<uint32_t>();
    const std::string devpath = RawText(data, 40);
    if (const auto location = zq::UsbLocationID(bus, devpath)) {
        // The bus number sits above the low 24 bits of the location, and it must come back whole.
        // A bus that cannot be represented there has to give no location.
        FUZZ_CHECK((*location >> 24) == bus);
        FUZZ_CHECK(zq::UsbVideoUniqueID(*location, 0x7a51, 1).starts_with("0x"));
    }
    // Up to 300 characters, well past what fits in the 128 bytes checked below, so the cut is
    // exercised too.
    const std::string serial = RawText(data, 300);
    const auto descriptor = zq::SerialStringDescriptor(serial);
    // Two header bytes and two bytes for each UTF-16 unit keep the size even, and an empty serial
    // still leaves the header.
    FUZZ_CHECK(descriptor.size() >= 2 && descriptor.size() <= 128 && descriptor.size() % 2 == 0);
    // bLength counts the whole descriptor, of which a request returns at most 128 bytes.
    FUZZ_CHECK(descriptor[1] == 3 && descriptor[0] >= descriptor.size());
    // Feeds the descriptor just built to the location lookup, so a cut or odd serial also passes
    // through the reading side.
    zq::UsbRegistryDevice device{descriptor, data.ConsumeIntegral<uint32_t>()};
    zq::media::FindUsbLocationText(std::span(&device, 1), DrawSerial(data));

    // Each source of an ID may be present or absent independently, so the choice between them runs
    // on every combination.
    zq::V4L2NodeIdentity identity;
    if (data.ConsumeBool()) identity.usb = zq::V4L2NodeIdentity::Usb{data.ConsumeIntegral<uint32_t>(), 1, 2};
    if (data.ConsumeBool()) identity.uniqueIdAttr = RawText(data, 40);
    identity.busInfo = RawText(data, 32);
    identity.index = RawText(data, 8);
    zq::V4L2UniqueID(identity);
}

// The channel's path lookups deliver a whole ID with its terminator into the
// caller's buffer, or leave the buffer as it was.
void PathLookups(FuzzedDataProvider& data, zqfuzz::FuzzMediaRegistry& registry) {
    // The registry outlives a single run, so it has to be pointed at this run's input before a
    // lookup asks it for devices.
    registry.Reset(&data);
    const std::string serial = DrawSerial(data);
    const auto pathSize = data.ConsumeIntegralInRange<size_t>(0, 40);
    // The heap block is exactly as long as the size passed on, so a sanitizer can notice a write
    // past it. For size 0 one byte is allocated, but the lookup is still told 0.
    auto path = std::make_unique<char[]>(pathSize == 0 ? 1 : pathSize);
    // A known fill makes any write visible when a lookup reports failure.
    std::memset(path.get(), 0x5A, pathSize);
    int32_t result = 1;
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0: result = zq_get_orvik_video_path(serial, data.ConsumeIntegral<uint8_t>(), path.get(), pathSize); break;
        case 1: result = zq_get_orvik_audio_path(serial, data.ConsumeIntegral<uint8_t>(), path.get(), pathSize); break;
        case 2: result = zq_get_usb_video_path(serial, path.get(), pathSize); break;
        default: result = zq_get_usb_audio_path(serial, data.ConsumeIntegralInRange(-2, 9), path.get(), pathSize); break;
    }
    FUZZ_CHECK(result == 0 || result == 1);
    if (result == 0) {
        // Finding the terminator before the end proves that the ID was not cut. With size 0 this
        // cannot hold, so success is not accepted there.
        FUZZ_CHECK(strnlen(path.get(), pathSize) < pathSize);
    } else {
        for (size_t i = 0; i < pathSize; ++i) FUZZ_CHECK(path[i] == 0x5A);
    }
}

// Any double, NaN and infinities included.
double AnyDouble(FuzzedDataProvider& data) {
    // Taking the value from raw bits reaches NaN, infinities and denormals, which a range draw
    // would not give. The usual draw stays between -200 and 50, so that ordinary decibel values
    // get tested as well.
    const auto bits = data.ConsumeIntegral<uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return Mostly(data) ? data.ConsumeFloatingPointInRange(-200.0, 50.0) : value;
}

void AudioRules(FuzzedDataProvider& data) {
    const auto channels = data.ConsumeIntegral<uint32_t>();
    if (const auto record = zq::media::OrvikVolumeRecord(channels, AnyDouble(data), AnyDouble(data),
                                                          static_cast<float>(AnyDouble(data)))) {
        // The channel count drawn above can be any 32-bit number, so a record may only come back
        // with 1 to 16 channels. The value computed from it must be finite even when NaN or
        // infinity went in.
        FUZZ_CHECK(record->channelCount >= 1 && record->channelCount <= 16);
        FUZZ_CHECK(std::isfinite(zq::media::OrvikVolumeToWrite(*record)));
    }
    ZQCAP_AUDIO_VOLUME volume{};
    // Fills the record byte by byte from the input. If the input runs short, the rest keeps the
    // zeros set above.
    data.ConsumeData(&volume, sizeof volume);
    zq::media::OrvikVolumeToWrite(volume);
    const auto writes = zq::media::UsbVolumeScalars(volume);
    FUZZ_CHECK(writes.size() <= 16);
    // NaN fails both comparisons, so this demands a real number from 0 to 1.
    for (const auto& write : writes) FUZZ_CHECK(write.value >= 0.0f && write.value <= 1.0f);

    // Up to 24 formats, more than the 20 entries from which the choice below may come.
    std::vector<zq::AudioStreamFormat> formats(data.ConsumeIntegralInRange<size_t>(0, 24));
    for (auto& format : formats) {
        format.sampleRate = AnyDouble(data);
        format.formatID = Mostly(data) ? zq::kAudioFormatLinearPCM : data.ConsumeIntegral<uint32_t>();
        format.formatFlags = data.ConsumeIntegral<uint8_t>();
    }
    std::optional<zq::AudioStreamFormat> current;
    // The current format is the last one listed, a default one when the list is empty, or absent.
    if (Mostly(data)) current = formats.empty() ? zq::AudioStreamFormat{} : formats.back();
    // With an empty list the bound is 0, so any choice at all fails the check.
    if (const auto chosen = zq::media::ChooseInputFormat(current, formats, AnyDouble(data)))
        FUZZ_CHECK(*chosen < std::min<size_t>(formats.size(), 20));
    const auto bits = data.ConsumeIntegral<uint32_t>(), count = data.ConsumeIntegral<uint32_t>();
    const auto frames = data.ConsumeIntegral<uint32_t>();
    // Wide enough for any product of the three (up to 2^93).
    const unsigned __int128 exact = static_cast<unsigned __int128>(bits / 8) * count * frames;
    const uint32_t chunk = zq::media::ChunkBytes(bits, count, frames);
    // Bits are cut to whole bytes first: 16 bits, 2 channels and 480 frames give 2 * 2 * 480 =
    // 1920. A product above 32 bits must stop at UINT32_MAX instead of wrapping.
    FUZZ_CHECK(exact > UINT32_MAX ? chunk == UINT32_MAX : chunk == exact);
    zq::media::ClientFormat(data.ConsumeIntegral<uint32_t>(), count, bits);

    std::vector<uint32_t> platformFormats(data.ConsumeIntegralInRange<size_t>(0, 12));
    for (auto& code : platformFormats) code = data.ConsumeIntegral<uint32_t>();
    const auto capacity = data.ConsumeIntegralInRange<int32_t>(-1, 8);
    // At least one element even for capacity -1 or 0, so data() is a real pointer and null is
    // passed only by the draw below.
    std::vector<uint32_t> fourccs(capacity > 0 ? static_cast<size_t>(capacity) : 1);
    const int32_t listed = zq::media::ListSupportedFourccs(platformFormats, Rarely(data) ? nullptr : fourccs.data(),
                                                           capacity);
    // The result is held against the number of formats supplied, whatever the capacity and also
    // for a null buffer.
    FUZZ_CHECK(listed >= 0 && static_cast<size_t>(listed) <= platformFormats.size());
}

// Runs the installation once, on the first call. The platform takes ownership of the registry, so
// the plain pointer is taken before the move and kept to reset it in later runs. The USB and
// driver hosts are the empty ones, which leaves the registry as the source of devices.
zqfuzz::FuzzMediaRegistry& InstalledRegistry() {
    static zqfuzz::FuzzMediaRegistry* registry = [] {
        auto made = std::make_unique<zqfuzz::FuzzMediaRegistry>();
        auto* raw = made.get();
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::make_unique<zqfuzz::EmptyUsbHost>(),
                                                           std::make_unique<zqfuzz::EmptyDriverHost>(),
                                                           zq::MediaHosts{std::move(made), nullptr, nullptr}));
        return raw;
    }();
    return *registry;
}

}  // namespace

// The first draw picks one group of rules and the rest of the input goes to it alone. The platform
// is installed before that, because the path lookups take no registry argument and depend on the
// installed one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    zqfuzz::FuzzMediaRegistry& registry = InstalledRegistry();
    switch (data.ConsumeIntegralInRange(0, 4)) {
        case 0: PcieRule(data); break;
        case 1: UsbRules(data); break;
        case 2: SysfsTexts(data); break;
        case 3: PathLookups(data, registry); break;
        default: AudioRules(data); break;
    }
    return 0;
}
