// A V4L2 capture node that answers anything, reached through the linker
// (-Wl,--wrap=ioctl): ENUM_FMT, ENUM_FRAMESIZES and ENUM_FRAMEINTERVALS
// lists of any length, type and values (zero intervals, sizes of 0 or 2^32-1,
// repeated entries, lists that never end), G_FMT, G_PARM and the DV timings,
// interrupted calls. The format list built from them, the active format, the
// format choice over them, the colour a format states and the output stage
// configured from the node's layout and fed a frame of any length.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "FrameOutput.h"
#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "V4L2FormatRules.h"
#include "V4L2Formats.h"
#include "V4L2Ioctl.h"
#include "ZQVideoFormatChoice.h"

// With --wrap=ioctl the linker binds calls to ioctl to __wrap_ioctl, and __real_ioctl to the C
// library's function. Both need C linkage so that their symbol names match.
extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...);

namespace {

using zqfuzz::Mostly;
using zqfuzz::Rarely;

constexpr uint32_t kCodes[] = {V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420,
                               V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_ABGR32,
                               V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_GREY, 0};
// 65536 and 65537 sit on either side of the largest size CheckFormats accepts, and 0 is just below
// the smallest. 0xFFFFFFFF turns into -1 where a size is cast to int32_t.
constexpr uint32_t kDimensions[] = {0, 1, 2, 3, 16, 160, 320, 480, 640, 720, 1080, 1280, 1920, 3840, 16384, 65536,
                                    65537, 0xFFFFFFFF};
// Seconds per frame as a fraction: {1001, 30000} is about 29.97 frames per second. A zero
// numerator gives no finite rate, and a zero denominator no valid duration.
constexpr v4l2_fract kIntervals[] = {{1, 30}, {1001, 30000}, {1, 60}, {1001, 60000}, {1, 5}, {2, 25}, {0, 30},
                                     {1, 0},  {0, 0},        {0xFFFFFFFF, 1}, {1, 0xFFFFFFFF}};

// The simulated node: one descriptor, answered from the current input.
struct Node {
    int fd = -1;
    // Set only while an input runs; null makes __wrap_ioctl pass calls on to the real ioctl.
    FuzzedDataProvider* data = nullptr;
};

Node& TheNode() {
    static Node node = [] {
        Node made;
        // A real descriptor, kept open for the whole process, so no other file can get the same
        // number and be mistaken for the node.
        made.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        FUZZ_CHECK(made.fd >= 0);
        return made;
    }();
    return node;
}

uint32_t Dimension(FuzzedDataProvider& data) {
    return Mostly(data) ? data.PickValueInArray(kDimensions) : data.ConsumeIntegral<uint32_t>();
}

v4l2_fract Interval(FuzzedDataProvider& data) {
    if (Mostly(data)) return data.PickValueInArray(kIntervals);
    // Braces evaluate left to right, so the numerator is drawn first on every compiler and a saved
    // input replays the same way.
    return {data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>()};
}

uint32_t Code(FuzzedDataProvider& data) {
    return Mostly(data) ? data.PickValueInArray(kCodes) : data.ConsumeIntegral<uint32_t>();
}

// A list entry, or the end of the list (EINVAL, as drivers end them).
bool ListGoesOn(FuzzedDataProvider& data) { return data.remaining_bytes() > 0 && Mostly(data, 6); }

// Follows the ioctl convention, -1 with the reason in errno, so that a handler can fail in one
// return statement.
int Fail(int error) {
    errno = error;
    return -1;
}

// The index asked for is ignored and each call draws afresh, so one index asked twice may give two
// different entries.
int EnumFormat(FuzzedDataProvider& data, v4l2_fmtdesc& desc) {
    FUZZ_CHECK(desc.type == V4L2_BUF_TYPE_VIDEO_CAPTURE);
    // Once the input is used up this ends every list, which also stops a caller that loops until
    // EINVAL.
    if (!ListGoesOn(data)) return Fail(EINVAL);
    desc.pixelformat = Code(data);
    desc.flags = data.ConsumeIntegral<uint32_t>();
    // The text may fill the whole field and leave no terminator, so a reader has to stop at the
    // field's size.
    data.ConsumeData(desc.description, data.ConsumeIntegralInRange<size_t>(0, sizeof desc.description));
    return 0;
}

int EnumSize(FuzzedDataProvider& data, v4l2_frmsizeenum& size) {
    if (!ListGoesOn(data)) return Fail(EINVAL);
    // 0 and 7 are not frame size types that V4L2 defines; they get the stepwise fields below.
    size.type = Mostly(data) ? V4L2_FRMSIZE_TYPE_DISCRETE
                             : data.PickValueInArray({uint32_t{V4L2_FRMSIZE_TYPE_STEPWISE},
                                                      uint32_t{V4L2_FRMSIZE_TYPE_CONTINUOUS}, 0u, 7u});
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        size.discrete = {Dimension(data), Dimension(data)};
    } else {
        // The order is minimum, maximum and step, for width and then height. The minimum may
        // exceed the maximum and the step may be 0, which would stall a loop that advances by it.
        size.stepwise = {Dimension(data), Dimension(data), data.ConsumeIntegralInRange<uint32_t>(0, 64),
                         Dimension(data), Dimension(data), data.ConsumeIntegralInRange<uint32_t>(0, 64)};
    }
    return 0;
}

