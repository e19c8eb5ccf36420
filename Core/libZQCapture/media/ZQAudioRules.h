// The choices and computations of audio capture and volume: which USB audio
// node a selector captures, the client format and chunk size, the device
// input format to switch to, and the volume records read from and written to
// a host audio device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "AudioDeviceIO.h"
#include "ZQCaptureDevice.h"

namespace zq::media {

// Selector 2 the microphone (node 0), 3 the computer input (6), 4 the
// analog input (2), any other value the digital input (4).
ZQCAP_USB_AUDIO_NODE UsbAudioNodeForSelector(int32_t selector);

// Per USB audio node: inputs (even nodes) on the input side, outputs on the
// output side.
extern const AudioScope Audio_Scope[8];

// Interleaved signed-integer linear PCM of the asked rate, channels and width.
AudioStreamFormat ClientFormat(uint32_t sampleRate, uint32_t channels, uint32_t sampleBits);

// (sampleBits / 8) * channels * frames; UINT32_MAX when that does not fit.
uint32_t ChunkBytes(uint32_t sampleBits, uint32_t channels, uint32_t frames);

// The first of the first 20 formats that is packed linear PCM with exactly
// the current format's flags at exactly `wantedRate`; nullopt when the
// current format is unknown or nothing fits (the device keeps its format).
std::optional<size_t> ChooseInputFormat(const std::optional<AudioStreamFormat>& current,
                                        std::span<const AudioStreamFormat> formats, double wantedRate);

// The volume record of a PCIe channel's host device, in hundredths of a dB,
// every channel at the device's one value and muted at the range minimum;
// nullopt for a channel layout of 0 channels.
std::optional<ZQCAP_AUDIO_VOLUME> OrvikVolumeRecord(uint32_t layoutChannels, double minDb, double maxDb,
                                                    float volumeDb);

// The dB to write for a record: its loudest unmuted channel, else its minimum.
float OrvikVolumeToWrite(const ZQCAP_AUDIO_VOLUME& volume);

// One 0-to-1 volume scalar write on element `element` (0 is the master).
struct ScalarWrite {
    uint32_t element;
    float value;
};

// The scalar writes for a USB node's host device: per channel (at most 16)
// the square of its place in the range, 0 when muted; channel n is element
// n + 1, or the master element alone for a single channel.
std::vector<ScalarWrite> UsbVolumeScalars(const ZQCAP_AUDIO_VOLUME& volume);

}  // namespace zq::media
