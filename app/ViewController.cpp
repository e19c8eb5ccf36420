/*
 * Runs the preview window: it captures from one device at a time, passes video to the preview and
 * audio to a renderer, and reports size, format and frame rate in a status line. The constructor
 * only builds the window; viewDidLoad starts the capture library, settles the parameters, fills
 * the device menu and queues a start of the first device. startCapture ends the running capture
 * before opening another, and the library calls back through two free functions that carry the
 * controller as their user pointer. windowShouldClose ends everything once, in an order that stops
 * the callbacks before the library is shut down.
 */
#include "ViewController.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "AppMenus.h"
#include "PreviewFrame.h"
#include "PreviewView.h"
#include "ZQAudioRender.h"

namespace zq::app {
namespace {

constexpr uint32_t kDefaultWidth = 1920;
constexpr uint32_t kDefaultHeight = 1080;
constexpr uint32_t kDefaultFrameDuration = 166667;
// The first character is in the lowest byte: 0x4E, 0x56, 0x31, 0x32 read N, V, 1, 2, the order in
// which statusTimerProc unpacks them. kPixelFormat420v is packed the other way round, first
// character highest.
constexpr uint32_t kFourccNV12 = 0x3231564E;
constexpr uint32_t kDefaultSampleRate = 48000;
constexpr uint32_t kDefaultAudioChannels = 2;
constexpr uint32_t kDefaultBitsPerSample = 16;
constexpr uint32_t kPixelFormat420v = 0x34323076;  // bi-planar 4:2:0, video range
constexpr int kResolutionCapacity = 256;
constexpr int kStatusIntervalMs = 500;

// The path buffers are ZQ_DEVICE_PATH_SIZE bytes; the last stays NUL.
using PathBuffer = std::array<char, ZQ_DEVICE_PATH_SIZE + 1>;

}  // namespace

// The user pointer is the controller given when the capture was created; stopCapture destroys the
// capture before the controller goes away, so the pointer stays valid for each call.
void onVideoCaptureCallback(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user) {
    static_cast<ViewController*>(user)->onVideoCaptureFrame(data, size, bytesPerRow);
}

void onAudioCaptureCallback(const uint8_t* data, int32_t size, uint64_t timestamp, void* user) {
    static_cast<ViewController*>(user)->onAudioCaptureFrame(data, size, timestamp);
}

ViewController::ViewController(Environment environment, QWidget* parent)
    : QMainWindow(parent), environment_(std::move(environment)) {
    // writeMessage uses the stream without a check, so it must never be null.
    if (environment_.messages == nullptr) environment_.messages = stdout;
    buildWindowLayout();
}

// The child widgets are deleted by the base class after this body, so a frame delivered during the
// tear-down still finds its view.
ViewController::~ViewController() {
    // Nothing may call back into a controller that is going away, whether or
    // not its window was ever closed.
    windowShouldClose();
}

void ViewController::buildWindowLayout() {
    setWindowTitle(QStringLiteral("ZQCapture Preview"));
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    // Both menu entries close the window and so pass through closeEvent and the same tear-down.
    QAction* closeWindow = file->addAction(QStringLiteral("&Close Window"), this, &QWidget::close);
    closeWindow->setShortcut(QKeySequence::Close);
    QAction* quit = file->addAction(QStringLiteral("&Quit"), this, &QWidget::close);
    quit->setShortcut(QKeySequence::Quit);

    auto* content = new QWidget(this);
    contentLayout_ = new QVBoxLayout(content);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(0);
    contentLayout_->addStretch(1);  // the preview takes this place
    auto* label = new QLabel(content);
    // The label's text width is ignored, so a long status line cannot force the window wider.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    label->setContentsMargins(4, 2, 4, 2);
    label->setTextFormat(Qt::PlainText);
    contentLayout_->addWidget(label);
    statusLabel_ = label;
    setCentralWidget(content);

    const QSize preview = PreviewView::DefaultSize();
    // The menu bar's and label's heights are added so that the preview itself starts at about its
    // default size.
    resize(preview.width(), preview.height() + menuBar()->sizeHint().height() + label->sizeHint().height());
}

// The order matters: the library must be up before devices are listed, and the defaults must be in
// place before parseArgs overrides them. Both precede the first start, which reads the result.
void ViewController::viewDidLoad() {
    // A QMainWindow needs no backing layer and has no base start-up step.
    setViewEnable(1);
    QTimer::singleShot(0, this, [this] { createPreviewLayer(); });

    deviceMenu_ = new QMenu(QStringLiteral("Device"), this);
    menuBar()->addMenu(deviceMenu_);
    audioMenu_ = new QMenu(QStringLiteral("Audio"), this);
    menuBar()->addMenu(audioMenu_);

    ZQCaptureInitInstance();
    ZQRefreshDevice();
    // Tells windowShouldClose that there is a library instance to shut down; a controller that was
    // never loaded skips that call.
    libraryStarted_ = true;

    initParameters();
    parseArgs();
    initDeviceMenu();

    const QList<QAction*> devices = deviceMenu_->actions();
    if (!devices.isEmpty()) {
        // The guarded pointer turns null if the action is deleted before the deferred call runs.
        QPointer<QAction> first = devices.front();
        QTimer::singleShot(0, this, [this, first] {
            if (first) startCapture(first);
        });
    }

    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusIntervalMs);
    connect(statusTimer_, &QTimer::timeout, this, &ViewController::statusTimerProc);
    statusTimer_->start();
}

