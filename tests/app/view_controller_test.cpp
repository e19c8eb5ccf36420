// The controller on the simulated hardware under Qt's offscreen platform:
// start-up, menus, capture control, status line and teardown.
#include <QApplication>
#include <QMenuBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "PreviewView.h"
#include "QtEventWaits.h"
#include "ToneSpacing.h"
#include "ViewController.h"
#include "VirtualAudioOutput.h"
#include "ZQAudioRender.h"
#include "ZQCapture.h"

namespace zq::app {
namespace {

// Gives the shared wait a default limit of five seconds for this file.
bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    return test::ProcessEventsUntil(done, timeoutMs);
}

// The condition is never met, so events are processed for the whole time and the timeout is the
// normal way out.
void ProcessEventsFor(int ms) {
    ProcessEventsUntil([] { return false; }, ms);
}

// Standard output of the controller, caught in memory.
class Messages {
public:
    Messages() : file_(open_memstream(&buffer_, &size_)) {}
    ~Messages() {
        // The stream must be closed before its buffer is freed, as closing may still write to it.
        // Freeing a memory stream's buffer is the caller's job.
        std::fclose(file_);
        std::free(buffer_);
    }
    FILE* File() const { return file_; }
    std::string Text() const {
        // The buffer pointer and the size are only up to date after a flush, and later writes may
        // move the buffer.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    // The stream fills in these two through their addresses. They stand before it so that their
    // initial values are set first and do not wipe out what opening it stored.
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

// A plain copy of a menu entry, so that a whole menu, its order and its marks can be compared in
// one expectation.
struct MenuItem {
    std::string title;
    int tag;
    bool marked;
    bool operator==(const MenuItem&) const = default;
};

// GoogleTest finds this by the argument's namespace and uses it to print entries when a comparison
// fails.
void PrintTo(const MenuItem& item, std::ostream* out) {
    *out << "{\"" << item.title << "\", " << item.tag << (item.marked ? ", marked}" : "}");
}

std::vector<MenuItem> Items(const QMenu* menu) {
    std::vector<MenuItem> items;
    for (const QAction* action : menu->actions()) {
        items.push_back({action->text().toStdString(), ViewController::tagOf(action), action->isChecked()});
    }
    return items;
}

// Returns the first match, or nullptr when no entry carries the tag.
QAction* ItemTagged(const QMenu* menu, int tag) {
    for (QAction* action : menu->actions()) {
        if (ViewController::tagOf(action) == tag) return action;
    }
    return nullptr;
}

// Silence in signed 16-bit samples is all zero bytes, so one other byte is enough to show sound.
bool NonSilent(const std::vector<uint8_t>& bytes) {
    for (uint8_t byte : bytes) {
        if (byte != 0) return true;
    }
    return false;
}

// The tone in a window of what the output played, ending `endAgo` seconds
// before its end, from the spacing of the left channel's zero crossings; 0
// when there is no tone.
double ToneHz(const std::vector<uint8_t>& bytes, double endAgo, double seconds) {
    const size_t available = bytes.size() / 4;
    // Both limits matter because the sizes are unsigned: on a short recording the subtractions
    // would otherwise wrap around.
    const size_t skipped = std::min(available, size_t(endAgo * 48000));
    const size_t frames = std::min(available - skipped, size_t(seconds * 48000));
    // Counts back from the end, two samples per frame. With 9600 frames, endAgo 0.1 and seconds
    // 0.1, 4800 are skipped and 4800 used, so the window starts at frame 0.
    const auto* samples = reinterpret_cast<const int16_t*>(bytes.data()) + 2 * (available - skipped - frames);
    std::vector<double> spacings;
    size_t last = 0;
    for (size_t i = 1; i < frames; ++i) {
        // Crossings in both directions count, so a spacing is half a period: about 54.5 frames for
        // 440 Hz.
        if ((samples[2 * (i - 1)] < 0) == (samples[2 * i] < 0)) continue;
        // The first crossing only sets the starting point, because the stretch before it is cut
        // off by the window. Zero can mean "none yet" as the loop starts at 1.
        if (last != 0) spacings.push_back(double(i - last));
        last = i;
    }
    return test::FrequencyFromCrossingSpacings(spacings, 48000);
}

// The tone at the end of what the output played when it has been steady for
// the last 0.2 s (`kSteadyToneBytes` are enough): both halves hear the same
// tone (no switch or gap within them) and it is one of the simulated tones
// (440 Hz and up).
constexpr size_t kSteadyToneBytes = 48000 / 5 * 4;
std::optional<double> SteadyToneHz(const std::vector<uint8_t>& bytes) {
    // The 0.1 s before the last 0.1 s. On a recording too short to reach back that far this window
    // is empty and the result is no steady tone.
    const double earlier = ToneHz(bytes, 0.1, 0.1);
    const double later = ToneHz(bytes, 0.0, 0.1);
    // A switch or gap inside either window pulls the two readings apart. The lower reading is held
    // to 430, just under the lowest tone, which also rules out silence.
    if (std::abs(earlier - later) > 10.0 || std::min(earlier, later) < 430.0) return std::nullopt;
    return (earlier + later) / 2;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepsRealTime = false;
#else
constexpr bool kKeepsRealTime = true;
#endif

// The camera's 60 frames a second, give or take a frame a loaded machine
// delays. A sanitizer's build cannot keep that pace on a busy machine: its
// rate need only be a real one, above 0 and never above the camera's.
bool IsTheCamerasRate(double fps) {
    // 63 is the same upper limit as in the check below, 60 plus 3.
    if (!kKeepsRealTime) return fps > 0.0 && fps <= 63.0;
    return std::abs(fps - 60.0) <= 3.0;
}

// The simulated channels in the order of the device menu, where they carry the tags 0 to 3.
const std::string kOrvik0 = "00-0 Orvik Dual HDMI";
const std::string kOrvik1 = "00-1 Orvik Dual HDMI";
const std::string kSudra = "01-0 Sudra SDI";
const std::string kPellanDevice = "Pellan USB Capture AIO(PL10100000001)";
// Printed once for each attempt to start a capture, so the number of repeats in the output tells
// how many starts there were.
const std::string kSupportedSizes =
    "INFO: support resolution[1920 x 1080]\n"
    "INFO: support resolution[1280 x 720]\n"
    "INFO: support resolution[720 x 480]\n";

// Builds a controller on simulated hardware and keeps what it prints and plays. The controller is
// dropped first, in TearDown, while the message stream it writes to is still open.
class ViewControllerTest : public testing::Test {
protected:
    void Start(std::vector<std::string> arguments = {}, const char* platform = "virtual",
               AudioOutputFactory output = nullptr) {
        // Has to come before the controller starts the library, which refuses a change of platform
        // while it is initialised.
        ASSERT_EQ(ZQSelectPlatform(platform), ZQ_RESULT_OK);
        ViewController::Environment environment;
        // The first argument is the program's name, as on a command line; options follow it.
        environment.arguments = {"zqcapture-preview"};
        environment.arguments.insert(environment.arguments.end(), arguments.begin(), arguments.end());
        environment.messages = messages_.File();
        // The default output shares ownership of the recording, so the test can read it at any
        // time, whatever becomes of the output.
        environment.audioOutput =
            output ? output : [recording = recording_] { return std::make_unique<VirtualAudioOutput>(recording); };
        controller_ = std::make_unique<ViewController>(std::move(environment));
        // Loading and showing do not start the capture; that happens once the test lets the event
        // loop run.
        controller_->viewDidLoad();
        controller_->show();
    }

    // Waits for the deferred first start.
    void WaitForCapture() {
        // A selected device is the sign that the start went through. A failed wait leaves only
        // this helper, not the test that called it.
        ASSERT_TRUE(ProcessEventsUntil([this] { return controller_->selectedDeviceItem() != nullptr; }));
    }

    void TearDown() override { controller_.reset(); }

    Messages messages_;
    std::shared_ptr<AudioRecording> recording_ = std::make_shared<AudioRecording>();
    std::unique_ptr<ViewController> controller_;
};

TEST_F(ViewControllerTest, StartsTheFirstChannelWithTheDefaults) {
    // No events are processed until the first wait, so the checks up to there see the defaults
    // before any capture runs.
    Start();
    EXPECT_EQ(controller_->width(), 1920u);
    EXPECT_EQ(controller_->height(), 1080u);
    EXPECT_EQ(controller_->frameDuration(), 166667u);
    EXPECT_EQ(controller_->fourcc(), 0x3231564Eu);
    EXPECT_EQ(controller_->samplerate(), 48000u);
    EXPECT_EQ(controller_->audioChannels(), 2u);
    EXPECT_EQ(controller_->bitsPerSample(), 16u);
    EXPECT_EQ(controller_->pixelFormat(), 0x34323076u);
    EXPECT_EQ(controller_->viewEnable(), 1);
    EXPECT_EQ(controller_->videoLayer(), nullptr);  // deferred to the first pass of the loop

    std::vector<std::string> menus;
    for (const QAction* action : controller_->menuBar()->actions()) menus.push_back(action->text().toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"&File", "Device", "Audio"}));

    WaitForCapture();
    EXPECT_NE(controller_->videoLayer(), nullptr);
    EXPECT_EQ(Items(controller_->deviceMenu()), (std::vector<MenuItem>{{kOrvik0, 0, true},
                                                                       {kOrvik1, 1, false},
                                                                       {kSudra, 2, false},
                                                                       {kPellanDevice, 3, false}}));
    // This channel offers one audio entry, named after the channel itself and marked at once.
    EXPECT_EQ(Items(controller_->audioMenu()), (std::vector<MenuItem>{{kOrvik0, 0, true}}));
    EXPECT_NE(controller_->audioRender(), nullptr);
    EXPECT_NE(controller_->audioCapture(), nullptr);
    EXPECT_NE(controller_->videoCapture(), nullptr);
    EXPECT_EQ(messages_.Text(), kSupportedSizes);

    // The first status line comes before the first frame-rate window closes.
    ASSERT_TRUE(ProcessEventsUntil([this] { return !controller_->statusLabel()->text().isEmpty(); }));
    // The rate reads zero because no window has been completed yet.
    EXPECT_EQ(controller_->statusLabel()->text().toStdString(), " 1920 x 1080 NV12 0.00 FPS ");
    // Reads the rate back out of the status line, or gives nothing when the line has another size,
    // format or shape.
    const auto shownRate = [this]() -> std::optional<double> {
        const std::string status = controller_->statusLabel()->text().toStdString();
        // Static, so the pattern is compiled once although the wait asks again and again.
        static const std::regex form(R"( 1920 x 1080 NV12 (\d+\.\d\d) FPS )");
        std::smatch rate;
        if (!std::regex_match(status, rate, form)) return std::nullopt;
        return std::stod(rate[1].str());
    };
    // First any rate above zero has to appear; only then is it worth waiting for the right one.
    ASSERT_TRUE(ProcessEventsUntil([&] { return shownRate().value_or(0.0) > 0.0; }))
        << controller_->statusLabel()->text().toStdString();
    // A loaded machine may delay a frame or two in one window, so a later
    // window may be the one that reads the camera's rate.
    EXPECT_TRUE(ProcessEventsUntil([&] { return IsTheCamerasRate(shownRate().value_or(0.0)); }))
        << controller_->statusLabel()->text().toStdString();

    // Frames reach the view, and the channel's tone reaches the output.
    EXPECT_GT(controller_->videoLayer()->FrameCounters().shown, 0u);
    EXPECT_TRUE(NonSilent(recording_->Bytes()));
}

TEST_F(ViewControllerTest, ChoosingChannelsRebuildsTheAudioMenu) {
    Start();
    WaitForCapture();
    // Triggering an action calls its handlers directly, so the menus can be checked without
    // running the event loop.
    ItemTagged(controller_->deviceMenu(), 3)->trigger();
    EXPECT_EQ(Items(controller_->deviceMenu()), (std::vector<MenuItem>{{kOrvik0, 0, false},
                                                                       {kOrvik1, 1, false},
                                                                       {kSudra, 2, false},
                                                                       {kPellanDevice, 3, true}}));
    // The audio entries are rebuilt for the new device. Their tags run from 1 to 4 here, and the
    // first is marked.
    EXPECT_EQ(Items(controller_->audioMenu()), (std::vector<MenuItem>{{"Digital (" + kPellanDevice + ")", 1, true},
                                                                      {"Mic (" + kPellanDevice + ")", 2, false},
                                                                      {"Computer (" + kPellanDevice + ")", 3, false},
                                                                      {"Analog (" + kPellanDevice + ")", 4, false}}));
    EXPECT_NE(controller_->videoCapture(), nullptr);

    ItemTagged(controller_->deviceMenu(), 2)->trigger();
    // This channel has no audio entries to choose from, yet its sound is captured.
    EXPECT_TRUE(Items(controller_->audioMenu()).empty());
    EXPECT_NE(controller_->audioCapture(), nullptr);  // selector 0 still plays a Sudra channel
    EXPECT_EQ(controller_->selectedDeviceItem(), ItemTagged(controller_->deviceMenu(), 2));

    ItemTagged(controller_->deviceMenu(), 1)->trigger();
    // The tag is 0 again, as for the first channel: audio tags count within a device and do not
    // identify one.
    EXPECT_EQ(Items(controller_->audioMenu()), (std::vector<MenuItem>{{kOrvik1, 0, true}}));

    // Choosing the item already captured starts it afresh, still marked.
    ItemTagged(controller_->deviceMenu(), 1)->trigger();
    EXPECT_TRUE(ItemTagged(controller_->deviceMenu(), 1)->isChecked());
    // Five lists for five starts: the first one and the four choices above.
    EXPECT_EQ(messages_.Text(), kSupportedSizes + kSupportedSizes + kSupportedSizes + kSupportedSizes + kSupportedSizes);
}

TEST_F(ViewControllerTest, SwitchingTheAudioInputReplacesTheCapture) {
    // Waits, as long as a loaded machine may need, for a steady tone other
    // than `before` at the output's end.
    const auto waitForAnotherTone = [this](double before) {
        // Kept outside the condition so that the last reading survives a timeout. It is then the
        // old tone or 0, and the caller's comparison fails with useful numbers.
        std::optional<double> tone;
        ProcessEventsUntil([&] {
            // Looks only at the last 0.2 s, so sound from before a switch drops out as the new
            // tone plays.
            tone = SteadyToneHz(recording_->Tail(kSteadyToneBytes));
            return tone && std::abs(*tone - before) > 20.0;
        });
        return tone.value_or(0.0);
    };
    Start();
    WaitForCapture();
    // Compared with 0, any steady tone is another one, so this simply waits for the first channel
    // to be heard.
    const double firstChannelHz = waitForAnotherTone(0.0);
    ASSERT_GE(firstChannelHz, 430.0);

    ItemTagged(controller_->deviceMenu(), 3)->trigger();
    // Taken after the change of device, because only the change of audio input below has to leave
    // the render alone.
    void* render = controller_->audioRender();
    ASSERT_NE(controller_->audioCapture(), nullptr);
    const double digitalHz = waitForAnotherTone(firstChannelHz);
    ASSERT_GT(std::abs(digitalHz - firstChannelHz), 20.0) << firstChannelHz << " Hz, then " << digitalHz << " Hz";

    // Chooses another input of the same device, so the video selection plays no part in the
    // change.
    ItemTagged(controller_->audioMenu(), 2)->trigger();
    EXPECT_NE(controller_->audioCapture(), nullptr);
    EXPECT_EQ(controller_->audioRender(), render);  // the render plays on
    EXPECT_EQ(Items(controller_->audioMenu()), (std::vector<MenuItem>{{"Digital (" + kPellanDevice + ")", 1, false},
                                                                      {"Mic (" + kPellanDevice + ")", 2, true},
                                                                      {"Computer (" + kPellanDevice + ")", 3, false},
                                                                      {"Analog (" + kPellanDevice + ")", 4, false}}));
    EXPECT_EQ(controller_->selectedAudioItem(), ItemTagged(controller_->audioMenu(), 2));
    // What plays now is the microphone input's tone, not the digital one's.
    const double micHz = waitForAnotherTone(digitalHz);
    EXPECT_GT(std::abs(micHz - digitalHz), 20.0) << digitalHz << " Hz, then " << micHz << " Hz";
}

TEST_F(ViewControllerTest, AnUnsupportedSizeIsReportedAndNothingRuns) {
    // 1000 is not among the widths listed as supported; the height stays at its default of 1080.
    Start({"-w=1000"});
    // The failure comes from the deferred start, so the text is polled for it.
    ASSERT_TRUE(ProcessEventsUntil([this] { return messages_.Text().find("ERROR") != std::string::npos; }));
    EXPECT_EQ(messages_.Text(), kSupportedSizes + "ERROR: resolution[1000 x 1080] not found !\n");
    // No mark may stay behind on a channel that did not start.
    for (const MenuItem& item : Items(controller_->deviceMenu())) EXPECT_FALSE(item.marked) << item.title;
    EXPECT_TRUE(Items(controller_->audioMenu()).empty());
    EXPECT_EQ(controller_->audioRender(), nullptr);
    EXPECT_EQ(controller_->audioCapture(), nullptr);
    EXPECT_EQ(controller_->videoCapture(), nullptr);
}

TEST_F(ViewControllerTest, NoChannelsLeaveTheMenusEmptyAndTheStatusAtZero) {
    // With all three kinds of device set to zero none is ever selected, so the status line is what
    // the test waits for.
    Start({}, "virtual:orvik=0,sudra=0,pellan=0");
    ASSERT_TRUE(ProcessEventsUntil([this] { return !controller_->statusLabel()->text().isEmpty(); }));
    EXPECT_TRUE(controller_->deviceMenu()->actions().isEmpty());
    EXPECT_TRUE(controller_->audioMenu()->actions().isEmpty());
    EXPECT_EQ(controller_->videoCapture(), nullptr);
    EXPECT_EQ(controller_->statusLabel()->text().toStdString(), " 1920 x 1080 NV12 0.00 FPS ");
    // Not even the list of sizes is printed, as there was no channel to start.
    EXPECT_EQ(messages_.Text(), "");
}

TEST_F(ViewControllerTest, PreviewOffCountsFramesWithoutShowingThem) {
    Start({"-v=0"});
    WaitForCapture();
    ASSERT_TRUE(ProcessEventsUntil([this] { return controller_->captureFps() > 0; }));
    EXPECT_TRUE(ProcessEventsUntil([this] { return IsTheCamerasRate(controller_->captureFps()); }))
        << controller_->captureFps();
    // Frames are counted on arrival but none is handed to the view, not even as a dropped one.
    EXPECT_EQ(controller_->videoLayer()->FrameCounters().presented, 0u);
    // Turning the preview off must leave the sound alone.
    EXPECT_TRUE(NonSilent(recording_->Bytes()));
}

struct StoredCase {
    const char* name;
    std::vector<std::string> arguments;
    uint32_t width, height, frameDuration;
    int32_t viewEnable;
};

class ViewControllerOptionsTest : public testing::TestWithParam<StoredCase> {};

TEST_P(ViewControllerOptionsTest, OptionsOverrideTheDefaults) {
    // Nothing is selected, shown or started here; the steps that set the parameters are called by
    // hand.
    ViewController::Environment environment;
    environment.arguments = {"zqcapture-preview"};
    environment.arguments.insert(environment.arguments.end(), GetParam().arguments.begin(),
                                 GetParam().arguments.end());
    ViewController controller(std::move(environment));
    controller.setViewEnable(1);  // as the start-up sequence does first
    controller.initParameters();
    // Runs after the defaults are in place, so that an option has the last word.
    controller.parseArgs();
    EXPECT_EQ(controller.width(), GetParam().width);
    EXPECT_EQ(controller.height(), GetParam().height);
    EXPECT_EQ(controller.frameDuration(), GetParam().frameDuration);
    EXPECT_EQ(controller.viewEnable(), GetParam().viewEnable);
}

// An option that is absent leaves its value alone, and text without digits reads as 0. A width of
// -1 wraps to 4294967295 because the width is unsigned, while the signed preview switch keeps its
// -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewControllerOptionsTest,
    testing::Values(StoredCase{"defaults", {}, 1920, 1080, 166667, 1},
                    StoredCase{"size", {"-w=1280", "-h=720"}, 1280, 720, 166667, 1},
                    StoredCase{"negative_width_wraps", {"-w=-1"}, 4294967295u, 1080, 166667, 1},
                    StoredCase{"no_digits", {"-w=abc", "-f=x"}, 0, 1080, 0, 1},
                    StoredCase{"preview_off", {"-v=0"}, 1920, 1080, 166667, 0},
                    StoredCase{"preview_negative_is_on", {"-v=-1"}, 1920, 1080, 166667, -1}),
    [](const testing::TestParamInfo<StoredCase>& param) { return std::string(param.param.name); });

TEST(ViewControllerFrameRateTest, WindowsOfAtLeastASecond) {
    // Time is passed in by the test, in milliseconds, so the results do not depend on the
    // machine's speed.
    ViewController controller(ViewController::Environment{});
    controller.initParameters();
    const uint64_t t0 = 5000;
    controller.countFrame(t0);  // opens the window, not counted
    // 59 frames, the last at 983 ms. The window is still open, so no rate is known yet.
    for (int k = 1; k < 60; ++k) controller.countFrame(t0 + uint64_t(k) * 1000 / 60);
    EXPECT_EQ(controller.captureFps(), 0.0f);
    // The 60th counted frame arrives at exactly 1000 ms and closes the window: 60 * 1000 / 1000 =
    // 60. It also opens the next one, with the count back at 0.
    controller.countFrame(t0 + 1000);
    EXPECT_FLOAT_EQ(controller.captureFps(), 60.0f);
    EXPECT_EQ(controller.lastTimestamp(), t0 + 1000);
    EXPECT_EQ(controller.videoFrameCount(), 0u);

    const uint64_t t1 = t0 + 1000;
    // The 30th frame comes at 1001 ms, the first time past a second, and gives 30 * 1000 / 1001 =
    // 29.97.
    for (int k = 1; k <= 30; ++k) controller.countFrame(t1 + uint64_t(k) * 1001 / 30);
    EXPECT_NEAR(controller.captureFps(), 29.97, 0.001);
    // Called by hand, since no event loop runs here to fire the timer.
    controller.statusTimerProc();
    EXPECT_EQ(controller.statusLabel()->text().toStdString(), " 1920 x 1080 NV12 29.97 FPS ");

    // A later capture's first window runs from the last one opened before.
    const uint64_t t2 = t1 + 1001;
    // One frame in 4000 ms: 1 * 1000 / 4000 = 0.25. The idle time between captures counts towards
    // the window.
    controller.countFrame(t2 + 4000);
    EXPECT_FLOAT_EQ(controller.captureFps(), 0.25f);
}

TEST(ViewControllerFrameTest, ShortFramesAreDroppedButCounted) {
    ViewController controller(ViewController::Environment{});
    controller.initParameters();
    controller.setViewEnable(1);
    controller.setWidth(64);
    controller.setHeight(36);
    // Made by hand because no start-up runs here, and a frame needs a view to be presented to.
    controller.createPreviewLayer();
    // Exactly the 3456 bytes of a 64 x 36 frame, so the sizes passed below are full or one short.
    const std::vector<uint8_t> frame(64 * 36 * 3 / 2, 0x80);

    controller.onVideoCaptureFrame(frame.data(), int64_t(frame.size()) - 1, 64);  // one byte short
    controller.onVideoCaptureFrame(frame.data(), int64_t(frame.size()), 60);      // rows narrower than the width
    EXPECT_EQ(controller.videoLayer()->FrameCounters().presented, 0u);
    EXPECT_NE(controller.lastTimestamp(), 0u);  // the first opened the frame-rate window
    // Two frames came in but the count is 1, because the one that opens a window is not counted.
    EXPECT_EQ(controller.videoFrameCount(), 1u);

    controller.onVideoCaptureFrame(frame.data(), int64_t(frame.size()), 64);
    EXPECT_EQ(controller.videoLayer()->FrameCounters().presented, 1u);
    // The good frame is counted just like the bad one before it.
    EXPECT_EQ(controller.videoFrameCount(), 2u);
}

// An output that notes, when it is stopped, what else is still running.
struct StopProbe {
    // Not owned. It is filled in once the controller exists, and must be set before the output is
    // first stopped.
    ViewController* controller = nullptr;
    bool stopped = false;
    bool audioCaptureGone = false;
    bool videoCaptureRunning = false;
    bool libraryRunning = false;
};

// Passes playing on to a simulated output and uses the moment of its own stop to look at the
// controller from inside the teardown.
class ProbeOutput final : public AudioOutput {
public:
    explicit ProbeOutput(std::shared_ptr<StopProbe> probe) : probe_(std::move(probe)) {}
    bool Start(const AudioFormat& format, AudioRenderCallback callback, void* ref) override {
        return inner_.Start(format, callback, ref);
    }
    void Stop() override {
        inner_.Stop();
        // Only the first stop is noted. A later one would see the controller further along and
        // overwrite the answers.
        if (probe_->stopped) return;
        probe_->stopped = true;
        // What is already gone and what is still there at this moment gives the order of the
        // teardown.
        probe_->audioCaptureGone = probe_->controller->audioCapture() == nullptr;
        probe_->videoCaptureRunning = probe_->controller->videoCapture() != nullptr;
        // The platform cannot be chosen while the library is initialised.
        probe_->libraryRunning = ZQSelectPlatform("virtual") == ZQ_RESULT_ERROR;
    }

private:
    std::shared_ptr<StopProbe> probe_;
    VirtualAudioOutput inner_;
};

TEST_F(ViewControllerTest, ClosingTearsDownInOrder) {
    // Shared with the output, so the notes can be read after the controller has let go of the
    // output.
    auto probe = std::make_shared<StopProbe>();
    Start({}, "virtual", [probe] { return std::make_unique<ProbeOutput>(probe); });
    // Done before the event loop runs the deferred start, which is ahead of any stop.
    probe->controller = controller_.get();
    WaitForCapture();
    // The whole teardown happens inside this call, so the checks follow without a wait.
    EXPECT_TRUE(controller_->close());
    EXPECT_TRUE(probe->stopped);
    EXPECT_TRUE(probe->audioCaptureGone) << "the audio capture goes before the render";
    EXPECT_TRUE(probe->videoCaptureRunning) << "the video capture goes after the render";
    EXPECT_TRUE(probe->libraryRunning) << "the library goes last";
    EXPECT_TRUE(controller_->tornDown());
    EXPECT_EQ(controller_->audioRender(), nullptr);
    EXPECT_EQ(controller_->videoCapture(), nullptr);
    EXPECT_EQ(controller_->selectedDeviceItem(), nullptr);
    EXPECT_EQ(controller_->selectedAudioItem(), nullptr);
    // A timer left running would go on calling into a controller that has been torn down.
    EXPECT_FALSE(controller_->statusTimer()->isActive());
    // The library can be chosen and started again: it was shut down.
    EXPECT_EQ(ZQSelectPlatform("virtual"), ZQ_RESULT_OK);
}

TEST_F(ViewControllerTest, ClosingBeforeTheDeferredStartRunsTearsDownOnce) {
    Start();
    // No events have been processed yet, so the start is still pending when the window closes.
    EXPECT_TRUE(controller_->close());
    // Lets the pending start come due on a closed controller, where it must do nothing.
    ProcessEventsFor(200);  // the deferred calls come due
    EXPECT_TRUE(controller_->tornDown());
    EXPECT_EQ(controller_->audioRender(), nullptr);
    EXPECT_EQ(controller_->videoCapture(), nullptr);
    EXPECT_EQ(controller_->selectedDeviceItem(), nullptr);
    EXPECT_EQ(messages_.Text(), "");  // no start ran
    // A second close is accepted too and finds nothing left to tear down.
    EXPECT_TRUE(controller_->close());
}

TEST_F(ViewControllerTest, ClosingRightBehindTheStartStopsWhatItStarted) {
    Start();
    // Queued, so the close is carried out by the event loop after the start already waiting there,
    // and not at once.
    QMetaObject::invokeMethod(controller_.get(), &QWidget::close, Qt::QueuedConnection);
    ASSERT_TRUE(ProcessEventsUntil([this] { return controller_->tornDown(); }));
    // The list printed once shows that the start did run before the close.
    EXPECT_EQ(messages_.Text(), kSupportedSizes);
    EXPECT_EQ(controller_->audioCapture(), nullptr);
    EXPECT_EQ(controller_->videoCapture(), nullptr);
    // Gives calls still queued from the capture time to arrive after the teardown. No expectation
    // follows; they must simply do no harm.
    ProcessEventsFor(100);
}

}  // namespace
}  // namespace zq::app
