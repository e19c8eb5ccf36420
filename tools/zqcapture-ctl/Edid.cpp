/*
 * Checks EDID bytes, decodes them into a JSON document and prints that document as text.
 * DecodeEdid reads the base block and passes each CTA-861 extension to CtaBlock, which cuts out
 * the data blocks and lets DataBlock choose a decoder by tag. Decoding notes problems and carries
 * on, so a damaged EDID can still be shown, while EdidProblem stops at the first fault. Printing
 * works from the JSON alone, so a key renamed in a decoder must be renamed in the printers too.
 * The block and timing decoders rely on whole 128-byte blocks and 18-byte descriptors; the data
 * block decoders test the payload length themselves.
 */
#include "Edid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "Common.h"

namespace zqctl {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// A good block sums to 0 modulo 256, because its last byte is chosen to make it so: if the first
// 127 bytes sum to 0x1F0, a checksum byte of 0x10 brings the total to 0x200.
unsigned BlockSum(Bytes block) {
    unsigned sum = 0;
    for (uint8_t b : block) sum += b;
    return sum & 0xFF;
}

// The size test comes first, so shorter input yields false instead of being read past its end.
bool HasHeader(Bytes bytes) { return bytes.size() >= 8 && std::equal(kHeader.begin(), kHeader.end(), bytes.begin()); }

// Longer text is cut at 127 characters. The values pass through C varargs, so each must match its
// conversion exactly, such as %zu for a size_t.
std::string Format(const char* format, auto... values) {
    char text[128];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// ---- base block pieces ----------------------------------------------------------

std::string Manufacturer(Bytes b) {
    // This field is big-endian, unlike the product code and serial number. It packs three 5-bit
    // letters with 1 for A: bytes 04 43 give 0x0443, which splits into 1, 2, 3 and reads "ABC".
    // Values outside 1 to 26 print as a question mark.
    const unsigned id = (unsigned{b[8]} << 8) | b[9];
    std::string text;
    for (int shift : {10, 5, 0}) {
        const unsigned letter = (id >> shift) & 0x1F;
        text += (letter >= 1 && letter <= 26) ? static_cast<char>('A' + letter - 1) : '?';
    }
    return text;
}

// Descriptor text: up to 13 bytes, ended by a line feed, padded with blanks.
std::string DescriptorText(Bytes d) {
    std::string text;
    // The first five bytes are the descriptor's own header, so the text starts at byte 5.
    for (size_t i = 5; i < 18 && d[i] != 0x0A; ++i) text += static_cast<char>(d[i]);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return Printable(text);
}

// byte is an offset into the base block, and bit counts from 0 for the lowest.
struct EstablishedTiming {
    size_t byte;
    int bit;
    const char* name;
};

// The order here is the order of the output. A byte 35 of 0x21 has bits 5 and 0 set and lists
// 640x480@60 and 800x600@60.
constexpr EstablishedTiming kEstablished[] = {
    {35, 7, "720x400@70"},   {35, 6, "720x400@88"},   {35, 5, "640x480@60"},   {35, 4, "640x480@67"},
    {35, 3, "640x480@72"},   {35, 2, "640x480@75"},   {35, 1, "800x600@56"},   {35, 0, "800x600@60"},
    {36, 7, "800x600@72"},   {36, 6, "800x600@75"},   {36, 5, "832x624@75"},   {36, 4, "1024x768i@87"},
    {36, 3, "1024x768@60"},  {36, 2, "1024x768@70"},  {36, 1, "1024x768@75"},  {36, 0, "1280x1024@75"},
    {37, 7, "1152x870@75"},
};

Json EstablishedTimings(Bytes b) {
    Json list = Json::array();
    for (const EstablishedTiming& t : kEstablished)
        if (b[t.byte] & (1u << t.bit)) list.push_back(t.name);
    return list;
}

Json StandardTimings(Bytes b, unsigned revision) {
    Json list = Json::array();
    // Eight entries of two bytes each, ending just before the first descriptor at byte 54.
    for (size_t i = 38; i < 54; i += 2) {
        // 01 01 marks an unused entry, and a zero first byte is no valid width.
        if ((b[i] == 0x01 && b[i + 1] == 0x01) || b[i] == 0x00) continue;
        // Bytes D1 C0 give (209 + 31) * 8 = 1920 wide, ratio code 3 for 16:9 and so 1080 high, and
        // a rate field of 0 for 60 Hz: "1920x1080@60". Multiplying before dividing keeps the
        // height from losing more than the final fraction.
        const unsigned width = (b[i] + 31u) * 8u;
        const unsigned ratio = b[i + 1] >> 6;
        unsigned height = 0;
        switch (ratio) {
            // Code 0 changed its meaning: 16:10 from revision 3 on, square before that.
            case 0: height = revision >= 3 ? width * 10 / 16 : width; break;
            case 1: height = width * 3 / 4; break;
            case 2: height = width * 4 / 5; break;
            default: height = width * 9 / 16; break;
        }
        list.push_back(Format("%ux%u@%u", width, height, (b[i + 1] & 0x3Fu) + 60u));
    }
    return list;
}

// Needs 18 bytes with a nonzero pixel clock; both callers test the first two bytes, because a zero
// clock marks something other than a timing.
Json DetailedTiming(Bytes d) {
    const unsigned clock10kHz = d[0] | (unsigned{d[1]} << 8);
    // Sizes are 12 bits wide, with the low byte on its own and the high four bits sharing a byte
    // with the blanking. Bytes 80 18 71 at offsets 2 to 4 give 0x780 = 1920 active and 0x118 = 280
    // blank.
    const unsigned hActive = d[2] | ((d[4] & 0xF0u) << 4);
    const unsigned hBlank = d[3] | ((d[4] & 0x0Fu) << 8);
    const unsigned vActive = d[5] | ((d[7] & 0xF0u) << 4);
    const unsigned vBlank = d[6] | ((d[7] & 0x0Fu) << 8);
    // Byte 11 holds the top two bits of all four sync values. The horizontal ones become 10 bits
    // wide and the vertical ones 6 bits, which is why the shifts differ.
    const unsigned hSyncOffset = d[8] | ((d[11] & 0xC0u) << 2);
    const unsigned hSyncWidth = d[9] | ((d[11] & 0x30u) << 4);
    const unsigned vSyncOffset = (d[10] >> 4) | ((d[11] & 0x0Cu) << 2);
    const unsigned vSyncWidth = (d[10] & 0x0Fu) | ((d[11] & 0x03u) << 4);
    const bool interlaced = (d[17] & 0x80) != 0;
    const double pixels = double(hActive + hBlank) * double(vActive + vBlank);
    // Clock over total pixels: 14850 * 10000 / (2200 * 1125) = 60.00. The guard covers a
    // descriptor whose totals are zero, which would otherwise divide by zero.
    const double fieldRate = pixels > 0 ? clock10kHz * 10000.0 / pixels : 0.0;
    // An interlaced descriptor counts the lines of one field, so 540 becomes 1080. The rate and
    // v_total stay per field.
    const unsigned height = interlaced ? vActive * 2 : vActive;
    Json t;
    t["name"] = Format("%ux%u%c%.2f", hActive, height, interlaced ? 'i' : 'p', fieldRate);
    t["pixel_clock_mhz"] = clock10kHz / 100.0;
    t["width"] = hActive;
    t["height"] = height;
    t["interlaced"] = interlaced;
    t["refresh_hz"] = std::round(fieldRate * 100.0) / 100.0;
    t["h_total"] = hActive + hBlank;
    t["v_total"] = vActive + vBlank;
    t["h_sync"] = Json{{"offset", hSyncOffset}, {"width", hSyncWidth}};
    t["v_sync"] = Json{{"offset", vSyncOffset}, {"width", vSyncWidth}};
    t["image_size_mm"] = Json::array({d[12] | ((d[14] & 0xF0u) << 4), d[13] | ((d[14] & 0x0Fu) << 8)});
    return t;
}

Json RangeLimits(Bytes d, unsigned revision) {
    unsigned vMin = d[5], vMax = d[6], hMin = d[7], hMax = d[8];
    // From revision 4, byte 4 holds flags that extend the one-byte limits by 255. Code 2 raises
    // only the maximum and code 3 both ends: a vertical maximum of 45 with code 2 means 300 Hz.
    // Earlier revisions use the bytes as they stand.
    if (revision >= 4) {
        const unsigned v = d[4] & 3u, h = (d[4] >> 2) & 3u;
        if (v & 2u) vMax += 255;
        if (v == 3u) vMin += 255;
        if (h & 2u) hMax += 255;
        if (h == 3u) hMin += 255;
    }
    return Json{{"vertical_hz", Json::array({vMin, vMax})},
                {"horizontal_khz", Json::array({hMin, hMax})},
                {"max_pixel_clock_mhz", d[9] * 10u}};
}

// Needs the whole 128-byte block. It checks neither header nor checksum, so that DecodeEdid can
// show the contents of a bad block and report the faults beside them.
Json BaseBlock(Bytes b) {
    Json base;
    const unsigned revision = b[19];
    base["manufacturer"] = Manufacturer(b);
    base["product_code"] = b[10] | (unsigned{b[11]} << 8);
    base["serial_number"] = LoadLE<uint32_t>(b, 12);
    // A week of 0xFF says that the year is a model year. Exactly one of "year" and "model_year" is
    // set, and PrintEdid relies on that to choose its line.
    if (b[16] == 0xFF) {
        base["model_year"] = b[17] + 1990;
    } else {
        base["week"] = b[16];
        base["year"] = b[17] + 1990;
    }
    base["version"] = Format("%u.%u", unsigned{b[18]}, revision);
    base["digital"] = (b[20] & 0x80) != 0;
    base["screen_size_cm"] = Json::array({b[21], b[22]});
    // The stored value is gamma times 100 less 100, so 120 means 2.20; 0xFF means that no gamma is
    // given here.
    base["gamma"] = b[23] == 0xFF ? Json(nullptr) : Json((b[23] + 100) / 100.0);
    base["established_timings"] = EstablishedTimings(b);
    base["standard_timings"] = StandardTimings(b, revision);
    Json timings = Json::array();
    Json strings = Json::array();
    // Four slots of 18 bytes, at 54, 72, 90 and 108.
    for (size_t offset = 54; offset < 126; offset += 18) {
        const Bytes d = b.subspan(offset, 18);
        // The first two bytes are the pixel clock. Nonzero means a detailed timing; zero means
        // another kind of descriptor, with its tag in byte 3.
        if (d[0] != 0 || d[1] != 0) {
            timings.push_back(DetailedTiming(d));
            continue;
        }
        switch (d[3]) {
            case 0xFC: base["display_name"] = DescriptorText(d); break;
            case 0xFF: base["display_serial"] = DescriptorText(d); break;
            // Text descriptors are collected, whereas a repeated name, serial or range descriptor
            // replaces the earlier one.
            case 0xFE: strings.push_back(DescriptorText(d)); break;
            case 0xFD: base["range_limits"] = RangeLimits(d, revision); break;
            default: break;
        }
    }
    // The first timing in slot order counts as preferred. It also stays in "detailed_timings", so
    // a reader of both sees it twice.
    base["preferred_timing"] = timings.empty() ? Json(nullptr) : timings.front();
    base["detailed_timings"] = timings;
    if (!strings.empty()) base["text"] = strings;
    base["extension_count"] = b[126];
    return base;
}

// ---- CTA-861 ----------------------------------------------------------------------

struct VicEntry {
    unsigned vic, width, height;
    char scan;
    unsigned rate;
};

// A selection of the codes, not all of them; VicName returns an empty string for the rest. Some
// codes share a name, such as 2 and 3, because the name leaves out the aspect ratio. Interlaced
// entries give the height of the full frame.
constexpr VicEntry kVics[] = {
    {1, 640, 480, 'p', 60},     {2, 720, 480, 'p', 60},     {3, 720, 480, 'p', 60},     {4, 1280, 720, 'p', 60},
    {5, 1920, 1080, 'i', 60},   {16, 1920, 1080, 'p', 60},  {17, 720, 576, 'p', 50},    {18, 720, 576, 'p', 50},
    {19, 1280, 720, 'p', 50},   {20, 1920, 1080, 'i', 50},  {31, 1920, 1080, 'p', 50},  {32, 1920, 1080, 'p', 24},
    {33, 1920, 1080, 'p', 25},  {34, 1920, 1080, 'p', 30},  {60, 1280, 720, 'p', 24},   {61, 1280, 720, 'p', 25},
    {62, 1280, 720, 'p', 30},   {63, 1920, 1080, 'p', 120}, {64, 1920, 1080, 'p', 100}, {93, 3840, 2160, 'p', 24},
    {94, 3840, 2160, 'p', 25},  {95, 3840, 2160, 'p', 30},  {96, 3840, 2160, 'p', 50},  {97, 3840, 2160, 'p', 60},
    {98, 4096, 2160, 'p', 24},  {99, 4096, 2160, 'p', 25},  {100, 4096, 2160, 'p', 30}, {101, 4096, 2160, 'p', 50},
    {102, 4096, 2160, 'p', 60}, {117, 3840, 2160, 'p', 100}, {118, 3840, 2160, 'p', 120},
};

const char* AudioFormatName(unsigned code) {
    static constexpr const char* kNames[] = {"reserved", "LPCM",  "AC-3",   "MPEG-1", "MP3",     "MPEG-2",
                                             "AAC LC",   "DTS",   "ATRAC",  "DSD",    "E-AC-3",  "DTS-HD",
                                             "MAT",      "DST",   "WMA Pro", "extended"};
    // The mask matches the 16 names, so no code can index past the table.
    return kNames[code & 0xF];
}

Json AudioBlock(Bytes p) {
    static constexpr unsigned kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    Json list = Json::array();
    // Descriptors are three bytes long, and a shorter remainder at the end is ignored. Bytes 09 07
    // 07 give format 1 (LPCM), 2 channels, the rates 32000, 44100 and 48000, and 16, 20 and 24
    // bits.
    for (size_t i = 0; i + 3 <= p.size(); i += 3) {
        const unsigned format = (p[i] >> 3) & 0xF;
        Json sad;
        sad["format"] = AudioFormatName(format);
        sad["channels"] = (p[i] & 7u) + 1u;
        Json rates = Json::array();
        for (int bit = 0; bit < 7; ++bit)
            if (p[i + 1] & (1u << bit)) rates.push_back(kRates[bit]);
        sad["sample_rates"] = rates;
        // The third byte depends on the format: sample size flags for LPCM, the bit rate in units
        // of 8 kbps for formats 2 to 8, so 80 means 640. For the other formats it is left out.
        if (format == 1) {
            Json sizes = Json::array();
            for (int bit = 0; bit < 3; ++bit)
                if (p[i + 2] & (1u << bit)) sizes.push_back(16 + 4 * bit);
            sad["bits_per_sample"] = sizes;
        } else if (format >= 2 && format <= 8) {
            sad["max_bitrate_kbps"] = p[i + 2] * 8u;
        }
        list.push_back(sad);
    }
    return list;
}

Json VideoBlock(Bytes p) {
    Json list = Json::array();
    for (uint8_t code : p) {
        // Codes 129 to 192 carry VICs 1 to 64 with the native flag.
        const bool native = code >= 129 && code <= 192;
        // Code 144 is VIC 16 with the native flag. Codes above 192 are VICs in their own right and
        // must keep their high bit.
        const unsigned vic = native ? code & 0x7Fu : code;
        Json svd{{"vic", vic}, {"native", native}};
        const std::string name = VicName(vic);
        // A null name marks a VIC the table lacks; the printer then shows the number alone.
        svd["name"] = name.empty() ? Json(nullptr) : Json(name);
        list.push_back(svd);
    }
    return list;
}

Json SpeakerBlock(Bytes p) {
    static constexpr const char* kFirst[] = {"FL/FR", "LFE", "FC", "RL/RR", "RC", "FLC/FRC", "RLC/RRC", "FLW/FRW"};
    static constexpr const char* kSecond[] = {"FLH/FRH", "TC", "FCH"};
    Json list = Json::array();
    if (p.size() >= 1)
        for (int bit = 0; bit < 8; ++bit)
            if (p[0] & (1u << bit)) list.push_back(kFirst[bit]);
    if (p.size() >= 2)
        for (int bit = 0; bit < 3; ++bit)
            if (p[1] & (1u << bit)) list.push_back(kSecond[bit]);
    return list;
}

// The payload still starts with the three identifier bytes, so the fields begin at p[3]. Blocks
// may end early, and each field is added only if its byte exists: a missing key means not stated,
// not false.
Json HdmiVsdb(Bytes p) {
    Json v{{"name", "HDMI 1.4 vendor block"}};
    if (p.size() >= 5) v["physical_address"] = Format("%u.%u.%u.%u", p[3] >> 4, p[3] & 0xFu, p[4] >> 4, p[4] & 0xFu);
    if (p.size() >= 6) {
        Json flags = Json::array();
        if (p[5] & 0x80) flags.push_back("supports_ai");
        if (p[5] & 0x40) flags.push_back("deep_color_48");
        if (p[5] & 0x20) flags.push_back("deep_color_36");
        if (p[5] & 0x10) flags.push_back("deep_color_30");
        if (p[5] & 0x08) flags.push_back("deep_color_y444");
        if (p[5] & 0x01) flags.push_back("dvi_dual");
        v["flags"] = flags;
    }
    // Counted in steps of 5 MHz, so 60 means 300 MHz. Zero carries no limit and is left out.
    if (p.size() >= 7 && p[6] != 0) v["max_tmds_clock_mhz"] = p[6] * 5u;
    return v;
}

// Follows the same rule as HdmiVsdb: fields start after the identifier and appear only when the
// payload reaches them.
Json HdmiForumVsdb(Bytes p) {
    Json v{{"name", "HDMI Forum vendor block"}};
    if (p.size() >= 4) v["version"] = p[3];
    if (p.size() >= 5) v["max_tmds_character_rate_mhz"] = p[4] * 5u;
    if (p.size() >= 6) {
        Json flags = Json::array();
        if (p[5] & 0x80) flags.push_back("scdc_present");
        if (p[5] & 0x40) flags.push_back("read_request");
        if (p[5] & 0x08) flags.push_back("scrambling_below_340mcsc");
        if (p[5] & 0x04) flags.push_back("independent_view");
        if (p[5] & 0x02) flags.push_back("dual_view");
        if (p[5] & 0x01) flags.push_back("3d_osd_disparity");
        v["flags"] = flags;
    }
    if (p.size() >= 7) {
        Json deep = Json::array();
        if (p[6] & 0x01) deep.push_back(30);
        if (p[6] & 0x02) deep.push_back(36);
        if (p[6] & 0x04) deep.push_back(48);
        v["deep_color_420_bits"] = deep;
        // This is the code from the high four bits, not a rate in bits per second.
        v["max_frl_rate"] = p[6] >> 4;
    }
    return v;
}

Json VendorBlock(Bytes p) {
    if (p.size() < 3) return Json{{"name", "vendor block"}, {"malformed", true}};
    // The identifier is stored low byte first: 03 0C 00 becomes 0x000C03. It is written to the
    // result for every vendor, so an unknown block can still be identified.
    const unsigned oui = p[0] | (unsigned{p[1]} << 8) | (unsigned{p[2]} << 16);
    Json v;
    if (oui == 0x000C03)
        v = HdmiVsdb(p);
    else if (oui == 0xC45DD8)
        v = HdmiForumVsdb(p);
    else
        v = Json{{"name", "vendor block"}};
    v["oui"] = Format("%06x", oui);
    return v;
}

Json HdrStaticBlock(Bytes p) {
    static constexpr const char* kEotfs[] = {"sdr", "hdr_gamma", "pq", "hlg"};
    Json v{{"name", "HDR static metadata"}};
    Json eotfs = Json::array();
    // Byte 0 is the extended tag, which ExtendedBlock leaves in place, so the data starts at byte
    // 1.
    if (p.size() >= 2)
        for (int bit = 0; bit < 4; ++bit)
            if (p[1] & (1u << bit)) eotfs.push_back(kEotfs[bit]);
    v["eotfs"] = eotfs;
    // Luminance codes: 50 * 2^(code / 32) cd/m2 for the two maxima.
    if (p.size() >= 4 && p[3] != 0) v["max_luminance"] = std::round(50.0 * std::pow(2.0, p[3] / 32.0));
    // Code 96 gives 50 * 2^3 = 400 cd/m2. Zero means that no value is given, so the key is left
    // out instead of showing 50.
    if (p.size() >= 5 && p[4] != 0) v["max_frame_average"] = std::round(50.0 * std::pow(2.0, p[4] / 32.0));
    return v;
}

Json ColorimetryBlock(Bytes p) {
    static constexpr const char* kNames[] = {"xvYCC601", "xvYCC709", "sYCC601",     "opYCC601",
                                             "opRGB",    "BT2020cYCC", "BT2020YCC", "BT2020RGB"};
    Json v{{"name", "colorimetry"}};
    Json list = Json::array();
    if (p.size() >= 2)
        for (int bit = 0; bit < 8; ++bit)
            if (p[1] & (1u << bit)) list.push_back(kNames[bit]);
    v["colorimetry"] = list;
    return v;
}

// The first payload byte is a second tag and counts towards the block's length, so an empty
// payload cannot be identified at all.
Json ExtendedBlock(Bytes p) {
    if (p.empty()) return Json{{"name", "extended block"}, {"malformed", true}};
    Json v;
    switch (p[0]) {
        case 0:
            v = Json{{"name", "video capability"}};
            if (p.size() >= 2) {
                v["quantization_selectable_rgb"] = (p[1] & 0x40) != 0;
                v["quantization_selectable_ycc"] = (p[1] & 0x80) != 0;
            }
            break;
        case 5: v = ColorimetryBlock(p); break;
        case 6: v = HdrStaticBlock(p); break;
        // The tag has to be dropped here, or VideoBlock would list it as VIC 14.
        case 14: v = Json{{"name", "YCbCr 4:2:0 video"}, {"video", VideoBlock(p.subspan(1))}}; break;
        case 15: v = Json{{"name", "YCbCr 4:2:0 capability map"}}; break;
        default: v = Json{{"name", "extended block"}}; break;
    }
    v["extended_tag"] = p[0];
    return v;
}

// The "type" text set here decides how PrintDataBlock reads the block, so the two must change
// together. Unknown tags keep their number in the result.
Json DataBlock(unsigned tag, Bytes p) {
    switch (tag) {
        case 1: return Json{{"type", "audio"}, {"descriptors", AudioBlock(p)}};
        case 2: return Json{{"type", "video"}, {"modes", VideoBlock(p)}};
        case 3: {
            Json v = VendorBlock(p);
            v["type"] = "vendor";
            return v;
        }
        case 4: return Json{{"type", "speaker allocation"}, {"speakers", SpeakerBlock(p)}};
        case 5: return Json{{"type", "VESA display transfer characteristic"}};
        case 7: {
            Json v = ExtendedBlock(p);
            v["type"] = "extended";
            return v;
        }
        default: return Json{{"type", "reserved"}, {"tag", tag}};
    }
}

Json CtaBlock(Bytes b) {
    Json cta;
    cta["revision"] = b[1];
    // Marks where the detailed timings start and thereby where the data blocks end. Zero means
    // neither is present; 4 means that timings follow the four header bytes directly.
    const size_t dtdOffset = b[2];
    // The flags byte is read only from revision 2 on; for older blocks the keys are absent.
    if (b[1] >= 2) {
        cta["underscan"] = (b[3] & 0x80) != 0;
        cta["basic_audio"] = (b[3] & 0x40) != 0;
        cta["ycbcr444"] = (b[3] & 0x20) != 0;
        cta["ycbcr422"] = (b[3] & 0x10) != 0;
        cta["native_timings"] = b[3] & 0x0F;
    }
    Json blocks = Json::array();
    // Problems found inside the block stay in this list under "cta"; the document's own list and
    // its "valid" flag do not take them in.
    Json problems = Json::array();
    if (dtdOffset != 0 && (dtdOffset < 4 || dtdOffset > 127)) {
        problems.push_back(Format("detailed timings offset %zu lies outside the block", dtdOffset));
    } else if (dtdOffset != 0) {
        size_t i = 4;
        while (i < dtdOffset) {
            // The top three bits are the tag and the low five the payload length: 0x23 is an audio
            // block of 3 bytes.
            const unsigned tag = b[i] >> 5, length = b[i] & 0x1Fu;
            // Because the offset is at most 127, this test also keeps the payload inside the
            // block. After a length that does not fit, the next header cannot be located, so the
            // walk ends while the blocks already decoded are kept.
            if (i + 1 + length > dtdOffset) {
                problems.push_back(Format("data block at byte %zu runs past the detailed timings", i));
                break;
            }
            Json block = DataBlock(tag, b.subspan(i + 1, length));
            block["length"] = length;
            blocks.push_back(block);
            // Counts the header byte too, so a block of length 0 still moves the walk forward.
            i += 1 + length;
        }
    }
    cta["data_blocks"] = blocks;
    Json timings = Json::array();
    if (dtdOffset >= 4 && dtdOffset <= 127) {
        // Byte 127 is the checksum, so a timing must end before it. At most six fit, when the
        // offset is 4.
        for (size_t offset = dtdOffset; offset + 18 <= 127; offset += 18) {
            const Bytes d = b.subspan(offset, 18);
            // A zero clock marks the padding after the last timing.
            if (d[0] == 0 && d[1] == 0) break;
            timings.push_back(DetailedTiming(d));
        }
    }
    cta["detailed_timings"] = timings;
    if (!problems.empty()) cta["problems"] = problems;
    return cta;
}

const char* ExtensionName(uint8_t tag) {
    switch (tag) {
        case 0x02: return "CTA-861";
        case 0x10: return "video timing block";
        case 0x40: return "display information";
        case 0x50: return "localized strings";
        case 0x60: return "digital packet video link";
        case 0x70: return "DisplayID";
        case 0xF0: return "block map";
        case 0xFF: return "manufacturer";
        default: return "unknown";
    }
}

}  // namespace

std::string VicName(unsigned vic) {
    for (const VicEntry& e : kVics)
        if (e.vic == vic) return Format("%ux%u%c%u", e.width, e.height, e.scan, e.rate);
    return {};
}

// Returns the first problem as a message, or nothing for an acceptable file. The order matters:
// once the size is known to be a nonzero multiple of 128, the block slices and byte 126 below are
// within the data.
std::optional<std::string> EdidProblem(Bytes bytes, size_t capacity) {
    if (bytes.empty()) return "the file is empty";
    if (bytes.size() % kEdidBlockSize != 0)
        return Format("the file holds %zu bytes, not a whole number of 128-byte blocks", bytes.size());
    if (bytes.size() > capacity)
        return Format("the file holds %zu bytes; the channel stores at most %zu", bytes.size(), capacity);
    if (!HasHeader(bytes)) return "block 0 does not start with the EDID header 00 ff ff ff ff ff ff 00";
    const size_t blocks = bytes.size() / kEdidBlockSize;
    for (size_t i = 0; i < blocks; ++i) {
        const unsigned sum = BlockSum(bytes.subspan(i * kEdidBlockSize, kEdidBlockSize));
        if (sum != 0) return Format("block %zu has a wrong checksum (its bytes sum to 0x%02x, not 0)", i, sum);
    }
    // Byte 126 counts the extensions without the base block, so a 256-byte file must say 1.
    if (bytes[126] != blocks - 1)
        return Format("the base block announces %u extension blocks but the file holds %zu", unsigned{bytes[126]},
                      blocks - 1);
    return std::nullopt;
}

// Finds how much of a larger buffer is EDID. With a valid header the extension count decides,
// limited to the whole blocks present: a 512-byte buffer with a count of 1 yields 256.
size_t EdidLength(Bytes bytes) {
    const size_t whole = bytes.size() / kEdidBlockSize * kEdidBlockSize;
    if (whole >= kEdidBlockSize && HasHeader(bytes))
        return std::min(whole, (size_t{bytes[126]} + 1) * kEdidBlockSize);
    // Without the header the count means nothing, so trailing zeros are dropped and the rest is
    // rounded up to a block: a last nonzero byte at 129 gives 256, and all zeros give 0. The final
    // minimum matters when the buffer itself is not a multiple of 128.
    size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0) --end;
    return std::min(bytes.size(), (end + kEdidBlockSize - 1) / kEdidBlockSize * kEdidBlockSize);
}

