// FuzzDriverHost: a DriverHost whose registry and driver replies come from
// the fuzzer's input. Each class's services and each service's registry path
// (a plausible one, or arbitrary bytes filling the whole buffer without a
// terminator) are drawn once per input; every open and call draws its status,
// and calls whose code lets the driver write draw the reply bytes. It checks
// the backend's side: calls only on open connections with the size their code
// states, no service released more often than it was referenced, and at the
// end of an input no reference or connection left over.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DriverHost.h"

namespace zqfuzz {

class FuzzDriverHost final : public zq::DriverHost {
public:
    void Reset(FuzzedDataProvider* data);
    void CheckNothingHeld() const;

    int GetMatchingServices(const char* className, std::vector<zq::DriverService>* services) override;
    int GetPath(zq::DriverService service, char* path) override;
    zq::DriverService ServiceFromPath(const char* path) override;
    void Release(zq::DriverService service) override;
    int Open(zq::DriverService service, zq::DriverConnection* connection) override;
    void Close(zq::DriverConnection connection) override;
    int Call(zq::DriverConnection connection, uint32_t code, void* payload, size_t size) override;

private:
    struct Service {
        std::string className;
        std::string path;  // up to kDriverPathSize bytes, possibly without a NUL
        bool pathDrawn = false;
        int references = 0;
    };

    int DrawStatus();
    Service& Referenced(zq::DriverService service);  // aborts unless the caller holds a reference
    const std::string& PathOf(zq::DriverService service);

    FuzzedDataProvider* data_ = nullptr;
    std::vector<Service> services_;  // service N is services_[N - 1]
    std::map<std::string, std::vector<zq::DriverService>> classes_;
    std::map<zq::DriverConnection, zq::DriverService> connections_;
    zq::DriverConnection nextConnection_ = 0x100;
};

}  // namespace zqfuzz
