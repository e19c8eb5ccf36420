// The USB backend against devices that answer anything: enumeration (device
// lists, descriptors, identity reports, serial strings without terminator),
// the open by the listed path or by a drawn one, and every operation of the
// channel, each report reply of arbitrary bytes and length or an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>

#include "ChannelOperations.h"
#include "EmptyHosts.h"
#include "FuzzDraws.h"
#include "FuzzMedia.h"
#include "FuzzUsbHost.h"
#include "Platform.h"
#include "ZQCapture.h"

namespace {

struct Hosts {
    zqfuzz::FuzzUsbHost* usb = nullptr;
    zqfuzz::FuzzMediaRegistry* registry = nullptr;
};

Hosts& Installed() {
    static Hosts hosts = [] {
        auto usb = std::make_unique<zqfuzz::FuzzUsbHost>();
        auto registry = std::make_unique<zqfuzz::FuzzMediaRegistry>();
        Hosts made{usb.get(), registry.get()};
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::move(usb), std::make_unique<zqfuzz::EmptyDriverHost>(),
                                                           zq::MediaHosts{std::move(registry), nullptr, nullptr}));
        return made;
    }();
    return hosts;
}

std::string ChosenPath(FuzzedDataProvider& data) {
    const int32_t count = ZQGetChannelCount();
    if (count > 0 && zqfuzz::Mostly(data)) {
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        ZQGetDevicePath(data.ConsumeIntegralInRange(0, count - 1), path);
        return path;
    }
    return zqfuzz::RawText(data, 2 * ZQ_DEVICE_PATH_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Hosts& hosts = Installed();
    hosts.usb->Reset(&data);
    hosts.registry->Reset(&data);

    ZQCaptureInitInstance();
    zqfuzz::CheckChannelList();
    const std::string path = ChosenPath(data);
    if (HZQCHANNEL channel = ZQOpenChannelByPath(path.c_str())) {
        zqfuzz::RunChannelOperations(channel, data, 48);
        ZQCloseChannel(channel);
    }
    if (zqfuzz::Rarely(data)) {
        ZQRefreshDevice();
        zqfuzz::CheckChannelList();
    }
    ZQCaptureExitInstance();
    hosts.usb->CheckNothingHeld();
    return 0;
}
