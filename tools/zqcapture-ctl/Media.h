// The host media devices of a channel: its video and audio paths, and the
// sizes and pixel formats its video device captures.
#pragma once

#include <cstdint>
#include <string>

#include "JsonOutput.h"
#include "Session.h"

namespace zqctl {

// {"video_path": text or null, "audio_paths": {input: text or null}}; a
// channel that cannot be opened has no paths.
Json MediaPathsOf(const ChannelEntry& entry);

// {"video_sizes": ["1920x1080", ...], "pixel_formats": ["NV12", ...]}.
Json CaptureFormatsOf(const ChannelHandle& channel);

std::string FourccText(uint32_t fourcc);

}  // namespace zqctl
