// What the devices put inside the records the library passes through: the
// families' layouts of identity, capability and storage records, the signal
// status records (one layout on every family), the input source codes, and
// the EDID capacity of each family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "JsonOutput.h"
#include "Session.h"
#include "ZQCaptureDevice.h"

namespace zqctl {

// ---- family-specific records, described field by field ----------------------

enum class FieldKind { kU8, kU16, kU32, kHex16, kHex32, kBool8, kVersion16, kVersionBytes, kLetter32 };

struct FieldSpec {
    const char* key;
    size_t offset;
    FieldKind kind;
};

// Decodes the fields that lie inside `bytes`, in order.
Json DecodeFields(std::span<const uint8_t> bytes, std::span<const FieldSpec> fields);

std::span<const FieldSpec> HeaderLayout(Family family);         // ZQCAP_CHANNEL_INFO.headerBytes
std::span<const FieldSpec> FamilyInfoLayout(Family family);     // 17 bytes PCIe, 10 bytes USB
std::span<const FieldSpec> VideoCapsLayout(Family family);
std::span<const FieldSpec> StorageLayout(Family family);        // ZQCAP_FIRMWARE_STORAGE
size_t FamilyInfoSize(Family family);

// Bytes of EDID the family's input stores.
size_t EdidCapacity(Family family);

// ---- signal status ------------------------------------------------------------

struct VideoSignal {
    uint32_t state = 0;  // 0 no signal, 3 locked
    int32_t x = 0, y = 0, width = 0, height = 0, totalWidth = 0, totalHeight = 0;
    bool interlaced = false;
    uint32_t frameDuration = 0;  // 100 ns units
    int32_t aspectX = 0, aspectY = 0;
    bool segmentedFrame = false;
    int32_t colorFormat = 0, quantizationRange = 0, saturationRange = 0;

    bool Locked() const { return state == 3; }
    double FrameRate() const { return frameDuration == 0 ? 0.0 : 1e7 / frameDuration; }
};

struct InputStatus {
    bool valid = false;
    uint32_t videoSource = 0;
    bool hdmiMode = false;
    uint8_t hdcp = 0, bitDepth = 0, pixelEncoding = 0, vic = 0;
};

struct AudioSignal {
    uint16_t channelValid = 0;  // one bit per channel pair
    bool lpcm = false;
    uint8_t bitsPerSample = 0;
    uint32_t sampleRate = 0;

    bool Present() const { return channelValid != 0; }
};

VideoSignal DecodeVideoSignal(const ZQCAP_VIDEO_SIGNAL_STATUS& record);
InputStatus DecodeInputStatus(const ZQCAP_INPUT_SPECIFIC_STATUS& record);
AudioSignal DecodeAudioSignal(const ZQCAP_AUDIO_SIGNAL_STATUS& record);

std::string StateName(uint32_t state);
std::string PixelEncodingName(uint8_t encoding);

// ---- input sources --------------------------------------------------------------

enum class SourceKind { kVideo, kAudio };

// The family's name of an input source code, or empty when it has none.
std::string SourceName(Family family, SourceKind kind, uint32_t value);
// "hdmi" or "0x700" for a code without a name.
std::string SourceText(Family family, SourceKind kind, uint32_t value);
Json SourceJson(Family family, SourceKind kind, uint32_t value);

// A source by name or number; nullopt when it is not among `valid`.
std::optional<uint32_t> ParseSource(Family family, SourceKind kind, std::string_view text,
                                    std::span<const uint32_t> valid);
// "hdmi (0x100), sdi (0x200)".
std::string SourceList(Family family, SourceKind kind, std::span<const uint32_t> valid);

// ---- audio inputs of ZQCAP_AUDIO_CAPS -----------------------------------------

std::vector<std::string> AudioInputNames(uint32_t inputFlags);

}  // namespace zqctl