int EnumInterval(FuzzedDataProvider& data, v4l2_frmivalenum& interval) {
    if (!ListGoesOn(data)) return Fail(EINVAL);
    interval.type = Mostly(data) ? V4L2_FRMIVAL_TYPE_DISCRETE
                                 : data.PickValueInArray({uint32_t{V4L2_FRMIVAL_TYPE_STEPWISE},
                                                          uint32_t{V4L2_FRMIVAL_TYPE_CONTINUOUS}, 9u});
    // A type of 9, which V4L2 does not define, is filled as stepwise; its minimum, maximum and
    // step are unrelated fractions.
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE)
        interval.discrete = Interval(data);
    else
        interval.stepwise = {Interval(data), Interval(data), Interval(data)};
    return 0;
}

int GetFormat(FuzzedDataProvider& data, v4l2_format& format) {
    FUZZ_CHECK(format.type == V4L2_BUF_TYPE_VIDEO_CAPTURE);
    if (Rarely(data)) return Fail(EINVAL);
    v4l2_pix_format& pix = format.fmt.pix;
    pix.width = Dimension(data);
    pix.height = Dimension(data);
    pix.pixelformat = Code(data);
    pix.field = data.ConsumeIntegral<uint8_t>();
    // A width of 640 times 2 is the true YUYV pitch of 1280, while a factor of 0 or 1 gives rows
    // too short for it. The product wraps at 32 bits for huge widths.
    pix.bytesperline = Mostly(data) ? pix.width * data.ConsumeIntegralInRange<uint32_t>(0, 4) : data.ConsumeIntegral<uint32_t>();
    pix.sizeimage = data.ConsumeIntegral<uint32_t>();
    // This range and those of the encoding and quantization run past the values V4L2 defines, so
    // unknown codes reach the colour mapping too.
    pix.colorspace = data.ConsumeIntegralInRange<uint32_t>(0, 14);
    // V4L2 treats the encoding and quantization fields as valid only when priv holds this magic
    // value, so other values test the case where they are to be disregarded.
    pix.priv = Mostly(data) ? V4L2_PIX_FMT_PRIV_MAGIC : data.ConsumeIntegral<uint32_t>();
    pix.ycbcr_enc = data.ConsumeIntegralInRange<uint32_t>(0, 12);
    pix.quantization = data.ConsumeIntegralInRange<uint32_t>(0, 3);
    return 0;
}

int GetParm(FuzzedDataProvider& data, v4l2_streamparm& parm) {
    FUZZ_CHECK(parm.type == V4L2_BUF_TYPE_VIDEO_CAPTURE);
    if (Rarely(data, 4)) return Fail(ENOTTY);
    // Only the interval is answered; the capability flags stay as the caller passed them.
    parm.parm.capture.timeperframe = Interval(data);
    return 0;
}

