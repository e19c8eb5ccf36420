#include "Backend.h"

#include <cstring>
#include <new>
#include <utility>

#include "ZQCaptureBase.h"
#include "ZQUSBCaptureBase.h"

namespace zqctl {

CZQCaptureBase* AsPcie(HZQCHANNEL channel) { return dynamic_cast<CZQCaptureBase*>(channel); }
CZQUSBCaptureBase* AsUsb(HZQCHANNEL channel) { return dynamic_cast<CZQUSBCaptureBase*>(channel); }

HotPlugWatch::HotPlugWatch() { active_ = CZQUSBCaptureControlBase::RegisterHotPlug(&HotPlugWatch::OnEvent, this) == 0; }

HotPlugWatch::~HotPlugWatch() {
    // Joins the worker: no callback runs once this returns.
    if (active_) CZQUSBCaptureControlBase::UnRegisterHotPlug();
}

std::vector<HotPlugEvent> HotPlugWatch::Take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, deadline, [this] { return !events_.empty(); });
    return std::exchange(events_, {});
}

// On the hot-plug worker; the path is valid only during the call.
void HotPlugWatch::OnEvent(int32_t event, const char* path, void* user) {
    auto* self = static_cast<HotPlugWatch*>(user);
    try {
        HotPlugEvent e{event == ZQUSB_HOTPLUG_ATTACH, path ? std::string(path, strnlen(path, ZQ_DEVICE_PATH_SIZE)) : ""};
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(std::move(e));
        self->arrived_.notify_all();
    } catch (const std::bad_alloc&) {
        // An event lost to memory pressure is not worth ending the worker.
    }
}

}  // namespace zqctl
