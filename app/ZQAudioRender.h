// The audio render queue: captured PCM chunks wait in a short first-in
// first-out queue (one twentieth of a second) that the sound output drains
// through its callback; a buffer the queue cannot fill is completed with
// silence, and a chunk arriving at a full queue is dropped. No resampling and
// no format conversion: the output is opened in the capture's format.
//
// Threads: create, start, stop and destroy on one thread; put from one
// producer thread; the output's callback on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AudioOutput.h"

using ZQAudioRenderHandle = void*;

// 0, with the new handle stored through `handle`; -1 when `handle` is null or
// the object cannot be allocated.
int ZQAudioRenderCreate(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample, ZQAudioRenderHandle* handle,
                        zq::app::AudioOutputFactory outputFactory = zq::app::MakeDefaultAudioOutput);
// Opens the output and starts it pulling. 0 even when the output cannot be
// opened (the render then stays silent); -1 for a null handle.
int ZQAudioRenderStart(ZQAudioRenderHandle handle);
// Queues a copy of the chunk unless the queue already holds its limit. 0
// whether queued or dropped; -1 for a null handle.
int ZQAudioRenderPut(ZQAudioRenderHandle handle, const uint8_t* data, uint32_t size);
// Stops the output (no callback after this returns) and frees every queued
// chunk. Call it after the producer has stopped.
void ZQAudioRenderStop(ZQAudioRenderHandle handle);
void ZQAudioRenderDestroy(ZQAudioRenderHandle handle);

// The queue limit in bytes, computed as the render computes it.
uint32_t ZQAudioRenderQueueLimit(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample);

// What the queue holds, for tests and benchmarks.
struct ZQAudioRenderQueueState {
    int32_t queuedBytes = 0;
    size_t chunks = 0;
    int32_t frontReadOffset = 0;  // of the front chunk, 0 when empty
    bool started = false;
};
ZQAudioRenderQueueState ZQAudioRenderInspect(ZQAudioRenderHandle handle);
