// One video capture on a host video device: the device opened by its unique
// ID, its format chosen for the asked size and frame duration, the output
// converting to the asked pixel format and size, and frames handed to the
// caller's callback on the device's worker thread. Results: 0 success, -1
// failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "VideoDeviceIO.h"
#include "ZQCapture.h"

struct VideoCaptureSession {
    // Replaceable while frames flow: a frame in flight sees the old or the
    // new value of each.
    std::atomic<ZQVideoCaptureCallback> callback{nullptr};
    std::atomic<void*> pParam{nullptr};
    std::unique_ptr<zq::VideoDevice> device;
    bool locked = false;
};

int32_t zq_video_capture_create(const char* path, uint32_t fourcc, int32_t width, int32_t height,
                                uint32_t frameDuration, VideoCaptureSession** capture);
int32_t zq_video_capture_set_callback(VideoCaptureSession* capture, ZQVideoCaptureCallback callback, void* user);
int32_t zq_video_capture_start(VideoCaptureSession* capture);
void zq_video_capture_stop(VideoCaptureSession* capture);
void zq_video_capture_destroy(VideoCaptureSession* capture);
// True on the capture's worker thread while its callback runs: the capture
// cannot be stopped from there (the worker would wait for itself).
bool zq_video_capture_is_delivering(const VideoCaptureSession* capture);
// FOURCCs the host's output can deliver; `count` in: capacity, out: number found.
int32_t zq_video_capture_get_support_fourcc(const char* path, uint32_t* fourccs, int32_t* count);
// Sizes of the device's formats that share the active format's pixel format.
int32_t zq_video_capture_get_support_resolution(const char* path, ZQCAP_RESOLUTION_LIST* list);
