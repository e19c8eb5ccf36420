/*
 * Drives the vivid driver through its device nodes and checks what a capture delivers. Node wraps
 * one descriptor, and its control calls first turn a name into an id by walking the driver's list.
 * Process-level helpers read /proc/self to find a descriptor or a mapping, and RunBounded puts a
 * time limit on a call that might hang. Captured frames enter through FrameSink::Callback, are
 * read back under the same mutex, and pass through a Sample function to the Expect functions,
 * which compare them with the bar tables.
 */
#include "VividGuest.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vivid {

// A failed open leaves fd_ at -1, which IsOpen reports and the destructor skips.
Node::Node(const char* path) : fd_(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}

Node::~Node() {
    if (fd_ >= 0) close(fd_);
}

int Node::Ioctl(unsigned long request, void* arg) const {
    int r;
    // A signal can interrupt the call before it is done, so EINTR means try again rather than
    // failure.
    do {
        r = ioctl(fd_, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
}

int Node::SetInput(uint32_t input) const {
    int index = static_cast<int>(input);
    return Ioctl(VIDIOC_S_INPUT, &index);
}

namespace {

// A control's name as v4l2-ctl spells it: lower case, each run of other
// characters one underscore ("DV Timings Signal Mode" is
// dv_timings_signal_mode).
std::string ControlVariableName(const char* name) {
    // The underscore is held back until another letter or digit follows, so leading and trailing
    // runs leave nothing: " A (b)" becomes a_b.
    std::string out;
    bool gap = false;
    for (; *name; ++name) {
        // isalnum and tolower are undefined for negative values, which a plain char can hold.
        const unsigned char c = static_cast<unsigned char>(*name);
        if (std::isalnum(c)) {
            if (gap) out += '_';
            gap = false;
            out += static_cast<char>(std::tolower(c));
        } else if (!out.empty()) {
            gap = true;
        }
    }
    return out;
}

}  // namespace

std::optional<uint32_t> Node::ControlId(std::string_view name) const {
    v4l2_query_ext_ctrl query{};
    // With the NEXT flags set, the driver returns the first control whose id is above the given
    // one, so starting from 0 visits them in rising order until the query fails.
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (Ioctl(VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
        // Class entries are headings in the list, not controls that hold a value.
        if (query.type != V4L2_CTRL_TYPE_CTRL_CLASS && ControlVariableName(query.name) == name) return query.id;
        // The driver replaced id with the plain id it found; without the flags the next query
        // would return the same control forever.
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    }
    return std::nullopt;
}

int Node::SetControl(std::string_view name, int32_t value) const {
    const std::optional<uint32_t> id = ControlId(name);
    if (!id) return ENOENT;
    v4l2_control control{};
    control.id = *id;
    control.value = value;
    return Ioctl(VIDIOC_S_CTRL, &control);
}

// Empty both when the name is unknown and when the read fails.
std::optional<int32_t> Node::Control(std::string_view name) const {
    const std::optional<uint32_t> id = ControlId(name);
    if (!id) return std::nullopt;
    v4l2_control control{};
    control.id = *id;
    if (Ioctl(VIDIOC_G_CTRL, &control) != 0) return std::nullopt;
    return control.value;
}

std::optional<v4l2_format> Node::Format() const {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_G_FMT, &format) != 0) return std::nullopt;
    return format;
}

std::optional<v4l2_fract> Node::FrameInterval() const {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_G_PARM, &parm) != 0) return std::nullopt;
    return parm.parm.capture.timeperframe;
}

bool ReloadVivid() {
    return std::system("/reload-vivid") == 0 && std::filesystem::exists(kPlainNode);
}

std::optional<Node> LibraryHandleOf(const char* path, const std::vector<int>& ownFds) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), linkError);
        // A descriptor may close between the listing and this read, so a failed link is skipped.
        if (linkError || target != path) continue;
        const int fd = std::atoi(entry.path().filename().c_str());
        if (std::find(ownFds.begin(), ownFds.end(), fd) != ownFds.end()) continue;
        // The duplicate refers to the same open file, hence the same priority, yet closing it
        // leaves the original descriptor open.
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) return Node::Adopt(copy);
    }
    return std::nullopt;
}

bool IsInDeviceMapping(const void* address) {
    const auto where = reinterpret_cast<uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t pathAt = line.find("/dev/video");
        if (pathAt == std::string::npos) continue;
        uintptr_t start = 0;
        uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        range >> std::hex >> start >> dash >> end;
        // The end address is exclusive: in 1000-3000, 2fff is inside and 3000 is not.
        if (dash == '-' && where >= start && where < end) return true;
    }
    return false;
}

