// The simulated channels' media devices: names and IDs as the mapping rules
// read them, the pattern cameras (formats, lock, pacing, picture, output
// formats, stopping) and the tone inputs (formats, volume, rate, tone,
// stopping). Tests with threads carry "CaptureTest" in their names.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrameLayout.h"
#include "VirtualDriverHost.h"
#include "VirtualUsbHost.h"
#include "media/VideoPattern.h"
#include "media/VirtualAudio.h"
#include "media/VirtualMedia.h"
#include "media/VirtualVideo.h"

namespace zq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The auto parameter makes this a template, so any printf arguments can be passed. Text longer
// than 255 characters is cut, because snprintf keeps the last byte of the buffer for the
// terminator.
std::string Printf(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The simulated set "orvik=1,sudra=1,pellan=2".
class VirtualMediaTest : public ::testing::Test {
protected:
    // The device order that the tests rely on follows from this set. Video indices 0 and 1 are the
    // two channels of card 0, 2 is the Sudra channel, 3 and 4 are the USB devices. Audio IDs start
    // at one: 1 to 3 for the PCIe channels, 4 to 7 for the four inputs of the first USB device and
    // 8 to 11 for those of the second.
    VirtualMediaTest() : driver_(1, 1) {
        for (int i = 0; i < 2; ++i) usbIds_.push_back(usb_.AddDevice(VirtualUsbHost::DefaultConfig(i)));
        media_ = MakeVirtualMedia(usb_, driver_);
    }

    // Asks the registry afresh on each call, so the result reflects devices unplugged or replugged
    // since the last one.
    std::vector<MediaDevice> List(MediaType type) { return media_.registry->Devices(type); }
    static std::vector<std::string> IDs(const std::vector<MediaDevice>& devices) {
        std::vector<std::string> ids;
        for (const MediaDevice& d : devices) ids.push_back(d.uniqueID);
        return ids;
    }
    // The index is a position in the present list and shifts when an earlier device goes, so a
    // test that unplugs something has to take the ID beforehand. An index past the end throws,
    // through at().
    std::string VideoID(size_t index) { return List(MediaType::kVideo).at(index).uniqueID; }
    std::unique_ptr<VideoDevice> Open(size_t index) { return media_.video->OpenDevice(VideoID(index)); }

    VirtualUsbHost usb_;
    VirtualDriverHost driver_;
    std::vector<VirtualUsbHost::DeviceId> usbIds_;
    MediaHosts media_;  // last: gone before the hosts
};

// ---- names and IDs ------------------------------------------------------------------

struct PcieChannelCase {
    size_t card;
    unsigned channel;
};
// In the order the registry lists them: the test below uses the same index for this table and for
// both device lists.
constexpr PcieChannelCase kPcieChannels[] = {{0, 0}, {0, 1}, {1, 0}};

TEST_F(VirtualMediaTest, PcieChannelsHaveOneVideoAndOneAudioDeviceOfTheirSerialAndIndex) {
    const std::vector<MediaDevice> video = List(MediaType::kVideo);
    const std::vector<MediaDevice> audio = List(MediaType::kAudio);
    // Three PCIe channels and two USB devices give 5 video devices. Each USB device has four audio
    // inputs, which makes 3 + 8 = 11 audio devices.
    ASSERT_EQ(video.size(), 3u + 2u);
    ASSERT_EQ(audio.size(), 3u + 2u * 4u);
    for (size_t i = 0; i < std::size(kPcieChannels); ++i) {
        const std::string serial = driver_.Card(kPcieChannels[i].card)->serial;
        // Two digits with a leading zero, so channel 1 becomes "01". In the ID they stand at
        // positions 14 and 15, after the 13 characters of the serial and one separating character.
        // That gives 16 characters for video, and 17 for audio with its closing 'a'.
        const std::string digits = Printf("%02u", kPcieChannels[i].channel);
        SCOPED_TRACE(serial + " channel " + digits);
        ASSERT_EQ(serial.size(), 13u);
        for (const MediaDevice* d : {&video[i], &audio[i]}) {
            EXPECT_EQ(d->localizedName.substr(3, 5), "Orvik") << d->localizedName;
            EXPECT_EQ(d->uniqueID.substr(0, 13), serial);
            EXPECT_EQ(d->uniqueID.substr(14, 2), digits);
        }
        EXPECT_EQ(video[i].uniqueID.size(), 16u);
        EXPECT_EQ(audio[i].uniqueID.size(), 17u);
        EXPECT_EQ(audio[i].uniqueID.back(), 'a');
    }
    // Both channels sit on one card and share its serial, so their names must differ for a user to
    // tell them apart.
    EXPECT_NE(video[0].localizedName, video[1].localizedName);
    EXPECT_TRUE(List(MediaType::kMuxed).empty());
}

TEST_F(VirtualMediaTest, UsbDevicesAreWalkedAndNamedByLocationSerialAndInput) {
    const std::vector<VirtualUsbHost::PluggedDevice> plugged = usb_.PluggedDevices();
    ASSERT_EQ(plugged.size(), 2u);
    const std::vector<MediaDevice> video = List(MediaType::kVideo);
    const std::vector<MediaDevice> audio = List(MediaType::kAudio);
    const std::vector<UsbRegistryDevice> walk = media_.registry->UsbDevices();
    ASSERT_EQ(walk.size(), 2u);
    for (size_t i = 0; i < plugged.size(); ++i) {
        const VirtualUsbHost::PluggedDevice& d = plugged[i];
        SCOPED_TRACE(d.serial);
        ASSERT_EQ(d.serial.size(), 13u);
        // The bus goes into the top byte and the port into the four bits below it: bus 1, port 2
        // gives 0x01200000.
        const uint32_t location = uint32_t(d.bus) << 24 | uint32_t(d.port) << 20;
        // A USB string descriptor: total length in bytes, type 3, then the text as UTF-16LE. A
        // 13-character serial gives 2 + 26 = 28 bytes, and each ASCII character is followed by a
        // zero byte.
        std::vector<uint8_t> descriptor{uint8_t(2 + 2 * d.serial.size()), 3};
        for (char c : d.serial) descriptor.insert(descriptor.end(), {uint8_t(c), 0});
        EXPECT_EQ(walk[i].serialDescriptor, descriptor);
        EXPECT_EQ(walk[i].locationID, location);

        const MediaDevice& v = video[3 + i];
        // The location is printed without padding, so 0x01200000 appears as 0x1200000, while
        // vendor and product always take four digits each.
        EXPECT_EQ(v.uniqueID, Printf("0x%x%04x%04x", location, d.vendorId, d.productId));
        EXPECT_EQ(v.localizedName, "Pellan USB Capture AIO");

        // The suffixes follow the input number at the end of the ID. Input 2 has none, so its name
        // is the bare serial.
        const char* names[] = {" Mic", " Line In", "", " Computer"};
        for (size_t n = 0; n < 4; ++n) {
            // Skips the three PCIe entries and four for each USB device before this one. For the
            // second device's input 1 that is 3 + 4 + 1 = index 8.
            const MediaDevice& a = audio[3 + 4 * i + n];
            EXPECT_EQ(a.uniqueID, "AppleUSBAudioEngine:ZQ:Pellan USB Capture AIO:" + d.serial + ":" + std::to_string(n));
            EXPECT_EQ(a.localizedName, d.serial + names[n]);
        }
    }
    EXPECT_NE(walk[0].locationID, walk[1].locationID);
}

TEST_F(VirtualMediaTest, AudioDevicesNumberFromOneInListOrderAndKeepTheirIDs) {
    const std::vector<std::string> listed = IDs(List(MediaType::kAudio));
    std::vector<AudioDeviceEntry> entries = media_.audio->Devices();
    ASSERT_EQ(entries.size(), listed.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, AudioDeviceID(i + 1));
        EXPECT_EQ(entries[i].uid, listed[i]);
        EXPECT_TRUE(entries[i].hasInputStreams);
    }
    EXPECT_EQ(media_.audio->DefaultInputDevice(), 1u);

    // The first card goes: its channel's ID is not reused, the others keep theirs.
    driver_.UnplugCard(0);
    entries = media_.audio->Devices();
    // Card 0 carries two channels, so IDs 1 and 2 disappear together. ID 3, the Sudra channel, is
    // now first in the list and takes over as the default input.
    ASSERT_EQ(entries.size(), listed.size() - 2);
    EXPECT_EQ(entries.front().id, 3u);
    EXPECT_EQ(media_.audio->DefaultInputDevice(), 3u);
    // The number of a device that is gone has to answer with nothing. If the remaining devices
    // were renumbered, a caller holding ID 1 would silently reach a different one.
    EXPECT_FALSE(media_.audio->CurrentInputFormat(1).has_value());
    driver_.ReplugCard(0);
    EXPECT_EQ(media_.audio->Devices().front().id, 1u);
}

