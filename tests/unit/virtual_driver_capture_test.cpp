/*
 * Drives a simulated capture driver through its control calls and checks the status codes, the
 * bytes written and the state left behind. The fixture opens a connection to channel 0, creates an
 * event and starts video capture with it, so the tests begin with capture running. Frame tests
 * hand over guarded buffers and compare exact bytes, which shows both the pattern and any write
 * outside the frame. Others follow ownership: a started capture belongs to the connection that
 * started it and ends when that connection closes. Two tests use a second thread to hold a call
 * open while its connection is closed.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <thread>
#include <utility>

#include "virtual_driver_fixture.h"

namespace zq::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kRescue = 10s;  // only stops a hang
// As a decimal this is 171, a value none of the expected pixel bytes below has, so an unwritten
// byte can't pass for a drawn one.
constexpr uint8_t kGuard = 0xAB;
constexpr size_t kGuardBytes = 64;

// The start is bound to channel_, so another connection to channel 0 gets EBUSY for video until
// channel_ stops or closes.
class CaptureTest : public VirtualDriverTest {
protected:
    void SetUp() override {
        channel_ = Channel(0);
        event_ = CreateEvent();
        ASSERT_EQ(Call(channel_, kCodeStartVideoCapture, &event_), 0);
    }

    // A buffer of `size` bytes followed by guard bytes.
    static std::vector<uint8_t> Buffer(size_t size) { return std::vector<uint8_t>(size + kGuardBytes, kGuard); }

    // The size is passed apart from the vector so that a test can declare less than it allocated,
    // or a wrong value. The request holds only the raw address: the vector must stay alive and
    // must not reallocate until the call is done. Fields not set here, such as the frame slot and
    // the OSD rectangles, are zero.
    static CaptureFrameRequest Request(uint32_t format, int16_t width, int16_t height, uint32_t stride,
                                       std::vector<uint8_t>& buffer, uint32_t bufferSize) {
        CaptureFrameRequest request{};
        request.formatCode = format;
        request.width = width, request.height = height;
        request.contrast = 100, request.saturation = 100;
        request.deinterlaceMode = 1;
        request.addressKind = kVirtualAddress;
        request.bufferAddress = reinterpret_cast<uintptr_t>(buffer.data());
        request.bufferSize = bufferSize;
        request.stride = stride;
        return request;
    }

    // Pass the frame size to check the tail alone, or 0 to require that the whole buffer is
    // untouched.
    static bool GuardIntact(const std::vector<uint8_t>& buffer, size_t from) {
        for (size_t i = from; i < buffer.size(); ++i)
            if (buffer[i] != kGuard) return false;
        return true;
    }

    DriverConnection channel_ = 0;
    uint64_t event_ = 0;
};

struct PatternCase {
    const char* name;
    uint32_t format;
    int16_t width, height;
    uint32_t stride;
    uint32_t bufferSize;  // exactly the frame's extent
    // Pairs of byte offset in the buffer and expected value.
    std::vector<std::pair<size_t, uint8_t>> bytes;
};

// The first frame of fresh hardware: the counter strip (row 0) is all black
// and row 1 shows the bars.
TEST_F(CaptureTest, FrameHoldsThePatternAtTheStrideAndNothingBeyondItsSize) {
    // The last row needs no padding, so the YUY2 extent is 56 + 48 = 104 and not 112. Row 1 starts
    // at 56: pixel 3 has yellow luma 168 at offset 62, but its pair's chroma at 61 and 63 is still
    // white's 128, and yellow's 44 and 136 first appear at 65 and 67. For NV12, 64 luma bytes are
    // followed by two 16-byte chroma rows, so offsets 82 and 83 are the second pair of the second
    // chroma row.
    const PatternCase cases[] = {
        // 24 wide: bars of 3 pixels, so the pair (2, 3) straddles white and
        // yellow and takes white's chroma.
        {"YUY2", kFormatYUY2, 24, 2, 56, 56 + 48,
         {{0, 16}, {1, 128}, {56, 180}, {57, 128}, {58, 180}, {59, 128}, {60, 180}, {61, 128}, {62, 168}, {63, 128},
          {64, 168}, {65, 44}, {66, 168}, {67, 136}, {102, 16}, {103, 128}}},
        {"UYVY", kFormatUYVY, 16, 2, 32, 64, {{32, 128}, {33, 180}, {34, 128}, {35, 180}, {36, 44}, {37, 168},
                                              {38, 136}, {39, 168}}},
        {"NV12", kFormatNV12, 16, 4, 16, 64 + 16 + 16,
         {{0, 16}, {16, 180}, {18, 168}, {30, 16}, {64, 128}, {65, 128}, {80, 128}, {82, 44}, {83, 136}, {94, 128}}},
        {"BGRA", kFormatBGRA, 8, 2, 40, 40 + 32,
         {{0, 0}, {3, 255}, {40, 191}, {41, 191}, {42, 191}, {43, 255}, {44, 0}, {45, 191}, {46, 191}, {68, 0},
          {71, 255}}},
    };
    for (const auto& c : cases) {
        // Each case needs its own host, because the counter strip shows the frame number: on a
        // second frame row 0 would no longer be all black.
        VirtualDriverHost fresh(1, 0);
        // Uses EXPECT because the fatal ASSERT macros can't be used in a function that returns a
        // value.
        const auto open = [&](const std::string& path) {
            const DriverService service = fresh.ServiceFromPath(path.c_str());
            DriverConnection connection = 0;
            EXPECT_EQ(fresh.Open(service, &connection), 0);
            return connection;
        };
        const DriverConnection events = open(VirtualDriverHost::kEventServicePath);
        const DriverConnection channel = open(fresh.ChannelPath(0));
        uint64_t event = 0;
        // The event must exist before the start call, which takes its handle.
        ASSERT_EQ(fresh.Call(events, kCodeCreateEvent, &event, sizeof event), 0);
        ASSERT_EQ(fresh.Call(channel, kCodeStartVideoCapture, &event, sizeof event), 0);

        auto buffer = Buffer(c.bufferSize);
        auto request = Request(c.format, c.width, c.height, c.stride, buffer, c.bufferSize);
        ASSERT_EQ(fresh.Call(channel, kCodeCaptureVideoFrame, &request, sizeof request), 0) << c.name;
        for (const auto& [offset, value] : c.bytes) EXPECT_EQ(buffer[offset], value) << c.name << " @" << offset;
        EXPECT_TRUE(GuardIntact(buffer, c.bufferSize)) << c.name;
    }
}

// The strip draws 32 bits across 64 pixels, lowest bit at the right edge, so bit 0 covers columns
// 62 and 63 and bit 1 covers 60 and 61. For frame 2, binary 10, column 63 is black and column 61
// is white.
TEST_F(CaptureTest, CounterStripShowsTheFrameNumberAndPaddingIsUntouched) {
    constexpr int16_t kWidth = 64, kHeight = 32;  // 2 counter rows, 2 pixels per bit
    constexpr uint32_t kStride = kWidth * 4 + 16;
    // The stride is 272, so the extent is 272 x 31 + 256 = 8688 bytes; the last row ends without
    // its 16 bytes of padding.
    constexpr uint32_t kSize = kStride * (kHeight - 1) + kWidth * 4;
    // Reads the second byte of a BGRA pixel, green, which is enough to tell black, white and the
    // 191 of the white bar apart.
    const auto pixel = [&](const std::vector<uint8_t>& b, int x, int y) { return b[y * kStride + x * 4 + 1]; };
    for (uint32_t frame = 0; frame < 3; ++frame) {
        auto buffer = Buffer(kSize);
        auto request = Request(kFormatBGRA, kWidth, kHeight, kStride, buffer, kSize);
        ASSERT_EQ(Call(channel_, kCodeCaptureVideoFrame, &request), 0);
        for (int bit = 0; bit < 3; ++bit) {
            const uint8_t expected = (frame >> bit) & 1 ? 255 : 0;
            // Row 0 is probed at the right column of each bit and row 1 at the left one, so the
            // two checks together cover both the width and the height of a cell.
            EXPECT_EQ(pixel(buffer, 63 - 2 * bit, 0), expected) << "frame " << frame << " bit " << bit;
            EXPECT_EQ(pixel(buffer, 62 - 2 * bit, 1), expected) << "frame " << frame << " bit " << bit;
        }
        EXPECT_EQ(pixel(buffer, 0, 2), 191);  // white bar below the strip
        // Stops before the last row, whose padding is not part of the frame; the guard check below
        // covers what follows it.
        for (int y = 0; y < kHeight - 1; ++y)
            for (uint32_t pad = kWidth * 4; pad < kStride; ++pad) ASSERT_EQ(buffer[y * kStride + pad], kGuard);
        EXPECT_TRUE(GuardIntact(buffer, kSize));
    }
}

TEST_F(CaptureTest, RefusesFramesItCannotWriteAndLeavesTheBufferAlone) {
    auto buffer = Buffer(4096);
    struct Case {
        const char* what;
        CaptureFrameRequest request;
        int status;
    };
    // A valid 16x16 request that each case then breaks in one respect, so the status can be traced
    // to that change. The buffer is larger than the 1024 bytes declared, so a refusal must come
    // from the request's own numbers.
    const auto base = [&] { return Request(kFormatBGRA, 16, 16, 64, buffer, 64 * 16); };
    Case cases[] = {
        {"one byte short", base(), EINVAL},       {"stride below a row", base(), EINVAL},
        {"unknown format", base(), EINVAL},       {"odd width in 4:2:2", base(), EINVAL},
        {"no width", base(), EINVAL},             {"slot out of range", base(), EINVAL},
        {"five OSD rectangles", base(), EINVAL},  {"unknown OSD image", base(), ENOENT},
        {"null buffer", base(), EFAULT},          {"unknown address kind", base(), EINVAL},
        {"physical address", base(), EOPNOTSUPP},
    };
    cases[0].request.bufferSize -= 1;
    // A 16-pixel BGRA row takes 64 bytes, so 63 is the largest stride that must fail.
    cases[1].request.stride = 63;
    cases[2].request.formatCode = FourCC('X', 'Y', 'Z', '1');
    // Two pixels share one chroma pair in YUY2, so an odd width has no complete last pair. The
    // stride of 64 is still ample for 15 pixels, which leaves the width as the only reason to
    // refuse.
    cases[3].request.formatCode = kFormatYUY2, cases[3].request.width = 15;
    cases[4].request.width = 0;
    cases[5].request.frameIndex = 256;
    cases[6].request.osdRectCount = 5;
    cases[7].request.osdImage = 99;
    cases[8].request.bufferAddress = 0;
    cases[9].request.addressKind = 2;
    // Never dereferenced: the simulation cannot reach physical memory.
    cases[10].request.addressKind = kPhysicalAddress, cases[10].request.bufferAddress = 0x1000;
    for (auto& c : cases) {
        EXPECT_EQ(Call(channel_, kCodeCaptureVideoFrame, &c.request), c.status) << c.what;
        // Checks from offset 0: a refused request must not leave even a partial frame.
        EXPECT_TRUE(GuardIntact(buffer, 0)) << c.what;
    }
    EXPECT_EQ(EventCall(kCodeIsSetEvent, event_), EAGAIN) << "no frame, no signal";
}

TEST_F(CaptureTest, CaptureSignalsItsEventAndRecordsTheFrameSlot) {
    auto buffer = Buffer(16 * 16 * 4);
    auto request = Request(kFormatBGRA, 16, 16, 64, buffer, 16 * 16 * 4);
    // A slot other than the default 0 shows that the index in the request decides where the frame
    // is recorded.
    request.frameIndex = 7;
    ASSERT_EQ(Call(channel_, kCodeCaptureVideoFrame, &request), 0);
    EXPECT_EQ(EventCall(kCodeTryWaitEvent, event_), 0);

    FrameInfoRequest info{7, {}};
    ASSERT_EQ(Call(channel_, kCodeGetVideoFrameInfo, &info), 0);
    FrameInfoRecord slot;
    // The reply is copied out as bytes into the record type, which avoids reading it through a
    // pointer of another type.
    std::memcpy(&slot, &info.info, sizeof slot);
    EXPECT_EQ(Val(slot.valid), 1u);
    EXPECT_EQ(Val(slot.formatCode), kFormatBGRA);
    EXPECT_EQ(Val(slot.width), 16);
    EXPECT_EQ(Val(slot.bytesWritten), 16u * 16 * 4);
    FrameInfoRequest outOfRange{256, {}};
    EXPECT_EQ(Call(channel_, kCodeGetVideoFrameInfo, &outOfRange), EINVAL);

    // Without a signal the request, unchanged and still valid, is refused with ENOLINK. It then
    // counts under refused frames and leaves the captured count at 1.
    ASSERT_EQ(host_.SetInputSignal(0, kVideoSourceHdmi, VirtualSignal{.present = false}), 0);
    EXPECT_EQ(Call(channel_, kCodeCaptureVideoFrame, &request), ENOLINK);
    CaptureStatusRecord status{};
    ASSERT_EQ(Call(channel_, kCodeGetVideoCaptureStatus, &status), 0);
    EXPECT_EQ(Val(status.framesCaptured), 1u);
    EXPECT_EQ(Val(status.framesRefused), 1u);

    ASSERT_EQ(CallNone(channel_, kCodeStopVideoCapture), 0);
    EXPECT_EQ(Call(channel_, kCodeCaptureVideoFrame, &request), EINVAL) << "capture needs a start";
    // This number was never returned by an event creation, so the start must fail and not run
    // without a usable event.
    uint64_t unknown = 0x42;
    EXPECT_EQ(Call(channel_, kCodeStartVideoCapture, &unknown), EINVAL);
}

// The video capture is exclusive per channel, not per connection. Closing the owner without a stop
// call must free it, or the channel would stay busy.
TEST_F(CaptureTest, ClosingTheConnectionStopsItsCapture) {
    const DriverConnection other = Channel(0);
    EXPECT_EQ(Call(other, kCodeStartVideoCapture, &event_), EBUSY);
    host_.Close(channel_);
    EXPECT_EQ(Call(other, kCodeStartVideoCapture, &event_), 0);
}

TEST_F(CaptureTest, ClosingTheConnectionStopsItsAudioAndSudraCapture) {
    ZQCAP_VIDEO_SUDRA_OPEN open{};
    const struct {
        const char* name;
        size_t channel;
        uint32_t code;
        void* payload;
        size_t size;
    } cases[] = {
        {"audio", 0, kCodeStartAudioCapture, nullptr, 0},
        {"sudra", 2, kCodeStartVideoSudra, &open, sizeof open},
    };
    for (const auto& c : cases) {
        const DriverConnection owner = Channel(c.channel), other = Channel(c.channel);
        ASSERT_EQ(host_.Call(owner, c.code, c.payload, c.size), 0) << c.name;
        EXPECT_EQ(host_.Call(other, c.code, c.payload, c.size), EBUSY) << c.name;
        // Closing a connection that only tried to start must not stop the owner's capture; the
        // EBUSY that follows on a new connection proves it is still held.
        host_.Close(other);
        EXPECT_EQ(host_.Call(Channel(c.channel), c.code, c.payload, c.size), EBUSY) << c.name << ": not its capture";
        host_.Close(owner);
        EXPECT_EQ(host_.Call(Channel(c.channel), c.code, c.payload, c.size), 0) << c.name << ": owner gone";
    }
}

// A start already in flight when its connection is closed: the close waits
// for it and then stops the capture it started; calls arriving meanwhile are
// refused.
TEST_F(CaptureTest, CloseWaitsForACallInFlightAndThenReleasesItsState) {
    const DriverConnection doomed = Channel(0);
    // The first promise reports that the start call has reached the hook; the second lets it go
    // on.
    std::promise<void> inside, release;
    // The hook keeps its own copy of this future, which a plain std::future does not allow.
    std::shared_future<void> released = release.get_future().share();
    host_.SetCallHook([&, released](DriverConnection connection, uint32_t code) {
        // Other calls must pass straight through: the polling below would otherwise block here
        // too, and setting the promise twice would throw.
        if (connection != doomed || code != kCodeStartAudioCapture) return;
        inside.set_value();
        released.wait();
    });
    auto start = std::async(std::launch::async, [&] { return CallNone(doomed, kCodeStartAudioCapture); });
    // The close may only begin once the start is known to be inside the driver; otherwise the
    // close could win and the start would simply be refused.
    ASSERT_EQ(inside.get_future().wait_for(kRescue), std::future_status::ready);

    std::atomic<bool> closed{false};
    auto close = std::async(std::launch::async, [&] {
        host_.Close(doomed);
        closed = true;
    });
    // Once new calls are refused the close is under way.
    const auto deadline = std::chrono::steady_clock::now() + kRescue;
    int64_t time = 0;
    // Until the close begins, this call is still accepted, so EBADF marks the moment it has begun.
    // The loop may also end at the deadline, which is why the status is checked again after it.
    while (Call(doomed, kCodeGetDeviceTime, &time) != EBADF && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(Call(doomed, kCodeGetDeviceTime, &time), EBADF);
    // The start is still held in the hook at this point, so a finished close could not have waited
    // for it.
    EXPECT_FALSE(closed) << "the close did not wait for the call in flight";

    // Must come before start.get(), which would otherwise wait for a call that nothing lets go.
    release.set_value();
    EXPECT_EQ(start.get(), 0);
    ASSERT_EQ(close.wait_for(kRescue), std::future_status::ready);
    close.get();
    // The hook refers to promises local to this test, so it is removed before they go out of
    // scope.
    host_.SetCallHook(nullptr);
    // A capture left running by the closed connection would answer EBUSY here.
    EXPECT_EQ(CallNone(channel_, kCodeStartAudioCapture), 0) << "audio left started by the closed connection";
}

// The event connection's close does not wait for a blocked event wait.
TEST_F(CaptureTest, ClosingTheEventConnectionDoesNotWaitForItsWaits) {
    const DriverConnection events = Events();
    auto wait = std::async(std::launch::async, [&] { return Wait(event_, 60000); });
    const auto deadline = std::chrono::steady_clock::now() + kRescue;
    while (host_.EventWaiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The waiter must be registered before the close, or the test would not exercise a blocked
    // wait at all.
    ASSERT_EQ(host_.EventWaiters(), 1);
    host_.Close(events);  // returns with the wait still blocked
    // A zero timeout only polls: the wait must have been neither finished nor cancelled by the
    // close.
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(CallNone(channel_, kCodeStopVideoCapture), 0);
    // The event outlives the connection that was closed: its old handle is set through a new
    // connection, and that wakes the wait begun on the first one.
    events_ = OpenPath(VirtualDriverHost::kEventServicePath);
    EXPECT_EQ(EventCall(kCodeSetEvent, event_), 0);
    ASSERT_EQ(wait.wait_for(kRescue), std::future_status::ready);
    EXPECT_EQ(wait.get(), 0);
}

TEST_F(CaptureTest, AudioFramesCarryTheMarkerOnlyWhileStartedAndDue) {
    ZQCAP_AUDIO_CAPTURE_FRAME frame;
    // Fills the frame with a known pattern so that the marker check doesn't read uninitialised
    // memory.
    std::memset(&frame, 0xEE, sizeof frame);
    // The call returns 0 even when there is no audio; only the marker tells the caller whether a
    // frame was delivered.
    ASSERT_EQ(Call(channel_, kCodeCaptureAudioFrame, &frame), 0);
    EXPECT_NE(frame.marker, ZQCAP_AUDIO_FRAME_MARKER) << "not started";

    ASSERT_EQ(CallNone(channel_, kCodeStartAudioCapture), 0);
    EXPECT_EQ(CallNone(channel_, kCodeStartAudioCapture), EBUSY);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        // A frame is not due right after the start: 960 sample frames at 48,000 per second last 20
        // ms. The loop therefore polls every 5 ms and treats a missing marker as not yet.
        ASSERT_EQ(Call(channel_, kCodeCaptureAudioFrame, &frame), 0);
        if (frame.marker == ZQCAP_AUDIO_FRAME_MARKER) break;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(frame.marker, ZQCAP_AUDIO_FRAME_MARKER);
    AudioFrameRecord record;
    std::memcpy(&record, &frame, sizeof record);
    EXPECT_EQ(Val(record.sequence), 0u);
    EXPECT_EQ(Val(record.sampleRate), 48000u);
    EXPECT_EQ(Val(record.channels), 2u);
    EXPECT_EQ(Val(record.sampleFrames), 960u);
    // 1 kHz tone at 48 kHz: a quarter period is 12 samples.
    EXPECT_EQ(Val(record.samples[0]), 0);
    // Samples are interleaved, so sample n of channel c sits at n * 2 + c. Sample 12 is the
    // positive peak in both channels, and sample 36, three quarters through the period, is the
    // negative one.
    EXPECT_EQ(Val(record.samples[12 * 2]), 8192);
    EXPECT_EQ(Val(record.samples[12 * 2 + 1]), 8192);
    EXPECT_EQ(Val(record.samples[36 * 2]), -8192);

    ASSERT_EQ(CallNone(channel_, kCodeStopAudioCapture), 0);
    // Longer than two frame periods, so a capture that was still running would have a frame due by
    // now.
    std::this_thread::sleep_for(50ms);
    // The struct still holds the marker of the last good frame, so this call has to overwrite it
    // for the check to pass.
    ASSERT_EQ(Call(channel_, kCodeCaptureAudioFrame, &frame), 0);
    EXPECT_NE(frame.marker, ZQCAP_AUDIO_FRAME_MARKER) << "stopped";
}

TEST_F(CaptureTest, PinsTrackRangesWithoutTouchingThem) {
    PinBufferRequest pin{0x1000, 4096, kPinRequestMode, 0};  // not memory we own: never touched
    EXPECT_EQ(Call(channel_, kCodePinVideoBuffer, &pin), 0);
    EXPECT_EQ(Call(channel_, kCodePinVideoBuffer, &pin), EEXIST);
    // Uses an address that is not pinned, so the refusal comes from the mode and not from a
    // duplicate.
    PinBufferRequest badMode{0x2000, 4096, 2, 0};
    EXPECT_EQ(Call(channel_, kCodePinVideoBuffer, &badMode), EINVAL);
    // Unpinning takes the start address alone, without the size, and removes the entry, so a
    // second attempt finds nothing.
    uint64_t address = 0x1000;
    EXPECT_EQ(Call(channel_, kCodeUnpinVideoBuffer, &address), 0);
    EXPECT_EQ(Call(channel_, kCodeUnpinVideoBuffer, &address), ENOENT);
}

TEST_F(CaptureTest, ImagesOpenCloseAndUploadFromVirtualMemory) {
    // These calls report in two places: the call itself succeeds with 0, and the outcome for the
    // image is in the reply, negative on failure. Checking only the status would miss an unknown
    // or unopened image.
    const auto reference = [&](uint32_t code, uint64_t image) {
        ImageReferenceRequest request{image, 0};
        EXPECT_EQ(Call(channel_, code, &request), 0);
        return request.reply;
    };
    EXPECT_EQ(reference(kCodeOpenImage, 1), 0);
    EXPECT_EQ(reference(kCodeCloseImage, 1), 0);
    EXPECT_LT(reference(kCodeCloseImage, 1), 0) << "not open";
    EXPECT_LT(reference(kCodeOpenImage, 99), 0);

    std::vector<uint8_t> source(100);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
    UploadImageRequest upload{};
    upload.image = 2;
    upload.bufferAddress = reinterpret_cast<uintptr_t>(source.data());
    // Declares 64 of the 100 source bytes, four rows at a stride of 16. The rising byte values let
    // the comparison below show that exactly the first 64 were stored.
    upload.bufferSize = 64;
    upload.stride = 16;
    ASSERT_EQ(Call(channel_, kCodeUploadImage, &upload), 0);
    EXPECT_EQ(host_.UploadedImage(0, 2), std::vector<uint8_t>(source.begin(), source.begin() + 64));

    upload.addressKind = kPhysicalAddress;
    upload.bufferAddress = 0x1000;
    EXPECT_EQ(Call(channel_, kCodeUploadImage, &upload), EOPNOTSUPP);
    upload.addressKind = kVirtualAddress;
    // The buffer address is still 0x1000, now marked as virtual, so the unknown image has to be
    // refused before the source is read.
    upload.image = 0;
    EXPECT_EQ(Call(channel_, kCodeUploadImage, &upload), ENOENT);
}

}  // namespace
}  // namespace zq::testing
