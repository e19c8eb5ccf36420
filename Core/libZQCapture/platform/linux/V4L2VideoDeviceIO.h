// Video capture devices on Linux: V4L2 nodes found by unique ID, their
// formats, the record priority as the configuration lock, mmap streaming on
// a worker thread, and the output stage for conversion and scaling.
#pragma once

#include <memory>

#include "VideoDeviceIO.h"

namespace zq {

std::unique_ptr<VideoDeviceIO> MakeV4L2VideoDeviceIO();

}  // namespace zq
