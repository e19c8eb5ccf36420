// The files `record` writes: YUV4MPEG2 video and WAV audio. Both are valid
// at every moment a whole frame or chunk has been written: Y4M has no size
// field, and the WAV writer keeps its sizes current every second of audio
// and on Close.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Files.h"

namespace zqctl {

struct FrameRate {
    uint32_t numerator = 60;
    uint32_t denominator = 1;
};

// 60 -> 60:1, 59.94 -> 60000:1001, 25 -> 25:1, 12.5 -> 25:2.
FrameRate FrameRateOf(double framesPerSecond);
// The capture's frame duration in 100 ns units.
uint32_t FrameDurationOf(const FrameRate& rate);

// The planar Y4M frame of a captured frame (I420, NV12, YUYV, UYVY, as the
// library lays frames out), or nullopt when `size` or `bytesPerRow` cannot
// hold such a frame.
std::optional<std::vector<uint8_t>> PlanarFrame(uint32_t fourcc, int32_t width, int32_t height,
                                                std::span<const uint8_t> frame, int64_t bytesPerRow);
// "420mpeg2" for the 4:2:0 formats, "422" for the packed 4:2:2 ones; empty
// for formats Y4M does not hold.
std::string Y4mChroma(uint32_t fourcc);
std::string Y4mHeader(int32_t width, int32_t height, const FrameRate& rate, const std::string& chroma);

class Y4mWriter {
public:
    // Failure when the file cannot be created.
    Y4mWriter(const std::string& path, int32_t width, int32_t height, const FrameRate& rate, uint32_t fourcc);
    // False when the frame does not fit the layout; Failure on a write error.
    bool Write(std::span<const uint8_t> frame, int64_t bytesPerRow);
    int64_t Frames() const { return frames_; }

private:
    std::string path_;
    Fd fd_;
    int32_t width_, height_;
    uint32_t fourcc_;
    int64_t frames_ = 0;
};

std::array<uint8_t, 44> WavHeader(uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample, uint32_t dataBytes);

class WavWriter {
public:
    WavWriter(const std::string& path, uint32_t sampleRate, uint16_t channels, uint16_t bitsPerSample);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Writes whole sample frames of `bytes`, at most `maxFrames` of them;
    // returns the frames written. Failure on a write error.
    int64_t Write(std::span<const uint8_t> bytes, int64_t maxFrames);
    void Close();  // sizes fixed up; Failure on a write error
    int64_t Frames() const { return dataBytes_ / frameBytes_; }

private:
    void UpdateSizes();

    std::string path_;
    Fd fd_;
    uint32_t sampleRate_;
    uint16_t channels_, bits_;
    uint32_t frameBytes_;
    int64_t dataBytes_ = 0;
    int64_t lastUpdate_ = 0;
};

}  // namespace zqctl
