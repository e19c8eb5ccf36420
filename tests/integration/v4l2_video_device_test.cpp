// The V4L2 video device against capture nodes emulated by umockdev: format
// listing, the configuration lock, format changes and mmap streaming (the
// node's backing file is what the buffers map, so frames the model writes
// there reach the handler). A plain file always polls readable, so the
// worker spins on DQBUF here; the fake's poll() adds the POLLPRI of pending
// events that a plain file never gives.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "V4L2VideoDeviceIO.h"
#include "fake_v4l2_device.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using testing::FakeFormat;
using testing::FakeFrame;
using testing::FakeNodeConfig;
using testing::FakeV4L2Bed;
using testing::FakeV4L2Node;
using testing::FakeV4L2State;
using testing::Filled;
using testing::RaisePriorityForEventsOf;
using testing::YuyvCamera;

// Tests a V4L2 video device against a scripted node: the test changes the node's state, and the
// device answers through its ioctls. The first fixture covers opening, format lists, locking and
// output settings; the streaming fixtures add a running worker thread that takes buffers, converts
// where needed and calls the frame handler. Since frames arrive on that thread, tests wait for a
// condition with a time limit and read deliveries through a mutex. The last fixture also feeds
// source change events, which may hold frames back or restart the stream.
constexpr const char* kUniqueID = "platform:vivid-000:0";

// Polls a condition that the worker brings about on its own thread. The condition is tested before
// the clock, so one already met succeeds at once, and a stream that hangs fails the test after
// five seconds instead of blocking it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The address ranges of this process's mappings of `file`.
std::vector<std::pair<uintptr_t, uintptr_t>> MappingsOf(const std::string& file) {
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // Matches the end of the line, since the testbed's file has a longer real path in front.
        // The length check comes first because the subtraction would wrap on a shorter line.
        if (line.size() < file.size() || line.compare(line.size() - file.size(), file.size(), file) != 0) continue;
        std::istringstream fields(line);
        uintptr_t start = 0;
        uintptr_t end = 0;
        char dash = 0;
        // A line begins like 7f10a000-7f10b000, so the two hex numbers are read with the dash
        // between them. The end address is exclusive.
        fields >> std::hex >> start >> dash >> end;
        ranges.emplace_back(start, end);
    }
    return ranges;
}

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end between the listing and this read; the file then fails to open and an
        // empty name is recorded, which matches nothing the tests look for.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

// What is known of one frame after its handler call has returned. The pointer is kept only for its
// address: the buffer behind it may be filled again by then, so everything the tests need from the
// bytes is taken during the call.
struct Delivery {
    const uint8_t* data;
    int64_t size;
    int64_t bytesPerRow;
    uint8_t first;
    bool uniform;  // every byte equals the first
    std::vector<uint8_t> head;  // the first pixel's bytes
};

// Collects frames from the worker for the test thread. The handler captures this object, so it
// must outlive any stream started with it.
class Deliveries {
public:
    VideoFrameHandler Handler() {
        return [this](const uint8_t* data, int64_t size, int64_t bytesPerRow) {
            bool uniform = true;
            // The scan runs before the lock is taken, so a test reading the list does not wait for
            // it. The frame's bytes are valid during the call.
            for (int64_t i = 1; i < size; ++i) uniform = uniform && data[i] == data[0];
            std::lock_guard lock(mutex_);
            // Takes fewer than four bytes from a shorter frame, and none from an empty one.
            std::vector<uint8_t> head(data, data + std::min<int64_t>(size, 4));
            frames_.push_back({data, size, bytesPerRow, size > 0 ? data[0] : uint8_t{0}, uniform, std::move(head)});
        };
    }
    std::vector<Delivery> Frames() const {
        // Returns a copy made under the lock, so the caller can look through it while the worker
        // adds more.
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t Count() const { return Frames().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Delivery> frames_;
};

class V4L2VideoDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bed_.InMockEnvironment()) << "run this test under umockdev-wrapper";
        io_ = MakeV4L2VideoDeviceIO();
        ASSERT_NE(io_, nullptr);
    }

    FakeV4L2Node& AddNode(FakeV4L2State state) {
        FakeNodeConfig config;
        // With this parent and the default configuration the node gets the ID in kUniqueID, which
        // is what Open looks for. Each test therefore needs one node.
        config.parent = "/devices/platform/vivid.0";
        return bed_.AddNode(config, std::move(state));
    }

    std::unique_ptr<VideoDevice> Open() { return io_->OpenDevice(kUniqueID); }

    static void PushFrames(FakeV4L2Node& node, std::vector<FakeFrame> frames) {
        // Appends the whole group in one change. Tests that expect only the newest frame depend on
        // the worker not meeting part of the group first.
        node.Change([&](FakeV4L2State& s) { s.frames.insert(s.frames.end(), frames.begin(), frames.end()); });
    }

    // Every buffer is back in the driver's queue and every frame was taken.
    static bool AllBuffersBack(const FakeV4L2Node& node) {
        // One snapshot for all three conditions, so they describe the same moment. Requiring some
        // buffers excludes a stopped stream, where queue and buffers are both empty and would
        // compare equal.
        const FakeV4L2State s = node.State();
        return s.frames.empty() && !s.buffers.empty() && s.queue.size() == s.buffers.size();
    }

    // Declared before io_, so the device access is destroyed first and the emulated node last.
    FakeV4L2Bed bed_;
    std::unique_ptr<VideoDeviceIO> io_;
};

