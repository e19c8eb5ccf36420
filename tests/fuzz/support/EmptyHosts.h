// Hosts with no hardware, for the side of the platform a target does not
// fuzz: they answer at once and the same way on every input (the Linux hosts
// would touch the machine's real buses).
#pragma once

#include <cerrno>

#include "DriverHost.h"
#include "UsbHost.h"

namespace zqfuzz {

// Answers both host interfaces with fixed results, holding no state and reading no input. The USB
// half fails at initialisation, enumeration and open, so it never hands out a device or handle.
// The driver half reports success with an empty service list, so its later calls are reached only
// with values it never issued. Output parameters other than that list are left unwritten, and
// callers must go by the return value.
class EmptyUsbHost final : public zq::UsbHost {
public:
    int Init(zq::UsbContext**) override { return zq::kUsbErrorNotSupported; }
    void Exit(zq::UsbContext*) override {}
    ssize_t GetDeviceList(zq::UsbContext*, zq::UsbDevice***) override { return zq::kUsbErrorNotSupported; }
    void FreeDeviceList(zq::UsbDevice**, int) override {}
    int GetDeviceDescriptor(zq::UsbDevice*, zq::UsbDeviceDescriptor*) override { return zq::kUsbErrorNotSupported; }
    uint8_t GetBusNumber(zq::UsbDevice*) override { return 0; }
    uint8_t GetPortNumber(zq::UsbDevice*) override { return 0; }
    uint8_t GetDeviceAddress(zq::UsbDevice*) override { return 0; }
    int Open(zq::UsbDevice*, zq::UsbDeviceHandle**) override { return zq::kUsbErrorNotSupported; }
    void Close(zq::UsbDeviceHandle*) override {}
    int GetStringDescriptorAscii(zq::UsbDeviceHandle*, uint8_t, unsigned char*, int) override {
        return zq::kUsbErrorNotSupported;
    }
    int KernelDriverActive(zq::UsbDeviceHandle*, int) override { return zq::kUsbErrorNotSupported; }
    int DetachKernelDriver(zq::UsbDeviceHandle*, int) override { return zq::kUsbErrorNotSupported; }
    int AttachKernelDriver(zq::UsbDeviceHandle*, int) override { return zq::kUsbErrorNotSupported; }
    int ClaimInterface(zq::UsbDeviceHandle*, int) override { return zq::kUsbErrorNotSupported; }
    int ReleaseInterface(zq::UsbDeviceHandle*, int) override { return zq::kUsbErrorNotSupported; }
    int ControlTransfer(zq::UsbDeviceHandle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t,
                        unsigned int) override {
        return zq::kUsbErrorNotSupported;
    }
    // Agrees with the registration below, which fails too, so neither route promises hotplug
    // events.
    bool HasHotplug() override { return false; }
    int HotplugRegisterCallback(zq::UsbContext*, int, int, int, int, int, zq::UsbHotplugCallback, void*) override {
        return zq::kUsbErrorNotSupported;
    }
    int HandleEventsTimeoutCompleted(zq::UsbContext*, long, int*) override { return zq::kUsbErrorNotSupported; }
};

// The list query succeeds, unlike its USB counterpart, so callers take the path for no matching
// services rather than the one for a failed query.
class EmptyDriverHost final : public zq::DriverHost {
public:
    int GetMatchingServices(const char*, std::vector<zq::DriverService>* services) override {
        // Clearing matters because the caller's vector may still hold services from an earlier
        // query, and the 0 returned vouches for its contents.
        services->clear();
        return 0;
    }
    int GetPath(zq::DriverService, char*) override { return ENOENT; }
    // Zero stands for no service, so there is no reference for the caller to release.
    zq::DriverService ServiceFromPath(const char*) override { return 0; }
    void Release(zq::DriverService) override {}
    int Open(zq::DriverService, zq::DriverConnection*) override { return ENODEV; }
    void Close(zq::DriverConnection) override {}
    int Call(zq::DriverConnection, uint32_t, void*, size_t) override { return EBADF; }
};

}  // namespace zqfuzz
