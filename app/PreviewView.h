// The preview area: shows the newest frame handed to it, scaled into the
// area with its aspect ratio kept, on black. Frames come from the capture's
// delivery thread; only the newest one waits for the GUI thread (an older
// one not yet shown is dropped, never queued).
#pragma once

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "PreviewFrame.h"

class QSocketNotifier;

namespace zq::app {

class PreviewView : public QWidget {
    Q_OBJECT

public:
    struct Counters {
        uint64_t presented = 0;  // handed to the view
        uint64_t dropped = 0;    // replaced by a newer frame before being shown
        uint64_t shown = 0;      // painted
    };

    explicit PreviewView(QWidget* parent = nullptr);
    ~PreviewView() override;

    // Any thread. Takes the frame as the one to show next.
    void Present(std::unique_ptr<NV12Frame> frame);

    Counters FrameCounters() const;
    // The sequence number of the frame on screen, 0 before the first.
    uint64_t ShownSequence() const { return shownSequence_.load(); }
    // Where the picture was last drawn, in the view's coordinates.
    QRect PictureRect() const { return pictureRect_; }

    // The largest rectangle of the picture's aspect ratio centred in `area`.
    static QRect FitRect(QSize picture, const QRect& area);

    static QSize DefaultSize() { return {1024, 576}; }
    QSize sizeHint() const override { return DefaultSize(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct EventFd {
        int fd = -1;
        ~EventFd();
    };

    void Wake();
    void TakePendingFrame();
    void RenderImage(const QSize& size);
    uchar* DirectTarget(QPainter& painter, const QRegion& dirty, qsizetype* bytesPerLine) const;

    EventFd wake_;
    QSocketNotifier* wakeNotifier_ = nullptr;
    mutable std::mutex pendingMutex_;
    std::unique_ptr<NV12Frame> pending_;
    std::atomic<bool> updateQueued_{false};

    // GUI thread only.
    std::unique_ptr<NV12Frame> current_;
    bool imageStale_ = true;  // the image is not of current_
    bool unshown_ = false;    // current_ has not been painted yet
    QImage image_;
    NV12Renderer renderer_;
    QRect pictureRect_;

    std::atomic<uint64_t> presented_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> shown_{0};
    std::atomic<uint64_t> shownSequence_{0};
};

}  // namespace zq::app
