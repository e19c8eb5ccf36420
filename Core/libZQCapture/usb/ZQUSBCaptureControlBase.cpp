// The process-wide USB channel table and the optional hot-plug worker.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "ZQUSBCaptureBase.h"
#include "ZQUSBInternal.h"

int32_t CZQUSBCaptureControlBase::m_bInit = 0;
zq::UsbContext* CZQUSBCaptureControlBase::m_ctx = nullptr;
int32_t CZQUSBCaptureControlBase::m_nUSBChannelCount = 0;
USBChannelEntry CZQUSBCaptureControlBase::m_arrUSBChannel[kZQUSBMaxChannels] = {};
HotPlugEntity CZQUSBCaptureControlBase::m_hotplugEntity;

namespace {

using zq::usb::Host;
using zq::usb::kReportChannelInfo;
using zq::usb::kReportFamilyInfo;

constexpr long kHotplugPollUs = 100000;

// Lives for the whole process, so registering and unregistering are safe
// before Init and after Exit.
std::mutex& HotPlugMutex() {
    static std::mutex mutex;
    return mutex;
}

// Set on the worker thread: a registered callback that calls back into
// RegisterHotPlug, UnRegisterHotPlug or Exit must not wait for itself.
thread_local bool t_onHotplugWorker = false;

// Joins a finished or stopping worker and gives up the platform lease it
// held. Under the hot-plug mutex.
void JoinWorker(HotPlugEntity& entity) {
    if (!entity.thread.joinable()) return;
    entity.thread.join();
    zq::ReleasePlatformLease();
}

bool IsFamilyDevice(zq::UsbDevice* device, zq::UsbDeviceDescriptor* descriptor) {
    if (Host().GetDeviceDescriptor(device, descriptor) < 0) return false;
    return descriptor->idVendor == ZQUSB_VENDOR_ID && ZQUSBIsAcceptedProduct(descriptor->idProduct);
}

void FormatPathOf(zq::UsbDevice* device, const zq::UsbDeviceDescriptor& descriptor, char* path) {
    CZQUSBCaptureControlBase::FormatDevicePath(path, descriptor.idVendor, descriptor.idProduct,
                                               Host().GetBusNumber(device), Host().GetPortNumber(device),
                                               Host().GetDeviceAddress(device));
}

// Reads the identity reports of one device through a short-lived handle,
// lending interface 9 from the kernel driver for the duration.
void ReadIdentity(zq::UsbDevice* device, USBChannelEntry& entry) {
    zq::UsbDeviceHandle* handle = nullptr;
    if (Host().Open(device, &handle) < 0 || handle == nullptr) return;
    bool detached = false;
    if (Host().KernelDriverActive(handle, kZQUSBReportInterface) == 1)
        detached = Host().DetachKernelDriver(handle, kZQUSBReportInterface) == 0;
    Host().ClaimInterface(handle, kZQUSBReportInterface);
    ZQUSBGetData(handle, kReportChannelInfo, &entry.channelInfo, sizeof(entry.channelInfo));
    ZQUSBGetData(handle, kReportFamilyInfo, &entry.familyInfo, sizeof(entry.familyInfo));
    Host().ReleaseInterface(handle, kZQUSBReportInterface);
    if (detached) Host().AttachKernelDriver(handle, kZQUSBReportInterface);
    Host().Close(handle);
}

bool ValidIndex(int32_t index, int32_t count) { return index >= 0 && index < count; }

int NotifyHotplug(zq::UsbDevice* device, ZQUSBHOT_PLUG_EVETN event, const HotPlugEntity& entity) {
    zq::UsbDeviceDescriptor descriptor;
    if (device == nullptr || !IsFamilyDevice(device, &descriptor)) return 0;
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    FormatPathOf(device, descriptor, path);
    if (entity.callback != nullptr) entity.callback(event, path, entity.userData);
    return 0;
}

}  // namespace

bool CZQUSBCaptureControlBase::Init() {
    if (m_bInit) return false;
    zq::AcquirePlatformLease();  // the context belongs to this platform until Exit
    zq::UsbContext* ctx = nullptr;
    m_ctx = Host().Init(&ctx) < 0 ? nullptr : ctx;
    m_bInit = 1;
    return true;
}

void CZQUSBCaptureControlBase::Exit() {
    if (!m_bInit) return;
    UnRegisterHotPlug();
    if (m_ctx != nullptr) Host().Exit(m_ctx);
    m_ctx = nullptr;
    m_bInit = 0;
    zq::ReleasePlatformLease();
}

zq::UsbContext* CZQUSBCaptureControlBase::Context() { return m_ctx; }

bool CZQUSBCaptureControlBase::EnumDevice() {
    m_nUSBChannelCount = 0;
    const zq::usb::DeviceList list(m_ctx);
    if (!list.Valid()) return true;
    int32_t count = 0;
    for (zq::UsbDevice* device : list.Devices()) {
        if (count == kZQUSBMaxChannels) break;  // the table is full: later devices are not listed
        zq::UsbDeviceDescriptor descriptor;
        if (device == nullptr || !IsFamilyDevice(device, &descriptor)) continue;
        USBChannelEntry& entry = m_arrUSBChannel[count];
        FormatPathOf(device, descriptor, entry.szDevicePath);
        // An entry whose device cannot be read must not show the previous occupant's identity.
        std::memset(&entry.channelInfo, 0, sizeof(entry.channelInfo));
        std::memset(&entry.familyInfo, 0, sizeof(entry.familyInfo));
        ReadIdentity(device, entry);
        ++count;
    }
    m_nUSBChannelCount = count;
    return true;
}

