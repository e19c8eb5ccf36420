#include "ZQAudioCapture.h"

#include <new>
#include <string_view>

#include "Platform.h"
#include "ZQAudioRules.h"

namespace {

using namespace zq;

constexpr size_t kMaxInputFormats = 20;

// Moves the device to a listed format at the wanted rate with the current
// format's flags, so that the stream need not resample; otherwise the device
// keeps its format and the stream converts.
void MatchDeviceRate(AudioDeviceIO& audio, AudioDeviceID device, uint32_t sampleRate) {
    std::vector<AudioStreamFormat> formats = audio.InputFormats(device);
    if (formats.size() > kMaxInputFormats) formats.resize(kMaxInputFormats);
    const auto chosen = media::ChooseInputFormat(audio.CurrentInputFormat(device), formats, sampleRate);
    if (chosen) audio.SetInputFormat(device, formats[*chosen]);
}

// The byte count is this cycle's own, (sampleBits / 8) x channels x frames:
// a short cycle never hands the receiver bytes of an earlier one.
thread_local const ZQAudioCapture* t_delivering = nullptr;

void DeliverChunk(ZQAudioCapture& capture, const uint8_t* data, uint32_t frames) {
    const ZQAudioCaptureCallback callback = capture.callback.load(std::memory_order_acquire);
    if (callback == nullptr) return;
    const uint32_t bytes = media::ChunkBytes(capture.sampleBits, capture.channels, frames);
    t_delivering = &capture;
    callback(data, static_cast<int32_t>(bytes), 0, capture.pParam.load(std::memory_order_acquire));
    t_delivering = nullptr;
}

}  // namespace

bool zq_audio_capture_is_delivering(const ZQAudioCapture* capture) {
    return capture != nullptr && t_delivering == capture;
}

AudioDeviceID get_AudioDeviceID_by_UID(const char* uid) {
    if (uid == nullptr) return 0;
    const std::string_view wanted(uid);
    for (const AudioDeviceEntry& entry : CurrentPlatform().Audio().Devices()) {
        if (entry.hasInputStreams && entry.uid == wanted) return entry.id;
    }
    return 0;
}

int32_t zq_audio_capture_create(const char* path, uint32_t sampleRate, uint32_t channels, uint32_t sampleBits,
                                ZQAudioCapture** capture) {
    if (capture == nullptr) return -1;
    auto* record = new (std::nothrow) ZQAudioCapture;
    if (record == nullptr) return -1;
    record->deviceID = get_AudioDeviceID_by_UID(path);
    record->sampleRate = sampleRate;
    record->channels = channels;
    record->sampleBits = sampleBits;
    if (record->deviceID != 0) MatchDeviceRate(CurrentPlatform().Audio(), record->deviceID, sampleRate);
    *capture = record;
    return 0;
}

int32_t zq_audio_capture_set_callback(ZQAudioCapture* capture, ZQAudioCaptureCallback callback, void* user) {
    if (capture == nullptr || callback == nullptr) return -1;
    capture->pParam.store(user, std::memory_order_release);
    capture->callback.store(callback, std::memory_order_release);
    return 0;
}

int32_t zq_audio_capture_start(ZQAudioCapture* capture) {
    if (capture == nullptr || capture->bRunning) return -1;
    AudioDeviceIO& audio = CurrentPlatform().Audio();
    const AudioDeviceID device = capture->deviceID != 0 ? capture->deviceID : audio.DefaultInputDevice();
    const AudioStreamFormat client = media::ClientFormat(capture->sampleRate, capture->channels, capture->sampleBits);
    // A stream that cannot be set up is a failed start, not a capture that
    // runs and delivers nothing.
    capture->stream = audio.StartInput(device, client, [capture](const uint8_t* data, uint32_t frames) {
        DeliverChunk(*capture, data, frames);
    });
    if (!capture->stream) return -1;
    capture->bRunning = true;
    return 0;
}

void zq_audio_capture_stop(ZQAudioCapture* capture) {
    if (capture == nullptr || !capture->bRunning) return;
    capture->stream.reset();  // synchronous: no chunk is delivered after this
    capture->bRunning = false;
}

void zq_audio_capture_destroy(ZQAudioCapture* capture) { delete capture; }
