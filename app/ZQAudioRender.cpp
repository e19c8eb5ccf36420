/*
 * Carries PCM chunks from a producer to a sound output through a locked queue. Put copies a chunk
 * and appends it; the output's thread calls audioRenderCallback, which drains bytes from the front
 * and may leave a chunk half read. Start makes the output from the stored factory, and Stop halts
 * it before the queue is freed. The queue and its byte count change together under one lock.
 */
#include "ZQAudioRender.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace {

// Owns its bytes. readOffset plus remainingLength stays equal to the size copied in, as reading
// moves bytes from one to the other.
struct AudioData {
    uint8_t* data = nullptr;
    int32_t remainingLength = 0;
    int32_t readOffset = 0;

    ~AudioData() { delete[] data; }
};

// The lock guards queue and queuedBytes, which the producer and the output's thread share;
// queuedBytes is the sum of the chunks' remainingLength. The format and queueLimit are fixed at
// creation.
struct AudioRender {
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t bitsPerSample = 0;
    zq::app::AudioOutputFactory outputFactory;
    std::unique_ptr<zq::app::AudioOutput> outputUnit;
    bool started = false;
    std::deque<AudioData*> queue;
    int32_t queuedBytes = 0;
    uint32_t queueLimit = 0;
    std::mutex lock;
};

AudioRender* FromHandle(ZQAudioRenderHandle handle) { return static_cast<AudioRender*>(handle); }

// Takes no lock itself: the caller holds it or has made sure that no other thread uses the queue.
void FreeQueue(AudioRender& render) {
    for (AudioData* chunk : render.queue) delete chunk;
    render.queue.clear();
    render.queuedBytes = 0;
}

// Copies `want` bytes from the front of the queue; the caller holds the lock
// and has checked that the queue holds that many.
void TakeFromQueue(AudioRender& render, uint8_t* out, int32_t want) {
    while (want > 0 && !render.queue.empty()) {
        AudioData* front = render.queue.front();
        // With two 1000-byte chunks and 1500 wanted, the first is copied and freed, and the second
        // stays with readOffset 500 and 500 bytes remaining. A chunk that matches the request
        // exactly is removed below, not left empty.
        if (front->remainingLength > want) {
            std::memcpy(out, front->data + front->readOffset, size_t(want));
            front->readOffset += want;
            front->remainingLength -= want;
            return;
        }
        std::memcpy(out, front->data + front->readOffset, size_t(front->remainingLength));
        out += front->remainingLength;
        want -= front->remainingLength;
        render.queue.pop_front();
        delete front;
    }
    // A zero-byte chunk at the front leaves with the request that reaches it.
    while (!render.queue.empty() && render.queue.front()->remainingLength == 0) {
        delete render.queue.front();
        render.queue.pop_front();
    }
}

int audioRenderCallback(void* ref, zq::app::AudioBuffer* buffers, uint32_t bufferCount) {
    AudioRender& render = *static_cast<AudioRender*>(ref);
    for (uint32_t i = 0; i < bufferCount; ++i) {
        auto* out = static_cast<uint8_t*>(buffers[i].data);
        const uint32_t byteSize = buffers[i].byteSize;
        std::lock_guard guard(render.lock);
        // With 1000 bytes queued and 1920 asked for, n is 1000, the last 920 bytes become zeros
        // and the count drops to 0.
        const auto n = int32_t(std::min<uint32_t>(uint32_t(render.queuedBytes), byteSize));
        TakeFromQueue(render, out, n);
        if (byteSize > uint32_t(render.queuedBytes)) std::memset(out + n, 0, byteSize - uint32_t(n));
        render.queuedBytes -= n;
    }
    return 0;
}

AudioData* CopyChunk(const uint8_t* data, uint32_t size) {
    auto* chunk = new (std::nothrow) AudioData;
    if (chunk == nullptr) return nullptr;
    chunk->data = new (std::nothrow) uint8_t[size];
    if (chunk->data == nullptr) {
        delete chunk;
        return nullptr;
    }
    if (size > 0) std::memcpy(chunk->data, data, size);
    chunk->remainingLength = int32_t(size);
    return chunk;
}

}  // namespace

