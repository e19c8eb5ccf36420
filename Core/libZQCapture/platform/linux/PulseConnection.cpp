/*
 * Runs a libpulse threaded main loop with one context and turns its asynchronous state changes
 * into bounded waits. Connect builds the object and Start brings it up; WaitLocked then sleeps on
 * the loop until a predicate holds or a timer fires, and AwaitLocked applies that to a single
 * operation. The callbacks carry no result: they wake the sleeper, which reads the state again for
 * itself.
 */
#include "PulseConnection.h"

#include <pulse/rtclock.h>

#include <new>
#include <system_error>
#include <thread>

namespace zq {
namespace {

void OnContextState(pa_context*, void* loop) { PulseConnection::SignalLoop(static_cast<pa_threaded_mainloop*>(loop)); }

void OnOperationState(pa_operation*, void* loop) {
    PulseConnection::SignalLoop(static_cast<pa_threaded_mainloop*>(loop));
}

struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

// Runs on the loop's thread with the lock held, so the waiter sees the flag as soon as its wait
// returns.
void OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->expired = true;
    PulseConnection::SignalLoop(deadline->loop);
}

// The loop's thread cannot stop itself, so a connection whose last owner
// lets go inside a callback is destroyed from a short-lived thread instead.
void DestroyConnection(PulseConnection* connection) {
    if (!connection->InLoopThread()) {
        delete connection;
        return;
    }
    try {
        std::thread([connection] { delete connection; }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: leaking the connection beats aborting.
    }
}

}  // namespace

std::shared_ptr<PulseConnection> PulseConnection::Connect(std::chrono::milliseconds timeout) {
    auto* raw = new (std::nothrow) PulseConnection;
    if (raw == nullptr) return nullptr;
    std::shared_ptr<PulseConnection> connection;
    try {
        connection = std::shared_ptr<PulseConnection>(raw, DestroyConnection);
    } catch (const std::bad_alloc&) {
        delete raw;
        return nullptr;
    }
    if (!connection->Start(timeout)) return nullptr;
    return connection;
}

bool PulseConnection::Start(std::chrono::milliseconds timeout) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ZQCapture");
    if (context_ == nullptr) return false;
    // Installed before connecting, so no state change goes by without waking the waiter in
    // WaitLocked.
    pa_context_set_state_callback(context_, OnContextState, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    started_ = true;

    // From here the loop's thread runs, so each use of the context needs the lock.
    PulseLock lock(*this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // A failed or terminated context ends the wait too, so a refused connection returns at once
    // instead of using up the timeout.
    WaitLocked(
        [this] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeout);
    return IsReadyLocked();
}

PulseConnection::~PulseConnection() {
    // Stopping joins the loop's thread, so the context can then be taken down without the lock.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::IsReadyLocked() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::InLoopThread() const { return loop_ != nullptr && pa_threaded_mainloop_in_thread(loop_) != 0; }

bool PulseConnection::WaitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    // The timer holds a pointer to this stack object, so it must be freed before the function
    // returns.
    Deadline deadline{loop_};
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + usec, OnDeadline, &deadline);
    if (timer == nullptr) return false;  // an unbounded wait is never an option
    while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    // Asked again because the condition may come true just as the timer fires; that counts as
    // success.
    return done();
}

bool PulseConnection::AwaitLocked(pa_operation* op, std::chrono::milliseconds timeout) {
    if (op == nullptr) return false;
    pa_operation_set_state_callback(op, OnOperationState, loop_);
    WaitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    const pa_operation_state_t state = pa_operation_get_state(op);
    // Cancelling changes the operation's state, so the result comes from the state read before it.
    if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return state == PA_OPERATION_DONE;
}

}  // namespace zq
