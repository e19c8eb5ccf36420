// The public video capture entry points on the Linux platform against
// vivid: the device format and rate the library chooses for the asked size
// and frame duration (read back through the test's own handle), the frames
// the callback gets, and captures that end by themselves or get no frames.
#include <linux/videodev2.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "FrameLayout.h"
#include "ZQCapture.h"
#include "ZQVideoCapture.h"
#include "VividGuest.h"

namespace {

using namespace vivid;

constexpr auto kFrameWait = 10s;
constexpr uint32_t kPerSecond = 10000000;  // frame durations are in 100 ns units

class VividCapture : public Vivid {
protected:
    void TearDown() override {
        for (void*& capture : captures_) Destroy(capture);
    }

    void Prepare(const char* path, uint32_t input) {
        Node node(path);
        ASSERT_TRUE(node.IsOpen());
        ASSERT_EQ(node.SetInput(input), 0);
        ASSERT_EQ(node.SetControl("osd_text_mode", 2), 0);
    }

    FrameSink& NewSink(bool copyFrames = true) {
        sinks_.push_back(std::make_unique<FrameSink>(copyFrames));
        return *sinks_.back();
    }

    // A capture through the entry point, destroyed by the fixture unless the
    // test destroys it; null when the library refused.
    void* Create(const char* path, int32_t width, int32_t height, uint32_t fourcc, uint32_t frameDuration,
                 FrameSink* sink) {
        void* capture = ZQCreateVideoCapture(path, width, height, fourcc, frameDuration,
                                             sink ? &FrameSink::Callback : nullptr, sink);
        if (capture) captures_.push_back(capture);
        return capture;
    }