int GetTimings(FuzzedDataProvider& data, v4l2_dv_timings& timings) {
    // These are errors V4L2 gives for timings: not supported, none for this input, no signal, no
    // stable lock, and a signal out of range.
    if (Rarely(data, 3)) return Fail(data.PickValueInArray({ENOTTY, ENODATA, ENOLINK, ENOLCK, ERANGE}));
    timings.type = Mostly(data) ? V4L2_DV_BT_656_1120 : data.ConsumeIntegral<uint32_t>();
    v4l2_bt_timings& bt = timings.bt;
    bt.width = Dimension(data);
    bt.height = Dimension(data);
    bt.interlaced = data.ConsumeIntegralInRange<uint32_t>(0, 1);
    // With a total of 2200 by 1125, 148500000 gives 60 frames per second. 0 leaves no rate to
    // compute, and UINT64_MAX strains any product made from the clock.
    bt.pixelclock = Mostly(data) ? data.PickValueInArray<uint64_t>({148500000, 74250000, 0, 1, UINT64_MAX})
                                 : data.ConsumeIntegral<uint64_t>();
    // Up to 300 is enough for common modes, such as 280 columns beside 1920. The raw 32-bit draws
    // let a sum of size and blanking pass 2^32.
    const auto blanking = [&data] {
        return Mostly(data) ? data.ConsumeIntegralInRange<uint32_t>(0, 300) : data.ConsumeIntegral<uint32_t>();
    };
    bt.hfrontporch = blanking();
    bt.hsync = blanking();
    bt.hbackporch = blanking();
    bt.vfrontporch = blanking();
    bt.vsync = blanking();
    bt.vbackporch = blanking();
    // Drawn even when interlaced is 0, so progressive timings can carry leftover values for the
    // second field.
    bt.il_vfrontporch = blanking();
    bt.il_vsync = blanking();
    bt.il_vbackporch = blanking();
    bt.flags = data.ConsumeIntegral<uint32_t>();
    return 0;
}

