#include "VirtualVideo.h"

#include <linux/videodev2.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "FrameOutput.h"
#include "VideoPattern.h"

namespace zq {
namespace virtual_video {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kCameraPixelFormat = V4L2_PIX_FMT_YUYV;
constexpr const char* kCameraFormatName = "YUYV 4:2:2";
constexpr int32_t kMaxOutputDimension = 8192;
constexpr ColourSpace kCameraColour{YuvMatrix::kBT709, YuvRange::kLimited};

struct CameraState {
    explicit CameraState(std::function<bool()> stillPresent) : present(std::move(stillPresent)) {}

    const std::function<bool()> present;
    std::mutex mutex;
    const void* lockOwner = nullptr;  // the open holding the configuration lock
    size_t formatIndex = 0;
    FrameDuration duration{1, 60};
    int streams = 0;  // running streams of all opens
    // Faults: no frames while stalled or without signal; the source's size
    // changed when the generation moves on.
    bool stalled = false;
    bool signal = true;
    uint64_t formatGeneration = 0;
};

// What a stream's worker reads of its camera before each frame.
struct CameraCondition {
    bool delivering;
    uint64_t formatGeneration;
    size_t formatIndex;
};

CameraCondition ConditionOf(CameraState& camera) {
    std::lock_guard lock(camera.mutex);
    return {!camera.stalled && camera.signal, camera.formatGeneration, camera.formatIndex};
}

// What a running stream's worker uses. Shared with the worker, so a device
// destroyed from its own handler leaves the worker something to finish on.
struct Stream {
    std::shared_ptr<CameraState> camera;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;          // under mutex
    std::atomic<bool> ended{false};  // the worker has left its loop
    VideoFrameHandler handler;
    FrameDuration period{1, 60};
    PatternRing ring;
    FrameOutput output;
    // The output asked for, kept for a source that changes its size.
    uint32_t outputFormat = 0;
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
    uint64_t formatGeneration = 0;  // of the format the ring and output were made for
};

// The ring and output stage for the camera's format `formatIndex`.
bool PrepareFor(Stream& s, size_t formatIndex) {
    const VideoFormat& format = VirtualVideoIO::CameraFormats()[formatIndex];
    const FrameLayout device{kCameraPixelFormat, format.width, format.height, format.width * 2};
    return s.ring.Prepare(format.width, format.height) &&
           s.output.Configure(device, kCameraColour, s.outputFormat, s.outputWidth, s.outputHeight);
}

std::chrono::nanoseconds FrameOffset(uint64_t frame, FrameDuration period) {
    using Wide = unsigned __int128;
    return std::chrono::nanoseconds(
        int64_t(Wide(frame) * period.numerator * 1'000'000'000u / period.denominator));
}

uint64_t FramesElapsed(std::chrono::nanoseconds elapsed, FrameDuration period) {
    using Wide = unsigned __int128;
    if (elapsed.count() <= 0) return 0;
    return uint64_t(Wide(uint64_t(elapsed.count())) * period.denominator /
                    (Wide(period.numerator) * 1'000'000'000u));
}

// The stream whose worker runs on this thread, if any: lets a handler stop
// its own stream without touching the thread object its owner writes.
thread_local const Stream* tStreamOfThisThread = nullptr;

// Frame n is due n periods after the start, so waits never add up to a
// drift. After a handler overran, the newest due frame comes at once and the
// ones in between are dropped.
void RunStream(std::shared_ptr<Stream> s) {
    pthread_setname_np(pthread_self(), "video.capture");
    tStreamOfThisThread = s.get();
    const Clock::time_point start = Clock::now();
    uint64_t frame = 0;
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++frame;
        if (s->wake.wait_until(lock, start + FrameOffset(frame, s->period), [&] { return s->stopping; })) break;
        lock.unlock();
        const bool present = s->camera->present();
        bool prepared = true;
        if (present) {
            const CameraCondition condition = ConditionOf(*s->camera);
            // A new source size: as a receiver's stream restarts on new timings.
            if (condition.formatGeneration != s->formatGeneration) {
                prepared = PrepareFor(*s, condition.formatIndex);
                s->formatGeneration = condition.formatGeneration;
            }
            if (prepared && condition.delivering) {
                const std::span<const uint8_t> bytes = s->ring.Next(frame);
                s->output.Deliver(bytes.data(), bytes.size(), s->handler);
            }
            const uint64_t due = FramesElapsed(Clock::now() - start, s->period);
            if (due > frame) frame = due - 1;
        }
        lock.lock();
        if (!present || !prepared) break;  // the device is gone: the stream ends
    }
    s->ended = true;
    lock.unlock();
    std::lock_guard camera(s->camera->mutex);
    --s->camera->streams;
}

constexpr FrameDuration kCameraDurations[] = {{1, 60}, {1001, 60000}, {1, 50}, {1, 30}, {1001, 30000}};

double Seconds(FrameDuration d) { return double(d.numerator) / double(d.denominator); }

// The camera's rate nearest to `asked`, as a webcam snaps to it.
FrameDuration NearestDuration(FrameDuration asked) {
    return *std::min_element(std::begin(kCameraDurations), std::end(kCameraDurations),
                             [&](FrameDuration a, FrameDuration b) {
                                 return std::abs(Seconds(a) - Seconds(asked)) < std::abs(Seconds(b) - Seconds(asked));
                             });
}

class VirtualVideoDevice final : public VideoDevice {
public:
    explicit VirtualVideoDevice(std::shared_ptr<CameraState> camera) : camera_(camera) {
        stream_->camera = std::move(camera);
    }
    ~VirtualVideoDevice() override {
        const bool fromHandler = OnOwnWorker();
        StopRunning();
        // Destroyed from its own handler: the worker ends on its own once the
        // handler returns.
        if (fromHandler) worker_.detach();
        UnlockForConfiguration();
    }
    VirtualVideoDevice(const VirtualVideoDevice&) = delete;
    VirtualVideoDevice& operator=(const VirtualVideoDevice&) = delete;

    std::vector<VideoFormat> Formats() override {
        if (!camera_->present()) return {};
        return VirtualVideoIO::CameraFormats();
    }

    VideoFormat ActiveFormat() override {
        if (!camera_->present()) return {};
        std::lock_guard lock(camera_->mutex);
        return VirtualVideoIO::CameraFormats()[camera_->formatIndex];
    }

    bool LockForConfiguration() override {
        if (!camera_->present()) return false;
        std::lock_guard lock(camera_->mutex);
        if (camera_->lockOwner != nullptr && camera_->lockOwner != this) return false;
        camera_->lockOwner = this;
        return true;
    }

    void UnlockForConfiguration() override {
        std::lock_guard lock(camera_->mutex);
        if (camera_->lockOwner == this) camera_->lockOwner = nullptr;
    }

    bool SetActiveFormat(const VideoFormat& format, FrameDuration duration) override {
        if (duration.numerator == 0 || duration.denominator == 0 || !camera_->present()) return false;
        const std::vector<VideoFormat>& formats = VirtualVideoIO::CameraFormats();
        const auto found = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& f) {
            return f.pixelFormat == format.pixelFormat && f.width == format.width && f.height == format.height;
        });
        std::lock_guard lock(camera_->mutex);
        // As a V4L2 device: busy while it streams.
        if (found == formats.end() || camera_->lockOwner != this || camera_->streams > 0) return false;
        camera_->formatIndex = size_t(found - formats.begin());
        camera_->duration = NearestDuration(duration);
        return true;
    }

    bool SetOutputSettings(uint32_t pixelFormat, int32_t width, int32_t height) override {
        if (IsRunning() || width < 0 || height < 0 || width > kMaxOutputDimension || height > kMaxOutputDimension) {
            return false;
        }
        const std::vector<uint32_t> available = VirtualVideoIO::OutputPixelFormats();
        if (pixelFormat != 0 && std::find(available.begin(), available.end(), pixelFormat) == available.end()) {
            return false;
        }
        outputFormat_ = pixelFormat;
        outputWidth_ = width;
        outputHeight_ = height;
        return true;
    }

    bool StartRunning(VideoFrameHandler handler) override try {
        if (OnOwnWorker()) return false;
        if (worker_.joinable()) {
            if (IsRunning() && !Stopping()) return false;
            worker_.join();
        }
        if (!camera_->present()) return false;
        size_t formatIndex = 0;
        {
            std::lock_guard lock(camera_->mutex);
            formatIndex = camera_->formatIndex;
            stream_->formatGeneration = camera_->formatGeneration;
            stream_->period = camera_->duration;
            ++camera_->streams;  // from now on the format stays, unless the source changes it
        }
        StreamCount counted(*camera_);
        stream_->outputFormat = outputFormat_;
        stream_->outputWidth = outputWidth_;
        stream_->outputHeight = outputHeight_;
        if (!PrepareFor(*stream_, formatIndex)) return false;
        stream_->handler = std::move(handler);
        stream_->stopping = false;
        stream_->ended = false;
        {
            // Held until worker_ is set: the worker's first step takes it, so
            // a handler that destroys the device sees the thread object whole.
            std::lock_guard lock(stream_->mutex);
            worker_ = std::thread(RunStream, stream_);
        }
        counted.Keep();  // the worker gives it back when it ends
        return true;
    } catch (const std::system_error&) {  // no thread for the stream
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }

    void StopRunning() override {
        const bool fromHandler = OnOwnWorker();
        if (!fromHandler && !worker_.joinable()) return;
        {
            std::lock_guard lock(stream_->mutex);
            stream_->stopping = true;
        }
        stream_->wake.notify_all();
        // From the handler: the worker stops once the handler returns.
        if (!fromHandler) worker_.join();
    }

    bool IsRunning() override { return worker_.joinable() && !stream_->ended; }

private:
    bool OnOwnWorker() const { return tStreamOfThisThread == stream_.get(); }
    bool Stopping() {
        std::lock_guard lock(stream_->mutex);
        return stream_->stopping;
    }
    // Gives back the stream count of a start that did not get going.
    class StreamCount {
    public:
        explicit StreamCount(CameraState& camera) : camera_(camera) {}
        ~StreamCount() {
            if (!kept_) {
                std::lock_guard lock(camera_.mutex);
                --camera_.streams;
            }
        }
        StreamCount(const StreamCount&) = delete;
        StreamCount& operator=(const StreamCount&) = delete;
        void Keep() { kept_ = true; }

    private:
        CameraState& camera_;
        bool kept_ = false;
    };

    const std::shared_ptr<CameraState> camera_;
    const std::shared_ptr<Stream> stream_ = std::make_shared<Stream>();
    std::thread worker_;
    uint32_t outputFormat_ = 0;
    int32_t outputWidth_ = 0;
    int32_t outputHeight_ = 0;
};

}  // namespace virtual_video

const std::vector<VideoFormat>& VirtualVideoIO::CameraFormats() {
    static const std::vector<VideoFormat> formats = [] {
        constexpr std::pair<int32_t, int32_t> kSizes[] = {{1920, 1080}, {1280, 720}, {720, 480}};
        std::vector<FrameRateRange> ranges;
        for (FrameDuration d : virtual_video::kCameraDurations) {
            const double rate = double(d.denominator) / double(d.numerator);
            ranges.push_back({rate, rate, d});
        }
        std::vector<VideoFormat> list;
        for (auto [width, height] : kSizes) {
            list.push_back({virtual_video::kCameraFormatName, virtual_video::kCameraPixelFormat, width, height, ranges});
        }
        return list;
    }();
    return formats;
}

std::vector<uint32_t> VirtualVideoIO::OutputPixelFormats() {
    return {V4L2_PIX_FMT_ABGR32, V4L2_PIX_FMT_ARGB32, V4L2_PIX_FMT_YUYV,
            V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_NV12,   V4L2_PIX_FMT_YUV420};
}

std::shared_ptr<virtual_video::CameraState> VirtualVideoIO::CameraFor(const VirtualMediaSource& source) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<virtual_video::CameraState>& camera = cameras_[source.uniqueID];
    // A device that was unplugged and came back starts afresh.
    if (!camera || !camera->present()) camera = std::make_shared<virtual_video::CameraState>(source.present);
    return camera;
}

bool VirtualVideoIO::ChangeCamera(const std::string& uniqueID,
                                  const std::function<bool(virtual_video::CameraState&)>& change) {
    std::shared_ptr<virtual_video::CameraState> camera;
    for (const VirtualMediaSource& source : sources_->Video()) {
        if (source.uniqueID == uniqueID) camera = CameraFor(source);
    }
    if (!camera) return false;
    std::lock_guard lock(camera->mutex);
    return change(*camera);
}

bool VirtualVideoIO::SetStalled(const std::string& uniqueID, bool stalled) {
    return ChangeCamera(uniqueID, [&](virtual_video::CameraState& camera) { return camera.stalled = stalled, true; });
}

bool VirtualVideoIO::SetSignal(const std::string& uniqueID, bool present) {
    return ChangeCamera(uniqueID, [&](virtual_video::CameraState& camera) { return camera.signal = present, true; });
}

bool VirtualVideoIO::ChangeSourceSize(const std::string& uniqueID, int32_t width, int32_t height) {
    const std::vector<VideoFormat>& formats = CameraFormats();
    const auto found = std::find_if(formats.begin(), formats.end(),
                                    [&](const VideoFormat& f) { return f.width == width && f.height == height; });
    if (found == formats.end()) return false;
    return ChangeCamera(uniqueID, [&](virtual_video::CameraState& camera) {
        camera.formatIndex = size_t(found - formats.begin());
        ++camera.formatGeneration;
        return true;
    });
}

std::unique_ptr<VideoDevice> VirtualVideoIO::OpenDevice(const std::string& uniqueID) try {
    for (const VirtualMediaSource& source : sources_->Video()) {
        if (source.uniqueID == uniqueID) return std::make_unique<virtual_video::VirtualVideoDevice>(CameraFor(source));
    }
    return nullptr;
} catch (const std::bad_alloc&) {
    return nullptr;
}

}  // namespace zq