    // Destroys within a bound; the time it took.
    std::chrono::milliseconds Destroy(void*& capture) {
        if (!capture) return 0ms;
        void* const handle = capture;
        capture = nullptr;
        for (void*& owned : captures_) {
            if (owned == handle) owned = nullptr;
        }
        ZQ_RESULT result = ZQ_RESULT_ERROR;
        const auto took = RunBounded([&] { result = ZQDestoryVideoCapture(handle); }, 5s, "ZQDestoryVideoCapture");
        EXPECT_EQ(result, ZQ_RESULT_OK);
        return took;
    }

private:
    std::vector<std::unique_ptr<FrameSink>> sinks_;
    std::vector<void*> captures_;
};

// Whether vivid's generator thread for instance `instance` exists: it runs
// exactly while that instance streams.
bool VividStreams(int instance) {
    const std::string name = "vivid-00" + std::to_string(instance) + "-vid-cap";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

size_t Nv12Bytes(int32_t width, int32_t height) { return zq::FrameBytes({V4L2_PIX_FMT_NV12, width, height, width}); }

// The device format follows the asked size only where a format of that size
// and the active pixel format offers a rate within 1 of the asked one (the
// integer part of 10^7 / duration); the asked FOURCC never chooses it. The
// frames are what was asked either way (scaled when the device keeps its
// size).
TEST_F(VividCapture, ChoosesTheDeviceFormatForTheAskedSizeAndRate) {
    struct Case {
        uint32_t input;
        int32_t width, height;
        uint32_t frameDuration;
        uint32_t deviceWidth, deviceHeight;
        v4l2_fract interval;
    };
    const v4l2_fract p60{12375, 742500};  // the HDMI input's default 720p60 timings
    const Case cases[] = {
        {kWebcamInput, 640, 480, kPerSecond / 25, 640, 480, {1, 25}},
        {kWebcamInput, 1280, 720, kPerSecond * 2 / 25, 1280, 720, {2, 25}},  // 12.5 fps asks for 12: within 1
        {kWebcamInput, 320, 180, kPerSecond / 50, 320, 180, {1, 50}},
        {kWebcamInput, 1280, 720, kPerSecond / 30, 640, 360, {1, 5}},  // 720p goes up to 12.5 fps: unchanged
        {kWebcamInput, 320, 180, 166667, 640, 360, {1, 5}},            // asks for 59: 60 is not within 1
        {kWebcamInput, 800, 600, kPerSecond / 25, 640, 360, {1, 5}},   // no such size
        {kHdmiInput, 1280, 720, kPerSecond / 60, 1280, 720, p60},      // the signal's one format
        {kHdmiInput, 640, 480, kPerSecond / 60, 1280, 720, p60},       // the receiver's size is the signal's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + ": " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     " every " + std::to_string(c.frameDuration) + " x 100 ns");
        ASSERT_TRUE(ReloadVivid());
        Prepare(kPlainNode, c.input);
        FrameSink& sink = NewSink();
        void* capture = Create(kPlainUniqueID, c.width, c.height, ZQ_FOURCC_NV12, c.frameDuration, &sink);
        ASSERT_TRUE(capture);
        {
            Node node(kPlainNode);
            const std::optional<v4l2_format> format = node.Format();
            const std::optional<v4l2_fract> interval = node.FrameInterval();
            ASSERT_TRUE(format && interval);
            EXPECT_EQ(format->fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV) << "vivid offers NV12 too: not to be chosen";
            EXPECT_EQ(format->fmt.pix.width, c.deviceWidth);
            EXPECT_EQ(format->fmt.pix.height, c.deviceHeight);
            EXPECT_EQ(interval->numerator, c.interval.numerator);
            EXPECT_EQ(interval->denominator, c.interval.denominator);
        }
        ASSERT_TRUE(sink.WaitForFrames(2, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_EQ(frame.bytesPerRow, c.width);
        EXPECT_EQ(static_cast<size_t>(frame.size), Nv12Bytes(c.width, c.height));
        const int row = c.height * 2 / 3;
        ExpectYuvBars([&](int x) { return SampleNv12(frame.bytes, frame.bytesPerRow, c.height, x, row); }, c.width,
                      c.input == kHdmiInput ? kBt709Bars : kBt601Bars, 2);
        Destroy(capture);
    }
}

// Asked in the device's own format and size, the callback gets the mapped
// buffer; otherwise a converted copy, in the matrix of the input's signal.
TEST_F(VividCapture, HandsOverTheDeviceBufferOrAConvertedFrame) {
    struct Case {
        uint32_t input;
        int32_t width, height;
        uint32_t fourcc;
        bool inDeviceBuffer;
        const Bar (&bars)[kBars];
    };
    const Case cases[] = {
        {kWebcamInput, 640, 360, ZQ_FOURCC_YUYV, true, kBt601Bars},
        {kWebcamInput, 640, 360, ZQ_FOURCC_BGRA, false, kBt601Bars},
        {kHdmiInput, 1280, 720, ZQ_FOURCC_YUYV, true, kBt709Bars},
        {kHdmiInput, 1280, 720, ZQ_FOURCC_BGRA, false, kBt709Bars},
        {kHdmiInput, 1280, 720, ZQ_FOURCC_NV12, false, kBt709Bars},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + ": " + std::string(reinterpret_cast<const char*>(&c.fourcc), 4));
        ASSERT_TRUE(ReloadVivid());
        Prepare(kPlainNode, c.input);
        FrameSink& sink = NewSink();
        void* capture = Create(kPlainUniqueID, c.width, c.height, c.fourcc, kPerSecond / 5, &sink);
        ASSERT_TRUE(capture);
        ASSERT_TRUE(sink.WaitForFrames(2, kFrameWait));
        const FrameSink::Frame frame = sink.Last();
        EXPECT_EQ(IsInDeviceMapping(frame.address), c.inDeviceBuffer);
        const int row = c.height * 2 / 3;
        switch (c.fourcc) {
            case ZQ_FOURCC_YUYV:
                EXPECT_EQ(frame.bytesPerRow, c.width * 2);
                ExpectYuvBars([&](int x) { return SampleYuyv(frame.bytes, frame.bytesPerRow, x, row); }, c.width,
                              c.bars, 1);
                break;
            case ZQ_FOURCC_BGRA:
                EXPECT_EQ(frame.bytesPerRow, c.width * 4);
                EXPECT_EQ(frame.size, int64_t{c.width} * c.height * 4);
                ExpectRgbBars([&](int x) { return SampleBgra(frame.bytes, frame.bytesPerRow, x, row); }, c.width,
                              c.bars, 6);
                break;
            case ZQ_FOURCC_NV12:
                EXPECT_EQ(frame.bytesPerRow, c.width);
                ExpectYuvBars(
                    [&](int x) { return SampleNv12(frame.bytes, frame.bytesPerRow, c.height, x, row); }, c.width,
                    c.bars, 2);
                break;
        }
        Destroy(capture);
    }
}

TEST_F(VividCapture, RefusesWhatItCannotCapture) {
    FrameSink& sink = NewSink(false);
    EXPECT_EQ(Create(nullptr, 640, 360, ZQ_FOURCC_NV12, kPerSecond / 5, &sink), nullptr);
    for (const char* path : {"", "platform:vivid-001:1", "/dev/video1", "vivid"}) {
        EXPECT_EQ(Create(path, 640, 360, ZQ_FOURCC_NV12, kPerSecond / 5, &sink), nullptr) << path;
    }
    EXPECT_EQ(Create(kPlainUniqueID, 640, 360, ZQ_FOURCC_NV12, 0, &sink), nullptr) << "a duration of 0";
    EXPECT_EQ(ZQDestoryVideoCapture(nullptr), ZQ_RESULT_ERROR);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_FALSE(VividStreams(1));
}

// A second capture of a streaming node gets neither the lock nor the
// buffers: it is refused, and the first goes on.
TEST_F(VividCapture, ASecondCaptureOfTheSameNodeIsRefused) {
    Prepare(kPlainNode, kWebcamInput);
    FrameSink& first = NewSink(false);
    ASSERT_TRUE(Create(kPlainUniqueID, 640, 360, ZQ_FOURCC_NV12, kPerSecond / 5, &first));
    ASSERT_TRUE(first.WaitForFrames(1, kFrameWait));
    FrameSink& second = NewSink(false);
    EXPECT_EQ(Create(kPlainUniqueID, 640, 360, ZQ_FOURCC_NV12, kPerSecond / 5, &second), nullptr);
    EXPECT_TRUE(first.WaitForFrames(first.Count() + 2, kFrameWait));
    EXPECT_EQ(second.Count(), 0u);
}

// Without a callback the capture still runs; destroying it ends vivid's
// stream.
TEST_F(VividCapture, RunsWithoutACallbackUntilDestroyed) {
    Prepare(kPlainNode, kWebcamInput);
    void* capture = Create(kPlainUniqueID, 640, 360, ZQ_FOURCC_BGRA, kPerSecond / 5, nullptr);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(VividStreams(1));
    EXPECT_FALSE(VividStreams(0));
    Destroy(capture);
    EXPECT_FALSE(VividStreams(1));
}

// A capture whose device goes away, or that never gets a buffer, is
// destroyed at once.
TEST_F(VividCapture, DestroyReturnsAtOnceAfterADisconnectOrWithoutBuffers) {
    {
        SCOPED_TRACE("disconnect");
        Prepare(kPlainNode, kHdmiInput);
        FrameSink& sink = NewSink(false);
        void* capture = Create(kPlainUniqueID, 1280, 720, ZQ_FOURCC_NV12, kPerSecond / 60, &sink);
        ASSERT_TRUE(capture);
        ASSERT_TRUE(sink.WaitForFrames(3, kFrameWait));
        {
            std::optional<Node> handle = LibraryHandleOf(kPlainNode);
            ASSERT_TRUE(handle);
            ASSERT_EQ(handle->SetControl("disconnect", 1), 0);
        }
        std::this_thread::sleep_for(500ms);
        const size_t ended = sink.Count();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sink.Count(), ended) << "frames after the disconnect";
        EXPECT_LT(Destroy(capture), 150ms);
    }
    {
        SCOPED_TRACE("no buffers");
        ASSERT_TRUE(ReloadVivid());
        Prepare(kPlainNode, kWebcamInput);
        {
            Node node(kPlainNode);
            ASSERT_EQ(node.SetControl("percentage_of_dropped_buffers", 100), 0);
        }
        FrameSink& sink = NewSink(false);
        void* capture = Create(kPlainUniqueID, 640, 360, ZQ_FOURCC_NV12, kPerSecond / 5, &sink);
        ASSERT_TRUE(capture);
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(sink.Count(), 0u);
        EXPECT_LT(Destroy(capture), 150ms);
    }
}

// What a capture holds of the process while it runs: descriptors, threads,
// and mappings of the node's buffers.
struct Held {
    int descriptors = 0;
    int threads = 0;
    int nodeMappings = 0;
    bool operator==(const Held&) const = default;
};

Held HeldNow() {
    Held held;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        ++held.descriptors;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error))
        ++held.threads;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) held.nodeMappings += line.find("/dev/video") != std::string::npos;
    return held;
}

