// The V4L2 pieces against vivid, a real V4L2 capture driver, in a guest
// kernel booted by scripts/vm-test. The guest loads vivid as two instances
// with a webcam (input 0) and an HDMI input (input 1) each: /dev/video0 with
// a scaler on vmalloc buffers, /dev/video1 without one on dma-contig buffers.
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "V4L2Devices.h"
#include "V4L2FormatRules.h"
#include "V4L2Formats.h"
#include "V4L2VideoDeviceIO.h"
#include "VividGuest.h"

namespace {

using namespace vivid;

// getline drops the newline that ends a sysfs attribute, so the result compares directly with "0".
// A file that cannot be opened gives an empty string, which fails the caller's comparison instead
// of throwing.
std::string ReadAttribute(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

// A frame duration is seconds per frame as a fraction, so the rate is its inverse: 1001/60000
// gives 59.94. The cast comes first to keep the division from truncating.
double RateOf(const zq::FrameDuration& duration) {
    return static_cast<double>(duration.denominator) / duration.numerator;
}

// The node's DV timings switched to the receiver's first listed timings
// (640x480p59.94) through the test's own handle.
void SelectFirstDvTimings(const Node& node) {
    // The ASSERTs below return from this helper only, not from the calling test, which goes on
    // with the timings unchanged and then fails its own size checks.
    v4l2_enum_dv_timings timings{};
    timings.index = 0;
    ASSERT_EQ(node.Ioctl(VIDIOC_ENUM_DV_TIMINGS, &timings), 0);
    ASSERT_EQ(timings.timings.bt.width, 640u);
    ASSERT_EQ(timings.timings.bt.height, 480u);
    // The timings belong to the node, not to this handle, so a device opened elsewhere on the same
    // node sees the new signal.
    ASSERT_EQ(node.Ioctl(VIDIOC_S_DV_TIMINGS, &timings.timings), 0);
}

// The driver's text fields have a fixed size. strnlen stops at the first NUL, or at the field's
// end if there is none, so nothing past the array is read.
std::string Text(const __u8* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

TEST_F(Vivid, GuestHasTwoInstancesWithAWebcamAndAnHdmiInput) {
    struct Expected {
        const char* node;
        const char* sysfsName;
        const char* busInfo;
    };
    for (const Expected& e : {Expected{kScalerNode, "video0", "platform:vivid-000"},
                              Expected{kPlainNode, "video1", "platform:vivid-001"}}) {
        SCOPED_TRACE(e.node);
        const std::filesystem::path sysfs = std::filesystem::path("/sys/class/video4linux") / e.sysfsName;
        ASSERT_TRUE(std::filesystem::exists(sysfs));
        // The index is half of a device's identity: the unique IDs are made of bus info and index,
        // and an ID with index 1 is expected to open nothing.
        EXPECT_EQ(ReadAttribute(sysfs / "index"), "0");

        Node node(e.node);
        ASSERT_TRUE(node.IsOpen()) << strerror(errno);
        v4l2_capability caps{};
        ASSERT_EQ(node.Ioctl(VIDIOC_QUERYCAP, &caps), 0);
        EXPECT_EQ(Text(caps.driver, sizeof caps.driver), "vivid");
        EXPECT_EQ(Text(caps.bus_info, sizeof caps.bus_info), e.busInfo);
        // device_caps is only filled in when this flag is set. It describes this one node, whereas
        // capabilities covers the whole physical device, so the two checks below need it.
        ASSERT_TRUE(caps.capabilities & V4L2_CAP_DEVICE_CAPS);
        EXPECT_TRUE(caps.device_caps & V4L2_CAP_VIDEO_CAPTURE);
        EXPECT_TRUE(caps.device_caps & V4L2_CAP_STREAMING);

        v4l2_input webcam{};
        webcam.index = kWebcamInput;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &webcam), 0);
        // This capability is what tells the two inputs apart: only an input that has it takes DV
        // timings, so the signal tests must select the HDMI one first.
        EXPECT_EQ(webcam.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input hdmi{};
        hdmi.index = kHdmiInput;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &hdmi), 0);
        EXPECT_NE(hdmi.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input none{};
        // One past the last input. Node returns the errno value itself, so the end of the
        // enumeration shows up as EINVAL rather than -1.
        none.index = 2;
        EXPECT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &none), EINVAL);
        // The controls the capture tests drive are there by these names.
        for (const char* control : {"osd_text_mode", "dv_timings_signal_mode", "dv_timings",
                                    "percentage_of_dropped_buffers", "inject_fatal_streaming_error", "disconnect"}) {
            // EXPECT rather than ASSERT, so that one run names every control that is missing.
            EXPECT_TRUE(node.ControlId(control)) << control;
        }
    }
}

