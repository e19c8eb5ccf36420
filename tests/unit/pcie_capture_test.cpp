// The frame capture request: one 188-byte layout built by six operations.
#include <gtest/gtest.h>

#include <functional>

#include "PcieChannelTest.h"
#include "ZQDriverRequests.h"

namespace zq::testing {
namespace {

using namespace zq::pcie;

// Checks the bytes that the frame capture methods hand to the driver. Capture runs one method on
// the open channel, expects success and the capture code, and returns the recorded call. The
// simple and OSD forms are compared as a whole with a request built by ExpectedSimpleRequest,
// while the Ex forms are read back field by field at fixed byte offsets, which pins the layout
// independently of the struct's declaration. The constants are the inputs these tests share.
constexpr int32_t kFrameIndex = -3;
// Needs more than 32 bits: a cut to 32 would leave 0x12345678 and lose the 0x7F00 above it.
constexpr uint64_t kAddress = 0x00007F0012345678ull;
constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kStride = 0x200;
constexpr char kFlag = 'f';
constexpr uint64_t kCallerValue = 0xC0FFEE0011ull;
constexpr uint32_t kFormat = 0x3231564E;
constexpr int32_t kWidth = 0x10780;  // only the low 16 bits travel
constexpr int32_t kHeight = 0x438;
constexpr uint64_t kOsdImage = 0x1A2B;

CaptureFrameRequest ExpectedSimpleRequest(uint8_t kind) {
    CaptureFrameRequest r;
    // The comparison is on raw bytes, so the fields not set below, such as the overlay image, its
    // rectangles and their count, must be zero and not left undefined.
    std::memset(&r, 0, sizeof(r));
    r.addressKind = kind;
    r.frameIndex = kFrameIndex;
    r.bufferAddress = kAddress;
    r.bufferSize = kSize;
    r.stride = kStride;
    r.bufferFlag = kFlag;
    r.callerValue = kCallerValue;
    r.formatCode = kFormat;
    r.width = 0x0780;
    r.height = kHeight;
    // The simple and OSD forms have no picture arguments, so the library supplies these values
    // itself: 100 for contrast and saturation, 0 for brightness and hue, and 1 for the deinterlace
    // mode.
    r.contrast = 100;
    r.brightness = 0;
    r.saturation = 100;
    r.hue = 0;
    r.deinterlaceMode = 1;
    return r;
}

class FrameCaptureTest : public PcieChannelTest {
protected:
    // Clears the log first, so the record belongs to this call. It is returned by value because
    // the next Capture clears the log again, and the Ex test keeps two records side by side.
    RecordedCall Capture(const std::function<ZQ_RESULT(CZQCaptureBase&)>& capture) {
        host.ClearCalls();
        // EXPECT and not ASSERT, since the fatal form works only in functions that return void.
        EXPECT_EQ(capture(channel), ZQ_RESULT_OK);
        const RecordedCall call = OnlyCall();
        EXPECT_EQ(call.code, kCodeCaptureVideoFrame);
        return call;
    }

