// sysfs class entries as driver services, device nodes as connections, ioctl
// as the driver call. A service of class C is an entry of /sys/class/C/ and
// its registry path is the entry's canonical /sys/devices/... path; opening it
// opens /dev/<DEVNAME> (DEVNAME from the entry's uevent) read-write, and a call
// is one ioctl on that node with the control code as the request number.
//
// Services and connections are small non-zero handles into tables rather than
// raw values: descriptor 0 is valid on Linux while connection 0 means "not
// connected", and a handle that was released or closed stays invalid instead
// of aliasing whatever reuses its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "PlatformFactories.h"
#include "ZQControlCodes.h"

namespace zq {
namespace {

namespace fs = std::filesystem;

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A class name is one path component below <sysfs>/class.
bool IsPlainName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

// glibc's version order: digit runs compare as numbers, so "channel2" comes
// before "channel10".
bool VersionLess(const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) < 0; }

// Entry names of a directory in natural order. A missing directory has none.
int ListEntries(const std::string& dirPath, std::vector<std::string>* names) {
    UniqueDir dir(::opendir(dirPath.c_str()));
    if (!dir) return errno == ENOENT ? 0 : errno;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    if (errno != 0) return errno;
    std::sort(names->begin(), names->end(), VersionLess);
    return 0;
}

std::optional<std::string> CanonicalText(const fs::path& path, int* error) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) {
        *error = ec.value();
        return std::nullopt;
    }
    return resolved.string();
}

// DEVNAME from a uevent file, or empty when the file or the key is missing.
std::string ReadDevName(const fs::path& ueventPath) {
    std::ifstream uevent(ueventPath);
    std::string line;
    constexpr std::string_view kKey = "DEVNAME=";
    while (std::getline(uevent, line)) {
        if (line.starts_with(kKey)) return line.substr(kKey.size());
    }
    return {};
}

// A handle table that never hands out 0 or a handle still in use.
template <typename Value>
class HandleTable {
public:
    uint32_t Add(Value value) {
        do {
            ++next_;
        } while (next_ == 0 || entries_.contains(next_));
        entries_.emplace(next_, std::move(value));
        return next_;
    }
    const Value* Find(uint32_t handle) const {
        auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : &it->second;
    }
    void Remove(uint32_t handle) { entries_.erase(handle); }

private:
    uint32_t next_ = 0;
    std::unordered_map<uint32_t, Value> entries_;
};

class LinuxDriverHost final : public DriverHost {
public:
    LinuxDriverHost(std::string sysRoot, std::string devRoot)
        : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

    int GetMatchingServices(const char* className, std::vector<DriverService>* services) override {
        if (services == nullptr || !IsPlainName(className)) return EINVAL;
        services->clear();
        const std::string classDir = sysRoot_ + "/class/" + className;
        std::vector<std::string> names;
        if (int error = ListEntries(classDir, &names); error != 0) return error;
        std::lock_guard lock(mutex_);
        for (const auto& name : names) services->push_back(services_.Add(fs::path(classDir) / name));
        return 0;
    }

    int GetPath(DriverService service, char* path) override {
        if (path == nullptr) return EINVAL;
        const auto entry = ServiceEntry(service);
        if (!entry) return EINVAL;
        int error = 0;
        const auto canonical = CanonicalText(*entry, &error);
        if (!canonical) return error;
        if (canonical->size() >= kDriverPathSize) return ENAMETOOLONG;
        std::memcpy(path, canonical->c_str(), canonical->size() + 1);
        return 0;
    }

    DriverService ServiceFromPath(const char* path) override {
        if (path == nullptr) return 0;
        const std::string text(path, ::strnlen(path, kDriverPathSize));
        if (text.size() >= kDriverPathSize || !text.starts_with(sysRoot_ + "/")) return 0;
        int error = 0;
        const auto canonical = CanonicalText(text, &error);
        if (!canonical || *canonical != text) return 0;
        std::error_code ec;
        if (!fs::is_directory(text, ec) || !fs::is_regular_file(fs::path(text) / "uevent", ec)) return 0;
        std::lock_guard lock(mutex_);
        return services_.Add(fs::path(text));
    }

    void Release(DriverService service) override {
        std::lock_guard lock(mutex_);
        services_.Remove(service);
    }

    int Open(DriverService service, DriverConnection* connection) override {
        if (connection == nullptr) return EINVAL;
        const auto entry = ServiceEntry(service);
        if (!entry) return EINVAL;
        const std::string devName = ReadDevName(*entry / "uevent");
        if (devName.empty()) return ENOENT;
        const std::string node = devRoot_ + "/" + devName;
        auto fd = std::make_shared<UniqueFd>(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (fd->get() < 0) return errno;
        std::lock_guard lock(mutex_);
        *connection = connections_.Add(std::move(fd));
        return 0;
    }

    void Close(DriverConnection connection) override {
        std::lock_guard lock(mutex_);
        connections_.Remove(connection);
    }

    // The descriptor is shared with the table so that a call blocking in the
    // driver (an event wait) holds no lock and survives a concurrent Close.
    int Call(DriverConnection connection, uint32_t code, void* payload, size_t size) override {
        const auto fd = ConnectionFd(connection);
        if (!fd) return EBADF;
        if (size != pcie::PayloadSize(code)) return EINVAL;
        if (size != 0 && payload == nullptr) return EFAULT;
        if (::ioctl(fd->get(), static_cast<unsigned long>(code), size != 0 ? payload : nullptr) < 0) return errno;
        return 0;
    }

private:
    std::optional<fs::path> ServiceEntry(DriverService service) {
        std::lock_guard lock(mutex_);
        const fs::path* entry = services_.Find(service);
        return entry ? std::optional<fs::path>(*entry) : std::nullopt;
    }

    std::shared_ptr<UniqueFd> ConnectionFd(DriverConnection connection) {
        std::lock_guard lock(mutex_);
        const auto* fd = connections_.Find(connection);
        return fd ? *fd : nullptr;
    }

    const std::string sysRoot_;
    const std::string devRoot_;
    std::mutex mutex_;
    HandleTable<fs::path> services_;
    HandleTable<std::shared_ptr<UniqueFd>> connections_;
};

}  // namespace

std::unique_ptr<DriverHost> MakeLinuxDriverHost() { return std::make_unique<LinuxDriverHost>("/sys", "/dev"); }

}  // namespace zq
