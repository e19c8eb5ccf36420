// The media entry points end to end on the simulated hardware: each channel's
// host video and audio devices, captures at the asked size, rate and format,
// the capability queries and the volume paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrameLayout.h"
#include "ZQAudioCapture.h"
#include "ZQCapture.h"
#include "ZQFourccMap.h"

namespace {

using namespace std::chrono_literals;

// Runs the exported functions against a simulated platform with five channels, from device paths
// to running captures and volume settings. The fixture selects the platform and starts the
// instance before each test, then closes the handles and switches the platform back, which fails
// if something still holds it. Video captures are created from a path and audio captures from an
// open channel; both report through a callback and a user pointer. Callbacks run on other threads,
// so their logs use locks or atomics, and the tests read plain fields after the destroy call has
// returned.
constexpr uint32_t kFrameDuration30 = 333333;  // 100 ns units

// Handles from Open belong to the fixture, so a test does not close them. Captures belong to the
// test and must be destroyed before it ends, or the platform switch in TearDown is refused.
class MediaEntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The string asks for four devices and the count below expects five channels, so device
        // and channel numbers are not the same. The tests rely on the resulting order of indexes 0
        // to 4.
        ASSERT_EQ(ZQSelectPlatform("virtual:orvik=1,sudra=1,pellan=2"), ZQ_RESULT_OK);
        ASSERT_TRUE(ZQCaptureInitInstance());
        ASSERT_EQ(ZQGetChannelCount(), 5);
    }
    void TearDown() override {
        // Handles are closed while the instance still exists, and the platform is switched last
        // because that call is refused while something is in use.
        for (HZQCHANNEL channel : open_) ZQCloseChannel(channel);
        ZQCaptureExitInstance();
        EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_OK) << "a capture or handle was left holding the platform";
    }

    // Each call opens a new handle, even for an index that is already open. A failure is recorded
    // without stopping the test, so the caller may get null back; null is kept out of the list
    // TearDown closes.
    HZQCHANNEL Open(int32_t index) {
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        EXPECT_EQ(ZQGetDevicePath(index, path), ZQ_RESULT_OK);
        HZQCHANNEL channel = ZQOpenChannelByPath(path);
        EXPECT_NE(channel, nullptr) << path;
        if (channel) open_.push_back(channel);
        return channel;
    }
    // Holds only for the platform string used in SetUp; changing the devices there moves this
    // boundary.
    static bool IsUsb(int32_t index) { return index >= 3; }

    static std::string VideoPath(HZQCHANNEL channel) {
        char path[ZQ_DEVICE_PATH_SIZE];
        // Filling the buffer with a non-zero byte keeps a missing terminator from being hidden by
        // zeros that were there already.
        std::memset(path, 'x', sizeof path);
        return ZQGetVideoDevicePathByChannel(channel, path) == ZQ_RESULT_OK ? path : "";
    }
    // An empty string stands for a refused query, which lets the tests compare results for nodes
    // that have no device.
    static std::string AudioPath(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node) {
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        return ZQGetAudioDevicePathByChannel(channel, node, path) == ZQ_RESULT_OK ? path : "";
    }

    std::vector<HZQCHANNEL> open_;
};