// A joined worker can stay listed for a moment while the kernel reaps it.
Held SettledAt(const Held& expected) {
    Held now = HeldNow();
    for (int i = 0; i < 100 && !(now == expected); ++i) {
        std::this_thread::sleep_for(2ms);
        now = HeldNow();
    }
    return now;
}

// Many captures in a row, each run until it delivered: every one gives back
// its descriptors, its worker and its mapped buffers.
TEST_F(VividCapture, CaptureCyclesGiveBackDescriptorsThreadsAndMappings) {
    Prepare(kPlainNode, kWebcamInput);
    struct Settings {
        int32_t width, height;
        uint32_t fourcc;
    };
    const Settings settings[] = {{640, 360, ZQ_FOURCC_NV12}, {640, 360, ZQ_FOURCC_YUYV}, {1280, 720, ZQ_FOURCC_BGRA}};
    auto cycle = [&](int n) {
        const Settings& s = settings[n % 3];
        FrameSink& sink = NewSink(false);
        void* capture = Create(kPlainUniqueID, s.width, s.height, s.fourcc, kPerSecond / 30, &sink);
        ASSERT_TRUE(capture) << "cycle " << n;
        EXPECT_GT(HeldNow().nodeMappings, 0) << "the buffers are mapped while it runs";
        ASSERT_TRUE(sink.WaitForFrames(1, kFrameWait)) << "cycle " << n;
        Destroy(capture);
    };
    cycle(0);  // the library's first use of the node sets up what stays
    const Held before = SettledAt(HeldNow());
    EXPECT_EQ(before.nodeMappings, 0);
    for (int n = 1; n <= 60; ++n) {
        cycle(n);
        const Held after = SettledAt(before);
        ASSERT_EQ(after.descriptors, before.descriptors) << "cycle " << n;
        ASSERT_EQ(after.threads, before.threads) << "cycle " << n;
        ASSERT_EQ(after.nodeMappings, 0) << "cycle " << n;
    }
}

