// UsbHost over libusb 1.0: each operation is the libusb call of the same name.
//
// The opaque zq handles are the libusb objects themselves. A null context is
// always refused: libusb would take it for its process-wide default context,
// which this library never uses.
#include <libusb.h>
#include <sys/time.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "PlatformFactories.h"

namespace zq {
namespace {

// Results of libusb calls are returned to callers untranslated, so each code must have the same
// value on both sides; a mismatch stops the build here.
static_assert(static_cast<int>(kUsbErrorIo) == static_cast<int>(LIBUSB_ERROR_IO));
static_assert(static_cast<int>(kUsbErrorInvalidParam) == static_cast<int>(LIBUSB_ERROR_INVALID_PARAM));
static_assert(static_cast<int>(kUsbErrorAccess) == static_cast<int>(LIBUSB_ERROR_ACCESS));
static_assert(static_cast<int>(kUsbErrorNoDevice) == static_cast<int>(LIBUSB_ERROR_NO_DEVICE));
static_assert(static_cast<int>(kUsbErrorNotFound) == static_cast<int>(LIBUSB_ERROR_NOT_FOUND));
static_assert(static_cast<int>(kUsbErrorBusy) == static_cast<int>(LIBUSB_ERROR_BUSY));
static_assert(static_cast<int>(kUsbErrorTimeout) == static_cast<int>(LIBUSB_ERROR_TIMEOUT));
static_assert(static_cast<int>(kUsbErrorPipe) == static_cast<int>(LIBUSB_ERROR_PIPE));
static_assert(static_cast<int>(kUsbErrorNoMem) == static_cast<int>(LIBUSB_ERROR_NO_MEM));
static_assert(static_cast<int>(kUsbErrorNotSupported) == static_cast<int>(LIBUSB_ERROR_NOT_SUPPORTED));
static_assert(static_cast<int>(kUsbErrorOther) == static_cast<int>(LIBUSB_ERROR_OTHER));
// Event masks and the match-any value go into libusb as plain ints, and the trampoline passes the
// event back the same way, so these must agree too.
static_assert(static_cast<int>(kUsbHotplugArrived) == static_cast<int>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED));
static_assert(static_cast<int>(kUsbHotplugLeft) == static_cast<int>(LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT));
static_assert(static_cast<int>(kUsbHotplugMatchAny) == static_cast<int>(LIBUSB_HOTPLUG_MATCH_ANY));

// USB descriptors store an interface number in one byte.
constexpr int kMaxInterfaceNumber = 255;
constexpr long kMicrosecondsPerSecond = 1000000;

// These casts change only the pointer type. They take no reference, so a handle is valid exactly
// as long as the libusb object behind it.
libusb_context* Native(UsbContext* ctx) { return reinterpret_cast<libusb_context*>(ctx); }
libusb_device* Native(UsbDevice* device) { return reinterpret_cast<libusb_device*>(device); }
libusb_device_handle* Native(UsbDeviceHandle* handle) { return reinterpret_cast<libusb_device_handle*>(handle); }

bool ValidInterface(int interfaceNumber) { return interfaceNumber >= 0 && interfaceNumber <= kMaxInterfaceNumber; }

// What libusb hands back to the trampoline as its user data.
struct HotplugRecord {
    UsbHotplugCallback callback;
    void* userData;
};

// Runs on whichever thread is handling libusb events, or inside the registration call when devices
// are enumerated. The callback's return value goes straight to libusb, where non-zero ends the
// registration; the record stays allocated even then.
int LIBUSB_CALL HotplugTrampoline(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                  void* userData) {
    const auto* record = static_cast<const HotplugRecord*>(userData);
    return record->callback(reinterpret_cast<UsbContext*>(ctx), reinterpret_cast<UsbDevice*>(device),
                            static_cast<int>(event), record->userData);
}

// Forwards to libusb after checking arguments. The only state is the table of hotplug records,
// which keeps the user data given to libusb alive until the context exits. Contexts, device lists
// and open handles belong to the caller, who must give them back through Exit, FreeDeviceList and
// Close.
class LibusbHost final : public UsbHost {
public:
    // Works through a local pointer so that the caller's is null after a failed start and can
    // still be passed to Exit.
    int Init(UsbContext** ctx) override {
        if (ctx == nullptr) return kUsbErrorInvalidParam;
        libusb_context* created = nullptr;
        const int result = libusb_init(&created);
        *ctx = result == LIBUSB_SUCCESS ? reinterpret_cast<UsbContext*>(created) : nullptr;
        return result;
    }

