// PLACEHOLDER until the libusb implementation lands: sees no device.
#include "PlatformFactories.h"

namespace zq {
namespace {

class NoUsbHost final : public UsbHost {
public:
    int Init(UsbContext**) override { return kUsbErrorNotSupported; }
    void Exit(UsbContext*) override {}
    ssize_t GetDeviceList(UsbContext*, UsbDevice***) override { return kUsbErrorNotSupported; }
    void FreeDeviceList(UsbDevice**, int) override {}
    int GetDeviceDescriptor(UsbDevice*, UsbDeviceDescriptor*) override { return kUsbErrorNotSupported; }
    uint8_t GetBusNumber(UsbDevice*) override { return 0; }
    uint8_t GetPortNumber(UsbDevice*) override { return 0; }
    uint8_t GetDeviceAddress(UsbDevice*) override { return 0; }
    int Open(UsbDevice*, UsbDeviceHandle**) override { return kUsbErrorNotSupported; }
    void Close(UsbDeviceHandle*) override {}
    int GetStringDescriptorAscii(UsbDeviceHandle*, uint8_t, unsigned char*, int) override {
        return kUsbErrorNotSupported;
    }
    int KernelDriverActive(UsbDeviceHandle*, int) override { return kUsbErrorNotSupported; }
    int DetachKernelDriver(UsbDeviceHandle*, int) override { return kUsbErrorNotSupported; }
    int AttachKernelDriver(UsbDeviceHandle*, int) override { return kUsbErrorNotSupported; }
    int ClaimInterface(UsbDeviceHandle*, int) override { return kUsbErrorNotSupported; }
    int ReleaseInterface(UsbDeviceHandle*, int) override { return kUsbErrorNotSupported; }
    int ControlTransfer(UsbDeviceHandle*, uint8_t, uint8_t, uint16_t, uint16_t, unsigned char*, uint16_t,
                        unsigned int) override {
        return kUsbErrorNotSupported;
    }
    bool HasHotplug() override { return false; }
    int HotplugRegisterCallback(UsbContext*, int, int, int, int, int, UsbHotplugCallback, void*) override {
        return kUsbErrorNotSupported;
    }
    int HandleEventsTimeoutCompleted(UsbContext*, long, int*) override { return kUsbErrorNotSupported; }
};

}  // namespace

std::unique_ptr<UsbHost> MakeLibusbHost() { return std::make_unique<NoUsbHost>(); }

}  // namespace zq
