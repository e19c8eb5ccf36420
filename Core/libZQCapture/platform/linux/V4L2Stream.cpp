/*
 * Streams video from a V4L2 capture node through memory-mapped buffers and hands converted frames
 * to a handler. Start sets up the format, buffers, events and streaming in that order, then
 * launches a worker that polls the device together with a wake descriptor. The worker's steps
 * report whether to go on, rebuild the stream or end it; a rebuild repeats the setup after tearing
 * the old buffers down. The destructor wakes and joins the worker before it releases what the
 * worker uses. The device descriptor must stay open until then, because the destructor still
 * issues ioctls on it.
 */
#include "V4L2Stream.h"

#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "FrameConverter.h"
#include "V4L2FormatRules.h"
#include "V4L2Formats.h"
#include "V4L2Ioctl.h"

namespace zq {
namespace {

// The number asked for; the driver may grant another, so later code goes by the size of the set.
constexpr uint32_t kBufferCount = 4;
constexpr int kPollTimeoutMs = 500;
constexpr int kMaxEventsPerWake = 32;
// Restarts after errors that may follow one another without a good frame between them. The ninth
// such request ends the stream.
constexpr int kMaxFailedRestarts = 8;
// Buffers given back during a drain can fill again at once, so the drain needs a bound: 4 buffers
// allow 16 rounds per wake.
constexpr uint32_t kDrainRoundsPerBuffer = 4;

// In turn: no signal, a signal that cannot be locked, and one outside what the hardware supports.
bool SignalLost(int error) { return error == ENOLINK || error == ENOLCK || error == ERANGE; }

// Asking for 0 accepts whatever the device delivers, and an identical format needs no converter.
bool OutputCanTake(uint32_t devicePixelFormat, uint32_t asked) {
    return asked == 0 || asked == devicePixelFormat || CanConvert(devicePixelFormat, asked);
}

// Type and memory have to match those given to VIDIOC_REQBUFS. For VIDIOC_DQBUF the index is an
// output, so the default will do.
v4l2_buffer CaptureBuffer(uint32_t index = 0) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    return buffer;
}

// A request for zero buffers frees those allocated. The result is ignored, as this is cleanup.
void ReleaseDriverBuffers(int fd) {
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    V4L2Call(fd, VIDIOC_REQBUFS, &none);
}

// S_FMT to `pixelFormat` at the size the device has; the answer read back.
std::optional<v4l2_pix_format> SwitchPixelFormat(int fd, v4l2_format format, uint32_t pixelFormat) {
    format.fmt.pix.pixelformat = pixelFormat;
    // The old row and image sizes belong to the previous pixel format; zeros let the driver choose
    // new ones.
    format.fmt.pix.bytesperline = 0;
    format.fmt.pix.sizeimage = 0;
    if (V4L2Call(fd, VIDIOC_S_FMT, &format) != 0) return std::nullopt;
    const auto answered = GetCaptureFormat(fd);
    if (!answered) return std::nullopt;
    return answered->fmt.pix;
}

FrameLayout LayoutOf(const v4l2_pix_format& format) {
    return {format.pixelformat, static_cast<int32_t>(format.width), static_cast<int32_t>(format.height),
            static_cast<int32_t>(format.bytesperline)};
}

}  // namespace

// The set exists before the first ioctl, so an early return unwinds through its destructor,
// including a partly mapped set. For a count of 4, a grant of 1 to 16 buffers is accepted.
std::unique_ptr<V4L2BufferSet> V4L2BufferSet::Allocate(int fd, uint32_t count) {
    std::unique_ptr<V4L2BufferSet> set(new (std::nothrow) V4L2BufferSet(fd));
    if (!set) return nullptr;
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (V4L2Call(fd, VIDIOC_REQBUFS, &request) != 0) return nullptr;
    // From here the destructor frees what the driver allocated.
    if (request.count == 0 || request.count > count * 4) return nullptr;
    // Reserved before the first mmap, so that growing the vector cannot throw with a fresh mapping
    // not yet owned by it.
    set->mappings_.reserve(request.count);
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer = CaptureBuffer(index);
        if (V4L2Call(fd, VIDIOC_QUERYBUF, &buffer) != 0 || buffer.length == 0) return nullptr;
        void* address = ::mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
        if (address == MAP_FAILED) return nullptr;
        set->mappings_.emplace_back(address, buffer.length);
    }
    return set;
}

