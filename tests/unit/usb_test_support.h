// Shared pieces of the USB backend tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RecordingUsbHost.h"
#include "ZQUSBCaptureBase.h"

namespace zq::testing {

inline std::string PathOf(const FakeUsbDevice& d) {
    return std::to_string(d.vendorId) + "#" + std::to_string(d.productId) + "#" + std::to_string(d.bus) + "#" +
           std::to_string(d.port) + "#" + std::to_string(d.address);
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline std::vector<uint8_t> Sequence(size_t size, uint8_t first = 1) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
}

inline FakeUsbDevice TestDevice() {
    FakeUsbDevice d;
    d.productId = 8;
    d.bus = 20;
    d.port = 3;
    d.address = 5;
    d.serial = "SN0042";
    return d;
}

// One open channel on one device; requests recorded from the open on are cleared.
class OpenUsbChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = host_->AddDevice(TestDevice());
        CZQUSBCaptureControlBase::Init();
        ASSERT_TRUE(channel_.OpenChannelByPath(PathOf(TestDevice()).c_str()));
        host_->ClearRequests();
    }
    void TearDown() override { channel_.CloseChannel(); }

    // The only request since SetUp (or the last Clear), checked to be the only one.
    ControlRequest OnlyRequest() {
        const auto requests = host_->Requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? ControlRequest{} : requests.front();
    }

    ScopedRecordingUsbHost host_;
    int device_ = -1;
    CZQUSBCaptureBase channel_;
};

}  // namespace zq::testing