int32_t CZQUSBCaptureControlBase::GetChannelCount() { return m_nUSBChannelCount; }

ZQ_RESULT CZQUSBCaptureControlBase::GetDevicePath(int32_t index, char* path) {
    if (path == nullptr || !ValidIndex(index, m_nUSBChannelCount)) return ZQ_RESULT_BAD_ARGUMENT;
    std::memcpy(path, m_arrUSBChannel[index].szDevicePath, ZQ_DEVICE_PATH_SIZE);
    return ZQ_RESULT_OK;
}

ZQ_RESULT CZQUSBCaptureControlBase::GetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info) {
    if (info == nullptr || !ValidIndex(index, m_nUSBChannelCount)) return ZQ_RESULT_BAD_ARGUMENT;
    *info = m_arrUSBChannel[index].channelInfo;
    return ZQ_RESULT_OK;
}

ZQ_RESULT CZQUSBCaptureControlBase::GetFamilyInfoByIndex(int32_t index, ZQUSBCAP_CAPTURE_INFO* info) {
    if (info == nullptr || !ValidIndex(index, m_nUSBChannelCount)) return ZQ_RESULT_BAD_ARGUMENT;
    *info = m_arrUSBChannel[index].familyInfo;
    return ZQ_RESULT_OK;
}

void CZQUSBCaptureControlBase::FormatDevicePath(char* path, uint16_t vendorId, uint16_t productId, uint8_t bus,
                                                uint8_t port, uint8_t address) {
    if (path == nullptr) return;
    std::snprintf(path, ZQ_DEVICE_PATH_SIZE, "%u#%u#%u#%u#%u", unsigned{vendorId}, unsigned{productId},
                  unsigned{bus}, unsigned{port}, unsigned{address});
}

int32_t CZQUSBCaptureControlBase::RegisterHotPlug(ZQUSBHotPlugCallback callback, void* userData) {
    if (t_onHotplugWorker) return 1;
    // Taken before the hot-plug mutex (the platform's lock is never taken
    // under it); kept by a started worker until it is joined.
    zq::PlatformLease lease;
    const std::lock_guard lock(HotPlugMutex());
    HotPlugEntity& entity = m_hotplugEntity;
    if (entity.running) return 1;
    // A worker that stopped itself from its callback is still to be joined.
    JoinWorker(entity);
    if (!Host().HasHotplug()) return 1;
    zq::UsbContext* ctx = nullptr;
    if (Host().Init(&ctx) < 0 || ctx == nullptr) return 1;
    const bool registered =
        Host().HotplugRegisterCallback(ctx, zq::kUsbHotplugArrived, 0, ZQUSB_VENDOR_ID, zq::kUsbHotplugMatchAny,
                                       zq::kUsbHotplugMatchAny, hotplug_attach_callback, nullptr) >= 0 &&
        Host().HotplugRegisterCallback(ctx, zq::kUsbHotplugLeft, 0, ZQUSB_VENDOR_ID, zq::kUsbHotplugMatchAny,
                                       zq::kUsbHotplugMatchAny, hotplug_callback_detach, nullptr) >= 0;
    if (!registered) {
        Host().Exit(ctx);
        return 1;
    }
    entity.ctx = ctx;
    entity.callback = callback;
    entity.userData = userData;
    entity.running = 1;
    try {
        entity.thread = std::thread(HotPlugThreadproc, &entity);
    } catch (const std::system_error&) {
        entity.running = 0;
        entity.ctx = nullptr;
        Host().Exit(ctx);
        return 1;
    }
    zq::AcquirePlatformLease();  // the worker's, released by JoinWorker
    return 0;
}

int32_t CZQUSBCaptureControlBase::UnRegisterHotPlug() {
    if (t_onHotplugWorker) {
        // Called from the callback: the worker ends after it returns; the
        // next RegisterHotPlug or UnRegisterHotPlug joins it.
        m_hotplugEntity.running = 0;
        return 0;
    }
    const std::lock_guard lock(HotPlugMutex());
    m_hotplugEntity.running = 0;
    JoinWorker(m_hotplugEntity);
    return 0;
}

int CZQUSBCaptureControlBase::hotplug_attach_callback(zq::UsbContext*, zq::UsbDevice* device, int, void*) {
    return NotifyHotplug(device, ZQUSB_HOTPLUG_ATTACH, m_hotplugEntity);
}

int CZQUSBCaptureControlBase::hotplug_callback_detach(zq::UsbContext*, zq::UsbDevice* device, int, void*) {
    return NotifyHotplug(device, ZQUSB_HOTPLUG_DETACH, m_hotplugEntity);
}

int CZQUSBCaptureControlBase::HotPlugThreadproc(HotPlugEntity* entity) {
    if (entity == nullptr || entity->ctx == nullptr) return 0;
    t_onHotplugWorker = true;
    while (entity->running) Host().HandleEventsTimeoutCompleted(entity->ctx, kHotplugPollUs, nullptr);
    Host().Exit(entity->ctx);
    entity->ctx = nullptr;
    t_onHotplugWorker = false;
    return 0;
}