TEST_F(Vivid, ListsBothNodesByBusInfoAndIndexWithTheCardName) {
    const std::vector<zq::V4L2CaptureNode> nodes = zq::ListV4L2CaptureNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].devnode, kScalerNode);
    EXPECT_EQ(nodes[0].device.uniqueID, kScalerUniqueID);
    EXPECT_EQ(nodes[0].device.localizedName, "vivid");
    EXPECT_EQ(nodes[1].devnode, kPlainNode);
    EXPECT_EQ(nodes[1].device.uniqueID, kPlainUniqueID);
    EXPECT_EQ(nodes[1].device.localizedName, "vivid");

    // The public list has to give the same devices in the same order as the node list above, only
    // without the device paths.
    const std::vector<zq::MediaDevice> devices = zq::ListV4L2CaptureDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uniqueID, kScalerUniqueID);
    EXPECT_EQ(devices[1].uniqueID, kPlainUniqueID);
}

TEST_F(Vivid, OpensADeviceByItsExactUniqueIdOnly) {
    const auto io = zq::MakeV4L2VideoDeviceIO();
    ASSERT_TRUE(io);
    EXPECT_TRUE(io->OpenDevice(kScalerUniqueID));
    EXPECT_TRUE(io->OpenDevice(kPlainUniqueID));
    // Near misses of a real ID: the index left off, a wrong index, a trailing space, and then the
    // card name and the device path. A prefix match or a trimmed comparison would let some of them
    // through.
    for (const char* other : {"", "platform:vivid-000", "platform:vivid-000:1", "platform:vivid-000:0 ", "vivid",
                              "/dev/video0"}) {
        EXPECT_FALSE(io->OpenDevice(other)) << "'" << other << "'";
    }
}

// The configuration lock is the record priority: one holder at a time, and
// while it is held no other handle changes the input.
TEST_F(Vivid, OneDeviceHoldsTheConfigurationLockAtATime) {
    const auto io = zq::MakeV4L2VideoDeviceIO();
    // Two devices on one node, each with its own open file. The priority is held per open file, so
    // they compete for it as two processes would.
    const auto first = io->OpenDevice(kPlainUniqueID);
    auto second = io->OpenDevice(kPlainUniqueID);
    ASSERT_TRUE(first && second);
    Node node(kPlainNode);
    ASSERT_TRUE(node.IsOpen());

    ASSERT_TRUE(first->LockForConfiguration());
    EXPECT_FALSE(second->LockForConfiguration());
    // This third handle never asked for priority, so the driver itself refuses the change, not the
    // library.
    EXPECT_EQ(node.SetInput(kHdmiInput), EBUSY);
    first->UnlockForConfiguration();
    // The roles are now swapped: the lock must have moved to the second device, and the first
    // cannot take it back while it is held.
    EXPECT_TRUE(second->LockForConfiguration());
    EXPECT_FALSE(first->LockForConfiguration());
    second.reset();  // a device destroyed gives up its lock
    // Succeeds only if destroying the holder released the priority. The same call gave EBUSY
    // above.
    EXPECT_EQ(node.SetInput(kHdmiInput), 0);
}

