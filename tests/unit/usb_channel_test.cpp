// Opening a USB channel by device path, closing it, the result rule and the
// identity reads.
#include <gtest/gtest.h>

#include <cstring>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

// Path fields are read as numbers, so the ID is written in decimal.
const std::string kVendor = std::to_string(ZQUSB_VENDOR_ID);

class UsbOpenTest : public ::testing::Test {
protected:
    void SetUp() override { CZQUSBCaptureControlBase::Init(); }
    // Closing here happens while host_ still exists, so the channel gives its handle back to the
    // recording host and not to a destroyed one.
    void TearDown() override { channel_.CloseChannel(); }

    ScopedRecordingUsbHost host_;
    CZQUSBCaptureBase channel_;
};

TEST(UsbOpen, OpenReadsSerialAndBusAndLendsInterfaceUntilClose) {
    for (bool driverActive : {true, false}) {
        // A new host for each round starts the counters at zero, so the exact counts below hold
        // for both rounds.
        ScopedRecordingUsbHost host;
        CZQUSBCaptureControlBase::Init();
        FakeUsbDevice device = TestDevice();
        device.kernelDriverActive = driverActive;
        const int index = host->AddDevice(device);
        CZQUSBCaptureBase channel;

        ASSERT_TRUE(channel.OpenChannelByPath(PathOf(device).c_str()));
        char text[32];
        ASSERT_EQ(channel.GetSerial(text), ZQ_RESULT_OK);
        EXPECT_STREQ(text, "SN0042");
        ASSERT_EQ(channel.GetUsbbus(text), ZQ_RESULT_OK);
        // Bus 20 and address 5, each padded to three digits. The port from the path is not part of
        // this text.
        EXPECT_STREQ(text, "020/005");
        EXPECT_EQ(host->Counts().claim, 1);
        // The kernel driver is detached only if it was active, yet in both rounds no driver may
        // hold the interface while the channel is open.
        EXPECT_EQ(host->Counts().detach, driverActive ? 1 : 0);
        EXPECT_FALSE(host->KernelDriverActiveOn(index));
        // The device list has already been given back here, so an open channel keeps its handle
        // but not the list.
        EXPECT_EQ(host->OutstandingLists(), 0);

        channel.CloseChannel();
        EXPECT_EQ(host->Counts().release, 1);
        // Closing restores what opening found: a driver that was detached is attached again, and
        // one that was never active is not started.
        EXPECT_EQ(host->Counts().attach, driverActive ? 1 : 0) << driverActive;
        EXPECT_EQ(host->KernelDriverActiveOn(index), driverActive);
        EXPECT_EQ(host->OpenHandles(), 0);
        EXPECT_EQ(channel.GetUsbbus(text), ZQ_RESULT_ERROR);
        channel.CloseChannel();  // a second close does nothing
        EXPECT_EQ(host->Counts().close, 1);
        EXPECT_EQ(host->Misuses(), 0);
    }
}

TEST_F(UsbOpenTest, SerialIsCutTo31CharactersAndEmptyWithoutDescriptor) {
    FakeUsbDevice longSerial = TestDevice();
    longSerial.serial = std::string(40, 'S');
    FakeUsbDevice noSerial = TestDevice();
    // The two devices need different addresses, since otherwise both would have the same path and
    // the first would be found twice.
    noSerial.address = 6;
    // In USB descriptors, index 0 means that there is no such string.
    noSerial.iSerialNumber = 0;
    host_->AddDevice(longSerial);
    host_->AddDevice(noSerial);
    // Room for 31 characters and the terminator, which is where the cut of the 40-character serial
    // comes from.
    char text[32];

    ASSERT_TRUE(channel_.OpenChannelByPath(PathOf(longSerial).c_str()));
    ASSERT_EQ(channel_.GetSerial(text), ZQ_RESULT_OK);
    EXPECT_EQ(std::string(text), std::string(31, 'S'));
    channel_.CloseChannel();

    ASSERT_TRUE(channel_.OpenChannelByPath(PathOf(noSerial).c_str()));
    ASSERT_EQ(channel_.GetSerial(text), ZQ_RESULT_OK);
    // The same channel object held 31 characters a moment ago, so this also shows that opening
    // does not keep the previous serial. A missing serial is an empty text with a good result, not
    // an error.
    EXPECT_STREQ(text, "");
    EXPECT_EQ(channel_.GetSerial(nullptr), ZQ_RESULT_ERROR);
}