    // All twenty edges differ, so a rectangle that lands in the wrong slot or with swapped edges
    // shows up in the byte comparison.
    RECT rects[5] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {17, 18, 19, 20}};
};

TEST_F(FrameCaptureTest, SimpleFormsSendTheirTargetAndNeutralDefaults) {
    const auto physical = static_cast<LARGE_INTEGER>(kAddress);
    const struct {
        const char* name;
        // The lambdas have different types, and some capture locals; std::function lets them share
        // one table.
        std::function<ZQ_RESULT(CZQCaptureBase&)> capture;
        uint8_t kind;
        bool overlay;
    } cases[] = {
        {"virtual",
         [](CZQCaptureBase& c) {
             return c.CaptureVideoFrameToVirtualAddress(kFrameIndex, kAddress, kSize, kStride, kFlag, kCallerValue,
                                                        kFormat, kWidth, kHeight);
         },
         kVirtualAddress, false},
        {"physical",
         [&](CZQCaptureBase& c) {
             return c.CaptureVideoFrameToPhysicalAddress(kFrameIndex, physical, kSize, kStride, kFlag, kCallerValue,
                                                         kFormat, kWidth, kHeight);
         },
         kPhysicalAddress, false},
        {"OSD virtual",
         [&](CZQCaptureBase& c) {
             return c.CaptureVideoFrameWithOSDToVirtualAddress(kFrameIndex, kAddress, kSize, kStride, kFlag,
                                                               kCallerValue, kFormat, kWidth, kHeight, kOsdImage, rects,
                                                               2);
         },
         kVirtualAddress, true},
        {"OSD physical",
         [&](CZQCaptureBase& c) {
             return c.CaptureVideoFrameWithOSDToPhysicalAddress(kFrameIndex, physical, kSize, kStride, kFlag,
                                                                kCallerValue, kFormat, kWidth, kHeight, kOsdImage,
                                                                rects, 2);
         },
         kPhysicalAddress, true},
    };
    for (const auto& c : cases) {
        CaptureFrameRequest expected = ExpectedSimpleRequest(c.kind);
        // The OSD forms differ from the simple ones in these fields alone. Slots 2 and 3 stay zero
        // although rects holds values for them, because the count passed is 2.
        if (c.overlay) {
            expected.osdImage = kOsdImage;
            expected.osdRects[0] = rects[0];
            expected.osdRects[1] = rects[1];
            expected.osdRectCount = 2;
        }
        EXPECT_EQ(Capture(c.capture).payload, Bytes(expected)) << c.name;
    }
}

TEST_F(FrameCaptureTest, ExFormsPlaceEachArgumentAtItsOffset) {
    const RECT source{-1, -2, 1920, 1080};
    const RECT destination{10, 20, 1290, 740};
    // The calls get pointers to these copies, while the checks compare with the constants above.
    RECT src = source;
    RECT dst = destination;
    const auto virtualCall = Capture([&](CZQCaptureBase& c) {
        return c.CaptureVideoFrameToVirtualAddressEx(
            7, reinterpret_cast<uint8_t*>(kAddress), kSize, kStride, kFlag, kCallerValue, kFormat, kWidth, kHeight,
            0xDEADBEEF, 0x7FFF1234, kOsdImage, rects, 3, 111, -22, 133, -44, 5, 6, &src, &dst, 16, 9, 2, 1, 3);
    });
    const auto physicalCall = Capture([&](CZQCaptureBase& c) {
        return c.CaptureVideoFrameToPhysicalAddressEx(
            7, static_cast<LARGE_INTEGER>(kAddress), kSize, kStride, kFlag, kCallerValue, kFormat, kWidth, kHeight,
            0xDEADBEEF, 0x7FFF1234, kOsdImage, rects, 3, 111, -22, 133, -44, 5, 6, &src, &dst, 16, 9, 2, 1, 3);
    });
    // Both records must agree at these offsets; the kind byte at 156, checked after the loop,
    // tells the two targets apart.
    for (const RecordedCall* call : {&virtualCall, &physicalCall}) {
        EXPECT_EQ(At<uint32_t>(*call, 0), kFormat);
        EXPECT_EQ(At<int16_t>(*call, 4), 0x0780);
        EXPECT_EQ(At<int16_t>(*call, 6), kHeight);
        EXPECT_EQ(At<int32_t>(*call, 8), 16);
        EXPECT_EQ(At<int32_t>(*call, 12), 9);
        EXPECT_EQ(At<int32_t>(*call, 16), 2);
        EXPECT_EQ(At<int32_t>(*call, 20), 1);
        EXPECT_EQ(At<int32_t>(*call, 24), 3);
        EXPECT_EQ(At<int16_t>(*call, 28), 111);  // contrast
        EXPECT_EQ(At<int16_t>(*call, 30), -22);  // brightness
        EXPECT_EQ(At<int16_t>(*call, 32), 133);  // saturation
        EXPECT_EQ(At<int16_t>(*call, 34), -44);  // hue
        EXPECT_EQ(Bytes(At<RECT>(*call, 36)), Bytes(source));
        EXPECT_EQ(Bytes(At<RECT>(*call, 52)), Bytes(destination));
        EXPECT_EQ(At<int32_t>(*call, 68), 5);
        EXPECT_EQ(At<int32_t>(*call, 72), 6);
        EXPECT_EQ(At<int32_t>(*call, 76), 7);
        EXPECT_EQ(At<uint64_t>(*call, 80), kOsdImage);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Bytes(At<RECT>(*call, 88 + 16 * i)), Bytes(rects[i])) << i;
        // The fourth slot starts at 88 + 16 * 3 = 136. With a count of 3 it must stay zero and not
        // receive rects[3].
        EXPECT_EQ(Bytes(At<RECT>(*call, 136)), Bytes(RECT{}));
        EXPECT_EQ(At<int32_t>(*call, 152), 3);
        // The fields are packed: the kind byte at 156 puts the 64-bit address at 157, then 157 + 8
        // = 165 and 165 + 4 = 169. Natural alignment would move them.
        EXPECT_EQ(At<uint64_t>(*call, 157), kAddress);
        EXPECT_EQ(At<uint32_t>(*call, 165), kSize);
        EXPECT_EQ(At<uint32_t>(*call, 169), kStride);
        EXPECT_EQ(At<char>(*call, 173), kFlag);
        // Like the width, this argument is cut to 16 bits: 0x7FFF1234 is sent as 0x1234.
        EXPECT_EQ(At<int16_t>(*call, 174), 0x1234);
        EXPECT_EQ(At<uint32_t>(*call, 176), 0xDEADBEEFu);
        EXPECT_EQ(At<uint64_t>(*call, 180), kCallerValue);
    }
    EXPECT_EQ(At<uint8_t>(virtualCall, 156), kVirtualAddress);
    EXPECT_EQ(At<uint8_t>(physicalCall, 156), kPhysicalAddress);
}

