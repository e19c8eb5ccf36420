// The pure rules that turn V4L2 answers into the formats, rates and colour
// the capture works with.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "FrameConverter.h"
#include "VideoDeviceIO.h"

namespace zq {

using FrameSize = std::pair<uint32_t, uint32_t>;  // width, height

// A frame interval as a frame-rate range of one rate; none for a zero interval.
std::optional<FrameRateRange> RangeOfInterval(const v4l2_fract& interval);
// A stepwise or continuous interval range as one range; none when malformed.
std::optional<FrameRateRange> RangeOfIntervals(const v4l2_frmival_stepwise& intervals);

// The frame period of DV timings: pixel clock over the whole frame
// (blanking and, for interlaced timings, both fields included), slowed by
// 1000/1001 for the reduced-rate variant. None when the timings are not
// BT.656/1120 or a total or the clock is zero.
std::optional<FrameDuration> DvTimingsFrameDuration(const v4l2_dv_timings& timings);

// Whether two DV timings describe the same signal (flags that only
// describe the source, like CE video, do not count).
bool SameDvTimings(const v4l2_dv_timings& a, const v4l2_dv_timings& b);

// Sizes to offer for a stepwise or continuous frame-size range: `native`
// (the device's current size) first, then the common sizes the range and
// its steps admit, narrowest first.
std::vector<FrameSize> SizesWithin(const v4l2_frmsize_stepwise& range, FrameSize native);

// The pixel format to switch a device to when the output cannot convert
// what it delivers: YUYV when offered and convertible, else the first
// convertible one of `offered` (the driver's order).
std::optional<uint32_t> ConvertibleDeviceFormat(const std::vector<uint32_t>& offered,
                                                const std::function<bool(uint32_t)>& convertible);

// Whether a pixel format carries RGB (else YUV, greyscale or compressed).
bool IsRgbPixelFormat(uint32_t pixelFormat);

// The YCbCr matrix and range a format states, with the kernel's defaults
// for what it leaves open (V4L2_MAP_YCBCR_ENC_DEFAULT and
// V4L2_MAP_QUANTIZATION_DEFAULT): an sRGB webcam's YUV is BT.601, Rec. 709
// timings are BT.709, limited range unless full is stated. For an RGB
// format it is the YCbCr the RGB would be encoded to.
ColourSpace ColourOfFormat(const v4l2_pix_format& format);

}  // namespace zq
