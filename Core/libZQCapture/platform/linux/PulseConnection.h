// One connection to the sound server: a threaded main loop with its context.
// Every call that talks to the server runs with the loop locked (PulseLock)
// and waits bounded: a server that never answers costs a timeout, never a
// hang. Callbacks run on the loop's thread with the lock already held; they
// must never take a PulseLock (libpulse aborts on that).
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>

namespace zq {

constexpr std::chrono::milliseconds kPulseConnectTimeout{2000};
constexpr std::chrono::milliseconds kPulseOperationTimeout{2000};

class PulseConnection {
public:
    // Connects to the default server (PULSE_SERVER and the client
    // configuration apply; never spawns one). Null when the server cannot be
    // reached or does not become ready within `timeout`.
    static std::shared_ptr<PulseConnection> Connect(std::chrono::milliseconds timeout = kPulseConnectTimeout);

    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* Loop() const { return loop_; }
    pa_context* Context() const { return context_; }

    // The context still works. Loop locked.
    bool IsReadyLocked() const;
    // Whether the caller runs on the loop's own thread (inside a callback).
    bool InLoopThread() const;

    // Loop locked: sleeps in the loop until `done()` or `timeout`; false on
    // timeout. Callbacks that change what `done` reads call Signal().
    bool WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Loop locked: waits for `op` to finish and releases it. On timeout the
    // operation is cancelled, so its callback never runs afterwards. False
    // for a null operation, a timeout or a cancelled one.
    bool AwaitLocked(pa_operation* op, std::chrono::milliseconds timeout = kPulseOperationTimeout);

    // A callback that only wakes the waiters; userdata is the loop.
    static void SignalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

private:
    PulseConnection() = default;
    bool Start(std::chrono::milliseconds timeout);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

// Holds the loop's lock for a scope. Never used on the loop's own thread.
class PulseLock {
public:
    explicit PulseLock(const PulseConnection& connection) : loop_(connection.Loop()) {
        pa_threaded_mainloop_lock(loop_);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

}  // namespace zq
