// The PCIe backend against a driver that answers anything: the registry
// (services, paths of any bytes, unreadable ones), the enumeration's channel
// and family information, the open by the listed path or by a drawn one, and
// every channel call, each with an arbitrary status and, where the driver
// writes, arbitrary reply bytes (counts included).
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "ChannelOperations.h"
#include "EmptyHosts.h"
#include "FuzzDriverHost.h"
#include "FuzzMedia.h"
#include "Platform.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Hosts& hosts = Installed();
    hosts.driver->Reset(&data);
    hosts.registry->Reset(&data);

    zqfuzz::RunLibrarySession(data);
    hosts.driver->CheckNothingHeld();
    return 0;
}