    void Exit(UsbContext* ctx) override {
        if (ctx == nullptr) return;
        libusb_exit(Native(ctx));
        // Only now can no trampoline run with one of this context's records.
        std::lock_guard lock(recordsMutex_);
        // The context is already freed at this point; its address serves only as the map key and
        // is not dereferenced.
        records_.erase(Native(ctx));
    }

    // Returns the number of devices, or a negative error code. A list obtained here is given back
    // with FreeDeviceList.
    ssize_t GetDeviceList(UsbContext* ctx, UsbDevice*** list) override {
        if (ctx == nullptr || list == nullptr) return kUsbErrorInvalidParam;
        return libusb_get_device_list(Native(ctx), reinterpret_cast<libusb_device***>(list));
    }

    // A non-zero unrefDevices also drops the list's reference on each device. After that a device
    // pointer is usable only while something else, such as an open handle, still references it.
    void FreeDeviceList(UsbDevice** list, int unrefDevices) override {
        libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unrefDevices);
    }

    // Fills a local libusb descriptor and copies just the three fields, so the caller's struct is
    // untouched on failure.
    int GetDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* descriptor) override {
        if (device == nullptr || descriptor == nullptr) return kUsbErrorInvalidParam;
        libusb_device_descriptor native{};
        const int result = libusb_get_device_descriptor(Native(device), &native);
        if (result == LIBUSB_SUCCESS) {
            descriptor->idVendor = native.idVendor;
            descriptor->idProduct = native.idProduct;
            descriptor->iSerialNumber = native.iSerialNumber;
        }
        return result;
    }

    uint8_t GetBusNumber(UsbDevice* device) override {
        return device == nullptr ? 0 : libusb_get_bus_number(Native(device));
    }

    // 0 is also what libusb reports when the port number is not available, so callers cannot tell
    // that from a null device.
    uint8_t GetPortNumber(UsbDevice* device) override {
        return device == nullptr ? 0 : libusb_get_port_number(Native(device));
    }

    uint8_t GetDeviceAddress(UsbDevice* device) override {
        return device == nullptr ? 0 : libusb_get_device_address(Native(device));
    }

    int Open(UsbDevice* device, UsbDeviceHandle** handle) override {
        if (device == nullptr || handle == nullptr) return kUsbErrorInvalidParam;
        libusb_device_handle* opened = nullptr;
        const int result = libusb_open(Native(device), &opened);
        *handle = result == LIBUSB_SUCCESS ? reinterpret_cast<UsbDeviceHandle*>(opened) : nullptr;
        return result;
    }

    void Close(UsbDeviceHandle* handle) override {
        if (handle != nullptr) libusb_close(Native(handle));
    }

    // Success is the number of bytes written to data, not 0; errors are negative.
    int GetStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                 int length) override {
        if (handle == nullptr || data == nullptr || length <= 0) return kUsbErrorInvalidParam;
        return libusb_get_string_descriptor_ascii(Native(handle), index, data, length);
    }

    // Has three outcomes: 1 when a kernel driver holds the interface, 0 when none does, and a
    // negative code on error.
    int KernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) override {
        if (handle == nullptr || !ValidInterface(interfaceNumber)) return kUsbErrorInvalidParam;
        return libusb_kernel_driver_active(Native(handle), interfaceNumber);
    }

    // An interface held by a kernel driver cannot be claimed, so this comes before ClaimInterface.
    // On the way back, ReleaseInterface comes before AttachKernelDriver.
    int DetachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override {
        if (handle == nullptr || !ValidInterface(interfaceNumber)) return kUsbErrorInvalidParam;
        return libusb_detach_kernel_driver(Native(handle), interfaceNumber);
    }

    int AttachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) override {
        if (handle == nullptr || !ValidInterface(interfaceNumber)) return kUsbErrorInvalidParam;
        return libusb_attach_kernel_driver(Native(handle), interfaceNumber);
    }

    int ClaimInterface(UsbDeviceHandle* handle, int interfaceNumber) override {
        if (handle == nullptr || !ValidInterface(interfaceNumber)) return kUsbErrorInvalidParam;
        return libusb_claim_interface(Native(handle), interfaceNumber);
    }

    int ReleaseInterface(UsbDeviceHandle* handle, int interfaceNumber) override {
        if (handle == nullptr || !ValidInterface(interfaceNumber)) return kUsbErrorInvalidParam;
        return libusb_release_interface(Native(handle), interfaceNumber);
    }

    // Bit 7 of requestType sets the direction: when set, as in 0xC0, the device fills data; when
    // clear, data is sent. Null data is accepted only for a transfer without a data stage. Returns
    // the bytes transferred or a negative code, and a timeout of 0 waits without limit.
    int ControlTransfer(UsbDeviceHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) override {
        if (handle == nullptr || (data == nullptr && length > 0)) return kUsbErrorInvalidParam;
        return libusb_control_transfer(Native(handle), requestType, request, value, index, data, length,
                                       timeoutMs);
    }

    bool HasHotplug() override { return libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0; }

    // No libusb callback handle is kept, so a registration ends only when the callback returns
    // non-zero or the context exits.
    int HotplugRegisterCallback(UsbContext* ctx, int events, int flags, int vendorId, int productId,
                                int deviceClass, UsbHotplugCallback callback, void* userData) override {
        if (ctx == nullptr || callback == nullptr) return kUsbErrorInvalidParam;
        // The record must exist before registering: with the enumerate flag
        // libusb calls back from inside the registration.
        HotplugRecord* record = AddRecord(Native(ctx), HotplugRecord{callback, userData});
        const int result = libusb_hotplug_register_callback(
            Native(ctx), events, flags, vendorId, productId, deviceClass, HotplugTrampoline, record, nullptr);
        // After a failed registration libusb does not hold the pointer, so the record can be freed
        // now instead of at Exit.
        if (result != LIBUSB_SUCCESS) RemoveRecord(Native(ctx), record);
        return result;
    }

    // Splits the timeout into whole seconds and a remainder: 2500000 becomes 2 s and 500000 us. A
    // timeout of 0 handles what is already pending and returns without waiting.
    int HandleEventsTimeoutCompleted(UsbContext* ctx, long timeoutUs, int* completed) override {
        if (ctx == nullptr || timeoutUs < 0) return kUsbErrorInvalidParam;
        timeval timeout{};
        timeout.tv_sec = timeoutUs / kMicrosecondsPerSecond;
        timeout.tv_usec = timeoutUs % kMicrosecondsPerSecond;
        return libusb_handle_events_timeout_completed(Native(ctx), &timeout, completed);
    }

