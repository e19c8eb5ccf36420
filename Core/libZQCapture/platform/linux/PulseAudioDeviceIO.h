// AudioDeviceIO on the sound server (PulseAudio, or PipeWire's server of the
// same protocol): sources that are not monitors are the audio capture
// devices, in index order; a device's ID is its source index + 1.
#pragma once

#include <pulse/sample.h>

#include <memory>
#include <optional>
#include <vector>

#include "AudioDeviceIO.h"
#include "MediaRegistry.h"

namespace zq {

// One connection for the object's life, made on first use and made again
// when the server went away; record streams keep theirs alive. Every call
// waits at most about 2 s for the server (connecting, then per request).
// Record handlers run on the connection's loop thread in 10 ms chunks; a
// handler may destroy its own stream, and calls it makes into this object
// get empty answers (that thread cannot wait for the loop it is running).
std::unique_ptr<AudioDeviceIO> MakePulseAudioDeviceIO();

// The same sources as audio capture devices (unique ID = the AudioDeviceIO
// UID), for the media registry. Empty when the server cannot be reached.
std::vector<MediaDevice> ListPulseAudioSources();

// A source's sample format as a stream format; empty for an invalid one.
std::optional<AudioStreamFormat> StreamFormatOfSampleSpec(const pa_sample_spec& sampleSpec);
// What a record stream asks the server for: interleaved 16-, 24- or 32-bit
// signed integers; empty for any other format.
std::optional<pa_sample_spec> SampleSpecOfClientFormat(const AudioStreamFormat& client);

// The finite floor of the decibel calls: muted and anything quieter read as
// this, and setting it (or less) mutes.
constexpr double kPulseVolumeFloorDecibels = -96.0;

}  // namespace zq
