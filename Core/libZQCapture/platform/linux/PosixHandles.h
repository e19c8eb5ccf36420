// Owners of the POSIX resources the V4L2 capture uses: a descriptor, an
// eventfd that wakes a poll, a memory mapping.
#pragma once

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zq {

// Move-only, so one object at a time closes a given descriptor; -1 stands for none.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() { Reset(); }
    ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            // The old descriptor is closed before the new one is taken over, or it would leak.
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A counter descriptor another thread signals to end a poll at once.
class WakeEvent {
public:
    // Non-blocking, so neither signalling nor draining the counter can stall a thread.
    WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void Signal() const {
        // An eventfd accepts writes of eight bytes, hence the 64-bit value. The result can be
        // ignored: a full counter refuses the write, but then the descriptor is already readable
        // and the poll wakes anyway.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd_.get(), &one, sizeof(one));
    }

private:
    ScopedFd fd_;
};

// One shared mapping of a device buffer.
class Mapping {
public:
    Mapping() = default;
    Mapping(void* address, size_t length) : address_(address), length_(length) {}
    ~Mapping() { Reset(); }
    // The source is left at MAP_FAILED with length 0, so its destructor unmaps nothing.
    Mapping(Mapping&& other) noexcept
        : address_(std::exchange(other.address_, MAP_FAILED)), length_(std::exchange(other.length_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept {
        if (this != &other) {
            Reset();
            address_ = std::exchange(other.address_, MAP_FAILED);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    // MAP_FAILED, not null, marks the empty state, so a failed mmap result can be passed to the
    // constructor unchecked and tested here.
    bool valid() const { return address_ != MAP_FAILED; }
    const uint8_t* data() const { return static_cast<const uint8_t*>(address_); }
    size_t length() const { return length_; }
    void Reset() {
        if (address_ != MAP_FAILED) ::munmap(address_, length_);
        address_ = MAP_FAILED;
        length_ = 0;
    }

private:
    void* address_ = MAP_FAILED;
    size_t length_ = 0;
};

}  // namespace zq