private:
    using RecordList = std::vector<std::unique_ptr<HotplugRecord>>;

    // Each record has its own allocation because libusb keeps its address, which must not move
    // when the vector grows. The lock is released on return, before the registration starts, so a
    // callback run from inside it can register another one without deadlocking.
    HotplugRecord* AddRecord(libusb_context* ctx, HotplugRecord record) {
        auto owned = std::make_unique<HotplugRecord>(record);
        HotplugRecord* raw = owned.get();
        std::lock_guard lock(recordsMutex_);
        records_[ctx].push_back(std::move(owned));
        return raw;
    }

    // Matches by address, so another record with the same callback and user data is left alone.
    void RemoveRecord(libusb_context* ctx, const HotplugRecord* record) {
        std::lock_guard lock(recordsMutex_);
        const auto found = records_.find(ctx);
        if (found == records_.end()) return;
        std::erase_if(found->second, [record](const auto& owned) { return owned.get() == record; });
    }

    // Records stay until their context is gone, even after a callback asked
    // libusb to drop its registration: libusb gives no notice of that.
    std::mutex recordsMutex_;
    std::unordered_map<libusb_context*, RecordList> records_;
};

}  // namespace

// Creates only the host object; libusb itself is not started until Init.
std::unique_ptr<UsbHost> MakeLibusbHost() { return std::make_unique<LibusbHost>(); }

}  // namespace zq
