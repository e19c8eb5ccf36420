// A channel's settings: everything a set call changes and a preset saves.
//
// Value ranges the channel enforces (EINVAL outside them):
//   brightness -100..100, contrast 0..200, hue -180..180, saturation 0..200;
//   sampling phase 0..31; colour format 0 auto, 1 RGB, 2 YUV 601, 3 YUV 709,
//   4 YUV 2020; quantization 0 auto, 1 full, 2 limited; LED mode 0 auto,
//   1 off, 2 on, 3 blink; aspect terms non-negative (0:0 = from the signal);
//   EDID 1 to 256 bytes; up to 16 custom timings and 16 custom resolutions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "VirtualPcieRecords.h"

namespace zq::virt {

struct ChannelSettings {
    uint32_t videoSource = 0;
    uint32_t audioSource = 0;
    uint8_t inputScan = 0;
    uint8_t avLink = 1;
    std::array<uint8_t, kEdidCapacity> edid{};
    uint32_t edidSize = 0;
    int32_t aspectX = 0;
    int32_t aspectY = 0;
    int32_t colorFormat = 0;
    int32_t quantizationRange = 0;
    uint32_t ledMode = 0;
    uint32_t postReconfig = 0;
    int32_t brightness = 0;
    int32_t contrast = 100;
    int32_t hue = 0;
    int32_t saturation = 100;
    uint8_t autoHAlign = 1;
    uint8_t samplingPhase = 0;
    uint8_t samplingPhaseAutoAdjust = 1;
    ZQCAP_VIDEO_TIMING timing{};
    ZQCAP_VIDEO_CUSTOM_TIMING customTiming{};
    std::vector<ZQCAP_VIDEO_CUSTOM_TIMING> customTimings;
    std::vector<ZQCAP_SIZE> customResolutions;
    ZQCAP_VIDEO_OSD_SETTINGS osdSettings{};
    ZQCAP_VIDEO_OSD_IMAGE osdImage{};
    ZQCAP_SDI_ANC_TYPE ancType{};
};

constexpr size_t kMaxCustomEntries = 16;
constexpr uint8_t kMaxSamplingPhase = 31;

// Factory settings of a channel with these sources; the EDID names the product.
ChannelSettings DefaultSettings(uint32_t videoSource, uint32_t audioSource, std::string_view productName);

bool BrightnessValid(int32_t v);
bool GainValid(int32_t v);  // contrast, saturation
bool HueValid(int32_t v);
bool ColorFormatValid(int32_t v);
bool QuantizationValid(int32_t v);
bool LedModeValid(uint32_t v);

}  // namespace zq::virt
