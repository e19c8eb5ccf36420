// VirtualUsbHost: a USB host with simulated "Pellan" capture devices plugged
// in. It behaves as libusb on Linux does: reference-counted device lists,
// handles that outlive an unplug (and then fail with kUsbErrorNoDevice), a
// kernel driver bound to each interface until detached, exclusive interface
// claims per handle (a transfer to an interface claimed elsewhere, or still
// bound to the kernel driver, fails with kUsbErrorBusy; an unclaimed one is
// claimed on first use, as usbfs does), and hot-plug events queued per
// context and delivered by HandleEventsTimeoutCompleted on the calling thread.
//
// Control transfers are answered by each device's PellanFirmware.
// Thread safety: every member may be called from any thread; hot-plug
// callbacks run without any lock held and may call back into the host.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellanFirmware.h"
#include "UsbHost.h"

namespace zq {

struct PellanDeviceConfig {
    uint16_t vendorId = ZQUSB_VENDOR_ID;
    uint16_t productId = 16;
    std::string serial;
    std::string productName = "Pellan USB Capture AIO";
    uint8_t bus = 0;   // 0: the host picks one
    uint8_t port = 0;  // 1 to 15; 0: the host picks a free one
};

class VirtualUsbHost final : public UsbHost {
public:
    using DeviceId = int;
    static constexpr int kPortsPerBus = 15;
    // Flag of HotplugRegisterCallback: report the devices already present.
    static constexpr int kHotplugEnumerate = 1;

    VirtualUsbHost();
    ~VirtualUsbHost() override;
    VirtualUsbHost(const VirtualUsbHost&) = delete;
    VirtualUsbHost& operator=(const VirtualUsbHost&) = delete;

    // The configuration of the index-th default device: product IDs cycle
    // through 16 to 32, 13-character serials unique per index.
    static PellanDeviceConfig DefaultConfig(int index);

    // Creates a device and plugs it in. Returns its id, or -1 when the
    // configuration names a port outside 1 to 15, bus 0 with a port, a port
    // that another device holds, or when no address is free on the bus.
    DeviceId AddDevice(const PellanDeviceConfig& config);
    // Pulls the device out: it leaves the lists, its handles fail from now on
    // and registered contexts get a departure event. False if not plugged.
    bool Unplug(DeviceId id);
    // Plugs an unplugged device back into its port. It enumerates afresh:
    // a new device object with the next free address, kernel drivers bound
    // again, and the firmware powered up from its stored options.
    bool Plug(DeviceId id);
    int PluggedDeviceCount() const;
    // What the host's device registry shows of a plugged device.
    struct PluggedDevice {
        DeviceId id = -1;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::string serial;       // as the firmware reports it
        std::string productName;  // as the firmware reports it
        uint8_t bus = 0;
        uint8_t port = 0;
        uint8_t address = 0;  // new on every plug
    };
    // The plugged devices in the order they were added.
    std::vector<PluggedDevice> PluggedDevices() const;
    // The address of the device's present enumeration; empty while unplugged.
    std::optional<uint8_t> PluggedAddress(DeviceId id) const;
    // The device's firmware (shared with any handle still using it); null
    // for an unknown id.
    std::shared_ptr<PellanFirmware> Firmware(DeviceId id) const;
    // The next `count` control transfers to the device fail with `error`
    // (a negative UsbError) before reaching it, as a flaky cable would.
    void FailNextTransfers(DeviceId id, int count, UsbError error);
    // While held, hot-plug events queue up undelivered, as they do on a busy
    // system between a device leaving and its event reaching the program;
    // releasing delivers them in order.
    void HoldHotplugEvents(bool held);

    // UsbHost
    int Init(UsbContext** ctx) override;
    void Exit(UsbContext* ctx) override;
    ssize_t GetDeviceList(UsbContext* ctx, UsbDevice*** list) override;
    void FreeDeviceList(UsbDevice** list, int unrefDevices) override;
    int GetDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* descriptor) override;
    uint8_t GetBusNumber(UsbDevice* device) override;
    uint8_t GetPortNumber(UsbDevice* device) override;
    uint8_t GetDeviceAddress(UsbDevice* device) override;
    int Open(UsbDevice* device, UsbDeviceHandle** handle) override;
    void Close(UsbDeviceHandle* handle) override;
    int GetStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data, int length) override;
    int KernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) override;
    int DetachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override;
    int AttachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override;
    int ClaimInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int ReleaseInterface(UsbDeviceHandle* handle, int interfaceNumber) override;
    int ControlTransfer(UsbDeviceHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) override;
    bool HasHotplug() override { return true; }
    int HotplugRegisterCallback(UsbContext* ctx, int events, int flags, int vendorId, int productId,
                                int deviceClass, UsbHotplugCallback callback, void* userData) override;
    int HandleEventsTimeoutCompleted(UsbContext* ctx, long timeoutUs, int* completed) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zq
