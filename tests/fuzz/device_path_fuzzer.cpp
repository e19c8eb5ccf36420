// Device paths as callers give them to ZQOpenChannelByPath, against the
// simulated hardware: PCIe channels match their registry path whole, USB
// channels by the tokenising rule (split at runs of '#', each field read as
// strtol reads it, compared in the width of its field). The C library's own
// strtok and strtol say which path must open; the library has to agree.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ZQCapture.h"
#include "ZQCaptureBase.h"

namespace {

struct UsbIdentity {
    long fields[5] = {};
};

struct Channels {
    std::vector<std::string> pciePaths;
    std::vector<UsbIdentity> usbDevices;
};

// The five fields of a path read the way strtok and strtol read them.
UsbIdentity FieldsOf(const std::string& path) {
    UsbIdentity identity;
    std::vector<char> copy(path.begin(), path.end());
    copy.push_back('\0');
    char* save = nullptr;
    int field = 0;
    for (char* token = strtok_r(copy.data(), "#", &save); token != nullptr && field < 5;
         token = strtok_r(nullptr, "#", &save)) {
        errno = 0;
        identity.fields[field++] = std::strtol(token, nullptr, 10);
    }
    return identity;
}

bool SameDevice(const UsbIdentity& asked, const UsbIdentity& device) {
    const auto low16 = [](long v) { return static_cast<uint16_t>(static_cast<unsigned long>(v)); };
    const auto low8 = [](long v) { return static_cast<uint8_t>(static_cast<unsigned long>(v)); };
    return low16(asked.fields[0]) == low16(device.fields[0]) && low16(asked.fields[1]) == low16(device.fields[1]) &&
           low8(asked.fields[2]) == low8(device.fields[2]) && low8(asked.fields[3]) == low8(device.fields[3]) &&
           low8(asked.fields[4]) == low8(device.fields[4]);
}

const Channels& Simulated() {
    static const Channels channels = [] {
        FUZZ_CHECK(ZQSelectPlatform("virtual:orvik=2,sudra=1,pellan=3") == ZQ_RESULT_OK);
        ZQCaptureInitInstance();
        Channels listed;
        const int32_t pcie = CZQCaptureControlBase::GetChannelCount();
        for (int32_t index = 0; index < ZQGetChannelCount(); ++index) {
            char path[ZQ_DEVICE_PATH_SIZE] = {};
            FUZZ_CHECK(ZQGetDevicePath(index, path) == ZQ_RESULT_OK);
            if (index < pcie)
                listed.pciePaths.emplace_back(path);
            else
                listed.usbDevices.push_back(FieldsOf(path));
        }
        FUZZ_CHECK(!listed.pciePaths.empty() && !listed.usbDevices.empty());
        return listed;
    }();
    return channels;
}

bool ShouldOpen(const std::string& path, const Channels& channels) {
    if (path.size() >= ZQ_DEVICE_PATH_SIZE) return false;
    for (const std::string& pcie : channels.pciePaths)
        if (pcie == path) return true;
    const UsbIdentity asked = FieldsOf(path);
    for (const UsbIdentity& device : channels.usbDevices)
        if (SameDevice(asked, device)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const Channels& channels = Simulated();
    // What a caller passes is a C string: it ends at the first NUL.
    const std::string path(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
    HZQCHANNEL channel = ZQOpenChannelByPath(path.c_str());
    FUZZ_CHECK((channel != nullptr) == ShouldOpen(path, channels));
    if (channel != nullptr) {
        ZQCAP_CHANNEL_INFO info{};
        FUZZ_CHECK(ZQGetChannelInfo(channel, &info) == ZQ_RESULT_OK);
        ZQCloseChannel(channel);
    }
    return 0;
}
