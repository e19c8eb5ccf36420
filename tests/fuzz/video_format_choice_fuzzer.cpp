// The format choice and the size list over arbitrary format lists: names
// with NULs and of any length, sizes of any sign, frame-rate ranges of any
// double (NaN and infinities included) and any duration, the active format
// and the asked size and frame duration. A choice must name a format of the
// asked size with the active format's name and a range within 1.0 of the
// asked rate; the size list writes no more than its capacity and counts
// every format of the active format's name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "ZQVideoFormatChoice.h"

namespace {

using zqfuzz::Mostly;

constexpr std::string_view kNames[] = {"YUYV 4:2:2", "Y/UV 4:2:0", "Motion-JPEG", "",
                                       std::string_view("YUYV 4:2:2\0hidden", 17)};
constexpr int32_t kSizes[] = {0, 1, 640, 480, 720, 1280, 1920, 1080, 3840, 2160, -1, INT32_MAX, INT32_MIN};
constexpr double kRates[] = {30.0, 29.97002997, 60.0, 59.94005994, 25.0, 5.0, 0.0, -60.0};

double Rate(FuzzedDataProvider& data) {
    if (Mostly(data)) return data.PickValueInArray(kRates);
    const auto bits = data.ConsumeIntegral<uint64_t>();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Name(FuzzedDataProvider& data) {
    return Mostly(data) ? std::string(data.PickValueInArray(kNames)) : zqfuzz::RawText(data, 48);
}

zq::VideoFormat Format(FuzzedDataProvider& data) {
    zq::VideoFormat format;
    format.name = Name(data);
    format.pixelFormat = data.ConsumeIntegral<uint32_t>();
    format.width = Mostly(data) ? data.PickValueInArray(kSizes) : data.ConsumeIntegral<int32_t>();
    format.height = Mostly(data) ? data.PickValueInArray(kSizes) : data.ConsumeIntegral<int32_t>();
    format.frameRateRanges.resize(data.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& range : format.frameRateRanges) {
        range.minFrameRate = Rate(data);
        range.maxFrameRate = Rate(data);
        range.minFrameDuration = {data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>()};
    }
    return format;
}

std::string Terminated(const std::string& text) { return text.substr(0, strnlen(text.c_str(), text.size())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    std::vector<zq::VideoFormat> formats(data.ConsumeIntegralInRange<size_t>(0, 16));
    for (auto& format : formats) format = Format(data);
    const zq::VideoFormat active = Format(data);
    const int32_t width = Mostly(data) ? data.PickValueInArray(kSizes) : data.ConsumeIntegral<int32_t>();
    const int32_t height = Mostly(data) ? data.PickValueInArray(kSizes) : data.ConsumeIntegral<int32_t>();
    const uint32_t duration = Mostly(data) ? data.PickValueInArray({0u, 166667u, 166833u, 333333u, 400000u, 1u})
                                           : data.ConsumeIntegral<uint32_t>();

    if (const auto choice = zq::media::ChooseDeviceFormat(formats, active, width, height, duration)) {
        FUZZ_CHECK(choice->formatIndex < formats.size());
        const zq::VideoFormat& chosen = formats[choice->formatIndex];
        FUZZ_CHECK(chosen.width == width && chosen.height == height);
        FUZZ_CHECK(Terminated(chosen.name) == Terminated(active.name));
        const double wanted = static_cast<double>(10'000'000 / duration);
        bool fits = false;
        for (const auto& range : chosen.frameRateRanges)
            fits = fits || (std::fabs(range.maxFrameRate - wanted) < 1.0 &&
                            range.minFrameDuration.numerator == choice->duration.numerator &&
                            range.minFrameDuration.denominator == choice->duration.denominator);
        FUZZ_CHECK(fits);
    }

    const auto capacity = data.ConsumeIntegralInRange<int32_t>(-2, 20);
    // Exactly the capacity: a write past it lands in ASan's redzone.
    std::vector<ZQCAP_RESOLUTION> sizes(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    const int32_t found =
        zq::media::ListResolutions(formats, active, sizes.empty() ? nullptr : sizes.data(), capacity);
    int32_t expected = 0;
    for (const auto& format : formats) expected += Terminated(format.name) == Terminated(active.name) ? 1 : 0;
    FUZZ_CHECK(found == expected);
    return 0;
}