uint32_t ZQAudioRenderQueueLimit(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample) {
    // Dividing by 16 instead of 8 gives the bytes of half a second, and a tenth of that is 50 ms:
    // 48000 Hz, 2 channels and 16 bits give 96000, then 9600 bytes.
    return ((channels * sampleRate * bitsPerSample) / 16) * 100 / 1000;
}

int ZQAudioRenderCreate(uint32_t sampleRate, uint32_t channels, uint32_t bitsPerSample, ZQAudioRenderHandle* handle,
                        zq::app::AudioOutputFactory outputFactory) {
    if (handle == nullptr) return -1;
    auto* render = new (std::nothrow) AudioRender;
    if (render == nullptr) return -1;
    render->sampleRate = sampleRate;
    render->channels = channels;
    render->bitsPerSample = bitsPerSample;
    render->queueLimit = ZQAudioRenderQueueLimit(sampleRate, channels, bitsPerSample);
    render->outputFactory = std::move(outputFactory);
    *handle = render;
    return 0;
}

int ZQAudioRenderStart(ZQAudioRenderHandle handle) {
    AudioRender* render = FromHandle(handle);
    if (render == nullptr) return -1;
    // A render whose output failed to open also counts as started, so another attempt needs a Stop
    // first.
    if (render->started) return 0;
    try {
        if (render->outputFactory) render->outputUnit = render->outputFactory();
    } catch (const std::bad_alloc&) {
        render->outputUnit.reset();
    }
    const zq::app::AudioFormat format{render->sampleRate, render->channels, render->bitsPerSample};
    // A unit that does not start leaves the render silent; the queue then
    // fills to its limit and later chunks are dropped.
    if (render->outputUnit && !render->outputUnit->Start(format, audioRenderCallback, render)) {
        render->outputUnit.reset();
    }
    render->started = true;
    return 0;
}

int ZQAudioRenderPut(ZQAudioRenderHandle handle, const uint8_t* data, uint32_t size) {
    AudioRender* render = FromHandle(handle);
    if (render == nullptr) return -1;
    // Also refuses what would overflow the signed byte count, and missing bytes.
    if ((data == nullptr && size > 0) || size > uint32_t(INT32_MAX) - render->queueLimit) return 0;
    // The copy is made before locking, so the output's callback never waits for an allocation of
    // the chunk's bytes.
    AudioData* chunk = CopyChunk(data, size);
    if (chunk == nullptr) return 0;
    {
        std::lock_guard guard(render->lock);
        // The test looks at the bytes already queued, not at the new size, so the queue can pass
        // its limit by almost one chunk: at 9599 of 9600 bytes, a 1920-byte chunk still enters and
        // makes 11519.
        if (uint32_t(render->queuedBytes) < render->queueLimit) {
            try {
                render->queue.push_back(chunk);
                render->queuedBytes += int32_t(size);
                // Ownership has passed to the queue, and the delete below then does nothing. If
                // push_back throws, the pointer is still set and the chunk is freed there.
                chunk = nullptr;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    delete chunk;  // dropped: the queue was full
    return 0;
}

void ZQAudioRenderStop(ZQAudioRenderHandle handle) {
    AudioRender* render = FromHandle(handle);
    if (render == nullptr) return;
    if (render->started) {
        // The output stops before the lock is taken: its callback needs that lock, so waiting for
        // its thread while holding it would deadlock.
        if (render->outputUnit) render->outputUnit->Stop();
        render->started = false;
    }
    std::lock_guard guard(render->lock);
    FreeQueue(*render);
}

void ZQAudioRenderDestroy(ZQAudioRenderHandle handle) {
    AudioRender* render = FromHandle(handle);
    if (render == nullptr) return;
    // The output's thread must be finished before the render goes, since the callback holds a
    // plain pointer to it. The unit may already have been stopped by ZQAudioRenderStop, so its
    // Stop has to accept a second call.
    if (render->outputUnit) render->outputUnit->Stop();
    FreeQueue(*render);
    delete render;
}

ZQAudioRenderQueueState ZQAudioRenderInspect(ZQAudioRenderHandle handle) {
    AudioRender* render = FromHandle(handle);
    if (render == nullptr) return {};
    std::lock_guard guard(render->lock);
    ZQAudioRenderQueueState state;
    state.queuedBytes = render->queuedBytes;
    state.chunks = render->queue.size();
    state.frontReadOffset = render->queue.empty() ? 0 : render->queue.front()->readOffset;
    state.started = render->started;
    return state;
}
