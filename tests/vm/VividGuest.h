// What the V4L2 tests need of the guest around the library: vivid's nodes
// opened by the test itself, its controls by name, a handle on the
// library's own open file (vivid refuses S_CTRL from any other handle while
// the capture holds RECORD priority), and frames collected from the capture
// callback with bounded waits.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vivid {

using namespace std::chrono_literals;

// Instance 0: a user-controlled scaler, vmalloc buffers. Instance 1: no
// scaler, dma-contig buffers, like a plain HDMI grabber.
inline constexpr const char* kScalerNode = "/dev/video0";
inline constexpr const char* kPlainNode = "/dev/video1";
inline constexpr const char* kScalerUniqueID = "platform:vivid-000:0";
inline constexpr const char* kPlainUniqueID = "platform:vivid-001:0";
inline constexpr uint32_t kWebcamInput = 0;
inline constexpr uint32_t kHdmiInput = 1;

// The menu values of vivid's "DV Timings Signal Mode" control.
enum SignalMode : int32_t {
    kCurrentTimings = 0,
    kNoSignal = 1,
    kNoLock = 2,
    kOutOfRange = 3,
    kSelectedTimings = 4,
};

// A node opened by the test (non-blocking), or an existing open file
// duplicated; closed at scope exit.
class Node {
public:
    explicit Node(const char* path);
    static Node Adopt(int fd) { return Node(fd); }
    ~Node();
    Node(Node&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Node& operator=(Node&&) = delete;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // 0 on success, else the errno.
    int Ioctl(unsigned long request, void* arg) const;

    int SetInput(uint32_t input) const;
    // A control by the name v4l2-ctl shows ("osd_text_mode"); 0 or the errno
    // (ENOENT when the driver has no such control).
    int SetControl(std::string_view name, int32_t value) const;
    std::optional<int32_t> Control(std::string_view name) const;
    std::optional<uint32_t> ControlId(std::string_view name) const;
    std::optional<v4l2_format> Format() const;
    std::optional<v4l2_fract> FrameInterval() const;

private:
    explicit Node(int fd) : fd_(fd) {}
    int fd_;
};

// vivid reloaded with the guest's options: every node, input, format and
// control back to its default. Fails while any node is open.
bool ReloadVivid();

// The library's own open file of `path` in this process (none of the
// test's `ownFds`), duplicated: it shares the library's priority.
std::optional<Node> LibraryHandleOf(const char* path, const std::vector<int>& ownFds = {});

// Whether `address` lies in a mapping of a V4L2 node (a buffer the driver
// filled, handed over without a copy).
bool IsInDeviceMapping(const void* address);

// Runs `work` on a thread; a hang past `limit` is a test failure that ends
// the test process at once (nothing else could bound it).
std::chrono::milliseconds RunBounded(const std::function<void()>& work, std::chrono::milliseconds limit,
                                     const char* what);

// Each test starts from a freshly loaded vivid, so what one test leaves in
// the driver (an input, a control, a disconnect) never reaches another.
class Vivid : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ReloadVivid()) << "vivid could not be reloaded (a node still open?)"; }
};

// vivid's default pattern, 75% colour bars: eight bars of equal width,
// white, yellow, cyan, green, magenta, red, blue, black, as YCbCr in the
// matrix of the format (limited range) and as full-range RGB.
struct Bar {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
};
inline constexpr int kBars = 8;
extern const Bar kBt601Bars[kBars];
extern const Bar kBt709Bars[kBars];

// The middle column of bar `bar` in a frame `width` wide.
inline int BarCentre(int bar, int width) { return (2 * bar + 1) * width / (2 * kBars); }

struct Yuv {
    int y, cb, cr;
};
struct Rgb {
    int r, g, b;
};
// Samples at (x, row) of a frame in the library's layouts.
Yuv SampleYuyv(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int x, int row);
Yuv SampleNv12(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int height, int x, int row);
// B, G, R, A in memory.
Rgb SampleBgra(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int x, int row);

// Checks every bar's centre on `row` against `bars` within `tolerance`.
void ExpectYuvBars(const std::function<Yuv(int x)>& sample, int width, const Bar (&bars)[kBars], int tolerance);
void ExpectRgbBars(const std::function<Rgb(int x)>& sample, int width, const Bar (&bars)[kBars], int tolerance);

// Frames from a ZQVideoCaptureCallback, kept for inspection.
class FrameSink {
public:
    struct Frame {
        const uint8_t* address = nullptr;  // where the callback saw it
        int64_t size = 0;
        int64_t bytesPerRow = 0;
        std::vector<uint8_t> bytes;  // a copy when copying is on
    };

    static void Callback(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user);

    explicit FrameSink(bool copyFrames = true) : copy_(copyFrames) {}
    // Waits until `count` frames have arrived in all; false at `timeout`.
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout);
    size_t Count();
    Frame Last();

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool copy_;
    size_t count_ = 0;
    Frame last_;
};

}  // namespace vivid