TEST_F(MediaEntryPoints, EveryChannelHasAVideoPathAndItsAudioPaths) {
    // Collects the video paths of both kinds of channel and the USB audio paths, so a clash
    // between the two lists is caught as well as one within a list.
    std::set<std::string> seen;
    for (int32_t index = 0; index < 5; ++index) {
        HZQCHANNEL channel = Open(index);
        const std::string video = VideoPath(channel);
        ASSERT_FALSE(video.empty()) << index;
        EXPECT_TRUE(seen.insert(video).second) << "two channels share " << video;
        if (!IsUsb(index)) {
            const std::string audio = AudioPath(channel, 0);
            // The lengths are asserted first because substr throws when it starts past the end.
            // Positions 0 to 12 hold the shared serial and 14 and 15 the channel digits; position
            // 13 is left uncompared.
            ASSERT_EQ(audio.size(), 17u) << index;
            ASSERT_EQ(video.size(), 16u) << index;
            EXPECT_EQ(audio.substr(0, 13), video.substr(0, 13)) << "both carry the card's serial";
            EXPECT_EQ(audio.substr(14, 2), video.substr(14, 2)) << "and the channel's two digits";
            EXPECT_EQ(AudioPath(channel, 5), audio) << "a PCIe channel has one audio device, whatever the node";
            continue;
        }
        for (ZQCAP_USB_AUDIO_NODE node : {0, 2, 4, 6}) {
            const std::string audio = AudioPath(channel, node);
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(audio.rfind("AppleUSBAudioEngine:", 0), 0u) << index << " node " << node;
            EXPECT_TRUE(seen.insert(audio).second) << audio;
        }
        // The line output has a word of its own that no input device carries;
        // nodes without a word take the device named by the bare serial.
        for (ZQCAP_USB_AUDIO_NODE node : {3, 8, -1}) EXPECT_EQ(AudioPath(channel, node), "") << node;
        for (ZQCAP_USB_AUDIO_NODE node : {1, 5, 7}) EXPECT_EQ(AudioPath(channel, node), AudioPath(channel, 4)) << node;
    }
    char path[ZQ_DEVICE_PATH_SIZE];
    std::memset(path, 'x', sizeof path);
    // A null channel is an error, but the buffer is still emptied, so a caller that ignores the
    // result does not read an old path.
    EXPECT_EQ(ZQGetVideoDevicePathByChannel(nullptr, path), ZQ_RESULT_ERROR);
    EXPECT_EQ(path[0], '\0');
    EXPECT_EQ(ZQGetVideoDevicePathByChannel(Open(0), nullptr), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(MediaEntryPoints, CapabilityQueriesListSizesAndFourccs) {
    HZQCHANNEL channel = Open(0);
    ZQCAP_RESOLUTION sizes[2] = {};
    // nCount carries the capacity in and the full number of sizes out. Here 2 becomes 3 although
    // two entries have room, so a caller must clamp it before looping and set it again before
    // reusing the list.
    ZQCAP_RESOLUTION_LIST list{2, sizes};
    ASSERT_EQ(ZQGetVideoCaptureSupportListResolution(channel, &list), ZQ_RESULT_OK);
    EXPECT_EQ(list.nCount, 3) << "the count is not capped by the capacity";
    EXPECT_EQ(sizes[0].width, 1920);
    EXPECT_EQ(sizes[0].height, 1080);
    EXPECT_EQ(sizes[1].width, 1280);
    EXPECT_EQ(sizes[1].height, 720);
    // A capacity of 0 with no array asks for the count alone, which lets a caller allocate before
    // a second call.
    ZQCAP_RESOLUTION_LIST countOnly{0, nullptr};
    ASSERT_EQ(ZQGetVideoCaptureSupportListResolution(channel, &countOnly), ZQ_RESULT_OK);
    EXPECT_EQ(countOnly.nCount, 3);

    uint32_t fourccs[6] = {};
    int32_t count = 6;
    ASSERT_EQ(ZQGetVideoCaptureSupportColorFormat(channel, fourccs, &count), ZQ_RESULT_OK);
    ASSERT_EQ(count, 6);
    const uint32_t expected[] = {ZQ_FOURCC_BGRA, ZQ_FOURCC_ARGB, ZQ_FOURCC_YUYV,
                                 ZQ_FOURCC_UYVY, ZQ_FOURCC_NV12, ZQ_FOURCC_I420};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fourccs[i], expected[i]) << i;
    // A missing count is reported as ERROR, while a null channel further down gives BAD_ARGUMENT;
    // callers that compare codes depend on the difference.
    EXPECT_EQ(ZQGetVideoCaptureSupportColorFormat(channel, nullptr, nullptr), ZQ_RESULT_ERROR);

    // The value -7 is one no query would return, so finding it afterwards shows the output was
    // left alone. The mode query does this even though it returns OK, so its result code does not
    // mean that mode was filled in.
    int32_t mode = -7, flags = -7;
    ZQCAP_RESOLUTION range{-7, -7};
    EXPECT_EQ(ZQGetVideoCaptureSupportResolutionMode(channel, &mode, &flags), ZQ_RESULT_OK);
    EXPECT_EQ(ZQGetVideoCaptureSupportRangeResolution(channel, &range), ZQ_RESULT_ERROR);
    EXPECT_EQ(mode, -7);
    EXPECT_EQ(range.width, -7) << "nothing is written";

    EXPECT_EQ(ZQGetVideoCaptureSupportListResolution(nullptr, &list), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQGetVideoCaptureSupportListResolution(channel, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQGetVideoCaptureSupportColorFormat(nullptr, fourccs, &count), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQGetVideoCaptureSupportResolutionMode(channel, nullptr, &flags), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQGetVideoCaptureSupportRangeResolution(nullptr, &range), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(MediaEntryPoints, VideoCaptureRefusesWhatItCannotRun) {
    const std::string path = VideoPath(Open(0));
    // These refusals all come back as a null capture with no reason attached. The path is valid in
    // the second call, so the zero duration alone causes that failure.
    EXPECT_EQ(ZQCreateVideoCapture(nullptr, 1920, 1080, ZQ_FOURCC_NV12, kFrameDuration30, nullptr, nullptr), nullptr);
    EXPECT_EQ(ZQCreateVideoCapture(path.c_str(), 1920, 1080, ZQ_FOURCC_NV12, 0, nullptr, nullptr), nullptr)
        << "a frame duration of 0 has no rate";
    EXPECT_EQ(ZQCreateVideoCapture("no such device", 1920, 1080, ZQ_FOURCC_NV12, kFrameDuration30, nullptr, nullptr),
              nullptr);
    // Destroying null is an error here, not a silent no-op as with free.
    EXPECT_EQ(ZQDestoryVideoCapture(nullptr), ZQ_RESULT_ERROR);
    EXPECT_EQ(ZQDestoryAudioCapture(nullptr), ZQ_RESULT_ERROR);
    EXPECT_EQ(ZQCreateAudioCapture(nullptr, 0, 48000, 16, 2, nullptr, nullptr), nullptr);

    void* capture = ZQCreateVideoCapture(path.c_str(), 1920, 1080, ZQ_FOURCC_NV12, kFrameDuration30, nullptr, nullptr);
    ASSERT_NE(capture, nullptr) << "a null callback still makes a running capture";
    // The refused switch must leave the running capture intact, since the destroy that follows
    // still has to succeed.
    EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_ERROR) << "a capture holds its platform";
    EXPECT_EQ(ZQDestoryVideoCapture(capture), ZQ_RESULT_OK);
}

// The capture's thread writes frames, size, pitch and wrongShape under the mutex. The destroyed
// flag and its counter are atomic because the test thread sets the one and reads the other without
// locking. The log must outlive the capture that holds its address.
struct FrameLog {
    std::mutex mutex;
    int frames = 0;
    int64_t size = 0, pitch = 0;
    bool wrongShape = false;
    std::atomic<bool> destroyed{false};
    std::atomic<int> afterDestroy{0};
};

void OnFrame(uint8_t* data, int64_t size, int64_t pitch, void* user) {
    auto* log = static_cast<FrameLog*>(user);
    if (log->destroyed) ++log->afterDestroy;
    const std::lock_guard lock(log->mutex);
    // The first frame sets the expected size and pitch, and later frames are compared with it;
    // null data is wrong at any time.
    if (data == nullptr || (log->frames > 0 && (size != log->size || pitch != log->pitch))) log->wrongShape = true;
    ++log->frames;
    log->size = size;
    log->pitch = pitch;
}

// Named for the sanitizer run of threaded tests.
TEST_F(MediaEntryPoints, CaptureTestDeliversTheAskedSizeAndRateInEveryFourcc) {
    const std::string path = VideoPath(Open(0));
    for (const auto& pair : zq::media::g_fourccMap) {
        // A new log for each fourcc makes the first frame of that format the reference, not the
        // last frame of the previous one.
        FrameLog log;
        void* capture = ZQCreateVideoCapture(path.c_str(), 1280, 720, pair.fourcc, kFrameDuration30, OnFrame, &log);
        ASSERT_NE(capture, nullptr) << pair.fourcc;
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(ZQDestoryVideoCapture(capture), ZQ_RESULT_OK);
        // The expected layout uses the smallest row for the format, so padding at the end of a row
        // would fail the pitch and size checks.
        const zq::FrameLayout layout{pair.platformFormat, 1280, 720,
                                     zq::MinimumBytesPerRow(pair.platformFormat, 1280)};
        // At 33.3 ms a frame, one second gives about 30 frames. The bounds of 20 and 40 leave room
        // for start-up and scheduling but still catch half or double the rate.
        EXPECT_GE(log.frames, 20) << pair.fourcc << ": 30 fps asked";
        EXPECT_LE(log.frames, 40) << pair.fourcc;
        EXPECT_FALSE(log.wrongShape) << pair.fourcc;
        EXPECT_EQ(log.pitch, layout.bytesPerRow) << pair.fourcc;
        EXPECT_EQ(static_cast<size_t>(log.size), zq::FrameBytes(layout)) << pair.fourcc;
    }
}

TEST_F(MediaEntryPoints, CaptureTestNoCallbackAfterDestroyReturns) {
    const std::string video = VideoPath(Open(0));
    HZQCHANNEL usb = Open(3);
    // The delay before the destroy grows from 0 to 90 ms while frames are 16.7 ms apart, so the
    // destroys fall at different points of the frame period. The first cycle destroys a capture
    // that has barely started.
    for (int cycle = 0; cycle < 10; ++cycle) {
        FrameLog log;
        void* capture = ZQCreateVideoCapture(video.c_str(), 1920, 1080, ZQ_FOURCC_BGRA, 166667, OnFrame, &log);
        ASSERT_NE(capture, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * cycle));
        ASSERT_EQ(ZQDestoryVideoCapture(capture), ZQ_RESULT_OK);
        // Set only after the destroy has returned, so a callback that sees the flag is late by
        // definition.
        log.destroyed = true;

        std::atomic<int> chunks{0}, late{0};
        struct Audio {
            std::atomic<int>* chunks;
            std::atomic<int>* late;
            std::atomic<bool> destroyed{false};
        } audio{&chunks, &late};
        // The lambda captures nothing because the interface takes a plain function pointer; its
        // state arrives through the user pointer.
        void* sound = ZQCreateAudioCapture(
            usb, 0, 48000, 16, 2,
            [](const uint8_t*, int32_t, uint64_t, void* user) {
                auto* a = static_cast<Audio*>(user);
                if (a->destroyed) ++*a->late;
                ++*a->chunks;
            },
            &audio);
        ASSERT_NE(sound, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * cycle));
        ASSERT_EQ(ZQDestoryAudioCapture(sound), ZQ_RESULT_OK);
        audio.destroyed = true;
        // The wait is longer than one video frame period, so a stray callback has time to arrive
        // and be counted while log and audio still exist.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(log.afterDestroy.load(), 0) << cycle;
        EXPECT_EQ(late.load(), 0) << cycle;
    }
}

// A capture cannot wait for its own worker: a destroy from its callback is
// refused and the capture goes on until destroyed from another thread.
TEST_F(MediaEntryPoints, CaptureTestDestroyFromItsOwnCallbackIsRefused) {
    // The handle starts as null because callbacks may run before the create call has returned and
    // the test has stored it.
    struct Self {
        std::atomic<void*> capture{nullptr};
        std::atomic<int> refused{0}, calls{0};
    };
    Self video;
    void* capture = ZQCreateVideoCapture(
        VideoPath(Open(0)).c_str(), 720, 480, ZQ_FOURCC_YUYV, kFrameDuration30,
        [](uint8_t*, int64_t, int64_t, void* user) {
            auto* self = static_cast<Self*>(user);
            ++self->calls;
            // The null check matters for the count: destroying null also returns ERROR, so calls
            // made before the handle is stored would pass for refusals. A true comparison adds 1.
            if (void* c = self->capture.load()) self->refused += ZQDestoryVideoCapture(c) == ZQ_RESULT_ERROR;
        },
        &video);
    ASSERT_NE(capture, nullptr);
    video.capture = capture;
    Self audio;
    void* sound = ZQCreateAudioCapture(
        Open(0), 0, 48000, 16, 2,
        [](const uint8_t*, int32_t, uint64_t, void* user) {
            auto* self = static_cast<Self*>(user);
            ++self->calls;
            if (void* c = self->capture.load()) self->refused += ZQDestoryAudioCapture(c) == ZQ_RESULT_ERROR;
        },
        &audio);
    ASSERT_NE(sound, nullptr);
    audio.capture = sound;
    // At 30 frames a second this leaves time for about nine video callbacks, each trying to
    // destroy its capture once the handle is stored.
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(video.refused.load(), 0);
    EXPECT_GT(audio.refused.load(), 0);
    const int framesBefore = video.calls.load();
    // About three more frames are due in 100 ms, so an unchanged count would mean that a refusal
    // had stopped the worker.
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(video.calls.load(), framesBefore) << "a refused destroy leaves the capture running";
    EXPECT_EQ(ZQDestoryVideoCapture(capture), ZQ_RESULT_OK);
    EXPECT_EQ(ZQDestoryAudioCapture(sound), ZQ_RESULT_OK);
}

// The flag records more than split frames: the callback also sets it for null data, an empty chunk
// or a timestamp other than 0.
struct ChunkLog {
    std::mutex mutex;
    int64_t bytes = 0;
    bool partialFrame = false;
};

TEST_F(MediaEntryPoints, CaptureTestAudioDeliversWholeFramesAtTheAskedRate) {
    HZQCHANNEL channel = Open(0);
    ChunkLog log;
    void* capture = ZQCreateAudioCapture(
        channel, 0, 44100, 16, 2,
        [](const uint8_t* data, int32_t size, uint64_t timestamp, void* user) {
            auto* chunks = static_cast<ChunkLog*>(user);
            const std::lock_guard lock(chunks->mutex);
            // Two channels of 16 bits make 4 bytes a frame, so a size that 4 does not divide has
            // cut a frame apart.
            if (data == nullptr || size <= 0 || size % 4 != 0 || timestamp != 0) chunks->partialFrame = true;
            chunks->bytes += size;
        },
        &log);
    ASSERT_NE(capture, nullptr);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(ZQDestoryAudioCapture(capture), ZQ_RESULT_OK);
    // The time is taken after the destroy, so chunks delivered while it was finishing are matched
    // by the time they took.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Dividing by 4 turns bytes into frames: 176400 bytes in one second is 44100. The limits of 20
    // percent accept 35280 to 52920, which rejects 48000 Hz data only if it strays further, so
    // this is a check on pace.
    const double rate = static_cast<double>(log.bytes) / 4 / seconds;
    EXPECT_FALSE(log.partialFrame);
    EXPECT_GT(rate, 44100 * 0.8);
    EXPECT_LT(rate, 44100 * 1.2);
}

// Selector to USB node: 2 microphone (0), 3 computer (6), 4 analog (2), any
// other digital (4); a PCIe channel has one device for every selector.
TEST_F(MediaEntryPoints, AudioSelectorPicksTheNodesDevice) {
    const struct {
        int32_t channel;
        int32_t selector;
        ZQCAP_USB_AUDIO_NODE node;
    } cases[] = {{3, 2, 0}, {3, 3, 6}, {3, 4, 2}, {3, 1, 4}, {3, 0, 4}, {3, 7, 4}, {3, -5, 4}, {0, 2, 0}, {2, 4, 0}};
    // Null marks a channel that is not open yet; later cases for the same channel reuse its
    // handle.
    HZQCHANNEL channels[5] = {};
    for (const auto& c : cases) {
        // A USB device's interface is held by its one open handle.
        if (channels[c.channel] == nullptr) channels[c.channel] = Open(c.channel);
        HZQCHANNEL channel = channels[c.channel];
        const std::string expected = AudioPath(channel, c.node);
        ASSERT_FALSE(expected.empty());
        void* capture = ZQCreateAudioCapture(channel, c.selector, 48000, 16, 2, nullptr, nullptr);
        ASSERT_NE(capture, nullptr) << c.selector;
        // The opaque handle is cast to its real type to read the device it chose, so the test
        // depends on the create call returning a pointer to exactly that type.
        EXPECT_EQ(static_cast<ZQAudioCapture*>(capture)->deviceID, get_AudioDeviceID_by_UID(expected.c_str()))
            << "channel " << c.channel << " selector " << c.selector;
        EXPECT_EQ(ZQDestoryAudioCapture(capture), ZQ_RESULT_OK);
    }
}

// Mutes stay zero, so the levels count as unmuted. The levels are copied without a bound, so a
// caller must pass no more than the record has channels.
ZQCAP_AUDIO_VOLUME Volume(uint8_t channels, int16_t min, int16_t max, std::initializer_list<int16_t> levels) {
    ZQCAP_AUDIO_VOLUME v{};
    v.channelCount = channels;
    v.volumeMin = min;
    v.volumeMax = max;
    v.volumeStep = 1;
    int i = 0;
    for (int16_t level : levels) v.volume[i++] = level;
    return v;
}

TEST_F(MediaEntryPoints, PcieVolumeIsTheHostDevicesInHundredthsOfADecibel) {
    HZQCHANNEL channel = Open(1);
    // The louder of the two is -1250, or -12.5 dB. The record sends a step of 1, but the step read
    // back is the device's own 100.
    ZQCAP_AUDIO_VOLUME set = Volume(2, -9600, 0, {-1250, -2000});
    ASSERT_EQ(ZQSetAudioVolume(channel, 0, &set), ZQ_RESULT_OK);
    ZQCAP_AUDIO_VOLUME got{};
    ASSERT_EQ(ZQGetAudioVolume(channel, 0, &got), ZQ_RESULT_OK);
    EXPECT_EQ(got.volumeMin, -9600);
    EXPECT_EQ(got.volumeMax, 0);
    EXPECT_EQ(got.volumeStep, 100);
    // Without at least one channel the loop below would check nothing and still pass.
    ASSERT_GE(got.channelCount, 1);
    for (int c = 0; c < got.channelCount; ++c) {
        EXPECT_EQ(got.volume[c], -1250) << "the loudest unmuted channel is set on every channel";
        EXPECT_EQ(got.mute[c], 0);
    }
    EXPECT_EQ(ZQGetAudioVolume(nullptr, 0, &got), ZQ_RESULT_ERROR);
    EXPECT_EQ(ZQGetAudioVolume(channel, 0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
}

// A USB input node's volume goes to its host audio device and sends no
// report, so the device's own report still reads the old value; a node
// without a host device falls back to the report.
TEST_F(MediaEntryPoints, UsbVolumePrefersTheHostDeviceAndReadsTheReport) {
    HZQCHANNEL channel = Open(4);
    for (ZQCAP_USB_AUDIO_NODE node : {0, 3}) {
        ZQCAP_AUDIO_VOLUME before{};
        ASSERT_EQ(ZQGetAudioVolume(channel, node, &before), ZQ_RESULT_OK) << node;
        // Starting from the record just read changes the levels alone, so the comparison of whole
        // records below is not upset by other fields.
        ZQCAP_AUDIO_VOLUME set = before;
        // One above the minimum stays near the bottom of the range without being the minimum
        // itself. The cast is needed because the addition is done in int.
        for (int c = 0; c < set.channelCount; ++c) set.volume[c] = static_cast<int16_t>(set.volumeMin + 1);
        ASSERT_EQ(ZQSetAudioVolume(channel, node, &set), ZQ_RESULT_OK) << node;
        ZQCAP_AUDIO_VOLUME after{};
        ASSERT_EQ(ZQGetAudioVolume(channel, node, &after), ZQ_RESULT_OK) << node;
        const bool hostDevice = node == 0;
        // Node 0 must still report the old record, since its change went to the host device; node
        // 3 must return exactly what was set. All bytes are compared, so a change to range, step
        // or mute would fail as well.
        EXPECT_EQ(std::memcmp(&after, hostDevice ? &before : &set, sizeof after), 0) << node;
    }
}

}  // namespace
