// The sound output the render queue plays through: a device that pulls
// buffers of interleaved signed-integer PCM from a callback on its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zq::app {

struct AudioFormat {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;

    uint32_t BytesPerFrame() const { return bitsPerSample / 8 * channels; }
};

struct AudioBuffer {
    void* data = nullptr;
    uint32_t byteSize = 0;
};

// Fills every buffer of the list completely; runs on the output's thread and
// must not block. Returns 0.
using AudioRenderCallback = int (*)(void* ref, AudioBuffer* buffers, uint32_t bufferCount);

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Starts pulling through `callback` on the output's own thread. False
    // when the format is not playable or the device cannot be opened; then
    // the callback is never called.
    virtual bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) = 0;
    // Synchronous: once it returns, no callback runs or is about to run.
    // Harmless when not started or already stopped.
    virtual void Stop() = 0;
};

// Makes the output a render object plays through (the default output device).
using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

// PulseAudio on the default sink; when no sound server answers, a virtual
// output that keeps time and discards what it pulls.
std::unique_ptr<AudioOutput> MakeDefaultAudioOutput();

}  // namespace zq::app
