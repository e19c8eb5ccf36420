/*
 * Finds a capture node by its unique ID, opens it and wraps the descriptor in a device that can be
 * configured and streamed. Changing the device's format needs the configuration lock and a stopped
 * stream; the output settings need only the stopped stream and are passed to the next one that
 * starts. One mutex covers the lock flag, the output request and the stream, while the format
 * queries do not take it.
 */
#include "V4L2VideoDeviceIO.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "FrameConverter.h"
#include "PosixHandles.h"
#include "V4L2Devices.h"
#include "V4L2Formats.h"
#include "V4L2Ioctl.h"
#include "V4L2Stream.h"

namespace zq {
namespace {

// What the output stage delivers, in the order the host offers them.
constexpr uint32_t kOutputPixelFormats[] = {
    V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_YUYV,
    V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_YUV420,
};

bool IsOutputPixelFormat(uint32_t pixelFormat) {
    return std::find(std::begin(kOutputPixelFormats), std::end(kOutputPixelFormats), pixelFormat) !=
           std::end(kOutputPixelFormats);
}

class V4L2VideoDevice final : public VideoDevice {
public:
    explicit V4L2VideoDevice(ScopedFd fd) : fd_(std::move(fd)) {}

    // The stream goes first because it works on the raw descriptor; the priority is handed back
    // while that descriptor is still open.
    ~V4L2VideoDevice() override {
        StopRunning();
        UnlockForConfiguration();
    }

    std::vector<VideoFormat> Formats() override { return EnumerateVideoFormats(fd_.get()); }

    VideoFormat ActiveFormat() override { return QueryActiveFormat(fd_.get()).value_or(VideoFormat{}); }

    // Record priority: other handles then get EBUSY when they try to change
    // the format, the rate, the input or the controls. A driver without
    // priorities has nobody to lock out.
    bool LockForConfiguration() override {
        std::lock_guard lock(mutex_);
        // Locks do not nest: a second call changes nothing, and a single unlock releases it.
        if (locked_) return true;
        uint32_t priority = V4L2_PRIORITY_RECORD;
        const int error = V4L2Call(fd_.get(), VIDIOC_S_PRIORITY, &priority);
        locked_ = error == 0 || error == ENOTTY;
        return locked_;
    }

    void UnlockForConfiguration() override {
        std::lock_guard lock(mutex_);
        if (!locked_) return;
        uint32_t priority = V4L2_PRIORITY_DEFAULT;
        V4L2Call(fd_.get(), VIDIOC_S_PRIORITY, &priority);
        locked_ = false;
    }

    // S_FMT, then S_PARM; what the driver makes of them is read back by
    // ActiveFormat (a webcam snaps to its nearest rate, a receiver keeps the
    // signal's).
    bool SetActiveFormat(const VideoFormat& format, FrameDuration duration) override {
        std::lock_guard lock(mutex_);
        if (!locked_ || StreamRunning() || format.width <= 0 || format.height <= 0) return false;
        auto current = GetCaptureFormat(fd_.get());
        if (!current) return false;
        v4l2_format wanted = *current;
        wanted.fmt.pix.pixelformat = format.pixelFormat;
        wanted.fmt.pix.width = static_cast<uint32_t>(format.width);
        wanted.fmt.pix.height = static_cast<uint32_t>(format.height);
        wanted.fmt.pix.field = V4L2_FIELD_ANY;
        // Zero leaves stride and image size to the driver; the values read back for the old width
        // would not fit the new one.
        wanted.fmt.pix.bytesperline = 0;
        wanted.fmt.pix.sizeimage = 0;
        if (V4L2Call(fd_.get(), VIDIOC_S_FMT, &wanted) != 0) return false;
        // A zero in either part leaves the rate alone. The duration is in seconds per frame, so
        // 1001/30000 asks for about 29.97 frames a second. The result is ignored: the format is
        // set by now, and a refused rate does not undo it.
        if (duration.numerator != 0 && duration.denominator != 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            parm.parm.capture.timeperframe = {duration.numerator, duration.denominator};
            V4L2Call(fd_.get(), VIDIOC_S_PARM, &parm);
        }
        return true;
    }

    bool SetOutputSettings(uint32_t pixelFormat, int32_t width, int32_t height) override {
        std::lock_guard lock(mutex_);
        // A running stream keeps its own copy of the request, so a change is refused until it has
        // stopped.
        if (StreamRunning() || width < 0 || height < 0) return false;
        if (pixelFormat != 0 && (!IsOutputPixelFormat(pixelFormat) || !AnyFormatConvertsTo(pixelFormat)))
            return false;
        request_ = {pixelFormat, width, height};
        return true;
    }

    bool StartRunning(VideoFrameHandler handler) override {
        std::lock_guard lock(mutex_);
        // A second start keeps the current stream and its handler; the handler passed in is
        // dropped.
        if (StreamRunning()) return true;
        // Reset ahead of Start rather than by the assignment below: the old stream's destructor
        // frees its buffers on this same descriptor, and would otherwise run after the new stream
        // had set up its own.
        stream_.reset();  // one that ended by itself
        stream_ = V4L2Stream::Start(fd_.get(), request_, std::move(handler));
        return stream_ != nullptr;
    }

    void StopRunning() override {
        std::lock_guard lock(mutex_);
        // This joins the worker with mutex_ held, so a frame handler must not call a method that
        // takes the mutex: each side would wait for the other.
        stream_.reset();
    }

    bool IsRunning() override {
        std::lock_guard lock(mutex_);
        return StreamRunning();
    }

private:
    // Called with mutex_ held. Also false for a stream that ended by itself and is still kept in
    // stream_.
    bool StreamRunning() const { return stream_ && stream_->Running(); }

    // Whether the device delivers, or could be switched to, a format the
    // output converts to `pixelFormat`.
    bool AnyFormatConvertsTo(uint32_t pixelFormat) const {
        for (const auto& format : EnumeratePixelFormats(fd_.get())) {
            if (format.code == pixelFormat || CanConvert(format.code, pixelFormat)) return true;
        }
        return false;
    }

    ScopedFd fd_;
    std::mutex mutex_;
    bool locked_ = false;
    OutputRequest request_;
    std::unique_ptr<V4L2Stream> stream_;
};

class V4L2VideoDeviceIO final : public VideoDeviceIO {
public:
    std::unique_ptr<VideoDevice> OpenDevice(const std::string& uniqueID) override {
        for (const auto& node : ListV4L2CaptureNodes()) {
            if (node.device.uniqueID != uniqueID) continue;
            // Non-blocking, so that a dequeue with no frame ready returns at once; close-on-exec
            // keeps child processes from holding the node open.
            ScopedFd fd(::open(node.devnode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid()) return nullptr;
            return std::unique_ptr<VideoDevice>(new (std::nothrow) V4L2VideoDevice(std::move(fd)));
        }
        return nullptr;
    }

    std::vector<uint32_t> AvailableOutputPixelFormats() override {
        return {std::begin(kOutputPixelFormats), std::end(kOutputPixelFormats)};
    }
};

}  // namespace

std::unique_ptr<VideoDeviceIO> MakeV4L2VideoDeviceIO() {
    return std::unique_ptr<VideoDeviceIO>(new (std::nothrow) V4L2VideoDeviceIO());
}

}  // namespace zq
