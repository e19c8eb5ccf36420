/*
 * Pulls audio from a callback on a paced worker thread and appends each period to a recording that
 * has its own lock, so other threads may read it meanwhile. Start sizes the period from the format
 * and launches Run; Stop, which the destructor also calls, raises a flag, wakes the thread and
 * joins it.
 */
#include "VirtualAudioOutput.h"

#include <algorithm>
#include <system_error>

namespace zq::app {

void AudioRecording::Append(const uint8_t* data, size_t size) {
    std::lock_guard guard(mutex_);
    ++pulls_;
    totalBytes_ += size;
    // The start of the stream is kept, not its end: with the default 16 MiB and 1920-byte pulls,
    // 8738 pulls fit whole, the next leaves 256 bytes, and later ones are merely counted.
    const size_t room = keepBytes_ - std::min(keepBytes_, bytes_.size());
    bytes_.insert(bytes_.end(), data, data + std::min(room, size));
}

std::vector<uint8_t> AudioRecording::Bytes() const {
    std::lock_guard guard(mutex_);
    return bytes_;
}

std::vector<uint8_t> AudioRecording::Tail(size_t maxBytes) const {
    std::lock_guard guard(mutex_);
    return {bytes_.end() - long(std::min(maxBytes, bytes_.size())), bytes_.end()};
}

uint64_t AudioRecording::TotalBytes() const {
    std::lock_guard guard(mutex_);
    return totalBytes_;
}

uint64_t AudioRecording::Pulls() const {
    std::lock_guard guard(mutex_);
    return pulls_;
}

VirtualAudioOutput::VirtualAudioOutput(std::shared_ptr<AudioRecording> recording) : recording_(std::move(recording)) {}

VirtualAudioOutput::~VirtualAudioOutput() { Stop(); }

uint32_t VirtualAudioOutput::PeriodBytes(const AudioFormat& format) {
    const bool widthOk = format.bitsPerSample % 8 == 0 && format.bitsPerSample >= 8 && format.bitsPerSample <= 32;
    if (!widthOk || format.channels == 0 || format.channels > 32 || format.sampleRate < 100 ||
        format.sampleRate > 768000) {
        return 0;
    }
    // 48000 Hz with 4-byte frames gives 480 * 4 = 1920 bytes; 22050 Hz gives 220 frames, the half
    // frame being cut off.
    return format.sampleRate / 100 * format.BytesPerFrame();
}

bool VirtualAudioOutput::Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) {
    const uint32_t periodBytes = PeriodBytes(format);
    // A joinable thread means an earlier Start still awaits its Stop.
    if (periodBytes == 0 || callback == nullptr || thread_.joinable()) return false;
    stopping_ = false;
    try {
        thread_ = std::thread(&VirtualAudioOutput::Run, this, periodBytes, callback, ref);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void VirtualAudioOutput::Stop() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between Run's test and
        // its wait. The join follows the unlock because Run needs the mutex to leave.
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void VirtualAudioOutput::Run(uint32_t periodBytes, AudioRenderCallback callback, void* ref) {
    std::vector<uint8_t> period(periodBytes);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        AudioBuffer buffer{period.data(), periodBytes};
        callback(ref, &buffer, 1);
        if (recording_) recording_->Append(period.data(), period.size());
        lock.lock();
        // The deadline advances from the previous deadline, not from now, so time spent in the
        // callback does not slow the beat.
        next += kPeriod;
        const auto now = std::chrono::steady_clock::now();
        // After a long stall (a suspended process) take up the beat anew
        // rather than pulling the missed periods in a burst.
        if (now - next > 20 * kPeriod) next = now;
        wake_.wait_until(lock, next, [this] { return stopping_; });
    }
}

}  // namespace zq::app