// The sizes of the device's formats in the active pixel format, counted
// in full whatever the capacity.
TEST_F(VividCapture, ListsTheSizesOfTheActivePixelFormat) {
    struct Case {
        uint32_t input;
        int32_t capacity;
        bool withArray;
        int32_t count;
        std::vector<std::pair<int32_t, int32_t>> written;
    };
    const std::vector<std::pair<int32_t, int32_t>> webcam = {{320, 180},   {640, 360},   {640, 480},
                                                             {1280, 720},  {1920, 1080}, {3840, 2160}};
    const Case cases[] = {
        {kWebcamInput, 8, true, 6, webcam},
        {kWebcamInput, 2, true, 6, {webcam[0], webcam[1]}},
        {kWebcamInput, 8, false, 6, {}},
        {kHdmiInput, 8, true, 1, {{1280, 720}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " capacity " + std::to_string(c.capacity));
        {
            Node node(kPlainNode);
            ASSERT_EQ(node.SetInput(c.input), 0);
        }
        ZQCAP_RESOLUTION sizes[8] = {};
        ZQCAP_RESOLUTION_LIST list{};
        list.nCount = c.capacity;
        list.pResolutions = c.withArray ? sizes : nullptr;
        ASSERT_EQ(zq_video_capture_get_support_resolution(kPlainUniqueID, &list), 0);
        EXPECT_EQ(list.nCount, c.count);
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const std::pair<int32_t, int32_t> got{sizes[i].width, sizes[i].height};
            const std::pair<int32_t, int32_t> expected = i < c.written.size() ? c.written[i] : std::pair{0, 0};
            EXPECT_EQ(got, expected) << "entry " << i;
        }
    }
}

}  // namespace
