/*
 * Computes audio formats, chunk sizes and volume values from its arguments alone; it touches no
 * device and keeps no state, so calls may come in any order. On the capture side, one function
 * describes the stream to request, one picks a device format and one sizes each delivery. On the
 * volume side, decibels become a record in hundredths and a record becomes decibels again, while
 * USB records become squared 0-to-1 scalars. Each volume path limits its channels to 16 before
 * indexing a record.
 */
#include "ZQAudioRules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::media {

namespace {

constexpr size_t kMaxInputFormats = 20;
// Bounds every loop over a record's volume and mute arrays, so it must not exceed their length.
constexpr size_t kMaxVolumeChannels = 16;
constexpr int16_t kOrvikVolumeStep = 100;
constexpr double kCentiPerDb = 100.0;

size_t VolumeChannels(uint32_t channelCount) { return std::min<size_t>(channelCount, kMaxVolumeChannels); }

// dB to hundredths of a dB, cut toward zero; values beyond 16 bits (and NaN)
// are clamped rather than converted, which would be undefined.
int16_t CentiDb(double decibels) {
    const double centi = decibels * kCentiPerDb;
    // Written as a negated comparison so that NaN, which fails every comparison, lands here. The
    // extra 1.0 allows for the cut toward zero: -32768.9 still converts to -32768.
    if (!(centi > std::numeric_limits<int16_t>::min() - 1.0)) return std::numeric_limits<int16_t>::min();
    if (!(centi < std::numeric_limits<int16_t>::max() + 1.0)) return std::numeric_limits<int16_t>::max();
    // For example, -12.345 dB is -1234.5 hundredths and becomes -1234.
    return static_cast<int16_t>(centi);
}

// Where `value` lies in min..max, held to 0..1 so that no scalar leaves the
// device's range; an empty range puts every value at the top.
float PlaceInRange(int16_t value, int16_t minimum, int16_t maximum) {
    // Also keeps the division below from dividing by zero.
    if (maximum == minimum) return 1.0f;
    const float place = (static_cast<float>(value) - static_cast<float>(minimum)) /
                        (static_cast<float>(maximum) - static_cast<float>(minimum));
    return std::clamp(place, 0.0f, 1.0f);
}

}  // namespace

const AudioScope Audio_Scope[8] = {
    AudioScope::kInput, AudioScope::kOutput, AudioScope::kInput, AudioScope::kOutput,
    AudioScope::kInput, AudioScope::kOutput, AudioScope::kInput, AudioScope::kOutput,
};

ZQCAP_USB_AUDIO_NODE UsbAudioNodeForSelector(int32_t selector) {
    switch (selector) {
        case 2: return 0;
        case 3: return 6;
        case 4: return 2;
        default: return 4;
    }
}

AudioStreamFormat ClientFormat(uint32_t sampleRate, uint32_t channels, uint32_t sampleBits) {
    AudioStreamFormat format;
    format.sampleRate = static_cast<double>(sampleRate);
    format.formatID = kAudioFormatLinearPCM;
    format.formatFlags = kAudioFormatFlagIsSignedInteger;
    // Whole bytes only: 24 bits and 2 channels give 6 bytes a frame, while a 20-bit width counts
    // as 2 bytes a sample.
    format.bytesPerFrame = (sampleBits / 8) * channels;
    format.bytesPerPacket = format.bytesPerFrame;
    format.framesPerPacket = 1;
    format.channelsPerFrame = channels;
    format.bitsPerChannel = sampleBits;
    return format;
}

uint32_t ChunkBytes(uint32_t sampleBits, uint32_t channels, uint32_t frames) {
    // Saturate: a wrapped size would make the chunk buffer smaller than the data.
    const uint64_t perFrame = uint64_t{sampleBits / 8} * channels;
    // Dividing the limit avoids a product that could overflow even 64 bits, and the zero test
    // guards the division. 16-bit stereo has 4 bytes a frame, so 480 frames give 1920 bytes.
    if (perFrame != 0 && frames > std::numeric_limits<uint32_t>::max() / perFrame) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(perFrame * frames);
}

std::optional<size_t> ChooseInputFormat(const std::optional<AudioStreamFormat>& current,
                                        std::span<const AudioStreamFormat> formats, double wantedRate) {
    if (!current) return std::nullopt;
    const size_t considered = std::min(formats.size(), kMaxInputFormats);
    for (size_t index = 0; index < considered; ++index) {
        const AudioStreamFormat& format = formats[index];
        // Equal flags mean that a switch changes the rate but not the kind of sample. If the
        // current format is not packed, nothing can be chosen.
        if (format.formatID == kAudioFormatLinearPCM && (format.formatFlags & kAudioFormatFlagIsPacked) != 0 &&
            format.formatFlags == current->formatFlags && format.sampleRate == wantedRate) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<ZQCAP_AUDIO_VOLUME> OrvikVolumeRecord(uint32_t layoutChannels, double minDb, double maxDb,
                                                    float volumeDb) {
    if (layoutChannels == 0) return std::nullopt;
    ZQCAP_AUDIO_VOLUME record{};
    record.channelCount = static_cast<uint8_t>(VolumeChannels(layoutChannels));
    record.volumeMin = CentiDb(minDb);
    record.volumeMax = CentiDb(maxDb);
    record.volumeStep = kOrvikVolumeStep;
    const int16_t level = CentiDb(volumeDb);
    for (size_t channel = 0; channel < record.channelCount; ++channel) {
        record.volume[channel] = level;
        // Compared after conversion, so a level within the same hundredth as the minimum also
        // counts as muted.
        record.mute[channel] = level == record.volumeMin ? 1 : 0;
    }
    return record;
}

float OrvikVolumeToWrite(const ZQCAP_AUDIO_VOLUME& volume) {
    int16_t level = volume.volumeMin;
    const size_t channels = VolumeChannels(volume.channelCount);
    for (size_t channel = 0; channel < channels; ++channel) {
        // Starting from the minimum makes it the result when all channels are muted. With a
        // minimum of -6400, an unmuted -2000 and a muted -600, the result is -20 dB.
        if (volume.mute[channel] == 0 && volume.volume[channel] >= level) level = volume.volume[channel];
    }
    return static_cast<float>(level / kCentiPerDb);
}

std::vector<ScalarWrite> UsbVolumeScalars(const ZQCAP_AUDIO_VOLUME& volume) {
    const size_t channels = VolumeChannels(volume.channelCount);
    std::vector<ScalarWrite> writes;
    writes.reserve(channels);
    for (size_t channel = 0; channel < channels; ++channel) {
        const uint32_t element = channels > 1 ? static_cast<uint32_t>(channel + 1) : kAudioMasterElement;
        float value = 0.0f;
        if (volume.mute[channel] == 0) {
            const float place = PlaceInRange(volume.volume[channel], volume.volumeMin, volume.volumeMax);
            // With a range of -6400 to 0, a volume of -3200 lies at 0.5 and is written as 0.25.
            value = place * place;
        }
        writes.push_back(ScalarWrite{element, value});
    }
    return writes;
}

}  // namespace zq::media
