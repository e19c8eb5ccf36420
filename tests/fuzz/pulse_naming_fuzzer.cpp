// How a sound-server source becomes a capture device: its properties as the
// server stores them (arbitrary bytes, no terminator, any length, keys
// present or not), its name and description, and the sysfs path its card
// names, resolved against a small sysfs tree made for the run (serials with
// and without newline, too long, with a NUL, missing).
#include <fuzzer/FuzzedDataProvider.h>
#include <pulse/proplist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "PulseSourceNaming.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsbBus = "/devices/pci0000:00/0000:00:14.0/usb1";

// The USB devices of the tree and the contents of their serial attribute
// (none for the device without one).
struct FakeDevice {
    const char* name;
    const char* card;
    std::string serial;
    bool hasSerial;
};

const FakeDevice kDevices[] = {
    {"1-3", "1-3:1.0/sound/card1", "A1B2C3D4E5F60\n", true},
    {"1-4", "1-4:1.2/sound/card2", std::string(300, 'S'), true},
    {"1-5", "1-5:1.0/sound/card3", "", false},
    {"1-6", "1-6:1.0/sound/card4", std::string("AB\0CD\n", 6), true},
    {"1-7", "1-7:1.0/sound/card5", "\n", true},
};

const std::string& SysfsRoot() {
    static const std::string root = [] {
        char pattern[] = "/tmp/zq-fuzz-sysfs-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        const fs::path base(pattern);
        for (const FakeDevice& device : kDevices) {
            const fs::path dir = base / (std::string(kUsbBus).substr(1)) / device.name;
            fs::create_directories(dir / device.card);
            std::ofstream(dir / "idVendor") << "7a51\n";
            if (device.hasSerial) std::ofstream(dir / "serial", std::ios::binary) << device.serial;
        }
        static const std::string made = pattern;
        std::atexit([] { std::error_code ignored; fs::remove_all(made, ignored); });
        return made;
    }();
    return root;
}

constexpr const char* kKeys[] = {"device.description", "device.bus",      "device.vendor.name", "device.product.name",
                                 "sysfs.path",         "ID_SERIAL_SHORT", "device.serial",      "alsa.device",
                                 "alsa.id"};

std::string DrawSysfsPath(FuzzedDataProvider& data) {
    if (zqfuzz::Rarely(data, 4)) return zqfuzz::RawText(data, 200);
    const FakeDevice& device = data.PickValueInArray(kDevices);
    std::string path = std::string(kUsbBus) + "/" + device.name + "/" + device.card;
    if (zqfuzz::Rarely(data)) path += zqfuzz::RawText(data, 16);
    return path;
}

std::string DrawValue(FuzzedDataProvider& data, const char* key) {
    const std::string k = key;
    if (k == "sysfs.path") return DrawSysfsPath(data);
    if (k == "device.bus" && zqfuzz::Mostly(data)) return data.ConsumeBool() ? "usb" : "pci";
    if (k == "alsa.id" && zqfuzz::Mostly(data)) return "A1B2C3D4E5F60x00" + std::string(data.ConsumeBool() ? "a" : "");
    return zqfuzz::RawText(data, zqfuzz::Mostly(data) ? 40 : 1000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::string& root = SysfsRoot();

    pa_proplist* properties = pa_proplist_new();
    for (const char* key : kKeys) {
        if (!zqfuzz::Mostly(data, 4)) continue;
        const std::string value = DrawValue(data, key);
        // Stored as the server stores any property: bytes with a size, no terminator promised.
        pa_proplist_set(properties, key, value.data(), value.size());
    }
    const std::string name = zqfuzz::RawText(data, 700);
    const std::string description = zqfuzz::RawText(data, 700);
    const zq::PulseSourceProperties source = zq::ReadSourceProperties(
        zqfuzz::Rarely(data) ? nullptr : properties, name.c_str(), zqfuzz::Rarely(data) ? nullptr : description.c_str());
    pa_proplist_free(properties);

    for (const std::string* text : {&source.sourceName, &source.deviceDescription, &source.bus, &source.sysfsPath,
                                    &source.alsaId, &source.alsaDevice})
        FUZZ_CHECK(text->size() <= zq::kMaxPropertyText && text->find('\0') == std::string::npos);

    const std::string shown = zq::PulseSourceName(source);
    FUZZ_CHECK(shown.empty() || (shown.back() != ' ' && shown.back() != '\t' && shown.back() != '\n'));
    const std::string uid = zq::PulseSourceUid(source, root);
    if (source.bus == "usb") {
        FUZZ_CHECK(uid.starts_with("AppleUSBAudioEngine:"));
        const std::string pcm = uid.substr(uid.rfind(':') + 1);
        FUZZ_CHECK(!pcm.empty() && pcm.find_first_not_of("0123456789") == std::string::npos);
    } else {
        FUZZ_CHECK(uid == source.alsaId || uid == source.sourceName);
    }

    const std::string serial = zq::UsbSerialAboveSoundCard(root, DrawSysfsPath(data));
    FUZZ_CHECK(serial.size() <= 255 && serial.find('\n') == std::string::npos && serial.find('\0') == std::string::npos);
    return 0;
}
