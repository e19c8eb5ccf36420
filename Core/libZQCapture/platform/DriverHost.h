// DriverHost: the driver-registry and driver-call operations of the PCIe
// backend. A service is one entry of a driver class (the event service or one
// channel); a connection is an open channel to a service. LinuxDriverHost maps
// them to sysfs class entries and device nodes; VirtualDriverHost simulates a
// driver with cards, channels and events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

using DriverService = uint32_t;     // 0 is no service
using DriverConnection = uint32_t;  // 0 is not connected

constexpr size_t kDriverPathSize = 512;

class DriverHost {
public:
    virtual ~DriverHost() = default;

    // Every service of the class, in the platform's order. Each returned
    // service is a reference the caller releases. Non-zero on failure.
    virtual int GetMatchingServices(const char* className, std::vector<DriverService>* services) = 0;
    // The service's registry path, NUL-terminated in `path` (kDriverPathSize
    // bytes). Non-zero when the path cannot be read.
    virtual int GetPath(DriverService service, char* path) = 0;
    // A new reference to the service at `path`, or 0.
    virtual DriverService ServiceFromPath(const char* path) = 0;
    virtual void Release(DriverService service) = 0;

    // Non-zero status on failure; *connection is set only on success.
    virtual int Open(DriverService service, DriverConnection* connection) = 0;
    virtual void Close(DriverConnection connection) = 0;

    // One driver call: `code` carries direction and size. For codes with the
    // out bit set, `payload` is read and then overwritten by the reply; for
    // the others it is only read. Returns 0 or the failing status.
    virtual int Call(DriverConnection connection, uint32_t code, void* payload, size_t size) = 0;
};

}  // namespace zq
