// Building blocks of the PCIe backend's driver calls. Each channel operation
// is one of these shapes: a call without payload, a value sent, the caller's
// record filled in place, or a request of the library's own sent and read
// back. The code is a template argument so that every payload's size is
// checked against its code at compile time.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform.h"
#include "ZQCaptureBase.h"
#include "ZQControlCodes.h"

namespace zq::pcie {

using zq::DriverConnection;
using zq::DriverHost;
using zq::DriverService;
using zq::kDriverPathSize;

inline DriverHost& Driver() { return CurrentPlatform().Driver(); }

inline uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

inline ZQ_RESULT ResultOf(int32_t status) { return status == 0 ? ZQ_RESULT_OK : ZQ_RESULT_ERROR; }

// Driver status of one call with `payload` at its code's size; no checks.
template <uint32_t Code, typename Payload>
int32_t CallStatus(ZQ_DRIVER_CONNECTION connection, Payload* payload) {
    static_assert(sizeof(Payload) == PayloadSize(Code), "payload size differs from the code's size field");
    return zq_call_method(connection, Code, payload, sizeof(Payload));
}

// The channel helpers below take the channel's connection, 0 when the channel
// is not open; a closed channel is refused with 3 before any call.

template <uint32_t Code>
ZQ_RESULT Command(ZQ_DRIVER_CONNECTION connection) {
    static_assert(PayloadSize(Code) == 0, "a command carries no payload");
    if (connection == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return ResultOf(zq_call_method(connection, Code, nullptr, 0));
}

template <uint32_t Code, typename Value>
ZQ_RESULT Send(ZQ_DRIVER_CONNECTION connection, Value value) {
    static_assert(!DecodeControlCode(Code).DriverWrites(), "Send is for in-only codes");
    if (connection == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return ResultOf(CallStatus<Code>(connection, &value));
}

template <uint32_t Code, typename Record>
ZQ_RESULT SendRecord(ZQ_DRIVER_CONNECTION connection, const Record* record) {
    if (record == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<Code>(connection, *record);
}

// The caller's record is the payload: the driver reads it and writes its
// reply into it. A null pointer is refused with 3.
template <uint32_t Code, typename Record>
ZQ_RESULT Fill(ZQ_DRIVER_CONNECTION connection, Record* record) {
    static_assert(DecodeControlCode(Code).DriverWrites(), "the driver fills only out and in-out payloads");
    if (connection == 0 || record == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return ResultOf(CallStatus<Code>(connection, record));
}

// As Fill, but the caller's pointer goes to the driver as it is, null
// included: the driver refuses a null buffer itself (the call then fails).
template <uint32_t Code, typename Record>
ZQ_RESULT FillUnchecked(ZQ_DRIVER_CONNECTION connection, Record* record) {
    static_assert(DecodeControlCode(Code).DriverWrites(), "the driver fills only out and in-out payloads");
    if (connection == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return ResultOf(CallStatus<Code>(connection, record));
}

// A request of the library's own goes both ways; the caller copies what it
// needs out of `request` only on success.
template <uint32_t Code, typename Request>
ZQ_RESULT Exchange(ZQ_DRIVER_CONNECTION connection, Request& request) {
    static_assert(DecodeControlCode(Code).DriverWrites(), "Exchange is for out and in-out codes");
    if (connection == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return ResultOf(CallStatus<Code>(connection, &request));
}

// The services of a class, taken one at a time like a registry iterator:
// whatever was not taken is released with the queue.
class ServiceQueue {
public:
    ServiceQueue() = default;
    ServiceQueue(const ServiceQueue&) = delete;
    ServiceQueue& operator=(const ServiceQueue&) = delete;
    ~ServiceQueue() {
        while (next_ < services_.size()) Driver().Release(services_[next_++]);
    }

    // False when the platform cannot list the class.
    bool Match(const char* className) { return Driver().GetMatchingServices(className, &services_) == 0; }
    // The next service (a reference the caller releases), or 0 at the end.
    DriverService Next() { return next_ < services_.size() ? services_[next_++] : 0; }

private:
    std::vector<DriverService> services_;
    size_t next_ = 0;
};

// Reads a service's registry path into `path` (kDriverPathSize bytes) and
// releases the service. False when the path cannot be read.
inline bool TakePath(DriverService service, char* path) {
    std::memset(path, 0, kDriverPathSize);
    const bool read = Driver().GetPath(service, path) == 0;
    Driver().Release(service);
    path[kDriverPathSize - 1] = '\0';  // a platform that fills the whole buffer still yields a bounded text
    return read;
}

}  // namespace zq::pcie