// Paths are tokenised at '#' and each field converted like strtol; the
// device matches on the low 16 (IDs) and low 8 (bus, port, address) bits.
TEST_F(UsbOpenTest, PathParsingDecidesWhichDeviceOpens) {
    FakeUsbDevice saturated = TestDevice();
    // Differs from the first device in the vendor alone, so a path reaches it only if the low 16
    // bits of its first field are all ones.
    saturated.vendorId = 0xFFFF;
    host_->AddDevice(TestDevice());
    host_->AddDevice(saturated);
    struct Case {
        std::string path;
        int device;  // -1: no match
    };
    // Runs of '#' count as one separator, so empty fields vanish and do not shift the others.
    // Conversion stops at the first non-digit: "8zz" is 8 and "20.0" is 20. Cutting to the
    // compared width explains the large numbers: 65544 is 65536 + 8 and matches product 8, and 276
    // is 256 + 20 and matches bus 20.
    const Case cases[] = {
        {kVendor + "#8#20#3#5", 0},
        {"##" + kVendor + "###8#20#3#5#", 0},
        {" \t+" + kVendor + "#8#20#3#5", 0},
        {kVendor + "#8zz#20.0#3#5x", 0},
        {kVendor + "#65544#276#3#5", 0},            // low 16 and low 8 bits
        {kVendor + "#8#20#3#5#77#garbage", 0},      // tokens after the fifth ignored
        {kVendor + "#8#20", -1},                    // port and address parse as 0
        {kVendor + "#8#20#3#6", -1},
        {"/sys/devices/pci0000:00/0000:00:1c.0/orvik0", -1},  // vendor 0
        {"", -1},
        {"-1#8#20#3#5", 1},                         // -1 keeps its low 16 bits: 0xFFFF
        {"1234567890123456789012345#8#20#3#5", 1},    // saturates, then 0xFFFF
        {"-1234567890123456789012345#8#20#3#5", -1},  // saturates to LONG_MIN: 0
    };
    for (const Case& c : cases) {
        host_->ClearRequests();
        // The host counts opens over the whole loop, so each case looks at the difference. A path
        // without a match must not open any device, not even on trial.
        const int opensBefore = host_->Counts().open;
        const bool opened = channel_.OpenChannelByPath(c.path.c_str());
        EXPECT_EQ(opened, c.device >= 0) << c.path;
        EXPECT_EQ(host_->Counts().open - opensBefore, c.device >= 0 ? 1 : 0) << c.path;
        if (opened) {
            char usbbus[32];
            channel_.GetUsbbus(usbbus);
            EXPECT_STREQ(usbbus, "020/005") << c.path;
        }
        // An open channel refuses another open, so leaving this out would make the next matching
        // case fail.
        channel_.CloseChannel();
    }
    // Each search takes a device list, and the list has to be given back after a miss as well as
    // after a match.
    EXPECT_EQ(host_->OutstandingLists(), 0);
}

