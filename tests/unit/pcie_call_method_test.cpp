// The driver call convention: what goes to the driver and what comes back.
#include <gtest/gtest.h>

#include "RecordingDriverHost.h"
#include "ZQCaptureBase.h"
#include "ZQDriverRequests.h"

namespace zq::testing {
namespace {

using namespace zq::pcie;

// Drives zq_call_method against a recording host, so that a test can check both what the driver
// was given and what the caller got back. SetUp registers one service and opens the connection
// that the calls go through. A test then scripts a reply where it needs one, makes its calls and
// reads the host's log. The last test leaves that connection aside and fills the global device
// list through EnumDevice before it clears it.
class CallMethodTest : public ::testing::Test {
protected:
    void SetUp() override {
        const DriverService service = host.AddService("some_class", "/sys/devices/some");
        ASSERT_EQ(host.Open(service, &connection), 0);
    }

    RecordingPlatform platform;
    RecordingDriverHost& host = platform.Host();
    DriverConnection connection = 0;
};

TEST_F(CallMethodTest, OutAndInOutCodesSendTheBufferAndReceiveTheReplyInIt) {
    host.Script(kCodeGetNotifyStatus, 0, Bytes(NotifyStatusRequest{7, 0xABCDull}));
    NotifyStatusRequest request{7, 0};
    EXPECT_EQ(zq_call_method(connection, kCodeGetNotifyStatus, &request, sizeof(request)), 0);
    ASSERT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.Calls()[0].connection, connection);
    EXPECT_EQ(host.Calls()[0].payload, Bytes(NotifyStatusRequest{7, 0}));
    EXPECT_EQ(request.status, 0xABCDull);

    // Starting from a non-zero value shows that the old content travels to the driver even with a
    // get code: 0x1111 goes out, 0x2222 comes back.
    int64_t time = 0x1111;
    host.Script(kCodeGetDeviceTime, 9, Bytes(int64_t{0x2222}));
    EXPECT_EQ(zq_call_method(connection, kCodeGetDeviceTime, &time, sizeof(time)), 9);
    EXPECT_EQ(host.Calls()[1].payload, Bytes(int64_t{0x1111}));
    EXPECT_EQ(time, 0x2222);  // the driver's bytes land in place, whatever the status
}

TEST_F(CallMethodTest, InOnlyCallsHandTheDriverACopy) {
    // With this switched on the host overwrites the payloads of in-only calls, so settings and
    // time can stay unchanged below only if the driver was given a copy.
    host.ScribbleOnInPayloads(true);
    ZQCAP_VIDEO_OSD_SETTINGS settings;
    for (size_t i = 0; i < sizeof(settings.bytes); ++i) settings.bytes[i] = static_cast<uint8_t>(i * 7);
    const auto original = Bytes(settings);
    int64_t time = 42;

    EXPECT_EQ(zq_call_method(connection, kCodeSetVideoOSDSettings, &settings, sizeof(settings)), 0);
    EXPECT_EQ(zq_call_method(connection, kCodeSetDeviceTime, &time, sizeof(time)), 0);

    EXPECT_EQ(Bytes(settings), original);
    EXPECT_EQ(time, 42);
    ASSERT_EQ(host.Calls().size(), 2u);
    EXPECT_EQ(host.Calls()[0].payload, original);
    EXPECT_EQ(host.Calls()[1].payload, Bytes(int64_t{42}));
}

TEST_F(CallMethodTest, SizeOtherThanTheCodesIsRefusedWithoutACall) {
    // Larger than the sizes in the table, the largest being 6168 - 4096 = 2072, so the refusal
    // depends on the code's own size and not on the buffer.
    uint8_t buffer[8192] = {};
    const struct {
        uint32_t code;
        uint32_t size;
    } cases[] = {
        {kCodeGetDeviceTime, 4},         {kCodeGetDeviceTime, 16},
        {kCodeSetVideoOSDSettings, 512}, {kCodeCaptureAudioFrame, 6168 - 4096},
        {kCodeStopVideoCapture, 1},      {kCodeGetChannelInfo, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zq_call_method(connection, c.code, buffer, c.size), EINVAL) << std::hex << c.code;
    }
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(CallMethodTest, NullBufferIsPassedOnAsNull) {
    // The calls are still recorded; EFAULT is the host's answer and comes back unchanged. The stop
    // code carries no payload, so null with size 0 succeeds.
    EXPECT_EQ(zq_call_method(connection, kCodeGetDeviceTime, nullptr, 8), EFAULT);
    EXPECT_EQ(zq_call_method(connection, kCodeSetDeviceTime, nullptr, 8), EFAULT);
    EXPECT_EQ(zq_call_method(connection, kCodeStopVideoCapture, nullptr, 0), 0);
    ASSERT_EQ(host.Calls().size(), 3u);
    for (const auto& call : host.Calls()) EXPECT_TRUE(call.nullPayload);
}

TEST_F(CallMethodTest, ClearDevicesEmptiesTheList) {
    host.AddService(kZQChannelServiceClass, "/sys/devices/channel0");
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    ASSERT_EQ(g_devices.nCount, 1);

    zq_clear_devices();
    EXPECT_EQ(g_devices.nCount, 0);
    EXPECT_EQ(g_devices.nCapacity, 0);
    EXPECT_EQ(g_devices.pDevices, nullptr);
}

}  // namespace
}  // namespace zq::testing