FakeFormat Format(uint32_t code, const char* description, std::vector<std::pair<uint32_t, uint32_t>> sizes,
                  std::vector<v4l2_fract> intervals) {
    FakeFormat format;
    format.pixelFormat = code;
    format.description = description;
    format.sizes = std::move(sizes);
    format.intervals = std::move(intervals);
    return format;
}

// A receiver: no frame sizes, the size of the signal.
FakeV4L2State HdmiReceiver() {
    // No format lists a size or an interval, so the size has to come from the current format, 1920
    // by 1080, and the rate from elsewhere.
    FakeV4L2State state = YuyvCamera(1920, 1080);
    state.formats = {Format(V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {}, {}), Format(V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {}, {})};
    state.format.pixelformat = V4L2_PIX_FMT_UYVY;
    state.parmIgnored = true;
    return state;
}

TEST_F(V4L2VideoDeviceTest, OpensOnlyTheExactUniqueID) {
    AddNode(YuyvCamera(64, 8));
    EXPECT_NE(Open(), nullptr);
    // The whole string must match: neither an ID without its index nor one with a longer index
    // opens the node.
    EXPECT_EQ(io_->OpenDevice("platform:vivid-000"), nullptr);
    EXPECT_EQ(io_->OpenDevice("platform:vivid-000:00"), nullptr);
    EXPECT_EQ(io_->OpenDevice(""), nullptr);
}

TEST_F(V4L2VideoDeviceTest, OutputPixelFormatsInTheHostOrder) {
    EXPECT_EQ(io_->AvailableOutputPixelFormats(),
              (std::vector<uint32_t>{V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY,
                                     V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420}));
}

TEST_F(V4L2VideoDeviceTest, DiscreteSizesGiveOneFormatPerSizeWithItsIntervals) {
    FakeV4L2State state = YuyvCamera(640, 480);
    FakeFormat mjpeg = Format(V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{1920, 1080}}, {});
    // Intervals are durations, so the shortest, 1/60 s, becomes the highest rate and the longest,
    // 1/5 s, the lowest. A stepwise list gives one range from 5 to 60.
    mjpeg.stepwiseIntervals = v4l2_frmival_stepwise{{1, 60}, {1, 5}, {1, 1}};
    state.formats = {Format(V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{640, 480}, {1280, 720}}, {{1, 30}, {2, 25}}), mjpeg};
    AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);

    const auto formats = device->Formats();
    // One entry for each pair of pixel format and size: two for YUYV and one for Motion-JPEG.
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].name, "YUYV 4:2:2");
    EXPECT_EQ(formats[0].pixelFormat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(formats[0].width, 640);
    EXPECT_EQ(formats[0].height, 480);
    ASSERT_EQ(formats[0].frameRateRanges.size(), 2u);
    EXPECT_DOUBLE_EQ(formats[0].frameRateRanges[0].maxFrameRate, 30);
    // The rate is the inverse of the interval: 2/25 s per frame is 25 / 2 = 12.5 frames per
    // second. The fraction itself is kept unreduced and unrounded in the range.
    EXPECT_DOUBLE_EQ(formats[0].frameRateRanges[1].maxFrameRate, 12.5);
    EXPECT_EQ(formats[0].frameRateRanges[1].minFrameDuration.numerator, 2u);
    EXPECT_EQ(formats[0].frameRateRanges[1].minFrameDuration.denominator, 25u);
    EXPECT_EQ(formats[1].width, 1280);
    EXPECT_EQ(formats[2].name, "Motion-JPEG");
    ASSERT_EQ(formats[2].frameRateRanges.size(), 1u);
    EXPECT_DOUBLE_EQ(formats[2].frameRateRanges[0].minFrameRate, 5);
    EXPECT_DOUBLE_EQ(formats[2].frameRateRanges[0].maxFrameRate, 60);
}

TEST_F(V4L2VideoDeviceTest, StepwiseSizesGiveTheNativeSizeAndTheCommonOnes) {
    FakeV4L2State state = YuyvCamera(1000, 500);
    state.formats[0].sizes.clear();
    state.formats[0].stepwise = v4l2_frmsize_stepwise{16, 1920, 2, 16, 1080, 2};
    AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);

    const auto formats = device->Formats();
    ASSERT_GT(formats.size(), 10u);
    // The node's current size leads the list although 1000 by 500 is no usual size. The common
    // ones follow, up to the driver's maximum.
    EXPECT_EQ(formats[0].width, 1000);
    EXPECT_EQ(formats[0].height, 500);
    EXPECT_EQ(formats.back().width, 1920);
    EXPECT_EQ(formats.back().height, 1080);
    for (const auto& format : formats) {
        EXPECT_LE(format.width, 1920);
        EXPECT_LE(format.height, 1080);
        ASSERT_EQ(format.frameRateRanges.size(), 1u);
        EXPECT_DOUBLE_EQ(format.frameRateRanges[0].maxFrameRate, 30);
    }
}

