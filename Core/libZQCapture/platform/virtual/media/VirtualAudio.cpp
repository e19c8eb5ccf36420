/*
 * Simulates audio input devices that each play a sine tone of their own, delivered in the client's
 * format by one worker thread per stream. Devices are looked up afresh on each call, while their
 * format and gains live in shared state that outlasts an unplugging. A stream holds that same
 * state, so a volume change is heard from its next chunk on. Before each chunk the worker asks
 * whether its device and the server it started under are still there, and ends for good when they
 * are not.
 */
#include "VirtualAudio.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace zq {
namespace virtual_audio {

using Clock = std::chrono::steady_clock;
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr uint32_t kMaxClientChannels = 16;
constexpr double kMinClientRate = 1000;
constexpr double kMaxClientRate = 768000;
constexpr uint32_t kFrequencySteps = 700;  // keeps every tone below 20 kHz

using Gains = std::array<float, VirtualAudioIO::kDeviceChannels>;  // linear, per device channel

// The sound server the devices are reached through. Each stop begins a new
// generation: streams of an earlier one stay ended when it comes back.
struct ServerState {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> generation{0};
};

// What is set on one device. The mutex guards the format and both gain arrays; toneHz is constant
// and is read without it.
struct DeviceState {
    explicit DeviceState(double frequency) : toneHz(frequency) {}

    const double toneHz;
    std::mutex mutex;
    AudioStreamFormat current = VirtualAudioIO::DeviceFormats()[1];
    Gains input{1, 1};
    Gains output{1, 1};

    // Returns a reference into guarded data, so the caller holds the mutex for as long as it uses
    // it. InputGains locks for itself and must not be called with the mutex held.
    Gains& Side(AudioScope scope) { return scope == AudioScope::kInput ? input : output; }
    Gains InputGains() {
        std::lock_guard lock(mutex);
        return input;
    }
};

// The bottom of the range means silence, so it gives exactly 0 rather than a very small gain.
// Above it, 20 dB less divides the gain by ten.
float GainFromDecibels(double decibels) {
    return decibels <= VirtualAudioIO::kVolumeMinDecibels ? 0.0f : float(std::pow(10.0, decibels / 20.0));
}

double DecibelsFromGain(float gain) {
    // Zero has no logarithm; it maps back to the bottom of the range, the value that
    // GainFromDecibels turns into 0.
    if (gain <= 0) return VirtualAudioIO::kVolumeMinDecibels;
    return std::clamp(20.0 * std::log10(double(gain)), VirtualAudioIO::kVolumeMinDecibels,
                      VirtualAudioIO::kVolumeMaxDecibels);
}

// Accepts packed little-endian signed integers only. The frame size has to match exactly: 24-bit
// stereo must be 6 bytes a frame, so samples padded to 4 bytes are refused. ToneRenderer depends
// on these checks, as it divides by the rate and writes bitsPerChannel / 8 bytes for each sample.
bool ValidClientFormat(const AudioStreamFormat& f) {
    const bool integer = (f.formatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
                         (f.formatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian)) == 0;
    const bool width = f.bitsPerChannel == 16 || f.bitsPerChannel == 24 || f.bitsPerChannel == 32;
    return f.formatID == kAudioFormatLinearPCM && integer && width && f.channelsPerFrame >= 1 &&
           f.channelsPerFrame <= kMaxClientChannels && f.bytesPerFrame == f.bitsPerChannel / 8 * f.channelsPerFrame &&
           std::isfinite(f.sampleRate) && f.sampleRate >= kMinClientRate && f.sampleRate <= kMaxClientRate;
}

// The tone, generated at the client's rate and width: phase carries over
// from chunk to chunk.
class ToneRenderer {
public:
    ToneRenderer(double frequency, const AudioStreamFormat& client)
        : step_(kTwoPi * frequency / client.sampleRate),
          channels_(client.channelsPerFrame),
          bytesPerSample_(client.bitsPerChannel / 8),
          fullScale_(std::ldexp(1.0, int(client.bitsPerChannel) - 1) - 1) {}

