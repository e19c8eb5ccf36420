// V4L2 capture nodes and USB devices emulated at the kernel interface: sysfs
// records under a fake /sys, a node per video device whose ioctls a model
// answers (capabilities, formats, priority, DV timings, mmap streaming), and
// the node's backing file into which the model writes frame bytes, so the
// library's mmap of the node sees them. Runs only under umockdev-wrapper.
#pragma once

#include <linux/videodev2.h>
#include <umockdev.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zq::testing {

struct FakeUsbDevice {
    std::string sysPath;  // e.g. "/devices/pci0000:00/0000:00:14.0/usb2/2-1.4"
    uint32_t busnum = 1;
    std::string devpath;  // e.g. "1.4"
    std::string idVendor = "1d6b";
    std::string idProduct = "0104";
    std::optional<std::string> serial;  // the attribute's text, without the newline
};

struct FakeFormat {
    uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
    std::string description = "YUYV 4:2:2";
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // discrete sizes; empty: see stepwise
    std::optional<v4l2_frmsize_stepwise> stepwise;      // with `continuous`, else no frame sizes
    bool continuous = false;
    std::vector<v4l2_fract> intervals;                 // discrete, for every size
    std::optional<v4l2_frmival_stepwise> stepwiseIntervals;
};

// One frame the model hands out on the next DQBUF.
struct FakeFrame {
    uint8_t fill = 0;
    uint32_t flags = 0;       // V4L2_BUF_FLAG_ERROR and the like
    uint32_t bytesused = 0;   // 0: the format's sizeimage
    // A packed format's pixels repeated over each row (instead of `fill`),
    // and what fills the bytes of a row past its pixels.
    std::vector<uint8_t> pattern;
    std::optional<uint8_t> padFill;
};

inline FakeFrame Filled(uint8_t fill, uint32_t flags = 0) {
    FakeFrame frame;
    frame.fill = fill;
    frame.flags = flags;
    return frame;
}

// What the model knows; every field may be changed by a test through
// FakeV4L2Node::Change.
struct FakeV4L2State {
    std::vector<FakeFormat> formats;
    bool endlessLists = false;  // every enumeration answers any index
    v4l2_pix_format format{};   // what G_FMT returns
    uint32_t minBytesPerRowPad = 0;  // extra bytes the driver adds to every row
    v4l2_fract timePerFrame{1, 30};
    bool parmSupported = true;
    bool parmIgnored = false;  // S_PARM leaves the rate as it is (a receiver)
    std::optional<v4l2_dv_timings> dvTimings;      // G_DV_TIMINGS, S_DV_TIMINGS
    std::optional<v4l2_dv_timings> detectedTimings;  // QUERY_DV_TIMINGS
    int queryTimingsError = 0;                       // ENOLINK while no signal
    uint32_t input = 0;
    uint32_t priority = V4L2_PRIORITY_DEFAULT;
    bool priorityHeldElsewhere = false;  // S_PRIORITY(RECORD) gets EBUSY
    std::map<uint32_t, int> failures;    // request -> errno it fails with
    // Streaming.
    struct Buffer {
        uint32_t offset = 0;
        uint32_t length = 0;
        bool queued = false;
    };
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queue;  // queued indices, oldest first
    bool streaming = false;
    uint32_t sequence = 0;
    std::deque<FakeFrame> frames;     // handed out while streaming
    std::deque<int> dequeueErrors;    // the next DQBUF calls fail with these
    std::deque<v4l2_event> events;    // raised; DQEVENT hands out the subscribed ones
    int dequeueEventError = 0;
    std::vector<v4l2_event_subscription> subscriptions;
};

struct FakeNodeConfig {
    std::string parent;  // sysfs directory above video4linux/, e.g. "/devices/platform/vivid.0"
    std::string name = "video0";
    int minor = 0;
    std::string card = "Fake camera";
    std::optional<std::vector<uint8_t>> rawCard;  // the 32 card bytes as given (no terminator needed)
    std::string busInfo = "platform:vivid-000";
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::optional<std::string> uniqueId;  // the unique_id attribute
    std::string index = "0";
    size_t fileBytes = 4096;  // the node's backing file, which mmap maps
};

struct RecordedRequest {
    uint32_t request;
    std::vector<uint8_t> argument;  // as the caller passed it
};

class FakeV4L2Bed;

class FakeV4L2Node {
public:
    // Runs `change` on the model under its lock.
    void Change(const std::function<void(FakeV4L2State&)>& change);
    FakeV4L2State State() const;
    std::vector<RecordedRequest> Requests() const;
    size_t CountOf(unsigned long request) const;
    // The arguments of every call of `request`, as `T`.
    template <typename T>
    std::vector<T> ArgumentsOf(unsigned long request) const;

    const std::string& devnode() const { return devnode_; }
    std::string sysPath() const { return "/sys" + config_.parent + "/video4linux/" + config_.name; }
    bool HasPendingEvents() const;
    // Whether `fd` is open on this node.
    bool IsNode(int fd) const;

private:
    friend class FakeV4L2Bed;
    FakeV4L2Node(FakeNodeConfig config, std::string backingFile);
    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer self);
    gboolean HandleIoctl(UMockdevIoctlClient* client);
    int Answer(uint32_t request, void* argument);
    int AnswerStreaming(uint32_t request, void* argument);
    int Dequeue(v4l2_buffer& buffer);

    FakeNodeConfig config_;
    std::string devnode_;
    std::string backingFile_;
    int backingFd_ = -1;
    UMockdevIoctlBase* handler_ = nullptr;
    gulong signal_ = 0;
    mutable std::mutex mutex_;  // the handler runs on umockdev's worker thread
    FakeV4L2State state_;
    std::vector<RecordedRequest> requests_;
};

class FakeV4L2Bed {
public:
    FakeV4L2Bed();
    ~FakeV4L2Bed();
    FakeV4L2Bed(const FakeV4L2Bed&) = delete;
    FakeV4L2Bed& operator=(const FakeV4L2Bed&) = delete;

    // False outside umockdev-wrapper.
    bool InMockEnvironment() const;

    void AddUsbDevice(const FakeUsbDevice& device);
    // A sysfs directory without a class or node (a PCI function, a platform device).
    void AddPlainDevice(const std::string& sysPath, const std::string& subsystem);
    FakeV4L2Node& AddNode(FakeNodeConfig config, FakeV4L2State state = {});

private:
    bool AddFromString(const std::string& record);

    UMockdevTestbed* testbed_;
    std::vector<std::unique_ptr<FakeV4L2Node>> nodes_;
};

template <typename T>
std::vector<T> FakeV4L2Node::ArgumentsOf(unsigned long request) const {
    std::vector<T> arguments;
    for (const auto& call : Requests()) {
        if (call.request != static_cast<uint32_t>(request) || call.argument.size() < sizeof(T)) continue;
        T argument;
        std::memcpy(&argument, call.argument.data(), sizeof(T));
        arguments.push_back(argument);
    }
    return arguments;
}

// While `node` (null: none) has subscribed events pending, poll() reports
// POLLPRI to whoever asks for it, as a V4L2 node does. Clear it before the
// node goes.
void RaisePriorityForEventsOf(FakeV4L2Node* node);

// A state with one YUYV format at `width` x `height`, 30 fps.
FakeV4L2State YuyvCamera(uint32_t width, uint32_t height);

}  // namespace zq::testing
