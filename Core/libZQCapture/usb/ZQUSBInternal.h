// Helpers shared by the USB backend's sources; not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform.h"
#include "UsbHost.h"
#include "ZQUSBBytes.h"
#include "ZQUSBReports.h"

namespace zq::usb {

inline UsbHost& Host() { return CurrentPlatform().Usb(); }

// The device list of a context, freed (devices unreferenced) on scope exit.
class DeviceList {
public:
    explicit DeviceList(UsbContext* ctx) {
        if (ctx == nullptr) return;
        const ssize_t count = Host().GetDeviceList(ctx, &list_);
        if (count < 0 || list_ == nullptr) {
            list_ = nullptr;
            return;
        }
        count_ = static_cast<size_t>(count);
    }
    ~DeviceList() {
        if (list_ != nullptr) Host().FreeDeviceList(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    bool Valid() const { return list_ != nullptr; }
    std::span<UsbDevice* const> Devices() const { return {list_, count_}; }

private:
    UsbDevice** list_ = nullptr;
    size_t count_ = 0;
};

}  // namespace zq::usb
