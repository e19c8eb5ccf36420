// The hot-plug worker: registration, delivery of arrivals and departures,
// and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

using Control = CZQUSBCaptureControlBase;
using namespace std::chrono_literals;

// Collects the notices the worker delivers.
class Recorder {
public:
    // The path is stored as a string of its own, so a notice stays valid after the callback has
    // returned.
    struct Notice {
        ZQUSBHOT_PLUG_EVETN event;
        std::string path;
        void* userData;
    };

    // Runs on the worker's thread. A plain function pointer carries no object, so the recorder
    // travels as userData.
    static void Callback(ZQUSBHOT_PLUG_EVETN event, const char* path, void* userData) {
        auto* self = static_cast<Recorder*>(userData);
        {
            const std::lock_guard lock(self->mutex_);
            self->notices_.push_back({event, path, userData});
        }
        // Notifying after the lock is released lets the woken test take the mutex at once.
        self->changed_.notify_all();
    }

    // The predicate is checked before sleeping, so notices that arrived earlier count and spurious
    // wake-ups do no harm. Returns false if the count is not reached in time.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = 2s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return notices_.size() >= count; });
    }

    // Hands out a copy, so the test can inspect it without the lock while the worker may still be
    // adding notices.
    std::vector<Notice> Notices() {
        const std::lock_guard lock(mutex_);
        return notices_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
};

class UsbHotplugTest : public ::testing::Test {
protected:
    void SetUp() override { Control::Init(); }
    // Stops the worker while recorder_ and host_ still exist; members are destroyed only after
    // TearDown, and a live worker would call into a dead recorder. It is harmless when the test
    // has already stopped it.
    void TearDown() override { Control::UnRegisterHotPlug(); }

    ScopedRecordingUsbHost host_;
    Recorder recorder_;
};

TEST_F(UsbHotplugTest, RegistersTwoCallbacksOnAPrivateContext) {
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    const auto registrations = host_->Registrations();
    ASSERT_EQ(registrations.size(), 2u);
    for (const auto& r : registrations) {
        EXPECT_NE(r.ctx, nullptr);
        // The worker must not share the context made by Init, so that pumping its events stays
        // apart from the channels' own use of USB.
        EXPECT_NE(r.ctx, Control::Context());
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(r.vendorId, ZQUSB_VENDOR_ID);
        EXPECT_EQ(r.productId, kUsbHotplugMatchAny);
        EXPECT_EQ(r.deviceClass, kUsbHotplugMatchAny);
    }
    EXPECT_EQ(registrations[0].events, kUsbHotplugArrived);
    EXPECT_EQ(registrations[1].events, kUsbHotplugLeft);
    // One context belongs to Init in SetUp and the other to the worker.
    EXPECT_EQ(host_->LiveContexts(), 2);
    // Waits until the worker has handled events at least once; otherwise the stop could come first
    // and there would be no timeout to check.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (host_->Counts().handleEvents == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
    EXPECT_EQ(host_->LiveContexts(), 1);  // the worker released its own context
    // 100000 microseconds is a tenth of a second, so the worker regains control regularly even
    // when no device comes or goes.
    EXPECT_EQ(host_->LastEventTimeoutUs(), 100000);
    EXPECT_EQ(host_->Misuses(), 0);
}

TEST_F(UsbHotplugTest, ArrivalAndDepartureAreDeliveredWithThePath) {
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    FakeUsbDevice ignored = TestDevice();
    ignored.productId = 2;  // not a product of the family
    // Injected first, so a notice wrongly sent for it would take position 0 and push the expected
    // ones along.
    host_->InjectArrival(ignored);
    const int device = host_->InjectArrival(TestDevice());
    host_->InjectDeparture(device);

    ASSERT_TRUE(recorder_.WaitFor(2));
    // WaitFor returns as soon as two notices are there; the pause gives a surplus third one time
    // to show up before the size is checked.
    std::this_thread::sleep_for(50ms);
    const auto notices = recorder_.Notices();
    ASSERT_EQ(notices.size(), 2u);
    const std::string path = std::to_string(ZQUSB_VENDOR_ID) + "#8#20#3#5";
    EXPECT_EQ(notices[0].event, ZQUSB_HOTPLUG_ATTACH);
    EXPECT_EQ(notices[0].path, path);
    EXPECT_EQ(notices[0].userData, &recorder_);
    EXPECT_EQ(notices[1].event, ZQUSB_HOTPLUG_DETACH);
    EXPECT_EQ(notices[1].path, path);
}

TEST_F(UsbHotplugTest, OnlyOneWorkerAndUnregisterWithoutOneIsHarmless) {
    EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    // A second registration returns 1 while a worker exists, even with the same callback and user
    // data. The init count of 2 is SetUp's context plus the first worker's.
    EXPECT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 1);
    EXPECT_EQ(host_->Counts().init, 2);  // the refused one made no context
    EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
    EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
    // A new registration after a stop starts afresh.
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    host_->InjectArrival(TestDevice());
    EXPECT_TRUE(recorder_.WaitFor(1));
}