TEST_F(V4L2VideoDeviceTest, ReceiverWithoutSizesTakesItsRateFromIntervalsParmOrTimings) {
    struct Case {
        const char* what;
        std::function<void(FakeV4L2State&)> setUp;
        double rate;
    };
    // Each case offers the rate in one place after ruling out the one before it: the second has no
    // intervals, and the third has no intervals and no parameter support either.
    const Case cases[] = {
        {"frame intervals", [](FakeV4L2State& s) { s.formats[0].intervals = s.formats[1].intervals = {{1, 50}}; }, 50},
        {"the current rate", [](FakeV4L2State& s) { s.timePerFrame = {1001, 30000}; }, 30000.0 / 1001},
        {"the DV timings",
         [](FakeV4L2State& s) {
             s.parmSupported = false;
             v4l2_dv_timings timings{};
             timings.type = V4L2_DV_BT_656_1120;
             timings.bt.width = 1920;
             timings.bt.height = 1080;
             timings.bt.pixelclock = 148500000;
             timings.bt.hfrontporch = 88;
             timings.bt.hsync = 44;
             timings.bt.hbackporch = 148;
             timings.bt.vfrontporch = 4;
             timings.bt.vsync = 5;
             timings.bt.vbackporch = 36;
             // The totals are 1920 + 88 + 44 + 148 = 2200 by 1080 + 4 + 5 + 36 = 1125, and
             // 148500000 / (2200 * 1125) = 60. This flag lowers it by 1000/1001 to about 59.94.
             timings.bt.flags = V4L2_DV_FL_REDUCED_FPS;
             s.dvTimings = timings;
         },
         60000.0 / 1001},
    };
    auto& node = AddNode(HdmiReceiver());
    for (const auto& c : cases) {
        // Starts from a fresh receiver each time, so no setting of an earlier case can supply the
        // rate.
        node.Change([&](FakeV4L2State& s) {
            s = HdmiReceiver();
            c.setUp(s);
        });
        auto device = Open();
        ASSERT_NE(device, nullptr) << c.what;
        const auto formats = device->Formats();
        ASSERT_EQ(formats.size(), 2u) << c.what;
        EXPECT_EQ(formats[0].name, "UYVY 4:2:2");
        EXPECT_EQ(formats[1].name, "YUYV 4:2:2");
        for (const auto& format : formats) {
            EXPECT_EQ(format.width, 1920) << c.what;
            EXPECT_EQ(format.height, 1080) << c.what;
            ASSERT_EQ(format.frameRateRanges.size(), 1u) << c.what;
            EXPECT_NEAR(format.frameRateRanges[0].maxFrameRate, c.rate, 1e-9) << c.what;
        }
    }
}

TEST_F(V4L2VideoDeviceTest, ListsThatNeverEndAreCutOff) {
    FakeV4L2State state = YuyvCamera(640, 480);
    state.formats = {Format(V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{640, 480}, {320, 240}}, {{1, 30}, {1, 15}}),
                     Format(V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {{640, 480}}, {{1, 30}})};
    state.endlessLists = true;
    auto& node = AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);

    const auto formats = device->Formats();
    // Three entries for two formats, with no repeats, although the lists go on. The small count of
    // VIDIOC_ENUM_FMT calls shows that the listing stops soon after entries come round again.
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0].frameRateRanges.size(), 2u);
    EXPECT_EQ(formats[2].name, "UYVY 4:2:2");
    EXPECT_LT(node.CountOf(VIDIOC_ENUM_FMT), 10u);

    // A list that never repeats itself still ends at its bound.
    node.Change([](FakeV4L2State& s) {
        s.formats.clear();
        // Each format gets its own code, so stopping at a repeated entry cannot help here. The
        // checks below only place the bound between 100 and 1000.
        for (uint32_t i = 0; i < 1000; ++i) s.formats.push_back(Format(i + 1, "many", {{640, 480}}, {{1, 30}}));
    });
    const auto many = device->Formats();
    EXPECT_GT(many.size(), 100u);
    EXPECT_LT(many.size(), 1000u);
}

TEST_F(V4L2VideoDeviceTest, ActiveFormatIsTheCurrentFormatAndRate) {
    FakeV4L2State state = YuyvCamera(640, 480);
    // The current format is the second one listed, so an answer that simply took the first entry
    // would fail.
    state.formats.push_back(Format(V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {{1280, 720}}, {{1, 60}}));
    state.format.pixelformat = V4L2_PIX_FMT_UYVY;
    state.format.width = 1280;
    state.format.height = 720;
    state.timePerFrame = {1, 60};
    AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);

    const VideoFormat active = device->ActiveFormat();
    EXPECT_EQ(active.name, "UYVY 4:2:2");
    EXPECT_EQ(active.pixelFormat, V4L2_PIX_FMT_UYVY);
    EXPECT_EQ(active.width, 1280);
    EXPECT_EQ(active.height, 720);
    ASSERT_EQ(active.frameRateRanges.size(), 1u);
    EXPECT_DOUBLE_EQ(active.frameRateRanges[0].maxFrameRate, 60);
}

TEST_F(V4L2VideoDeviceTest, LockIsTheRecordPriorityHeldUntilUnlockOrClose) {
    auto& node = AddNode(YuyvCamera(64, 8));
    {
        auto device = Open();
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->LockForConfiguration());
        EXPECT_EQ(node.State().priority, V4L2_PRIORITY_RECORD);
        device->UnlockForConfiguration();
        EXPECT_EQ(node.State().priority, V4L2_PRIORITY_DEFAULT);
        // Left locked on purpose: destroying the device at the end of the block has to give the
        // priority back.
        EXPECT_TRUE(device->LockForConfiguration());
    }
    EXPECT_EQ(node.State().priority, V4L2_PRIORITY_DEFAULT);  // dropped on close

    // With the priority held by another user of the node, locking must report failure.
    node.Change([](FakeV4L2State& s) { s.priorityHeldElsewhere = true; });
    auto device = Open();
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->LockForConfiguration());
}

