// EDID: the checks made before a file is written to a channel, the length of
// what a channel returns, and a decoder of the base block and of CTA-861
// extensions (video, audio, speaker and vendor data blocks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "JsonOutput.h"

namespace zqctl {

constexpr size_t kEdidBlockSize = 128;

// The first check the bytes fail, worded for the user, or nullopt when the
// bytes may be written to a channel storing at most `capacity` bytes.
std::optional<std::string> EdidProblem(std::span<const uint8_t> bytes, size_t capacity);

// How many of the `available` bytes a channel returned form its EDID: the
// blocks its base block announces, when it has a header; else the bytes up
// to the last non-zero block.
size_t EdidLength(std::span<const uint8_t> bytes);

// Decodes whatever whole blocks there are; never reads past `bytes`.
Json DecodeEdid(std::span<const uint8_t> bytes);
void PrintEdid(std::ostream& out, const Json& decoded);

// "1920x1080p60" for a CTA video identification code, or empty.
std::string VicName(unsigned vic);

}  // namespace zqctl
