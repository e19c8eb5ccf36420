// HDMI InfoFrames as the channels deliver them: a 31-byte packet of three
// header bytes (type, version, length), the checksum and the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "JsonOutput.h"

namespace zqctl {

constexpr size_t kInfoFramePacketSize = 31;
constexpr size_t kInfoFrameHeaderSize = 4;  // type, version, length, checksum
constexpr size_t kInfoFrameMaxPayload = kInfoFramePacketSize - kInfoFrameHeaderSize;

// The channel's slot names, in slot order 0 to 11.
std::string_view InfoFrameSlotName(unsigned slot);
// A slot by name or number 0 to 11.
std::optional<unsigned> ParseInfoFrameSlot(std::string_view text);
std::string InfoFrameSlotList();

// Header, checksum and, when `decode`, the fields of AVI, audio, SPD,
// vendor-specific (HDMI) and dynamic range and mastering InfoFrames. Reads
// only the bytes of `packet`: a shorter one has a problem, never an overrun.
Json DecodeInfoFrame(std::span<const uint8_t> packet, bool decode);
void PrintInfoFrame(std::ostream& out, const Json& decoded);

}  // namespace zqctl
