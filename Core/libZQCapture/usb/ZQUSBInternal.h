// Helpers shared by the USB backend's sources; not part of the public API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Platform.h"
#include "UsbHost.h"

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

// Little-endian payload fields.
inline void PutLE16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
inline uint64_t GetLE64(const uint8_t* at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

}  // namespace zq::usb
