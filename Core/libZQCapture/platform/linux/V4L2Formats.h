// What a V4L2 capture node offers and uses, read with bounded enumerations:
// a driver whose lists never end cannot make us loop without end.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VideoDeviceIO.h"

namespace zq {

struct V4L2PixelFormat {
    uint32_t code = 0;
    std::string description;
};

// VIDIOC_ENUM_FMT in index order.
std::vector<V4L2PixelFormat> EnumeratePixelFormats(int fd);

// One format per pixel format and frame size, with the frame-rate ranges of
// that size, in the driver's order.
std::vector<VideoFormat> EnumerateVideoFormats(int fd);

// VIDIOC_G_FMT and VIDIOC_G_PARM as a format (its name is the pixel format's
// description).
std::optional<VideoFormat> QueryActiveFormat(int fd);

std::optional<v4l2_format> GetCaptureFormat(int fd);

// The name ENUM_FMT gives `code`, else its four characters.
std::string PixelFormatName(const std::vector<V4L2PixelFormat>& formats, uint32_t code);

}  // namespace zq
