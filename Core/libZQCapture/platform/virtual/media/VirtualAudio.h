// The simulated channels' audio devices: one input per PCIe channel and per
// USB audio input, each a stereo sine tone of its own frequency at -20 dBFS
// when its volume is 0 dB. Device IDs count from 1 in the order the devices
// were first seen and stay with their device (its unique ID) for the life of
// this object, as do the input format and the volume of both sides; an
// unplugged device is absent from the list and its streams end. The sound
// server can be stopped (no devices, every stream ends) and started again
// (the devices return with their IDs; streams are started anew).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioDeviceIO.h"
#include "VirtualMediaSources.h"

namespace zq {

namespace virtual_audio {
struct DeviceState;
struct ServerState;
}

class VirtualAudioIO final : public AudioDeviceIO {
public:
    static constexpr double kVolumeMinDecibels = -96;  // and anything below: silent
    static constexpr double kVolumeMaxDecibels = 0;
    static constexpr double kToneDecibels = -20;  // full scale sine, at 0 dB volume
    static constexpr uint32_t kDeviceChannels = 2;
    static constexpr uint32_t kChunksPerSecond = 100;

    explicit VirtualAudioIO(std::shared_ptr<const VirtualMediaSources> sources);
    ~VirtualAudioIO() override;

    void SetServerRunning(bool running);
    bool ServerRunning() const;
    // Tells whether the server runs, for as long as anybody keeps it.
    std::function<bool()> ServerRunningTest() const;

    // The tone of the device with `id`: 440 Hz and up in steps of 27.5 Hz.
    static double ToneFrequency(AudioDeviceID id);
    // What every device offers: 16-bit stereo packed signed PCM at 44100,
    // 48000 (the initial format) and 96000 Hz.
    static std::vector<AudioStreamFormat> DeviceFormats();

    std::vector<AudioDeviceEntry> Devices() override;
    AudioDeviceID DefaultInputDevice() override;
    std::optional<AudioStreamFormat> CurrentInputFormat(AudioDeviceID device) override;
    std::vector<AudioStreamFormat> InputFormats(AudioDeviceID device) override;
    bool SetInputFormat(AudioDeviceID device, const AudioStreamFormat& format) override;
    // `client`: 16, 24 or 32-bit signed integer, host order, 1 to 16
    // channels (one channel mixes both device channels, more repeat them),
    // 1000 to 768000 Hz. The handler gets 10 ms chunks on a thread of the
    // stream's own, paced in real time.
    std::unique_ptr<AudioInputStream> StartInput(AudioDeviceID device, const AudioStreamFormat& client,
                                                 AudioInputHandler handler) override;
    std::optional<uint32_t> PreferredInputChannelCount(AudioDeviceID device) override;
    std::optional<std::pair<double, double>> InputVolumeRangeDecibels(AudioDeviceID device) override;
    // The loudest channel's volume.
    std::optional<float> InputVolumeDecibels(AudioDeviceID device) override;
    // Sets every channel; clamped into the range.
    bool SetInputVolumeDecibels(AudioDeviceID device, float decibels) override;
    // Element 0 (all channels), 1 and 2; the scalar is the linear gain.
    bool HasVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element) override;
    bool SetVolumeScalar(AudioDeviceID device, AudioScope scope, uint32_t element, float value) override;

private:
    struct Present {
        AudioDeviceID id;
        std::shared_ptr<virtual_audio::DeviceState> state;
        VirtualMediaSource source;
    };

    // The devices present now, in list order; first sightings get new IDs.
    std::vector<Present> PresentDevices();
    std::optional<Present> Find(AudioDeviceID device);

    const std::shared_ptr<const VirtualMediaSources> sources_;
    const std::shared_ptr<virtual_audio::ServerState> server_;
    std::mutex mutex_;
    std::map<std::string, AudioDeviceID> ids_;                       // by unique ID
    std::vector<std::shared_ptr<virtual_audio::DeviceState>> states_;  // by ID - 1
};

}  // namespace zq
