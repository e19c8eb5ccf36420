// Preview frames: the copy out of a delivered frame, the scale-then-convert
// path, and the view's hand-over of the newest frame to the GUI thread.
#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "PreviewFrame.h"
#include "PreviewView.h"
#include "QtEventWaits.h"

namespace zq::app {
namespace {

// A delivered frame: `height` luma rows and height / 2 chroma rows, each
// `stride` bytes, with bytes beyond `width` set to a marker that a copy must
// not carry.
std::vector<uint8_t> DeliveredFrame(uint32_t width, uint32_t height, uint32_t stride) {
    // An odd height leaves a tail: 7 x 5 at stride 10 gives 75 bytes, of which the loop visits 5 +
    // 2 = 7 rows, and the last 5 bytes stay at the marker.
    std::vector<uint8_t> bytes(size_t(stride) * height * 3 / 2, 0xA5);
    for (uint32_t row = 0; row < height + height / 2; ++row) {
        // The smaller of the two bounds keeps a row's writes inside that row when a case has a
        // stride below its width. The pattern steps by 3 per row and 5 per pixel, modulo 256, so a
        // copy shifted by one row or one column differs.
        for (uint32_t x = 0; x < std::min(width, stride); ++x) bytes[size_t(row) * stride + x] = uint8_t(row * 3 + x * 5);
    }
    return bytes;
}

// Compares row by row, since the frame's pitch and the source's stride may differ. Only `width`
// bytes of each row count; padding is left out.
void ExpectSamePixels(const NV12Frame& frame, const std::vector<uint8_t>& source, uint32_t stride) {
    for (uint32_t row = 0; row < frame.height; ++row) {
        ASSERT_EQ(std::memcmp(frame.Luma() + size_t(row) * frame.pitch, &source[size_t(row) * stride], frame.width), 0)
            << "luma row " << row;
    }
    const uint8_t* chroma = &source[size_t(frame.height) * stride];
    // Rounds down to the chroma rows the source really has. With 5 luma rows that is 2, and the
    // frame's third chroma row is not looked at here.
    for (uint32_t row = 0; row < frame.height / 2; ++row) {
        ASSERT_EQ(std::memcmp(frame.Chroma() + size_t(row) * frame.pitch, chroma + size_t(row) * stride, frame.width),
                  0)
            << "chroma row " << row;
    }
}

struct CopyCase {
    const char* name;
    uint32_t width, height, stride;
    int64_t sizeDelta;  // bytes added to height x stride x 3 / 2
    bool accepted;
};

class PreviewCopyTest : public testing::TestWithParam<CopyCase> {};

TEST_P(PreviewCopyTest, CopiesWholeFramesAndRefusesShortOnes) {
    const CopyCase& c = GetParam();
    std::vector<uint8_t> source = DeliveredFrame(c.width, c.height, c.stride);
    // Signed, because the delta can be negative. A 64 x 36 frame at stride 64 takes 3456 bytes, so
    // -1 announces 3455.
    const int64_t size = int64_t(source.size()) + c.sizeDelta;
    // The buffer is exactly `size` bytes, so ASan catches any read past it.
    source.resize(size_t(std::max<int64_t>(size, 0)));
    const std::unique_ptr<NV12Frame> frame = CopyCaptureFrame(source.data(), size, c.stride, c.width, c.height);
    ASSERT_EQ(frame != nullptr, c.accepted);
    // A refused frame was the expected result if the check above passed, and there are no pixels
    // to compare.
    if (!frame) return;
    EXPECT_EQ(frame->width, c.width);
    EXPECT_EQ(frame->height, c.height);
    ExpectSamePixels(*frame, source, c.stride);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewCopyTest,
    testing::Values(CopyCase{"pitches_match_1080p", 1920, 1080, 1920, 0, true},
                    CopyCase{"wider_source_rows_1080p", 1920, 1080, 2048, 0, true},
                    CopyCase{"larger_buffer_than_needed", 64, 36, 64, 100, true},
                    CopyCase{"one_byte_short", 64, 36, 64, -1, false},
                    CopyCase{"one_byte_short_with_wide_rows", 64, 36, 80, -1, false},
                    CopyCase{"stride_below_width", 64, 36, 62, 0, false},
                    CopyCase{"odd_size", 7, 5, 10, 0, true}),
    [](const testing::TestParamInfo<CopyCase>& param) { return std::string(param.param.name); });

TEST(PreviewCopyTest, RefusesWhatCannotBeAFrame) {
    // Exactly the 3456 bytes of a 64 x 36 frame at stride 64, so each of the first four calls
    // below is wrong in a single argument.
    const std::vector<uint8_t> source(64 * 36 * 3 / 2);
    EXPECT_EQ(CopyCaptureFrame(nullptr, int64_t(source.size()), 64, 64, 36), nullptr);
    EXPECT_EQ(CopyCaptureFrame(source.data(), int64_t(source.size()), 64, 0, 36), nullptr);
    EXPECT_EQ(CopyCaptureFrame(source.data(), int64_t(source.size()), -64, 64, 36), nullptr);
    EXPECT_EQ(CopyCaptureFrame(source.data(), -1, 64, 64, 36), nullptr);
    // A configured size far beyond any picture: 4294967295 x 1080.
    EXPECT_EQ(CopyCaptureFrame(source.data(), int64_t(source.size()), 64, 0xFFFFFFFFu, 1080), nullptr);
}

// An odd width leaves the last chroma pair half filled and an odd height leaves a chroma row
// without source data. Both gaps must read 128, which is no colour, and not the source's padding.
TEST(PreviewCopyTest, OddSizesGetNeutralChromaWhereTheSourceHasNone) {
    const std::vector<uint8_t> source = DeliveredFrame(7, 5, 10);
    const std::unique_ptr<NV12Frame> frame = CopyCaptureFrame(source.data(), int64_t(source.size()), 10, 7, 5);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pitch, 8u);
    // The source byte at this position is the 0xA5 marker beyond the width of 7, so a copy of the
    // whole pitch would give 165 here.
    EXPECT_EQ(frame->Chroma()[7], 128);                 // Cr of the last pair of row 0
    // Five luma rows need three chroma rows, while the source holds 5 / 2 = 2. The third starts at
    // byte 16.
    EXPECT_EQ(frame->Chroma()[2 * frame->pitch], 128);  // the third chroma row has no source
}

// The simulated cameras' eight 75% bars in BT.709 video range, and the RGB
// each must come out as.
struct Bar {
    uint8_t y, cb, cr;
    std::array<int, 3> rgb;
};
// Luma 16 is black and 235 is white in video range, so the first bar's 180 becomes (180 - 16) *
// 255 / 219 = 191 in each channel.
constexpr std::array<Bar, 8> kBars = {{
    {180, 128, 128, {191, 191, 191}},
    {168, 44, 136, {191, 191, 0}},
    {145, 147, 44, {0, 191, 191}},
    {133, 63, 52, {0, 191, 0}},
    {63, 193, 204, {191, 0, 191}},
    {51, 109, 212, {191, 0, 0}},
    {28, 212, 120, {0, 0, 191}},
    {16, 128, 128, {0, 0, 0}},
}};

// Draws the bars as eight vertical stripes of equal width, the same in each row, so that a render
// can be checked at one height.
std::unique_ptr<NV12Frame> BarsFrame(uint32_t width, uint32_t height) {
    std::unique_ptr<NV12Frame> frame = NV12Frame::Create(width, height);
    for (uint32_t x = 0; x < width; ++x) {
        // Integer division picks the stripe: at width 320, x = 39 gives bar 0 and x = 40 gives bar
        // 1. As x stays below the width, the index stays below 8.
        const Bar& bar = kBars[x * 8 / width];
        for (uint32_t y = 0; y < height; ++y) frame->Luma()[y * frame->pitch + x] = bar.y;
        // One chroma pair serves two pixels, so it is written at even x only. The widths used here
        // give stripes of 240, 40 and 80 pixels, and no pair straddles two bars.
        if (x % 2 == 0) {
            for (uint32_t y = 0; y < frame->ChromaRows(); ++y) {
                frame->Chroma()[y * frame->pitch + x] = bar.cb;
                frame->Chroma()[y * frame->pitch + x + 1] = bar.cr;
            }
        }
    }
    return frame;
}

// Fills whole rows up to the pitch, padding included, so scaling cannot pick up an undefined byte
// at the right edge.
std::unique_ptr<NV12Frame> FlatFrame(uint32_t width, uint32_t height, uint8_t y, uint8_t cb, uint8_t cr) {
    std::unique_ptr<NV12Frame> frame = NV12Frame::Create(width, height);
    std::memset(frame->Luma(), y, size_t(frame->pitch) * height);
    // Steps by two because Cb and Cr alternate in the one chroma plane.
    for (uint32_t i = 0; i < frame->pitch * frame->ChromaRows(); i += 2) {
        frame->Chroma()[i] = cb;
        frame->Chroma()[i + 1] = cr;
    }
    return frame;
}

// Uses expectations that do not stop the test, so a wrong colour is reported with all its
// channels.
void ExpectColour(QRgb pixel, std::array<int, 3> rgb, int tolerance, const char* what) {
    EXPECT_NEAR(qRed(pixel), rgb[0], tolerance) << what;
    EXPECT_NEAR(qGreen(pixel), rgb[1], tolerance) << what;
    EXPECT_NEAR(qBlue(pixel), rgb[2], tolerance) << what;
}

struct RenderCase {
    const char* name;
    uint32_t sourceWidth, sourceHeight;
    int width, height;
};

class PreviewRenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(PreviewRenderTest, BarsKeepTheirColoursAtTheBarCentres) {
    const RenderCase& c = GetParam();
    const std::unique_ptr<NV12Frame> frame = BarsFrame(c.sourceWidth, c.sourceHeight);
    QImage image(c.width, c.height, QImage::Format_RGB32);
    NV12Renderer renderer;
    // The renderer writes straight into the image's memory and is told the image's own line
    // length.
    ASSERT_TRUE(renderer.Render(*frame, c.width, c.height, image.bits(), int(image.bytesPerLine())));
    for (int i = 0; i < 8; ++i) {
        // The middle of stripe i: at width 1024 these are x = 64, 192 and so on up to 960. Near
        // the edges scaling blends two bars and neither colour would match.
        const int x = (2 * i + 1) * c.width / 16;
        ExpectColour(image.pixel(x, c.height / 2), kBars[size_t(i)].rgb, 3, ("bar " + std::to_string(i)).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewRenderTest,
                         testing::Values(RenderCase{"scaled_1080p_into_1024x576", 1920, 1080, 1024, 576},
                                         RenderCase{"scaled_up", 320, 180, 1000, 563},
                                         RenderCase{"same_size", 640, 360, 640, 360}),
                         [](const testing::TestParamInfo<RenderCase>& param) { return std::string(param.param.name); });

TEST(PreviewRenderTest, GreyStaysGreyAtNonIntegerRatios) {
    // With both chroma values at 128 the three channels must come out equal. The ratios, about
    // 1.926 across and 1.925 down, keep the sampling positions off whole pixels.
    const std::unique_ptr<NV12Frame> frame = FlatFrame(1920, 1080, 126, 128, 128);
    QImage image(997, 561, QImage::Format_RGB32);
    NV12Renderer renderer;
    ASSERT_TRUE(renderer.Render(*frame, 997, 561, image.bits(), int(image.bytesPerLine())));
    // Two opposite corners and the middle, because the edges are where positions are clamped.
    for (const QPoint point : {QPoint(0, 0), QPoint(498, 280), QPoint(996, 560)}) {
        const QRgb pixel = image.pixel(point);
        // Compares the channels with each other and not with a level, so any tint fails whatever
        // the brightness.
        EXPECT_EQ(qRed(pixel), qGreen(pixel));
        EXPECT_EQ(qBlue(pixel), qGreen(pixel));
    }
}

struct FitCase {
    const char* name;
    QSize picture;
    QRect area, expected;
};

class PreviewFitTest : public testing::TestWithParam<FitCase> {};

// The picture takes the largest size that fits and the rest is split evenly. In 1024 x 700 a 16:9
// picture is 576 high, which leaves (700 - 576) / 2 = 62 above it.
TEST_P(PreviewFitTest, KeepsTheAspectRatioCentred) {
    EXPECT_EQ(PreviewView::FitRect(GetParam().picture, GetParam().area), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewFitTest,
    testing::Values(FitCase{"same_aspect", {1920, 1080}, {0, 0, 1024, 576}, {0, 0, 1024, 576}},
                    FitCase{"taller_area_bands_above_and_below", {1920, 1080}, {0, 0, 1024, 700}, {0, 62, 1024, 576}},
                    FitCase{"wider_area_bands_left_and_right", {1920, 1080}, {0, 0, 1200, 576}, {88, 0, 1024, 576}},
                    FitCase{"four_by_three_area", {1920, 1080}, {0, 0, 800, 600}, {0, 75, 800, 450}},
                    FitCase{"empty_area", {1920, 1080}, {0, 0, 0, 0}, {}}),
    [](const testing::TestParamInfo<FitCase>& param) { return std::string(param.param.name); });

// Gives the shared wait a default limit of three seconds for this file.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    return test::ProcessEventsUntil(done, timeoutMs);
}

// Takes the frame over and hands it back, so it can be numbered inside the call that presents it.
std::unique_ptr<NV12Frame> Numbered(std::unique_ptr<NV12Frame> frame, uint64_t sequence) {
    frame->sequence = sequence;
    return frame;
}

TEST(PreviewViewTest, ShowsTheNewestFrameWithBlackBands) {
    PreviewView view;
    view.resize(320, 240);
    view.show();
    // No events are processed between the two calls, so the second frame replaces the first before
    // a paint can happen. That is the one drop counted below.
    view.Present(Numbered(FlatFrame(64, 36, 16, 128, 128), 1));  // black, replaced before it is shown
    view.Present(Numbered(FlatFrame(64, 36, 63, 102, 240), 2));  // red
    // Presenting only hands the frame over; the view needs the event loop to paint it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return view.ShownSequence() == 2; }));
    EXPECT_EQ(view.FrameCounters().dropped, 1u);
    // At 320 wide a 16:9 picture is 180 high, with (240 - 180) / 2 = 30 rows of band above and
    // below.
    EXPECT_EQ(view.PictureRect(), QRect(0, 30, 320, 180));

    const QImage shot = view.grab().toImage();
    ExpectColour(shot.pixel(160, 120), {255, 0, 0}, 8, "picture");
    // The bands get no tolerance: they are not converted from a frame and must be pure black.
    ExpectColour(shot.pixel(160, 10), {0, 0, 0}, 0, "band above");
    ExpectColour(shot.pixel(160, 230), {0, 0, 0}, 0, "band below");
}

// A delivery thread handing over frames as fast as it can while the GUI
// thread paints: every frame is either shown or dropped for a newer one,
// none waits in a queue, and the last one handed over is what stays shown.
TEST(PreviewViewTest, HandOverTestNewestFrameWins) {
    PreviewView view;
    view.resize(160, 90);
    view.show();
    // Built before the thread starts and only read by it afterwards, so it needs no lock.
    const std::unique_ptr<NV12Frame> pattern = BarsFrame(320, 180);
    constexpr uint64_t kFrames = 400;
    std::thread producer([&] {
        for (uint64_t n = 1; n <= kFrames; ++n) {
            std::unique_ptr<NV12Frame> frame = NV12Frame::Create(320, 180);
            // One copy covers both planes: 180 luma rows and 90 chroma rows at the same pitch.
            std::memcpy(frame->bytes.get(), pattern->bytes.get(), size_t(frame->pitch) * (180 + 90));
            view.Present(Numbered(std::move(frame), n));
            // Eight short pauses over the 400 frames give the GUI thread a chance to paint between
            // bursts.
            if (n % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The result is not asserted, because an early return before the join would destroy a running
    // thread object, and that ends the whole process. A timeout shows up in the counters below.
    ProcessEventsUntil([&] { return view.FrameCounters().presented == kFrames; }, 10000);
    producer.join();
    // After the join all frames are handed over, but the last may still be waiting for its paint.
    ASSERT_TRUE(ProcessEventsUntil([&] { return view.ShownSequence() == kFrames; }));
    const PreviewView::Counters counters = view.FrameCounters();
    EXPECT_EQ(counters.presented, kFrames);
    // Holds exactly only once the last frame is shown; until then one frame could be neither shown
    // nor dropped.
    EXPECT_EQ(counters.shown + counters.dropped, kFrames);
    // A single paint of the last frame would also satisfy the sum, so this asks for painting along
    // the way.
    EXPECT_GE(counters.shown, 2u);
}

}  // namespace
}  // namespace zq::app
