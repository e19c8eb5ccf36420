/*
 * Plays PCM audio by letting the PulseAudio server pull it from a caller's render callback. Start
 * builds the mainloop, the context and the stream in that order, each needing the one before; Stop
 * releases them in reverse and also clears up after a Start that failed halfway. Both run on the
 * caller's thread and take the mainloop lock, while the state, timer and write callbacks run on
 * the mainloop's own thread with that lock held. The callbacks' signals end the bounded waits, and
 * each write request goes through Pull to the render callback and back into the stream.
 */
#include "PulseAudioOutput.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace zq::app {
namespace {

constexpr const char* kApplicationName = "ZQCapture Preview";

// Signed little-endian integer samples only: the render converts nothing.
pa_sample_format_t SampleFormat(uint32_t bitsPerSample) {
    switch (bitsPerSample) {
    case 16: return PA_SAMPLE_S16LE;
    case 24: return PA_SAMPLE_S24LE;
    case 32: return PA_SAMPLE_S32LE;
    // An invalid format makes pa_sample_spec_valid fail in OpenStream, so Start returns false for
    // other depths.
    default: return PA_SAMPLE_INVALID;
    }
}

// Rounds down to whole frames but yields at least one, so a very short period never gives a pull
// size of 0. 10 ms at 48000 Hz with 4-byte frames is 480 frames, or 1920 bytes. The product is
// formed in 64 bits before the division.
uint32_t BytesFor(std::chrono::milliseconds duration, uint32_t sampleRate, uint32_t frameBytes) {
    const uint64_t frames = uint64_t(sampleRate) * uint64_t(duration.count()) / 1000;
    return uint32_t(std::max<uint64_t>(frames, 1) * frameBytes);
}

}  // namespace

PulseAudioOutput::PulseAudioOutput() : PulseAudioOutput(Options{}) {}

PulseAudioOutput::PulseAudioOutput(const Options& options) : options_(options) {}

PulseAudioOutput::~PulseAudioOutput() { Stop(); }

bool PulseAudioOutput::Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) {
    if (mainloop_ != nullptr || callback == nullptr) return false;
    // Set before the stream exists, because the mainloop thread may already call Pull while
    // OpenStream is still waiting.
    callback_ = callback;
    ref_ = ref;
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return false;
    if (!Connect() || !OpenStream(format)) {
        Stop();
        return false;
    }
    return true;
}

// Call with the mainloop lock held; the wait releases it while sleeping, which lets the callbacks
// run. The condition is tested again after each signal, so unrelated signals do no harm. The
// result is done() rather than the timeout flag, so a state reached just as the time runs out
// still counts.
template <typename Done>
bool PulseAudioOutput::WaitLocked(Done done) {
    timedOut_ = false;
    const pa_usec_t deadline = pa_rtclock_now() + pa_usec_t(options_.serverTimeout.count()) * PA_USEC_PER_MSEC;
    pa_time_event* timer = pa_context_rttime_new(
        context_, deadline,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
            auto* output = static_cast<PulseAudioOutput*>(self);
            output->timedOut_ = true;
            pa_threaded_mainloop_signal(output->mainloop_, 0);
        },
        this);
    // Without a timer the wait would have no bound, so it is not begun.
    if (timer == nullptr) return false;
    while (!done() && !timedOut_) pa_threaded_mainloop_wait(mainloop_);
    pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
    return done();
}

