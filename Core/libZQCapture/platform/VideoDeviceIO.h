// VideoDeviceIO: the host's video capture devices as the capture session
// uses them: a device opened by unique ID, its formats with frame-rate
// ranges, a configuration lock, the active format and frame duration, output
// settings (pixel format and size the frames are converted to) and a frame
// stream delivered on one worker thread per device. The format choice lives
// above it (media/). Linux: V4L2 mmap streaming with libyuv conversion;
// virtual: a test-pattern generator paced by the frame duration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zq {

// A frame duration in seconds as a fraction (a V4L2 frame interval).
struct FrameDuration {
    uint32_t numerator = 0;
    uint32_t denominator = 0;
};

struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    FrameDuration minFrameDuration;  // the period at maxFrameRate
};

struct VideoFormat {
    std::string name;         // the pixel format's name, e.g. "YUYV 4:2:2"
    uint32_t pixelFormat = 0;  // the device's own pixel format code (V4L2 FOURCC)
    int32_t width = 0;
    int32_t height = 0;
    std::vector<FrameRateRange> frameRateRanges;
};

// What the worker hands over for each frame: plane 0 at `data` with pitch
// `bytesPerRow`, further planes contiguous after it; `size` covers all
// planes. Valid only during the call.
using VideoFrameHandler = std::function<void(const uint8_t* data, int64_t size, int64_t bytesPerRow)>;

class VideoDevice {
public:
    virtual ~VideoDevice() = default;

    // The device's formats in the device's order.
    virtual std::vector<VideoFormat> Formats() = 0;
    // The active format (its frame-rate ranges may be empty).
    virtual VideoFormat ActiveFormat() = 0;

    // Exclusive right to reconfigure, held until unlocked or the device is
    // destroyed. False when another user holds it.
    virtual bool LockForConfiguration() = 0;
    virtual void UnlockForConfiguration() = 0;
    // Switches to `format` (one of Formats()) fixed at `duration`. Needs the
    // lock. False when the device refused.
    virtual bool SetActiveFormat(const VideoFormat& format, FrameDuration duration) = 0;

    // The frames' pixel format (a platform code of the library's FOURCC map,
    // 0 for the device's own) and size (0 for the device's own). Before
    // StartRunning; false when the output cannot deliver it.
    virtual bool SetOutputSettings(uint32_t pixelFormat, int32_t width, int32_t height) = 0;

    // Starts the stream; `handler` runs on the device's worker thread, one
    // frame at a time, frames arriving while it runs are dropped. False when
    // the stream could not be set up (nothing runs then).
    virtual bool StartRunning(VideoFrameHandler handler) = 0;
    // Stops the stream; when it returns the handler runs no more.
    virtual void StopRunning() = 0;
    virtual bool IsRunning() = 0;
};

class VideoDeviceIO {
public:
    virtual ~VideoDeviceIO() = default;

    // The video device whose unique ID is `uniqueID` exactly, opened; null
    // when there is none or it cannot be opened.
    virtual std::unique_ptr<VideoDevice> OpenDevice(const std::string& uniqueID) = 0;
    // The pixel formats (platform codes) the host's output can deliver, in
    // the host's order.
    virtual std::vector<uint32_t> AvailableOutputPixelFormats() = 0;
};

}  // namespace zq
