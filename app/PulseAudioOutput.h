// The default sound output on Linux: a PulseAudio playback stream on the
// server's default sink (PipeWire serves the same protocol), in exactly the
// format it is given. The server asks for data on the client's mainloop
// thread; every wait for the server is bounded.
#pragma once

#include <chrono>
#include <cstdint>

#include "AudioOutput.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace zq::app {

class PulseAudioOutput final : public AudioOutput {
public:
    struct Options {
        std::chrono::milliseconds serverTimeout{2000};  // connect, stream set-up, stream end
        std::chrono::milliseconds targetLatency{40};    // the server's buffer for this stream
        std::chrono::milliseconds pullPeriod{10};       // the size of one pulled buffer
    };

    PulseAudioOutput();
    explicit PulseAudioOutput(const Options& options);
    ~PulseAudioOutput() override;
    PulseAudioOutput(const PulseAudioOutput&) = delete;
    PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

    bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) override;
    void Stop() override;

private:
    bool Connect();
    bool OpenStream(const AudioFormat& format);
    template <typename Done>
    bool WaitLocked(Done done);
    void Pull(size_t bytes);

    static void OnContextState(pa_context* context, void* self);
    static void OnStreamState(pa_stream* stream, void* self);
    static void OnWriteRequest(pa_stream* stream, size_t bytes, void* self);

    Options options_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    AudioRenderCallback callback_ = nullptr;
    void* ref_ = nullptr;
    uint32_t frameBytes_ = 0;
    uint32_t pullBytes_ = 0;
    bool timedOut_ = false;
};

}  // namespace zq::app
