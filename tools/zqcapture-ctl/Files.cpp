/*
 * Reads whole files into memory and writes them out, turning system call errors into the
 * exceptions the commands report. Fd owns each descriptor, so it is closed on every path,
 * including when an exception is thrown. The write loops return false and leave the error text to
 * the caller, and WriteOutputFile builds on WriteAll to replace a file in one step.
 */
#include "Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "Common.h"

namespace zqctl {
namespace {

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, assigning an Fd to itself would close the descriptor and then keep its
    // stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal that arrives before any byte is written is no failure, so the same range is
        // tried again.
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Leaves the descriptor's own offset alone. After a short write of 30 bytes at offset 100, the
// next goes to 130.
bool WriteAllAt(int fd, std::span<const uint8_t> bytes, int64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::vector<uint8_t> ReadInputFile(const std::string& path, size_t maxBytes) {
    const bool stdinput = path == "-";
    // Standard input is duplicated so that closing the Fd leaves the process's own descriptor
    // open.
    Fd fd(stdinput ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string name = stdinput ? "standard input" : Printable(path);
    if (fd.get() < 0) throw UsageError("cannot open " + name + ": " + Reason(errno));
    struct stat info {};
    // A directory can be opened for reading and would fail only at the first read, with a less
    // direct message.
    if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) throw UsageError(name + " is a directory");
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw UsageError("cannot read " + name + ": " + Reason(errno));
        }
        if (got == 0) break;
        // Tested before appending, so the vector never outgrows the limit; exactly maxBytes is
        // accepted.
        if (bytes.size() + static_cast<size_t>(got) > maxBytes)
            throw UsageError(name + " holds more than " + std::to_string(maxBytes) + " bytes");
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

void WriteOutputFile(const std::string& path, std::span<const uint8_t> bytes) {
    // Placed beside the target, so the rename stays within one directory and readers see either
    // the old file or the complete new one.
    const std::string temporary = path + ".partial";
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw Failure("cannot create " + Printable(path) + ": " + Reason(errno));
    if (!WriteAll(fd.get(), bytes)) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Failure("cannot write " + Printable(path) + ": " + Reason(error));
    }
    // release() keeps the destructor from closing the number again. Close can report a delayed
    // write error, so the rename happens only after it succeeds.
    if (::close(fd.release()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw Failure("cannot write " + Printable(path) + ": " + Reason(error));
    }
}

}  // namespace zqctl
