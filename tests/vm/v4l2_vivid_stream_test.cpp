// Streaming from vivid through the V4L2 video devices: frames handed over in
// the mapped buffer or converted, vivid's colour bars checked in the result,
// and what a receiver does mid-capture (signal loss, new timings, stream
// errors, a disconnect, no buffers at all). Controls that change during a
// capture go through the library's own open file: vivid refuses them from
// any other handle while the capture holds the record priority.
#include <linux/videodev2.h>

#include <thread>

#include <gtest/gtest.h>

#include "FrameLayout.h"
#include "V4L2Devices.h"
#include "V4L2VideoDeviceIO.h"
#include "VividGuest.h"

namespace {

using namespace vivid;

constexpr auto kFrameWait = 10s;  // the guest runs 10 to 18 times slower than a host

struct Output {
    uint32_t pixelFormat;
    int32_t width, height;
};

std::string Describe(const Output& o) {
    std::string fourcc;
    for (int shift = 0; shift < 32; shift += 8) fourcc += static_cast<char>((o.pixelFormat >> shift) & 0xFF);
    return (o.pixelFormat ? fourcc : std::string("device's own")) + " " + std::to_string(o.width) + "x" +
           std::to_string(o.height);
}

class VividStream : public Vivid {
protected:
    // The node's input chosen and its on-screen text removed through the
    // test's own handle, before any capture holds the priority.
    void Prepare(const char* path, uint32_t input) {
        Node node(path);
        ASSERT_TRUE(node.IsOpen());
        ASSERT_EQ(node.SetInput(input), 0);
        ASSERT_EQ(node.SetControl("osd_text_mode", 2), 0);
    }

    // Devices first: their workers call into the sinks.
    void TearDown() override {
        for (auto& device : devices_) {
            if (device) RunBounded([&] { device.reset(); }, 5s, "destroying a device");
        }
    }

    // A sink that outlives every device of the test.
    FrameSink& NewSink(bool copyFrames = true) {
        sinks_.push_back(std::make_unique<FrameSink>(copyFrames));
        return *sinks_.back();
    }

    // A device opened, locked and streaming `output` into `sink`; the
    // fixture destroys it, within a bound, unless the test does.
    zq::VideoDevice* Start(const char* uniqueID, const Output& output, FrameSink& sink) {
        auto device = io_->OpenDevice(uniqueID);
        if (!device) {
            ADD_FAILURE() << "cannot open " << uniqueID;
            return nullptr;
        }
        EXPECT_TRUE(device->LockForConfiguration());
        devices_.push_back(std::move(device));
        if (!Restart(*devices_.back(), output, sink)) return nullptr;
        return devices_.back().get();
    }

    void Destroy(zq::VideoDevice* device) {
        for (auto& owned : devices_) {
            if (owned.get() == device) RunBounded([&] { owned.reset(); }, 5s, "destroying a device");
        }
    }

    static bool Restart(zq::VideoDevice& device, const Output& output, FrameSink& sink) {
        device.StopRunning();
        if (!device.SetOutputSettings(output.pixelFormat, output.width, output.height)) {
            ADD_FAILURE() << "output " << Describe(output) << " refused";
            return false;
        }
        if (!device.StartRunning([&sink](const uint8_t* data, int64_t size, int64_t bytesPerRow) {
                FrameSink::Callback(const_cast<uint8_t*>(data), size, bytesPerRow, &sink);
            })) {
            ADD_FAILURE() << "stream did not start for " << Describe(output);
            return false;
        }
        return true;
    }