TEST_F(UsbOpenTest, PathLengthIsBoundedBy512Bytes) {
    host_->AddDevice(TestDevice());
    const std::string valid = PathOf(TestDevice());
    // 511 characters plus the terminator: accepted.
    std::vector<char> longest(512, '#');
    // Copied without its terminator, so the '#' filling carries the path on to 511 characters. The
    // filling adds no fields, and the path still names the same device.
    std::memcpy(longest.data(), valid.data(), valid.size());
    longest[511] = '\0';
    EXPECT_TRUE(channel_.OpenChannelByPath(longest.data()));
    channel_.CloseChannel();
    // 512 characters with no terminator inside the buffer: refused without reading past it.
    std::vector<char> unterminated(512, '#');
    std::memcpy(unterminated.data(), valid.data(), valid.size());
    EXPECT_FALSE(channel_.OpenChannelByPath(unterminated.data()));
    EXPECT_FALSE(channel_.OpenChannelByPath(nullptr));
    // One open in total: the two refused paths never got as far as the device.
    EXPECT_EQ(host_->Counts().open, 1);
}

TEST_F(UsbOpenTest, FailuresLeaveTheChannelClosed) {
    FakeUsbDevice device = TestDevice();
    // The device is found but cannot be opened. Its twin below would open, so the single attempt
    // counted afterwards shows that the search ends at the first match even when opening it fails.
    device.openResult = kUsbErrorAccess;
    host_->AddDevice(device);
    device.openResult = kUsbSuccess;
    host_->AddDevice(device);  // the same path again: not tried after the first fails
    EXPECT_FALSE(channel_.OpenChannelByPath(PathOf(device).c_str()));
    EXPECT_EQ(host_->Counts().open, 1);

    // Now listing the devices fails, which is an earlier step than opening one.
    host_->SetListResult(kUsbErrorNoMem);
    EXPECT_FALSE(channel_.OpenChannelByPath(PathOf(device).c_str()));
    ZQCAP_CHANNEL_INFO info;
    EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_ERROR);
    // The read on the closed channel returned an error without starting a transfer.
    EXPECT_TRUE(host_->Requests().empty());
    EXPECT_EQ(host_->OutstandingLists(), 0);
}

TEST_F(UsbOpenTest, OpenOnAnOpenChannelIsRefusedAndKeepsTheFirstDevice) {
    FakeUsbDevice other = TestDevice();
    // Both devices can be opened, so the refusal comes from the state of the channel and not from
    // the device.
    other.address = 9;
    host_->AddDevice(TestDevice());
    host_->AddDevice(other);
    ASSERT_TRUE(channel_.OpenChannelByPath(PathOf(TestDevice()).c_str()));
    EXPECT_FALSE(channel_.OpenChannelByPath(PathOf(other).c_str()));
    char usbbus[32];
    ASSERT_EQ(channel_.GetUsbbus(usbbus), ZQ_RESULT_OK);
    // Still address 5 and not 9: the refused call has changed neither the stored location nor the
    // open handle.
    EXPECT_STREQ(usbbus, "020/005");
    EXPECT_EQ(host_->OpenHandles(), 1);
}

using UsbChannelTest = OpenUsbChannelTest;

TEST_F(UsbChannelTest, IdentityReadsUseTheirReportsAndSizes) {
    host_->SetReport(device_, 1, Sequence(224));
    host_->SetReport(device_, 2, Sequence(10, 0x80));
    host_->SetReport(device_, 3, Sequence(12, 0x30));
    host_->SetReport(device_, 4, Bytes({0x55, 0, 0, 0}));

    ZQCAP_CHANNEL_INFO info;
    ASSERT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_OK);
    // Distinct reports carry distinct byte sequences, so a read from the wrong report or at a
    // shifted offset would not compare equal.
    EXPECT_EQ(std::memcmp(&info, Sequence(224).data(), 224), 0);
    ZQCAP_VIDEO_CAPS video;
    ASSERT_EQ(channel_.GetVideoCaps(&video), ZQ_RESULT_OK);
    EXPECT_EQ(std::memcmp(&video, Sequence(12, 0x30).data(), 12), 0);
    ZQCAP_AUDIO_CAPS audio;
    ASSERT_EQ(channel_.GetAudioCaps(&audio), ZQ_RESULT_OK);
    // The four bytes 55 00 00 00 are read in little-endian order.
    EXPECT_EQ(audio.inputFlags, 0x55u);

    const auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].value, 0x0101);
    // Each length is the record plus one byte for the report id: 224 + 1 here, then 12 + 1 and 4 +
    // 1. The high byte 1 of the value marks an input report.
    EXPECT_EQ(requests[0].length, 225);
    EXPECT_EQ(requests[1].value, 0x0103);
    EXPECT_EQ(requests[1].length, 13);
    EXPECT_EQ(requests[2].value, 0x0104);
    EXPECT_EQ(requests[2].length, 5);
}

