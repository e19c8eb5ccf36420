// AudioDeviceIO: the host's audio devices as audio capture and the volume
// calls use them: devices with a UID, their input stream formats, a record
// stream converting to a client format, and volume in decibels (input side)
// or as a 0-to-1 scalar per channel (input or output side). The device
// choice, format choice and volume computations live above it (media/).
// Linux: PulseAudio through libpulse; virtual: tone generators with state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zq {

using AudioDeviceID = uint32_t;  // 0 is no device

constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;

struct AudioStreamFormat {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
};

struct AudioDeviceEntry {
    AudioDeviceID id = 0;
    std::string uid;
    bool hasInputStreams = false;
};

enum class AudioScope {
    kInput,
    kOutput,
};

constexpr uint32_t kAudioMasterElement = 0;  // element n > 0 is channel n

// Interleaved PCM of the client format, `frames` whole frames. Valid only
// during the call.
using AudioInputHandler = std::function<void(const uint8_t* data, uint32_t frames)>;

// A running record stream; destroying it stops it, and when the destructor
// returns the handler runs no more.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
};

class AudioDeviceIO {
public:
    virtual ~AudioDeviceIO() = default;

    // The system's audio devices, in list order.
    virtual std::vector<AudioDeviceEntry> Devices() = 0;
    // The system's default input device, 0 if none.
    virtual AudioDeviceID DefaultInputDevice() = 0;

    // The device's current input stream format; empty when it cannot be read.
    virtual std::optional<AudioStreamFormat> CurrentInputFormat(AudioDeviceID device) = 0;
    // The input stream formats the device offers (the caller reads at most 20).
    virtual std::vector<AudioStreamFormat> InputFormats(AudioDeviceID device) = 0;
    virtual bool SetInputFormat(AudioDeviceID device, const AudioStreamFormat& format) = 0;

    // Starts recording from `device` (0: the default input) converted to
    // `client` (interleaved signed integer PCM); `handler` runs on the audio
    // stack's thread once per cycle. Null when the stream cannot be set up.
    virtual std::unique_ptr<AudioInputStream> StartInput(AudioDeviceID device, const AudioStreamFormat& client,
                                                         AudioInputHandler handler) = 0;

    // Number of channel descriptions of the preferred input channel layout;
    // empty when the device has none.
    virtual std::optional<uint32_t> PreferredInputChannelCount(AudioDeviceID device) = 0;
    // Input volume range in decibels (minimum, maximum); empty when absent.
    virtual std::optional<std::pair<double, double>> InputVolumeRangeDecibels(AudioDeviceID device) = 0;
    // Input master volume in decibels; empty when absent.
    virtual std::optional<float> InputVolumeDecibels(AudioDeviceID device) = 0;
    virtual bool SetInputVolumeDecibels(AudioDeviceID device, float decibels) = 0;
    // The 0-to-1 volume of one element (0 master, n channel n) on one side.
    virtual bool HasVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element) = 0;
    virtual bool SetVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element, float value) = 0;
};

}  // namespace zq
