// Whole-file reads and writes with the checks a command line needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zqctl {

// An owned file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Writes every byte at the current offset (or at `offset` when given);
// false with errno set on failure.
bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool WriteAllAt(int fd, std::span<const uint8_t> bytes, int64_t offset);

// The file's bytes ("-" reads standard input). UsageError when it cannot be
// opened or read, is a directory, or holds more than `maxBytes`.
std::vector<uint8_t> ReadInputFile(const std::string& path, size_t maxBytes);

// Writes through a temporary file renamed into place; Failure on any error.
void WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace zqctl