TEST_F(V4L2VideoDeviceTest, SetActiveFormatNeedsTheLockAndReadsBackWhatTheDriverChose) {
    FakeV4L2State state = YuyvCamera(640, 480);
    state.formats = {Format(V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{640, 480}, {1280, 720}}, {{1, 30}, {1, 10}})};
    auto& node = AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);
    VideoFormat wanted = device->Formats()[1];

    // Without the lock the call is refused before any request goes out, as the count of
    // VIDIOC_S_FMT shows.
    EXPECT_FALSE(device->SetActiveFormat(wanted, {1, 25}));
    EXPECT_EQ(node.CountOf(VIDIOC_S_FMT), 0u);

    ASSERT_TRUE(device->LockForConfiguration());
    ASSERT_TRUE(device->SetActiveFormat(wanted, {1, 25}));
    // These are the arguments as sent. The driver may settle on something else, which is why the
    // active format is read separately below.
    const auto asked = node.ArgumentsOf<v4l2_format>(VIDIOC_S_FMT);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(asked[0].fmt.pix.width, 1280u);
    EXPECT_EQ(asked[0].fmt.pix.height, 720u);
    const auto parm = node.ArgumentsOf<v4l2_streamparm>(VIDIOC_S_PARM);
    ASSERT_EQ(parm.size(), 1u);
    EXPECT_EQ(parm[0].parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(parm[0].parm.capture.timeperframe.denominator, 25u);

    const VideoFormat active = device->ActiveFormat();  // snapped to the nearest rate
    EXPECT_EQ(active.width, 1280);
    ASSERT_EQ(active.frameRateRanges.size(), 1u);
    // The node offers 1/30 and 1/10; the 1/25 asked for lies closer to 1/30, so 30 is reported
    // rather than the 25 requested.
    EXPECT_DOUBLE_EQ(active.frameRateRanges[0].maxFrameRate, 30);

    node.Change([](FakeV4L2State& s) { s.failures[static_cast<uint32_t>(VIDIOC_S_FMT)] = EINVAL; });
    EXPECT_FALSE(device->SetActiveFormat(wanted, {1, 30}));
}

TEST_F(V4L2VideoDeviceTest, OutputSettingsRefuseWhatNoDeviceFormatConvertsTo) {
    // Motion-JPEG is the node's single format, so there is no other one to switch to when an
    // output cannot be made from it.
    FakeV4L2State state = YuyvCamera(64, 8);
    state.formats = {Format(V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{64, 8}}, {{1, 30}})};
    state.format.pixelformat = V4L2_PIX_FMT_MJPEG;
    AddNode(state);
    auto device = Open();
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->SetOutputSettings(V4L2_PIX_FMT_NV12, 64, 8));
    EXPECT_FALSE(device->SetOutputSettings(V4L2_PIX_FMT_RGB24, 0, 0));  // not an output format
    EXPECT_FALSE(device->SetOutputSettings(0, -1, 8));
    // Zeros ask for the device's own format and size, which needs no conversion and so works even
    // for Motion-JPEG.
    EXPECT_TRUE(device->SetOutputSettings(0, 0, 0));
}

class V4L2StreamingTest : public V4L2VideoDeviceTest {
protected:
    void SetUp() override {
        V4L2VideoDeviceTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so this one has to
        // check before it uses io_.
        if (HasFatalFailure()) return;
        FakeV4L2State state = YuyvCamera(64, 8);
        state.minBytesPerRowPad = 32;  // a padded pitch, as vivid keeps one
        // The pitch is 64 * 2 + 32 = 160 bytes and a frame takes 160 * 8 = 1280. The padding
        // exposes code that computes the pitch from the width.
        state.format.bytesperline = 64 * 2 + 32;
        state.format.sizeimage = state.format.bytesperline * 8;
        // Not zero, so a subscription that ignored the current input would show in its event id.
        state.input = 1;
        node_ = &AddNode(state);
        device_ = Open();
        ASSERT_NE(device_, nullptr);
        ASSERT_TRUE(device_->SetOutputSettings(0, 0, 0));
    }

    // Closes the device first. Members are destroyed in reverse order, so deliveries_ would
    // otherwise go before device_ while the worker may still call its handler.
    void TearDown() override { device_.reset(); }

    // Mappings of the node's file (the testbed's /dev/video0).
    static std::vector<std::pair<uintptr_t, uintptr_t>> AllMappings() { return MappingsOf("/dev/video0"); }

    // Points to a node added to bed_ in the base class, so it is not owned here.
    FakeV4L2Node* node_ = nullptr;
    std::unique_ptr<VideoDevice> device_;
    Deliveries deliveries_;
};

