/*
 * Carries volume records between a caller and the host audio device whose UID is `path`. Each call
 * looks the device up afresh, leaves the arithmetic to the functions of zq::media and does the
 * reading or writing through the platform's audio interface, so nothing is remembered between
 * calls.
 */
#include "ZQAudioVolume.h"

#include "Platform.h"
#include "ZQAudioCapture.h"
#include "ZQAudioRules.h"

using namespace zq;

int32_t zq_get_orvik_volume(const char* path, ZQCAP_AUDIO_VOLUME* volume) {
    if (volume == nullptr) return 1;
    AudioDeviceIO& audio = CurrentPlatform().Audio();
    const AudioDeviceID device = get_AudioDeviceID_by_UID(path);
    // All queries finish before the caller's record is written, so a failed call leaves it
    // unchanged.
    const auto channels = audio.PreferredInputChannelCount(device);
    if (!channels) return 1;
    const auto range = audio.InputVolumeRangeDecibels(device);
    if (!range) return 1;
    const auto decibels = audio.InputVolumeDecibels(device);
    if (!decibels) return 1;
    const auto record = media::OrvikVolumeRecord(*channels, range->first, range->second, *decibels);
    if (!record) return 1;
    *volume = *record;
    return 0;
}

int32_t zq_set_orvik_volume(const char* path, const ZQCAP_AUDIO_VOLUME* volume) {
    if (volume == nullptr) return 1;
    AudioDeviceIO& audio = CurrentPlatform().Audio();
    const AudioDeviceID device = get_AudioDeviceID_by_UID(path);
    // The value read is not used; the read only shows that the device has an input volume.
    if (!audio.InputVolumeDecibels(device)) return 1;
    audio.SetInputVolumeDecibels(device, media::OrvikVolumeToWrite(*volume));
    return 0;
}

int32_t zq_set_usb_volume(const char* path, ZQCAP_USB_AUDIO_NODE node, const ZQCAP_AUDIO_VOLUME* volume) {
    if (volume == nullptr || node < 0 || node >= ZQCAP_USB_AUDIO_NODE_COUNT) return 1;
    AudioDeviceIO& audio = CurrentPlatform().Audio();
    const AudioDeviceID device = get_AudioDeviceID_by_UID(path);
    if (device == 0) return 1;
    const AudioScope scope = media::Audio_Scope[node];
    for (const media::ScalarWrite& write : media::UsbVolumeScalars(*volume)) {
        // Elements without a scalar control are passed over, and the others still get their value.
        if (audio.HasVolumeScalar(device, scope, write.element))
            audio.SetVolumeScalar(device, scope, write.element, write.value);
    }
    return 0;
}