TEST_F(VirtualMediaTest, ListsTrackUnplugAndReplug) {
    const std::vector<std::string> video = IDs(List(MediaType::kVideo));
    const std::vector<std::string> audio = IDs(List(MediaType::kAudio));

    ASSERT_TRUE(usb_.Unplug(usbIds_[0]));
    driver_.UnplugCard(1);  // the Sudra card
    // Index 2 was the Sudra channel and index 3 the first USB device, so 0, 1 and 4 are left in
    // their old order.
    EXPECT_EQ(IDs(List(MediaType::kVideo)), (std::vector<std::string>{video[0], video[1], video[4]}));
    std::vector<std::string> expectedAudio{audio[0], audio[1]};
    // Leaves out index 2 for the Sudra channel and 3 to 6 for the first USB device's four inputs.
    // The second device's inputs begin at index 7.
    expectedAudio.insert(expectedAudio.end(), audio.begin() + 7, audio.end());
    EXPECT_EQ(IDs(List(MediaType::kAudio)), expectedAudio);
    ASSERT_EQ(media_.registry->UsbDevices().size(), 1u);
    EXPECT_EQ(media_.video->OpenDevice(video[3]), nullptr);
    EXPECT_EQ(media_.video->OpenDevice(video[2]), nullptr);

    ASSERT_TRUE(usb_.Plug(usbIds_[0]));
    driver_.ReplugCard(1);
    // The same IDs must return at the same positions, since a stored ID has to find its device
    // again after a replug.
    EXPECT_EQ(IDs(List(MediaType::kVideo)), video);
    EXPECT_EQ(IDs(List(MediaType::kAudio)), audio);
    EXPECT_EQ(media_.registry->UsbDevices().size(), 2u);
}

// ---- video devices: formats and configuration -------------------------------------------

