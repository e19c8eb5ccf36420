// Volume of a USB audio node through report 0xB0 + node.
#include <gtest/gtest.h>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

using UsbAudioVolumeTest = OpenUsbChannelTest;

// The two channels differ in volume and mute, so swapped or shifted entries show up.
// Value-initialisation zeroes the other entries, which matters because the whole record is
// compared byte by byte.
ZQCAP_AUDIO_VOLUME SampleVolume() {
    ZQCAP_AUDIO_VOLUME v{};
    v.channelCount = 2;
    v.volumeMin = -9600;
    v.volumeMax = 0;
    v.volumeStep = 100;
    v.mute[1] = 1;
    v.volume[0] = -1250;
    v.volume[1] = -2000;
    return v;
}

// The record's memory image serves as both the device's reply and the expected payload, so the
// tests also fix that it travels without conversion.
std::vector<uint8_t> BytesOf(const ZQCAP_AUDIO_VOLUME& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return {p, p + sizeof(v)};
}

TEST_F(UsbAudioVolumeTest, GetReadsTheNodesReportIntoTheRecord) {
    // Both ends of the valid range and one node between them, giving reports 0xB0, 0xB4 and 0xB7.
    for (ZQCAP_USB_AUDIO_NODE node : {0, 4, 7}) {
        host_->ClearRequests();
        const uint8_t report = static_cast<uint8_t>(0xB0 + node);
        host_->SetReport(device_, report, BytesOf(SampleVolume()));
        ZQCAP_AUDIO_VOLUME volume{};
        ASSERT_EQ(channel_.GetAudioVolume(node, &volume), ZQ_RESULT_OK) << node;
        EXPECT_EQ(BytesOf(volume), BytesOf(SampleVolume())) << node;
        const ControlRequest request = OnlyRequest();
        // In a HID request the high byte is the report type, 1 for input, and the low byte is the
        // report id. The length is one more than the record because the id byte comes first.
        EXPECT_EQ(request.value, 0x0100 | report) << node;
        EXPECT_EQ(request.length, 57) << node;
    }
}

// The channel information is read first (its result does not matter), then
// the record goes to the node's report.
TEST_F(UsbAudioVolumeTest, SetReadsChannelInfoThenSendsTheRecord) {
    for (bool infoFails : {false, true}) {
        host_->ClearRequests();
        // The queued error is used up by the first transfer, the information read, so the record
        // that follows still gets through.
        if (infoFails) host_->QueueReply({kUsbErrorPipe, {}});
        ZQCAP_AUDIO_VOLUME volume = SampleVolume();
        EXPECT_EQ(channel_.SetAudioVolume(4, &volume), ZQ_RESULT_OK) << infoFails;
        const auto requests = host_->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].value, 0x0101);
        EXPECT_EQ(requests[0].length, 225);
        EXPECT_EQ(requests[1].value, 0x02B4);
        // Type 2 is an output report, and its data begins with the report id, followed by the
        // unchanged record.
        std::vector<uint8_t> stage{0xB4};
        const auto record = BytesOf(SampleVolume());
        stage.insert(stage.end(), record.begin(), record.end());
        EXPECT_EQ(requests[1].data, stage);
    }
    // Just the node's own report fails here, so this error, unlike that of the information read,
    // has to reach the caller.
    host_->FailReport(device_, 0xB4, kUsbErrorPipe);
    ZQCAP_AUDIO_VOLUME volume = SampleVolume();
    EXPECT_EQ(channel_.SetAudioVolume(4, &volume), ZQ_RESULT_ERROR);
}

// Nodes outside 0-7 would address other reports (0x41 would give 0xF1, the
// firmware erase): refused before any transfer.
TEST_F(UsbAudioVolumeTest, NodeOutOfRangeOrNullRecordTransfersNothing) {
    ZQCAP_AUDIO_VOLUME volume = SampleVolume();
    // -1 and 8 lie just outside the range. INT32_MIN has a zero low byte, so adding 0xB0 and
    // cutting to 8 bits would address node 0; the check has to be made on the full value.
    for (ZQCAP_USB_AUDIO_NODE node : {-1, 8, 0x41, INT32_MIN}) {
        EXPECT_EQ(channel_.GetAudioVolume(node, &volume), ZQ_RESULT_ERROR) << node;
        EXPECT_EQ(channel_.SetAudioVolume(node, &volume), ZQ_RESULT_ERROR) << node;
    }
    EXPECT_EQ(channel_.GetAudioVolume(0, nullptr), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SetAudioVolume(0, nullptr), ZQ_RESULT_ERROR);
    EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(UsbAudioVolumeTest, ClosedChannelTransfersNothing) {
    channel_.CloseChannel();
    // Cleared after closing, so that the final check counts just the two calls below.
    host_->ClearRequests();
    ZQCAP_AUDIO_VOLUME volume = SampleVolume();
    EXPECT_EQ(channel_.GetAudioVolume(4, &volume), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SetAudioVolume(4, &volume), ZQ_RESULT_ERROR);
    EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace zq::testing
