// The process-wide platform: one implementation of each platform interface,
// chosen by ZQSelectPlatform before the library is initialised.
#pragma once

#include <memory>

#include "DriverHost.h"
#include "UsbHost.h"

namespace zq {

class Platform {
public:
    Platform(std::unique_ptr<UsbHost> usb, std::unique_ptr<DriverHost> driver)
        : usb_(std::move(usb)), driver_(std::move(driver)) {}

    UsbHost& Usb() { return *usb_; }
    DriverHost& Driver() { return *driver_; }

private:
    std::unique_ptr<UsbHost> usb_;
    std::unique_ptr<DriverHost> driver_;
};

// The current platform; the Linux one until another is installed.
Platform& CurrentPlatform();
// Replaces the current platform (the library must not be initialised).
void InstallPlatform(std::unique_ptr<Platform> platform);

std::unique_ptr<Platform> MakeLinuxPlatform();

}  // namespace zq