TEST_F(FrameCaptureTest, ExFormSendsNullRectanglesAsZerosAndAcceptsNoOverlay) {
    const auto call = Capture([](CZQCaptureBase& c) {
        return c.CaptureVideoFrameToVirtualAddressEx(0, reinterpret_cast<uint8_t*>(kAddress), kSize, kStride, 0, 0,
                                                     kFormat, 64, 64, 0, 0, 0, nullptr, 0, 100, 0, 100, 0, 1, 0,
                                                     nullptr, nullptr, 1, 1, 0, 0, 0);
    });
    // The source and destination rectangles take 16 bytes each, so together they cover bytes 36 to
    // 67.
    EXPECT_EQ(std::vector<uint8_t>(call.payload.begin() + 36, call.payload.begin() + 68), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(At<uint64_t>(call, 80), 0u);
}

TEST_F(FrameCaptureTest, OverlayCopiesOnlyTheCountsRectangles) {
    // A count of 0 may come with a null list, and 4 fills the last slot, which ends at 88 + 4 * 16
    // = 152, where the count itself is stored.
    for (int32_t count : {0, 1, 4}) {
        const auto call = Capture([&](CZQCaptureBase& c) {
            return c.CaptureVideoFrameWithOSDToPhysicalAddress(0, 0, kSize, kStride, 0, 0, kFormat, 64, 64, kOsdImage,
                                                               count == 0 ? nullptr : rects, count);
        });
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Bytes(At<RECT>(call, 88 + 16 * i)), Bytes(i < count ? rects[i] : RECT{})) << count << "/" << i;
        EXPECT_EQ(At<int32_t>(call, 152), count);
        EXPECT_EQ(At<uint64_t>(call, 157), 0u) << "physical address 0 is sent unchecked";
    }
}

}  // namespace
}  // namespace zq::testing