int Answer(FuzzedDataProvider& data, unsigned long request, void* argument) {
    FUZZ_CHECK(argument != nullptr);
    // Interrupted now and then: the call is to be retried, a bounded number of times.
    if (Rarely(data, 32)) return Fail(EINTR);
    switch (request) {
        case VIDIOC_ENUM_FMT: return EnumFormat(data, *static_cast<v4l2_fmtdesc*>(argument));
        case VIDIOC_ENUM_FRAMESIZES: return EnumSize(data, *static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS: return EnumInterval(data, *static_cast<v4l2_frmivalenum*>(argument));
        case VIDIOC_G_FMT: return GetFormat(data, *static_cast<v4l2_format*>(argument));
        case VIDIOC_G_PARM: return GetParm(data, *static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_G_DV_TIMINGS:
        // Both requests share one handler but draw separately, so the detected and the configured
        // timings usually differ.
        case VIDIOC_QUERY_DV_TIMINGS: return GetTimings(data, *static_cast<v4l2_dv_timings*>(argument));
        // ENOTTY is how the kernel refuses a request that a device does not support.
        default: return Fail(ENOTTY);
    }
}

void CheckFormats(const std::vector<zq::VideoFormat>& formats) {
    for (const zq::VideoFormat& format : formats) {
        FUZZ_CHECK(format.width >= 1 && format.width <= 65536 && format.height >= 1 && format.height <= 65536);
        // The description field of V4L2 holds 32 bytes, so a longer name would mean reading past
        // it.
        FUZZ_CHECK(format.name.size() <= 32);
        for (const zq::FrameRateRange& range : format.frameRateRanges) {
            FUZZ_CHECK(range.minFrameDuration.numerator != 0 && range.minFrameDuration.denominator != 0);
            // Infinity and NaN stop here. A NaN minimum fails the next check, since comparisons
            // with NaN are false.
            FUZZ_CHECK(std::isfinite(range.maxFrameRate) && range.maxFrameRate > 0);
            FUZZ_CHECK(range.minFrameRate > 0 && range.minFrameRate <= range.maxFrameRate);
        }
    }
}

// The format choice over what the node listed.
void Choose(FuzzedDataProvider& data, const std::vector<zq::VideoFormat>& formats, const zq::VideoFormat& active) {
    // Draws of 2^31 and more become negative, so negative asked sizes are covered as well.
    const auto width = static_cast<int32_t>(Dimension(data)), height = static_cast<int32_t>(Dimension(data));
    if (const auto choice = zq::media::ChooseDeviceFormat(formats, active, width, height, data.ConsumeIntegral<uint32_t>()))
        FUZZ_CHECK(choice->formatIndex < formats.size());
    const auto capacity = data.ConsumeIntegralInRange<int32_t>(0, 8);
    // The extra element keeps the pointer valid when the capacity is 0.
    std::vector<ZQCAP_RESOLUTION> sizes(static_cast<size_t>(capacity) + 1);
    const int32_t found = zq::media::ListResolutions(formats, active, sizes.data(), capacity);
    // The bound is the number of formats, not the capacity: the result counts matches, so five
    // matching formats may give 5 with room for two.
    FUZZ_CHECK(found >= 0 && static_cast<size_t>(found) <= formats.size());
}

// The output stage set up from the node's layout, as a stream sets it up,
// and one frame of any length through it.
void Output(FuzzedDataProvider& data, const v4l2_pix_format& pix) {
    // Node sizes and pitches of 2^31 or more turn negative in these casts, so Configure meets
    // negative values too.
    const zq::FrameLayout device{pix.pixelformat, static_cast<int32_t>(pix.width), static_cast<int32_t>(pix.height),
                                 static_cast<int32_t>(pix.bytesperline)};
    const uint32_t asked = data.PickValueInArray(
        {0u, uint32_t{V4L2_PIX_FMT_NV12}, uint32_t{V4L2_PIX_FMT_YUV420}, uint32_t{V4L2_PIX_FMT_YUYV},
         uint32_t{V4L2_PIX_FMT_UYVY}, uint32_t{V4L2_PIX_FMT_ABGR32}, uint32_t{V4L2_PIX_FMT_ARGB32}});
    // Asked sizes stay small: the output buffer is allocated at that size.
    const int32_t width = data.ConsumeIntegralInRange<int32_t>(-1, 96), height = data.ConsumeIntegralInRange<int32_t>(-1, 96);
    // An asked width of 0 passes only when the node's own width keeps to the same limit of 96; a
    // node width of 3840 ends the run here. The height follows the same rule.
    if (width == 0 && pix.width > 96) return;
    if (height == 0 && pix.height > 96) return;
    zq::FrameOutput output;
    // A refusal is a valid outcome for an arbitrary layout, not a failure.
    if (!output.Configure(device, zq::ColourOfFormat(pix), asked, width, height)) return;
    // Takes all that is left of the input, so no meaningful draw can follow. The frame may be
    // empty or shorter than the layout needs.
    const std::vector<uint8_t> frame = data.ConsumeRemainingBytes<uint8_t>();
    // A layout the output knows is whole in what it hands over; a format it
    // does not know (compressed, say) passes as the device delivered it.
    const zq::FrameLayout& layout = output.Layout();
    const int32_t minimumPitch = zq::MinimumBytesPerRow(layout.pixelFormat, layout.width);
    uint64_t sum = 0;
    output.Deliver(frame.data(), frame.size(), [&](const uint8_t* bytes, int64_t size, int64_t bytesPerRow) {
        FUZZ_CHECK(bytes != nullptr && size >= 0);
        // A minimum pitch of 0 marks a format without a known row size, for which only the
        // pass-through check below makes sense.
        if (minimumPitch != 0) {
            FUZZ_CHECK(bytesPerRow >= minimumPitch);
            FUZZ_CHECK(static_cast<uint64_t>(size) >= zq::FrameBytes(layout));
        } else {
            // Same pointer and same length: the frame is handed on without a copy or a cut.
            FUZZ_CHECK(bytes == frame.data() && static_cast<uint64_t>(size) == frame.size());
        }
        for (int64_t i = 0; i < size; ++i) sum += bytes[i];  // every byte handed over must be readable
    });
    (void)sum;
}

}  // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    // The third argument is read as a pointer, which is what every request in Answer takes.
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    Node& node = TheNode();
    // Other descriptors, and the node itself between inputs, go to the real ioctl, so only calls
    // on the node during an input use up fuzz data.
    if (fd != node.fd || node.data == nullptr) return __real_ioctl(fd, request, argument);
    return Answer(*node.data, request, argument);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Node& node = TheNode();
    // Must be set before the first call on the descriptor, or /dev/null itself would answer it.
    node.data = &data;

    const std::vector<zq::VideoFormat> formats = zq::EnumerateVideoFormats(node.fd);
    CheckFormats(formats);
    const auto active = zq::QueryActiveFormat(node.fd);
    // The active format may be missing when the node refuses the query; an empty one then stands
    // in, so the choice still runs.
    Choose(data, formats, active.value_or(zq::VideoFormat{}));

    v4l2_dv_timings a{}, b{};
    if (zq::V4L2Call(node.fd, VIDIOC_QUERY_DV_TIMINGS, &a) == 0 && zq::V4L2Call(node.fd, VIDIOC_G_DV_TIMINGS, &b) == 0) {
        // The result is dropped: the call is there to run the arithmetic on extreme timings.
        zq::DvTimingsFrameDuration(a);
        FUZZ_CHECK(zq::SameDvTimings(a, a));
        // The two sets are drawn apart, so equality is not expected, only that the order of the
        // arguments does not matter.
        FUZZ_CHECK(zq::SameDvTimings(a, b) == zq::SameDvTimings(b, a));
    }
    // Comes last because Output consumes the rest of the input.
    if (const auto format = zq::GetCaptureFormat(node.fd)) Output(data, format->fmt.pix);
    // The provider is a local that dies on return; without this, a later call on the descriptor
    // would read through a dangling pointer.
    node.data = nullptr;
    return 0;
}
