// Drives a VirtualDriverHost through the DriverHost interface the way the
// PCIe backend does: registry lookups, connections and raw driver calls.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "ZQCaptureBase.h"
#include "ZQDriverRequests.h"
#include "VirtualDriverHost.h"

namespace zq::testing {

using namespace zq::pcie;
using namespace zq::virt;

// A copy of a packed record's field: gtest's assertions bind references,
// which a misaligned field cannot take.
template <typename T>
T Val(T value) {
    return value;
}

// Owns one host per test and wraps its raw calls. Helpers that return a value check with EXPECT,
// since gtest's ASSERT macros need a function returning void.
class VirtualDriverTest : public ::testing::Test {
protected:
    explicit VirtualDriverTest(int orvik = 1, int sudra = 1) : host_(orvik, sudra) {}

    DriverConnection OpenPath(const std::string& path) {
        const DriverService service = host_.ServiceFromPath(path.c_str());
        EXPECT_NE(service, 0u) << path;
        DriverConnection connection = 0;
        EXPECT_EQ(host_.Open(service, &connection), 0);
        // The service reference is needed only to open; the connection stays usable after its
        // release.
        host_.Release(service);
        return connection;
    }
    DriverConnection Events() {
        // Opened on first use and then kept, with 0 meaning not yet opened, so a test's events are
        // all used over one connection.
        if (events_ == 0) events_ = OpenPath(VirtualDriverHost::kEventServicePath);
        return events_;
    }
    // Opens a new connection on each call, so asking twice for one index gives two independent
    // owners of timers.
    DriverConnection Channel(size_t index) { return OpenPath(host_.ChannelPath(index)); }

    template <typename T>
    int Call(DriverConnection connection, uint32_t code, T* payload) {
        // The payload is both request and reply, and T must be the exact record of the code: the
        // host answers EINVAL to another size.
        return host_.Call(connection, code, payload, sizeof(T));
    }
    int CallNone(DriverConnection connection, uint32_t code) { return host_.Call(connection, code, nullptr, 0); }

    uint64_t CreateEvent() {
        uint64_t event = 0;
        EXPECT_EQ(Call(Events(), kCodeCreateEvent, &event), 0);
        EXPECT_NE(event, 0u);
        return event;
    }
    int EventCall(uint32_t code, uint64_t event) { return Call(Events(), code, &event); }
    int Wait(uint64_t event, int32_t waitMs) {
        EventWaitRequest request{event, waitMs};
        return Call(Events(), kCodeWaitEvent, &request);
    }

    int64_t DeviceTime(DriverConnection channel) {
        int64_t time = -1;
        EXPECT_EQ(Call(channel, kCodeGetDeviceTime, &time), 0);
        return time;
    }

    VirtualDriverHost host_;
    DriverConnection events_ = 0;
};

}  // namespace zq::testing
