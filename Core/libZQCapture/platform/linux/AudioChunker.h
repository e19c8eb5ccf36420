// Re-cuts a byte stream of interleaved PCM, arriving in pieces of any size,
// into chunks of a fixed number of whole frames. A partial frame or chunk
// waits for the next piece; a hole (no data) counts as silence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zq {

class AudioChunker {
public:
    // False when the chunk buffer cannot be allocated.
    bool Init(uint32_t bytesPerFrame, uint32_t framesPerChunk) {
        framesPerChunk_ = framesPerChunk;
        filled_ = 0;
        try {
            chunk_.assign(static_cast<size_t>(bytesPerFrame) * framesPerChunk, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return !chunk_.empty();
    }

    uint32_t FramesPerChunk() const { return framesPerChunk_; }

    // Appends `bytes` bytes of `data` (silence when null) and calls
    // emit(chunk, framesPerChunk) for every chunk completed. `emit` returns
    // false to stop at once: the rest of the piece is dropped.
    template <typename Emit>
    bool Append(const void* data, size_t bytes, Emit&& emit) {
        const auto* in = static_cast<const uint8_t*>(data);
        while (bytes > 0) {
            const size_t take = std::min(bytes, chunk_.size() - filled_);
            if (in != nullptr) {
                std::memcpy(chunk_.data() + filled_, in, take);
                in += take;
            } else {
                std::memset(chunk_.data() + filled_, 0, take);
            }
            filled_ += take;
            bytes -= take;
            if (filled_ == chunk_.size()) {
                filled_ = 0;
                if (!emit(static_cast<const uint8_t*>(chunk_.data()), framesPerChunk_)) return false;
            }
        }
        return true;
    }

private:
    std::vector<uint8_t> chunk_;
    size_t filled_ = 0;
    uint32_t framesPerChunk_ = 0;
};

}  // namespace zq