    void Render(uint32_t frames, const Gains& gains, std::vector<uint8_t>& out) {
        out.resize(size_t(frames) * channels_ * bytesPerSample_);
        const double amplitude = std::pow(10.0, VirtualAudioIO::kToneDecibels / 20.0) * fullScale_;
        uint8_t* at = out.data();
        for (uint32_t i = 0; i < frames; ++i) {
            const double sample = amplitude * std::sin(phase_);
            phase_ += step_;
            if (phase_ >= kTwoPi) phase_ -= kTwoPi;
            for (uint32_t c = 0; c < channels_; ++c) {
                // Mono gets the mean of the two device gains. With more channels they alternate,
                // so channels 0 and 2 take the first gain and 1 and 3 the second.
                const double gain = channels_ == 1 ? (gains[0] + gains[1]) / 2.0 : gains[c % gains.size()];
                at = Put(at, sample * gain);
            }
        }
    }

private:
    // Rounds, clamps to the range of the sample width (-32768 to 32767 for 16 bits) and writes the
    // low byte first. Going through int32_t keeps the two's complement sign bits, so cutting off
    // the upper bytes leaves a correct negative sample.
    uint8_t* Put(uint8_t* at, double value) const {
        const auto v = uint32_t(int32_t(std::clamp(std::lround(value), -long(fullScale_) - 1, long(fullScale_))));
        for (uint32_t b = 0; b < bytesPerSample_; ++b) *at++ = uint8_t(v >> (8 * b));
        return at;
    }

    const double step_;
    const uint32_t channels_;
    const uint32_t bytesPerSample_;
    const double fullScale_;
    double phase_ = 0;
};

// Shared with the worker, so a stream destroyed from its own handler leaves
// the worker something to finish on.
struct ToneStreamState {
    std::shared_ptr<DeviceState> device;
    std::function<bool()> present;
    AudioStreamFormat client;
    AudioInputHandler handler;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;  // under mutex
};

// The stream whose worker runs on this thread, if any: lets a handler end
// its own stream without touching the thread object its owner writes.
thread_local const ToneStreamState* tStreamOfThisThread = nullptr;

// Chunk n ends n * 10 ms after the start and is delivered then, with the
// frames that whole count gives; a late worker catches up chunk by chunk.
void RunTone(std::shared_ptr<ToneStreamState> s) {
    pthread_setname_np(pthread_self(), "audio.input");
    tStreamOfThisThread = s.get();
    ToneRenderer tone(s->device->toneHz, s->client);
    std::vector<uint8_t> chunk;
    const Clock::time_point start = Clock::now();
    constexpr auto kChunk = std::chrono::nanoseconds(1'000'000'000 / VirtualAudioIO::kChunksPerSecond);
    uint64_t framesSoFar = 0;
    std::unique_lock lock(s->mutex);
    for (uint64_t n = 1;; ++n) {
        // The deadline is counted from the start, not from the previous chunk, so delays do not
        // add up. One that has already passed returns at once unless the stream is stopping, which
        // is how a late worker catches up.
        if (s->wake.wait_until(lock, start + kChunk * n, [&] { return s->stopping; })) break;
        // The handler runs unlocked because it may destroy the stream, and the destructor takes
        // this mutex.
        lock.unlock();
        const bool present = s->present();
        if (present) {
            // Taking the difference of running totals keeps fractions from being lost: at 22050 Hz
            // a chunk is 220.5 frames, so the totals 220 and 441 give chunks of 220 and 221.
            const auto total = uint64_t(double(n) * s->client.sampleRate / VirtualAudioIO::kChunksPerSecond);
            const auto frames = uint32_t(total - framesSoFar);
            framesSoFar = total;
            tone.Render(frames, s->device->InputGains(), chunk);
            if (s->handler && frames > 0) s->handler(chunk.data(), frames);
        }
        lock.lock();
        if (!present) break;
    }
}

class ToneStream final : public AudioInputStream {
public:
    explicit ToneStream(std::shared_ptr<ToneStreamState> state) : state_(std::move(state)) {
        // Held until worker_ is set: the worker takes it before its first
        // chunk, so a handler that destroys the stream sees the thread whole.
        std::lock_guard lock(state_->mutex);
        worker_ = std::thread(RunTone, state_);
    }
    ~ToneStream() override {
        // Only a stream destroyed by its own handler counts here. A handler that destroys another
        // stream takes the join below, after which that other stream's handler runs no more.
        const bool fromHandler = tStreamOfThisThread == state_.get();
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        // Destroyed from its own handler: the worker stops once it returns.
        if (fromHandler) {
            // The worker has its own reference to the state, so it can still lock the mutex and
            // see stopping after this object is gone.
            worker_.detach();
        } else {
            worker_.join();
        }
    }
    ToneStream(const ToneStream&) = delete;
    ToneStream& operator=(const ToneStream&) = delete;

private:
    const std::shared_ptr<ToneStreamState> state_;
    std::thread worker_;
};

}  // namespace virtual_audio

using virtual_audio::DeviceState;

VirtualAudioIO::VirtualAudioIO(std::shared_ptr<const VirtualMediaSources> sources)
    : sources_(std::move(sources)), server_(std::make_shared<virtual_audio::ServerState>()) {
    PresentDevices();  // the devices there from the start number from 1 in list order
}

VirtualAudioIO::~VirtualAudioIO() = default;

// Goes up in sixteenths of 440 Hz: device 1 gets 440, device 2 467.5 and device 17 880. The
// highest is 19662.5 Hz at device 700, and device 701 starts again at 440.
double VirtualAudioIO::ToneFrequency(AudioDeviceID id) {
    return 440.0 * (16 + (std::max<AudioDeviceID>(id, 1) - 1) % virtual_audio::kFrequencySteps) / 16.0;
}

// The order matters: a new DeviceState takes entry 1, 48 kHz, as its current format.
std::vector<AudioStreamFormat> VirtualAudioIO::DeviceFormats() {
    std::vector<AudioStreamFormat> formats;
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        formats.push_back({rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                           4, 1, 4, kDeviceChannels, 16});
    }
    return formats;
}

