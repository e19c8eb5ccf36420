#include "VirtualPcieTimers.h"

#include <algorithm>
#include <cerrno>

namespace zq::virt {

VirtualPcieTimers::~VirtualPcieTimers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

int VirtualPcieTimers::Register(DriverConnection owner, std::shared_ptr<const VirtualPcieClock> clock,
                                uint64_t event, uint64_t* timer) {
    if (!events_.Exists(event)) return EINVAL;
    std::lock_guard lock(mutex_);
    if (timers_.size() >= kMaxTimers) return ENOSPC;
    *timer = nextHandle_++;
    timers_.emplace(*timer, Timer{owner, std::move(clock), event, std::nullopt});
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    return 0;
}

int VirtualPcieTimers::Unregister(DriverConnection owner, uint64_t timer) {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(timer);
    if (it == timers_.end() || it->second.owner != owner) return ENOENT;
    timers_.erase(it);
    return 0;
}

int VirtualPcieTimers::Schedule(DriverConnection owner, uint64_t timer, int64_t deviceTime) {
    if (deviceTime < 0) return EINVAL;  // device times are never negative
    {
        std::lock_guard lock(mutex_);
        auto it = timers_.find(timer);
        if (it == timers_.end() || it->second.owner != owner) return ENOENT;
        it->second.due = deviceTime;
        ++changes_;
    }
    wake_.notify_all();
    return 0;
}

void VirtualPcieTimers::ReleaseOwner(DriverConnection owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

// The clock moved before this call; the change count makes the worker
// recompute even when it had computed its sleep but not yet blocked.
void VirtualPcieTimers::ClockChanged() {
    {
        std::lock_guard lock(mutex_);
        ++changes_;
    }
    wake_.notify_all();
}

// Events are signalled with mutex_ held so that a timer unregistered under
// that mutex cannot fire afterwards. The event store calls nothing back, so
// the order timers -> events makes no cycle.
std::chrono::nanoseconds VirtualPcieTimers::FireDue() {
    constexpr std::chrono::nanoseconds kIdle = std::chrono::seconds(1);
    std::chrono::nanoseconds sleep = kIdle;
    for (auto& [handle, timer] : timers_) {
        if (!timer.due) continue;
        const int64_t remaining = *timer.due - timer.clock->Now();
        if (remaining <= 0) {
            events_.Set(timer.event);  // a closed event is simply gone
            timer.due.reset();
        } else {
            const int64_t capped = std::min<int64_t>(remaining, kDeviceTimeUnitsPerSecond);
            sleep = std::min(sleep, std::chrono::nanoseconds(capped * 100));
        }
    }
    return sleep;
}

void VirtualPcieTimers::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const uint64_t seen = changes_;
        const auto sleep = FireDue();
        wake_.wait_for(lock, sleep, [&] { return stopping_ || changes_ != seen; });
    }
}

}  // namespace zq::virt