// A webcam snaps S_PARM to the nearest interval its size offers; what the
// device took is what ActiveFormat reads back.
TEST_F(Vivid, ActiveFormatReadsBackWhatTheWebcamTook) {
    // The VideoDeviceIO is a temporary that is gone after this statement, so the device must work
    // without the object that opened it.
    const auto device = zq::MakeV4L2VideoDeviceIO()->OpenDevice(kPlainUniqueID);
    ASSERT_TRUE(device);
    zq::VideoFormat vga;
    for (const zq::VideoFormat& format : device->Formats()) {
        if (format.pixelFormat == V4L2_PIX_FMT_YUYV && format.width == 640 && format.height == 480) vga = format;
    }
    // Without a match the loop leaves vga as constructed, and the test stops here instead of
    // asking the device for an empty format.
    ASSERT_EQ(vga.width, 640);
    // Must stay ahead of LockForConfiguration, because it checks the refusal without the lock.
    EXPECT_FALSE(device->SetActiveFormat(vga, {1, 25})) << "needs the lock";
    ASSERT_TRUE(device->LockForConfiguration());

    struct Case {
        zq::FrameDuration asked;
        double taken;
    };
    // 1/25, 1/10 and 2/25 are taken as asked, the last being 12.5 fps. 1/30 is shorter than the
    // shortest interval at 640x480, 1/25, so the device falls back to 25 fps.
    for (const Case& c : {Case{{1, 25}, 25.0}, Case{{1, 10}, 10.0}, Case{{1, 30}, 25.0}, Case{{2, 25}, 12.5}}) {
        SCOPED_TRACE(std::to_string(c.asked.numerator) + "/" + std::to_string(c.asked.denominator));
        ASSERT_TRUE(device->SetActiveFormat(vga, c.asked));
        const zq::VideoFormat active = device->ActiveFormat();
        EXPECT_EQ(active.pixelFormat, V4L2_PIX_FMT_YUYV);
        EXPECT_EQ(active.name, "YUYV 4:2:2");
        EXPECT_EQ(active.width, 640);
        EXPECT_EQ(active.height, 480);
        // The active format carries just the interval in force, not the list of intervals that
        // Formats gives for the same size.
        ASSERT_EQ(active.frameRateRanges.size(), 1u);
        EXPECT_DOUBLE_EQ(active.frameRateRanges[0].maxFrameRate, c.taken);
    }
}

