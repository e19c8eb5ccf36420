/*
 * Writes captured video as YUV4MPEG2 and captured sound as WAV. Y4mWriter has PlanarFrame turn
 * each frame into tightly packed planes and appends them behind a frame marker. WavWriter places
 * its data at computed offsets and rewrites the header at the start as the data grows. Both create
 * their file in the constructor, and a failed write is thrown as a Failure, except in the WAV
 * destructor.
 */
#include "MediaFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>

#include "Common.h"
#include "ZQCapture.h"

namespace zqctl {
namespace {

// The 32-bit RIFF size counts 36 header bytes besides the data, so the data must end at 4294967259
// bytes or the field would wrap.
constexpr int64_t kMaxWavData = 0xFFFFFFFFll - 36;

// O_TRUNC empties an existing file of this name as soon as a writer is constructed.
Fd Create(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw Failure("cannot create " + Printable(path) + ": " + std::strerror(errno));
    return fd;
}

// Reports errno, so it has to be called directly after the call that failed.
[[noreturn]] void WriteFailed(const std::string& path) {
    throw Failure("cannot write " + Printable(path) + ": " + std::strerror(errno));
}

// Stores the lowest byte first on any host: 44100 in four bytes becomes 44 AC 00 00.
void PutLE(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Copies `rows` rows of `width` bytes from a plane of `pitch`.
void CopyPlane(const uint8_t* plane, int64_t pitch, int32_t width, int32_t rows, std::vector<uint8_t>& out) {
    for (int32_t r = 0; r < rows; ++r) out.insert(out.end(), plane + r * pitch, plane + r * pitch + width);
}

}  // namespace

// Tries three forms in turn. 60 is whole and gives 60/1. 59.94 times 1.001 is 59.99994, close
// enough to 60, and gives 60000/1001. Other rates are rounded to thousandths and reduced: 12.5 is
// 12500/1000, with divisor 500, so 25/2.
FrameRate FrameRateOf(double fps) {
    const double whole = std::round(fps);
    if (std::fabs(fps - whole) < 1e-6) return {static_cast<uint32_t>(whole), 1};
    const double ntsc = fps * 1001.0 / 1000.0;
    if (std::fabs(ntsc - std::round(ntsc)) < 1e-3) return {static_cast<uint32_t>(std::round(ntsc)) * 1000, 1001};
    const auto thousandths = static_cast<uint32_t>(std::round(fps * 1000.0));
    const uint32_t divisor = std::gcd(thousandths, 1000u);
    return {thousandths / divisor, 1000 / divisor};
}

// Counts in ten-millionths of a second: 60000/1001 gives 166833. The numerator must not be zero.
uint32_t FrameDurationOf(const FrameRate& rate) {
    return static_cast<uint32_t>(std::llround(1e7 * rate.denominator / rate.numerator));
}

// NV12 shares the I420 tag because PlanarFrame splits its interleaved chroma. An empty result
// marks a format PlanarFrame does not convert either.
std::string Y4mChroma(uint32_t fourcc) {
    if (fourcc == ZQ_FOURCC_I420 || fourcc == ZQ_FOURCC_NV12) return "420mpeg2";
    if (fourcc == ZQ_FOURCC_YUYV || fourcc == ZQ_FOURCC_UYVY) return "422";
    return {};
}

std::string Y4mHeader(int32_t width, int32_t height, const FrameRate& rate, const std::string& chroma) {
    return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
           std::to_string(rate.numerator) + ":" + std::to_string(rate.denominator) + " Ip A1:1 C" + chroma + "\n";
}

// Returns Y, then U, then V, without row padding. An unknown format, a size of zero or less, a row
// too short for the width or a buffer too short for the rows gives nullopt, and these checks come
// before the first byte is read.
std::optional<std::vector<uint8_t>> PlanarFrame(uint32_t fourcc, int32_t width, int32_t height,
                                                std::span<const uint8_t> frame, int64_t bytesPerRow) {
    if (width <= 0 || height <= 0) return std::nullopt;
    // Odd sizes round up, so a 5x3 picture has 3x2 chroma planes in the 4:2:0 formats.
    const int32_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const uint8_t* data = frame.data();
    const auto size = static_cast<int64_t>(frame.size());
    std::vector<uint8_t> out;
    if (fourcc == ZQ_FOURCC_I420) {
        // The chroma rows are taken to have half the luma pitch: with 2048 bytes per luma row, U
        // and V rows are 1024 bytes apart.
        const int64_t chromaPitch = (bytesPerRow + 1) / 2;
        if (bytesPerRow < width || size < bytesPerRow * height + 2 * chromaPitch * chromaHeight) return std::nullopt;
        out.reserve(static_cast<size_t>(width) * height + 2u * chromaWidth * chromaHeight);
        CopyPlane(data, bytesPerRow, width, height, out);
        const uint8_t* u = data + bytesPerRow * height;
        CopyPlane(u, chromaPitch, chromaWidth, chromaHeight, out);
        CopyPlane(u + chromaPitch * chromaHeight, chromaPitch, chromaWidth, chromaHeight, out);
        return out;
    }
    if (fourcc == ZQ_FOURCC_NV12) {
        // Chroma rows share the luma pitch and hold U and V pairs, so a width of 5 needs 6 bytes
        // per row.
        if (bytesPerRow < 2 * chromaWidth || size < bytesPerRow * (height + chromaHeight)) return std::nullopt;
        out.reserve(static_cast<size_t>(width) * height + 2u * chromaWidth * chromaHeight);
        CopyPlane(data, bytesPerRow, width, height, out);
        const uint8_t* uv = data + bytesPerRow * height;
        // The first pass collects the even bytes, U, and the second the odd ones, V.
        for (int plane = 0; plane < 2; ++plane)
            for (int32_t r = 0; r < chromaHeight; ++r)
                for (int32_t c = 0; c < chromaWidth; ++c) out.push_back(uv[r * bytesPerRow + 2 * c + plane]);
        return out;
    }
    if (fourcc == ZQ_FOURCC_YUYV || fourcc == ZQ_FOURCC_UYVY) {
        // Four bytes carry two pixels, so a width of 5 needs three groups, 12 bytes per row.
        if (bytesPerRow < 4 * chromaWidth || size < bytesPerRow * height) return std::nullopt;
        // YUYV: Y0 U Y1 V; UYVY: U Y0 V Y1.
        const int y = fourcc == ZQ_FOURCC_YUYV ? 0 : 1, u = fourcc == ZQ_FOURCC_YUYV ? 1 : 0;
        // 4:2:2 halves the chroma only across, hence `height` and not `chromaHeight`.
        out.resize(static_cast<size_t>(width) * height + 2u * chromaWidth * height);
        uint8_t* yOut = out.data();
        uint8_t* uOut = yOut + static_cast<size_t>(width) * height;
        uint8_t* vOut = uOut + static_cast<size_t>(chromaWidth) * height;
        for (int32_t r = 0; r < height; ++r) {
            const uint8_t* row = data + r * bytesPerRow;
            for (int32_t x = 0; x < width; ++x) *yOut++ = row[2 * x + y];
            for (int32_t c = 0; c < chromaWidth; ++c) {
                *uOut++ = row[4 * c + u];
                *vOut++ = row[4 * c + u + 2];
            }
        }
        return out;
    }
    return std::nullopt;
}

Y4mWriter::Y4mWriter(const std::string& path, int32_t width, int32_t height, const FrameRate& rate, uint32_t fourcc)
    : path_(path), fd_(Create(path)), width_(width), height_(height), fourcc_(fourcc) {
    const std::string header = Y4mHeader(width, height, rate, Y4mChroma(fourcc));
    if (!WriteAll(fd_.get(), {reinterpret_cast<const uint8_t*>(header.data()), header.size()})) WriteFailed(path_);
}

// False means the frame did not fit the format and size; nothing is written then and the frame is
// not counted.
bool Y4mWriter::Write(std::span<const uint8_t> frame, int64_t bytesPerRow) {
    auto planar = PlanarFrame(fourcc_, width_, height_, frame, bytesPerRow);
    if (!planar) return false;
    static constexpr char kMarker[] = "FRAME\n";
    // Six bytes leave out the terminating null of the literal.
    planar->insert(planar->begin(), kMarker, kMarker + 6);
    // One write per frame: an interrupted recording ends on a whole frame.
    if (!WriteAll(fd_.get(), *planar)) WriteFailed(path_);
    ++frames_;
    return true;
}

std::array<uint8_t, 44> WavHeader(uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint32_t dataBytes) {
    std::array<uint8_t, 44> h{};
    // Samples take whole bytes: 16-bit stereo gives 4 bytes per frame, 20-bit stereo 6.
    const uint32_t blockAlign = channels * ((bitsPerSample + 7u) / 8u);
    std::memcpy(&h[0], "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so 36 of the 44 header bytes count.
    PutLE(&h[4], 36 + dataBytes, 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    PutLE(&h[16], 16, 4);
    PutLE(&h[20], 1, 2);  // PCM
    PutLE(&h[22], channels, 2);
    PutLE(&h[24], sampleRate, 4);
    PutLE(&h[28], sampleRate * blockAlign, 4);
    PutLE(&h[32], blockAlign, 2);
    PutLE(&h[34], bitsPerSample, 2);
    std::memcpy(&h[36], "data", 4);
    PutLE(&h[40], dataBytes, 4);
    return h;
}

WavWriter::WavWriter(const std::string& path, uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample)
    : path_(path),
      fd_(Create(path)),
      sampleRate_(sampleRate),
      channels_(channels),
      bits_(bitsPerSample),
      frameBytes_(channels * ((bitsPerSample + 7u) / 8u)) {
    // Puts a header in place at once; Write puts the data behind its 44 bytes.
    UpdateSizes();
}

// Covers a writer dropped without Close. The result is ignored because an exception leaving a
// destructor would end the program.
WavWriter::~WavWriter() {
    if (fd_.get() >= 0) {
        const auto header = WavHeader(sampleRate_, channels_, bits_, static_cast<uint32_t>(dataBytes_));
        WriteAllAt(fd_.get(), header, 0);
    }
}

void WavWriter::UpdateSizes() {
    const auto header = WavHeader(sampleRate_, channels_, bits_, static_cast<uint32_t>(dataBytes_));
    if (!WriteAllAt(fd_.get(), header, 0)) WriteFailed(path_);
    lastUpdate_ = dataBytes_;
}

// Takes whole frames only and returns how many, limited by `maxFrames` and the room left in the
// file. With 4-byte frames, 10 bytes give 2 frames, and the last 2 bytes are not kept. Zero also
// means the file is full. A frame must have at least one byte.
int64_t WavWriter::Write(std::span<const uint8_t> bytes, int64_t maxFrames) {
    int64_t frames = static_cast<int64_t>(bytes.size() / frameBytes_);
    frames = std::min({frames, maxFrames, (kMaxWavData - dataBytes_) / frameBytes_});
    if (frames <= 0) return 0;
    const auto length = static_cast<size_t>(frames * frameBytes_);
    // The explicit offset keeps header rewrites from moving the place where data goes, and
    // dataBytes_ grows only once the write has succeeded.
    if (!WriteAllAt(fd_.get(), bytes.first(length), 44 + dataBytes_)) WriteFailed(path_);
    dataBytes_ += static_cast<int64_t>(length);
    // Refreshes the header after about a second of sound, 192000 bytes at 48000 Hz and 4 bytes per
    // frame, so an interrupted recording has a header that is little behind.
    if (dataBytes_ - lastUpdate_ >= static_cast<int64_t>(sampleRate_) * frameBytes_) UpdateSizes();
    return frames;
}

// A second call does nothing. The sizes go first because they need the descriptor, and release()
// gives it up before the result of close is checked, so the destructor leaves it alone even when
// this throws.
void WavWriter::Close() {
    if (fd_.get() < 0) return;
    UpdateSizes();
    if (::close(fd_.release()) != 0) WriteFailed(path_);
}

}  // namespace zqctl