void VirtualAudioIO::SetServerRunning(bool running) {
    // A stop and start between two chunks would go unnoticed if streams looked at running alone.
    // With the count raised, a stream started under generation 0 finds 1 and ends.
    if (!running) ++server_->generation;
    server_->running = running;
}

bool VirtualAudioIO::ServerRunning() const { return server_->running; }

std::function<bool()> VirtualAudioIO::ServerRunningTest() const {
    // Captures the shared server state rather than this object, so the test can still be called
    // after the object is gone.
    return [server = server_] { return server->running.load(); };
}

// Lists the devices there now and gives new ones an ID. With the server stopped the list is empty,
// so every lookup fails as if nothing were plugged in.
std::vector<VirtualAudioIO::Present> VirtualAudioIO::PresentDevices() {
    if (!server_->running) return {};
    std::vector<VirtualMediaSource> sources = sources_->Audio();
    std::lock_guard lock(mutex_);
    std::vector<Present> present;
    for (VirtualMediaSource& source : sources) {
        // IDs count up from 1 in step with states_, which makes ID n the entry n - 1. Entries are
        // not removed, so a device that comes back under the same unique ID finds its old number,
        // format and gains.
        auto [it, added] = ids_.try_emplace(source.uniqueID, AudioDeviceID(states_.size() + 1));
        if (added) states_.push_back(std::make_shared<DeviceState>(ToneFrequency(it->second)));
        present.push_back({it->second, states_[it->second - 1], std::move(source)});
    }
    return present;
}

std::optional<VirtualAudioIO::Present> VirtualAudioIO::Find(AudioDeviceID device) try {
    for (Present& p : PresentDevices()) {
        if (p.id == device) return std::move(p);
    }
    return std::nullopt;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

std::vector<AudioDeviceEntry> VirtualAudioIO::Devices() {
    std::vector<AudioDeviceEntry> entries;
    for (const Present& p : PresentDevices()) entries.push_back({p.id, p.source.uniqueID, true});
    return entries;
}

// The first device present is the default. 0 means there is none, as IDs start at 1.
AudioDeviceID VirtualAudioIO::DefaultInputDevice() {
    const std::vector<Present> present = PresentDevices();
    return present.empty() ? 0 : present.front().id;
}

std::optional<AudioStreamFormat> VirtualAudioIO::CurrentInputFormat(AudioDeviceID device) {
    const std::optional<Present> p = Find(device);
    if (!p) return std::nullopt;
    std::lock_guard lock(p->state->mutex);
    return p->state->current;
}

std::vector<AudioStreamFormat> VirtualAudioIO::InputFormats(AudioDeviceID device) {
    return Find(device) ? DeviceFormats() : std::vector<AudioStreamFormat>{};
}

bool VirtualAudioIO::SetInputFormat(AudioDeviceID device, const AudioStreamFormat& format) {
    const std::optional<Present> p = Find(device);
    if (!p) return false;
    const std::vector<AudioStreamFormat> offered = DeviceFormats();
    // The format has to equal an offered one in every field; a near match is refused, not
    // adjusted.
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const AudioStreamFormat& f) {
        return f.sampleRate == format.sampleRate && f.formatID == format.formatID &&
               f.formatFlags == format.formatFlags && f.bytesPerPacket == format.bytesPerPacket &&
               f.framesPerPacket == format.framesPerPacket && f.bytesPerFrame == format.bytesPerFrame &&
               f.channelsPerFrame == format.channelsPerFrame && f.bitsPerChannel == format.bitsPerChannel;
    });
    if (!listed) return false;
    std::lock_guard lock(p->state->mutex);
    p->state->current = format;
    return true;
}

