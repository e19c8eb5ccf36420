// The preview window's controller: the capture settings, the running video
// capture, audio capture and audio render, the Device and Audio menus, the
// preview view, the status line and its timer.
//
// Threads: everything runs on the GUI thread except onVideoCaptureFrame (the
// video capture's delivery thread) and onAudioCaptureFrame (the audio
// capture's thread).
#pragma once

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "AppOptions.h"
#include "AudioOutput.h"
#include "ZQCapture.h"

class QVBoxLayout;

namespace zq::app {

class PreviewView;

class ViewController : public QMainWindow {
    Q_OBJECT

public:
    struct Environment {
        std::vector<std::string> arguments;  // the program path first
        AudioOutputFactory audioOutput = MakeDefaultAudioOutput;
        FILE* messages = stdout;  // where the INFO and ERROR lines go
        bool printStatusOnClose = false;
    };

    explicit ViewController(Environment environment, QWidget* parent = nullptr);
    ~ViewController() override;

    // The start-up sequence, once, after construction.
    void viewDidLoad();
    void initParameters();
    void parseArgs();
    // The teardown; runs once, however often it is asked.
    bool windowShouldClose();

    void initDeviceMenu();
    void initAudioMenu(HZQCHANNEL channel);
    void switchAudioNode(QAction* item);
    void startCapture(QAction* item);
    void stopCapture();
    void createPreviewLayer();
    void statusTimerProc();

    // Delivery threads.
    void onVideoCaptureFrame(const uint8_t* buffer, int64_t bufferLen, int64_t stride);
    void onAudioCaptureFrame(const uint8_t* chunk, int32_t cbFrame, uint64_t u64TimeStamp);
    // The frame-rate window, at the host clock's `now` (milliseconds).
    void countFrame(uint64_t now);
    // The host's monotonic clock in milliseconds, never 0.
    static uint64_t getTimestamp();

    uint32_t width() const { return width_; }
    void setWidth(uint32_t value) { width_ = value; }
    uint32_t height() const { return height_; }
    void setHeight(uint32_t value) { height_ = value; }
    uint32_t frameDuration() const { return frameDuration_; }
    void setFrameDuration(uint32_t value) { frameDuration_ = value; }
    uint32_t fourcc() const { return fourcc_; }
    void setFourcc(uint32_t value) { fourcc_ = value; }
    uint32_t samplerate() const { return samplerate_; }
    void setSamplerate(uint32_t value) { samplerate_ = value; }
    uint32_t audioChannels() const { return audioChannels_; }
    void setAudioChannels(uint32_t value) { audioChannels_ = value; }
    uint32_t bitsPerSample() const { return bitsPerSample_; }
    void setBitsPerSample(uint32_t value) { bitsPerSample_ = value; }
    void* audioRender() const { return audioRender_.load(); }
    void setAudioRender(void* value) { audioRender_.store(value); }
    void* audioCapture() const { return audioCapture_; }
    void setAudioCapture(void* value) { audioCapture_ = value; }
    void* videoCapture() const { return videoCapture_; }
    void setVideoCapture(void* value) { videoCapture_ = value; }
    float captureFps() const { return captureFps_.load(); }
    void setCaptureFps(float value) { captureFps_.store(value); }
    uint64_t lastTimestamp() const { return lastTimestamp_; }
    void setLastTimestamp(uint64_t value) { lastTimestamp_ = value; }
    uint32_t videoFrameCount() const { return videoFrameCount_; }
    void setVideoFrameCount(uint32_t value) { videoFrameCount_ = value; }
    int32_t viewEnable() const { return viewEnable_; }
    void setViewEnable(int32_t value) { viewEnable_ = value; }
    uint32_t pixelFormat() const { return pixelFormat_; }
    void setPixelFormat(uint32_t value) { pixelFormat_ = value; }
    PreviewView* videoLayer() const { return videoLayer_.load(); }
    QMenu* deviceMenu() const { return deviceMenu_; }
    QAction* selectedDeviceItem() const { return selectedDeviceItem_; }
    QMenu* audioMenu() const { return audioMenu_; }
    QAction* selectedAudioItem() const { return selectedAudioItem_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QTimer* statusTimer() const { return statusTimer_; }

    bool tornDown() const { return tornDown_; }
    // Writes the status line and the preview's frame counts to the messages.
    void printStatus();

    static int tagOf(const QAction* item);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildWindowLayout();
    void applyMarks(QAction* item, bool on);
    void writeMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    Environment environment_;

    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t frameDuration_ = 0;
    uint32_t fourcc_ = 0;
    uint32_t samplerate_ = 0;
    uint32_t audioChannels_ = 0;
    uint32_t bitsPerSample_ = 0;
    // Read by the audio capture's thread.
    std::atomic<void*> audioRender_{nullptr};
    void* audioCapture_ = nullptr;
    void* videoCapture_ = nullptr;
    std::atomic<float> captureFps_{0};
    uint64_t lastTimestamp_ = 0;
    uint32_t videoFrameCount_ = 0;
    int32_t viewEnable_ = 0;
    uint32_t pixelFormat_ = 0;
    // Read by the video delivery thread.
    std::atomic<PreviewView*> videoLayer_{nullptr};
    QPointer<QMenu> deviceMenu_;
    QPointer<QAction> selectedDeviceItem_;
    QPointer<QMenu> audioMenu_;
    QPointer<QAction> selectedAudioItem_;
    QPointer<QLabel> statusLabel_;
    QPointer<QTimer> statusTimer_;

    QVBoxLayout* contentLayout_ = nullptr;
    uint64_t frameSequence_ = 0;  // video delivery thread
    bool libraryStarted_ = false;
    bool tornDown_ = false;
};

// The plain callbacks handed to the library, the controller as `user`.
void onVideoCaptureCallback(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user);
void onAudioCaptureCallback(const uint8_t* data, int32_t size, uint64_t timestamp, void* user);

}  // namespace zq::app
