#include "V4L2Formats.h"

#include <algorithm>

#include "V4L2FormatRules.h"
#include "V4L2Ioctl.h"

namespace zq {
namespace {

// Upper bounds of the driver lists; real drivers stay far below them
// (vivid, with the most formats of any, has 83 pixel formats). A list also
// ends at an entry it already gave.
constexpr uint32_t kMaxPixelFormats = 256;
constexpr uint32_t kMaxFrameSizes = 128;
constexpr uint32_t kMaxFrameIntervals = 32;

constexpr uint32_t kMaxDimension = 1u << 16;

bool UsableSize(FrameSize size) {
    return size.first != 0 && size.second != 0 && size.first <= kMaxDimension && size.second <= kMaxDimension;
}

template <typename T, typename Key>
bool Contains(const std::vector<T>& list, const Key& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

bool SameRange(const FrameRateRange& a, const FrameRateRange& b) {
    return a.minFrameRate == b.minFrameRate && a.maxFrameRate == b.maxFrameRate &&
           a.minFrameDuration.numerator == b.minFrameDuration.numerator &&
           a.minFrameDuration.denominator == b.minFrameDuration.denominator;
}

// VIDIOC_ENUM_FRAMEINTERVALS of one size: the discrete intervals in order,
// or the one stepwise or continuous range.
std::vector<FrameRateRange> EnumerateIntervals(int fd, uint32_t code, FrameSize size) {
    std::vector<FrameRateRange> ranges;
    for (uint32_t index = 0; index < kMaxFrameIntervals; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = code;
        interval.width = size.first;
        interval.height = size.second;
        if (V4L2Call(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (index == 0) {
                if (auto range = RangeOfIntervals(interval.stepwise)) ranges.push_back(*range);
            }
            break;
        }
        const auto range = RangeOfInterval(interval.discrete);
        if (!range) continue;
        if (std::any_of(ranges.begin(), ranges.end(), [&](const auto& known) { return SameRange(known, *range); })) break;
        ranges.push_back(*range);
    }
    return ranges;
}

// VIDIOC_ENUM_FRAMESIZES: the discrete sizes in order, the sizes a stepwise
// or continuous range admits, or none (a receiver whose size is the signal's).
std::vector<FrameSize> EnumerateSizes(int fd, uint32_t code, FrameSize native) {
    std::vector<FrameSize> sizes;
    for (uint32_t index = 0; index < kMaxFrameSizes; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = code;
        if (V4L2Call(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (index == 0) return SizesWithin(size.stepwise, native);
            break;
        }
        const FrameSize discrete{size.discrete.width, size.discrete.height};
        if (Contains(sizes, discrete)) break;
        if (!UsableSize(discrete)) continue;
        sizes.push_back(discrete);
    }
    return sizes;
}

std::optional<FrameRateRange> ParmRate(int fd) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (V4L2Call(fd, VIDIOC_G_PARM, &parm) != 0) return std::nullopt;
    return RangeOfInterval(parm.parm.capture.timeperframe);
}

std::optional<FrameRateRange> DvTimingsRate(int fd) {
    v4l2_dv_timings timings{};
    if (V4L2Call(fd, VIDIOC_G_DV_TIMINGS, &timings) != 0) return std::nullopt;
    const auto duration = DvTimingsFrameDuration(timings);
    if (!duration) return std::nullopt;
    return RangeOfInterval({duration->numerator, duration->denominator});
}

// The rate of a size without frame intervals: the current one (G_PARM),
// else the one the DV timings give. Read once per listing.
class FallbackRate {
public:
    explicit FallbackRate(int fd) : fd_(fd) {}
    std::vector<FrameRateRange> Get() {
        if (!read_) {
            read_ = true;
            rate_ = ParmRate(fd_);
            if (!rate_) rate_ = DvTimingsRate(fd_);
        }
        if (!rate_) return {};
        return {*rate_};
    }

private:
    int fd_;
    bool read_ = false;
    std::optional<FrameRateRange> rate_;
};

}  // namespace

std::vector<V4L2PixelFormat> EnumeratePixelFormats(int fd) {
    std::vector<V4L2PixelFormat> formats;
    for (uint32_t index = 0; index < kMaxPixelFormats; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (V4L2Call(fd, VIDIOC_ENUM_FMT, &desc) != 0) break;
        if (std::any_of(formats.begin(), formats.end(), [&](const auto& known) { return known.code == desc.pixelformat; }))
            break;
        formats.push_back({desc.pixelformat, DriverText(desc.description)});
    }
    return formats;
}

std::optional<v4l2_format> GetCaptureFormat(int fd) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (V4L2Call(fd, VIDIOC_G_FMT, &format) != 0) return std::nullopt;
    return format;
}

std::string PixelFormatName(const std::vector<V4L2PixelFormat>& formats, uint32_t code) {
    for (const auto& format : formats)
        if (format.code == code) return format.description;
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// Discrete sizes give one format per size with its intervals; stepwise or
// continuous sizes give the native size and the common sizes they admit; a
// pixel format without frame sizes gives one format at the native size.
// Sizes without intervals take the current rate or the DV timings' rate.
std::vector<VideoFormat> EnumerateVideoFormats(int fd) {
    const auto current = GetCaptureFormat(fd);
    FrameSize native = current ? FrameSize{current->fmt.pix.width, current->fmt.pix.height} : FrameSize{0, 0};
    if (!UsableSize(native)) native = {0, 0};
    FallbackRate fallback(fd);
    std::vector<VideoFormat> formats;
    for (const auto& pixel : EnumeratePixelFormats(fd)) {
        std::vector<FrameSize> sizes = EnumerateSizes(fd, pixel.code, native);
        if (sizes.empty() && UsableSize(native)) sizes.push_back(native);
        for (const FrameSize& size : sizes) {
            VideoFormat format;
            format.name = pixel.description;
            format.pixelFormat = pixel.code;
            format.width = static_cast<int32_t>(size.first);
            format.height = static_cast<int32_t>(size.second);
            format.frameRateRanges = EnumerateIntervals(fd, pixel.code, size);
            if (format.frameRateRanges.empty()) format.frameRateRanges = fallback.Get();
            formats.push_back(std::move(format));
        }
    }
    return formats;
}

std::optional<VideoFormat> QueryActiveFormat(int fd) {
    const auto current = GetCaptureFormat(fd);
    if (!current) return std::nullopt;
    VideoFormat format;
    format.pixelFormat = current->fmt.pix.pixelformat;
    format.name = PixelFormatName(EnumeratePixelFormats(fd), format.pixelFormat);
    format.width = static_cast<int32_t>(current->fmt.pix.width);
    format.height = static_cast<int32_t>(current->fmt.pix.height);
    if (const auto rate = ParmRate(fd)) format.frameRateRanges.push_back(*rate);
    return format;
}

}  // namespace zq
