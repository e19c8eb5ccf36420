/*
 * Chooses a device format and lists frame sizes by comparing texts built from each format's size
 * and name. Both searches take the active format's name as the reference, so formats with another
 * name are passed over. Neither touches a device: they work on the lists given and hand back an
 * index or a count.
 */
#include "ZQVideoFormatChoice.h"

#include <cmath>

#include "ZQMediaText.h"

namespace zq::media {

namespace {

// One unit of frame duration is therefore 100 ns.
constexpr uint32_t kDurationUnitsPerSecond = 10'000'000;
constexpr double kRateTolerance = 1.0;

std::string SizeText(int32_t width, int32_t height, const std::string& name) {
    return std::to_string(width) + " x " + std::to_string(height) + ", " + std::string(TerminatedText(name));
}

}  // namespace

std::string FormatSizeText(const VideoFormat& format) { return SizeText(format.width, format.height, format.name); }

std::string FormatNameText(const VideoFormat& format) { return std::string(TerminatedText(format.name)); }

std::optional<DeviceFormatChoice> ChooseDeviceFormat(std::span<const VideoFormat> formats,
                                                     const VideoFormat& active, int32_t width, int32_t height,
                                                     uint32_t frameDuration) {
    // Also keeps the integer division below from dividing by zero.
    if (frameDuration == 0) return std::nullopt;
    // The integer part on purpose: 166667 gives 59, so 59.94 fits and 60.0 does not.
    const double wantedRate = static_cast<double>(kDurationUnitsPerSecond / frameDuration);
    // For 1920, 1080 and an active name of NV12 the target is "1920 x 1080, NV12".
    const std::string target = SizeText(width, height, active.name);
    for (size_t index = 0; index < formats.size(); ++index) {
        if (FormatSizeText(formats[index]) != target) continue;
        // Only the first format of that size is tried.
        for (const FrameRateRange& range : formats[index].frameRateRanges) {
            // The bound is strict: a duration of 400000 wants 25, so a highest rate of 25.9 fits
            // and 26.0 does not.
            if (std::fabs(range.maxFrameRate - wantedRate) < kRateTolerance) {
                return DeviceFormatChoice{index, range.minFrameDuration};
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

int32_t ListResolutions(std::span<const VideoFormat> formats, const VideoFormat& active,
                        ZQCAP_RESOLUTION* resolutions, int32_t capacity) {
    const std::string activeName = FormatNameText(active);
    int32_t found = 0;
    for (const VideoFormat& format : formats) {
        if (FormatNameText(format) != activeName) continue;
        if (resolutions != nullptr && found < capacity) {
            resolutions[found] = ZQCAP_RESOLUTION{format.width, format.height};
        }
        // Counting goes on past the capacity: three matches with room for two write two sizes and
        // return 3.
        ++found;
    }
    return found;
}

}  // namespace zq::media