V4L2BufferSet::~V4L2BufferSet() {
    // Mapped buffers are in use: the driver frees none of them until unmapped.
    mappings_.clear();
    ReleaseDriverBuffers(fd_);
}

// Once queued, the buffer belongs to the driver and its contents must not be read until it is
// dequeued again.
int V4L2BufferSet::Queue(uint32_t index) const {
    v4l2_buffer buffer = CaptureBuffer(index);
    return V4L2Call(fd_, VIDIOC_QBUF, &buffer);
}

// Stops at the first failure with the remaining buffers unqueued; Start and Restart then give up
// on the stream.
int V4L2BufferSet::QueueAll() const {
    for (uint32_t index = 0; index < size(); ++index) {
        if (int error = Queue(index); error != 0) return error;
    }
    return 0;
}

V4L2Stream::V4L2Stream(int fd, OutputRequest request, VideoFrameHandler handler)
    : fd_(fd), request_(request), handler_(std::move(handler)) {}

std::unique_ptr<V4L2Stream> V4L2Stream::Start(int fd, OutputRequest request, VideoFrameHandler handler) {
    std::unique_ptr<V4L2Stream> stream;
    try {
        stream.reset(new V4L2Stream(fd, request, std::move(handler)));
        if (!stream->wake_.valid()) return nullptr;
        // Kept as the reference for later source changes. A device without DV timings leaves
        // timings_ empty.
        v4l2_dv_timings timings{};
        if (V4L2Call(fd, VIDIOC_G_DV_TIMINGS, &timings) == 0) stream->timings_ = timings;
        if (!stream->ConfigureOutput()) return nullptr;
        stream->buffers_ = V4L2BufferSet::Allocate(fd, kBufferCount);
        if (!stream->buffers_ || stream->buffers_->QueueAll() != 0) {
            stream->buffers_.reset();
            return nullptr;
        }
        // Subscribed before streaming starts, so that a change just after STREAMON already raises
        // an event.
        stream->SubscribeSourceChanges();
        if (!stream->StreamOn()) return nullptr;
        // Started last, so the worker finds format, buffers and timings in place. The raw pointer
        // stays valid because the destructor joins the thread.
        stream->worker_ = std::thread([raw = stream.get()] { raw->Run(); });
        ::pthread_setname_np(stream->worker_.native_handle(), "video.capture");
    } catch (const std::bad_alloc&) {
        return nullptr;  // the destructor undoes what was set up
    } catch (const std::system_error&) {
        return nullptr;
    }
    return stream;
}

// The join waits for a running handler call to return, so the stream must not be destroyed from
// inside its own handler. After a failed Start there may be no thread, and just the remaining
// steps run.
V4L2Stream::~V4L2Stream() {
    if (worker_.joinable()) {
        wake_.Signal();
        worker_.join();
    }
    StreamOff();
    buffers_.reset();
    if (subscribed_) {
        v4l2_event_subscription all{};
        all.type = V4L2_EVENT_ALL;
        V4L2Call(fd_, VIDIOC_UNSUBSCRIBE_EVENT, &all);
    }
}

// The output stage takes the device's real layout (drivers pad rows) and the
// colour its format states. A device format the output cannot convert to the
// asked one is switched, at the same size, to one it can.
bool V4L2Stream::ConfigureOutput() {
    const auto current = GetCaptureFormat(fd_);
    if (!current) return false;
    v4l2_pix_format format = current->fmt.pix;
    if (!OutputCanTake(format.pixelformat, request_.pixelFormat)) {
        std::vector<uint32_t> offered;
        for (const auto& pixel : EnumeratePixelFormats(fd_)) offered.push_back(pixel.code);
        const auto target = ConvertibleDeviceFormat(
            offered, [&](uint32_t code) { return OutputCanTake(code, request_.pixelFormat); });
        if (!target) return false;
        // Drivers may refuse a format change while buffers are allocated, so ConfigureOutput runs
        // before Allocate in Start and after the old set is freed in Restart.
        const auto switched = SwitchPixelFormat(fd_, *current, *target);
        // A driver may adjust the request and answer with another format, so the answer is checked
        // again.
        if (!switched || !OutputCanTake(switched->pixelformat, request_.pixelFormat)) return false;
        format = *switched;
    }
    if (!output_.Configure(LayoutOf(format), ColourOfFormat(format), request_.pixelFormat, request_.width,
                           request_.height))
        return false;
    // The reference OnSourceChange compares with on devices without DV timings.
    deviceFormat_ = format;
    return true;
}