TEST_F(V4L2StreamingTest, StartSetsUpBuffersEventsAndANamedWorker) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    EXPECT_TRUE(device_->IsRunning());

    const auto reqbufs = node_->ArgumentsOf<v4l2_requestbuffers>(VIDIOC_REQBUFS);
    ASSERT_EQ(reqbufs.size(), 1u);
    // Four buffers are requested, and each is then queried, mapped and queued once, which the
    // counts below confirm.
    EXPECT_EQ(reqbufs[0].count, 4u);
    EXPECT_EQ(reqbufs[0].memory, static_cast<uint32_t>(V4L2_MEMORY_MMAP));
    EXPECT_EQ(node_->CountOf(VIDIOC_QUERYBUF), 4u);
    EXPECT_EQ(node_->CountOf(VIDIOC_QBUF), 4u);
    const auto subscriptions = node_->ArgumentsOf<v4l2_event_subscription>(VIDIOC_SUBSCRIBE_EVENT);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].type, static_cast<uint32_t>(V4L2_EVENT_SOURCE_CHANGE));
    EXPECT_EQ(subscriptions[0].id, 1u);  // the current input
    EXPECT_TRUE(node_->State().streaming);
    EXPECT_EQ(AllMappings().size(), 4u);
    const auto names = ThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "video.capture"), names.end());

    PushFrames(*node_, {Filled(0x5A)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    const Delivery frame = deliveries_.Frames()[0];
    EXPECT_EQ(frame.first, 0x5A);
    EXPECT_TRUE(frame.uniform);
    EXPECT_EQ(frame.size, 160 * 8);
    // Without output settings the padded pitch is passed on as it is, so a handler has to step
    // rows by this value and not by width.
    EXPECT_EQ(frame.bytesPerRow, 160);
    // Zero copy: the handler reads the mapped buffer itself.
    const auto address = reinterpret_cast<uintptr_t>(frame.data);
    const auto mappings = AllMappings();
    EXPECT_TRUE(std::any_of(mappings.begin(), mappings.end(),
                            [&](const auto& range) { return address >= range.first && address < range.second; }));
}

TEST_F(V4L2StreamingTest, OnlyTheNewestOfTheWaitingFramesIsDelivered) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // All three frames wait at once. The worker takes what is ready, keeps the last and queues the
    // others again without delivering them.
    PushFrames(*node_, {Filled(1), Filled(2), Filled(3)});
    ASSERT_TRUE(WaitFor([&] { return AllBuffersBack(*node_) && deliveries_.Count() >= 1; }));
    // Time for a second, wrong delivery to turn up before the count is checked.
    std::this_thread::sleep_for(20ms);
    const auto frames = deliveries_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 3);

    PushFrames(*node_, {Filled(4)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 2; }));
    EXPECT_EQ(deliveries_.Frames()[1].first, 4);
}

TEST_F(V4L2StreamingTest, BuffersFlaggedWithAnErrorAreRequeuedUndelivered) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // The newest buffer is the damaged one, so the good frame before it is delivered instead of
    // nothing.
    PushFrames(*node_, {Filled(7), Filled(9, V4L2_BUF_FLAG_ERROR)});
    ASSERT_TRUE(WaitFor([&] { return AllBuffersBack(*node_) && deliveries_.Count() >= 1; }));
    // A damaged frame with no good one beside it yields no delivery, yet its buffer still goes
    // back to the driver.
    PushFrames(*node_, {Filled(8, V4L2_BUF_FLAG_ERROR)});
    ASSERT_TRUE(WaitFor([&] { return AllBuffersBack(*node_); }));
    std::this_thread::sleep_for(20ms);
    const auto frames = deliveries_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].first, 7);
}

TEST_F(V4L2StreamingTest, DequeueIoErrorRestartsTheStream) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // A single error: the worker meets it once, and the next stream runs without it.
    node_->Change([](FakeV4L2State& s) { s.dequeueErrors.push_back(EIO); });
    ASSERT_TRUE(WaitFor([&] { return node_->CountOf(VIDIOC_STREAMON) == 2; }));
    EXPECT_GE(node_->CountOf(VIDIOC_STREAMOFF), 1u);
    const auto reqbufs = node_->ArgumentsOf<v4l2_requestbuffers>(VIDIOC_REQBUFS);
    ASSERT_EQ(reqbufs.size(), 3u);
    EXPECT_EQ(reqbufs[1].count, 0u);  // freed after unmapping, then allocated anew
    EXPECT_EQ(reqbufs[2].count, 4u);
    // Four and not eight: the mappings of the first stream were removed before the new ones were
    // made.
    EXPECT_EQ(AllMappings().size(), 4u);

    PushFrames(*node_, {Filled(0x21)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    EXPECT_EQ(deliveries_.Frames()[0].first, 0x21);
    EXPECT_TRUE(device_->IsRunning());
}

TEST_F(V4L2StreamingTest, RepeatedFailuresEndTheStreamInsteadOfRestartingForever) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // Far more errors than restarts allowed, so each new stream fails as well until the worker
    // gives up and IsRunning turns false by itself.
    node_->Change([](FakeV4L2State& s) { s.dequeueErrors.assign(1000, EIO); });
    ASSERT_TRUE(WaitFor([&] { return !device_->IsRunning(); }));
    EXPECT_LT(node_->CountOf(VIDIOC_STREAMON), 20u);
}

TEST_F(V4L2StreamingTest, VanishedDeviceEndsTheStream) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // Unlike EIO, a device that is gone ends the stream rather than restarting it.
    node_->Change([](FakeV4L2State& s) { s.dequeueErrors.push_back(ENODEV); });
    ASSERT_TRUE(WaitFor([&] { return !device_->IsRunning(); }));
    PushFrames(*node_, {Filled(1)});
    const auto start = std::chrono::steady_clock::now();
    // Stopping is still valid after the stream ended by itself. It must return quickly, and no
    // mappings may be left afterwards.
    device_->StopRunning();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(deliveries_.Count(), 0u);
    EXPECT_TRUE(AllMappings().empty());

    // A later start sets the stream up anew.
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // Nothing new is pushed: the frame delivered here is the one left waiting since the stream
    // ended.
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
}

