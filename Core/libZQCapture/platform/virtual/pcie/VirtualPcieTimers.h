// One-shot timers that fire at a device time and signal an event; a time
// already passed fires at once, a negative one is EINVAL. A timer
// belongs to the connection that registered it (other connections get
// ENOENT) and is dropped when that connection closes. Once Unregister (or
// the owner's release) has returned, the timer never signals its event. One
// worker thread per host, started with the first timer and joined by the
// destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "DriverHost.h"
#include "VirtualPcieClock.h"
#include "VirtualPcieEvents.h"

namespace zq::virt {

class VirtualPcieTimers {
public:
    static constexpr size_t kMaxTimers = 256;

    explicit VirtualPcieTimers(VirtualPcieEvents& events) : events_(events) {}
    VirtualPcieTimers(const VirtualPcieTimers&) = delete;
    VirtualPcieTimers& operator=(const VirtualPcieTimers&) = delete;
    ~VirtualPcieTimers();

    int Register(DriverConnection owner, std::shared_ptr<const VirtualPcieClock> clock, uint64_t event,
                 uint64_t* timer);
    int Unregister(DriverConnection owner, uint64_t timer);
    int Schedule(DriverConnection owner, uint64_t timer, int64_t deviceTime);
    void ReleaseOwner(DriverConnection owner);
    // A device clock was set: deadlines are recomputed.
    void ClockChanged();

private:
    struct Timer {
        DriverConnection owner;
        std::shared_ptr<const VirtualPcieClock> clock;
        uint64_t event;
        std::optional<int64_t> due;  // device time, while scheduled
    };

    void Run();
    // Signals the events of the timers that are due and tells how long the
    // worker may sleep. Called with mutex_ held.
    std::chrono::nanoseconds FireDue();

    VirtualPcieEvents& events_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint64_t, Timer> timers_;
    uint64_t nextHandle_ = 0x7100000000000001ull;
    uint64_t changes_ = 0;  // bumped under mutex_ whenever a deadline may have moved
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace zq::virt