// Overwrites the capture and renderer handles without destroying anything, so it belongs before
// the first start. The view switch is not reset here; viewDidLoad has set it.
void ViewController::initParameters() {
    setWidth(kDefaultWidth);
    setHeight(kDefaultHeight);
    setFrameDuration(kDefaultFrameDuration);
    setFourcc(kFourccNV12);
    setSamplerate(kDefaultSampleRate);
    setAudioChannels(kDefaultAudioChannels);
    setBitsPerSample(kDefaultBitsPerSample);
    setAudioRender(nullptr);
    setAudioCapture(nullptr);
    setVideoCapture(nullptr);
    setCaptureFps(0);
    setLastTimestamp(0);
    setVideoFrameCount(0);
    setPixelFormat(kPixelFormat420v);
}

void ViewController::parseArgs() {
    const CaptureOptions options = ParseCaptureOptions(environment_.arguments);
    // Stored unchanged: a negative value keeps its bit pattern.
    if (options.width) setWidth(uint32_t(*options.width));
    // A height of -1, for example, is held as 4294967295 and shows as -1 again where it is cast to
    // int for printing. startCapture refuses it unless the device lists the same value.
    if (options.height) setHeight(uint32_t(*options.height));
    if (options.frameDuration) setFrameDuration(uint32_t(*options.frameDuration));
    if (options.viewEnable) setViewEnable(*options.viewEnable);
}

// Reached from closeEvent and again from the destructor; the flag makes the second call a no-op.
// It is set before anything is stopped, and from then on startCapture and switchAudioNode refuse
// to run.
bool ViewController::windowShouldClose() {
    if (tornDown_) return true;
    tornDown_ = true;
    // Captures are destroyed while the library is still up, so this has to come before
    // ZQCaptureExitInstance.
    stopCapture();
    if (statusTimer_) statusTimer_->stop();
    if (environment_.printStatusOnClose) printStatus();
    if (libraryStarted_) ZQCaptureExitInstance();
    return true;
}

