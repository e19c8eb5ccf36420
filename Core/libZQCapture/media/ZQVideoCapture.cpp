/*
 * Runs video capture sessions on the current platform's video devices. Creating a session opens
 * the device, sets the output conversion and then tries to switch the device to a fitting format.
 * Once started, the device passes each frame through a lambda to the stored callback, which can be
 * set before or after the start. The two capability queries need no session.
 */
#include "ZQVideoCapture.h"

#include <new>
#include <string>

#include "Platform.h"
#include "ZQFourccMap.h"
#include "ZQVideoFormatChoice.h"

namespace {

using namespace zq;

// The device keeps its format when no format of the asked size offers a
// fitting rate, or when another user holds the configuration.
void ChooseFormat(VideoDevice& device, int32_t width, int32_t height, uint32_t frameDuration) {
    const std::vector<VideoFormat> formats = device.Formats();
    const auto choice = media::ChooseDeviceFormat(formats, device.ActiveFormat(), width, height, frameDuration);
    if (choice) device.SetActiveFormat(formats[choice->formatIndex], choice->duration);
}

// One value per thread, so a thread that is not running the callback reads null here even while
// another thread delivers a frame.
thread_local const VideoCaptureSession* t_delivering = nullptr;

void DeliverFrame(VideoCaptureSession& capture, const uint8_t* data, int64_t size, int64_t bytesPerRow) {
    const ZQVideoCaptureCallback callback = capture.callback.load(std::memory_order_acquire);
    // A frame that arrives while no callback is set is dropped, so the device may run before a
    // callback is stored.
    if (callback == nullptr || data == nullptr) return;
    t_delivering = &capture;
    // The buffer is the device's or the output stage's; callers read it.
    callback(const_cast<uint8_t*>(data), size, bytesPerRow, capture.pParam.load(std::memory_order_acquire));
    t_delivering = nullptr;
}

}  // namespace

bool zq_video_capture_is_delivering(const VideoCaptureSession* capture) {
    return capture != nullptr && t_delivering == capture;
}

int32_t zq_video_capture_create(const char* path, uint32_t fourcc, int32_t width, int32_t height,
                                uint32_t frameDuration, VideoCaptureSession** capture) {
    if (capture == nullptr || path == nullptr) return -1;
    // The unique_ptr owns the session until the final release, so every early return frees it and
    // *capture is written only on success.
    std::unique_ptr<VideoCaptureSession> session(new (std::nothrow) VideoCaptureSession);
    if (!session) return -1;
    session->device = CurrentPlatform().Video().OpenDevice(path);
    if (!session->device) return -1;
    // A FOURCC the map does not list asks for pixel format 0: the device's own.
    if (!session->device->SetOutputSettings(media::PlatformFormatOfFourcc(fourcc), width, height)) return -1;
    // The format is changed only under this lock. Failing to get it does not fail the creation,
    // and the stored flag makes destroy unlock only what was locked.
    session->locked = session->device->LockForConfiguration();
    if (session->locked) ChooseFormat(*session->device, width, height, frameDuration);
    *capture = session.release();
    return 0;
}

int32_t zq_video_capture_set_callback(VideoCaptureSession* capture, ZQVideoCaptureCallback callback, void* user) {
    if (capture == nullptr) return -1;
    // The pointer is stored first, so a delivery that loads the new callback also sees this
    // pointer or a later one.
    capture->pParam.store(user, std::memory_order_release);
    capture->callback.store(callback, std::memory_order_release);
    return 0;
}

int32_t zq_video_capture_start(VideoCaptureSession* capture) {
    if (capture == nullptr) return -1;
    if (capture->device->IsRunning()) return 0;
    // The lambda holds the bare session pointer, so the session must outlive the running device.
    const bool started = capture->device->StartRunning(
        [capture](const uint8_t* data, int64_t size, int64_t bytesPerRow) {
            DeliverFrame(*capture, data, size, bytesPerRow);
        });
    return started ? 0 : -1;
}

void zq_video_capture_stop(VideoCaptureSession* capture) {
    if (capture == nullptr || !capture->device) return;
    if (capture->device->IsRunning()) capture->device->StopRunning();
}

void zq_video_capture_destroy(VideoCaptureSession* capture) {
    if (capture == nullptr) return;
    // Frames must have ended before the session they refer to is deleted, and the device must
    // still exist for the unlock.
    zq_video_capture_stop(capture);
    if (capture->locked) capture->device->UnlockForConfiguration();
    delete capture;
}

int32_t zq_video_capture_get_support_fourcc(const char* /*path*/, uint32_t* fourccs, int32_t* count) {
    if (count == nullptr) return -1;
    const std::vector<uint32_t> formats = CurrentPlatform().Video().AvailableOutputPixelFormats();
    *count = media::ListSupportedFourccs(formats, fourccs, *count);
    // Nothing found counts as failure. With room for 2 and 3 listed formats, two are written,
    // *count becomes 3 and the result is 0.
    return *count == 0 ? -1 : 0;
}

int32_t zq_video_capture_get_support_resolution(const char* path, ZQCAP_RESOLUTION_LIST* list) {
    if (path == nullptr || list == nullptr) return -1;
    const std::unique_ptr<VideoDevice> device = CurrentPlatform().Video().OpenDevice(path);
    // A device that cannot be opened gives an empty list and success; only null arguments fail.
    if (!device) {
        list->nCount = 0;
        return 0;
    }
    const std::vector<VideoFormat> formats = device->Formats();
    // nCount is the capacity going in and the total coming out, so it can exceed the entries
    // written.
    list->nCount = media::ListResolutions(formats, device->ActiveFormat(), list->pResolutions, list->nCount);
    return 0;
}
