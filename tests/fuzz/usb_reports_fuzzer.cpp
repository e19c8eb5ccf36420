// The USB backend against devices that answer anything: enumeration (device
// lists, descriptors, identity reports, serial strings without terminator),
// the open by the listed path or by a drawn one, and every operation of the
// channel, each report reply of arbitrary bytes and length or an error.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "ChannelOperations.h"
#include "EmptyHosts.h"
#include "FuzzMedia.h"
#include "FuzzUsbHost.h"
#include "Platform.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Hosts& hosts = Installed();
    hosts.usb->Reset(&data);
    hosts.registry->Reset(&data);

    zqfuzz::RunLibrarySession(data);
    hosts.usb->CheckNothingHeld();
    return 0;
}