// The webcam input lists discrete sizes, each with discrete intervals from
// 1 fps up to a maximum that falls with the size.
TEST_F(Vivid, WebcamFormatsAreEachPixelFormatAtEachDiscreteSizeWithItsIntervals) {
    struct Size {
        int32_t width, height;
        size_t rates;
        double fastest;
        zq::FrameDuration shortest;
    };
    // In the order the driver lists them. Each step up in size has two rates fewer, and shortest
    // is the inverse of fastest: 2/25 s is 12.5 fps.
    const Size sizes[] = {{320, 180, 12, 60.0, {1, 60}},  {640, 360, 10, 40.0, {1, 40}},
                          {640, 480, 8, 25.0, {1, 25}},   {1280, 720, 6, 12.5, {2, 25}},
                          {1920, 1080, 4, 5.0, {1, 5}},   {3840, 2160, 2, 2.0, {1, 2}}};
    const auto io = zq::MakeV4L2VideoDeviceIO();
    for (const char* path : {kScalerNode, kPlainNode}) {
        SCOPED_TRACE(path);
        Node node(path);
        ASSERT_TRUE(node.IsOpen());
        const std::vector<zq::V4L2PixelFormat> pixels = zq::EnumeratePixelFormats(node.Fd());
        // An exact count for the driver in the guest's kernel. A kernel whose vivid offers other
        // pixel formats needs a new number here; the checks below scale with pixels.size().
        ASSERT_EQ(pixels.size(), 83u);
        EXPECT_EQ(pixels[0].code, V4L2_PIX_FMT_YUYV);
        EXPECT_EQ(pixels[0].description, "YUYV 4:2:2");

        // Compares pointers, not text. That works because path is copied from one of these same
        // constants.
        const auto device = io->OpenDevice(path == kScalerNode ? kScalerUniqueID : kPlainUniqueID);
        ASSERT_TRUE(device);
        const std::vector<zq::VideoFormat> formats = device->Formats();
        ASSERT_EQ(formats.size(), pixels.size() * std::size(sizes));
        for (size_t i = 0; i < formats.size(); ++i) {
            const zq::VideoFormat& format = formats[i];
            // The list runs through all sizes of one pixel format before the next. With six sizes,
            // entry 8 is size 8 % 6 = 2, 640x480, of pixel format 8 / 6 = 1, the second one.
            const Size& size = sizes[i % std::size(sizes)];
            SCOPED_TRACE(format.name + " " + std::to_string(format.width) + "x" + std::to_string(format.height));
            EXPECT_EQ(format.pixelFormat, pixels[i / std::size(sizes)].code);
            EXPECT_EQ(format.name, pixels[i / std::size(sizes)].description);
            EXPECT_EQ(format.width, size.width);
            EXPECT_EQ(format.height, size.height);
            ASSERT_EQ(format.frameRateRanges.size(), size.rates);
            // The ranges go from slowest to fastest, so front is 1 fps and back is the size's
            // maximum. A discrete interval is a range whose minimum and maximum rate are equal.
            const zq::FrameRateRange& slowest = format.frameRateRanges.front();
            EXPECT_EQ(slowest.maxFrameRate, 1.0);
            EXPECT_EQ(slowest.minFrameDuration.numerator, 1u);
            EXPECT_EQ(slowest.minFrameDuration.denominator, 1u);
            const zq::FrameRateRange& fastest = format.frameRateRanges.back();
            EXPECT_DOUBLE_EQ(fastest.maxFrameRate, size.fastest);
            EXPECT_DOUBLE_EQ(fastest.minFrameRate, size.fastest);
            EXPECT_EQ(fastest.minFrameDuration.numerator, size.shortest.numerator);
            EXPECT_EQ(fastest.minFrameDuration.denominator, size.shortest.denominator);
        }
    }
}

// An HDMI receiver without a scaler has no frame sizes: one format per pixel
// format at the signal's size, at the signal's rate, following the timings.
TEST_F(Vivid, HdmiWithoutScalerOffersOneFormatPerPixelFormatAtTheSignalsSizeAndRate) {
    Node node(kPlainNode);
    ASSERT_TRUE(node.IsOpen());
    ASSERT_EQ(node.SetInput(kHdmiInput), 0);
    // Counted after the input is switched and taken from the driver, so this test does not depend
    // on a fixed number of formats.
    const size_t pixelFormats = zq::EnumeratePixelFormats(node.Fd()).size();
    ASSERT_GT(pixelFormats, 0u);
    const auto device = zq::MakeV4L2VideoDeviceIO()->OpenDevice(kPlainUniqueID);
    ASSERT_TRUE(device);

    struct Signal {
        int32_t width, height;
        double rate;
    };
    // The first case is the signal the input starts with; the second switches the timings. The
    // same device object serves both, so Formats and ActiveFormat must ask the driver again
    // instead of keeping an earlier answer.
    for (const Signal& signal : {Signal{1280, 720, 60.0}, Signal{640, 480, 60000.0 / 1001}}) {
        if (signal.width == 640) SelectFirstDvTimings(node);
        SCOPED_TRACE(std::to_string(signal.width) + "x" + std::to_string(signal.height));
        const std::vector<zq::VideoFormat> formats = device->Formats();
        ASSERT_EQ(formats.size(), pixelFormats);
        EXPECT_EQ(formats[0].pixelFormat, V4L2_PIX_FMT_YUYV);
        for (const zq::VideoFormat& format : formats) {
            EXPECT_EQ(format.width, signal.width) << format.name;
            EXPECT_EQ(format.height, signal.height) << format.name;
            ASSERT_EQ(format.frameRateRanges.size(), 1u) << format.name;
            // The tolerance admits a rate worked out from the pixel clock, 25.175 MHz over 800 x
            // 525 or about 59.9405 against 59.9401, but still tells 59.94 from 60.
            EXPECT_NEAR(format.frameRateRanges[0].maxFrameRate, signal.rate, 1e-3) << format.name;
            EXPECT_NEAR(RateOf(format.frameRateRanges[0].minFrameDuration), signal.rate, 1e-3) << format.name;
        }
        const zq::VideoFormat active = device->ActiveFormat();
        EXPECT_EQ(active.width, signal.width);
        EXPECT_EQ(active.height, signal.height);
    }
}

