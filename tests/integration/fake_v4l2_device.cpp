/*
 * Answers V4L2 ioctls from an in-memory model, so capture code can run against emulated video
 * nodes without hardware. The bed registers sysfs records and connects one ioctl handler per node;
 * each call is copied from the caller, recorded, answered by rewriting the copy, and copied back
 * on success. Frames go by another path: a dequeue writes the bytes into the node's backing file,
 * where the caller's mapping finds them. Model state is shared between test threads and the
 * handler thread, and one mutex per node guards it. A replacement poll() adds the priority
 * readiness that a plain file cannot signal.
 */
#include "fake_v4l2_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace zq::testing {
namespace {

// Buffer offsets are rounded up to this, because mmap accepts only page-aligned file offsets.
constexpr uint32_t kPageBytes = 4096;
// REQBUFS lowers larger counts to this and reports the lowered count to the caller.
constexpr uint32_t kMaxBuffers = 8;
constexpr unsigned kVideoMajor = 81;

// Requests are compared as 32 bits, so a code that was sign-extended on its way through a wider
// type still matches. It is constexpr because the case labels below need constants.
constexpr uint32_t Request(unsigned long request) { return static_cast<uint32_t>(request); }

// Fills a fixed-size text field and always leaves a terminator: at most N - 1 bytes are copied
// over a zeroed field, so a 32-byte card name keeps 31 characters of a longer text.
template <size_t N>
void CopyText(uint8_t (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Bytes per pixel along one row of the first plane, which is what bytesperline measures. Planar
// 4:2:0 formats therefore count 1 here, and ImageBytes adds their chroma.
uint32_t BytesPerPixel(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return 3;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_ARGB32:
        return 4;
    default:
        return 1;  // NV12, YUV420 (plane 0), compressed
    }
}

// The 4:2:0 formats carry half as many chroma bytes as luma bytes: 640 bytes per row by 480 rows
// gives 307200 * 3 / 2 = 460800. Multiplying before dividing keeps the halves exact.
uint32_t ImageBytes(uint32_t pixelFormat, uint32_t bytesPerRow, uint32_t height) {
    if (pixelFormat == V4L2_PIX_FMT_NV12 || pixelFormat == V4L2_PIX_FMT_YUV420) return bytesPerRow * height * 3 / 2;
    return bytesPerRow * height;
}

const FakeFormat* FindFormat(const FakeV4L2State& state, uint32_t pixelFormat) {
    for (const auto& format : state.formats)
        if (format.pixelFormat == pixelFormat) return &format;
    return nullptr;
}

// The entry an enumeration answers at `index`; endless lists wrap around.
template <typename List>
const typename List::value_type* Entry(const List& list, uint32_t index, bool endless) {
    // Must come before the modulo, which would divide by zero on an empty list. With three
    // entries, index 7 answers entry 1 if the list is endless and nothing if it is not.
    if (list.empty()) return nullptr;
    if (endless) return &list[index % list.size()];
    return index < list.size() ? &list[index] : nullptr;
}

// Picks the size a driver would grant for a request: the nearest discrete size if there are any,
// else the request clamped to the stepwise range, else the current size.
std::pair<uint32_t, uint32_t> SnapSize(const FakeFormat& format, uint32_t width, uint32_t height,
                                       std::pair<uint32_t, uint32_t> current) {
    if (!format.sizes.empty()) {
        auto distance = [&](const std::pair<uint32_t, uint32_t>& size) {
            // Widening to signed 64 bits keeps the differences from wrapping below zero. For
            // 1000x600, 640x480 is 360 + 120 = 480 away and 1280x720 is 280 + 120 = 400 away, so
            // the larger one wins; on a tie the earlier entry does.
            return std::abs(static_cast<int64_t>(size.first) - width) + std::abs(static_cast<int64_t>(size.second) - height);
        };
        return *std::min_element(format.sizes.begin(), format.sizes.end(),
                                 [&](const auto& a, const auto& b) { return distance(a) < distance(b); });
    }
    if (format.stepwise) {
        return {std::clamp(width, format.stepwise->min_width, format.stepwise->max_width),
                std::clamp(height, format.stepwise->min_height, format.stepwise->max_height)};
    }
    return current;  // a receiver keeps the size of the signal
}

// Rewrites the request into what the model grants, without touching the state, so TRY_FMT and
// S_FMT can share it. An unknown pixel format falls back to the first listed one; with no formats
// at all the current format is the answer.
void ApplyFormat(FakeV4L2State& state, v4l2_pix_format& asked) {
    const FakeFormat* format = FindFormat(state, asked.pixelformat);
    if (format == nullptr && !state.formats.empty()) format = &state.formats.front();
    if (format == nullptr) {
        asked = state.format;
        return;
    }
    const auto [width, height] = SnapSize(*format, asked.width, asked.height, {state.format.width, state.format.height});
    // Starting from the current format keeps the fields that are not negotiated here, such as
    // field and colorspace, at the model's values instead of the caller's.
    v4l2_pix_format result = state.format;
    result.pixelformat = format->pixelFormat;
    result.width = width;
    result.height = height;
    // The caller may ask for longer rows but not shorter ones. YUYV at width 640 with a pad of 64
    // needs 1344 bytes: a request of 0 yields 1344, a request of 2048 stays 2048.
    result.bytesperline = std::max(asked.bytesperline, width * BytesPerPixel(format->pixelFormat) + state.minBytesPerRowPad);
    result.sizeimage = ImageBytes(format->pixelFormat, result.bytesperline, height);
    asked = result;
}

// A frame's bytes row by row: pixels, then the row's padding.
std::vector<uint8_t> FrameBytes(const FakeFrame& frame, const v4l2_pix_format& format, uint32_t used) {
    std::vector<uint8_t> bytes(used, frame.fill);
    // Without a pattern or a pad value, pixels and padding hold the same byte, and the buffer is
    // already filled with it.
    if (frame.pattern.empty() && !frame.padFill) return bytes;
    const uint32_t pixelBytes = format.width * BytesPerPixel(format.pixelformat);
    // A bytesperline of 0 would never advance the offset, hence the guard. Both loops also stop at
    // `used`, so a short frame may end in the middle of a row.
    for (uint32_t row = 0; format.bytesperline != 0 && row * format.bytesperline < used; ++row) {
        for (uint32_t i = 0; i < format.bytesperline && row * format.bytesperline + i < used; ++i) {
            uint8_t& byte = bytes[row * format.bytesperline + i];
            // With YUYV at width 2 and 6 bytes per row, bytes 0 to 3 are pixels and 4 to 5 are
            // padding. The pattern is indexed from the start of the row, so it restarts on each
            // row.
            if (i >= pixelBytes) {
                byte = frame.padFill.value_or(frame.fill);
            } else if (!frame.pattern.empty()) {
                byte = frame.pattern[i % frame.pattern.size()];
            }
        }
    }
    return bytes;
}

// The kernel queues only events of a subscribed type and id.
bool Subscribed(const FakeV4L2State& state, const v4l2_event& event) {
    return std::any_of(state.subscriptions.begin(), state.subscriptions.end(),
                       [&](const v4l2_event_subscription& s) { return s.type == event.type && s.id == event.id; });
}

// The node whose pending events make poll() report POLLPRI; see
// RaisePriorityForEventsOf.
std::atomic<FakeV4L2Node*> eventSource{nullptr};

// Frames per second from an interval: 1/30 gives 30. A zero numerator counts as rate 0 rather than
// dividing by zero.
double Rate(const v4l2_fract& interval) {
    return interval.numerator == 0 ? 0 : static_cast<double>(interval.denominator) / interval.numerator;
}

}  // namespace

// Only the pointer is stored, without taking ownership. It is atomic because poll() may read it on
// another thread.
void RaisePriorityForEventsOf(FakeV4L2Node* node) { eventSource = node; }

// Compares device and inode instead of paths, so it recognises a descriptor however the file was
// opened. If the backing file is not open, fstat fails on -1 and the answer is false.
bool FakeV4L2Node::IsNode(int fd) const {
    struct stat opened {};
    struct stat backing {};
    return ::fstat(fd, &opened) == 0 && ::fstat(backingFd_, &backing) == 0 && opened.st_dev == backing.st_dev &&
           opened.st_ino == backing.st_ino;
}

bool FakeV4L2Node::HasPendingEvents() const {
    std::lock_guard lock(mutex_);
    // An injected DQEVENT error counts as pending too, so a caller waiting in poll() wakes up and
    // runs into it.
    return state_.dequeueEventError != 0 ||
           std::any_of(state_.events.begin(), state_.events.end(),
                       [&](const v4l2_event& event) { return Subscribed(state_, event); });
}

FakeV4L2State YuyvCamera(uint32_t width, uint32_t height) {
    FakeV4L2State state;
    FakeFormat yuyv;
    yuyv.sizes = {{width, height}};
    yuyv.intervals = {{1, 30}};
    state.formats = {yuyv};
    state.format.pixelformat = V4L2_PIX_FMT_YUYV;
    state.format.width = width;
    state.format.height = height;
    state.format.field = V4L2_FIELD_NONE;
    // These two values must agree with what ApplyFormat computes for YUYV without padding: 640x480
    // gives 1280 bytes per row and 614400 bytes per image.
    state.format.bytesperline = width * 2;
    state.format.sizeimage = width * 2 * height;
    state.format.colorspace = V4L2_COLORSPACE_SRGB;
    return state;
}

// devnode_ is built from config_.name and not from the parameter, which has been moved from by
// then. This relies on config_ being declared before devnode_.
FakeV4L2Node::FakeV4L2Node(FakeNodeConfig config, std::string backingFile)
    : config_(std::move(config)), devnode_("/dev/" + config_.name), backingFile_(std::move(backingFile)) {}

// The mutex is not recursive, so `change` must not call State(), Requests() or other locking
// members of the same node; that would deadlock.
void FakeV4L2Node::Change(const std::function<void(FakeV4L2State&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
}

// Returns a copy, so the caller can inspect it without the lock while the handler goes on changing
// the model.
FakeV4L2State FakeV4L2Node::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<RecordedRequest> FakeV4L2Node::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Counts failed calls as well as successful ones, since a call is recorded before it is answered.
// Calls whose argument could not be read are not in the record.
size_t FakeV4L2Node::CountOf(unsigned long request) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto& call) { return call.request == Request(request); }));
}

