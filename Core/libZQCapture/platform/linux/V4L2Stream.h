// One running capture of a V4L2 node: mmap buffers, the output stage, and a
// worker thread ("video.capture") that polls the node and a wake event and
// hands the newest frame to the handler.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "FrameOutput.h"
#include "PosixHandles.h"
#include "VideoDeviceIO.h"

namespace zq {

// What the frames are to become: pixel format (0: the device's) and size
// (0: the device's).
struct OutputRequest {
    uint32_t pixelFormat = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The mapped buffers of one REQBUFS round. Destroying it unmaps them and
// frees them in the driver (REQBUFS 0), which needs the stream off.
class V4L2BufferSet {
public:
    // REQBUFS(count, MMAP), then QUERYBUF and mmap of each buffer. Null,
    // with nothing left allocated, when a step fails.
    static std::unique_ptr<V4L2BufferSet> Allocate(int fd, uint32_t count);
    ~V4L2BufferSet();
    V4L2BufferSet(const V4L2BufferSet&) = delete;
    V4L2BufferSet& operator=(const V4L2BufferSet&) = delete;

    uint32_t size() const { return static_cast<uint32_t>(mappings_.size()); }
    const Mapping& at(uint32_t index) const { return mappings_[index]; }
    // QBUF; the errno of a failure.
    int Queue(uint32_t index) const;
    int QueueAll() const;

private:
    explicit V4L2BufferSet(int fd) : fd_(fd) {}

    int fd_;
    std::vector<Mapping> mappings_;
};

class V4L2Stream {
public:
    // Configures the output stage from the node's format (switching the
    // node to a format the output can convert when it must), allocates and
    // queues the buffers, subscribes to source changes of the current
    // input, streams on and starts the worker. Null, with nothing left
    // running, mapped or allocated, when a step fails.
    static std::unique_ptr<V4L2Stream> Start(int fd, OutputRequest request, VideoFrameHandler handler);
    // Stops the worker, streams off and frees the buffers; the handler runs
    // no more once this returns. Not to be destroyed from the handler (the
    // worker cannot join itself).
    ~V4L2Stream();
    V4L2Stream(const V4L2Stream&) = delete;
    V4L2Stream& operator=(const V4L2Stream&) = delete;

    // False once the worker has ended by itself (the device went away or
    // could not be restarted).
    bool Running() const { return !ended_.load(); }

private:
    enum class Step { kContinue, kRestart, kEnd };

    V4L2Stream(int fd, OutputRequest request, VideoFrameHandler handler);
    bool ConfigureOutput();
    bool StreamOn();
    void StreamOff();
    void SubscribeSourceChanges();

    void Run();
    void Loop();
    Step OnReady(short events);
    Step OnEvents();
    Step OnSourceChange();
    Step DrainAndDeliver();
    Step Requeue(uint32_t index);
    bool Restart(const std::optional<v4l2_dv_timings>& timings);

    const int fd_;
    const OutputRequest request_;
    const VideoFrameHandler handler_;
    WakeEvent wake_;
    FrameOutput output_;
    v4l2_pix_format deviceFormat_{};
    std::optional<v4l2_dv_timings> timings_;  // the timings streamed with
    std::unique_ptr<V4L2BufferSet> buffers_;
    bool subscribed_ = false;
    bool signalLost_ = false;  // frames are not to be trusted
    int failedRestarts_ = 0;   // error restarts since the last good frame
    uint32_t restarts_ = 0;
    std::atomic<bool> ended_{false};
    std::thread worker_;
};

}  // namespace zq
