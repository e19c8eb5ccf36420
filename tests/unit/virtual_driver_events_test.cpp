/*
 * Exercises the event, device-clock, timer and notification calls of the virtual driver by the
 * status each call returns. Timers and notifications are registered on a channel connection with
 * the handle of an event created on the separate event connection, and their firing is observed
 * only through that event. A successful single wait consumes the signal, so the order of waits,
 * try-waits and clears in a test decides what a later check means. Blocking waits run under
 * std::async, whose future joins its thread on destruction, so a wait has to end before its test
 * can.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "virtual_driver_fixture.h"

namespace zq::testing {
namespace {

using namespace std::chrono_literals;

// Generous: only used to stop a test from hanging when a wake-up is lost.
constexpr auto kRescue = 10s;

using EventTest = VirtualDriverTest;

TEST_F(EventTest, SetClearAndTryWaitFollowAutoReset) {
    const uint64_t event = CreateEvent();
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN);
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event), EAGAIN);
    EXPECT_EQ(EventCall(kCodeSetEvent, event), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), 0) << "testing does not consume";
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event), 0);
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event), EAGAIN) << "a successful wait consumes";
    EXPECT_EQ(EventCall(kCodeSetEvent, event), 0);
    EXPECT_EQ(EventCall(kCodeClearEvent, event), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN);

    // Closing retires the handle: the calls below, a second close included, answer EINVAL. A
    // waiter already blocked at the close gets EIDRM instead.
    EXPECT_EQ(EventCall(kCodeCloseEvent, event), 0);
    for (uint32_t code : {kCodeSetEvent, kCodeClearEvent, kCodeIsSetEvent, kCodeTryWaitEvent, kCodeCloseEvent})
        EXPECT_EQ(EventCall(code, event), EINVAL) << std::hex << code;
    EXPECT_EQ(Wait(event, 0), EINVAL);
}

TEST_F(EventTest, WaitTimesOutWhenNothingSetsTheEvent) {
    const uint64_t event = CreateEvent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Wait(event, 50), ETIMEDOUT);
    // The bound sits 5 ms under the requested 50, so a slightly early wake-up still passes. There
    // is no upper bound, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    // A limit of 0 polls, reporting a clear event as ETIMEDOUT where try-wait reports EAGAIN.
    EXPECT_EQ(Wait(event, 0), ETIMEDOUT);
}

TEST_F(EventTest, InfiniteWaitIsReleasedBySetFromAnotherThread) {
    const uint64_t event = CreateEvent();
    // Atomic because the waiter thread writes it while the test thread reads it.
    std::atomic<bool> returned{false};
    auto waiter = std::async(std::launch::async, [&] {
        const int status = Wait(event, -1);
        returned = true;
        return status;
    });
    // A late thread start is harmless: the flag then simply stays false, and a set event stays set
    // until a wait consumes it, so the waiter is released either way.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the wait returned before the event was set";
    EXPECT_EQ(EventCall(kCodeSetEvent, event), 0);
    // With no time limit on the wait, get() below would hang if the wake-up were lost. Closing the
    // event ends the wait with an error, which fails the status check instead.
    if (waiter.wait_for(kRescue) != std::future_status::ready) EventCall(kCodeCloseEvent, event);
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN) << "the released wait consumed the event";
}

TEST_F(EventTest, ClosingAnEventWakesItsWaiterWithAnError) {
    const uint64_t event = CreateEvent();
    // The 60 s limit is longer than kRescue, so a wait that merely times out cannot pass for one
    // woken by the close, yet it still bounds how long the future's destructor can block.
    auto waiter = std::async(std::launch::async, [&] { return Wait(event, static_cast<int32_t>(60000)); });
    // Closed only once the waiter blocks on it: closed earlier, its wait
    // would rightly find no such event.
    const auto deadline = std::chrono::steady_clock::now() + kRescue;
    while (host_.EventWaiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(host_.EventWaiters(), 1) << "the waiter never blocked";
    EXPECT_EQ(EventCall(kCodeCloseEvent, event), 0);
    ASSERT_EQ(waiter.wait_for(kRescue), std::future_status::ready);
    EXPECT_EQ(waiter.get(), EIDRM);
}

TEST(EventStoreTest, DestructionWakesItsWaitersAndOutlivesThem) {
    // Runs once for the single wait and once for the multi-wait, as both must be woken by the
    // destructor.
    for (const bool multi : {false, true}) {
        auto store = std::make_unique<VirtualPcieEvents>();
        uint64_t event = 0;
        ASSERT_EQ(store->Create(&event), 0);
        // The waiter gets the plain pointer because store.reset() modifies the unique_ptr itself,
        // which the other thread must not read at the same time.
        VirtualPcieEvents* raw = store.get();
        auto waiter = std::async(std::launch::async, [raw, event, multi] {
            // The array lives on the waiter's own stack, so it stays valid for as long as the
            // multi-wait runs.
            const uint64_t handles[1] = {event};
            return multi ? raw->MultiWait(handles, -1) : raw->Wait(event, -1);
        });
        // The waiter must be inside the store before the reset; a thread that started later would
        // call into a destroyed object.
        const auto deadline = std::chrono::steady_clock::now() + kRescue;
        while (store->Waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(store->Waiters(), 1) << "the waiter never blocked";
        store.reset();  // returns only after the waiter has left
        ASSERT_EQ(waiter.wait_for(kRescue), std::future_status::ready) << multi;
        EXPECT_EQ(waiter.get(), EIDRM) << multi;
    }
}

TEST_F(EventTest, MultiWaitReturnsWhenAnyEventIsSet) {
    uint64_t events[3] = {CreateEvent(), CreateEvent(), CreateEvent()};
    const auto multiWait = [&](int32_t count, int32_t waitMs, uint64_t address) {
        // The request carries only the address of the handle array, so the array has to outlive
        // the call, including the one made on the waiter thread.
        EventMultiWaitRequest request{address, count, waitMs};
        return Call(Events(), kCodeMultiWaitEvent, &request);
    };
    const uint64_t address = reinterpret_cast<uintptr_t>(events);
    EXPECT_EQ(multiWait(3, 20, address), ETIMEDOUT);

    auto waiter = std::async(std::launch::async, [&] { return multiWait(3, 60000, address); });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(EventCall(kCodeSetEvent, events[1]), 0);
    // Tries to end a stuck wait early by closing another of its events; the 60 s limit ends it in
    // any case.
    if (waiter.wait_for(kRescue) != std::future_status::ready) EventCall(kCodeCloseEvent, events[0]);
    EXPECT_EQ(waiter.get(), 0);
    // Which one fired is found (and consumed) with a try-wait.
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, events[0]), EAGAIN);
    // Still set after the multi-wait returned: unlike a single wait, a multi-wait does not consume
    // the event that released it.
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, events[1]), 0);

    EXPECT_EQ(multiWait(0, 0, address), EINVAL);
    EXPECT_EQ(multiWait(-1, 0, address), EINVAL);
    // Counts of 0, -1 and 65 are refused although the address is good, so the count is checked on
    // its own. The null address below comes with a good count and gives EFAULT.
    EXPECT_EQ(multiWait(65, 0, address), EINVAL);
    EXPECT_EQ(multiWait(3, 0, 0), EFAULT);
    // One unknown handle spoils the whole request; were it skipped, the zero limit would give
    // ETIMEDOUT for the clear events[0].
    uint64_t withUnknown[2] = {events[0], 0x1234};
    EXPECT_EQ(multiWait(2, 0, reinterpret_cast<uintptr_t>(withUnknown)), EINVAL);
}

TEST_F(EventTest, DeviceClockRunsIsSetAndIsSharedByACardsChannels) {
    // The default host has one two-channel card followed by a single-channel card, so indexes 0
    // and 1 share a card and index 2 is on the other.
    const DriverConnection channel0 = Channel(0), channel1 = Channel(1), sudra = Channel(2);
    const int64_t before = DeviceTime(channel0);
    std::this_thread::sleep_for(20ms);
    // 10000 units make 1 ms, so the 20 ms sleep must advance the clock by at least 200000.
    EXPECT_GE(DeviceTime(channel0) - before, 20 * 10000) << "100 ns units";

    int64_t setTo = DeviceTime(channel0) + 1000 * kDeviceTimeUnitsPerSecond;
    ASSERT_EQ(Call(channel0, kCodeSetDeviceTime, &setTo), 0);
    const int64_t other = DeviceTime(channel1);
    EXPECT_GE(other, setTo);
    // The clock was moved 1000 s ahead, so a reading within 10 s of setTo through the other
    // channel shows the shared clock while leaving room for a slow run.
    EXPECT_LT(other, setTo + 10 * kDeviceTimeUnitsPerSecond);
    EXPECT_LT(DeviceTime(sudra), setTo) << "another card keeps its own clock";

    int64_t reference = setTo + 100 * kDeviceTimeUnitsPerSecond;
    ASSERT_EQ(Call(channel0, kCodeRegulateDeviceTime, &reference), 0);
    // The reference lies 100 s past setTo. A clock that stepped to it would be far over the 10 s
    // bound, so the call is accepted without a visible jump.
    EXPECT_LT(DeviceTime(channel0), setTo + 10 * kDeviceTimeUnitsPerSecond) << "regulation does not jump";
    int64_t negative = -1;
    EXPECT_EQ(Call(channel0, kCodeSetDeviceTime, &negative), EINVAL);
}

// Device time stays in the range of a 63-bit counter: what lies beyond is
// refused, so reading the clock and timer deadlines never overflow.
TEST_F(EventTest, DeviceClockRefusesTimesItCannotHold) {
    const DriverConnection channel = Channel(0);
    // 2^62 is the largest time accepted, about half the int64_t range, which leaves as much again
    // for the clock to run on before it could overflow.
    constexpr int64_t kMax = int64_t{1} << 62;
    // The order matters: the refused times come first, and the final regulation finds the clock
    // already at kMax, since regulating alone would not bring it there.
    const struct {
        uint32_t code;
        int64_t time;
        int status;
    } cases[] = {
        {kCodeSetDeviceTime, INT64_MAX, EINVAL},      {kCodeSetDeviceTime, kMax + 1, EINVAL},
        {kCodeRegulateDeviceTime, INT64_MAX, EINVAL}, {kCodeSetDeviceTime, kMax, 0},
        {kCodeRegulateDeviceTime, kMax, 0},
    };
    for (const auto& c : cases) {
        int64_t time = c.time;
        EXPECT_EQ(Call(channel, c.code, &time), c.status) << c.time;
        // After a refusal the clock only has to be non-negative, meaning it did not wrap; after an
        // accepted time it must have reached kMax.
        EXPECT_GE(DeviceTime(channel), c.status == 0 ? kMax : 0) << c.time;
    }

    // At the top of the range, a deadline far beyond does not fire and one
    // just passed does.
    const uint64_t event = CreateEvent();
    TimerRegistration registration{0, event};
    ASSERT_EQ(Call(channel, kCodeRegisterTimer, &registration), 0);
    // INT64_MAX is valid as a deadline though not as a clock setting. It lies about 2^62 units
    // ahead here, and the time left must not be computed as already past.
    TimerSchedule schedule{registration.timer, INT64_MAX};
    ASSERT_EQ(Call(channel, kCodeScheduleTimer, &schedule), 0);
    EXPECT_EQ(Wait(event, 100), ETIMEDOUT);
    // The clock was set to kMax above and has run since, so this deadline has passed and the timer
    // fires at once; 5000 ms is only an upper limit.
    schedule.time = kMax;
    ASSERT_EQ(Call(channel, kCodeScheduleTimer, &schedule), 0);
    EXPECT_EQ(Wait(event, 5000), 0);
}

TEST_F(EventTest, TimerSignalsItsEventAtTheScheduledDeviceTime) {
    const DriverConnection channel = Channel(0);
    const uint64_t event = CreateEvent();
    TimerRegistration registration{0, event};
    ASSERT_EQ(Call(channel, kCodeRegisterTimer, &registration), 0);
    ASSERT_NE(Val(registration.timer), 0u);

    const int64_t due = DeviceTime(channel) + 200 * 10000;  // 200 ms ahead
    TimerSchedule schedule{registration.timer, due};
    ASSERT_EQ(Call(channel, kCodeScheduleTimer, &schedule), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN) << "fired before its time";
    ASSERT_EQ(Wait(event, 10000), 0);
    EXPECT_GE(DeviceTime(channel), due);
    // The wait above consumed the first signal, so a second firing within these 300 ms would show
    // up as status 0.
    EXPECT_EQ(Wait(event, 300), ETIMEDOUT) << "a timer fires once per schedule";
}

TEST_F(EventTest, TimerBelongsToItsConnectionAndStopsWhenUnregistered) {
    // Two connections to the same channel: a timer handle is known only to the connection that
    // registered it, so the other one gets ENOENT.
    const DriverConnection owner = Channel(0), other = Channel(0);
    const uint64_t event = CreateEvent();
    TimerRegistration registration{0, event};
    ASSERT_EQ(Call(owner, kCodeRegisterTimer, &registration), 0);
    TimerSchedule schedule{registration.timer, DeviceTime(owner) + 50 * 10000};
    EXPECT_EQ(Call(other, kCodeScheduleTimer, &schedule), ENOENT);
    ASSERT_EQ(Call(owner, kCodeScheduleTimer, &schedule), 0);
    EXPECT_EQ(Call(owner, kCodeUnregisterTimer, &registration.timer), 0);
    // The deadline was 50 ms ahead, so a 200 ms wait runs well past the moment the timer would
    // have fired.
    EXPECT_EQ(Wait(event, 200), ETIMEDOUT);
    EXPECT_EQ(Call(owner, kCodeUnregisterTimer, &registration.timer), ENOENT);

    TimerSchedule farFuture{registration.timer, INT64_MAX}, negative{registration.timer, -1};
    ASSERT_EQ(Call(owner, kCodeRegisterTimer, &registration), 0);
    // Both schedules were built with the handle that has been unregistered. Registering again
    // stored a new one in registration, which has to be copied over or the calls would fail with
    // ENOENT.
    farFuture.timer = negative.timer = registration.timer;
    EXPECT_EQ(Call(owner, kCodeScheduleTimer, &farFuture), 0);
    EXPECT_EQ(Call(owner, kCodeScheduleTimer, &negative), EINVAL);

    TimerRegistration noEvent{0, 0};
    EXPECT_EQ(Call(owner, kCodeRegisterTimer, &noEvent), EINVAL);
}

// A timer due at once is unregistered straight away, racing the worker that
// fires it; once Unregister has returned its event must stay clear. The
// second timer is a barrier: the worker signals everything it has found due
// before it looks again, so once the barrier fires any late signal of the
// first timer would have landed.
TEST_F(EventTest, UnregisteredTimerNeverFiresAfterwards) {
    const DriverConnection channel = Channel(0);
    const uint64_t event = CreateEvent(), barrierEvent = CreateEvent();
    TimerRegistration barrier{0, barrierEvent};
    ASSERT_EQ(Call(channel, kCodeRegisterTimer, &barrier), 0);
    for (int i = 0; i < 1000; ++i) {
        TimerRegistration registration{0, event};
        ASSERT_EQ(Call(channel, kCodeRegisterTimer, &registration), 0);
        // Device time 0 has already passed on a running clock, so the timer is due as soon as it
        // is scheduled.
        TimerSchedule now{registration.timer, 0};
        ASSERT_EQ(Call(channel, kCodeScheduleTimer, &now), 0);
        ASSERT_EQ(Call(channel, kCodeUnregisterTimer, &registration.timer), 0);
        // The timer may rightly have fired before it was unregistered. Clearing that signal here
        // means that a set event at the end of the round can only come from a late firing.
        ASSERT_EQ(EventCall(kCodeClearEvent, event), 0);

        TimerSchedule release{barrier.timer, 0};
        ASSERT_EQ(Call(channel, kCodeScheduleTimer, &release), 0);
        // This wait also consumes the barrier's signal, so the next round starts with its event
        // clear.
        ASSERT_EQ(Wait(barrierEvent, 10000), 0);
        ASSERT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN) << "fired after its unregistration, round " << i;
    }
}

TEST_F(EventTest, NotificationsAccumulateEnabledBitsAndClearOnRead) {
    const DriverConnection channel = Channel(0);
    const uint64_t event = CreateEvent();
    NotifyRegistration registration{0, kNotifyInputSourceChange | kNotifyVideoSignalChange, event};
    ASSERT_EQ(Call(channel, kCodeRegisterNotify, &registration), 0);
    const auto status = [&] {
        NotifyStatusRequest request{registration.notify, 0};
        EXPECT_EQ(Call(channel, kCodeGetNotifyStatus, &request), 0);
        return request.status;
    };

    uint32_t dvi = kVideoSourceDvi;
    // Switching the input raises both enabled bits, but the event is only a flag: one try-wait
    // takes the signal and the status call tells what changed.
    ASSERT_EQ(Call(channel, kCodeSetVideoInputSource, &dvi), 0);
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event), 0);
    EXPECT_EQ(status(), kNotifyInputSourceChange | kNotifyVideoSignalChange);
    EXPECT_EQ(status(), 0u);

    // An EDID change is not enabled: no bit, no signal.
    uint8_t edid[128] = {};
    ArrayRequest set{sizeof edid, reinterpret_cast<uintptr_t>(edid)};
    ASSERT_EQ(Call(channel, kCodeSetEDID, &set), 0);
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event), EAGAIN);

    // The signal changes on the input that is already selected, so only the signal bit is raised
    // and the source bit stays clear.
    ASSERT_EQ(host_.SetInputSignal(0, kVideoSourceDvi, VirtualSignal{.width = 1280, .height = 720}), 0);
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event), 0);
    EXPECT_EQ(status(), kNotifyVideoSignalChange);

    EXPECT_EQ(Call(channel, kCodeUnregisterNotify, &registration.notify), 0);
    NotifyStatusRequest gone{registration.notify, 0};
    EXPECT_EQ(Call(channel, kCodeGetNotifyStatus, &gone), ENOENT);
}

}  // namespace
}  // namespace zq::testing