bool V4L2Stream::StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return V4L2Call(fd_, VIDIOC_STREAMON, &type) == 0;
}

// STREAMOFF also takes back the queued buffers, so it comes before unmapping. The result is
// ignored, since cleanup may call this when streaming never began.
void V4L2Stream::StreamOff() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    V4L2Call(fd_, VIDIOC_STREAMOFF, &type);
}

// Source changes are raised per input: the event id is the input's number.
void V4L2Stream::SubscribeSourceChanges() {
    int input = 0;
    if (V4L2Call(fd_, VIDIOC_G_INPUT, &input) != 0) input = 0;
    v4l2_event_subscription subscription{};
    subscription.type = V4L2_EVENT_SOURCE_CHANGE;
    subscription.id = static_cast<uint32_t>(input);
    // A refused subscription is no error: the stream runs on without source-change events.
    subscribed_ = V4L2Call(fd_, VIDIOC_SUBSCRIBE_EVENT, &subscription) == 0;
}

void V4L2Stream::Run() {
    try {
        Loop();
    } catch (...) {
        // Nothing may leave the worker; a failure ends the stream.
    }
    ended_ = true;
}

void V4L2Stream::Loop() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN | POLLPRI, 0}, {wake_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        // The wake descriptor is looked at before the device, so a stop wins over waiting frames.
        if (ready < 0 || fds[1].revents != 0) return;
        if (ready == 0) continue;
        const Step step = OnReady(fds[0].revents);
        if (step == Step::kEnd) return;
        // The counter is tested first, so no restart is tried once the limit is passed. With
        // nullopt the restart leaves the DV timings alone.
        if (step == Step::kRestart && (++failedRestarts_ > kMaxFailedRestarts || !Restart(std::nullopt))) return;
    }
}

V4L2Stream::Step V4L2Stream::OnReady(short events) {
    if ((events & (POLLHUP | POLLNVAL)) != 0) return Step::kEnd;  // the device is gone
    if ((events & POLLPRI) != 0) {
        // OnEvents returns kContinue both when nothing changed and after a successful restart; the
        // counter tells the two apart.
        const uint32_t streamed = restarts_;
        if (const Step step = OnEvents(); step != Step::kContinue) return step;
        if (restarts_ != streamed) return Step::kContinue;  // the other flags were of the old stream
    }
    if ((events & POLLERR) != 0) return Step::kRestart;
    if ((events & POLLIN) != 0) return DrainAndDeliver();
    return Step::kContinue;
}

// Several queued changes lead to one OnSourceChange, which reads the present state anyway. Events
// beyond the bound wait for the next wake.
V4L2Stream::Step V4L2Stream::OnEvents() {
    bool sourceChanged = false;
    for (int i = 0; i < kMaxEventsPerWake; ++i) {
        v4l2_event event{};
        const int error = V4L2Call(fd_, VIDIOC_DQEVENT, &event);
        if (error == ENODEV) return Step::kEnd;
        if (error != 0) break;
        if (event.type == V4L2_EVENT_SOURCE_CHANGE) sourceChanged = true;
        // Stops without asking for an event that is not there.
        if (event.pending == 0) break;
    }
    return sourceChanged ? OnSourceChange() : Step::kContinue;
}