TEST_F(V4L2StreamingTest, StopReleasesEverythingAndNoFrameFollows) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    PushFrames(*node_, {Filled(1)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    device_->StopRunning();
    // The limit catches a stop that waits for another frame or a long timeout before the worker
    // ends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(device_->IsRunning());
    EXPECT_FALSE(node_->State().streaming);
    EXPECT_TRUE(node_->State().buffers.empty());  // REQBUFS(0)
    EXPECT_TRUE(AllMappings().empty());
    const auto names = ThreadNames();
    // The worker's name is gone once StopRunning returns, so the thread has ended and cannot call
    // the handler any more.
    EXPECT_EQ(std::find(names.begin(), names.end(), "video.capture"), names.end());

    // A frame that arrives after the stop must stay untouched; the short wait gives a late
    // delivery the chance to show.
    PushFrames(*node_, {Filled(2)});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(deliveries_.Count(), 1u);
}

TEST_F(V4L2StreamingTest, FailedSetUpLeavesNothingRunningOrMapped) {
    // Each request fails in turn, so setup breaks off at a different depth each time and has to
    // undo just what it had done until then.
    for (unsigned long request : {VIDIOC_REQBUFS, VIDIOC_QUERYBUF, VIDIOC_QBUF, VIDIOC_STREAMON, VIDIOC_G_FMT}) {
        node_->Change([&](FakeV4L2State& s) {
            s.failures.clear();
            // The loop variable is unsigned long, while the fake stores requests as 32-bit keys,
            // hence the cast.
            s.failures[static_cast<uint32_t>(request)] = EIO;
        });
        EXPECT_FALSE(device_->StartRunning(deliveries_.Handler())) << std::hex << request;
        EXPECT_FALSE(device_->IsRunning());
        EXPECT_TRUE(AllMappings().empty()) << std::hex << request;
        EXPECT_TRUE(node_->State().buffers.empty()) << std::hex << request;
        EXPECT_FALSE(node_->State().streaming);
    }
    node_->Change([](FakeV4L2State& s) { s.failures.clear(); });
    // The same device starts once the failures are lifted, so the failed attempts left no state in
    // its way.
    EXPECT_TRUE(device_->StartRunning(deliveries_.Handler()));
}

TEST_F(V4L2StreamingTest, DestroyingARunningDeviceStopsAtOnce) {
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    // Locked and running at once, so destruction has to stop the worker, unmap the buffers and
    // return the priority.
    ASSERT_TRUE(device_->LockForConfiguration());
    const auto start = std::chrono::steady_clock::now();
    device_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(node_->State().streaming);
    EXPECT_EQ(node_->State().priority, V4L2_PRIORITY_DEFAULT);
    EXPECT_TRUE(AllMappings().empty());
}

TEST_F(V4L2StreamingTest, ConversionReadsRowsAtThePitchTheDriverAnswered) {
    // The source is 64 by 8 YUYV, so both the pixel layout and the size have to change.
    ASSERT_TRUE(device_->SetOutputSettings(V4L2_PIX_FMT_NV12, 32, 4));  // converted and scaled
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    FakeFrame frame = Filled(0x50);
    frame.padFill = 0xFF;  // would show if rows were read at the unpadded pitch
    PushFrames(*node_, {frame});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    const Delivery delivered = deliveries_.Frames()[0];
    // NV12 takes one and a half bytes per pixel: 32 * 4 * 3 / 2 = 192. The rows come out without
    // padding.
    EXPECT_EQ(delivered.size, 32 * 4 * 3 / 2);
    EXPECT_EQ(delivered.bytesPerRow, 32);
    EXPECT_EQ(delivered.first, 0x50);
    // Luma and chroma are all 0x50 in the source, so any 0xFF from the padding would break this.
    EXPECT_TRUE(delivered.uniform);
    const auto address = reinterpret_cast<uintptr_t>(delivered.data);
    // A converted frame has its own memory, outside the driver's buffers, unlike the unconverted
    // frames that are passed through.
    for (const auto& [start, end] : AllMappings()) EXPECT_FALSE(address >= start && address < end);
}

TEST_F(V4L2StreamingTest, YuvToRgbTakesTheMatrixTheFormatStates) {
    // vivid's 75% green in BT.709 YCbCr; read with the BT.601 matrix its
    // green comes out about 30 levels too high.
    struct Case {
        uint32_t colorspace;
        int green;
    };
    // With Y 132, Cb 63 and Cr 52, the limited-range luma term is about 135. BT.709 adds 14 and 40
    // for green, giving 189; BT.601 adds 25 and 62, giving 222.
    const Case cases[] = {{V4L2_COLORSPACE_REC709, 189}, {V4L2_COLORSPACE_SRGB, 222}};
    size_t delivered = 0;
    for (const auto& c : cases) {
        // The colour space is changed between streams, so the next start picks it up. On the first
        // pass nothing runs yet, and stopping must be harmless.
        device_->StopRunning();
        node_->Change([&](FakeV4L2State& s) { s.format.colorspace = c.colorspace; });
        ASSERT_TRUE(device_->SetOutputSettings(V4L2_PIX_FMT_ABGR32, 0, 0));
        ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
        FakeFrame frame;
        frame.pattern = {132, 63, 132, 52};
        PushFrames(*node_, {frame});
        // The deliveries are not cleared between cases, so the expected count grows by one each
        // time and also gives the index of the new frame.
        ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == delivered + 1; }));
        const Delivery rgb = deliveries_.Frames()[delivered++];
        EXPECT_EQ(rgb.size, 64 * 8 * 4);
        ASSERT_EQ(rgb.head.size(), 4u);  // B, G, R, A
        EXPECT_LE(rgb.head[0], 20) << c.colorspace;
        // The two expected greens are 33 apart, so a tolerance of 4 for rounding cannot accept the
        // wrong matrix. Blue and red come out near or below zero and are clamped.
        EXPECT_NEAR(rgb.head[1], c.green, 4) << c.colorspace;
        EXPECT_LE(rgb.head[2], 20) << c.colorspace;
        EXPECT_EQ(rgb.head[3], 255) << c.colorspace;
    }
}

