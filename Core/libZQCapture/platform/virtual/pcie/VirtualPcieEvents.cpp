/*
 * Keeps the event objects in one map under one mutex and blocks threads on them with a single
 * condition variable. Each change that can end a wait broadcasts on it, and the waiters then
 * recheck their own handles. Wait and MultiWait share WaitUntil, which counts the threads inside
 * it so that destruction can keep the members alive until the last one has left.
 */
#include "VirtualPcieEvents.h"

#include <cerrno>
#include <chrono>

namespace zq::virt {

VirtualPcieEvents::~VirtualPcieEvents() {
    std::unique_lock lock(mutex_);
    shuttingDown_ = true;
    changed_.notify_all();
    // A waiter still reads the map and the condition variable as it leaves.
    waitersGone_.wait(lock, [this] { return waiters_ == 0; });
}

// Handles count up and are not reused, so one kept after Close gets EINVAL instead of reaching a
// newer event. When the store is full, *handle is left untouched.
int VirtualPcieEvents::Create(uint64_t* handle) {
    std::lock_guard lock(mutex_);
    if (events_.size() >= kMaxEvents) return ENOMEM;
    *handle = nextHandle_++;
    events_.emplace(*handle, Event{});
    return 0;
}

int VirtualPcieEvents::Close(uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (events_.erase(handle) == 0) return EINVAL;
    changed_.notify_all();  // waiters on it end with EIDRM
    return 0;
}

int VirtualPcieEvents::Set(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(handle);
    if (it == events_.end()) return EINVAL;
    it->second.set = true;
    // Waiters on different events share changed_, so waking just one could pick a thread whose
    // event is still unset and leave the right one asleep.
    changed_.notify_all();
    return 0;
}

int VirtualPcieEvents::Clear(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(handle);
    if (it == events_.end()) return EINVAL;
    it->second.set = false;
    return 0;
}

int VirtualPcieEvents::IsSet(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(handle);
    if (it == events_.end()) return EINVAL;
    return it->second.set ? 0 : EAGAIN;
}

int VirtualPcieEvents::TryWait(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = events_.find(handle);
    if (it == events_.end()) return EINVAL;
    if (!it->second.set) return EAGAIN;
    it->second.set = false;
    return 0;
}

bool VirtualPcieEvents::Exists(uint64_t handle) {
    std::lock_guard lock(mutex_);
    return events_.count(handle) != 0;
}

int VirtualPcieEvents::Waiters() {
    std::lock_guard lock(mutex_);
    return waiters_;
}

template <typename Ready, typename Alive>
int VirtualPcieEvents::WaitUntil(std::unique_lock<std::mutex>& lock, int32_t waitMs, Ready ready, Alive alive) {
    if (shuttingDown_) return EIDRM;
    ++waiters_;
    // alive() must come before ready(), whose at() would throw once the handle is erased.
    const auto done = [&] { return shuttingDown_ || !alive() || ready(); };
    int status = 0;
    if (waitMs < 0) {
        changed_.wait(lock, done);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), done)) {
        status = ETIMEDOUT;
    }
    // A close or shutdown wins even if the event was set too.
    if (status == 0 && (shuttingDown_ || !alive())) status = EIDRM;
    if (--waiters_ == 0 && shuttingDown_) waitersGone_.notify_all();
    return status;
}

int VirtualPcieEvents::Wait(uint64_t handle, int32_t waitMs) {
    std::unique_lock lock(mutex_);
    if (events_.count(handle) == 0) return EINVAL;
    const auto alive = [&] { return events_.count(handle) != 0; };
    const auto ready = [&] { return events_.at(handle).set; };
    const int status = WaitUntil(lock, waitMs, ready, alive);
    // The lock has been held since ready() was true, so at() finds the event, and of two threads
    // waiting on it one consumes it while the other sleeps on.
    if (status == 0) events_.at(handle).set = false;
    return status;
}

int VirtualPcieEvents::MultiWait(std::span<const uint64_t> handles, int32_t waitMs) {
    // An empty list would never become ready and could block forever.
    if (handles.empty() || handles.size() > static_cast<size_t>(kMaxMultiWait)) return EINVAL;
    std::unique_lock lock(mutex_);
    const auto alive = [&] {
        for (uint64_t handle : handles)
            if (events_.count(handle) == 0) return false;
        return true;
    };
    if (!alive()) return EINVAL;
    const auto ready = [&] {
        for (uint64_t handle : handles)
            if (events_.at(handle).set) return true;
        return false;
    };
    return WaitUntil(lock, waitMs, ready, alive);
}

}  // namespace zq::virt