// With a scaler the HDMI input's sizes are a stepwise range: the signal's
// size first, then common sizes the range admits, each at the signal's rate.
TEST_F(Vivid, HdmiWithScalerOffersTheSignalsSizeFirstThenCommonSizes) {
    Node node(kScalerNode);
    ASSERT_TRUE(node.IsOpen());
    ASSERT_EQ(node.SetInput(kHdmiInput), 0);
    const auto device = zq::MakeV4L2VideoDeviceIO()->OpenDevice(kScalerUniqueID);
    ASSERT_TRUE(device);
    std::vector<zq::VideoFormat> yuyv;
    for (const zq::VideoFormat& format : device->Formats()) {
        // The sizes repeat for each pixel format, so one format is enough, and the duplicate check
        // below would fail on a mix.
        if (format.pixelFormat == V4L2_PIX_FMT_YUYV) yuyv.push_back(format);
    }
    ASSERT_GE(yuyv.size(), 2u);
    EXPECT_EQ(yuyv[0].width, 1280);
    EXPECT_EQ(yuyv[0].height, 720);
    for (size_t i = 0; i < yuyv.size(); ++i) {
        const zq::VideoFormat& format = yuyv[i];
        SCOPED_TRACE(std::to_string(format.width) + "x" + std::to_string(format.height));
        // The limits and the step of two of the scaler's stepwise range. A common size outside
        // them must have been left out.
        EXPECT_TRUE(format.width >= 16 && format.width <= 16384 && format.width % 2 == 0);
        EXPECT_TRUE(format.height >= 16 && format.height <= 16384 && format.height % 2 == 0);
        // The signal's own 1280x720 is also a common size, so it could easily come a second time
        // after being put first.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_FALSE(yuyv[j].width == format.width && yuyv[j].height == format.height) << "listed twice";
        }
        ASSERT_EQ(format.frameRateRanges.size(), 1u);
        EXPECT_NEAR(format.frameRateRanges[0].maxFrameRate, 60.0, 1e-6);
    }
}

// The colour a format states, with the kernel's defaults: the webcam's
// sRGB is BT.601, the HDMI input's 720p Rec. 709 is BT.709; both limited.
TEST_F(Vivid, ColourFollowsWhatTheFormatStates) {
    Node node(kPlainNode);
    ASSERT_TRUE(node.IsOpen());
    struct Case {
        uint32_t input;
        zq::YuvMatrix matrix;
    };
    for (const Case& c : {Case{kWebcamInput, zq::YuvMatrix::kBT601}, Case{kHdmiInput, zq::YuvMatrix::kBT709}}) {
        SCOPED_TRACE(c.input);
        ASSERT_EQ(node.SetInput(c.input), 0);
        // Read again after each SetInput, since the colour comes from this structure alone and
        // changes with the input.
        const std::optional<v4l2_format> format = zq::GetCaptureFormat(node.Fd());
        ASSERT_TRUE(format);
        const zq::ColourSpace colour = zq::ColourOfFormat(format->fmt.pix);
        EXPECT_EQ(colour.matrix, c.matrix);
        EXPECT_EQ(colour.range, zq::YuvRange::kLimited);
    }
}

}  // namespace