    std::unique_ptr<zq::VideoDeviceIO> io_ = zq::MakeV4L2VideoDeviceIO();

private:
    std::vector<std::unique_ptr<FrameSink>> sinks_;
    std::vector<std::unique_ptr<zq::VideoDevice>> devices_;  // after the sinks: destroyed before them
};

// Waits until `done` holds, checking every 20 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int32_t MinimumPitch(const Output& o) { return zq::MinimumBytesPerRow(o.pixelFormat, o.width); }

size_t FrameSize(const Output& o) {
    return zq::FrameBytes({o.pixelFormat, o.width, o.height, MinimumPitch(o)});
}

// Checks the bars on a row in the lower half of `frame`, in `output`.
void ExpectBars(const FrameSink::Frame& frame, const Output& output, const Bar (&bars)[kBars]) {
    const int row = output.height * 2 / 3;
    switch (output.pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
            ExpectYuvBars([&](int x) { return SampleYuyv(frame.bytes, frame.bytesPerRow, x, row); }, output.width, bars,
                          2);
            break;
        case V4L2_PIX_FMT_NV12:
            ExpectYuvBars(
                [&](int x) { return SampleNv12(frame.bytes, frame.bytesPerRow, output.height, x, row); },
                output.width, bars, 2);
            break;
        case V4L2_PIX_FMT_ABGR32:
            // A wrong matrix puts green off by 19 to 31 levels.
            ExpectRgbBars([&](int x) { return SampleBgra(frame.bytes, frame.bytesPerRow, x, row); }, output.width,
                          bars, 6);
            break;
        default:
            ADD_FAILURE() << "no sampler for " << Describe(output);
    }
}

TEST_F(VividStream, DeliversTheMappedBufferItselfWhenTheFormatsMatch) {
    struct Case {
        const char* path;
        const char* uniqueID;
        Output output;
    };
    for (const Case& c : {Case{kScalerNode, kScalerUniqueID, {V4L2_PIX_FMT_YUYV, 640, 360}},
                          Case{kPlainNode, kPlainUniqueID, {0, 0, 0}}}) {
        SCOPED_TRACE(std::string(c.path) + " " + Describe(c.output));
        Prepare(c.path, kWebcamInput);
        FrameSink& sink = NewSink();
        zq::VideoDevice* device = Start(c.uniqueID, c.output, sink);
        ASSERT_TRUE(device);
        ASSERT_TRUE(sink.WaitForFrames(2, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_TRUE(IsInDeviceMapping(frame.address)) << "the frame was copied";
        EXPECT_EQ(frame.bytesPerRow, 1280);
        EXPECT_GE(frame.size, 640 * 360 * 2);
        ExpectBars(frame, {V4L2_PIX_FMT_YUYV, 640, 360}, kBt601Bars);

        RunBounded([&] { device->StopRunning(); }, 5s, "StopRunning");
        const size_t stopped = sink.Count();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(sink.Count(), stopped) << "a frame came after StopRunning returned";
        EXPECT_FALSE(device->IsRunning());
    }
}

// The webcam's YUYV is BT.601 (sRGB); the output converts into its own
// buffer at the asked size, scaling when it differs from the device's.
TEST_F(VividStream, ConvertsTheWebcamsBarsWithBt601) {
    Prepare(kPlainNode, kWebcamInput);
    FrameSink& sink = NewSink();
    const Output outputs[] = {{V4L2_PIX_FMT_ABGR32, 640, 360},
                              {V4L2_PIX_FMT_NV12, 640, 360},
                              {V4L2_PIX_FMT_ABGR32, 1280, 720},
                              {V4L2_PIX_FMT_NV12, 320, 180},
                              {V4L2_PIX_FMT_YUYV, 960, 540}};
    zq::VideoDevice* device = Start(kPlainUniqueID, outputs[0], sink);
    ASSERT_TRUE(device);
    for (const Output& output : outputs) {
        SCOPED_TRACE(Describe(output));
        if (&output != &outputs[0]) {
            ASSERT_TRUE(Restart(*device, output, sink));
        }
        const size_t before = sink.Count();
        ASSERT_TRUE(sink.WaitForFrames(before + 2, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_FALSE(IsInDeviceMapping(frame.address));
        EXPECT_EQ(frame.bytesPerRow, MinimumPitch(output));
        EXPECT_EQ(static_cast<size_t>(frame.size), FrameSize(output));
        ExpectBars(frame, output, kBt601Bars);
    }
}

// The HDMI input's 720p timings are Rec. 709: the same bars in RGB, the
// BT.709 values in YUV.
TEST_F(VividStream, ConvertsTheHdmiInputsBarsWithBt709) {
    Prepare(kPlainNode, kHdmiInput);
    FrameSink& sink = NewSink();
    const Output outputs[] = {{V4L2_PIX_FMT_ABGR32, 1280, 720}, {V4L2_PIX_FMT_NV12, 1280, 720}};
    zq::VideoDevice* device = Start(kPlainUniqueID, outputs[0], sink);
    ASSERT_TRUE(device);
    for (const Output& output : outputs) {
        SCOPED_TRACE(Describe(output));
        if (&output != &outputs[0]) {
            ASSERT_TRUE(Restart(*device, output, sink));
        }
        const size_t before = sink.Count();
        ASSERT_TRUE(sink.WaitForFrames(before + 2, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_EQ(static_cast<size_t>(frame.size), FrameSize(output));
        ExpectBars(frame, output, kBt709Bars);
    }
}

// A device left in a format the output cannot convert (Bayer) is switched,
// at its size, to one it can.
TEST_F(VividStream, SwitchesADeviceFormatTheOutputCannotConvert) {
    Prepare(kPlainNode, kWebcamInput);
    Node node(kPlainNode);
    ASSERT_TRUE(node.IsOpen());
    std::optional<v4l2_format> bayer = node.Format();
    ASSERT_TRUE(bayer);
    bayer->fmt.pix.pixelformat = V4L2_PIX_FMT_SBGGR8;
    ASSERT_EQ(node.Ioctl(VIDIOC_S_FMT, &*bayer), 0);
    ASSERT_EQ(bayer->fmt.pix.pixelformat, V4L2_PIX_FMT_SBGGR8);

    FrameSink& sink = NewSink();
    const Output output{V4L2_PIX_FMT_ABGR32, 640, 360};
    zq::VideoDevice* device = Start(kPlainUniqueID, output, sink);
    ASSERT_TRUE(device);
    ASSERT_TRUE(sink.WaitForFrames(2, kFrameWait));
    ExpectBars(sink.Last(), output, kBt601Bars);
    const std::optional<v4l2_format> now = node.Format();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(now->fmt.pix.width, 640u);
}

// While the receiver has no usable signal its frames are not delivered; when
// the same timings come back, frames flow again.
TEST_F(VividStream, HoldsFramesWhileTheSignalIsLost) {
    Prepare(kPlainNode, kHdmiInput);
    FrameSink& sink = NewSink(false);
    zq::VideoDevice* device = Start(kPlainUniqueID, {0, 0, 0}, sink);
    ASSERT_TRUE(device);
    ASSERT_TRUE(sink.WaitForFrames(3, kFrameWait));
    std::optional<Node> handle = LibraryHandleOf(kPlainNode);
    ASSERT_TRUE(handle) << "no open file of the library's in /proc/self/fd";

    for (const SignalMode mode : {kNoSignal, kNoLock, kOutOfRange}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(handle->SetControl("dv_timings_signal_mode", mode), 0);
        std::this_thread::sleep_for(500ms);  // the source change is taken in
        const size_t lost = sink.Count();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(sink.Count(), lost) << "frames delivered without a signal";
        EXPECT_TRUE(device->IsRunning());

        ASSERT_EQ(handle->SetControl("dv_timings_signal_mode", kCurrentTimings), 0);
        EXPECT_TRUE(sink.WaitForFrames(sink.Count() + 3, kFrameWait)) << "no frames after the signal came back";
    }
}

// New timings mid-capture restart the stream at the new size: frames of
// the device's own format follow it, asked ones keep the asked size.
TEST_F(VividStream, RestartsAtTheNewSizeWhenTheTimingsChange) {
    struct Case {
        Output asked;
        Output delivered;  // after the change to 640x480
    };
    for (const Case& c : {Case{{0, 0, 0}, {V4L2_PIX_FMT_YUYV, 640, 480}},
                          Case{{V4L2_PIX_FMT_ABGR32, 1280, 720}, {V4L2_PIX_FMT_ABGR32, 1280, 720}}}) {
        SCOPED_TRACE(Describe(c.asked));
        ASSERT_TRUE(ReloadVivid());
        Prepare(kPlainNode, kHdmiInput);
        FrameSink& sink = NewSink();
        zq::VideoDevice* device = Start(kPlainUniqueID, c.asked, sink);
        ASSERT_TRUE(device);
        ASSERT_TRUE(sink.WaitForFrames(2, kFrameWait));
        {
            std::optional<Node> handle = LibraryHandleOf(kPlainNode);
            ASSERT_TRUE(handle);
            ASSERT_EQ(handle->SetControl("dv_timings", 0), 0);  // 640x480p59.94
            ASSERT_EQ(handle->SetControl("dv_timings_signal_mode", kSelectedTimings), 0);
            EXPECT_TRUE(Eventually(
                [&] {
                    const auto format = handle->Format();
                    return format && format->fmt.pix.width == 640 && format->fmt.pix.height == 480;
                },
                kFrameWait))
                << "the stream was not restarted with the new timings";
        }
        const size_t restarted = sink.Count();
        ASSERT_TRUE(sink.WaitForFrames(restarted + 3, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_EQ(frame.bytesPerRow, MinimumPitch(c.delivered));
        EXPECT_EQ(static_cast<size_t>(frame.size), FrameSize(c.delivered));
        if (c.delivered.pixelFormat == V4L2_PIX_FMT_ABGR32) ExpectBars(frame, c.delivered, kBt601Bars);
        EXPECT_TRUE(device->IsRunning());
        Destroy(device);
    }
}

// A buffer flagged as failed is skipped; a fatal stream error (POLLERR,
// DQBUF EIO) restarts the stream. Either way frames resume.
TEST_F(VividStream, FramesResumeAfterStreamErrors) {
    Prepare(kPlainNode, kHdmiInput);
    FrameSink& sink = NewSink(false);
    zq::VideoDevice* device = Start(kPlainUniqueID, {0, 0, 0}, sink);
    ASSERT_TRUE(device);
    ASSERT_TRUE(sink.WaitForFrames(3, kFrameWait));
    std::optional<Node> handle = LibraryHandleOf(kPlainNode);
    ASSERT_TRUE(handle);
    for (const char* control : {"inject_v4l2_buf_flag_error", "inject_fatal_streaming_error",
                                "inject_fatal_streaming_error"}) {
        SCOPED_TRACE(control);
        ASSERT_EQ(handle->SetControl(control, 1), 0);
        const size_t injected = sink.Count();
        EXPECT_TRUE(sink.WaitForFrames(injected + 5, kFrameWait)) << "frames did not resume";
        EXPECT_TRUE(device->IsRunning());
    }
}

// A device that goes away mid-capture ends the stream by itself and leaves
// the device list; stopping and destroying it return. (vivid comes back
// when the last open file of the node is closed.)
TEST_F(VividStream, ADisconnectEndsTheStreamWithoutAHang) {
    Prepare(kPlainNode, kHdmiInput);
    FrameSink& sink = NewSink(false);
    zq::VideoDevice* device = Start(kPlainUniqueID, {V4L2_PIX_FMT_NV12, 640, 360}, sink);
    ASSERT_TRUE(device);
    ASSERT_TRUE(sink.WaitForFrames(3, kFrameWait));
    {
        std::optional<Node> handle = LibraryHandleOf(kPlainNode);
        ASSERT_TRUE(handle);
        ASSERT_EQ(handle->SetControl("disconnect", 1), 0);
    }
    EXPECT_TRUE(Eventually([&] { return !device->IsRunning(); }, 5s)) << "the stream did not end";
    const size_t ended = sink.Count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.Count(), ended);

    const std::vector<zq::MediaDevice> gone = zq::ListV4L2CaptureDevices();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].uniqueID, kScalerUniqueID);
    EXPECT_FALSE(io_->OpenDevice(kPlainUniqueID));

    RunBounded([&] { device->StopRunning(); }, 5s, "StopRunning after a disconnect");
    Destroy(device);
    EXPECT_EQ(zq::ListV4L2CaptureDevices().size(), 2u) << "vivid did not come back";
}

// With every buffer dropped the node never becomes readable: the stream
// waits in poll, and stopping it wakes it at once rather than after the
// poll's timeout (500 ms), whatever moment of the wait the stop comes at.
TEST_F(VividStream, StopsAtOnceWhenNoBufferEverComes) {
    Prepare(kPlainNode, kWebcamInput);
    {
        Node node(kPlainNode);
        ASSERT_EQ(node.SetControl("percentage_of_dropped_buffers", 100), 0);
    }
    FrameSink& sink = NewSink(false);
    const Output output{V4L2_PIX_FMT_ABGR32, 640, 360};
    zq::VideoDevice* device = Start(kPlainUniqueID, output, sink);
    ASSERT_TRUE(device);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(Restart(*device, output, sink));
        }
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(device->IsRunning());
        const auto took = RunBounded([&] { device->StopRunning(); }, 5s, "StopRunning without buffers");
        std::printf("StopRunning without buffers took %lld ms\n", static_cast<long long>(took.count()));
        EXPECT_LT(took, 150ms);
    }
    EXPECT_EQ(sink.Count(), 0u);
}

}  // namespace
