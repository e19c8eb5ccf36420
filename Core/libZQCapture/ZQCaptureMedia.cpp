// Entry points of the media side: a channel's video and audio paths, video
// and audio captures on the host devices, the capability queries and the
// volume. A capture uses the platform's devices for its whole life, so it
// holds a platform lease until destroyed; lookups hold one for the call.
#include <cstring>

#include "Platform.h"
#include "ZQAudioCapture.h"
#include "ZQAudioRules.h"
#include "ZQAudioVolume.h"
#include "ZQCapture.h"
#include "ZQMediaPaths.h"
#include "ZQUSBCaptureBase.h"
#include "ZQVideoCapture.h"

namespace {

using zq::media::Family;

constexpr size_t kAudioCapturePathSize = 128;

// Lists and texts of the media side allocate: an allocation failure (or any
// other exception of a platform piece) is a failed call, never an exception
// out of the library.
template <typename Result, typename Body>
Result NoThrow(Result failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

ZQCAP_CHANNEL_INFO ChannelInfoOf(HZQCHANNEL channel) {
    ZQCAP_CHANNEL_INFO info{};
    if (channel != nullptr) channel->GetChannelInfo(&info);
    return info;
}

ZQ_RESULT VideoPath(HZQCHANNEL channel, char* path) {
    const zq::PlatformLease lease;
    const ZQCAP_CHANNEL_INFO info = ChannelInfoOf(channel);
    path[0] = '\0';
    const auto serial = zq::media::SerialOf(info);
    switch (zq::media::FamilyOf(info)) {
        case Family::kPcie: zq_get_orvik_video_path(serial, info.channelIndex, path, ZQ_DEVICE_PATH_SIZE); break;
        case Family::kUsb: zq_get_usb_video_path(serial, path, ZQ_DEVICE_PATH_SIZE); break;
        case Family::kNone: return ZQ_RESULT_ERROR;
    }
    return path[0] == '\0' ? ZQ_RESULT_ERROR : ZQ_RESULT_OK;
}

// The channel's video path into a zeroed 512-byte buffer; false when none.
bool HasVideoPath(HZQCHANNEL channel, char (&path)[ZQ_DEVICE_PATH_SIZE]) {
    std::memset(path, 0, sizeof path);
    return ZQGetVideoDevicePathByChannel(channel, path) == ZQ_RESULT_OK;
}

// The audio path of a PCIe channel, or of one USB audio node.
bool AudioPath(const ZQCAP_CHANNEL_INFO& info, ZQCAP_USB_AUDIO_NODE usbNode, char* path, size_t pathSize) {
    const auto serial = zq::media::SerialOf(info);
    switch (zq::media::FamilyOf(info)) {
        case Family::kPcie: zq_get_orvik_audio_path(serial, info.channelIndex, path, pathSize); break;
        case Family::kUsb: zq_get_usb_audio_path(serial, usbNode, path, pathSize); break;
        case Family::kNone: return false;
    }
    return path[0] != '\0';
}

void* CreateVideoCapture(const char* path, int32_t width, int32_t height, uint32_t fourcc, uint32_t frameDuration,
                         ZQVideoCaptureCallback callback, void* user) {
    const zq::PlatformLease lease;
    VideoCaptureSession* capture = nullptr;
    if (zq_video_capture_create(path, fourcc, width, height, frameDuration, &capture) != 0) return nullptr;
    zq_video_capture_set_callback(capture, callback, user);
    if (zq_video_capture_start(capture) != 0) {
        zq_video_capture_destroy(capture);
        return nullptr;
    }
    zq::AcquirePlatformLease();  // the capture's, given back by ZQDestoryVideoCapture
    return capture;
}

void* CreateAudioCapture(HZQCHANNEL channel, int32_t selector, uint32_t sampleRate, uint16_t bitsPerSample,
                         uint16_t channels, ZQAudioCaptureCallback callback, void* user) {
    const zq::PlatformLease lease;
    const ZQCAP_CHANNEL_INFO info = ChannelInfoOf(channel);
    char path[kAudioCapturePathSize] = {};
    if (!AudioPath(info, zq::media::UsbAudioNodeForSelector(selector), path, sizeof path)) return nullptr;
    ZQAudioCapture* capture = nullptr;
    if (zq_audio_capture_create(path, sampleRate, channels, bitsPerSample, &capture) != 0) return nullptr;
    zq_audio_capture_set_callback(capture, callback, user);
    if (zq_audio_capture_start(capture) != 0) {
        zq_audio_capture_destroy(capture);
        return nullptr;
    }
    zq::AcquirePlatformLease();  // the capture's, given back by ZQDestoryAudioCapture
    return capture;
}

// PCIe channels: the host device's input volume; USB channels: the device's
// own report to read, the host device first to set.
ZQ_RESULT Volume(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume, bool set) {
    const zq::PlatformLease lease;
    const ZQCAP_CHANNEL_INFO info = ChannelInfoOf(channel);
    switch (zq::media::FamilyOf(info)) {
        case Family::kPcie: {
            char path[ZQ_DEVICE_PATH_SIZE] = {};
            if (!AudioPath(info, 0, path, sizeof path)) return ZQ_RESULT_ERROR;
            const int32_t done = set ? zq_set_orvik_volume(path, volume) : zq_get_orvik_volume(path, volume);
            return done == 0 ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
        }
        case Family::kUsb: {
            auto* usb = dynamic_cast<CZQUSBCaptureBase*>(channel);
            if (usb == nullptr) return ZQ_RESULT_ERROR;
            return set ? usb->SetAudioVolume(node, volume) : usb->GetAudioVolume(node, volume);
        }
        case Family::kNone: break;
    }
    return ZQ_RESULT_ERROR;
}

}  // namespace

extern "C" {

ZQ_RESULT ZQGetVideoDevicePathByChannel(HZQCHANNEL channel, char* path) {
    if (path == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] { return VideoPath(channel, path); });
}

ZQ_RESULT ZQGetAudioDevicePathByChannel(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, char* path) {
    if (channel == nullptr || path == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    path[0] = '\0';
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] {
        const zq::PlatformLease lease;
        return AudioPath(ChannelInfoOf(channel), node, path, ZQ_DEVICE_PATH_SIZE) ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
    });
}