// Bridges the C signal callback to the member function. `self` is the raw pointer connected in
// AddNode, so the node must outlive the connection.
gboolean FakeV4L2Node::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<FakeV4L2Node*>(self)->HandleIoctl(client);
}

gboolean FakeV4L2Node::HandleIoctl(UMockdevIoctlClient* client) {
    const auto request = static_cast<uint32_t>(umockdev_ioctl_client_get_request(client));
    // The request code itself encodes the size of its argument. Size 0 means there is no payload:
    // `block` stays null and nothing is copied in either direction.
    const size_t size = _IOC_SIZE(request);
    UMockdevIoctlData* block = nullptr;
    std::vector<uint8_t> argument(size);
    if (size != 0) {
        GError* error = nullptr;
        block = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
        if (block == nullptr) {
            g_clear_error(&error);
            // The argument's memory could not be resolved, so the call fails the way a kernel copy
            // from a bad address does. It returns before the call is recorded.
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        std::memcpy(argument.data(), block->data, size);
    }
    int status = ENOTTY;
    {
        std::lock_guard lock(mutex_);
        // Recorded before answering, because Answer overwrites `argument` in place and the record
        // must hold what the caller passed.
        requests_.push_back({request, argument});
        // An injected failure bypasses the model altogether, so a failing STREAMON, for example,
        // leaves `streaming` as it was.
        if (auto failure = state_.failures.find(request); failure != state_.failures.end()) {
            status = failure->second;
        } else {
            status = Answer(request, argument.data());
        }
    }
    // _IOC_READ is named from the caller's side: the driver writes and the caller reads. On
    // failure nothing is copied back, so the caller's struct keeps its contents even if the answer
    // had begun to change the copy.
    if (status == 0 && block != nullptr && (_IOC_DIR(request) & _IOC_READ) != 0)
        umockdev_ioctl_data_update(block, 0, argument.data(), static_cast<gint>(size));
    if (block != nullptr) g_object_unref(block);
    umockdev_ioctl_client_complete(client, status == 0 ? 0 : -1, status);
    return TRUE;
}

// Runs with mutex_ held by HandleIoctl and must not lock it again. Returns 0 or an errno, and
// changes `argument` in place; its buffer is as large as the request code says.
int FakeV4L2Node::Answer(uint32_t request, void* argument) {
    FakeV4L2State& s = state_;
    switch (request) {
    case Request(VIDIOC_QUERYCAP): {
        auto& caps = *static_cast<v4l2_capability*>(argument);
        caps = {};
        CopyText(caps.driver, "vivid");
        // Copied without a terminator, so a full 32-byte card leaves none in the field. A shorter
        // one is followed by the zeros from the reset above.
        if (config_.rawCard) {
            std::memcpy(caps.card, config_.rawCard->data(), std::min(config_.rawCard->size(), sizeof(caps.card)));
        } else {
            CopyText(caps.card, config_.card);
        }
        CopyText(caps.bus_info, config_.busInfo);
        caps.version = 0x060100;
        caps.device_caps = config_.deviceCaps;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in; without it, callers
        // are meant to ignore that field.
        caps.capabilities = config_.deviceCaps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case Request(VIDIOC_ENUM_FMT): {
        auto& desc = *static_cast<v4l2_fmtdesc*>(argument);
        const FakeFormat* format = Entry(s.formats, desc.index, s.endlessLists);
        // EINVAL is how an enumeration ends. With endlessLists and at least one format it never
        // comes for the capture type, so only a caller with its own limit stops.
        if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || format == nullptr) return EINVAL;
        desc.pixelformat = format->pixelFormat;
        CopyText(desc.description, format->description);
        return 0;
    }
    case Request(VIDIOC_ENUM_FRAMESIZES): {
        auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
        const FakeFormat* format = FindFormat(s, size.pixel_format);
        if (format == nullptr) return EINVAL;
        if (const auto* discrete = Entry(format->sizes, size.index, s.endlessLists)) {
            size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size.discrete = {discrete->first, discrete->second};
            return 0;
        }
        // A range is a single entry, so only index 0 answers it unless lists are endless. It is
        // reached only when no discrete size matched the index.
        if (format->stepwise && (size.index == 0 || s.endlessLists)) {
            size.type = format->continuous ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
            size.stepwise = *format->stepwise;
            return 0;
        }
        return EINVAL;
    }
    case Request(VIDIOC_ENUM_FRAMEINTERVALS): {
        auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
        const FakeFormat* format = FindFormat(s, interval.pixel_format);
        if (format == nullptr) return EINVAL;
        // Intervals belong to the format alone; the width and height in the request are not looked
        // at.
        if (const auto* discrete = Entry(format->intervals, interval.index, s.endlessLists)) {
            interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval.discrete = *discrete;
            return 0;
        }
        if (format->stepwiseIntervals && (interval.index == 0 || s.endlessLists)) {
            interval.type = V4L2_FRMIVAL_TYPE_STEPWISE;
            interval.stepwise = *format->stepwiseIntervals;
            return 0;
        }
        return EINVAL;
    }
    case Request(VIDIOC_G_FMT): {
        auto& format = *static_cast<v4l2_format*>(argument);
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        format.fmt.pix = s.format;
        return 0;
    }
    case Request(VIDIOC_TRY_FMT):
    case Request(VIDIOC_S_FMT): {
        auto& format = *static_cast<v4l2_format*>(argument);
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        // Existing buffers were laid out from the old sizeimage, so the format stays fixed until
        // REQBUFS with count 0 drops them. TRY_FMT changes nothing and is allowed at any time.
        if (request == Request(VIDIOC_S_FMT) && !s.buffers.empty()) return EBUSY;
        ApplyFormat(s, format.fmt.pix);
        // Stores the adjusted format, not the requested one, so G_FMT later returns the same
        // values this call hands back.
        if (request == Request(VIDIOC_S_FMT)) s.format = format.fmt.pix;
        return 0;
    }
    case Request(VIDIOC_G_PARM):
    case Request(VIDIOC_S_PARM): {
        auto& parm = *static_cast<v4l2_streamparm*>(argument);
        if (!s.parmSupported) return ENOTTY;
        if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
        if (request == Request(VIDIOC_S_PARM) && !s.parmIgnored) {
            const v4l2_fract asked = parm.parm.capture.timeperframe;
            // Stands as the result only if the current format lists no discrete intervals;
            // otherwise the nearest listed one replaces it.
            s.timePerFrame = asked;
            if (const FakeFormat* format = FindFormat(s, s.format.pixelformat); format && !format->intervals.empty()) {
                s.timePerFrame = *std::min_element(format->intervals.begin(), format->intervals.end(),
                                                   [&](const v4l2_fract& a, const v4l2_fract& b) {
                                                       // Compares rates, not interval lengths. Asking for
                                                       // 1/25 with 1/30 and 1/15 on offer gives distances
                                                       // of 5 and 10 fps, so 1/30 is chosen.
                                                       return std::abs(Rate(a) - Rate(asked)) < std::abs(Rate(b) - Rate(asked));
                                                   });
            }
        }
        // G_PARM and S_PARM share this reply, so a caller of S_PARM learns the interval in effect,
        // even when the model ignored its request.
        parm = {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm.parm.capture.timeperframe = s.timePerFrame;
        return 0;
    }
    case Request(VIDIOC_S_PRIORITY): {
        const auto asked = *static_cast<uint32_t*>(argument);
        if (asked == V4L2_PRIORITY_RECORD && s.priorityHeldElsewhere) return EBUSY;
        s.priority = asked;
        return 0;
    }
    case Request(VIDIOC_G_PRIORITY):
        *static_cast<uint32_t*>(argument) = s.priority;
        return 0;
    case Request(VIDIOC_G_INPUT):
        *static_cast<int*>(argument) = static_cast<int>(s.input);
        return 0;
    case Request(VIDIOC_G_DV_TIMINGS):
        if (!s.dvTimings) return ENOTTY;
        *static_cast<v4l2_dv_timings*>(argument) = *s.dvTimings;
        return 0;
    case Request(VIDIOC_S_DV_TIMINGS): {
        if (!s.dvTimings) return ENOTTY;
        if (!s.buffers.empty()) return EBUSY;
        s.dvTimings = *static_cast<v4l2_dv_timings*>(argument);
        // The timings dictate the picture size, so the format has to follow. 1920x1080 in unpadded
        // YUYV becomes 3840 bytes per row and 4147200 bytes per image.
        s.format.width = s.dvTimings->bt.width;
        s.format.height = s.dvTimings->bt.height;
        s.format.bytesperline = s.format.width * BytesPerPixel(s.format.pixelformat) + s.minBytesPerRowPad;
        s.format.sizeimage = ImageBytes(s.format.pixelformat, s.format.bytesperline, s.format.height);
        return 0;
    }
    case Request(VIDIOC_QUERY_DV_TIMINGS):
        // Checked first, so a test can simulate signal loss without removing detectedTimings. A
        // successful query only reports; the format changes once the caller sets the timings.
        if (s.queryTimingsError != 0) return s.queryTimingsError;
        if (!s.detectedTimings) return ENOTTY;
        *static_cast<v4l2_dv_timings*>(argument) = *s.detectedTimings;
        return 0;
    case Request(VIDIOC_SUBSCRIBE_EVENT):
        s.subscriptions.push_back(*static_cast<v4l2_event_subscription*>(argument));
        return 0;
    case Request(VIDIOC_UNSUBSCRIBE_EVENT): {
        const auto& gone = *static_cast<v4l2_event_subscription*>(argument);
        // Subscribing twice stores two entries, and this removes every match, so one unsubscribe
        // is enough. V4L2_EVENT_ALL empties the list.
        std::erase_if(s.subscriptions, [&](const v4l2_event_subscription& known) {
            return gone.type == V4L2_EVENT_ALL || (known.type == gone.type && known.id == gone.id);
        });
        return 0;
    }
    case Request(VIDIOC_DQEVENT): {
        if (s.dequeueEventError != 0) return s.dequeueEventError;
        // Takes the oldest subscribed event and steps over the others, which stay in the list and
        // can be delivered after a later subscription.
        const auto next = std::find_if(s.events.begin(), s.events.end(),
                                       [&](const v4l2_event& event) { return Subscribed(s, event); });
        if (next == s.events.end()) return ENOENT;
        auto& event = *static_cast<v4l2_event*>(argument);
        // Copied before the erase, which invalidates `next`.
        event = *next;
        s.events.erase(next);
        // Counted after the erase, so it excludes the event being returned: with three deliverable
        // events the first call reports 2.
        event.pending = static_cast<uint32_t>(
            std::count_if(s.events.begin(), s.events.end(), [&](const v4l2_event& e) { return Subscribed(s, e); }));
        return 0;
    }
    default:
        return AnswerStreaming(request, argument);
    }
}

// The buffer side of the model, reached from Answer with the lock still held. The expected order
// is REQBUFS, QUERYBUF and mmap per buffer, QBUF, STREAMON, then DQBUF and QBUF in turn.
int FakeV4L2Node::AnswerStreaming(uint32_t request, void* argument) {
    FakeV4L2State& s = state_;
    switch (request) {
    case Request(VIDIOC_REQBUFS): {
        auto& asked = *static_cast<v4l2_requestbuffers*>(argument);
        if (asked.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || asked.memory != V4L2_MEMORY_MMAP) return EINVAL;
        if (s.streaming) return EBUSY;
        // Each request replaces the earlier buffers; count 0 just frees them, which makes S_FMT
        // possible again.
        s.buffers.clear();
        s.queue.clear();
        const uint32_t count = std::min(asked.count, kMaxBuffers);
        // Rounds the image size up to whole pages. 460800 bytes are 112.5 pages, so the stride is
        // 113 * 4096 = 462848 and buffer 2 starts at 925696. The reported length remains 460800.
        const uint32_t stride = (s.format.sizeimage + kPageBytes - 1) / kPageBytes * kPageBytes;
        for (uint32_t i = 0; i < count; ++i) s.buffers.push_back({i * stride, s.format.sizeimage, false});
        // The file must cover each buffer, since touching a mapped page past the end of a file
        // raises SIGBUS. Count 0 leaves the file size alone.
        if (count != 0 && ::ftruncate(backingFd_, static_cast<off_t>(count) * stride) != 0) return ENOMEM;
        asked.count = count;
        return 0;
    }
    case Request(VIDIOC_QUERYBUF): {
        auto& buffer = *static_cast<v4l2_buffer*>(argument);
        if (buffer.index >= s.buffers.size()) return EINVAL;
        buffer.memory = V4L2_MEMORY_MMAP;
        // The caller passes this offset to mmap on the node, where it is a real position in the
        // backing file.
        buffer.m.offset = s.buffers[buffer.index].offset;
        buffer.length = s.buffers[buffer.index].length;
        buffer.flags = s.buffers[buffer.index].queued ? V4L2_BUF_FLAG_QUEUED : 0;
        return 0;
    }
    case Request(VIDIOC_QBUF): {
        auto& buffer = *static_cast<v4l2_buffer*>(argument);
        // A buffer already in the queue is refused; a second entry would let two frames land in
        // the same memory.
        if (buffer.index >= s.buffers.size() || s.buffers[buffer.index].queued || buffer.memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        s.buffers[buffer.index].queued = true;
        s.queue.push_back(buffer.index);
        buffer.flags = V4L2_BUF_FLAG_QUEUED;
        return 0;
    }
    case Request(VIDIOC_DQBUF):
        return Dequeue(*static_cast<v4l2_buffer*>(argument));
    case Request(VIDIOC_STREAMON):
        if (s.buffers.empty()) return EINVAL;
        s.streaming = true;
        return 0;
    case Request(VIDIOC_STREAMOFF):
        s.streaming = false;
        // Stopping hands every buffer back to the caller, who must queue them again before the
        // next start. Undelivered frames and the sequence counter are kept.
        for (auto& buffer : s.buffers) buffer.queued = false;
        s.queue.clear();
        return 0;
    default:
        return ENOTTY;
    }
}

// Pairs the oldest frame with the oldest queued buffer and writes the frame into that buffer's
// part of the backing file. It does not wait: with no frame or no buffer it answers EAGAIN.
int FakeV4L2Node::Dequeue(v4l2_buffer& buffer) {
    FakeV4L2State& s = state_;
    // Injected errors come before the other checks, one per call, and use up neither a frame nor a
    // buffer.
    if (!s.dequeueErrors.empty()) {
        const int error = s.dequeueErrors.front();
        s.dequeueErrors.pop_front();
        return error;
    }
    if (!s.streaming) return EINVAL;
    if (s.frames.empty() || s.queue.empty()) return EAGAIN;
    const FakeFrame frame = s.frames.front();
    s.frames.pop_front();
    const uint32_t index = s.queue.front();
    s.queue.pop_front();
    auto& slot = s.buffers[index];
    slot.queued = false;
    // A bytesused of 0 means a full image. The cap at the slot's length keeps a frame from
    // spilling into the next buffer.
    const uint32_t used = std::min(frame.bytesused != 0 ? frame.bytesused : s.format.sizeimage, slot.length);
    const std::vector<uint8_t> bytes = FrameBytes(frame, s.format, used);
    // Written at the offset QUERYBUF reported, so a shared mapping of the file shows the bytes
    // without any further copying.
    if (::pwrite(backingFd_, bytes.data(), bytes.size(), slot.offset) != static_cast<ssize_t>(bytes.size())) return EIO;
    buffer.index = index;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.bytesused = used;
    buffer.length = slot.length;
    buffer.m.offset = slot.offset;
    buffer.flags = frame.flags;
    buffer.field = V4L2_FIELD_NONE;
    // Advances only for delivered frames, so injected errors leave no gap in the numbers.
    buffer.sequence = s.sequence++;
    return 0;
}

FakeV4L2Bed::FakeV4L2Bed() : testbed_(umockdev_testbed_new()) {}

FakeV4L2Bed::~FakeV4L2Bed() {
    // umockdev's worker can still run a handler during tear-down: cut the
    // handlers off before the testbed and the models go away.
    for (auto& node : nodes_) g_signal_handler_disconnect(node->handler_, node->signal_);
    g_object_unref(testbed_);
    for (auto& node : nodes_) {
        g_object_unref(node->handler_);
        if (node->backingFd_ >= 0) ::close(node->backingFd_);
    }
}

bool FakeV4L2Bed::InMockEnvironment() const { return umockdev_in_mock_environment(); }

// g_clear_error accepts a null error, so success and failure share one path. The error text is
// dropped and only the result remains.
bool FakeV4L2Bed::AddFromString(const std::string& record) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed_, record.c_str(), &error);
    g_clear_error(&error);
    return added;
}

void FakeV4L2Bed::AddUsbDevice(const FakeUsbDevice& device) {
    // In these records P is the device path, E a uevent property and A a sysfs attribute. The
    // escaped \\n stays in the record as two characters and becomes the newline ending the
    // attribute's value, while the plain \n ends the record line.
    std::string record = "P: " + device.sysPath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: busnum=" +
                         std::to_string(device.busnum) + "\\n\nA: devpath=" + device.devpath + "\\n\nA: idVendor=" +
                         device.idVendor + "\\n\nA: idProduct=" + device.idProduct + "\\n\n";
    // Without a serial the attribute is left out entirely, so readers find it missing rather than
    // empty.
    if (device.serial) record += "A: serial=" + *device.serial + "\\n\n";
    AddFromString(record);
}

void FakeV4L2Bed::AddPlainDevice(const std::string& sysPath, const std::string& subsystem) {
    AddFromString("P: " + sysPath + "\nE: SUBSYSTEM=" + subsystem + "\n");
}

// The returned reference stays valid when more nodes are added, because the vector holds pointers
// and growing it does not move the nodes.
FakeV4L2Node& FakeV4L2Bed::AddNode(FakeNodeConfig config, FakeV4L2State state) {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string backingFile = std::string(root) + "/dev/" + config.name;
    g_free(root);
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not. `config` is copied because the record below still reads it.
    std::unique_ptr<FakeV4L2Node> node(new FakeV4L2Node(config, backingFile));
    node->state_ = std::move(state);
    node->handler_ = umockdev_ioctl_base_new();
    // The id is kept so that the destructor can disconnect this handler before the node is freed.
    node->signal_ = g_signal_connect(node->handler_, "handle-ioctl", G_CALLBACK(FakeV4L2Node::OnIoctl), node.get());
    // The handler goes on before the device appears, so no call is missed.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node->devnode_.c_str(), node->handler_, &error)) g_clear_error(&error);

    std::string record = "P: " + config.parent + "/video4linux/" + config.name + "\nN: " + config.name +
                         "=00\nE: SUBSYSTEM=video4linux\nE: DEVNAME=/dev/" + config.name + "\nA: dev=" +
                         std::to_string(kVideoMajor) + ":" + std::to_string(config.minor) + "\\n\nA: index=" +
                         config.index + "\\n\nA: name=" + config.card + "\\n\n";
    if (config.uniqueId) record += "A: unique_id=" + *config.uniqueId + "\\n\n";
    AddFromString(record);
    // Possible only after the record was added, since that creates the file. The path goes through
    // the testbed's real root directory.
    node->backingFd_ = ::open(backingFile.c_str(), O_RDWR | O_CLOEXEC);
    if (node->backingFd_ >= 0 && ::ftruncate(node->backingFd_, static_cast<off_t>(config.fileBytes)) != 0) {
        ::close(node->backingFd_);
        // Back to -1, so that IsNode reports false and the destructor does not close the
        // descriptor a second time.
        node->backingFd_ = -1;
    }
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

}  // namespace zq::testing

// The emulated node is a plain file, which never polls with POLLPRI; a V4L2
// node does while an event is pending. This stands in for that: it forwards
// to the real poll and adds POLLPRI where it was asked for while the chosen
// node has events, on descriptors of that node only.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    // RTLD_NEXT finds the definition after this one in the search order; an ordinary lookup could
    // return this function and recurse. The static makes the lookup happen once.
    static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    zq::testing::FakeV4L2Node* node = zq::testing::eventSource.load();
    std::vector<nfds_t> raised;
    if (node != nullptr && node->HasPendingEvents()) {
        for (nfds_t i = 0; i < count; ++i)
            if ((fds[i].events & POLLPRI) != 0 && node->IsNode(fds[i].fd)) raised.push_back(i);
    }
    // With something to raise, the real call must not block, yet it still has to run to collect
    // the other descriptors' events. It also rewrites revents, so POLLPRI can be added only
    // afterwards.
    int ready = real(fds, count, raised.empty() ? timeout : 0);
    if (ready < 0) return ready;
    for (nfds_t i : raised) {
        // The result counts descriptors, not events. One that already reports POLLIN is in the
        // count, so only a descriptor with empty revents adds to it; the test must precede setting
        // the bit.
        if (fds[i].revents == 0) ++ready;
        fds[i].revents |= POLLPRI;
    }
    return ready;
}
