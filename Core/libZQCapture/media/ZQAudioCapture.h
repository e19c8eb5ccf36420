// One audio capture on a host audio device: the device found by its UID
// (else the default input), its input format moved to the asked rate where it
// offers one, and the stream converted to the asked rate, width and channel
// count, handed to the caller's callback in whole frames on the audio
// stack's thread. Results: 0 success, -1 failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "AudioDeviceIO.h"
#include "ZQCapture.h"

struct ZQAudioCapture {
    zq::AudioDeviceID deviceID = 0;  // 0: the default input at start
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
    uint32_t sampleBits = 0;
    std::atomic<ZQAudioCaptureCallback> callback{nullptr};
    std::atomic<void*> pParam{nullptr};
    bool bRunning = false;
    // Made by each start, released by each stop; last, so that it stops
    // before the fields its handler reads are gone.
    std::unique_ptr<zq::AudioInputStream> stream;
};

zq::AudioDeviceID get_AudioDeviceID_by_UID(const char* uid);
// True on the audio thread while the capture's callback runs: the capture
// cannot be stopped from there.
bool zq_audio_capture_is_delivering(const ZQAudioCapture* capture);

int32_t zq_audio_capture_create(const char* path, uint32_t sampleRate, uint32_t channels, uint32_t sampleBits,
                                ZQAudioCapture** capture);
int32_t zq_audio_capture_set_callback(ZQAudioCapture* capture, ZQAudioCaptureCallback callback, void* user);
int32_t zq_audio_capture_start(ZQAudioCapture* capture);
void zq_audio_capture_stop(ZQAudioCapture* capture);
void zq_audio_capture_destroy(ZQAudioCapture* capture);
