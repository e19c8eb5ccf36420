// The device format a video capture switches to, and the frame sizes the
// capability query lists. Formats are compared by their description texts:
// name and size when the size matters, the name alone when only the pixel
// format does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "VideoDeviceIO.h"
#include "ZQCaptureDevice.h"

namespace zq::media {

std::string FormatSizeText(const VideoFormat& format);  // "<width> x <height>, <name>"
std::string FormatNameText(const VideoFormat& format);  // "<name>"

struct DeviceFormatChoice {
    size_t formatIndex;      // into the device's formats
    FrameDuration duration;  // the chosen range's shortest frame duration
};

// The first device format of the wanted size with the active format's pixel
// format, and its first frame-rate range whose highest rate lies within 1.0
// of the rate 10,000,000 / frameDuration (integer part). The asked FOURCC
// plays no part: the output converts. nullopt keeps the device's format:
// no format of that size, no fitting range in the first one, or a frame
// duration of 0 (no wanted rate).
std::optional<DeviceFormatChoice> ChooseDeviceFormat(std::span<const VideoFormat> formats,
                                                     const VideoFormat& active, int32_t width, int32_t height,
                                                     uint32_t frameDuration);

// The sizes of the formats sharing the active format's pixel format, one per
// format in the device's order: writes at most `capacity` (none for a
// negative capacity or a null array) and returns how many there are.
int32_t ListResolutions(std::span<const VideoFormat> formats, const VideoFormat& active,
                        ZQCAP_RESOLUTION* resolutions, int32_t capacity);

}  // namespace zq::media