void ViewController::closeEvent(QCloseEvent* event) {
    if (windowShouldClose()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// A device item carries its channel index and an audio item its entry's tag; no item gives 0.
int ViewController::tagOf(const QAction* item) { return item ? item->data().toInt() : 0; }

void ViewController::applyMarks(QAction* item, bool on) {
    if (item) item->setChecked(on);
}

void ViewController::initDeviceMenu() {
    const int32_t count = ZQGetChannelCount();
    for (int32_t index = 0; index < count; ++index) {
        ZQCAP_CHANNEL_INFO info;
        // Cleared first because the query's result is not checked: fields it does not fill read as
        // zero when the title is built.
        std::memset(&info, 0, sizeof info);
        ZQGetChannelInfoByIndex(index, &info);
        QAction* item = deviceMenu_->addAction(QString::fromUtf8(DeviceMenuTitle(info)));
        item->setCheckable(true);
        // startCapture later turns this index into the device path.
        item->setData(index);
        // Qt toggles a checkable item before it reports the choice; the mark
        // is the controller's to set, so the toggle is taken back first.
        connect(item, &QAction::triggered, this, [this, item](bool checked) {
            item->setChecked(!checked);
            startCapture(item);
        });
    }
}

// Rebuilds the menu for the opened channel. Clearing deletes the old actions, so the selected one
// must have been let go before; startCapture sees to that by calling stopCapture first.
void ViewController::initAudioMenu(HZQCHANNEL channel) {
    audioMenu_->clear();
    ZQCAP_CHANNEL_INFO info;
    std::memset(&info, 0, sizeof info);
    ZQGetChannelInfo(channel, &info);

    // Stays 0 for devices that IsPellan rejects; their capabilities are not queried.
    uint32_t inputFlags = 0;
    if (IsPellan(info)) {
        ZQCAP_AUDIO_CAPS caps{};
        ZQGetAudioCaps(channel, &caps);
        inputFlags = caps.inputFlags;
    }
    for (const AudioMenuEntry& entry : AudioMenuEntries(info, inputFlags)) {
        QAction* item = audioMenu_->addAction(QString::fromUtf8(entry.title));
        item->setCheckable(true);
        item->setData(entry.tag);
        connect(item, &QAction::triggered, this, [this, item](bool checked) {
            // Takes back Qt's own toggle, as in the device menu, so that switchAudioNode alone
            // decides which entry is marked.
            item->setChecked(!checked);
            switchAudioNode(item);
        });
        if (entry.marked) {
            applyMarks(item, true);
            selectedAudioItem_ = item;
        }
    }
}

// Replaces only the audio capture; video and the audio renderer keep running. The old capture is
// destroyed before the channel is opened, so if opening fails there is no audio capture and no
// marked entry.
void ViewController::switchAudioNode(QAction* item) {
    if (tornDown_ || item == nullptr) return;
    if (audioCapture_ != nullptr) {
        ZQDestoryAudioCapture(audioCapture_);
        setAudioCapture(nullptr);
    }
    if (selectedAudioItem_) {
        applyMarks(selectedAudioItem_, false);
        selectedAudioItem_ = nullptr;
    }
    PathBuffer path{};
    ZQGetDevicePath(tagOf(selectedDeviceItem_), path.data());
    HZQCHANNEL channel = ZQOpenChannelByPath(path.data());
    if (channel == nullptr) {
        writeMessage("ERROR: Open channel failed !\n");
        return;
    }
    setAudioCapture(ZQCreateAudioCapture(channel, tagOf(item), samplerate_, uint16_t(bitsPerSample_),
                                         uint16_t(audioChannels_), onAudioCaptureCallback, this));
    // The channel is needed only to create the capture and is closed straight afterwards.
    ZQCloseChannel(channel);
    applyMarks(item, true);
    selectedAudioItem_ = item;
}

void ViewController::startCapture(QAction* item) {
    // A start still deferred when the window closed finds the library gone.
    if (tornDown_ || item == nullptr) return;
    // The old capture ends before the new device is tried, so a failure below leaves nothing
    // running rather than the previous device. Choosing the device already in use restarts it.
    stopCapture();

    PathBuffer path{};
    ZQGetDevicePath(tagOf(item), path.data());
    HZQCHANNEL channel = ZQOpenChannelByPath(path.data());
    if (channel == nullptr) {
        writeMessage("ERROR: Open channel failed !\n");
        return;
    }

    std::vector<ZQCAP_RESOLUTION> entries(kResolutionCapacity, ZQCAP_RESOLUTION{0, 0});
    // nCount goes in as the capacity of the array and comes back as the number of resolutions; a
    // failed query counts as none.
    ZQCAP_RESOLUTION_LIST list{kResolutionCapacity, entries.data()};
    const int32_t count = ZQGetVideoCaptureSupportListResolution(channel, &list) == ZQ_RESULT_OK ? list.nCount : 0;
    bool found = false;
    // Bounded by both numbers: if the library reported 300 entries, only the 256 that exist would
    // be read.
    for (int32_t i = 0; i < count && i < kResolutionCapacity; ++i) {
        writeMessage("INFO: support resolution[%d x %d]\n", entries[size_t(i)].width, entries[size_t(i)].height);
        if (uint32_t(entries[size_t(i)].width) == width_ && uint32_t(entries[size_t(i)].height) == height_) {
            found = true;
        }
    }
    // Only an exact match of width and height is accepted. The channel is closed on this path too,
    // as no capture will use it.
    if (!found) {
        writeMessage("ERROR: resolution[%d x %d] not found !\n", int(width_), int(height_));
        ZQCloseChannel(channel);
        return;
    }

    initAudioMenu(channel);

    void* render = nullptr;
    // The renderer is created, stored and started before the audio capture, because
    // onAudioCaptureFrame passes its chunks to audioRender() and may be called as soon as the
    // capture exists.
    ZQAudioRenderCreate(samplerate_, audioChannels_, bitsPerSample_, &render, environment_.audioOutput);
    setAudioRender(render);
    ZQAudioRenderStart(render);

    // Audio begins with tag 0; a choice in the audio menu later replaces this capture through
    // switchAudioNode.
    setAudioCapture(ZQCreateAudioCapture(channel, 0, samplerate_, uint16_t(bitsPerSample_), uint16_t(audioChannels_),
                                         onAudioCaptureCallback, this));

    PathBuffer videoPath{};
    // Asked for while the channel is still open, since the lookup needs its handle.
    const ZQ_RESULT videoPathResult = ZQGetVideoDevicePathByChannel(channel, videoPath.data());
    ZQCloseChannel(channel);
    if (videoPathResult == ZQ_RESULT_OK) {
        setVideoCapture(ZQCreateVideoCapture(videoPath.data(), int32_t(width_), int32_t(height_), fourcc_,
                                             frameDuration_, onVideoCaptureCallback, this));
    }

    applyMarks(item, true);
    selectedDeviceItem_ = item;
}

// Ends the sources before what they feed: the audio capture goes first, so no chunk is on its way
// to a renderer being destroyed. Each handle is cleared once released, which makes a repeated call
// harmless, and the menu marks are taken back last.
void ViewController::stopCapture() {
    if (audioCapture_ != nullptr) {
        ZQDestoryAudioCapture(audioCapture_);
        setAudioCapture(nullptr);
    }
    if (void* render = audioRender()) {
        ZQAudioRenderStop(render);
        ZQAudioRenderDestroy(render);
        setAudioRender(nullptr);
    }
    if (videoCapture_ != nullptr) {
        ZQDestoryVideoCapture(videoCapture_);
        setVideoCapture(nullptr);
    }
    if (selectedDeviceItem_) {
        applyMarks(selectedDeviceItem_, false);
        selectedDeviceItem_ = nullptr;
    }
    if (selectedAudioItem_) {
        applyMarks(selectedAudioItem_, false);
        selectedAudioItem_ = nullptr;
    }
}

// Does nothing if the view already exists.
void ViewController::createPreviewLayer() {
    if (videoLayer_.load() != nullptr) return;
    auto* view = new PreviewView(centralWidget());
    // takeAt hands ownership of the layout item to the caller, so it is deleted here.
    delete contentLayout_->takeAt(0);  // the stretch that kept the place
    contentLayout_->insertWidget(0, view, 1);
    // Published last: the delivery thread loads this pointer and should find a view that is fully
    // set up.
    videoLayer_.store(view);
}

// Copies the delivered frame and hands the copy to the view, so the library's buffer is not used
// after the return. Frames are counted for the rate even when the view is switched off.
void ViewController::onVideoCaptureFrame(const uint8_t* buffer, int64_t bufferLen, int64_t stride) {
    if (viewEnable_ != 0) {
        // Frames that arrive before the view exists are dropped; so are
        // frames too short for the configured size, which are still counted.
        if (PreviewView* layer = videoLayer_.load()) {
            if (std::unique_ptr<NV12Frame> frame = CopyCaptureFrame(buffer, bufferLen, stride, width_, height_)) {
                // Numbered only once the copy has succeeded, so rejected frames leave no gap in
                // the sequence.
                frame->sequence = ++frameSequence_;
                layer->Present(std::move(frame));
            }
        }
    }
    countFrame(getTimestamp());
}

// Measures the rate over windows of at least 1000 ms. The first call only opens the window and
// counts nothing, so the count is of intervals: calls at 5000, 5020 and so on to 6000 give 50
// intervals in 1000 ms, or 50 FPS. The frame that closes a window also opens the next.
void ViewController::countFrame(uint64_t now) {
    uint32_t count = 0;
    if (lastTimestamp_ != 0) {
        count = videoFrameCount_ + 1;
    } else {
        lastTimestamp_ = now;
    }
    videoFrameCount_ = count;
    // The first test keeps the unsigned subtraction from wrapping if the time were ever behind the
    // window's start.
    if (now >= lastTimestamp_ && now - lastTimestamp_ >= 1000) {
        setCaptureFps(float((double(videoFrameCount_) * 1000.0) / double(now - lastTimestamp_)));
        lastTimestamp_ = now;
        videoFrameCount_ = 0;
    }
}

// Milliseconds of the monotonic clock, which setting the system time does not move: 12 s and
// 345678901 ns give 12345.
uint64_t ViewController::getTimestamp() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
    return ms == 0 ? 1 : ms;  // 0 marks an unopened frame-rate window
}

void ViewController::onAudioCaptureFrame(const uint8_t* chunk, int32_t cbFrame, uint64_t) {
    // A negative size would turn into a huge one in the cast below: -1 would become 4294967295
    // bytes.
    if (cbFrame < 0) return;
    ZQAudioRenderPut(audioRender(), chunk, uint32_t(cbFrame));
}

// Writes a line such as " 1920 x 1080 NV12 59.94 FPS ". The format code is taken apart from its
// lowest byte up, and snprintf cuts the text to the buffer if it is too long.
void ViewController::statusTimerProc() {
    const char text[5] = {char(fourcc_ & 0xFF), char((fourcc_ >> 8) & 0xFF), char((fourcc_ >> 16) & 0xFF),
                          char((fourcc_ >> 24) & 0xFF), '\0'};
    std::array<char, 128> line{};
    std::snprintf(line.data(), line.size(), " %d x %d %s %.2f FPS ", int(width_), int(height_), text,
                  double(captureFps()));
    if (statusLabel_) statusLabel_->setText(QString::fromLatin1(line.data()));
}

void ViewController::writeMessage(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(environment_.messages, format, arguments);
    va_end(arguments);
    // Flushed after each message, so output sent to a file or pipe appears at once.
    std::fflush(environment_.messages);
}

void ViewController::printStatus() {
    // After the tear-down the label is left alone, so the status printed on closing is the text of
    // the last refresh.
    if (!tornDown_) statusTimerProc();
    const QString status = statusLabel_ ? statusLabel_->text() : QString();
    writeMessage("STATUS:%s\n", status.toLatin1().constData());
    if (PreviewView* view = videoLayer()) {
        // Shown and dropped together can fall short of presented, since a frame may still be
        // waiting or have been taken without being painted.
        const PreviewView::Counters counters = view->FrameCounters();
        writeMessage("PREVIEW: presented %llu shown %llu dropped %llu\n",
                     static_cast<unsigned long long>(counters.presented),
                     static_cast<unsigned long long>(counters.shown), static_cast<unsigned long long>(counters.dropped));
    }
}

}  // namespace zq::app
