/*
 * Synthesizes a channel's audio as a sine tone on a schedule: elapsed host time decides how many
 * frames are due, and each Capture call hands out at most one, counted in delivered_.
 */
#include "VirtualPcieAudio.h"

#include <cerrno>
#include <cmath>
#include <numbers>

namespace zq::virt {

int VirtualPcieAudio::Start(DriverConnection owner, int64_t hostNow) {
    if (started_) return EBUSY;
    started_ = true;
    owner_ = owner;
    startTime_ = hostNow;
    delivered_ = 0;
    return 0;
}

void VirtualPcieAudio::Capture(int64_t hostNow, int64_t deviceNow, bool signal, double toneHz,
                               AudioFrameRecord* record) {
    *record = AudioFrameRecord{};
    if (!started_) return;
    const uint64_t due = static_cast<uint64_t>((hostNow - startTime_) / kFrameDuration);
    if (!signal) {
        delivered_ = due;
        return;
    }
    // More than 16 waiting frames means the oldest are lost: with 40 due and 10 delivered,
    // delivery resumes at frame 24 and the sequence number jumps.
    if (due - delivered_ > kRingFrames) delivered_ = due - kRingFrames;
    if (delivered_ >= due) return;

    const uint64_t firstSample = delivered_ * kAudioFramesPerChunk;
    record->sequence = static_cast<uint32_t>(delivered_);
    record->channels = kAudioChannels;
    record->bitsPerSample = 16;
    record->marker = ZQCAP_AUDIO_FRAME_MARKER;
    record->sampleRate = kAudioSampleRate;
    // Backdates the frame by its place in the backlog; with three waiting it is stamped 60 ms
    // before deviceNow.
    record->deviceTime = deviceNow - static_cast<int64_t>(due - delivered_) * kFrameDuration;
    record->sampleFrames = kAudioFramesPerChunk;
    for (uint32_t i = 0; i < kAudioFramesPerChunk; ++i) {
        // Wrapping the sample number each second is seamless only for whole-hertz tones.
        const double phase = 2.0 * std::numbers::pi * toneHz * static_cast<double>((firstSample + i) % kAudioSampleRate) /
                             kAudioSampleRate;
        const auto sample = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase)));
        record->samples[i * 2] = sample;
        record->samples[i * 2 + 1] = sample;
    }
    ++delivered_;
}

}  // namespace zq::virt