void* ZQCreateVideoCapture(const char* path, int32_t width, int32_t height, uint32_t fourcc, uint32_t frameDuration,
                           ZQVideoCaptureCallback callback, void* user) {
    // A duration of 0 asks for no rate at all.
    if (path == nullptr || frameDuration == 0) return nullptr;
    return NoThrow<void*>(nullptr, [&] {
        return CreateVideoCapture(path, width, height, fourcc, frameDuration, callback, user);
    });
}

ZQ_RESULT ZQDestoryVideoCapture(void* capture) {
    if (capture == nullptr) return ZQ_RESULT_ERROR;
    auto* session = static_cast<VideoCaptureSession*>(capture);
    // From its own callback the capture would wait for itself: refused, the
    // caller destroys it from another thread.
    if (zq_video_capture_is_delivering(session)) return ZQ_RESULT_ERROR;
    zq_video_capture_stop(session);
    zq_video_capture_destroy(session);
    zq::ReleasePlatformLease();
    return ZQ_RESULT_OK;
}

ZQ_RESULT ZQGetVideoCaptureSupportListResolution(HZQCHANNEL channel, ZQCAP_RESOLUTION_LIST* list) {
    char path[ZQ_DEVICE_PATH_SIZE];
    if (list == nullptr || !HasVideoPath(channel, path)) return ZQ_RESULT_BAD_ARGUMENT;
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] {
        const zq::PlatformLease lease;
        return zq_video_capture_get_support_resolution(path, list) == 0 ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
    });
}

ZQ_RESULT ZQGetVideoCaptureSupportColorFormat(HZQCHANNEL channel, uint32_t* fourccs, int32_t* count) {
    char path[ZQ_DEVICE_PATH_SIZE];
    if (!HasVideoPath(channel, path)) return ZQ_RESULT_BAD_ARGUMENT;
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] {
        const zq::PlatformLease lease;
        return zq_video_capture_get_support_fourcc(path, fourccs, count) == 0 ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
    });
}

ZQ_RESULT ZQGetVideoCaptureSupportResolutionMode(HZQCHANNEL channel, int32_t* mode, int32_t* flags) {
    char path[ZQ_DEVICE_PATH_SIZE];
    if (mode == nullptr || flags == nullptr || !HasVideoPath(channel, path)) return ZQ_RESULT_BAD_ARGUMENT;
    return ZQ_RESULT_OK;
}

ZQ_RESULT ZQGetVideoCaptureSupportRangeResolution(HZQCHANNEL channel, ZQCAP_RESOLUTION* range) {
    char path[ZQ_DEVICE_PATH_SIZE];
    if (range == nullptr || !HasVideoPath(channel, path)) return ZQ_RESULT_BAD_ARGUMENT;
    return ZQ_RESULT_ERROR;
}

void* ZQCreateAudioCapture(HZQCHANNEL channel, int32_t selector, uint32_t sampleRate, uint16_t bitsPerSample,
                           uint16_t channels, ZQAudioCaptureCallback callback, void* user) {
    if (channel == nullptr) return nullptr;
    return NoThrow<void*>(nullptr, [&] {
        return CreateAudioCapture(channel, selector, sampleRate, bitsPerSample, channels, callback, user);
    });
}

ZQ_RESULT ZQDestoryAudioCapture(void* capture) {
    if (capture == nullptr) return ZQ_RESULT_ERROR;
    auto* record = static_cast<ZQAudioCapture*>(capture);
    if (zq_audio_capture_is_delivering(record)) return ZQ_RESULT_ERROR;
    zq_audio_capture_stop(record);
    zq_audio_capture_destroy(record);
    zq::ReleasePlatformLease();
    return ZQ_RESULT_OK;
}

ZQ_RESULT ZQGetAudioVolume(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume) {
    if (channel == nullptr) return ZQ_RESULT_ERROR;
    if (volume == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] { return Volume(channel, node, volume, false); });
}

ZQ_RESULT ZQSetAudioVolume(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume) {
    if (channel == nullptr) return ZQ_RESULT_ERROR;
    if (volume == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return NoThrow<ZQ_RESULT>(ZQ_RESULT_ERROR, [&] { return Volume(channel, node, volume, true); });
}

}  // extern "C"
