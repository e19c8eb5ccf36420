// The PCIe backend against a driver that answers anything: the registry
// (services, paths of any bytes, unreadable ones), the enumeration's channel
// and family information, the open by the listed path or by a drawn one, and
// every channel call, each with an arbitrary status and, where the driver
// writes, arbitrary reply bytes (counts included).
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>

#include "ChannelOperations.h"
#include "EmptyHosts.h"
#include "FuzzDraws.h"
#include "FuzzDriverHost.h"
#include "FuzzMedia.h"
#include "Platform.h"
#include "ZQCapture.h"

namespace {

struct Hosts {
    zqfuzz::FuzzDriverHost* driver = nullptr;
    zqfuzz::FuzzMediaRegistry* registry = nullptr;
};

Hosts& Installed() {
    static Hosts hosts = [] {
        auto driver = std::make_unique<zqfuzz::FuzzDriverHost>();
        auto registry = std::make_unique<zqfuzz::FuzzMediaRegistry>();
        Hosts made{driver.get(), registry.get()};
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::make_unique<zqfuzz::EmptyUsbHost>(), std::move(driver),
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
    hosts.driver->Reset(&data);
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
    hosts.driver->CheckNothingHeld();
    return 0;
}