// A lost signal keeps the stream (frames go on arriving, untrusted); the
// same timings are no change; new timings restart the stream with them. A
// device without DV timings restarts when its format changed.
V4L2Stream::Step V4L2Stream::OnSourceChange() {
    v4l2_dv_timings detected{};
    const int error = V4L2Call(fd_, VIDIOC_QUERY_DV_TIMINGS, &detected);
    if (error == ENODEV) return Step::kEnd;
    if (SignalLost(error)) {
        signalLost_ = true;
        return Step::kContinue;
    }
    if (error == 0) {
        // Timings equal to the applied ones also mean that a lost signal has returned, so delivery
        // resumes without a restart.
        if (timings_ && SameDvTimings(*timings_, detected)) {
            signalLost_ = false;
            return Step::kContinue;
        }
        return Restart(detected) ? Step::kContinue : Step::kEnd;
    }
    // Other errors, as from a device without DV timings, lead to comparing formats. The row size
    // counts too, because the output was configured with it.
    const auto current = GetCaptureFormat(fd_);
    if (!current) return Step::kContinue;
    const v4l2_pix_format& now = current->fmt.pix;
    const bool changed = now.pixelformat != deviceFormat_.pixelformat || now.width != deviceFormat_.width ||
                         now.height != deviceFormat_.height || now.bytesperline != deviceFormat_.bytesperline;
    if (!changed) return Step::kContinue;
    return Restart(std::nullopt) ? Step::kContinue : Step::kEnd;
}

// A buffer the driver will not take back would leave the queue one short, so the failure asks for
// a restart unless the device is gone.
V4L2Stream::Step V4L2Stream::Requeue(uint32_t index) {
    const int error = buffers_->Queue(index);
    if (error == 0) return Step::kContinue;
    return error == ENODEV ? Step::kEnd : Step::kRestart;
}

// Takes every finished buffer, gives the others back at once and delivers
// only the newest: frames that came while the handler ran are dropped.
V4L2Stream::Step V4L2Stream::DrainAndDeliver() {
    // If A, B and C are finished, A is requeued when B arrives, B when C arrives, and C is
    // delivered.
    std::optional<v4l2_buffer> newest;
    const uint32_t maxRounds = buffers_->size() * kDrainRoundsPerBuffer;
    for (uint32_t round = 0; round < maxRounds; ++round) {
        v4l2_buffer buffer = CaptureBuffer();
        const int error = V4L2Call(fd_, VIDIOC_DQBUF, &buffer);
        // The drain ends here when the queue is empty, which needs a non-blocking descriptor; a
        // blocking one would wait in VIDIOC_DQBUF.
        if (error == EAGAIN) break;
        if (error == ENODEV) return Step::kEnd;
        if (error != 0) return Step::kRestart;
        if (buffer.index >= buffers_->size()) continue;
        if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
            if (const Step step = Requeue(buffer.index); step != Step::kContinue) return step;
            continue;
        }
        if (newest) {
            // On failure the newer buffer stays unqueued, which is harmless to a restart because
            // it frees the whole set.
            if (const Step step = Requeue(newest->index); step != Step::kContinue) return step;
        }
        newest = buffer;
    }
    if (!newest) return Step::kContinue;
    // A good frame proves the stream works, even if it is withheld because the signal is lost.
    failedRestarts_ = 0;
    if (!signalLost_ && handler_) {
        const Mapping& mapping = buffers_->at(newest->index);
        // A driver that reports 0 bytes used gets the full buffer length; the cap below keeps the
        // read inside the mapping.
        const size_t used = newest->bytesused != 0 ? newest->bytesused : newest->length;
        output_.Deliver(mapping.data(), std::min(used, mapping.length()), handler_);
    }
    // Requeued after delivery, so the driver cannot overwrite the frame while the output reads it.
    return Requeue(newest->index);
}

// STREAMOFF, unmap and free, apply new timings, reconfigure the output for
// the format they give, then allocate, queue and stream again.
bool V4L2Stream::Restart(const std::optional<v4l2_dv_timings>& timings) {
    // On false the stream may have no buffers, so the callers end it and never return to polling.
    ++restarts_;
    StreamOff();
    buffers_.reset();
    if (timings) {
        // The ioctl may write adjusted values into its argument, so it works on a copy. timings_
        // keeps the detected values, which a later query of the same signal should match.
        v4l2_dv_timings applied = *timings;
        // If the driver refuses the timings, the old reference stays and the restart goes on with
        // the format the device reports.
        if (V4L2Call(fd_, VIDIOC_S_DV_TIMINGS, &applied) == 0) {
            timings_ = *timings;
            signalLost_ = false;
        }
    }
    if (!ConfigureOutput()) return false;
    buffers_ = V4L2BufferSet::Allocate(fd_, kBufferCount);
    if (!buffers_ || buffers_->QueueAll() != 0) return false;
    return StreamOn();
}

}  // namespace zq
