#include "VirtualPcieSettings.h"

#include <algorithm>
#include <cstring>

namespace zq::virt {
namespace {

void FinishBlock(uint8_t* block) {
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i) sum += block[i];
    block[127] = static_cast<uint8_t>(0x100 - (sum & 0xFF)) & 0xFF;
}

// A 1.3 base block with a 1080p60 detailed timing and the product name, and
// a CTA-861 extension block without data blocks.
void BuildEdid(std::string_view productName, std::array<uint8_t, kEdidCapacity>* edid) {
    uint8_t* base = edid->data();
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(base, header, sizeof header);
    base[8] = 0x6A, base[9] = 0x31;  // manufacturer "ZQA"
    base[10] = 0x01, base[11] = 0x00;
    base[18] = 1, base[19] = 3;       // EDID 1.3
    base[20] = 0x80;                  // digital input
    base[21] = 52, base[22] = 29;     // 52 x 29 cm
    base[23] = 120, base[24] = 0x0A;  // gamma 2.2, RGB, preferred timing first
    const uint8_t timing1080p[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                     0x2C, 0x45, 0x00, 0x09, 0x25, 0x21, 0x00, 0x00, 0x1E};
    std::memcpy(base + 54, timing1080p, sizeof timing1080p);
    uint8_t* name = base + 72;
    name[3] = 0xFC;  // display product name descriptor
    std::memset(name + 5, ' ', 13);
    const size_t length = std::min<size_t>(productName.size(), 12);
    std::memcpy(name + 5, productName.data(), length);
    name[5 + length] = '\n';
    for (int i = 90; i < 126; i += 18) base[i + 3] = 0x10;  // dummy descriptors
    base[126] = 1;  // one extension
    FinishBlock(base);

    uint8_t* cta = base + 128;
    cta[0] = 0x02, cta[1] = 0x03, cta[2] = 4, cta[3] = 0x40;  // basic audio
    FinishBlock(cta);
}

}  // namespace

ChannelSettings DefaultSettings(uint32_t videoSource, uint32_t audioSource, std::string_view productName) {
    ChannelSettings settings;
    settings.videoSource = videoSource;
    settings.audioSource = audioSource;
    BuildEdid(productName, &settings.edid);
    settings.edidSize = kEdidCapacity;
    return settings;
}

bool BrightnessValid(int32_t v) { return v >= -100 && v <= 100; }
bool GainValid(int32_t v) { return v >= 0 && v <= 200; }
bool HueValid(int32_t v) { return v >= -180 && v <= 180; }
bool ColorFormatValid(int32_t v) { return v >= 0 && v <= 4; }
bool QuantizationValid(int32_t v) { return v >= 0 && v <= 2; }
bool LedModeValid(uint32_t v) { return v <= 3; }

}  // namespace zq::virt
