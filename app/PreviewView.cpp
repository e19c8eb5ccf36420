#include "PreviewView.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPaintEvent>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>

namespace zq::app {

PreviewView::PreviewView(QWidget* parent) : QWidget(parent) {
    // Every pixel is painted: the picture and black around it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // The delivery thread wakes the GUI thread through an eventfd rather
    // than by posting Qt events: nothing is allocated on the delivery
    // thread, and the hand-over is a plain write and read.
    wake_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_.fd >= 0) {
        wakeNotifier_ = new QSocketNotifier(wake_.fd, QSocketNotifier::Read, this);
        connect(wakeNotifier_, &QSocketNotifier::activated, this, [this] {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(wake_.fd, &count, sizeof count);
            updateQueued_.store(false);
            update();
        });
    }
}

PreviewView::~PreviewView() {
    delete wakeNotifier_;  // before its descriptor closes
}

PreviewView::EventFd::~EventFd() {
    if (fd >= 0) ::close(fd);
}

void PreviewView::Wake() {
    if (wake_.fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.fd, &one, sizeof one);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            updateQueued_.store(false);
            update();
        },
        Qt::QueuedConnection);
}

void PreviewView::Present(std::unique_ptr<NV12Frame> frame) {
    if (!frame) return;
    presented_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(pendingMutex_);
        frame.swap(pending_);
    }
    if (frame) dropped_.fetch_add(1, std::memory_order_relaxed);
    frame.reset();  // the replaced frame is freed outside the lock
    // One wake-up at a time: the GUI thread takes whatever is newest when it
    // runs.
    if (!updateQueued_.exchange(true)) Wake();
}

PreviewView::Counters PreviewView::FrameCounters() const {
    return {presented_.load(), dropped_.load(), shown_.load()};
}

QRect PreviewView::FitRect(QSize picture, const QRect& area) {
    if (picture.isEmpty() || area.isEmpty()) return {};
    const double scale = std::min(double(area.width()) / picture.width(), double(area.height()) / picture.height());
    const int width = std::max(1, std::min(area.width(), int(std::lround(picture.width() * scale))));
    const int height = std::max(1, std::min(area.height(), int(std::lround(picture.height() * scale))));
    return {area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2, width, height};
}

void PreviewView::TakePendingFrame() {
    std::unique_ptr<NV12Frame> frame;
    {
        std::lock_guard guard(pendingMutex_);
        frame.swap(pending_);
    }
    if (!frame) return;
    current_ = std::move(frame);
    imageStale_ = true;
    unshown_ = true;
}

void PreviewView::RenderImage(const QSize& size) {
    if (image_.size() != size) image_ = QImage(size, QImage::Format_RGB32);
    if (image_.isNull() ||
        !renderer_.Render(*current_, size.width(), size.height(), image_.bits(), int(image_.bytesPerLine()))) {
        image_ = QImage();
    }
    imageStale_ = false;
}

// The raster backing store the widget paints into, when the picture can be
// converted straight into it: a 32-bit image, no scaling between the
// widget and the store, the whole picture due for repainting. This saves
// copying every frame from an image of our own into the store.
uchar* PreviewView::DirectTarget(QPainter& painter, const QRegion& dirty, qsizetype* bytesPerLine) const {
    QPaintEngine* engine = painter.paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    if (device == nullptr || device->devType() != QInternal::Image || !dirty.contains(pictureRect_)) return nullptr;
    auto* store = static_cast<QImage*>(device);
    const QTransform transform = painter.deviceTransform();
    const bool rgb32 = store->format() == QImage::Format_RGB32 || store->format() == QImage::Format_ARGB32_Premultiplied;
    if (!rgb32 || transform.type() > QTransform::TxTranslate || store->devicePixelRatio() != 1.0) return nullptr;
    const QRect target = pictureRect_.translated(int(transform.dx()), int(transform.dy()));
    if (!store->rect().contains(target)) return nullptr;
    *bytesPerLine = store->bytesPerLine();
    return store->bits() + target.y() * store->bytesPerLine() + target.x() * 4;
}

void PreviewView::paintEvent(QPaintEvent* event) {
    TakePendingFrame();
    QPainter painter(this);
    pictureRect_ = current_ ? FitRect(QSize(int(current_->width), int(current_->height)), rect()) : QRect();
    const QRegion border = QRegion(rect()).subtracted(pictureRect_);
    for (const QRect& band : border) painter.fillRect(band, Qt::black);
    if (pictureRect_.isEmpty()) return;

    bool drawn = false;
    qsizetype bytesPerLine = 0;
    if (uchar* target = DirectTarget(painter, event->region(), &bytesPerLine)) {
        painter.beginNativePainting();
        drawn = renderer_.Render(*current_, pictureRect_.width(), pictureRect_.height(), target, int(bytesPerLine));
        painter.endNativePainting();
        // The own image would be stale from now on.
        imageStale_ = true;
    }
    if (!drawn) {
        // Scaled once to the device pixels it covers, then drawn 1:1.
        const qreal ratio = devicePixelRatioF();
        const QSize pixels(int(std::lround(pictureRect_.width() * ratio)),
                           int(std::lround(pictureRect_.height() * ratio)));
        if (imageStale_ || image_.size() != pixels) RenderImage(pixels);
        if (image_.isNull()) {
            painter.fillRect(pictureRect_, Qt::black);
            return;
        }
        image_.setDevicePixelRatio(ratio);
        painter.drawImage(pictureRect_.topLeft(), image_);
    }
    if (unshown_) {
        unshown_ = false;
        shown_.fetch_add(1, std::memory_order_relaxed);
        shownSequence_.store(current_->sequence);
    }
}

}  // namespace zq::app