Json DecodeEdid(Bytes bytes) {
    Json doc;
    doc["size"] = bytes.size();
    // The number of blocks follows from the size, not from the announced count, so surplus blocks
    // are decoded as well. An incomplete block at the end is reported and not decoded.
    const size_t blocks = bytes.size() / kEdidBlockSize;
    doc["blocks"] = blocks;
    Json problems = Json::array();
    if (bytes.size() % kEdidBlockSize != 0)
        problems.push_back(Format("%zu bytes are not a whole number of blocks", bytes.size()));
    // Returns without "base" and "extensions"; PrintEdid tests for both keys before using them.
    if (blocks == 0) {
        problems.push_back("no whole base block");
        doc["problems"] = problems;
        doc["valid"] = false;
        return doc;
    }
    const Bytes base = bytes.first(kEdidBlockSize);
    const bool header = HasHeader(base);
    if (!header) problems.push_back("block 0 lacks the EDID header");
    Json baseJson = BaseBlock(base);
    baseJson["checksum_ok"] = BlockSum(base) == 0;
    if (BlockSum(base) != 0) problems.push_back("block 0 has a wrong checksum");
    if (base[126] != blocks - 1)
        problems.push_back(Format("the base block announces %u extension blocks, %zu follow", unsigned{base[126]},
                                  blocks - 1));
    doc["base"] = baseJson;
    Json extensions = Json::array();
    for (size_t i = 1; i < blocks; ++i) {
        const Bytes block = bytes.subspan(i * kEdidBlockSize, kEdidBlockSize);
        Json ext;
        ext["block"] = i;
        ext["tag"] = Format("0x%02x", unsigned{block[0]});
        ext["name"] = ExtensionName(block[0]);
        ext["checksum_ok"] = BlockSum(block) == 0;
        if (BlockSum(block) != 0) problems.push_back(Format("block %zu has a wrong checksum", i));
        // Other extension types are listed with tag, name and checksum only.
        if (block[0] == 0x02) ext["cta"] = CtaBlock(block);
        extensions.push_back(ext);
    }
    doc["extensions"] = extensions;
    doc["problems"] = problems;
    doc["valid"] = problems.empty();
    return doc;
}

