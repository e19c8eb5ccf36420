/*
 * Turns the raw byte records of the devices into JSON fields and typed structs, and translates
 * input source codes to names and back. Family-specific records are described by tables of key,
 * offset and kind: a layout function picks the table and DecodeFields walks it over the bytes.
 * Signal status records have one layout for all families and are read at fixed offsets. Source
 * codes go through one name table per family and kind, and a family without tables yields empty
 * layouts and plain numbers. Nothing here keeps state, so the functions can be called in any
 * order.
 */
#include "Records.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "Common.h"

namespace zqctl {
namespace {

using K = FieldKind;

// Offsets are byte positions in the record, and the kind decides how many bytes are read. Bytes
// that no row covers, such as 9 onwards here, are not reported. The keys become JSON keys, so
// renaming one changes the output.
constexpr FieldSpec kPcieHeader[] = {
    {"vendor_id", 0, K::kHex16},
    {"device_id", 2, K::kHex16},
    {"firmware_version", 4, K::kVersion16},
    {"channels_on_board", 8, K::kU8},
};
// The version is a 4-byte read at offset 2, covering bytes 2 to 5, so the fields are packed
// without alignment.
constexpr FieldSpec kPellanHeader[] = {
    {"product_id", 0, K::kHex16},
    {"firmware_version", 2, K::kVersionBytes},
};

// board_index at offset 16 is the last byte of the 17-byte record.
constexpr FieldSpec kPcieFamilyInfo[] = {
    {"family_code", 0, K::kU8},         {"channels_on_board", 1, K::kU8},
    {"pcie_generation", 2, K::kU8},     {"pcie_lanes", 3, K::kU8},
    {"firmware_version", 4, K::kVersion16}, {"driver_version", 8, K::kVersion16},
    {"board_revision", 12, K::kLetter32},   {"board_index", 16, K::kU8},
};
constexpr FieldSpec kPellanFamilyInfo[] = {
    {"product_id", 0, K::kHex16},      {"hardware_revision", 2, K::kU8},
    {"firmware_version", 3, K::kVersionBytes}, {"video_inputs", 7, K::kU8},
    {"audio_inputs", 8, K::kU8},
};

constexpr FieldSpec kPcieVideoCaps[] = {
    {"max_input_width", 0, K::kU16},  {"max_input_height", 2, K::kU16},
    {"max_output_width", 4, K::kU16}, {"max_output_height", 6, K::kU16},
    {"pixel_format_count", 8, K::kU8}, {"interlaced_input", 9, K::kBool8},
    {"max_frame_rate", 10, K::kU8},
};
constexpr FieldSpec kPellanVideoCaps[] = {
    {"video_input_flags", 0, K::kHex32}, {"max_input_width", 4, K::kU16},
    {"max_input_height", 6, K::kU16},    {"max_frame_rate", 8, K::kU16},
};

constexpr FieldSpec kPcieStorage[] = {
    {"total_size", 0, K::kU32},    {"sector_size", 4, K::kU32},       {"page_size", 8, K::kU32},
    {"image_address", 12, K::kHex32}, {"image_size", 16, K::kU32},   {"firmware_version", 20, K::kVersion16},
    {"flags", 24, K::kHex32},
};
constexpr FieldSpec kPellanStorage[] = {
    {"total_size", 0, K::kU32},        {"sector_size", 4, K::kU32},      {"firmware_address", 8, K::kHex32},
    {"firmware_size", 12, K::kU32},    {"user_address", 16, K::kHex32},  {"user_size", 20, K::kU32},
    {"firmware_version", 24, K::kVersionBytes},
};

// The default covers the 32-bit kinds, both version kinds and the letter. A new kind of another
// width needs its own case, or the bounds test in DecodeFields would use the wrong size.
size_t FieldWidth(FieldKind kind) {
    switch (kind) {
        case K::kU8:
        case K::kBool8: return 1;
        case K::kU16:
        case K::kHex16: return 2;
        default: return 4;
    }
}

// Does no length check of its own; DecodeFields makes sure beforehand that the field lies inside
// `bytes`.
Json FieldValue(std::span<const uint8_t> bytes, const FieldSpec& field) {
    char text[32];
    switch (field.kind) {
        case K::kU8: return bytes[field.offset];
        case K::kBool8: return bytes[field.offset] != 0;
        case K::kU16: return LoadLE<uint16_t>(bytes, field.offset);
        case K::kU32: return LoadLE<uint32_t>(bytes, field.offset);
        case K::kHex16: return Hex32(LoadLE<uint16_t>(bytes, field.offset));
        case K::kHex32: return Hex32(LoadLE<uint32_t>(bytes, field.offset));
        // Major number in the upper half, minor in the lower: 0x00010005 reads "1.5".
        case K::kVersion16: {
            const uint32_t v = LoadLE<uint32_t>(bytes, field.offset);
            std::snprintf(text, sizeof text, "%u.%u", v >> 16, v & 0xFFFF);
            return text;
        }
        // One byte per part with the top byte ignored: 0x00010203 reads "1.2.3".
        case K::kVersionBytes: {
            const uint32_t v = LoadLE<uint32_t>(bytes, field.offset);
            std::snprintf(text, sizeof text, "%u.%u.%u", (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
            return text;
        }
        // 0x41 gives the string "A", but a value outside A to Z is returned as a number, so
        // readers of the JSON must accept both types.
        case K::kLetter32: {
            const uint32_t v = LoadLE<uint32_t>(bytes, field.offset);
            if (v >= 'A' && v <= 'Z') return std::string(1, static_cast<char>(v));
            return v;
        }
    }
    // Reached only for a value outside the enumeration; the field then shows as null.
    return nullptr;
}

struct NamedCode {
    uint32_t value;
    const char* name;
};

// Codes have meaning only together with the family: 0x0200 is sdi here but dvi in the PCIe table.
constexpr NamedCode kPellanVideo[] = {
    {0x0100, "hdmi"}, {0x0200, "sdi"}, {0x0300, "dvi"}, {0x0400, "component"}, {0x0500, "composite"}};
// These codes serve as whole values in SourceNames and as bit masks in AudioInputNames. Their
// order here is the order of the names listed there.
constexpr NamedCode kPellanAudio[] = {
    {ZQ_AUDIO_CAP_MIC, "mic"}, {ZQ_AUDIO_CAP_ANALOG, "analog"},
    {ZQ_AUDIO_CAP_DIGITAL, "digital"}, {ZQ_AUDIO_CAP_COMPUTER, "computer"}};
constexpr NamedCode kPcieVideo[] = {{0x0100, "hdmi"}, {0x0200, "dvi"}, {0x0300, "vga"}, {0x0400, "sdi"}};
constexpr NamedCode kPcieAudio[] = {{0x1000, "embedded"}, {0x2000, "line-in"}};

// The spans point at constant tables, so they stay valid for the life of the program. Other
// families get an empty span, and callers fall back to numbers.
std::span<const NamedCode> SourceNames(Family family, SourceKind kind) {
    if (family == Family::kPellan) {
        if (kind == SourceKind::kVideo) return kPellanVideo;
        return kPellanAudio;
    }
    if (IsPcie(family)) {
        if (kind == SourceKind::kVideo) return kPcieVideo;
        return kPcieAudio;
    }
    return {};
}

}  // namespace

Json DecodeFields(std::span<const uint8_t> bytes, std::span<const FieldSpec> fields) {
    Json out = Json::object();
    for (const FieldSpec& field : fields) {
        // A field that would run past the end is left out instead of failing, so a shorter record
        // still yields its leading fields. In 16 bytes a one-byte field at 16 is dropped; in 17 it
        // fits.
        if (field.offset + FieldWidth(field.kind) > bytes.size()) continue;
        out[field.key] = FieldValue(bytes, field);
    }
    return out;
}

// An unknown family gets an empty layout, which DecodeFields turns into an empty object.
std::span<const FieldSpec> HeaderLayout(Family family) {
    if (family == Family::kPellan) return kPellanHeader;
    if (IsPcie(family)) return kPcieHeader;
    return {};
}

std::span<const FieldSpec> FamilyInfoLayout(Family family) {
    if (family == Family::kPellan) return kPellanFamilyInfo;
    if (IsPcie(family)) return kPcieFamilyInfo;
    return {};
}

std::span<const FieldSpec> VideoCapsLayout(Family family) {
    if (family == Family::kPellan) return kPellanVideoCaps;
    if (IsPcie(family)) return kPcieVideoCaps;
    return {};
}

std::span<const FieldSpec> StorageLayout(Family family) {
    if (family == Family::kPellan) return kPellanStorage;
    if (IsPcie(family)) return kPcieStorage;
    return {};
}

size_t FamilyInfoSize(Family family) {
    // Every family but Pellan gets the PCIe size, including those for which FamilyInfoLayout is
    // empty.
    return family == Family::kPellan ? sizeof(ZQUSBCAP_CAPTURE_INFO) : sizeof(ZQCAP_ORVIK_INFO);
}

size_t EdidCapacity(Family family) {
    (void)family;
    return 256;  // every family's input stores a base block and one extension
}

// ---- signal status ---------------------------------------------------------------

VideoSignal DecodeVideoSignal(const ZQCAP_VIDEO_SIGNAL_STATUS& record) {
    // The record is packed: the single byte at 28 puts the following 32-bit values at odd offsets
    // such as 29 and 33. Reading by offset avoids depending on struct padding; the last value ends
    // at byte 54.
    const std::span<const uint8_t> b(record.bytes);
    VideoSignal s;
    s.state = LoadLE<uint32_t>(b, 0);
    s.x = LoadLE<int32_t>(b, 4);
    s.y = LoadLE<int32_t>(b, 8);
    s.width = LoadLE<int32_t>(b, 12);
    s.height = LoadLE<int32_t>(b, 16);
    s.totalWidth = LoadLE<int32_t>(b, 20);
    s.totalHeight = LoadLE<int32_t>(b, 24);
    s.interlaced = b[28] != 0;
    s.frameDuration = LoadLE<uint32_t>(b, 29);
    s.aspectX = LoadLE<int32_t>(b, 33);
    s.aspectY = LoadLE<int32_t>(b, 37);
    s.segmentedFrame = b[41] != 0;
    s.colorFormat = LoadLE<int32_t>(b, 42);
    s.quantizationRange = LoadLE<int32_t>(b, 46);
    s.saturationRange = LoadLE<int32_t>(b, 50);
    return s;
}

InputStatus DecodeInputStatus(const ZQCAP_INPUT_SPECIFIC_STATUS& record) {
    const std::span<const uint8_t> b(record.bytes);
    InputStatus s;
    // Packed as well, with the 32-bit source starting at byte 1 right after the flag.
    s.valid = b[0] != 0;
    s.videoSource = LoadLE<uint32_t>(b, 1);
    s.hdmiMode = b[5] != 0;
    s.hdcp = b[6];
    s.bitDepth = b[7];
    s.pixelEncoding = b[8];
    s.vic = b[9];
    return s;
}

AudioSignal DecodeAudioSignal(const ZQCAP_AUDIO_SIGNAL_STATUS& record) {
    const std::span<const uint8_t> b(record.bytes);
    AudioSignal s;
    s.channelValid = LoadLE<uint16_t>(b, 0);
    s.lpcm = b[2] != 0;
    s.bitsPerSample = b[3];
    s.sampleRate = LoadLE<uint32_t>(b, 4);
    return s;
}

// An unlisted state keeps its number, for example "state 2", so no information is lost.
std::string StateName(uint32_t state) {
    switch (state) {
        case 0: return "no signal";
        case 3: return "locked";
        default: return "state " + std::to_string(state);
    }
}

std::string PixelEncodingName(uint8_t encoding) {
    switch (encoding) {
        case 0: return "rgb";
        case 1: return "yuv422";
        case 2: return "yuv444";
        default: return "encoding " + std::to_string(encoding);
    }
}

// ---- input sources -----------------------------------------------------------------

std::string SourceName(Family family, SourceKind kind, uint32_t value) {
    // A linear search; an empty result means the code has no name, which SourceText, SourceJson
    // and SourceList each handle in their own way.
    for (const NamedCode& code : SourceNames(family, kind))
        if (code.value == value) return code.name;
    return {};
}

std::string SourceText(Family family, SourceKind kind, uint32_t value) {
    std::string name = SourceName(family, kind, value);
    return name.empty() ? Hex32(value) : name;
}

Json SourceJson(Family family, SourceKind kind, uint32_t value) {
    const std::string name = SourceName(family, kind, value);
    // The number is always present and the name is null for an unnamed code, so a script can rely
    // on "value".
    return Json{{"value", value}, {"name", name.empty() ? Json(nullptr) : Json(name)}};
}

// Tries the family's names first, then a number, and accepts the result only if `valid` contains
// it. A known name for an input this channel lacks is therefore refused like an unknown one.
std::optional<uint32_t> ParseSource(Family family, SourceKind kind, std::string_view text,
                                    std::span<const uint32_t> valid) {
    std::optional<uint32_t> value;
    const std::string wanted = Lower(text);
    // Only the typed text is lowered, so the names in the tables must be lower case to be found.
    for (const NamedCode& code : SourceNames(family, kind))
        if (wanted == code.name) value = code.value;
    if (!value) {
        const auto number = ParseInteger(text);
        // The range is checked before narrowing; otherwise 4294967296 would wrap to 0 and could
        // match a different source.
        if (number && *number >= 0 && *number <= UINT32_MAX) value = static_cast<uint32_t>(*number);
    }
    if (!value) return std::nullopt;
    for (uint32_t v : valid)
        if (v == *value) return value;
    return std::nullopt;
}

std::string SourceList(Family family, SourceKind kind, std::span<const uint32_t> valid) {
    std::string list;
    for (uint32_t v : valid) {
        if (!list.empty()) list += ", ";
        const std::string name = SourceName(family, kind, v);
        list += name.empty() ? Hex32(v) : name + " (" + Hex32(v) + ")";
    }
    // An empty list reads "none", so a message built from it never ends in a blank.
    return list.empty() ? "none" : list;
}

std::vector<std::string> AudioInputNames(uint32_t inputFlags) {
    std::vector<std::string> names;
    // A bit without a table entry is skipped silently, and no bits set gives an empty list.
    for (const NamedCode& code : kPellanAudio)
        if (inputFlags & code.value) names.emplace_back(code.name);
    return names;
}

}  // namespace zqctl
