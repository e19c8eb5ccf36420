// Which host media devices belong to a capture channel. Pure rules over the
// lists the MediaRegistry gives: the caller builds each list (devices of the
// wanted type followed by the muxed ones) and the first device that passes
// wins. Results are the winning device's unique ID.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "MediaRegistry.h"

namespace zq::media {

// `serial` is the channel's serial field, bounded to its 16 bytes; only its
// first 13 characters are compared, as strncmp(a, b, 13) compares them.

// PCIe channels ("Orvik" and "Sudra"): a device named with the "Orvik" text
// at byte 3 or 6 whose ID is the serial's 13 characters, one free character
// and the channel index's two digits (the first digit counts 100), 16
// characters for video, 17 ending in 'a' or 'A' for audio.
std::optional<std::string> MatchPcieDevice(std::span<const MediaDevice> devices, std::string_view serial,
                                           uint8_t channelIndex, bool video);

// The USB walk: the location text ("0x%x") of the first USB device whose
// serial string descriptor matches `serial`. Devices whose descriptor could
// not be read, or whose location is unknown, are passed over.
std::optional<std::string> FindUsbLocationText(std::span<const UsbRegistryDevice> devices,
                                               std::string_view serial);

// The first device whose ID begins with the location text.
std::optional<std::string> MatchUsbVideoDevice(std::span<const MediaDevice> devices,
                                               std::string_view locationText);

// The host audio device of one node (0 to 7) of a USB channel.
std::optional<std::string> MatchUsbAudioDevice(std::span<const MediaDevice> devices, std::string_view serial,
                                               int32_t node);

// Per product model (row) and audio node (column): the exact host-side name
// of that model's audio device for the node; empty where there is none.
extern const char USB_AUDIO_NAME_FILTERS[9][8][64];
// Per audio node: a word the device's name contains (rows are alternatives);
// empty columns take only a name that is exactly the 13-character serial.
extern const char USB_AUDIO_SERIAL_FILTERS[2][8][16];

}  // namespace zq::media