TEST_F(V4L2StreamingTest, UnconvertibleDeviceFormatIsSwitchedToYuyvAtTheSameSize) {
    node_->Change([](FakeV4L2State& s) {
        // UYVY is listed ahead of YUYV, so picking the first format that can be converted would
        // not pass.
        s.formats = {Format(V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{64, 8}}, {{1, 30}}),
                     Format(V4L2_PIX_FMT_UYVY, "UYVY 4:2:2", {{64, 8}}, {{1, 30}}),
                     Format(V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{64, 8}}, {{1, 30}})};
        s.format.pixelformat = V4L2_PIX_FMT_MJPEG;
    });
    // Accepted although the current format cannot be converted, because the node offers others
    // that can. The switch happens by the time StartRunning returns.
    ASSERT_TRUE(device_->SetOutputSettings(V4L2_PIX_FMT_YUYV, 64, 8));
    ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    const auto asked = node_->ArgumentsOf<v4l2_format>(VIDIOC_S_FMT);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(asked[0].fmt.pix.width, 64u);
    EXPECT_EQ(asked[0].fmt.pix.height, 8u);
    EXPECT_EQ(node_->State().format.pixelformat, V4L2_PIX_FMT_YUYV);

    PushFrames(*node_, {Filled(0x33)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    EXPECT_EQ(deliveries_.Frames()[0].first, 0x33);
}

v4l2_dv_timings SmallTimings(uint32_t width, uint32_t height) {
    v4l2_dv_timings timings{};
    timings.type = V4L2_DV_BT_656_1120;
    timings.bt.width = width;
    timings.bt.height = height;
    timings.bt.hfrontporch = 8;
    timings.bt.hsync = 8;
    timings.bt.hbackporch = 8;
    timings.bt.vfrontporch = 2;
    timings.bt.vsync = 2;
    timings.bt.vbackporch = 2;
    // The porches and sync widths add 24 columns and 6 lines, so this clock gives 60 frames per
    // second: 60 * 88 * 14 = 73920 for 64 by 8. The ull suffix keeps the product in 64 bits.
    timings.bt.pixelclock = 60ull * (width + 24) * (height + 6);
    return timings;
}

// An HDMI receiver on input 1 whose source changes; the events reach the
// worker through the POLLPRI the fake's poll() raises while they are pending.
class V4L2SourceChangeTest : public V4L2StreamingTest {
protected:
    void SetUp() override {
        V4L2StreamingTest::SetUp();
        if (HasFatalFailure()) return;
        // Applied and detected timings start out equal, so an event alone reports no change until
        // a test alters one of them.
        node_->Change([](FakeV4L2State& s) { s.dvTimings = s.detectedTimings = SmallTimings(64, 8); });
        // Set before the stream starts, so the worker's polls can report pending events from the
        // beginning.
        RaisePriorityForEventsOf(node_);
        ASSERT_TRUE(device_->StartRunning(deliveries_.Handler()));
    }

    void TearDown() override {
        // The base stops the worker first; only then is the node withdrawn from poll(), which the
        // worker would still be calling.
        V4L2StreamingTest::TearDown();
        RaisePriorityForEventsOf(nullptr);
    }

    void RaiseSourceChange() {
        v4l2_event event{};
        event.type = V4L2_EVENT_SOURCE_CHANGE;
        // Matches the input the stream subscribed to.
        event.id = 1;
        event.u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
        node_->Change([&](FakeV4L2State& s) { s.events.push_back(event); });
    }

    // Raises a source change and waits until the worker has asked for the
    // timings once more.
    void ChangeSourceAndWait() {
        // Counted before the event is raised, so a rise can only come after it. Waiting for the
        // queue to drain then keeps this event from being mistaken for the next one.
        const size_t queries = node_->CountOf(VIDIOC_QUERY_DV_TIMINGS);
        RaiseSourceChange();
        ASSERT_TRUE(WaitFor([&] { return node_->CountOf(VIDIOC_QUERY_DV_TIMINGS) > queries; }));
        ASSERT_TRUE(WaitFor([&] { return !node_->HasPendingEvents(); }));
    }
};

TEST_F(V4L2SourceChangeTest, LostSignalHoldsFramesBackUntilTheSameTimingsReturn) {
    // Set before the event, so the worker finds no signal when it asks for the timings.
    node_->Change([](FakeV4L2State& s) { s.queryTimingsError = ENOLINK; });
    ChangeSourceAndWait();
    PushFrames(*node_, {Filled(1)});
    // Buffers keep circulating while the signal is away: the frame is taken and its buffer queued
    // again, but the handler is not called.
    ASSERT_TRUE(WaitFor([&] { return AllBuffersBack(*node_); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(deliveries_.Count(), 0u);

    // An unstable signal and one out of range are handled like a missing one: the stream goes on
    // and no restart is made.
    for (int error : {ENOLCK, ERANGE}) {
        node_->Change([&](FakeV4L2State& s) { s.queryTimingsError = error; });
        ChangeSourceAndWait();
    }
    node_->Change([](FakeV4L2State& s) { s.queryTimingsError = 0; });
    ChangeSourceAndWait();
    PushFrames(*node_, {Filled(2)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    EXPECT_EQ(deliveries_.Frames()[0].first, 2);
    EXPECT_EQ(node_->CountOf(VIDIOC_STREAMON), 1u);  // the same timings: no restart
    EXPECT_EQ(node_->CountOf(VIDIOC_S_DV_TIMINGS), 0u);
}

TEST_F(V4L2SourceChangeTest, NewTimingsRestartTheStreamWithThem) {
    // Only the detected timings change; the applied ones still say 64 by 8, and that difference is
    // what calls for a restart.
    node_->Change([](FakeV4L2State& s) { s.detectedTimings = SmallTimings(96, 16); });
    RaiseSourceChange();
    ASSERT_TRUE(WaitFor([&] { return node_->CountOf(VIDIOC_STREAMON) == 2; }));

    // STREAMOFF, REQBUFS(0), S_DV_TIMINGS, REQBUFS(4), STREAMON, in that order.
    std::vector<uint32_t> sequence;
    // Keeps only the four kinds of request whose order matters and leaves out the rest, such as
    // queries and buffer traffic.
    for (const auto& call : node_->Requests()) {
        for (unsigned long step : {VIDIOC_STREAMOFF, VIDIOC_REQBUFS, VIDIOC_S_DV_TIMINGS, VIDIOC_STREAMON})
            if (call.request == static_cast<uint32_t>(step)) sequence.push_back(call.request);
    }
    // The first two entries come from the start in SetUp. The timings are set while no buffers
    // exist, because the size of the new buffers depends on them.
    const std::vector<uint32_t> expected = {
        static_cast<uint32_t>(VIDIOC_REQBUFS),      static_cast<uint32_t>(VIDIOC_STREAMON),
        static_cast<uint32_t>(VIDIOC_STREAMOFF),    static_cast<uint32_t>(VIDIOC_REQBUFS),
        static_cast<uint32_t>(VIDIOC_S_DV_TIMINGS), static_cast<uint32_t>(VIDIOC_REQBUFS),
        static_cast<uint32_t>(VIDIOC_STREAMON)};
    EXPECT_EQ(sequence, expected);
    const auto applied = node_->ArgumentsOf<v4l2_dv_timings>(VIDIOC_S_DV_TIMINGS);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].bt.width, 96u);
    EXPECT_EQ(applied[0].bt.height, 16u);

    PushFrames(*node_, {Filled(3)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    const Delivery frame = deliveries_.Frames()[0];
    // The pitch is 96 * 2 + 32 = 224, and 224 * 16 = 3584 bytes make a frame.
    EXPECT_EQ(frame.bytesPerRow, 96 * 2 + 32);  // the new layout, read back
    EXPECT_EQ(frame.size, (96 * 2 + 32) * 16);

    // Those timings are now the stream's: raising them again changes nothing.
    ChangeSourceAndWait();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(node_->CountOf(VIDIOC_STREAMON), 2u);
}

TEST_F(V4L2SourceChangeTest, WithoutTimingsAChangedFormatRestartsTheStream) {
    // A source without DV timings: the worker still asks for them on each event, then has only the
    // format to judge by.
    node_->Change([](FakeV4L2State& s) { s.dvTimings = s.detectedTimings = std::nullopt; });
    ChangeSourceAndWait();  // nothing changed
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(node_->CountOf(VIDIOC_STREAMON), 1u);

    node_->Change([](FakeV4L2State& s) {
        // The pitch stays at 160 and the size at 1280, as 64 * 2 + 32 equals 80 * 2, so the width
        // alone tells the new format from the old one.
        s.format.width = 80;
        s.format.bytesperline = 80 * 2;
        s.format.sizeimage = 80 * 2 * 8;
    });
    RaiseSourceChange();
    ASSERT_TRUE(WaitFor([&] { return node_->CountOf(VIDIOC_STREAMON) == 2; }));
    PushFrames(*node_, {Filled(4)});
    ASSERT_TRUE(WaitFor([&] { return deliveries_.Count() == 1; }));
    EXPECT_EQ(deliveries_.Frames()[0].bytesPerRow, 80 * 2);
    EXPECT_EQ(deliveries_.Frames()[0].size, 80 * 2 * 8);
}

TEST_F(V4L2SourceChangeTest, VanishedDeviceWhileReadingEventsEndsTheStream) {
    node_->Change([](FakeV4L2State& s) { s.dequeueEventError = ENODEV; });
    // ENODEV from the event queue ends the stream just as it does from a buffer dequeue, with no
    // frame or stop call needed.
    ASSERT_TRUE(WaitFor([&] { return !device_->IsRunning(); }));
    node_->Change([](FakeV4L2State& s) { s.dequeueEventError = 0; });
}

}  // namespace
}  // namespace zq
