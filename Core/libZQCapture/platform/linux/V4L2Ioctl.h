// The V4L2 call convention: one ioctl, retried when a signal interrupts it,
// with the errno as the result (0 for success).
#pragma once

#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zq {

template <typename Argument>
int V4L2Call(int fd, unsigned long request, Argument* argument) {
    constexpr int kMaxInterruptions = 64;
    for (int attempt = 0; attempt < kMaxInterruptions; ++attempt) {
        if (::ioctl(fd, request, argument) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
    return EINTR;
}

// A fixed-size text field of a driver structure, which the driver need not
// terminate.
template <size_t N>
std::string DriverText(const uint8_t (&field)[N]) {
    const auto* text = reinterpret_cast<const char*>(field);
    return std::string(text, ::strnlen(text, N));
}

}  // namespace zq