bool PulseAudioOutput::Connect() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "video");
    context_ = pa_context_new_with_proplist(api, kApplicationName, properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) return false;
    pa_context_set_state_callback(context_, OnContextState, this);
    // No server name means the default server, and the flag keeps the client from launching a
    // daemon. The mainloop thread does not run yet, so no lock is needed up to here.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Locked before the thread starts, so no state change can slip in between the first test of
    // the condition and the wait.
    pa_threaded_mainloop_lock(mainloop_);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_unlock(mainloop_);
        return false;
    }
    // The wait also ends when the connection fails, so the state is checked once more to tell
    // success from failure.
    const bool ready = WaitLocked([this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(mainloop_);
    return ready;
}

bool PulseAudioOutput::OpenStream(const AudioFormat& format) {
    pa_sample_spec sampleSpec{};
    sampleSpec.format = SampleFormat(format.bitsPerSample);
    sampleSpec.rate = format.sampleRate;
    // Clamped before narrowing, or 258 channels would wrap to 2; the full count is then held
    // against the library's limit.
    sampleSpec.channels = uint8_t(std::min<uint32_t>(format.channels, 255));
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sampleSpec)) return false;
    pa_channel_map map;
    if (pa_channel_map_init_auto(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) return false;
    // Both sizes must be set before the stream is connected, since Pull divides by one and caps
    // its buffers with the other.
    frameBytes_ = uint32_t(pa_frame_size(&sampleSpec));
    pullBytes_ = BytesFor(options_.pullPeriod, sampleSpec.rate, frameBytes_);

    pa_threaded_mainloop_lock(mainloop_);
    stream_ = pa_stream_new(context_, "Playback", &sampleSpec, &map);
    bool ready = false;
    if (stream_ != nullptr) {
        // Installed before connecting, so that neither the first state change nor the first write
        // request is missed.
        pa_stream_set_state_callback(stream_, OnStreamState, this);
        pa_stream_set_write_callback(stream_, OnWriteRequest, this);
        pa_buffer_attr attr;
        // The value -1 leaves a field to the server. For 16-bit stereo at 48000 Hz the default
        // options give a tlength of 7680 bytes and a minreq of 1920.
        attr.maxlength = uint32_t(-1);
        attr.tlength = BytesFor(options_.targetLatency, sampleSpec.rate, frameBytes_);
        attr.prebuf = uint32_t(-1);
        attr.minreq = pullBytes_;
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
        ready = pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) == 0 &&
                WaitLocked([this] {
                    const pa_stream_state_t state = pa_stream_get_state(stream_);
                    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                }) &&
                pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    return ready;
}

// Does nothing when not started, so it can be called repeatedly. It must not be called from the
// render callback: that runs on the mainloop thread, which cannot take this lock or join itself.
void PulseAudioOutput::Stop() {
    if (mainloop_ == nullptr) return;
    pa_threaded_mainloop_lock(mainloop_);
    if (stream_ != nullptr) {
        // No write request is served once the callback is cleared under the
        // lock; the disconnect is waited for so that the server lets go too.
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) && pa_stream_disconnect(stream_) == 0) {
            WaitLocked([this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
        }
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    // Unlocked first, because stopping joins the mainloop thread, which needs the lock to finish.
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    callback_ = nullptr;
}

// Serves a request in buffers of at most pullBytes_. With 4-byte frames and a pull size of 1920, a
// request for 5002 bytes becomes 1920, 1920 and 1160; the last 2 bytes are no whole frame and are
// left.
void PulseAudioOutput::Pull(size_t bytes) {
    while (bytes >= frameBytes_) {
        size_t size = std::min<size_t>(bytes, pullBytes_);
        void* data = nullptr;
        if (pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) return;
        // The library may change the size it was asked for, so it is capped again and cut to whole
        // frames before the callback sees it.
        size = std::min<size_t>({size, bytes, pullBytes_});
        size -= size % frameBytes_;
        if (size == 0) {
            // A buffer that was begun but will not be written has to be handed back.
            pa_stream_cancel_write(stream_);
            return;
        }
        AudioBuffer buffer{data, uint32_t(size)};
        // The callback fills the library's own memory in place, and the full size is submitted
        // whatever it wrote.
        callback_(ref_, &buffer, 1);
        if (pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= size;
    }
}

void PulseAudioOutput::OnContextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->mainloop_, 0);
}

void PulseAudioOutput::OnStreamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseAudioOutput*>(self)->mainloop_, 0);
}

void PulseAudioOutput::OnWriteRequest(pa_stream*, size_t bytes, void* self) {
    static_cast<PulseAudioOutput*>(self)->Pull(bytes);
}

}  // namespace zq::app
