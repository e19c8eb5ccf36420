// UsbHost: the USB operations the USB backend performs, in libusb's own
// terms. LibusbHost forwards each one to libusb 1.0; VirtualUsbHost answers
// them from simulated devices. Results follow libusb: 0 or a byte count on
// success, a negative UsbError on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace zq {

// Opaque handles; each implementation defines what they point at.
struct UsbContext;
struct UsbDevice;
struct UsbDeviceHandle;

// The libusb error values the backend and the simulators use.
enum UsbError : int {
    kUsbSuccess = 0,
    kUsbErrorIo = -1,
    kUsbErrorInvalidParam = -2,
    kUsbErrorAccess = -3,
    kUsbErrorNoDevice = -4,
    kUsbErrorNotFound = -5,
    kUsbErrorBusy = -6,
    kUsbErrorTimeout = -7,
    kUsbErrorPipe = -9,
    kUsbErrorNoMem = -11,
    kUsbErrorNotSupported = -12,
    kUsbErrorOther = -99,
};

struct UsbDeviceDescriptor {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint8_t iSerialNumber = 0;
};

enum UsbHotplugEvent : int {
    kUsbHotplugArrived = 1,
    kUsbHotplugLeft = 2,
};

// Returning 0 keeps the registration, as with libusb.
using UsbHotplugCallback = int (*)(UsbContext* ctx, UsbDevice* device, int event, void* userData);

constexpr int kUsbHotplugMatchAny = -1;

// The standard GET_DESCRIPTOR request: wValue carries the descriptor type in
// the high byte and its index in the low byte.
constexpr uint8_t kUsbStandardDeviceIn = 0x80;  // standard, device, device to host
constexpr uint8_t kUsbRequestGetDescriptor = 0x06;
constexpr uint8_t kUsbDescriptorDevice = 0x01;
constexpr uint8_t kUsbDescriptorString = 0x03;

class UsbHost {
public:
    virtual ~UsbHost() = default;

    virtual int Init(UsbContext** ctx) = 0;
    virtual void Exit(UsbContext* ctx) = 0;

    // Returns the number of devices or a negative error; *list ends with null.
    virtual ssize_t GetDeviceList(UsbContext* ctx, UsbDevice*** list) = 0;
    virtual void FreeDeviceList(UsbDevice** list, int unrefDevices) = 0;
    virtual int GetDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* descriptor) = 0;
    virtual uint8_t GetBusNumber(UsbDevice* device) = 0;
    virtual uint8_t GetPortNumber(UsbDevice* device) = 0;
    virtual uint8_t GetDeviceAddress(UsbDevice* device) = 0;

    virtual int Open(UsbDevice* device, UsbDeviceHandle** handle) = 0;
    virtual void Close(UsbDeviceHandle* handle) = 0;
    virtual int GetStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                         int length) = 0;
    virtual int KernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int DetachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int AttachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int ClaimInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    virtual int ReleaseInterface(UsbDeviceHandle* handle, int interfaceNumber) = 0;
    // Synchronous control transfer; returns the bytes transferred.
    virtual int ControlTransfer(UsbDeviceHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                                uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) = 0;

    virtual bool HasHotplug() = 0;
    // `events` is a mask of UsbHotplugEvent values; flags 0 means devices
    // already present are not reported.
    virtual int HotplugRegisterCallback(UsbContext* ctx, int events, int flags, int vendorId, int productId,
                                        int deviceClass, UsbHotplugCallback callback, void* userData) = 0;
    virtual int HandleEventsTimeoutCompleted(UsbContext* ctx, long timeoutUs, int* completed) = 0;
};

}  // namespace zq