// Every failure returns 1 and leaves no context or worker behind.
TEST_F(UsbHotplugTest, RegistrationFailuresLeaveNothingBehind) {
    enum class Failure { NoHotplug, ContextFails, FirstRegistrationFails, SecondRegistrationFails };
    for (Failure failure : {Failure::NoHotplug, Failure::ContextFails, Failure::FirstRegistrationFails,
                            Failure::SecondRegistrationFails}) {
        // Each round arms one failure, in the order in which registration meets them: hot-plug
        // support, context, first callback, second callback.
        if (failure == Failure::NoHotplug) host_->SetHasHotplug(false);
        if (failure == Failure::ContextFails) host_->QueueInitResult(kUsbErrorNoMem);
        if (failure == Failure::FirstRegistrationFails) host_->QueueHotplugRegisterResult(kUsbErrorNotSupported);
        if (failure == Failure::SecondRegistrationFails) {
            // The queued success is used up by the arrival registration, so the error reaches the
            // departure one, when there is already a registration to undo.
            host_->QueueHotplugRegisterResult(kUsbSuccess);
            host_->QueueHotplugRegisterResult(kUsbErrorNoMem);
        }
        const int handledBefore = host_->Counts().handleEvents;

        EXPECT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 1) << static_cast<int>(failure);
        // Gives a worker that was started by mistake time to handle events, which the count taken
        // before would reveal.
        std::this_thread::sleep_for(20ms);
        // The one remaining context is the one Init made in SetUp.
        EXPECT_EQ(host_->LiveContexts(), 1) << static_cast<int>(failure);
        EXPECT_TRUE(host_->Registrations().empty()) << static_cast<int>(failure);
        EXPECT_EQ(host_->Counts().handleEvents, handledBefore) << static_cast<int>(failure);
        host_->SetHasHotplug(true);
    }
    // A failed attempt must not leave the worker slot occupied, or this registration would return
    // 1.
    EXPECT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    EXPECT_EQ(host_->Misuses(), 0);
}

// After UnRegisterHotPlug returns no callback is running or follows, even
// when it is called while a callback is in progress.
TEST_F(UsbHotplugTest, NoCallbackAfterUnregisterReturns) {
    // Stays in the callback for 30 ms, so that unregistering normally lands in the middle of it.
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        static void Callback(ZQUSBHOT_PLUG_EVETN, const char*, void* userData) {
            auto* self = static_cast<Slow*>(userData);
            // Set before the call count rises, so a test that sees the new count knows the
            // callback has been entered.
            self->inside = true;
            ++self->calls;
            std::this_thread::sleep_for(30ms);
            self->inside = false;
        }
    } slow;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Control::RegisterHotPlug(&Slow::Callback, &slow), 0);
        // The count runs on across rounds, so each round compares with its own starting value.
        const int before = slow.calls;
        host_->InjectArrival(TestDevice());
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (slow.calls == before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(slow.calls, before);

        EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
        EXPECT_FALSE(slow.inside) << round;
        const int after = slow.calls;
        host_->InjectArrival(TestDevice());
        // Longer than the worker's 100 ms event timeout, so a worker that had survived would have
        // come round and delivered the arrival.
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(slow.calls, after) << round;
    }
}

TEST(UsbHotplug, WorkerOutlivesNeitherInitNorExit) {
    ScopedRecordingUsbHost host;
    Recorder recorder;
    // Registering before Init and unregistering after Exit are both allowed.
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder), 0);
    host->InjectArrival(TestDevice());
    EXPECT_TRUE(recorder.WaitFor(1));
    // Init must succeed although a worker with its own context is already running, because the two
    // are independent.
    ASSERT_TRUE(Control::Init());
    Control::Exit();  // stops the worker
    EXPECT_EQ(host->LiveContexts(), 0);
    EXPECT_EQ(Control::UnRegisterHotPlug(), 0);
    EXPECT_EQ(host->Misuses(), 0);
}

// A callback that stops the worker itself must not wait for its own thread.
TEST_F(UsbHotplugTest, CallbackMayStopTheWorker) {
    struct SelfStop {
        // -1 means that the callback has not got this far; the calls themselves return 0 or 1
        // here.
        std::atomic<int> unregisterResult{-1};
        std::atomic<int> registerResult{-1};
        static void Callback(ZQUSBHOT_PLUG_EVETN, const char*, void* userData) {
            auto* self = static_cast<SelfStop*>(userData);
            // Tried before the stop, while this worker is still registered, so it must be refused
            // with 1.
            self->registerResult = Control::RegisterHotPlug(&Callback, userData);
            // Stored last: the test polls this value, and once it is set registerResult is set
            // too.
            self->unregisterResult = Control::UnRegisterHotPlug();
        }
    } selfStop;
    ASSERT_EQ(Control::RegisterHotPlug(&SelfStop::Callback, &selfStop), 0);
    host_->InjectArrival(TestDevice());
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (selfStop.unregisterResult < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(selfStop.registerResult, 1);
    EXPECT_EQ(selfStop.unregisterResult, 0);
    // The stopped worker is joined by the next registration.
    ASSERT_EQ(Control::RegisterHotPlug(&Recorder::Callback, &recorder_), 0);
    // Init's context and the new worker's. A third would mean that the self-stopped worker had not
    // released its own.
    EXPECT_EQ(host_->LiveContexts(), 2);
    host_->InjectArrival(TestDevice());
    EXPECT_TRUE(recorder_.WaitFor(1));
}

}  // namespace
}  // namespace zq::testing
