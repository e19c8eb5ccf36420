// PLACEHOLDER until the sysfs + ioctl implementation lands: sees no driver.
#include <cerrno>

#include "PlatformFactories.h"

namespace zq {
namespace {

class NoDriverHost final : public DriverHost {
public:
    int GetMatchingServices(const char*, std::vector<DriverService>* services) override {
        services->clear();
        return 0;
    }
    int GetPath(DriverService, char*) override { return ENOENT; }
    DriverService ServiceFromPath(const char*) override { return 0; }
    void Release(DriverService) override {}
    int Open(DriverService, DriverConnection*) override { return ENODEV; }
    void Close(DriverConnection) override {}
    int Call(DriverConnection, uint32_t, void*, size_t) override { return EBADF; }
};

}  // namespace

std::unique_ptr<DriverHost> MakeLinuxDriverHost() { return std::make_unique<NoDriverHost>(); }

}  // namespace zq