std::unique_ptr<AudioInputStream> VirtualAudioIO::StartInput(AudioDeviceID device, const AudioStreamFormat& client,
                                                             AudioInputHandler handler) try {
    if (!virtual_audio::ValidClientFormat(client)) return nullptr;
    // Device 0 asks for the default. If there is none, the lookup is for ID 0, which no device
    // has, and the start fails.
    std::optional<Present> p = Find(device == 0 ? DefaultInputDevice() : device);
    if (!p) return nullptr;
    auto state = std::make_shared<virtual_audio::ToneStreamState>();
    state->device = p->state;
    // The worker calls this before each chunk. It holds the generation of the start, so the stream
    // does not resume when the server comes back.
    state->present = [present = std::move(p->source.present), server = server_,
                      generation = server_->generation.load()] {
        return server->running && server->generation == generation && present();
    };
    state->client = client;
    state->handler = std::move(handler);
    return std::make_unique<virtual_audio::ToneStream>(std::move(state));
} catch (const std::bad_alloc&) {
    return nullptr;
} catch (const std::system_error&) {  // no thread for the stream
    return nullptr;
}

std::optional<uint32_t> VirtualAudioIO::PreferredInputChannelCount(AudioDeviceID device) {
    return Find(device) ? std::optional<uint32_t>(kDeviceChannels) : std::nullopt;
}

std::optional<std::pair<double, double>> VirtualAudioIO::InputVolumeRangeDecibels(AudioDeviceID device) {
    if (!Find(device)) return std::nullopt;
    return std::pair{kVolumeMinDecibels, kVolumeMaxDecibels};
}

std::optional<float> VirtualAudioIO::InputVolumeDecibels(AudioDeviceID device) {
    const std::optional<Present> p = Find(device);
    if (!p) return std::nullopt;
    const virtual_audio::Gains gains = p->state->InputGains();
    // One figure stands for both channels, and the louder one gives it: gains of 0.5 and 1 are
    // reported as the level of 1.
    return float(virtual_audio::DecibelsFromGain(*std::max_element(gains.begin(), gains.end())));
}

bool VirtualAudioIO::SetInputVolumeDecibels(AudioDeviceID device, float decibels) {
    const std::optional<Present> p = Find(device);
    // NaN is refused up front because clamp would pass it through; infinities end up at the limits
    // of the range.
    if (!p || std::isnan(decibels)) return false;
    const float gain = virtual_audio::GainFromDecibels(std::clamp(double(decibels), kVolumeMinDecibels,
                                                                  kVolumeMaxDecibels));
    std::lock_guard lock(p->state->mutex);
    // Sets both channels alike, so a difference made through SetVolumeScalar is lost.
    p->state->input.fill(gain);
    return true;
}

bool VirtualAudioIO::HasVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element) {
    // Element 0 is the master and 1 to kDeviceChannels are the single channels, hence the
    // inclusive limit.
    return element <= kDeviceChannels && Find(device).has_value();
}

bool VirtualAudioIO::SetVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element, float value) {
    const std::optional<Present> p = Find(device);
    if (!p || element > kDeviceChannels || std::isnan(value)) return false;
    // The scalar is stored directly as the linear gain, with no decibel curve: 0.5 halves the
    // amplitude.
    const float gain = std::clamp(value, 0.0f, 1.0f);
    std::lock_guard lock(p->state->mutex);
    virtual_audio::Gains& side = p->state->Side(scope);
    if (element == kAudioMasterElement) {
        side.fill(gain);
    } else {
        // Channel elements count from 1, so element 2 is entry 1. The master was handled above and
        // larger numbers were refused, which keeps the index in range.
        side[element - 1] = gain;
    }
    return true;
}

}  // namespace zq
