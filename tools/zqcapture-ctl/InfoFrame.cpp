/*
 * Turns captured HDMI packets into JSON and that JSON into text, and translates between slot names
 * and numbers. DecodeInfoFrame checks the header, length and checksum first, then hands the
 * payload to the field decoder for its type. The decoders read through PB, which yields zero past
 * the end, so a short payload gives default values instead of an error. PrintInfoFrame works only
 * from the finished document and depends on which keys DecodeInfoFrame left out.
 */
#include "InfoFrame.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "Common.h"
#include "Edid.h"

namespace zqctl {
namespace {

using Bytes = std::span<const uint8_t>;

// A name's position is its slot number, so reordering the entries would change which slot a
// command addresses.
constexpr std::array<std::string_view, 12> kSlots = {"avi",   "audio", "spd",   "mpeg",  "vendor", "hdr",
                                                     "acp",   "isrc1", "isrc2", "gamut", "vbi",    "reserved"};

// Types with the top bit set are InfoFrames; the lower ones are other data island packets, which
// DecodeInfoFrame treats differently.
const char* TypeName(uint8_t type) {
    switch (type) {
        case 0x81: return "vendor-specific";
        case 0x82: return "AVI";
        case 0x83: return "source product description";
        case 0x84: return "audio";
        case 0x85: return "MPEG source";
        case 0x86: return "NTSC VBI";
        case 0x87: return "dynamic range and mastering";
        case 0x04: return "audio content protection";
        case 0x05: return "ISRC1";
        case 0x06: return "ISRC2";
        case 0x0A: return "gamut metadata";
        default: return "unknown";
    }
}

template <size_t N>
Json Pick(const std::array<const char*, N>& names, unsigned index) {
    // Covers both an index past the table and a gap inside it. Tables declared longer than their
    // initializer end in null entries, so these too come out as "reserved 3" and the like.
    if (index < N && names[index] != nullptr) return names[index];
    return "reserved " + std::to_string(index);
}

// PB n is payload byte n - 1.
uint8_t PB(Bytes payload, size_t n) { return n >= 1 && n <= payload.size() ? payload[n - 1] : 0; }

// Most keys are present whatever the payload holds; extended_colorimetry and content_type appear
// only when other bits give them meaning.
Json DecodeAvi(Bytes p, unsigned version) {
    static constexpr std::array<const char*, 8> kEncodings = {"rgb", "yuv422", "yuv444", "yuv420",
                                                              nullptr, nullptr, nullptr, "idodefined"};
    static constexpr std::array<const char*, 4> kScan = {"none", "overscan", "underscan", nullptr};
    static constexpr std::array<const char*, 4> kColorimetry = {"none", "bt601", "bt709", "extended"};
    static constexpr std::array<const char*, 4> kPictureAspect = {"none", "4:3", "16:9", nullptr};
    static constexpr std::array<const char*, 8> kExtended = {"xvycc601", "xvycc709", "sycc601", "opycc601",
                                                             "oprgb",    "bt2020cycc", "bt2020", "additional"};
    static constexpr std::array<const char*, 4> kRgbRange = {"default", "limited", "full", nullptr};
    static constexpr std::array<const char*, 4> kYccRange = {"limited", "full", nullptr, nullptr};
    static constexpr std::array<const char*, 4> kContent = {"graphics", "photo", "cinema", "game"};
    Json d;
    // Version 3 widened this field from two bits to three. A first byte of 0xE0 gives 7 in version
    // 3, but 3 (yuv420) in version 2.
    const unsigned encoding = version >= 3 ? (PB(p, 1) >> 5) & 7u : (PB(p, 1) >> 5) & 3u;
    d["pixel_encoding"] = Pick(kEncodings, encoding);
    d["active_format_present"] = (PB(p, 1) & 0x10) != 0;
    d["scan"] = Pick(kScan, PB(p, 1) & 3u);
    d["colorimetry"] = Pick(kColorimetry, PB(p, 2) >> 6);
    // The extended field counts only when the two-bit colorimetry is 3. For example, second byte
    // 0xC0 and third byte 0x60 give index 6, bt2020.
    if ((PB(p, 2) >> 6) == 3) d["extended_colorimetry"] = Pick(kExtended, (PB(p, 3) >> 4) & 7u);
    d["picture_aspect"] = Pick(kPictureAspect, (PB(p, 2) >> 4) & 3u);
    // Only codes 8 to 11 are given names; the others are passed on as plain numbers.
    const unsigned afd = PB(p, 2) & 0xFu;
    d["active_format"] = afd == 8 ? Json("same as picture") : afd == 9 ? Json("4:3") : afd == 10 ? Json("16:9")
                         : afd == 11 ? Json("14:9") : Json(afd);
    d["it_content"] = (PB(p, 3) & 0x80) != 0;
    d["rgb_quantization"] = Pick(kRgbRange, (PB(p, 3) >> 2) & 3u);
    d["scaling"] = PB(p, 3) & 3u;
    // Before version 3 the code has seven bits and the top bit is dropped: 0x90 is 144 in version
    // 3 but 16 in version 2.
    const unsigned vic = version >= 3 ? PB(p, 4) : PB(p, 4) & 0x7Fu;
    d["vic"] = vic;
    const std::string name = VicName(vic);
    // A code without a name gives null, so the key is there either way.
    d["vic_name"] = name.empty() ? Json(nullptr) : Json(name);
    d["ycc_quantization"] = Pick(kYccRange, PB(p, 5) >> 6);
    // The content type is qualified by the IT content bit reported above and is left out when that
    // bit is clear.
    if (PB(p, 3) & 0x80) d["content_type"] = Pick(kContent, (PB(p, 5) >> 4) & 3u);
    // Stored as the number of repeats, reported as how often each pixel is sent: 0 becomes 1.
    d["pixel_repetition"] = (PB(p, 5) & 0xFu) + 1u;
    return d;
}

// In several fields zero means that the audio stream itself carries the value, which is reported
// as "from stream" instead of a number.
Json DecodeAudio(Bytes p) {
    static constexpr std::array<const char*, 16> kCoding = {
        "from stream", "lpcm", "ac-3", "mpeg-1", "mp3", "mpeg-2", "aac lc", "dts",
        "atrac", "dsd", "e-ac-3", "dts-hd", "mat", "dst", "wma pro", "extended"};
    static constexpr std::array<unsigned, 8> kRates = {0, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    static constexpr std::array<unsigned, 4> kSizes = {0, 16, 20, 24};
    Json d;
    d["coding"] = Pick(kCoding, PB(p, 1) >> 4);
    const unsigned cc = PB(p, 1) & 7u;
    // The field holds the channel count less one, so 1 means two channels and 7 means eight.
    d["channels"] = cc == 0 ? Json("from stream") : Json(cc + 1);
    // The masks match the table sizes, so neither lookup can run past its end. A second byte of
    // 0x0D gives rate index 3, 48000, and size index 1, 16 bits.
    const unsigned rate = kRates[(PB(p, 2) >> 2) & 7u];
    d["sample_rate"] = rate == 0 ? Json("from stream") : Json(rate);
    const unsigned size = kSizes[PB(p, 2) & 3u];
    d["sample_size"] = size == 0 ? Json("from stream") : Json(size);
    d["channel_allocation"] = PB(p, 4);
    d["level_shift_db"] = (PB(p, 5) >> 3) & 0xFu;
    d["downmix_inhibit"] = (PB(p, 5) & 0x80) != 0;
    return d;
}

// `first` counts from 1, as PB does. Text ends at the first zero byte or after `count` bytes, and
// trailing spaces used as padding are removed. Since the bytes come from the connected source,
// they pass through Printable before anyone shows them.
std::string Text(Bytes p, size_t first, size_t count) {
    std::string text;
    for (size_t n = first; n < first + count; ++n) {
        const uint8_t c = PB(p, n);
        if (c == 0) break;
        text += static_cast<char>(c);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return Printable(text);
}

// The fields lie back to back: vendor in bytes 1 to 8, product in 9 to 24, source type in 25.
Json DecodeSpd(Bytes p) {
    static constexpr std::array<const char*, 14> kSources = {
        "unknown", "digital stb", "dvd player", "d-vhs", "hdd recorder", "dvc", "dsc", "video cd",
        "game", "pc", "blu-ray", "super audio cd", "hd dvd", "pmp"};
    return Json{{"vendor", Text(p, 1, 8)}, {"product", Text(p, 9, 16)}, {"source", Pick(kSources, PB(p, 25))}};
}

Json DecodeVendor(Bytes p) {
    // The identifier is sent lowest byte first: 03 0C 00 becomes 0x000C03, the value tested below.
    // For an unknown identifier, the result holds nothing but the number.
    const unsigned oui = PB(p, 1) | (unsigned{PB(p, 2)} << 8) | (unsigned{PB(p, 3)} << 16);
    char text[16];
    std::snprintf(text, sizeof text, "%06x", oui);
    Json d{{"oui", text}};
    if (oui == 0x000C03) {
        static constexpr std::array<const char*, 8> kFormats = {"none", "extended resolution", "3d"};
        static constexpr std::array<const char*, 5> kHdmiVics = {nullptr, "3840x2160p30", "3840x2160p25",
                                                                 "3840x2160p24", "4096x2160p24"};
        static constexpr std::array<const char*, 16> k3d = {"frame packing", "field alternative", "line alternative",
                                                             "side-by-side full", "l + depth", "l + depth + graphics",
                                                             "top-and-bottom", nullptr, "side-by-side half"};
        d["name"] = "HDMI";
        // The top three bits decide what the next byte means. With 0x20 the format is 1 and byte 5
        // is a video code, where 1 gives 3840x2160p30. With 0x40 the format is 2 and the upper
        // half of byte 5 is the 3D structure, where 0x80 gives side-by-side half.
        const unsigned format = PB(p, 4) >> 5;
        d["video_format"] = Pick(kFormats, format);
        if (format == 1) d["hdmi_vic"] = Pick(kHdmiVics, PB(p, 5));
        if (format == 2) d["structure_3d"] = Pick(k3d, PB(p, 5) >> 4);
    } else if (oui == 0xC45DD8) {
        d["name"] = "HDMI Forum";
        d["version"] = PB(p, 4);
    }
    return d;
}

Json DecodeDrm(Bytes p) {
    static constexpr std::array<const char*, 8> kEotf = {"sdr", "hdr_gamma", "pq", "hlg"};
    // Two-byte values are sent low byte first; `n` is the position of the low byte.
    auto u16 = [&](size_t n) { return unsigned{PB(p, n)} | (unsigned{PB(p, n + 1)} << 8); };
    Json d;
    d["eotf"] = Pick(kEotf, PB(p, 1) & 7u);
    d["metadata_id"] = PB(p, 2) & 7u;
    Json primaries = Json::array();
    // Each primary takes four bytes, x then y, so the three start at bytes 3, 7 and 11, and the
    // white point follows at 15. Coordinates count in steps of 0.00002: bytes 48 8A make 35400, or
    // 0.708.
    for (size_t i = 0; i < 3; ++i) primaries.push_back(Json::array({u16(3 + 4 * i) * 0.00002, u16(5 + 4 * i) * 0.00002}));
    d["display_primaries"] = primaries;
    d["white_point"] = Json::array({u16(15) * 0.00002, u16(17) * 0.00002});
    d["max_mastering_luminance"] = u16(19);
    // Unlike the maximum, which is in whole units, the minimum counts in steps of 0.0001, so 50
    // becomes 0.005.
    d["min_mastering_luminance"] = u16(21) * 0.0001;
    d["max_cll"] = u16(23);
    d["max_fall"] = u16(25);
    return d;
}

}  // namespace

std::string_view InfoFrameSlotName(unsigned slot) { return slot < kSlots.size() ? kSlots[slot] : "?"; }

// Accepts a slot name in any letter case, the short forms "ms" and "vs", or a number from 0 to 11.
// Names are tried first, and anything else gives nullopt.
std::optional<unsigned> ParseInfoFrameSlot(std::string_view text) {
    const std::string wanted = Lower(text);
    for (unsigned i = 0; i < kSlots.size(); ++i)
        if (wanted == kSlots[i]) return i;
    if (wanted == "ms") return 3u;
    if (wanted == "vs") return 4u;
    const auto number = ParseInteger(text);
    // The range is checked while the number is still signed, since a cast would turn a negative
    // into a large slot number.
    if (number && *number >= 0 && *number < static_cast<int64_t>(kSlots.size())) return static_cast<unsigned>(*number);
    return std::nullopt;
}

std::string InfoFrameSlotList() {
    std::string list;
    for (unsigned i = 0; i < kSlots.size(); ++i) {
        if (!list.empty()) list += ", ";
        list += std::to_string(i) + " " + std::string(kSlots[i]);
    }
    return list;
}

// The document grows as checks pass, and each early return leaves out the keys that could not be
// determined. With `decode` false, the header and checksum results are still there and only
// "fields" is missing.
Json DecodeInfoFrame(Bytes packet, bool decode) {
    Json doc;
    doc["bytes"] = Hex(packet);
    // Header bytes a short packet lacks read as zero.
    const auto headerByte = [packet](size_t i) -> uint8_t { return i < packet.size() ? packet[i] : 0; };
    // Only the low five bits of the third byte count as length, so it is at most 31 here.
    const uint8_t type = headerByte(0), version = headerByte(1), length = headerByte(2) & 0x1F;
    // Also true for a packet of no bytes at all, which is therefore reported as empty.
    const bool empty = std::all_of(packet.begin(), packet.end(), [](uint8_t b) { return b == 0; });
    doc["empty"] = empty;
    if (empty) return doc;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", type);
    doc["type"] = text;
    doc["type_name"] = TypeName(type);
    doc["version"] = version;
    const bool infoFrame = (type & 0x80) != 0;
    if (!infoFrame) {
        // Data island packets other than InfoFrames carry no length or checksum.
        doc["checksum_ok"] = nullptr;
        return doc;
    }
    doc["length"] = length;
    // Has to come before the subtraction below, which is unsigned and would wrap to a huge value
    // for a packet shorter than the header.
    if (packet.size() < kInfoFrameHeaderSize) {
        doc["checksum_ok"] = false;
        doc["problem"] = "the packet's " + std::to_string(packet.size()) + " bytes hold no whole header";
        return doc;
    }
    const size_t room = std::min(packet.size() - kInfoFrameHeaderSize, kInfoFrameMaxPayload);
    // Guards the checksum loop and the subspan below, which both trust `length`. If the header
    // announces 13 bytes and only 10 follow it, the packet is reported as a problem and not read
    // further.
    if (length > room) {
        doc["checksum_ok"] = false;
        doc["problem"] = "length " + std::to_string(length) + " exceeds the " + std::to_string(room) +
                         " payload bytes a packet holds";
        return doc;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kInfoFrameHeaderSize + length; ++i) sum += packet[i];
    // The header, checksum byte included, and the payload must add up to a multiple of 256: a sum
    // of 0x300 passes, 0x301 does not. Bytes after the announced length are not counted. A wrong
    // sum is recorded, but the fields are still decoded.
    doc["checksum_ok"] = (sum & 0xFF) == 0;
    if (!decode) return doc;
    // Cut to the announced length, so bytes behind it cannot be taken for fields.
    const Bytes payload = packet.subspan(kInfoFrameHeaderSize, length);
    switch (type) {
        case 0x82: doc["fields"] = DecodeAvi(payload, version); break;
        case 0x84: doc["fields"] = DecodeAudio(payload); break;
        case 0x83: doc["fields"] = DecodeSpd(payload); break;
        case 0x81: doc["fields"] = DecodeVendor(payload); break;
        case 0x87: doc["fields"] = DecodeDrm(payload); break;
        default: break;
    }
    return doc;
}

// Expects a document from DecodeInfoFrame. "empty" is tested first because an empty packet's
// document has no type, version or checksum to print.
void PrintInfoFrame(std::ostream& out, const Json& doc) {
    if (doc["empty"].get<bool>()) {
        out << "no packet\n";
        return;
    }
    out << "type:     " << doc["type"].get<std::string>() << " " << doc["type_name"].get<std::string>() << ", version "
        << doc["version"].get<unsigned>();
    if (doc.contains("length")) out << ", length " << doc["length"].get<unsigned>();
    out << '\n';
    // Null marks a packet type that has no checksum, which is different from one that failed.
    if (doc["checksum_ok"].is_null())
        out << "checksum: none in this packet type\n";
    else
        out << "checksum: " << (doc["checksum_ok"].get<bool>() ? "ok" : "WRONG") << '\n';
    if (doc.contains("problem")) out << "problem:  " << doc["problem"].get<std::string>() << '\n';
    out << "bytes:    " << doc["bytes"].get<std::string>() << '\n';
    if (!doc.contains("fields")) return;
    for (const auto& [key, value] : doc["fields"].items()) {
        std::string name = key;
        for (char& c : name)
            if (c == '_') c = ' ';
        // Strings are printed without JSON quotes; numbers, booleans, arrays and null appear in
        // their JSON form.
        out << "  " << name << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
    }
}

}  // namespace zqctl
