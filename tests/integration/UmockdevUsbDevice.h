// A capture device of the USB family emulated at the kernel interface: its
// sysfs record, and a model of its firmware behind a usbdevfs node that
// answers the ioctls libusb issues. Unmodified libusb in the test process
// enumerates, opens, claims and transfers against it.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "ZQUSBCaptureBase.h"

namespace zq::testing {

struct EmulatedUsbDeviceConfig {
    uint16_t vendorId = ZQUSB_VENDOR_ID;
    uint16_t productId = 4;
    uint8_t bus = 1;
    uint8_t port = 3;
    uint8_t address = 5;
    std::string serial = "PL0123456789";
    std::string productName = "Pellan HDMI 4K";
    // Whether a kernel driver ("usbhid") holds interface 9 when plugged.
    bool kernelDriverBound = true;
};

inline void PrintTo(const EmulatedUsbDeviceConfig& config, std::ostream* out) {
    *out << std::hex << config.vendorId << ':' << config.productId << std::dec << " at bus " << +config.bus << " port "
         << +config.port << " address " << +config.address;
}

struct ControlSetup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

// Report payload layout the model answers with.
inline constexpr uint8_t kChannelInfoReport = 0x01;
inline constexpr uint8_t kFamilyInfoReport = 0x02;
inline constexpr uint8_t kVideoCapsReport = 0x03;
inline constexpr uint8_t kAudioCapsReport = 0x04;
inline constexpr uint8_t kVideoInputSourceReport = 0x0E;  // get and set
inline constexpr uint32_t kModelAudioInputs = 0x15;
inline constexpr uint8_t kModelFamilyInfo[10] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0};

class UmockdevUsbDevice {
public:
    explicit UmockdevUsbDevice(EmulatedUsbDeviceConfig config);
    ~UmockdevUsbDevice();
    UmockdevUsbDevice(const UmockdevUsbDevice&) = delete;
    UmockdevUsbDevice& operator=(const UmockdevUsbDevice&) = delete;

    const EmulatedUsbDeviceConfig& Config() const { return config_; }
    std::string SysPath() const;  // "/sys/devices/.../usb1/1-3"
    std::string DevNode() const;  // "/dev/bus/usb/001/005"
    std::string DevicePath() const;  // the library's "%u#%u#%u#%u#%u"
    std::string SysfsRecord() const;

    // What the device holds now; safe from any thread.
    bool KernelDriverBound() const;
    bool InterfaceClaimed() const;
    std::vector<uint8_t> ReportPayload(uint8_t id) const;
    std::vector<ControlSetup> Requests() const;

    // From now on every ioctl fails with ENODEV, as on a vanished device.
    void MarkUnplugged();

    // umockdev's "handle-ioctl" signal; runs on umockdev's worker thread.
    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);

private:
    struct DataUnref {
        void operator()(UMockdevIoctlData* data) const { g_object_unref(data); }
    };
    using DataRef = std::unique_ptr<UMockdevIoctlData, DataUnref>;

    struct Reply {
        long result;
        int error;
    };
    struct ControlResult {
        int status = 0;  // 0 or -EPIPE
        std::vector<uint8_t> in;
        int actualLength = 0;
    };
    struct CompletedUrb {
        DataRef urb;
        DataRef buffer;
        ControlResult result;
    };

    Reply Dispatch(UMockdevIoctlClient* client);
    Reply SubmitUrb(UMockdevIoctlClient* client);
    Reply ReapUrb(UMockdevIoctlClient* client);
    Reply GetDriver(UMockdevIoctlClient* client);
    Reply DriverIoctl(UMockdevIoctlClient* client);
    Reply ClaimInterface(UMockdevIoctlClient* client);
    Reply ReleaseInterface(UMockdevIoctlClient* client);
    Reply GetCapabilities(UMockdevIoctlClient* client);
    // Interface 9 for this client: already its own, or claimed on the fly
    // as usbfs does, or busy.
    bool TakeInterfaceFor(const void* client);

    ControlResult RunControl(const ControlSetup& setup, std::span<const uint8_t> out);
    ControlResult GetDescriptor(const ControlSetup& setup) const;
    ControlResult GetReport(const ControlSetup& setup) const;
    ControlResult SetReport(const ControlSetup& setup, std::span<const uint8_t> out);

    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> ConfigurationDescriptor() const;
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;

    const EmulatedUsbDeviceConfig config_;
    mutable std::mutex mutex_;
    bool unplugged_ = false;
    bool driverBound_;
    const void* claimOwner_ = nullptr;  // the open file holding interface 9
    std::map<uint8_t, std::vector<uint8_t>> reports_;
    std::vector<ControlSetup> requests_;
    std::map<const void*, std::deque<CompletedUrb>> completed_;
};

// A umockdev testbed with emulated devices. Create it before the first
// libusb_init of the process, and destroy it only after every libusb
// handle and context is gone.
class UmockdevBed {
public:
    // Null, with the reason in *error, when no testbed can be made here.
    static std::unique_ptr<UmockdevBed> Create(std::string* error);
    ~UmockdevBed();
    UmockdevBed(const UmockdevBed&) = delete;
    UmockdevBed& operator=(const UmockdevBed&) = delete;

    // Adds the device (which sends its "add" uevent); null with *error on failure.
    UmockdevUsbDevice* Plug(const EmulatedUsbDeviceConfig& config, std::string* error);
    // Pulls the device: it fails from now on, then "remove" and gone.
    void Unplug(UmockdevUsbDevice* device);

private:
    explicit UmockdevBed(UMockdevTestbed* testbed) : testbed_(testbed) {}

    struct Attached {
        std::unique_ptr<UmockdevUsbDevice> model;
        UMockdevIoctlBase* handler = nullptr;
        gulong signalId = 0;
        bool plugged = false;
    };

    UMockdevTestbed* testbed_;
    std::vector<Attached> devices_;
};

// True when LD_PRELOAD holds umockdev's preload library.
bool RunningUnderUmockdevWrapper();

}  // namespace zq::testing