TEST_F(UsbChannelTest, FamilyInfoCopiesAtMostTheBufferSize) {
    host_->SetReport(device_, 2, Sequence(10, 0x80));
    struct Case {
        uint32_t size;
        size_t copied;
    };
    // The report holds 10 bytes, so the copy length is the smaller of 10 and the given size: 4
    // gives 4 and 17 gives 10. A size of 0 copies nothing and still succeeds.
    for (const Case c : {Case{4, 4}, Case{10, 10}, Case{17, 10}, Case{0, 0}}) {
        // Filled with a marker so that a write past the copied part shows. With size 17 the last 7
        // bytes must still be 0xEE, so the rest is not zeroed either.
        std::vector<uint8_t> buffer(17, 0xEE);
        ASSERT_EQ(channel_.GetFamilyInfo(buffer.data(), c.size), ZQ_RESULT_OK) << c.size;
        std::vector<uint8_t> expected(17, 0xEE);
        std::copy_n(Sequence(10, 0x80).begin(), c.copied, expected.begin());
        EXPECT_EQ(buffer, expected) << c.size;
    }
    EXPECT_EQ(channel_.GetFamilyInfo(nullptr, 10), ZQ_RESULT_ERROR);
}

// 1 when the channel is closed (no transfer) or the transfer fails; a short
// transfer succeeds.
TEST_F(UsbChannelTest, ResultRule) {
    ZQCAP_CHANNEL_INFO info;
    // Two bytes arrive for a 224-byte record, and the call still succeeds: the result reports the
    // transfer, not how much of the record was filled.
    host_->QueueReply({0, Bytes({1, 2})});
    EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_OK);
    // Each error is queued twice, once for a write and once for a read, since one reply serves one
    // transfer. All of them end in the same result code, so a caller cannot tell a timeout from a
    // lost device.
    for (int error : {kUsbErrorPipe, kUsbErrorTimeout, kUsbErrorNoDevice, kUsbErrorIo}) {
        host_->QueueReply({error, {}});
        EXPECT_EQ(channel_.SetLEDMode(1), ZQ_RESULT_ERROR) << error;
        host_->QueueReply({error, {}});
        EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_ERROR) << error;
    }
    host_->QueueReply({0, Bytes({})});  // the device sent only the id byte
    EXPECT_EQ(channel_.SetLEDMode(1), ZQ_RESULT_OK);

    channel_.CloseChannel();
    // The transfers made above are dropped, so the empty list at the end speaks for the closed
    // channel alone.
    host_->ClearRequests();
    uint32_t value;
    EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SetLEDMode(1), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.GetVideoInputSource(&value), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SaveOptions(), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.USBChannelGetData(1, &info, sizeof(info)), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.USBChannelSetData(5, &value, sizeof(value)), ZQ_RESULT_ERROR);
    EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(UsbChannelTest, UnpluggedDeviceFailsEveryOperationAndStillCloses) {
    host_->Unplug(device_);
    ZQCAP_CHANNEL_INFO info;
    EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SaveOptions(), ZQ_RESULT_ERROR);
    channel_.CloseChannel();
    // Losing the device does not close the channel by itself. CloseChannel has to give the handle
    // back even though transfers no longer work, and must do so without a call the host counts as
    // misuse.
    EXPECT_EQ(host_->OpenHandles(), 0);
    EXPECT_EQ(host_->Misuses(), 0);
}

}  // namespace
}  // namespace zq::testing
