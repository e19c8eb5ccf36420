// FuzzUsbHost: a UsbHost whose devices and answers come from the fuzzer's
// input. The device set (IDs, bus, port, address, serial index) is drawn on
// the first listing of an input; every later call draws its outcome (an
// error, or a reply of arbitrary bytes and length, text without terminator).
// It keeps to libusb's memory contract (never writes past a buffer) and
// checks the backend's side of it: handles, devices and contexts it did not
// hand out, and, at the end of an input, anything left open.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <vector>

#include "UsbHost.h"

namespace zqfuzz {

class FuzzUsbHost final : public zq::UsbHost {
public:
    static constexpr size_t kMaxDevices = 8;

    // Starts an input: no devices until the first listing draws them.
    void Reset(FuzzedDataProvider* data);
    // Aborts when the backend left a context, list, handle, claim or
    // detached kernel driver behind.
    void CheckNothingHeld() const;

    int Init(zq::UsbContext** ctx) override;
    void Exit(zq::UsbContext* ctx) override;
    ssize_t GetDeviceList(zq::UsbContext* ctx, zq::UsbDevice*** list) override;
    void FreeDeviceList(zq::UsbDevice** list, int unrefDevices) override;
    int GetDeviceDescriptor(zq::UsbDevice* device, zq::UsbDeviceDescriptor* descriptor) override;
    uint8_t GetBusNumber(zq::UsbDevice* device) override;
    uint8_t GetPortNumber(zq::UsbDevice* device) override;
    uint8_t GetDeviceAddress(zq::UsbDevice* device) override;
    int Open(zq::UsbDevice* device, zq::UsbDeviceHandle** handle) override;
    void Close(zq::UsbDeviceHandle* handle) override;
    int GetStringDescriptorAscii(zq::UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                 int length) override;
    int KernelDriverActive(zq::UsbDeviceHandle* handle, int interfaceNumber) override;
    int DetachKernelDriver(zq::UsbDeviceHandle* handle, int interfaceNumber) override;
    int AttachKernelDriver(zq::UsbDeviceHandle* handle, int interfaceNumber) override;
    int ClaimInterface(zq::UsbDeviceHandle* handle, int interfaceNumber) override;
    int ReleaseInterface(zq::UsbDeviceHandle* handle, int interfaceNumber) override;
    int ControlTransfer(zq::UsbDeviceHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) override;
    bool HasHotplug() override { return false; }  // a worker thread would make runs irreproducible
    int HotplugRegisterCallback(zq::UsbContext*, int, int, int, int, int, zq::UsbHotplugCallback, void*) override {
        return zq::kUsbErrorNotSupported;
    }
    int HandleEventsTimeoutCompleted(zq::UsbContext*, long, int*) override { return zq::kUsbErrorNotSupported; }

private:
    struct Device {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint8_t bus = 0;
        uint8_t port = 0;
        uint8_t address = 0;
        uint8_t iSerialNumber = 0;
    };
    struct Handle {
        int device = -1;
        bool open = false;
        bool claimed = false;
        bool detached = false;
    };
    static constexpr size_t kMaxHandles = 64;
    static constexpr size_t kMaxContexts = 4;

    void DrawDevices();
    int DrawError();
    int DeviceIndex(zq::UsbDevice* device) const;  // aborts on a device never handed out
    Handle& OpenHandle(zq::UsbDeviceHandle* handle);  // aborts on a closed or unknown handle
    bool& LiveContext(zq::UsbContext* ctx);

    FuzzedDataProvider* data_ = nullptr;
    bool devicesDrawn_ = false;
    size_t deviceCount_ = 0;
    std::array<Device, kMaxDevices> devices_{};
    std::array<Handle, kMaxHandles> handles_{};
    size_t handleCount_ = 0;
    std::array<bool, kMaxContexts> contexts_{};
    int outstandingLists_ = 0;
};

}  // namespace zqfuzz
