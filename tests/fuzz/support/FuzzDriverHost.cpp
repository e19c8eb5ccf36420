/*
 * Simulates a driver registry whose contents are drawn lazily and then remembered until the next
 * reset. A class query creates services and adds references. Those references allow path lookups
 * and opens, and an open yields a connection that calls are checked against. Reset must come
 * first, because the draws go through the provider it stores. The check for leftovers has to run
 * before the next reset, which would wipe the evidence.
 */
#include "FuzzDriverHost.h"

#include <cerrno>
#include <cstring>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "ZQControlCodes.h"

namespace zqfuzz {
namespace {

// No entry is 0, so a drawn status is always a failure.
constexpr int kStatuses[] = {EIO, ENODEV, EINVAL, EBUSY, ENOMEM, EFAULT, ETIMEDOUT, EAGAIN, EPERM, -1, 0x7FFFFFFF};
constexpr size_t kMaxServicesPerClass = 6;

// The full number ends the path, which keeps plausible paths distinct even where the single digit
// repeats: 2 and 12 both give 0000:02, but end in orvik2 and orvik12.
std::string PlausiblePath(size_t number) {
    return "/sys/devices/pci0000:00/0000:0" + std::to_string(number % 10) +
           ":00.0/com_tervane_OrvikDriver/orvik" + std::to_string(number);
}

}  // namespace

// Keeps only the pointer, so the provider must outlive every call made until the next reset.
// Restarting the connection numbers makes a replayed input see the same values.
void FuzzDriverHost::Reset(FuzzedDataProvider* data) {
    data_ = data;
    services_.clear();
    classes_.clear();
    connections_.clear();
    nextConnection_ = 0x100;
}

void FuzzDriverHost::CheckNothingHeld() const {
    FUZZ_CHECK(connections_.empty());
    for (const Service& service : services_) FUZZ_CHECK(service.references == 0);
}

int FuzzDriverHost::DrawStatus() { return data_->PickValueInArray(kStatuses); }

// Service numbers start at 1, so 0 and anything above the vector's size abort before the index is
// formed.
FuzzDriverHost::Service& FuzzDriverHost::Referenced(zq::DriverService service) {
    FUZZ_CHECK(service != 0 && service <= services_.size());
    Service& found = services_[service - 1];
    FUZZ_CHECK(found.references > 0);
    return found;
}

// Does no range check of its own, so callers validate the number first. The separate flag is
// needed because a drawn path may be empty and must still not be drawn again.
const std::string& FuzzDriverHost::PathOf(zq::DriverService service) {
    Service& found = services_[service - 1];
    if (!found.pathDrawn) {
        found.pathDrawn = true;
        found.path = Mostly(*data_) ? PlausiblePath(service) : RawText(*data_, zq::kDriverPathSize);
    }
    return found.path;
}

int FuzzDriverHost::GetMatchingServices(const char* className, std::vector<zq::DriverService>* services) {
    FUZZ_CHECK(className != nullptr && services != nullptr);
    services->clear();
    // Fails before the class is looked up or drawn, leaving an empty list and no references, so a
    // later query can still succeed.
    if (Rarely(*data_, 16)) return DrawStatus();
    auto known = classes_.find(className);
    if (known == classes_.end()) {
        // The registry of this input: drawn once, the same on every later query.
        std::vector<zq::DriverService> drawn;
        const size_t count = data_->ConsumeIntegralInRange<size_t>(0, kMaxServicesPerClass);
        for (size_t i = 0; i < count; ++i) {
            services_.push_back(Service{className, {}, false, 0});
            // The size after the push is the new service's number: the first one stored becomes 1,
            // which keeps 0 free to mean none.
            drawn.push_back(static_cast<zq::DriverService>(services_.size()));
        }
        known = classes_.emplace(className, std::move(drawn)).first;
    }
    // Every query adds one reference per listed service, so a caller that asks twice must release
    // each service twice.
    for (zq::DriverService service : known->second) {
        ++services_[service - 1].references;
        services->push_back(service);
    }
    return 0;
}

int FuzzDriverHost::GetPath(zq::DriverService service, char* path) {
    Referenced(service);
    FUZZ_CHECK(path != nullptr);
    if (Rarely(*data_, 16)) return DrawStatus();
    const std::string& text = PathOf(service);
    std::memcpy(path, text.data(), text.size());
    // A path that fills the buffer gets no terminator, since writing one would land a byte past
    // the end.
    if (text.size() < zq::kDriverPathSize) path[text.size()] = '\0';
    return 0;
}

zq::DriverService FuzzDriverHost::ServiceFromPath(const char* path) {
    FUZZ_CHECK(path != nullptr);
    // Read as a C string: a path without terminator runs into ASan's redzone.
    const std::string wanted(path);
    if (Rarely(*data_, 16)) return 0;
    for (zq::DriverService service = 1; service <= services_.size(); ++service) {
        Service& candidate = services_[service - 1];
        // A path not yet drawn was never handed out, so it cannot match, and skipping it avoids
        // consuming input here.
        if (!candidate.pathDrawn) continue;
        // Cut at the first NUL, as the caller's C string is. Stored bytes "ab", NUL, "cd" compare
        // as "ab"; uncut they could never match.
        const std::string stored(candidate.path.c_str(), strnlen(candidate.path.c_str(), candidate.path.size()));
        if (stored != wanted) continue;
        ++candidate.references;
        return service;
    }
    return 0;
}

void FuzzDriverHost::Release(zq::DriverService service) { --Referenced(service).references; }

int FuzzDriverHost::Open(zq::DriverService service, zq::DriverConnection* connection) {
    Referenced(service);
    FUZZ_CHECK(connection != nullptr);
    if (Rarely(*data_, 16)) return DrawStatus();
    *connection = nextConnection_++;
    connections_[*connection] = service;
    return 0;
}

// Numbers are not reused within an input, so closing twice aborts even if another connection was
// opened in between.
void FuzzDriverHost::Close(zq::DriverConnection connection) { FUZZ_CHECK(connections_.erase(connection) == 1); }

int FuzzDriverHost::Call(zq::DriverConnection connection, uint32_t code, void* payload, size_t size) {
    if (connection == 0) return EBADF;  // as the Linux host answers it, without a call
    FUZZ_CHECK(connections_.count(connection) == 1);
    const auto decoded = zq::pcie::DecodeControlCode(code);
    FUZZ_CHECK(size == decoded.size);
    if (payload == nullptr && size > 0) return EFAULT;
    auto* bytes = static_cast<uint8_t*>(payload);
    if (decoded.DriverWrites()) {
        // Any part of the reply, the rest left as the library sent it.
        data_->ConsumeData(bytes, data_->ConsumeIntegralInRange<size_t>(0, size));
    } else if (size > 0 && Rarely(*data_)) {
        data_->ConsumeData(bytes, size);  // a driver that scribbles on what it was only to read
    }
    // Drawn after the payload was touched, so a failing call may also have changed the caller's
    // buffer.
    return Rarely(*data_, 4) ? DrawStatus() : 0;
}

}  // namespace zqfuzz