TEST_F(VirtualMediaTest, CamerasOfferThreeYuyvSizesAtFiveExactRates) {
    struct Rate {
        double fps;
        FrameDuration duration;
    };
    // Durations are fractions of a second, so 59.94 Hz can be held exactly as 1001/60000. The
    // order is part of the check, because ranges are compared index by index.
    const Rate rates[] = {{60, {1, 60}}, {60000.0 / 1001, {1001, 60000}}, {50, {1, 50}}, {30, {1, 30}},
                          {30000.0 / 1001, {1001, 30000}}};
    const std::pair<int32_t, int32_t> sizes[] = {{1920, 1080}, {1280, 720}, {720, 480}};

    // One PCIe channel and one USB device stand for the two kinds of camera.
    for (size_t device : {0u, 3u}) {
        std::unique_ptr<VideoDevice> camera = Open(device);
        ASSERT_NE(camera, nullptr);
        const std::vector<VideoFormat> formats = camera->Formats();
        ASSERT_EQ(formats.size(), std::size(sizes));
        for (size_t f = 0; f < formats.size(); ++f) {
            EXPECT_EQ(formats[f].name, "YUYV 4:2:2");
            EXPECT_EQ(formats[f].pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
            EXPECT_EQ(std::pair(formats[f].width, formats[f].height), sizes[f]);
            ASSERT_EQ(formats[f].frameRateRanges.size(), std::size(rates));
            for (size_t r = 0; r < std::size(rates); ++r) {
                const FrameRateRange& range = formats[f].frameRateRanges[r];
                // Maximum and minimum are equal: each range names one fixed rate, not a span to
                // choose from.
                EXPECT_DOUBLE_EQ(range.maxFrameRate, rates[r].fps);
                EXPECT_DOUBLE_EQ(range.minFrameRate, rates[r].fps);
                EXPECT_EQ(range.minFrameDuration.numerator, rates[r].duration.numerator);
                EXPECT_EQ(range.minFrameDuration.denominator, rates[r].duration.denominator);
            }
        }
        const VideoFormat active = camera->ActiveFormat();
        EXPECT_EQ(std::pair(active.width, active.height), sizes[0]);
        EXPECT_EQ(active.name, "YUYV 4:2:2");
    }
    EXPECT_EQ(media_.video->AvailableOutputPixelFormats(),
              (std::vector<uint32_t>{V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY,
                                     V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUV420}));
    EXPECT_EQ(media_.video->OpenDevice("no such device"), nullptr);
    // The first 15 of the ID's 16 characters: a lookup that accepted a prefix would open a device
    // here.
    EXPECT_EQ(media_.video->OpenDevice(VideoID(0).substr(0, 15)), nullptr);
}

TEST_F(VirtualMediaTest, ConfigurationLockIsExclusivePerDeviceAcrossOpens) {
    std::unique_ptr<VideoDevice> first = Open(0);
    std::unique_ptr<VideoDevice> second = Open(0);
    std::unique_ptr<VideoDevice> other = Open(1);
    // The third format, 720x480, which differs from the 1920x1080 a device starts with, so a
    // change of the active format can be seen.
    const VideoFormat small = first->Formats()[2];

    EXPECT_FALSE(first->SetActiveFormat(small, {1, 30})) << "needs the lock";
    ASSERT_TRUE(first->LockForConfiguration());
    EXPECT_TRUE(first->LockForConfiguration()) << "the holder may ask again";
    EXPECT_FALSE(second->LockForConfiguration());
    EXPECT_TRUE(other->LockForConfiguration()) << "another device has its own lock";
    EXPECT_FALSE(second->SetActiveFormat(small, {1, 30}));

    ASSERT_TRUE(first->SetActiveFormat(small, {1, 30}));
    EXPECT_EQ(second->ActiveFormat().width, 720) << "the active format is the device's";
    EXPECT_EQ(other->ActiveFormat().width, 1920);
    VideoFormat unknown = small;
    // Only the width is changed, so the refusal shows that the size has to be one of those
    // offered, even for the holder of the lock.
    unknown.width = 640;
    EXPECT_FALSE(first->SetActiveFormat(unknown, {1, 30}));
    // A duration with a zero numerator or denominator describes no frame rate, and is refused
    // although the format itself is valid.
    EXPECT_FALSE(first->SetActiveFormat(small, {0, 30}));
    EXPECT_FALSE(first->SetActiveFormat(small, {1, 0}));

    // One unlock is enough although the lock was asked for twice: asking again as the holder does
    // not stack up. From here second holds it, and first is the one refused.
    first->UnlockForConfiguration();
    EXPECT_TRUE(second->LockForConfiguration());
    EXPECT_FALSE(first->LockForConfiguration());
    second.reset();  // closing releases it
    EXPECT_TRUE(first->LockForConfiguration());
}

TEST_F(VirtualMediaTest, OutputSettingsTakeTheOfferedFormatsOnly) {
    std::unique_ptr<VideoDevice> camera = Open(0);
    // Zeros ask for the device's own pixel format and size. The refusals below are a pixel format
    // that is not on the offered list, a negative width and an excessive height.
    EXPECT_TRUE(camera->SetOutputSettings(0, 0, 0));
    EXPECT_TRUE(camera->SetOutputSettings(V4L2_PIX_FMT_NV12, 640, 360));
    EXPECT_FALSE(camera->SetOutputSettings(V4L2_PIX_FMT_RGB565, 0, 0));
    EXPECT_FALSE(camera->SetOutputSettings(V4L2_PIX_FMT_NV12, -1, 360));
    EXPECT_FALSE(camera->SetOutputSettings(V4L2_PIX_FMT_NV12, 640, 100000));
}

TEST(VideoPattern, BoxMovesAcrossTheBottomQuarterInEvenSteps) {
    const BoxGeometry first = PatternRing::Box(0, 1920, 1080);
    const BoxGeometry next = PatternRing::Box(1, 1920, 1080);
    // The box must begin at or below the end of the bars and stay inside the picture, or it would
    // paint over the colours the capture tests sample.
    EXPECT_GE(first.top, PatternRing::BarsHeight(1080));
    EXPECT_LE(first.top + first.height, 1080);
    EXPECT_EQ(next.left - first.left, PatternRing::kBoxStepPixels);
    for (uint64_t frame = 0; frame < 2000; frame += 7) {
        const BoxGeometry box = PatternRing::Box(frame, 720, 480);
        // In YUYV two neighbouring pixels share one Cb and Cr pair, so the box has to start on an
        // even column. The loop runs long enough to cover the box's return from the right edge as
        // well.
        EXPECT_EQ(box.left % 2, 0);
        EXPECT_LE(box.left + box.width, 720);
    }
    PatternRing ring;
    // Refused sizes: an odd width, which would split a chroma pair, a height of zero, and a width
    // of 1048576 pixels.
    EXPECT_FALSE(ring.Prepare(721, 480));
    EXPECT_FALSE(ring.Prepare(720, 0));
    EXPECT_FALSE(ring.Prepare(1 << 20, 480));
}

// ---- video capture ------------------------------------------------------------------

struct FrameRecorder {
    std::mutex mutex;
    int count = 0;
    int64_t size = 0;
    int64_t bytesPerRow = 0;
    std::vector<const uint8_t*> addresses;
    std::vector<std::vector<uint8_t>> copies;
    size_t keep = 0;  // frames to copy

    VideoFrameHandler Handler() {
        return [this](const uint8_t* data, int64_t bytes, int64_t pitch) {
            std::lock_guard lock(mutex);
            ++count;
            size = bytes;
            bytesPerRow = pitch;
            // Addresses are kept to recognise the device's buffers, not to read from them later.
            // The buffers are used again for later frames, so picture content has to be copied out
            // here.
            if (addresses.size() < 64) addresses.push_back(data);
            if (copies.size() < keep) copies.emplace_back(data, data + bytes);
        };
    }
    int Count() {
        std::lock_guard lock(mutex);
        return count;
    }
    // Polls until the total count reaches the number given, or returns false at the limit. Since
    // the total is meant, waiting for new frames takes the count seen so far plus the number
    // wanted.
    bool WaitFor(int frames, std::chrono::milliseconds limit = 3s) {
        const auto until = Clock::now() + limit;
        while (Count() < frames) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

class VirtualMediaCaptureTest : public VirtualMediaTest {
protected:
    // Opens video device `index` at `size` (an index of the camera formats)
    // and `duration`.
    std::unique_ptr<VideoDevice> Configured(size_t index, size_t size, FrameDuration duration) {
        std::unique_ptr<VideoDevice> camera = Open(index);
        // SetActiveFormat fails without the lock. The lock stays with the returned camera until
        // that is closed, so a second call for the same device only succeeds after the first
        // camera is gone.
        EXPECT_TRUE(camera->LockForConfiguration());
        EXPECT_TRUE(camera->SetActiveFormat(camera->Formats().at(size), duration));
        return camera;
    }
};

TEST_F(VirtualMediaCaptureTest, FramesArriveAtTheChosenRateAndSize) {
    struct Case {
        size_t device;
        size_t size;
        FrameDuration duration;
        int32_t width;
        int32_t height;
        double fps;
    };
    // The size indices follow the camera's format list: 2 is 720x480, 1 is 1280x720 and 0 is
    // 1920x1080.
    const Case cases[] = {
        {0, 2, {1, 30}, 720, 480, 30},
        {3, 1, {1, 50}, 1280, 720, 50},
        {2, 0, {1001, 30000}, 1920, 1080, 29.97},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        std::unique_ptr<VideoDevice> camera = Configured(c.device, c.size, c.duration);
        FrameRecorder frames;
        ASSERT_TRUE(camera->StartRunning(frames.Handler()));
        EXPECT_TRUE(camera->IsRunning());
        ASSERT_TRUE(frames.WaitFor(1));  // counted from the first frame: starting may take a while
        const int first = frames.Count();
        std::this_thread::sleep_for(1s);
        const int counted = frames.Count() - first;
        camera->StopRunning();
        EXPECT_FALSE(camera->IsRunning());
        // The bounds leave room for a loaded machine and are cut to whole frames: 30 fps passes
        // with 24 to 35 frames in the second, 50 fps with 41 to 58.
        EXPECT_GE(counted, int(c.fps * 0.83));
        EXPECT_LE(counted, int(c.fps * 1.17));
        // YUYV takes two bytes per pixel without row padding: 720x480 gives 691200 bytes at 1440
        // bytes per row.
        EXPECT_EQ(frames.size, int64_t(c.width) * c.height * 2);
        EXPECT_EQ(frames.bytesPerRow, c.width * 2);
    }
}

TEST_F(VirtualMediaCaptureTest, PassThroughShowsExactBarsAndAMovingBoxFromTheBufferRing) {
    // No format or output is set, so the frames come as the device makes them, in YUYV at
    // 1920x1080.
    std::unique_ptr<VideoDevice> camera = Open(4);
    FrameRecorder frames;
    frames.keep = 2;
    ASSERT_TRUE(camera->StartRunning(frames.Handler()));
    ASSERT_TRUE(frames.WaitFor(12));
    camera->StopRunning();

    constexpr int32_t kWidth = 1920, kHeight = 1080, kPitch = kWidth * 2;
    const int32_t barsRow = PatternRing::BarsHeight(kHeight) / 2;
    // Frame 0 gives only the row and the width of the box. Its left edge is searched for below,
    // because it moves from frame to frame.
    const BoxGeometry box = PatternRing::Box(0, kWidth, kHeight);
    const int32_t boxRow = box.top + box.height / 2;
    std::vector<int32_t> boxLefts;
    for (const std::vector<uint8_t>& frame : frames.copies) {
        ASSERT_EQ(frame.size(), size_t(kPitch) * kHeight);
        for (size_t bar = 0; bar < kColourBars.size(); ++bar) {
            // The middle of each bar: bars are 240 pixels wide, so the columns are 120, 360 and so
            // on. Clearing the lowest bit keeps to an even pixel, where a group of Y, Cb, Y, Cr
            // begins.
            const size_t x = ((2 * bar + 1) * kWidth / 16) & ~size_t(1);
            const uint8_t* pair = &frame[size_t(barsRow) * kPitch + x * 2];
            EXPECT_EQ(pair[0], kColourBars[bar].y) << "bar " << bar;
            EXPECT_EQ(pair[1], kColourBars[bar].cb) << "bar " << bar;
            EXPECT_EQ(pair[2], kColourBars[bar].y) << "bar " << bar;
            EXPECT_EQ(pair[3], kColourBars[bar].cr) << "bar " << bar;
        }
        const uint8_t* row = &frame[size_t(boxRow) * kPitch];
        int32_t left = -1;
        // Luma is every second byte of the row. The first white value from the left is the box's
        // edge, as the rest of this row is black.
        for (int32_t x = 0; x < kWidth && left < 0; ++x) {
            if (row[x * 2] == kPatternWhite.y) left = x;
        }
        ASSERT_GE(left, 0) << "no box";
        EXPECT_EQ(row[(left + box.width) * 2], kPatternBlack.y) << "the box has its width, black beside it";
        boxLefts.push_back(left);
    }
    ASSERT_EQ(boxLefts.size(), 2u);
    EXPECT_NE(boxLefts[0], boxLefts[1]);

    // The device's own buffers, handed out in ring order.
    std::set<const uint8_t*> distinct(frames.addresses.begin(), frames.addresses.end());
    // The wait for 12 frames gives the ring time to come round. The number of different addresses
    // is then its depth, and each address must return exactly that many frames later.
    EXPECT_EQ(distinct.size(), PatternRing::kDepth);
    for (size_t i = PatternRing::kDepth; i < frames.addresses.size(); ++i) {
        EXPECT_EQ(frames.addresses[i], frames.addresses[i - PatternRing::kDepth]);
    }
}

// The colour at (x, y) of a frame: Y, Cb, Cr for YUV formats, R, G, B for RGB.
std::array<int, 3> Sample(uint32_t format, const std::vector<uint8_t>& f, int32_t height, int32_t pitch, int32_t x,
                          int32_t y) {
    const size_t row = size_t(y) * size_t(pitch);
    // Start of the four-byte group that holds pixel x. For x = 5 the group begins at byte 8, its
    // own luma is at byte 10, and Cb and Cr in YUYV are at bytes 9 and 11.
    const size_t pair = row + size_t(x & ~1) * 2;
    // Size of the full luma plane, which is where chroma begins in the two planar formats.
    const size_t lumaPlane = size_t(pitch) * size_t(height);
    switch (format) {
        case V4L2_PIX_FMT_YUYV: return {f[row + size_t(x) * 2], f[pair + 1], f[pair + 3]};
        case V4L2_PIX_FMT_UYVY: return {f[row + size_t(x) * 2 + 1], f[pair], f[pair + 2]};
        case V4L2_PIX_FMT_NV12: {
            // NV12 has one row of interleaved Cb and Cr for every two luma rows, at the same
            // pitch. An even x gives the offset of the Cb byte, with Cr right after it.
            const size_t uv = lumaPlane + size_t(y / 2) * size_t(pitch) + size_t(x & ~1);
            return {f[row + size_t(x)], f[uv], f[uv + 1]};
        }
        case V4L2_PIX_FMT_YUV420: {
            // Cb and Cr have a plane each, halved both ways and rounded up for odd sizes. At
            // 1280x720 a chroma row is 640 bytes and a plane 230400, so Cr lies that far behind
            // Cb.
            const size_t chromaPitch = size_t(pitch + 1) / 2;
            const size_t chromaPlane = chromaPitch * size_t((height + 1) / 2);
            const size_t u = lumaPlane + size_t(y / 2) * chromaPitch + size_t(x / 2);
            return {f[row + size_t(x)], f[u], f[u + chromaPlane]};
        }
        case V4L2_PIX_FMT_ABGR32: {  // B, G, R, A
            const size_t p = row + size_t(x) * 4;
            return {f[p + 2], f[p + 1], f[p]};
        }
        case V4L2_PIX_FMT_ARGB32: {  // A, R, G, B
            const size_t p = row + size_t(x) * 4;
            return {f[p + 1], f[p + 2], f[p + 3]};
        }
        default: return {-1, -1, -1};
    }
}

TEST_F(VirtualMediaCaptureTest, EveryOutputFormatCarriesTheBarsInBt709) {
    struct Case {
        uint32_t format;
        int32_t width;
        int32_t height;
    };
    // The camera itself runs at 1280x720 in YUYV. The first six cases therefore change at most the
    // pixel format, while the last three also scale down, up, and to a different aspect ratio.
    const Case cases[] = {
        {V4L2_PIX_FMT_ABGR32, 1280, 720}, {V4L2_PIX_FMT_ARGB32, 1280, 720}, {V4L2_PIX_FMT_YUYV, 1280, 720},
        {V4L2_PIX_FMT_UYVY, 1280, 720},   {V4L2_PIX_FMT_NV12, 1280, 720},   {V4L2_PIX_FMT_YUV420, 1280, 720},
        {V4L2_PIX_FMT_NV12, 640, 360},    {V4L2_PIX_FMT_ABGR32, 1920, 1080}, {V4L2_PIX_FMT_YUYV, 720, 480},
    };
    // 75% bars in 8-bit RGB, one flag per component.
    constexpr std::array<std::array<int, 3>, 8> kRgbBars = {
        {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
    for (const Case& c : cases) {
        // A V4L2 pixel format is four characters packed into an integer. It has no terminator, so
        // the precision of 4 stops the print.
        SCOPED_TRACE(Printf("%.4s %dx%d", reinterpret_cast<const char*>(&c.format), c.width, c.height));
        // The camera of the previous round has been destroyed by now, which released the lock that
        // Configured needs for the same device.
        std::unique_ptr<VideoDevice> camera = Configured(1, 1, {1, 60});
        ASSERT_TRUE(camera->SetOutputSettings(c.format, c.width, c.height));
        FrameRecorder frames;
        frames.keep = 1;
        ASSERT_TRUE(camera->StartRunning(frames.Handler()));
        ASSERT_TRUE(frames.WaitFor(2));
        camera->StopRunning();

        // The output is expected without padding, so both pitch and size follow from the format
        // and the width alone.
        const FrameLayout layout{c.format, c.width, c.height, MinimumBytesPerRow(c.format, c.width)};
        EXPECT_EQ(frames.bytesPerRow, layout.bytesPerRow);
        EXPECT_EQ(frames.size, int64_t(FrameBytes(layout)));
        ASSERT_EQ(frames.copies.at(0).size(), FrameBytes(layout));
        const bool rgb = c.format == V4L2_PIX_FMT_ABGR32 || c.format == V4L2_PIX_FMT_ARGB32;
        for (size_t bar = 0; bar < 8; ++bar) {
            // The middle of the bar at this width: bar 0 is sampled at column 80 for 1280 pixels
            // and at 45 for 720. The row is 3/8 of the way down, clear of the bottom quarter where
            // the box moves.
            const auto x = int32_t((2 * bar + 1) * size_t(c.width) / 16);
            const std::array<int, 3> got = Sample(c.format, frames.copies[0], c.height, layout.bytesPerRow, x,
                                                  c.height * 3 / 8);
            for (size_t k = 0; k < 3; ++k) {
                // 75% of 255 is 191, so a set flag expects 191 and a cleared one 0. RGB gets the
                // wider tolerance of 3, since it is computed from rounded 8-bit YCbCr values.
                const int want = rgb ? kRgbBars[bar][k] * 191
                                     : std::array<int, 3>{kColourBars[bar].y, kColourBars[bar].cb, kColourBars[bar].cr}[k];
                EXPECT_NEAR(got[k], want, rgb ? 3 : 1) << "bar " << bar << " component " << k;
            }
        }
    }
}

TEST_F(VirtualMediaCaptureTest, NoFrameAfterStopOrDestroyReturns) {
    // The cycles go round all five cameras, alternate between stopping and destroying, and wait 20
    // to 41 ms first, so that the end falls at different points of a frame period.
    for (int cycle = 0; cycle < 12; ++cycle) {
        std::unique_ptr<VideoDevice> camera = Open(size_t(cycle % 5));
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        ASSERT_TRUE(camera->StartRunning([&](const uint8_t*, int64_t, int64_t) {
            // The flag is up for the whole sleep. If a stop returned while a handler was still
            // running, it would be found set right afterwards.
            inside = true;
            std::this_thread::sleep_for(3ms);  // a frame in flight when the stop comes
            ++calls;
            inside = false;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * (cycle % 4)));
        if (cycle % 2 == 0) {
            camera->StopRunning();
        } else {
            camera.reset();
        }
        EXPECT_FALSE(inside);
        const int seen = calls;
        std::this_thread::sleep_for(40ms);
        EXPECT_EQ(calls, seen);
        // Only the cycles that stopped the camera still have one to start again; the others have
        // destroyed it.
        if (camera) {  // and it starts again
            ASSERT_TRUE(camera->StartRunning([&](const uint8_t*, int64_t, int64_t) { ++calls; }));
            std::this_thread::sleep_for(40ms);
        }
    }
}

TEST_F(VirtualMediaCaptureTest, StopFromTheHandlerEndsTheStream) {
    std::unique_ptr<VideoDevice> camera = Open(0);
    std::atomic<int> calls{0};
    ASSERT_TRUE(camera->StartRunning([&](const uint8_t*, int64_t, int64_t) {
        ++calls;
        // Runs on the thread that delivers the frames, so the stop cannot wait for the current
        // call to finish as it does from outside. It has to end the stream and return.
        camera->StopRunning();
    }));
    const auto until = Clock::now() + 2s;
    while (camera->IsRunning() && Clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(camera->IsRunning());
    // Exactly one: the frame whose handler asked for the stop must be the last.
    EXPECT_EQ(calls, 1);
    FrameRecorder frames;
    ASSERT_TRUE(camera->StartRunning(frames.Handler()));
    EXPECT_TRUE(frames.WaitFor(2));
    camera->StopRunning();

    // Destroyed from its own handler: no deadlock, no further call.
    std::unique_ptr<VideoDevice> doomed = Open(1);
    std::atomic<int> doomedCalls{0};
    ASSERT_TRUE(doomed->StartRunning([&](const uint8_t*, int64_t, int64_t) {
        // The handler goes on to use its captures after this line, so the running callback has to
        // stay alive although the device that held it is destroyed.
        doomed.reset();
        ++doomedCalls;
    }));
    const auto limit = Clock::now() + 2s;
    while (doomedCalls == 0 && Clock::now() < limit) std::this_thread::sleep_for(2ms);
    // Time for a second call to show itself, in case the stream survived its device.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(doomedCalls, 1);
}

TEST_F(VirtualMediaCaptureTest, AStreamOfAVanishedDeviceEnds) {
    struct Case {
        size_t device;
        std::function<void()> unplug;
        std::function<void()> replug;
    };
    const Case cases[] = {
        {0, [&] { driver_.UnplugCard(0); }, [&] { driver_.ReplugCard(0); }},
        {3, [&] { usb_.Unplug(usbIds_[0]); }, [&] { usb_.Plug(usbIds_[0]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        // Taken before the unplug, because afterwards the index would point at another camera or
        // at none.
        const std::string id = VideoID(c.device);
        std::unique_ptr<VideoDevice> camera = media_.video->OpenDevice(id);
        // The lock is held on purpose while the device vanishes, so that the check after the
        // replug can tell whether it was carried over.
        ASSERT_TRUE(camera->LockForConfiguration());
        FrameRecorder frames;
        ASSERT_TRUE(camera->StartRunning(frames.Handler()));
        ASSERT_TRUE(frames.WaitFor(2));
        c.unplug();
        const auto until = Clock::now() + 2s;
        while (camera->IsRunning() && Clock::now() < until) std::this_thread::sleep_for(2ms);
        EXPECT_FALSE(camera->IsRunning());
        const int seen = frames.Count();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(frames.Count(), seen);
        // The old object remains usable but refers to nothing: it refuses to start and has no
        // formats, although the program still holds it.
        EXPECT_FALSE(camera->StartRunning(frames.Handler()));
        EXPECT_TRUE(camera->Formats().empty());
        EXPECT_EQ(media_.video->OpenDevice(id), nullptr);

        // Back again it is a new device: the old open's lock does not hold it.
        c.replug();
        std::unique_ptr<VideoDevice> again = media_.video->OpenDevice(id);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(again->LockForConfiguration());
        // The ID is the same again, yet the earlier open is not attached to the returned device
        // and cannot compete for its lock.
        EXPECT_FALSE(camera->LockForConfiguration());
        camera->StopRunning();
    }
}

TEST_F(VirtualMediaCaptureTest, StalledOrSignallessCamerasDeliverNothingUntilTheyResume) {
    // The fault switches belong to the simulation and are not part of the interface, hence the
    // cast. On any other implementation the reference cast throws std::bad_cast.
    auto& video = dynamic_cast<VirtualVideoIO&>(*media_.video);
    using Fault = bool (VirtualVideoIO::*)(const std::string&, bool);
    struct Case {
        const char* name;
        Fault fault;
        bool on;  // the value that stops the frames
    };
    // The two switches work in opposite senses: stalled stops the frames when set to true, signal
    // when set to false. The flag in each row hides that from the loop.
    const Case cases[] = {{"stalled", &VirtualVideoIO::SetStalled, true}, {"signal", &VirtualVideoIO::SetSignal, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = VideoID(3);
        std::unique_ptr<VideoDevice> camera = media_.video->OpenDevice(id);
        FrameRecorder frames;
        ASSERT_TRUE(camera->StartRunning(frames.Handler()));
        ASSERT_TRUE(frames.WaitFor(2));
        ASSERT_TRUE((video.*c.fault)(id, c.on));
        std::this_thread::sleep_for(40ms);  // a frame in flight may still land
        const int seen = frames.Count();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(frames.Count(), seen);
        // A camera without frames still counts as running. Only a vanished device or a stop ends
        // the stream, so no new start is needed when the fault is lifted.
        EXPECT_TRUE(camera->IsRunning());
        ASSERT_TRUE((video.*c.fault)(id, !c.on));
        // Three frames beyond the count taken during the fault, so earlier frames cannot satisfy
        // the wait.
        EXPECT_TRUE(frames.WaitFor(seen + 3));
        camera->StopRunning();
        EXPECT_FALSE((video.*c.fault)("no such camera", c.on));
    }
}

TEST_F(VirtualMediaCaptureTest, ANewSourceSizeMidStreamKeepsTheAskedOutput) {
    auto& video = dynamic_cast<VirtualVideoIO&>(*media_.video);
    struct Case {
        uint32_t pixelFormat;
        int32_t width, height;  // asked; 0 for the device's own
        int64_t before, after;  // frame bytes
    };
    // With an output asked for, both sizes are 1280 * 720 * 3 / 2 = 1382400 bytes and the camera
    // scales the new source. Without one, frames follow the source from 4147200 down to 691200
    // bytes.
    const Case cases[] = {
        {V4L2_PIX_FMT_NV12, 1280, 720, 1280 * 720 * 3 / 2, 1280 * 720 * 3 / 2},
        {0, 0, 0, 1920 * 1080 * 2, 720 * 480 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        const std::string id = VideoID(0);
        std::unique_ptr<VideoDevice> camera = media_.video->OpenDevice(id);
        ASSERT_TRUE(camera->SetOutputSettings(c.pixelFormat, c.width, c.height));
        FrameRecorder frames;
        ASSERT_TRUE(camera->StartRunning(frames.Handler()));
        ASSERT_TRUE(frames.WaitFor(2));
        {
            // The stream is still running and its handler writes the size, so it is read under the
            // lock.
            std::lock_guard lock(frames.mutex);
            EXPECT_EQ(frames.size, c.before);
        }
        ASSERT_TRUE(video.ChangeSourceSize(id, 720, 480));
        EXPECT_EQ(camera->ActiveFormat().width, 720);
        // Lets a frame of the old size that was already under way arrive before the count is
        // taken.
        std::this_thread::sleep_for(40ms);
        const int seen = frames.Count();
        ASSERT_TRUE(frames.WaitFor(seen + 3));
        {
            std::lock_guard lock(frames.mutex);
            EXPECT_EQ(frames.size, c.after);
        }
        camera->StopRunning();
        EXPECT_FALSE(video.ChangeSourceSize(id, 1000, 500)) << "no format of that size";
        // The source size belongs to the device and outlives this camera. The next case expects to
        // begin at 1920x1080, so it is put back.
        ASSERT_TRUE(video.ChangeSourceSize(id, 1920, 1080));
    }
}

// ---- audio devices: formats and volume --------------------------------------------------

TEST_F(VirtualMediaTest, AudioInputFormatsAreStereo16BitAtThreeRates) {
    AudioDeviceIO& audio = *media_.audio;
    // Device 1 in its initial state: 48 kHz, two channels of two bytes, hence 4 bytes for a frame
    // and, with one frame per packet, 4 for a packet.
    const std::optional<AudioStreamFormat> current = audio.CurrentInputFormat(1);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->sampleRate, 48000);
    EXPECT_EQ(current->formatID, kAudioFormatLinearPCM);
    EXPECT_EQ(current->formatFlags, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked);
    EXPECT_EQ(current->channelsPerFrame, 2u);
    EXPECT_EQ(current->bitsPerChannel, 16u);
    EXPECT_EQ(current->bytesPerFrame, 4u);
    EXPECT_EQ(current->bytesPerPacket, 4u);
    EXPECT_EQ(current->framesPerPacket, 1u);

    const std::vector<AudioStreamFormat> formats = audio.InputFormats(1);
    ASSERT_EQ(formats.size(), 3u);
    for (const AudioStreamFormat& f : formats) {
        EXPECT_EQ(f.formatFlags, current->formatFlags);
        EXPECT_EQ(f.bitsPerChannel, 16u);
    }
    EXPECT_EQ(formats[0].sampleRate, 44100);
    EXPECT_EQ(formats[2].sampleRate, 96000);

    ASSERT_TRUE(audio.SetInputFormat(4, formats[2]));
    EXPECT_EQ(audio.CurrentInputFormat(4)->sampleRate, 96000);
    EXPECT_EQ(audio.CurrentInputFormat(1)->sampleRate, 48000) << "each device has its own";
    // Each unlisted format differs from a listed one in a single property, first the rate, then
    // the sample type. After both refusals the device must still be at 96 kHz.
    AudioStreamFormat unlisted = formats[0];
    unlisted.sampleRate = 22050;
    EXPECT_FALSE(audio.SetInputFormat(4, unlisted));
    unlisted = formats[0];
    unlisted.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    EXPECT_FALSE(audio.SetInputFormat(4, unlisted));
    EXPECT_EQ(audio.CurrentInputFormat(4)->sampleRate, 96000);

    // Zero names no device for these queries, whereas StartInput takes it as the default input.
    EXPECT_FALSE(audio.CurrentInputFormat(0).has_value());
    EXPECT_FALSE(audio.CurrentInputFormat(99).has_value());
    EXPECT_TRUE(audio.InputFormats(99).empty());
    EXPECT_FALSE(audio.SetInputFormat(99, formats[1]));
    EXPECT_EQ(audio.PreferredInputChannelCount(1), 2u);
    EXPECT_FALSE(audio.PreferredInputChannelCount(99).has_value());
}

TEST_F(VirtualMediaTest, VolumeIsKeptPerDeviceAndSideInDecibelsAndScalars) {
    AudioDeviceIO& audio = *media_.audio;
    EXPECT_EQ(audio.InputVolumeRangeDecibels(1), (std::pair<double, double>{-96, 0}));
    EXPECT_EQ(audio.InputVolumeDecibels(1), 0.0f);

    struct Step {
        float set;
        float read;
    };
    // Values outside the range are clamped and not refused: -200 reads back as -96, and 10 as 0.
    // NaN has no nearest value, so it is refused below.
    for (const Step& s : {Step{-30, -30}, Step{-6.5f, -6.5f}, Step{-200, -96}, Step{10, 0}, Step{-96, -96}}) {
        ASSERT_TRUE(audio.SetInputVolumeDecibels(1, s.set));
        EXPECT_NEAR(*audio.InputVolumeDecibels(1), s.read, 0.01) << s.set;
    }
    EXPECT_FALSE(audio.SetInputVolumeDecibels(1, std::nanf("")));
    EXPECT_EQ(audio.InputVolumeDecibels(2), 0.0f) << "devices are independent";

    for (AudioScope scope : {AudioScope::kInput, AudioScope::kOutput}) {
        // Element 0 addresses the device as a whole and 1 and 2 its two channels, so 3 is the
        // first that does not exist, on either side.
        for (uint32_t element : {0u, 1u, 2u}) EXPECT_TRUE(audio.HasVolumeScalar(5, scope, element));
        EXPECT_FALSE(audio.HasVolumeScalar(5, scope, 3));
        EXPECT_FALSE(audio.SetVolumeScalar(5, scope, 3, 1));
        EXPECT_FALSE(audio.HasVolumeScalar(99, scope, 0));
    }
    ASSERT_TRUE(audio.SetVolumeScalar(5, AudioScope::kOutput, 0, 0));
    EXPECT_EQ(audio.InputVolumeDecibels(5), 0.0f) << "the output side is its own";
    // Channel 1 drops to a quarter, but channel 2 is still at 1 and the louder one is reported, so
    // the reading stays at 0 dB.
    ASSERT_TRUE(audio.SetVolumeScalar(5, AudioScope::kInput, 1, 0.25f));
    EXPECT_EQ(audio.InputVolumeDecibels(5), 0.0f) << "the louder channel";
    // Now 0.5 is the larger of the two scalars, and 20 * log10(0.5) is -6.02 dB.
    ASSERT_TRUE(audio.SetVolumeScalar(5, AudioScope::kInput, 2, 0.5f));
    EXPECT_NEAR(*audio.InputVolumeDecibels(5), -6.02, 0.01);
    // Element 0 sets both channels at once. A scalar of 0 would be minus infinity in decibels, and
    // reads as the bottom of the range.
    ASSERT_TRUE(audio.SetVolumeScalar(5, AudioScope::kInput, 0, 0));
    EXPECT_EQ(audio.InputVolumeDecibels(5), -96.0f);

    // Kept for the platform's life, across unplugging.
    ASSERT_TRUE(usb_.Unplug(usbIds_[0]));
    EXPECT_FALSE(audio.InputVolumeDecibels(5).has_value());
    ASSERT_TRUE(usb_.Plug(usbIds_[0]));
    EXPECT_EQ(audio.InputVolumeDecibels(5), -96.0f);
}

// ---- audio capture ------------------------------------------------------------------

struct ChunkRecorder {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> chunks;  // frames per chunk

    // The callback is told only the number of frames, so the size of a frame has to be passed in
    // to know how many bytes to copy.
    AudioInputHandler Handler(uint32_t bytesPerFrame) {
        return [this, bytesPerFrame](const uint8_t* data, uint32_t frames) {
            std::lock_guard lock(mutex);
            chunks.push_back(frames);
            bytes.insert(bytes.end(), data, data + size_t(frames) * bytesPerFrame);
        };
    }
    void Clear() {
        std::lock_guard lock(mutex);
        bytes.clear();
        chunks.clear();
    }
    size_t Chunks() {
        std::lock_guard lock(mutex);
        return chunks.size();
    }
};

AudioStreamFormat Client(double rate, uint32_t channels, uint32_t bits) {
    // Interleaved signed PCM with one frame per packet, so packet and frame have the same size: 24
    // bits in stereo gives 3 * 2 = 6 bytes.
    return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger, bits / 8 * channels, 1,
            bits / 8 * channels, channels, bits};
}

// One channel of interleaved signed little-endian PCM, scaled to full scale 1.
std::vector<double> Channel(const std::vector<uint8_t>& bytes, const AudioStreamFormat& f, uint32_t channel) {
    const uint32_t width = f.bitsPerChannel / 8;
    // The largest positive sample, 32767 for 16 bits. The most negative one therefore comes out
    // slightly below -1.
    const double fullScale = std::ldexp(1.0, int(f.bitsPerChannel) - 1) - 1;
    std::vector<double> samples;
    // Starts at the channel's own sample and moves on by whole frames. The condition leaves out a
    // sample that is cut off at the end of the data.
    for (size_t at = size_t(channel) * width; at + width <= bytes.size(); at += f.bytesPerFrame) {
        uint32_t raw = 0;
        for (uint32_t b = 0; b < width; ++b) raw |= uint32_t(bytes[at + b]) << (8 * b);
        // Extends the sign by moving the sample to the top of 32 bits and back: 16-bit 0xFFFF
        // becomes 0xFFFF0000 and then -1. For 32 bits both shifts are by zero.
        const auto value = int32_t(raw << (32 - f.bitsPerChannel)) >> (32 - f.bitsPerChannel);
        samples.push_back(value / fullScale);
    }
    return samples;
}

double LevelDbfs(const std::vector<double>& s) {
    double sum = 0;
    for (double v : s) sum += v * v;
    // The factor of the square root of 2 turns the RMS of a sine into its peak, so a full-scale
    // sine reads 0 dB and one of amplitude 0.1 reads -20 dB. Other waveforms would not give their
    // peak.
    return 20 * std::log10(std::sqrt(sum / double(s.size())) * std::sqrt(2.0));
}

double Frequency(const std::vector<double>& s, double rate) {
    int rising = 0;
    // A sine crosses zero upwards once per period, so crossings divided by the duration give the
    // frequency: 440 crossings in 48000 samples at 48 kHz are 440 Hz. A recording that cuts a
    // period short can be off by one crossing.
    for (size_t i = 1; i < s.size(); ++i) rising += s[i - 1] < 0 && s[i] >= 0;
    return rising * rate / double(s.size());
}

// Adds nothing to the fixture. It gives the threaded audio tests the name that marks them as such.
class VirtualMediaAudioCaptureTest : public VirtualMediaTest {};

TEST_F(VirtualMediaAudioCaptureTest, TonesArriveInWholeChunksAtTheClientFormat) {
    struct Case {
        AudioDeviceID device;
        AudioStreamFormat client;
    };
    // The client formats differ from the stereo 16-bit the devices offer, so the stream has to
    // convert between rates, depths and channel counts. Device 11 is the last input of the second
    // USB device.
    const Case cases[] = {
        {1, Client(48000, 2, 16)}, {4, Client(44100, 1, 16)}, {5, Client(96000, 2, 24)}, {11, Client(48000, 4, 32)},
    };
    std::set<long> frequencies;
    for (const Case& c : cases) {
        SCOPED_TRACE(Printf("device %u: %.0f Hz, %u channels, %u bits", c.device, c.client.sampleRate,
                            c.client.channelsPerFrame, c.client.bitsPerChannel));
        ChunkRecorder recorded;
        const auto start = Clock::now();
        std::unique_ptr<AudioInputStream> stream =
            media_.audio->StartInput(c.device, c.client, recorded.Handler(c.client.bytesPerFrame));
        ASSERT_NE(stream, nullptr);
        // Counts from before StartInput, so the time the start takes is part of the measured
        // second.
        std::this_thread::sleep_until(start + 1s);
        // Destroying the stream ends the calls to the handler, which is why the recorded vectors
        // can be read below without the lock.
        stream.reset();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        uint64_t frames = 0;
        for (uint32_t n : recorded.chunks) {
            // A chunk covers 10 ms: 441 frames at 44100 Hz and 480 at 48000 Hz.
            EXPECT_NEAR(n, c.client.sampleRate / 100, 1);
            frames += n;
        }
        EXPECT_GT(double(frames), 0.85 * c.client.sampleRate * seconds);
        EXPECT_LT(double(frames), 1.05 * c.client.sampleRate * seconds);

        const double expected = VirtualAudioIO::ToneFrequency(c.device);
        // The steepest change between two samples of a sine of amplitude 0.1. At 1000 Hz and 48000
        // Hz it would be about 0.0131.
        const double step = 2 * M_PI * expected / c.client.sampleRate * 0.1;
        for (uint32_t ch = 0; ch < c.client.channelsPerFrame; ++ch) {
            const std::vector<double> s = Channel(recorded.bytes, c.client, ch);
            EXPECT_NEAR(LevelDbfs(s), -20, 1) << "channel " << ch;
            EXPECT_NEAR(Frequency(s, c.client.sampleRate), expected, expected * 0.01) << "channel " << ch;
            double jump = 0;  // the phase runs on across chunks
            for (size_t i = 1; i < s.size(); ++i) jump = std::max(jump, std::abs(s[i] - s[i - 1]));
            // Allows the slope plus two quantisation steps, 2/32768 for 16 bits. A tone that
            // restarted its phase with a new chunk could jump by up to 0.2 and would be caught.
            EXPECT_LE(jump, step * 1.01 + 2 / std::ldexp(1.0, int(c.client.bitsPerChannel) - 1));
        }
        // Rounded to whole hertz. The set must end up as large as the number of cases, so no two
        // of these devices share a tone.
        frequencies.insert(std::lround(expected));
        EXPECT_GT(expected, 20);
        EXPECT_LT(expected, 20000);
    }
    EXPECT_EQ(frequencies.size(), std::size(cases));
}

TEST_F(VirtualMediaAudioCaptureTest, LevelFollowsTheVolumeWhileRunning) {
    const AudioStreamFormat client = Client(48000, 2, 16);
    // Declared before the stream and so destroyed after it, since locals go in reverse order and
    // the handler writes in here until then.
    ChunkRecorder recorded;
    std::unique_ptr<AudioInputStream> stream = media_.audio->StartInput(2, client, recorded.Handler(4));
    ASSERT_NE(stream, nullptr);

    struct Step {
        std::function<void()> change;
        double left;
        double right;
    };
    // The tone is at -20 dB with the volume fully up, and the volume comes on top. A scalar of 0.1
    // is -20 dB and replaces the channel's earlier -6, so the right side reads -40 and not -46.
    // Element 0 then resets both channels.
    const Step steps[] = {
        {[] {}, -20, -20},
        {[&] { media_.audio->SetInputVolumeDecibels(2, -6); }, -26, -26},
        {[&] { media_.audio->SetVolumeScalar(2, AudioScope::kInput, 2, 0.1f); }, -26, -40},
        {[&] { media_.audio->SetVolumeScalar(2, AudioScope::kInput, 0, 1); }, -20, -20},
    };
    for (const Step& s : steps) {
        s.change();
        std::this_thread::sleep_for(30ms);  // chunks made before the change
        recorded.Clear();
        std::this_thread::sleep_for(200ms);
        // The stream keeps running, so the lock holds back its handler while the recorded bytes
        // are measured.
        std::lock_guard lock(recorded.mutex);
        EXPECT_NEAR(LevelDbfs(Channel(recorded.bytes, client, 0)), s.left, 1);
        EXPECT_NEAR(LevelDbfs(Channel(recorded.bytes, client, 1)), s.right, 1);
    }
}

TEST_F(VirtualMediaAudioCaptureTest, NoChunkAfterTheStreamIsDestroyed) {
    for (int cycle = 0; cycle < 10; ++cycle) {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::unique_ptr<AudioInputStream> stream = media_.audio->StartInput(
            AudioDeviceID(1 + cycle % 11), Client(48000, 2, 16), [&](const uint8_t*, uint32_t) {
                // Up for the length of the call, so that a destruction which did not wait for the
                // handler would leave it visibly set.
                inside = true;
                std::this_thread::sleep_for(2ms);
                ++calls;
                inside = false;
            });
        ASSERT_NE(stream, nullptr);
        // Chunks are flowing (a loaded machine may take a while to deliver the
        // first), then the stream is destroyed at a varying point of a cycle.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_GT(calls, 0) << "no chunk within 2 s";
        // 0, 5 or 10 ms, which places the destruction at different points of the 10 ms between
        // chunks.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (cycle % 3)));
        stream.reset();
        EXPECT_FALSE(inside);
        const int seen = calls;
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(calls, seen);
    }
}

TEST_F(VirtualMediaAudioCaptureTest, AStreamDestroyedFromItsHandlerEnds) {
    std::unique_ptr<AudioInputStream> stream;
    std::atomic<int> calls{0};
    std::mutex starting;
    std::unique_lock hold(starting);  // the handler waits until `stream` is set
    stream = media_.audio->StartInput(1, Client(48000, 2, 16), [&](const uint8_t*, uint32_t) {
        std::lock_guard started(starting);
        // Without the wait above, this could run while `stream` was still empty. The reset would
        // do nothing, and the assignment would then install a stream that goes on delivering.
        stream.reset();
        ++calls;
    });
    ASSERT_NE(stream, nullptr);
    hold.unlock();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(VirtualMediaAudioCaptureTest, AStreamOfAVanishedDeviceEnds) {
    ChunkRecorder recorded;
    // Device 6 is an input of the first USB device, the one that is unplugged below.
    std::unique_ptr<AudioInputStream> stream = media_.audio->StartInput(6, Client(48000, 2, 16), recorded.Handler(4));
    ASSERT_NE(stream, nullptr);
    std::this_thread::sleep_for(50ms);
    ASSERT_GT(recorded.Chunks(), 0u);
    ASSERT_TRUE(usb_.Unplug(usbIds_[0]));
    std::this_thread::sleep_for(30ms);
    const size_t seen = recorded.Chunks();
    ASSERT_TRUE(usb_.Plug(usbIds_[0]));  // a new device: the old stream stays ended
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorded.Chunks(), seen);
    // The handler is empty because only the start matters here. The returned stream is a temporary
    // and is destroyed at once.
    EXPECT_NE(media_.audio->StartInput(6, Client(48000, 2, 16), nullptr), nullptr) << "the new device records";
}

TEST_F(VirtualMediaAudioCaptureTest, StreamsEndWithTheServerAndStartAnewWhenItReturns) {
    auto& audio = dynamic_cast<VirtualAudioIO&>(*media_.audio);
    const std::vector<AudioDeviceEntry> before = media_.audio->Devices();
    ChunkRecorder recorded, again;  // both outlive the stream that writes into them
    std::unique_ptr<AudioInputStream> stream = media_.audio->StartInput(2, Client(48000, 2, 16), recorded.Handler(4));
    ASSERT_NE(stream, nullptr);
    std::this_thread::sleep_for(50ms);
    ASSERT_GT(recorded.Chunks(), 0u);

    audio.SetServerRunning(false);
    std::this_thread::sleep_for(30ms);
    const size_t seen = recorded.Chunks();
    // With the server away the device list is empty and the default input is 0, the number for no
    // device, while the video devices do not depend on it.
    EXPECT_TRUE(media_.audio->Devices().empty());
    EXPECT_EQ(media_.audio->DefaultInputDevice(), 0u);
    EXPECT_TRUE(List(MediaType::kAudio).empty()) << "the server lists the devices";
    EXPECT_EQ(List(MediaType::kVideo).size(), 5u);
    EXPECT_EQ(media_.audio->StartInput(2, Client(48000, 2, 16), nullptr), nullptr);
    EXPECT_FALSE(media_.audio->SetInputVolumeDecibels(2, -6));

    audio.SetServerRunning(true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorded.Chunks(), seen) << "a stream of the server that went away stays ended";
    const std::vector<AudioDeviceEntry> after = media_.audio->Devices();
    ASSERT_EQ(after.size(), before.size());
    // The numbers have to survive the restart, as a program may have kept them while the server
    // was away.
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, before[i].id);
    // The new stream records into its own recorder, so its chunks cannot be mistaken for late ones
    // of the old stream. The assignment then destroys the old one.
    stream = media_.audio->StartInput(2, Client(48000, 2, 16), again.Handler(4));
    ASSERT_NE(stream, nullptr);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(again.Chunks(), 0u);
}

TEST_F(VirtualMediaTest, StartInputRefusesWhatItCannotDeliver) {
    AudioStreamFormat floating = Client(48000, 2, 32);
    floating.formatFlags = kAudioFormatFlagIsFloat;
    AudioStreamFormat bigEndian = Client(48000, 2, 16);
    bigEndian.formatFlags |= kAudioFormatFlagIsBigEndian;
    AudioStreamFormat mismatched = Client(48000, 2, 16);
    // Stereo at 16 bits needs 4 bytes for a frame, so 2 contradicts the other fields.
    mismatched.bytesPerFrame = 2;
    // Each entry has one thing that rules it out: sample type, byte order, frame size, 8-bit
    // samples, no channels, 17 channels, a rate of zero and a rate that is not a number.
    const AudioStreamFormat refused[] = {floating,           bigEndian,          mismatched,
                                         Client(48000, 2, 8), Client(48000, 0, 16), Client(48000, 17, 16),
                                         Client(0, 2, 16),    Client(std::nan(""), 2, 16)};
    for (const AudioStreamFormat& f : refused) {
        EXPECT_EQ(media_.audio->StartInput(1, f, [](const uint8_t*, uint32_t) {}), nullptr)
            << f.sampleRate << " Hz " << f.channelsPerFrame << "x" << f.bitsPerChannel;
    }
    EXPECT_EQ(media_.audio->StartInput(99, Client(48000, 2, 16), [](const uint8_t*, uint32_t) {}), nullptr);
}

TEST_F(VirtualMediaAudioCaptureTest, DeviceZeroRecordsTheDefaultInput) {
    const AudioStreamFormat client = Client(48000, 1, 16);
    ChunkRecorder recorded;
    std::unique_ptr<AudioInputStream> stream = media_.audio->StartInput(0, client, recorded.Handler(2));
    ASSERT_NE(stream, nullptr);
    std::this_thread::sleep_for(300ms);
    stream.reset();
    // The tone identifies the device that was recorded, here the default, device 1. In 300 ms one
    // crossing more or less shifts the result by about 3.3 Hz, which the tolerance of 10 covers.
    EXPECT_NEAR(Frequency(Channel(recorded.bytes, client, 0), 48000), VirtualAudioIO::ToneFrequency(1), 10);
}

}  // namespace
}  // namespace zq
