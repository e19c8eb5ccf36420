// The driver's event objects: named by 64-bit handles, valid on every
// connection of the host.
//
// Semantics:
// - An event is set by Set and stays set until it is consumed or cleared.
// - TryWait and Wait are auto-reset: a successful one consumes the event.
// - MultiWait returns 0 as soon as any listed event is set and consumes none
//   of them: its request carries no room for an index, so the caller learns
//   which one fired with TryWait (which also consumes it).
// - Statuses: EAGAIN (TryWait on an unset event, IsSet of an unset event),
//   ETIMEDOUT (a wait ran out), EINVAL (unknown handle, bad count), EIDRM (the
//   event was closed while waited on, or the store is being destroyed),
//   ENOMEM (too many events).
// - Wait times are milliseconds; a negative time waits without end, 0 polls.
// - Destruction wakes every waiter and returns only once all of them have
//   left the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>

namespace zq::virt {

class VirtualPcieEvents {
public:
    static constexpr size_t kMaxEvents = 4096;
    static constexpr int32_t kMaxMultiWait = 64;

    VirtualPcieEvents() = default;
    VirtualPcieEvents(const VirtualPcieEvents&) = delete;
    VirtualPcieEvents& operator=(const VirtualPcieEvents&) = delete;
    ~VirtualPcieEvents();

    int Create(uint64_t* handle);
    int Close(uint64_t handle);
    int Set(uint64_t handle);
    int Clear(uint64_t handle);
    int IsSet(uint64_t handle);
    int TryWait(uint64_t handle);
    int Wait(uint64_t handle, int32_t waitMs);
    int MultiWait(std::span<const uint64_t> handles, int32_t waitMs);
    bool Exists(uint64_t handle);
    // Threads blocked in Wait or MultiWait right now.
    int Waiters();

private:
    struct Event {
        bool set = false;
    };

    // Blocks until `ready` holds, the time runs out, or a waited event is
    // closed. Called with `lock` held on mutex_.
    template <typename Ready, typename Alive>
    int WaitUntil(std::unique_lock<std::mutex>& lock, int32_t waitMs, Ready ready, Alive alive);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable waitersGone_;  // the destructor waits here for waiters_ to reach 0
    std::map<uint64_t, Event> events_;
    uint64_t nextHandle_ = 0x0E00000000000001ull;
    int waiters_ = 0;  // threads inside WaitUntil
    bool shuttingDown_ = false;
};

}  // namespace zq::virt
