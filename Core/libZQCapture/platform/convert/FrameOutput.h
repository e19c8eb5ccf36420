// The output stage of a video device: hands each device frame to the
// capture's handler either as it is (the asked pixel format and size are the
// device's: no copy) or converted into a buffer it owns.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameConverter.h"
#include "FrameLayout.h"
#include "VideoDeviceIO.h"

namespace zq {

class FrameOutput {
public:
    // `pixelFormat` 0 and sizes 0 mean "as the device delivers". False when
    // the device's format cannot be converted to the asked one.
    bool Configure(const FrameLayout& device, ColourSpace colour, uint32_t pixelFormat, int32_t width,
                   int32_t height);
    // True when frames pass through without conversion.
    bool PassesThrough() const { return passThrough_; }
    const FrameLayout& Layout() const { return output_; }

    // Delivers one device frame (`bytes` long) to `handler`; a frame shorter
    // than the device layout needs is dropped.
    void Deliver(const uint8_t* frame, size_t bytes, const VideoFrameHandler& handler);

private:
    FrameLayout device_;
    FrameLayout output_;
    ColourSpace colour_;
    bool passThrough_ = true;
    FrameConverter converter_;
    std::vector<uint8_t> buffer_;
};

}  // namespace zq