namespace {

// Strings are joined without quotes and other values in their JSON form, so the lists of names and
// of numbers can share it.
std::string Joined(const Json& list) {
    std::string text;
    for (const Json& item : list) {
        if (!text.empty()) text += ", ";
        text += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return text.empty() ? "none" : text;
}

void PrintTiming(std::ostream& out, const char* indent, const Json& t) {
    out << indent << t["name"].get<std::string>() << "  " << t["pixel_clock_mhz"].get<double>() << " MHz, total "
        << t["h_total"].get<unsigned>() << 'x' << t["v_total"].get<unsigned>() << '\n';
}

void PrintDataBlock(std::ostream& out, const Json& block) {
    const std::string type = block["type"].get<std::string>();
    out << "    " << type;
    if (block.contains("name") && type != "audio") out << ": " << block["name"].get<std::string>();
    out << '\n';
    if (type == "video") {
        for (const Json& m : block["modes"])
            out << "      VIC " << m["vic"].get<unsigned>() << (m["name"].is_null() ? "" : "  " + m["name"].get<std::string>())
                << (m["native"].get<bool>() ? "  (native)" : "") << '\n';
    } else if (type == "audio") {
        for (const Json& sad : block["descriptors"]) {
            out << "      " << sad["format"].get<std::string>() << ", " << sad["channels"].get<unsigned>()
                << " channels, " << Joined(sad["sample_rates"]) << " Hz";
            if (sad.contains("bits_per_sample")) out << ", " << Joined(sad["bits_per_sample"]) << " bit";
            out << '\n';
        }
    } else if (type == "speaker allocation") {
        out << "      " << Joined(block["speakers"]) << '\n';
    } else {
        // Vendor and extended blocks differ in their keys, so whatever the decoder produced is
        // printed generically. The skipped keys are the two already in the heading and the length.
        for (const auto& [key, value] : block.items()) {
            if (key == "type" || key == "name" || key == "length") continue;
            std::string label = key;
            std::replace(label.begin(), label.end(), '_', ' ');
            out << "      " << label << ": " << (value.is_string() ? value.get<std::string>() : value.is_array() ? Joined(value) : value.dump()) << '\n';
        }
    }
}

}  // namespace

void PrintEdid(std::ostream& out, const Json& doc) {
    out << "size:         " << doc["size"].get<size_t>() << " bytes, " << doc["blocks"].get<size_t>() << " block(s)\n";
    if (doc.contains("base")) {
        const Json& b = doc["base"];
        out << "manufacturer: " << b["manufacturer"].get<std::string>() << ", product " << b["product_code"].get<unsigned>()
            << ", serial " << b["serial_number"].get<uint32_t>() << '\n';
        // Tests the key because BaseBlock writes "week" and "year" only as a pair.
        if (b.contains("year"))
            out << "made:         week " << b["week"].get<unsigned>() << " of " << b["year"].get<unsigned>() << '\n';
        else
            out << "model year:   " << b["model_year"].get<unsigned>() << '\n';
        out << "version:      " << b["version"].get<std::string>() << (b["digital"].get<bool>() ? ", digital" : ", analog")
            << " input\n";
        if (b.contains("display_name")) out << "display name: " << b["display_name"].get<std::string>() << '\n';
        if (b.contains("display_serial")) out << "display serial: " << b["display_serial"].get<std::string>() << '\n';
        if (!b["preferred_timing"].is_null()) PrintTiming(out, "preferred:    ", b["preferred_timing"]);
        // Starts at 1 because entry 0 was just printed as the preferred timing.
        for (size_t i = 1; i < b["detailed_timings"].size(); ++i) PrintTiming(out, "timing:       ", b["detailed_timings"][i]);
        if (b.contains("range_limits")) {
            const Json& r = b["range_limits"];
            out << "range limits: " << r["vertical_hz"][0].get<unsigned>() << '-' << r["vertical_hz"][1].get<unsigned>()
                << " Hz vertical, " << r["horizontal_khz"][0].get<unsigned>() << '-'
                << r["horizontal_khz"][1].get<unsigned>() << " kHz horizontal, "
                << r["max_pixel_clock_mhz"].get<unsigned>() << " MHz\n";
        }
        out << "established:  " << Joined(b["established_timings"]) << '\n'
            << "standard:     " << Joined(b["standard_timings"]) << '\n'
            << "extensions:   " << b["extension_count"].get<unsigned>() << '\n';
    }
    if (doc.contains("extensions")) {
        for (const Json& ext : doc["extensions"]) {
            out << "block " << ext["block"].get<size_t>() << ":      " << ext["name"].get<std::string>() << " ("
                << ext["tag"].get<std::string>() << ")" << (ext["checksum_ok"].get<bool>() ? "" : ", wrong checksum") << '\n';
            if (!ext.contains("cta")) continue;
            const Json& cta = ext["cta"];
            out << "    revision " << cta["revision"].get<unsigned>();
            // One key stands for all four flags, since CtaBlock sets them together or not at all.
            if (cta.contains("basic_audio"))
                out << (cta["basic_audio"].get<bool>() ? ", basic audio" : "") << (cta["underscan"].get<bool>() ? ", underscan" : "")
                    << (cta["ycbcr444"].get<bool>() ? ", YCbCr 4:4:4" : "") << (cta["ycbcr422"].get<bool>() ? ", YCbCr 4:2:2" : "");
            out << '\n';
            for (const Json& block : cta["data_blocks"]) PrintDataBlock(out, block);
            for (const Json& t : cta["detailed_timings"]) PrintTiming(out, "    timing: ", t);
            if (cta.contains("problems"))
                for (const Json& p : cta["problems"]) out << "    problem: " << p.get<std::string>() << '\n';
        }
    }
    for (const Json& p : doc["problems"]) out << "problem:      " << p.get<std::string>() << '\n';
    out << "valid:        " << (doc["valid"].get<bool>() ? "yes" : "no") << '\n';
}

}  // namespace zqctl