std::chrono::milliseconds RunBounded(const std::function<void()>& work, std::chrono::milliseconds limit,
                                     const char* what) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    // The worker holds its own reference, so the state outlives this function if the thread is
    // detached.
    auto state = std::make_shared<State>();
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([state, work] {
        work();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate covers work that finished before the wait began, as well as spurious wakeups.
    if (!state->done.wait_for(lock, limit, [&] { return state->finished; })) {
        lock.unlock();
        worker.detach();
        ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
        std::fprintf(stderr, "%s hangs: ending the test process\n", what);
        std::fflush(nullptr);
        // _Exit runs no destructors or exit handlers, which could block on the hung thread or free
        // what it uses; the output is therefore flushed first.
        std::_Exit(3);
    }
    lock.unlock();
    worker.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Measured from vivid's frames (YCbCr) and 75% of full scale (RGB).
const Bar kBt601Bars[kBars] = {
    {179, 128, 128, 191, 191, 191}, {160, 44, 141, 191, 191, 0}, {130, 156, 44, 0, 191, 191},
    {111, 72, 58, 0, 191, 0},       {83, 183, 197, 191, 0, 191}, {64, 99, 211, 191, 0, 0},
    {34, 211, 114, 0, 0, 191},      {16, 128, 128, 0, 0, 0},
};
// RGB values equal those of the other table, while the coloured bars differ in YCbCr: green has
// luma 132 here and 111 there, so a wrong matrix shows.
const Bar kBt709Bars[kBars] = {
    {179, 128, 128, 191, 191, 191}, {167, 44, 135, 191, 191, 0}, {144, 147, 44, 0, 191, 191},
    {132, 63, 52, 0, 191, 0},       {62, 192, 203, 191, 0, 191}, {50, 108, 211, 191, 0, 0},
    {27, 211, 120, 0, 0, 191},      {16, 128, 128, 0, 0, 0},
};

namespace {

// Reading past the end gives 0, so a short or empty frame shows up as wrong colours instead of an
// invalid read.
uint8_t ByteAt(const std::vector<uint8_t>& frame, size_t offset) {
    return offset < frame.size() ? frame[offset] : 0;
}

}  // namespace

Yuv SampleYuyv(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int x, int row) {
    // Two pixels share four bytes, Y0 Cb Y1 Cr. For x = 5 in row 0 the pair starts at 8, with luma
    // at 10, Cb at 9 and Cr at 11.
    const size_t pair = static_cast<size_t>(row * bytesPerRow + (x & ~1) * 2);
    return {ByteAt(frame, pair + (x & 1) * 2), ByteAt(frame, pair + 1), ByteAt(frame, pair + 3)};
}

Yuv SampleNv12(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int height, int x, int row) {
    // Interleaved chroma follows the full luma plane, one row for two luma rows. With 640 bytes
    // per row and height 360, x = 41 in row 241 gives 230400 + 76800 + 40 = 307240.
    const size_t chroma = static_cast<size_t>(height * bytesPerRow + (row / 2) * bytesPerRow + (x & ~1));
    return {ByteAt(frame, static_cast<size_t>(row * bytesPerRow + x)), ByteAt(frame, chroma),
            ByteAt(frame, chroma + 1)};
}

Rgb SampleBgra(const std::vector<uint8_t>& frame, int64_t bytesPerRow, int x, int row) {
    const size_t pixel = static_cast<size_t>(row * bytesPerRow + x * 4);
    return {ByteAt(frame, pixel + 2), ByteAt(frame, pixel + 1), ByteAt(frame, pixel)};
}

// Only centres are sampled, away from edges where scaling or shared chroma mixes neighbours: at
// width 640, bar 0 is read at 40 and bar 7 at 600.
void ExpectYuvBars(const std::function<Yuv(int x)>& sample, int width, const Bar (&bars)[kBars], int tolerance) {
    for (int bar = 0; bar < kBars; ++bar) {
        const Yuv got = sample(BarCentre(bar, width));
        EXPECT_NEAR(got.y, bars[bar].y, tolerance) << "bar " << bar;
        EXPECT_NEAR(got.cb, bars[bar].cb, tolerance) << "bar " << bar;
        EXPECT_NEAR(got.cr, bars[bar].cr, tolerance) << "bar " << bar;
    }
}

void ExpectRgbBars(const std::function<Rgb(int x)>& sample, int width, const Bar (&bars)[kBars], int tolerance) {
    for (int bar = 0; bar < kBars; ++bar) {
        const Rgb got = sample(BarCentre(bar, width));
        EXPECT_NEAR(got.r, bars[bar].r, tolerance) << "bar " << bar;
        EXPECT_NEAR(got.g, bars[bar].g, tolerance) << "bar " << bar;
        EXPECT_NEAR(got.b, bars[bar].b, tolerance) << "bar " << bar;
    }
}

void FrameSink::Callback(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user) {
    auto* sink = static_cast<FrameSink*>(user);
    std::lock_guard<std::mutex> lock(sink->mutex_);
    sink->last_.address = data;
    sink->last_.size = size;
    sink->last_.bytesPerRow = bytesPerRow;
    // A null or empty frame still counts, but bytes keeps its earlier content.
    if (sink->copy_ && data && size > 0) {
        sink->last_.bytes.assign(data, data + size);
    }
    ++sink->count_;
    sink->arrived_.notify_all();
}

bool FrameSink::WaitForFrames(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from construction, so waiting for new frames means passing Count() plus the
    // number wanted.
    return arrived_.wait_for(lock, timeout, [&] { return count_ >= count; });
}

size_t FrameSink::Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

FrameSink::Frame FrameSink::Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so later callbacks don't change its bytes; address still
    // points at the callback's buffer.
    return last_;
}

}  // namespace vivid
