// The host media devices of a channel: its video path and audio paths (the
// unique IDs of the host's capture devices), looked up afresh on every call
// from the current platform's device lists with the mapping rules.
// Results: 0 found (the path and its terminator written into `path`, which
// holds `pathSize` bytes), 1 not found or not fitting (the buffer is left as
// it was). `serial` is the channel's serial field, bounded to its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZQCaptureDevice.h"

int32_t zq_get_orvik_video_path(std::string_view serial, uint8_t channelIndex, char* path, size_t pathSize);
int32_t zq_get_orvik_audio_path(std::string_view serial, uint8_t channelIndex, char* path, size_t pathSize);
// mediaKind: non-zero video, 0 audio.
int32_t get_orvik_av_path(std::string_view serial, char* path, size_t pathSize, uint8_t channelIndex,
                          uint8_t mediaKind);
int32_t zq_get_usb_video_path(std::string_view serial, char* path, size_t pathSize);
int32_t zq_get_usb_audio_path(std::string_view serial, ZQCAP_USB_AUDIO_NODE node, char* path, size_t pathSize);

namespace zq::media {

// The channel's family as the rules select it.
enum class Family { kPcie, kUsb, kNone };
Family FamilyOf(const ZQCAP_CHANNEL_INFO& info);
std::string_view SerialOf(const ZQCAP_CHANNEL_INFO& info);

}  // namespace zq::media
