/*
 * Passes device frames on to a handler, either untouched or converted into a buffer kept here.
 * Configure picks the route and records both layouts; Deliver then follows that choice for each
 * frame and hands over nothing until a Configure has succeeded. A converted frame lives in the one
 * shared buffer, so the next conversion overwrites what the handler was given.
 */
#include "FrameOutput.h"

#include <new>

namespace zq {

bool FrameOutput::Configure(const FrameLayout& device, ColourSpace colour, uint32_t pixelFormat, int32_t width,
                            int32_t height) {
    if (device.pixelFormat == 0 || width < 0 || height < 0)
        return false;
    const FrameLayout asked{pixelFormat != 0 ? pixelFormat : device.pixelFormat, width != 0 ? width : device.width,
                            height != 0 ? height : device.height, 0};
    const bool passThrough = asked.pixelFormat == device.pixelFormat && asked.width == device.width &&
                             asked.height == device.height;
    if (passThrough) {
        // A format the layout does not know (a compressed one, say) still
        // passes through as the device delivers it; a known one must be
        // consistent, so that short frames can be told.
        if (MinimumBytesPerRow(device.pixelFormat, device.width) != 0 && FrameBytes(device) == 0)
            return false;
        device_ = device;
        output_ = device;
        colour_ = colour;
        passThrough_ = true;
        buffer_.clear();
        return true;
    }

    FrameLayout output = asked;
    // Converted rows are packed at the smallest pitch: NV12 at 1920x1080 gets a pitch of 1920 and
    // 1920 * 1080 + 1920 * 540 = 3110400 bytes.
    output.bytesPerRow = MinimumBytesPerRow(output.pixelFormat, output.width);
    const size_t outputBytes = FrameBytes(output);
    if (!CanConvert(device, output))
        return false;
    try {
        buffer_.assign(outputBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    device_ = device;
    output_ = output;
    colour_ = colour;
    passThrough_ = false;
    return true;
}

void FrameOutput::Deliver(const uint8_t* frame, size_t bytes, const VideoFrameHandler& handler) {
    if (frame == nullptr || !handler || device_.pixelFormat == 0)
        return;
    if (passThrough_) {
        // This is 0 for a format the layout does not know, so such frames pass at whatever length
        // they have.
        const size_t needs = FrameBytes(device_);
        if (bytes < needs)
            return;
        handler(frame, static_cast<int64_t>(bytes), device_.bytesPerRow);
        return;
    }
    if (!converter_.Convert(frame, bytes, device_, colour_, buffer_.data(), buffer_.size(), output_))
        return;
    handler(buffer_.data(), static_cast<int64_t>(buffer_.size()), output_.bytesPerRow);
}

}  // namespace zq
