// Report framing on the control pipe and the product-ID filter.
#include <gtest/gtest.h>

#include <cstring>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

// Each test runs against one device opened through a recording host, so it can check both what the
// call returns and which control requests went out. SetUp adds the device before Init and Open,
// because DeviceAt(0) needs one to hand out.
class UsbReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_->AddDevice(TestDevice());
        ASSERT_EQ(host_->Init(&ctx_), 0);
        ASSERT_EQ(host_->Open(host_->DeviceAt(0), &handle_), 0);
    }
    void TearDown() override {
        host_->Close(handle_);
        host_->Exit(ctx_);
    }

    ScopedRecordingUsbHost host_;
    UsbContext* ctx_ = nullptr;
    UsbDeviceHandle* handle_ = nullptr;
};

TEST_F(UsbReportTest, LargestPayloadTravelsAsOneFullReport) {
    // The sequence starts at 1 and wraps at 256, so the first payload byte differs from the report
    // ID 0x98 and a shift by one byte would show.
    const auto payload = Sequence(1023);
    std::vector<uint8_t> received(1023, 0xEE);
    host_->SetReport(0, 0x98, payload);

    // The result counts the report ID byte as well as the payload: 1023 + 1 = 1024.
    EXPECT_EQ(ZQUSBSetData(handle_, 0x98, payload.data(), 1023), 1024);
    EXPECT_EQ(ZQUSBGetData(handle_, 0x98, received.data(), 1023), 1024);

    const auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    const ControlRequest& set = requests[0];
    EXPECT_EQ(set.requestType, 0x21);
    EXPECT_EQ(set.request, 0x09);
    // The low byte of the value is the report ID 0x98; the high byte is 2 for a set and 1 for a
    // get.
    EXPECT_EQ(set.value, 0x0298);
    EXPECT_EQ(set.index, 9);
    EXPECT_EQ(set.length, 1024);
    EXPECT_EQ(set.timeoutMs, 5000u);
    ASSERT_EQ(set.data.size(), 1024u);
    EXPECT_EQ(set.data[0], 0x98);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), set.data.begin() + 1));

    const ControlRequest& get = requests[1];
    EXPECT_EQ(get.requestType, 0xA1);
    EXPECT_EQ(get.request, 0x01);
    EXPECT_EQ(get.value, 0x0198);
    EXPECT_EQ(get.index, 9);
    EXPECT_EQ(get.length, 1024);
    EXPECT_EQ(get.timeoutMs, 5000u);
    EXPECT_EQ(received, payload);
}

TEST_F(UsbReportTest, OversizedPayloadIsRefusedWithoutTransfer) {
    std::vector<uint8_t> buffer(1024, 0xEE);
    // With the ID byte this would be 1025 bytes, one over the largest report.
    EXPECT_EQ(ZQUSBSetData(handle_, 0x98, buffer.data(), 1024), -1);
    EXPECT_EQ(ZQUSBGetData(handle_, 0x98, buffer.data(), 1024), -1);
    // Adding the ID byte to 0xFFFFFFFF wraps to 0 in 32 bits, so a limit check on the sum would
    // let it through.
    EXPECT_EQ(ZQUSBGetData(handle_, 0x98, buffer.data(), 0xFFFFFFFFu), -1);
    EXPECT_TRUE(host_->Requests().empty());
    EXPECT_EQ(buffer, std::vector<uint8_t>(1024, 0xEE));
}

TEST_F(UsbReportTest, ShortReplySucceedsAndMissingBytesReadAsZero) {
    host_->QueueReply({0, Bytes({1, 2, 3})});
    uint8_t received[8];
    std::memset(received, 0xEE, sizeof(received));

    // Three bytes arrived, and the ID makes the result 4, while the request still asked for 8 + 1
    // = 9. The 0xEE fill proves that the tail is zeroed and not just left alone.
    EXPECT_EQ(ZQUSBGetData(handle_, 0x11, received, sizeof(received)), 4);
    EXPECT_EQ(std::vector<uint8_t>(received, received + 8), Bytes({1, 2, 3, 0, 0, 0, 0, 0}));
    ASSERT_EQ(host_->Requests().size(), 1u);
    EXPECT_EQ(host_->Requests()[0].length, 9);
}

TEST_F(UsbReportTest, FailedGetReturnsTheErrorAndLeavesTheDestination) {
    host_->QueueReply({kUsbErrorPipe, {}});
    uint8_t received[4] = {9, 9, 9, 9};
    EXPECT_EQ(ZQUSBGetData(handle_, 0x0E, received, sizeof(received)), kUsbErrorPipe);
    EXPECT_EQ(std::vector<uint8_t>(received, received + 4), Bytes({9, 9, 9, 9}));
}

TEST_F(UsbReportTest, NullHandleOrDataIsRefusedWithoutTransfer) {
    uint8_t byte = 0;
    EXPECT_LT(ZQUSBGetData(nullptr, 1, &byte, 1), 0);
    EXPECT_LT(ZQUSBSetData(nullptr, 1, &byte, 1), 0);
    EXPECT_LT(ZQUSBGetData(handle_, 1, nullptr, 1), 0);
    EXPECT_LT(ZQUSBSetData(handle_, 1, nullptr, 1), 0);
    EXPECT_TRUE(host_->Requests().empty());
    EXPECT_EQ(host_->Misuses(), 0);
}

TEST(UsbProductFilter, AcceptsOnlyTheFamilyProductIds) {
    // The refused list holds 10, 15 and 33, direct neighbours of accepted IDs, so a plain range
    // check would fail.
    for (uint16_t id : {1, 4, 5, 8, 9, 16, 24, 32}) EXPECT_TRUE(ZQUSBIsAcceptedProduct(id)) << id;
    for (uint16_t id : {0, 2, 3, 10, 15, 33, 0xFFFF}) EXPECT_FALSE(ZQUSBIsAcceptedProduct(id)) << id;
}

}  // namespace
}  // namespace zq::testing
