// The USB channel's operations: report ids, payload bytes and conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

using UsbOperationsTest = OpenUsbChannelTest;
using Op = std::function<ZQ_RESULT(CZQUSBCaptureBase&)>;

// One row for a setter: the name labels failures, and op runs the call on the fixture's open
// channel.
struct SetCase {
    const char* name;
    Op op;
    std::vector<uint8_t> stage;  // the whole data stage, report id first
};

TEST_F(UsbOperationsTest, SetsSendTheirDataStage) {
    // Static, so that the captureless lambdas below can take their addresses. The two modes are
    // wider than a byte on purpose: of 0x1203 only 0x03 may be sent.
    static ZQCAP_STATUS_IMAGE_MODE imageMode = 0x1203;
    static ZQCAP_DEVICE_NAME_MODE nameMode = 0x0101;
    static uint8_t phase = 17;
    static int8_t autoAdjust = -1;
    // Wide values go out low byte first: 258 is 0x0102 and becomes 2, 1, 0, 0. Negative ones keep
    // their two's complement form, so -1 becomes four 0xFF bytes and the one-byte -2 becomes 0xFE.
    const SetCase cases[] = {
        {"SetAudioInputSource 258", [](auto& c) { return c.SetAudioInputSource(258); }, Bytes({0x0F, 2, 1, 0, 0})},
        {"SetVideoInputSource", [](auto& c) { return c.SetVideoInputSource(0xA1B2C3D4); },
         Bytes({0x0E, 0xD4, 0xC3, 0xB2, 0xA1})},
        {"SetVideoInputAspectRatio 16:9", [](auto& c) { return c.SetVideoInputAspectRatio(16, 9); },
         Bytes({0x13, 0x10, 0, 0, 0, 0x09, 0, 0, 0})},
        {"SetVideoInputAspectRatio -1:2", [](auto& c) { return c.SetVideoInputAspectRatio(-1, 2); },
         Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0})},
        {"SaveOptions", [](auto& c) { return c.SaveOptions(); }, Bytes({0xFE, 2})},
        {"LoadOptions", [](auto& c) { return c.LoadOptions(); }, Bytes({0xFE, 1})},
        {"ResetOptions", [](auto& c) { return c.ResetOptions(); }, Bytes({0xFE, 0})},
        {"SetInputSourceScan", [](auto& c) { return c.SetInputSourceScan('\x81'); }, Bytes({0x0B, 0x81})},
        {"SetAVInputSourceLink", [](auto& c) { return c.SetAVInputSourceLink(1); }, Bytes({0x0D, 1})},
        {"SetVideoInputColorFormat", [](auto& c) { return c.SetVideoInputColorFormat(3); }, Bytes({0x14, 3, 0, 0, 0})},
        {"SetVideoInputQuantizationRange", [](auto& c) { return c.SetVideoInputQuantizationRange(2); },
         Bytes({0x15, 2, 0, 0, 0})},
        {"SetLEDMode", [](auto& c) { return c.SetLEDMode(0x01020304); }, Bytes({0x05, 4, 3, 2, 1})},
        {"SetEDIDMode low byte", [](auto& c) { return c.SetEDIDMode(0x0102); }, Bytes({0x9A, 0x02})},
        {"SetStatusImageMode low byte", [](auto& c) { return c.SetStatusImageMode(&imageMode); }, Bytes({0xFC, 0x03})},
        {"SetDeviceNameMode low byte", [](auto& c) { return c.SetDeviceNameMode(&nameMode); }, Bytes({0xFD, 0x01})},
        {"SetVideoAutoHAlign", [](auto& c) { return c.SetVideoAutoHAlign(-2); }, Bytes({0x90, 0xFE})},
        {"SetVideoSamplingPhase", [](auto& c) { return c.SetVideoSamplingPhase(&phase); }, Bytes({0x91, 17})},
        {"SetVideoSamplingPhaseAutoAdjust", [](auto& c) { return c.SetVideoSamplingPhaseAutoAdjust(&autoAdjust); },
         Bytes({0x92, 0xFF})},
        {"WaitForWIP", [](auto& c) { return c.WaitForWIP(); }, Bytes({0xF4, 0})},
    };
    for (const SetCase& c : cases) {
        // OnlyRequest expects a single recorded request, so those of the previous row, or of
        // opening the channel, must go first.
        host_->ClearRequests();
        EXPECT_EQ(c.op(channel_), ZQ_RESULT_OK) << c.name;
        const ControlRequest request = OnlyRequest();
        // In USB terms 0x21 is a class request to an interface with data going to the device; the
        // gets use 0xA1, which differs only in the direction bit.
        EXPECT_EQ(request.requestType, 0x21) << c.name;
        // The report id is sent twice, in the low byte of the value and as the first data byte.
        // For id 0x0F the value is 0x020F, with 2 in the high byte marking a write.
        EXPECT_EQ(request.value, 0x0200 | c.stage[0]) << c.name;
        EXPECT_EQ(request.index, 9) << c.name;
        EXPECT_EQ(request.data, c.stage) << c.name;
    }
}

template <typename Record>
Op SetRecordOp(ZQ_RESULT (CZQUSBCaptureBase::*member)(Record*)) {
    // Captures the member pointer by value, because the returned operation runs after this
    // function has ended.
    return [member](CZQUSBCaptureBase& c) {
        static Record record;
        // Fills the record with a known pattern over its full size, padding included. The test
        // builds the same pattern from the size in its table, so the two agree only if
        // sizeof(Record) is that size.
        std::memcpy(&record, Sequence(sizeof(Record), 7).data(), sizeof(Record));
        return (c.*member)(&record);
    };
}

// Records that travel unchanged: the data stage is the id and the record.
TEST_F(UsbOperationsTest, RecordSetsSendTheWholeRecord) {
    struct Case {
        const char* name;
        Op op;
        uint8_t report;
        // Size of the record alone. The data stage is one byte longer, so the 9-byte notify record
        // makes a 10-byte transfer.
        size_t size;
    };
    const Case cases[] = {
        {"SetNotifyEnable", SetRecordOp(&CZQUSBCaptureBase::SetNotifyEnable), 0x07, 9},
        {"SetVideoOutputFOURCC", SetRecordOp(&CZQUSBCaptureBase::SetVideoOutputFOURCC), 0x18, 13},
        {"SetVideoOutputFrameSize", SetRecordOp(&CZQUSBCaptureBase::SetVideoOutputFrameSize), 0x19, 98},
        {"SetVideoOutputFrameInterval", SetRecordOp(&CZQUSBCaptureBase::SetVideoOutputFrameInterval), 0x1A, 34},
        {"SetVideoTiming", SetRecordOp(&CZQUSBCaptureBase::SetVideoTiming), 0x93, 28},
        {"SetCustomVideoTiming", SetRecordOp(&CZQUSBCaptureBase::SetCustomVideoTiming), 0x95, 27},
        {"SetCustomVideoTimings", SetRecordOp(&CZQUSBCaptureBase::SetCustomVideoTimings), 0x96, 217},
        {"SetCustomVideoResolutions", SetRecordOp(&CZQUSBCaptureBase::SetCustomVideoResolutions), 0x97, 65},
    };
    for (const Case& c : cases) {
        host_->ClearRequests();
        EXPECT_EQ(c.op(channel_), ZQ_RESULT_OK) << c.name;
        const ControlRequest request = OnlyRequest();
        std::vector<uint8_t> stage{c.report};
        // Starts from 7 like the pattern in SetRecordOp. Changing one without the other makes
        // every row fail.
        const auto record = Sequence(c.size, 7);
        stage.insert(stage.end(), record.begin(), record.end());
        EXPECT_EQ(request.value, 0x0200 | c.report) << c.name;
        EXPECT_EQ(request.data, stage) << c.name;
    }
}

template <typename Record, typename... Args>
Op GetRecordOp(ZQ_RESULT (CZQUSBCaptureBase::*member)(Args..., Record*), Args... args) {
    // Copies any leading arguments into the operation, so the call can be repeated later; the
    // output record is supplied here.
    return [=](CZQUSBCaptureBase& c) {
        // Left uninitialised because this table looks only at the result and the request; what is
        // written to the record is checked by other tests.
        Record record;
        return (c.*member)(args..., &record);
    };
}

// Plain gets: report id and payload length.
TEST_F(UsbOperationsTest, GetsReadTheirReportAndLength) {
    struct Case {
        const char* name;
        Op op;
        uint8_t report;
        uint16_t payload;
    };
    // Shared by the two EDID rows through a reference capture. It must hold the larger of their
    // requests, 256 bytes, and outlive the loop that runs them.
    uint8_t edid[300];
    // The info frame id is added to 0xA1 to give the report: id 0 reads 0xA1 and id 11 reads 0xAC.
    // No replies are set up, since only the shape of the request matters.
    const Case cases[] = {
        {"GetHDMIInfoFramePacket 0", [](auto& c) { HDMI_INFOFRAME_PACKET p; return c.GetHDMIInfoFramePacket(0, &p); },
         0xA1, 31},
        {"GetHDMIInfoFramePacket 11", [](auto& c) { HDMI_INFOFRAME_PACKET p; return c.GetHDMIInfoFramePacket(11, &p); },
         0xAC, 31},
        {"GetInputSpecificStatus", GetRecordOp(&CZQUSBCaptureBase::GetInputSpecificStatus), 0x10, 61},
        {"GetVideoSignalStatus", GetRecordOp(&CZQUSBCaptureBase::GetVideoSignalStatus), 0x11, 58},
        {"GetAudioSignalStatus", GetRecordOp(&CZQUSBCaptureBase::GetAudioSignalStatus), 0x12, 33},
        {"GetHDMIInfoFrameValidFlags", GetRecordOp(&CZQUSBCaptureBase::GetHDMIInfoFrameValidFlags), 0xA0, 4},
        {"GetFirmwareStorageInfo", GetRecordOp(&CZQUSBCaptureBase::GetFirmwareStorageInfo), 0xF0, 28},
        {"GetFirmwareReadAddress", GetRecordOp(&CZQUSBCaptureBase::GetFirmwareReadAddress), 0xF2, 4},
        {"GetInputSourceScan", GetRecordOp(&CZQUSBCaptureBase::GetInputSourceScan), 0x0B, 1},
        {"GetInputSourceScanState", GetRecordOp(&CZQUSBCaptureBase::GetInputSourceScanState), 0x0C, 1},
        {"GetAVInputSourceLink", GetRecordOp(&CZQUSBCaptureBase::GetAVInputSourceLink), 0x0D, 1},
        {"GetVideoInputSource", GetRecordOp(&CZQUSBCaptureBase::GetVideoInputSource), 0x0E, 4},
        {"GetAudioInputSource", GetRecordOp(&CZQUSBCaptureBase::GetAudioInputSource), 0x0F, 4},
        {"GetVideoInputColorFormat", GetRecordOp(&CZQUSBCaptureBase::GetVideoInputColorFormat), 0x14, 4},
        {"GetVideoInputQuantizationRange", GetRecordOp(&CZQUSBCaptureBase::GetVideoInputQuantizationRange), 0x15, 4},
        {"GetNotifyStatus", GetRecordOp(&CZQUSBCaptureBase::GetNotifyStatus), 0x08, 8},
        {"GetVideoCaptureConnectionFormat", GetRecordOp(&CZQUSBCaptureBase::GetVideoCaptureConnectionFormat), 0x16, 45},
        {"GetVideoCaptureProcessSettings", GetRecordOp(&CZQUSBCaptureBase::GetVideoCaptureProcessSettings), 0x17, 44},
        {"GetVideoOutputFOURCC", GetRecordOp(&CZQUSBCaptureBase::GetVideoOutputFOURCC), 0x18, 13},
        {"GetVideoOutputFrameSize", GetRecordOp(&CZQUSBCaptureBase::GetVideoOutputFrameSize), 0x19, 98},
        {"GetVideoOutputFrameInterval", GetRecordOp(&CZQUSBCaptureBase::GetVideoOutputFrameInterval), 0x1A, 34},
        {"GetVideoAutoHAlign", GetRecordOp(&CZQUSBCaptureBase::GetVideoAutoHAlign), 0x90, 1},
        {"GetVideoSamplingPhase", GetRecordOp(&CZQUSBCaptureBase::GetVideoSamplingPhase), 0x91, 1},
        {"GetVideoSamplingPhaseAutoAdjust", GetRecordOp(&CZQUSBCaptureBase::GetVideoSamplingPhaseAutoAdjust), 0x92, 1},
        {"GetPreferredVideoTimings", GetRecordOp(&CZQUSBCaptureBase::GetPreferredVideoTimings), 0x94, 225},
        {"GetCustomVideoTimings", GetRecordOp(&CZQUSBCaptureBase::GetCustomVideoTimings), 0x96, 217},
        {"GetCustomVideoResolutions", GetRecordOp(&CZQUSBCaptureBase::GetCustomVideoResolutions), 0x97, 65},
        {"GetEDIDMode", GetRecordOp(&CZQUSBCaptureBase::GetEDIDMode), 0x9A, 1},
        {"GetLoopThroughValid", GetRecordOp(&CZQUSBCaptureBase::GetLoopThroughValid), 0x9B, 1},
        {"GetStatusImageMode", GetRecordOp(&CZQUSBCaptureBase::GetStatusImageMode), 0xFC, 1},
        {"GetDeviceNameMode", GetRecordOp(&CZQUSBCaptureBase::GetDeviceNameMode), 0xFD, 1},
        {"GetExtensionSupported", GetRecordOp(&CZQUSBCaptureBase::GetExtensionSupported), 0xFF, 4},
        {"GetVideoInputAspectRatio", [](auto& c) { int32_t x, y; return c.GetVideoInputAspectRatio(&x, &y); }, 0x13, 8},
        {"GetEDID 256", [&](auto& c) { uint64_t n = 256; return c.GetEDID(edid, &n); }, 0x98, 256},
        {"GetEDIDLoopThrough 128", [&](auto& c) { uint32_t n = 128; return c.GetEDIDLoopThrough(edid, &n); }, 0x99, 128},
    };
    for (const Case& c : cases) {
        host_->ClearRequests();
        EXPECT_EQ(c.op(channel_), ZQ_RESULT_OK) << c.name;
        const ControlRequest request = OnlyRequest();
        EXPECT_EQ(request.requestType, 0xA1) << c.name;
        // 1 in the high byte marks a read, so the video signal status, report 0x11, is asked for
        // with 0x0111.
        EXPECT_EQ(request.value, 0x0100 | c.report) << c.name;
        EXPECT_EQ(request.index, 9) << c.name;
        // The device sends the report id ahead of the payload, so a one-byte mode needs a length
        // of 2 and a 256-byte EDID one of 257.
        EXPECT_EQ(request.length, c.payload + 1) << c.name;
    }
}

TEST_F(UsbOperationsTest, PlainGetCopiesThePayloadAndFailedGetLeavesTheRecord) {
    // 58 bytes is the full payload of this report, so the comparison below covers everything the
    // getter receives.
    host_->SetReport(device_, 0x11, Sequence(58, 3));
    ZQCAP_VIDEO_SIGNAL_STATUS status;
    ASSERT_EQ(channel_.GetVideoSignalStatus(&status), ZQ_RESULT_OK);
    EXPECT_EQ(std::memcmp(&status, Sequence(58, 3).data(), 58), 0);
    host_->SetReport(device_, 0x0F, Bytes({2, 1, 0, 0}));
    uint32_t source = 0;
    ASSERT_EQ(channel_.GetAudioInputSource(&source), ZQ_RESULT_OK);
    // The bytes 2, 1, 0, 0 read low byte first are 2 + 1 * 256 = 258. The id byte in front must
    // have been dropped, or the value would be shifted.
    EXPECT_EQ(source, 258u);

    host_->FailReport(device_, 0x0F, kUsbErrorPipe);
    // An arbitrary marker: a failed read must leave it alone, so a caller cannot take a zero for a
    // real source.
    source = 77;
    EXPECT_EQ(channel_.GetAudioInputSource(&source), ZQ_RESULT_ERROR);
    EXPECT_EQ(source, 77u);
}

// Out-of-range values and null outputs are refused before any transfer.
TEST_F(UsbOperationsTest, RefusedArgumentsCauseNoTransfer) {
    uint32_t array[4];
    uint8_t data[8];
    // 64 is the first value above the ordinary range and 254 lies just below 255, which is
    // accepted as a case of its own.
    uint8_t phase64 = 64, phase254 = 254;
    struct Case {
        const char* name;
        Op op;
    };
    // The id limits matter because the id is added to 0xA1: -1 would read report 0xA0 and 0x50
    // would give 0xF1, the report used for erasing. A size of 2^32 + 8 cut to 32 bits would look
    // like a harmless 8, so it must be checked at full width.
    const Case cases[] = {
        {"HDMI id 12", [](auto& c) { HDMI_INFOFRAME_PACKET p; return c.GetHDMIInfoFramePacket(12, &p); }},
        {"HDMI id -1", [](auto& c) { HDMI_INFOFRAME_PACKET p; return c.GetHDMIInfoFramePacket(-1, &p); }},
        {"HDMI id 0x50", [](auto& c) { HDMI_INFOFRAME_PACKET p; return c.GetHDMIInfoFramePacket(0x50, &p); }},
        {"HDMI null packet", [](auto& c) { return c.GetHDMIInfoFramePacket(0, nullptr); }},
        {"sampling phase 64", [&](auto& c) { return c.SetVideoSamplingPhase(&phase64); }},
        {"sampling phase 254", [&](auto& c) { return c.SetVideoSamplingPhase(&phase254); }},
        {"sampling phase null", [](auto& c) { return c.SetVideoSamplingPhase(nullptr); }},
        {"GetAudioCaps null", [](auto& c) { return c.GetAudioCaps(nullptr); }},
        {"GetInputSourceScan null", [](auto& c) { return c.GetInputSourceScan(nullptr); }},
        {"GetAVInputSourceLink null", [](auto& c) { return c.GetAVInputSourceLink(nullptr); }},
        {"GetVideoInputSource null", [](auto& c) { return c.GetVideoInputSource(nullptr); }},
        {"GetAudioInputSource null", [](auto& c) { return c.GetAudioInputSource(nullptr); }},
        {"video source count null", [&](auto& c) { return c.GetVideoInputSourceArray(array, nullptr); }},
        {"audio source count null", [&](auto& c) { return c.GetAudioInputSourceArray(array, nullptr); }},
        {"GetEDID null size", [&](auto& c) { return c.GetEDID(data, nullptr); }},
        {"GetEDID null data", [](auto& c) { uint64_t n = 8; return c.GetEDID(nullptr, &n); }},
        {"SetEDID 1024", [&](auto& c) {
             // A real buffer of the stated size, so the length is the only reason left for
             // refusing the call.
             std::vector<uint8_t> big(1024);
             return c.SetEDID(big.data(), big.size());
         }},
        {"SetEDID 2^32 + 8", [&](auto& c) { return c.SetEDID(data, (uint64_t{1} << 32) + 8); }},
        {"GetEDID 1024", [](auto& c) {
             // The read direction has to apply its own limit, and again the buffer is as large as
             // the size claims.
             std::vector<uint8_t> big(1024);
             uint64_t n = big.size();
             return c.GetEDID(big.data(), &n);
         }},
        {"GetEDIDMode null", [](auto& c) { return c.GetEDIDMode(nullptr); }},
        {"GetStatusImageMode null", [](auto& c) { return c.GetStatusImageMode(nullptr); }},
        {"SetDeviceNameMode null", [](auto& c) { return c.SetDeviceNameMode(nullptr); }},
        {"SetNotifyEnable null", [](auto& c) { return c.SetNotifyEnable(nullptr); }},
        {"process settings null", [](auto& c) { return c.SetVideoCaptureProcessSettings(nullptr); }},
        {"GetEDIDLoopThrough null size", [&](auto& c) { return c.GetEDIDLoopThrough(data, nullptr); }},
    };
    for (const Case& c : cases) {
        host_->ClearRequests();
        EXPECT_EQ(c.op(channel_), ZQ_RESULT_ERROR) << c.name;
        // An error result alone could also come from a failed transfer; the empty request list
        // shows that the check came first.
        EXPECT_TRUE(host_->Requests().empty()) << c.name;
    }
}

TEST_F(UsbOperationsTest, SamplingPhaseBoundsAccepted) {
    // 0 and 63 are the ends of the ordinary range and 255 is the single value accepted outside it.
    // The explicit types keep the list elements bytes, so that the address of phase fits the
    // setter.
    for (uint8_t phase : {uint8_t{0}, uint8_t{63}, uint8_t{255}}) {
        host_->ClearRequests();
        EXPECT_EQ(channel_.SetVideoSamplingPhase(&phase), ZQ_RESULT_OK) << int{phase};
        EXPECT_EQ(OnlyRequest().data, Bytes({0x91, phase}));
    }
}

// Values chosen to expose conversion errors: fields 2 to 5 are 32 bits wide in memory but 16 on
// the wire, and field 8 shrinks to one byte. Each field has its own value, so swapped fields would
// show.
ZQCAP_VIDEO_PROCESS_SETTINGS SampleSettings() {
    ZQCAP_VIDEO_PROCESS_SETTINGS s{};
    s.field1 = 0x11223344;
    s.field2 = 74565;  // 0x12345: only 0x2345 travels
    // The largest 16-bit value, with its top bit set, so a signed widening on the way back would
    // give 0xFFFFFFFF.
    s.field3 = 0xFFFF;
    // Bit 16 is lost on the wire, which leaves 2.
    s.field4 = 0x10002;
    s.field5 = 5;
    s.field6 = 0xA0B0C0D0;
    s.field7 = 7;
    s.field8 = 0x88;
    std::memcpy(s.field9, Sequence(16, 0x90).data(), 16);
    s.field10 = 0x0A0B0C0D;
    return s;
}

// The wire form of SampleSettings: 4 bytes, four times 2, two times 4, one byte with 3 reserved
// ones, the 16-byte block and 4 more, 44 in all. Both directions are tested against it, so it must
// change together with the settings.
std::vector<uint8_t> SamplePayload() {
    std::vector<uint8_t> p = Bytes({0x44, 0x33, 0x22, 0x11, 0x45, 0x23, 0xFF, 0xFF, 0x02, 0x00, 0x05, 0x00, 0xD0, 0xC0,
                                    0xB0, 0xA0, 7, 0, 0, 0, 0x88, 0, 0, 0});
    const auto block = Sequence(16, 0x90);
    p.insert(p.end(), block.begin(), block.end());
    const auto last = Bytes({0x0D, 0x0C, 0x0B, 0x0A});
    p.insert(p.end(), last.begin(), last.end());
    return p;
}

TEST_F(UsbOperationsTest, ProcessSettingsNarrowFieldsOnTheWire) {
    ZQCAP_VIDEO_PROCESS_SETTINGS settings = SampleSettings();
    ASSERT_EQ(channel_.SetVideoCaptureProcessSettings(&settings), ZQ_RESULT_OK);
    // The id byte in front brings the data stage to 45 bytes; the reserved bytes in it must be
    // sent as zero.
    std::vector<uint8_t> stage{0x17};
    const auto payload = SamplePayload();
    stage.insert(stage.end(), payload.begin(), payload.end());
    EXPECT_EQ(OnlyRequest().data, stage);
}

TEST_F(UsbOperationsTest, ProcessSettingsWidenFieldsOnReceipt) {
    auto payload = SamplePayload();
    // Offsets 21 to 23 follow the single byte of field 8 at offset 20. A getter that read field 8
    // as four bytes would pick up this 0xEE filler.
    payload[21] = payload[22] = payload[23] = 0xEE;  // reserved bytes are ignored
    host_->SetReport(device_, 0x17, payload);
    ZQCAP_VIDEO_PROCESS_SETTINGS received;
    // Filling the record with 0xCC first reveals a getter that stores only the low half of a
    // widened field.
    std::memset(&received, 0xCC, sizeof(received));
    ASSERT_EQ(channel_.GetVideoCaptureProcessSettings(&received), ZQ_RESULT_OK);
    ZQCAP_VIDEO_PROCESS_SETTINGS expected = SampleSettings();
    // The round trip is lossy: 0x12345 comes back as 0x2345 and 0x10002 as 2, so the expected
    // record has to be adjusted.
    expected.field2 = 0x2345;
    expected.field4 = 2;
    EXPECT_EQ(received.field3, 65535u);  // zero-extended, never sign-extended
    EXPECT_EQ(std::memcmp(&received, &expected, sizeof(expected)), 0);
}

TEST_F(UsbOperationsTest, AspectRatioReadsBothOrZeroesBothOnFailure) {
    // 0xFC followed by three 0xFF bytes is -4 low byte first, which shows that the ratio is read
    // as signed.
    host_->SetReport(device_, 0x13, Bytes({0xFC, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}));
    int32_t x = 0, y = 0;
    ASSERT_EQ(channel_.GetVideoInputAspectRatio(&x, &y), ZQ_RESULT_OK);
    EXPECT_EQ(x, -4);
    EXPECT_EQ(y, 3);
    // Either part may be left out by a caller; here only y is wanted, and a null x is not an
    // error.
    EXPECT_EQ(channel_.GetVideoInputAspectRatio(nullptr, &y), ZQ_RESULT_OK);
    EXPECT_EQ(y, 3);

    host_->FailReport(device_, 0x13, kUsbErrorTimeout);
    EXPECT_EQ(channel_.GetVideoInputAspectRatio(&x, &y), ZQ_RESULT_ERROR);
    // This getter differs from the plain ones: on failure it clears its outputs instead of keeping
    // the old -4 and 3.
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// One-byte modes: zero-extended on success, untouched on failure.
TEST_F(UsbOperationsTest, ByteModesAreZeroExtendedAndKeptOnFailure) {
    struct Case {
        const char* name;
        uint8_t report;
        // Gives the three getters one signature, so the loop can treat them alike.
        std::function<ZQ_RESULT(CZQUSBCaptureBase&, uint32_t*)> get;
    };
    // The EDID mode has a type of its own, hence the pointer cast; the other two getters take the
    // 32-bit pointer directly.
    const Case cases[] = {
        {"EDID mode", 0x9A,
         [](auto& c, uint32_t* v) { return c.GetEDIDMode(reinterpret_cast<ZQCAP_EDID_MODE*>(v)); }},
        {"status image mode", 0xFC, [](auto& c, uint32_t* v) { return c.GetStatusImageMode(v); }},
        {"device name mode", 0xFD, [](auto& c, uint32_t* v) { return c.GetDeviceNameMode(v); }},
    };
    for (const Case& c : cases) {
        // 0x02 shows that an ordinary value arrives, while 0xFF would turn into 0xFFFFFFFF if the
        // byte were sign-extended.
        for (uint8_t byte : {uint8_t{0x02}, uint8_t{0xFF}}) {
            host_->SetReport(device_, c.report, {byte});
            // Starts with all bits set, so the comparison fails unless the getter also clears the
            // upper three bytes.
            uint32_t value = 0xFFFFFFFF;
            ASSERT_EQ(c.get(channel_, &value), ZQ_RESULT_OK) << c.name;
            EXPECT_EQ(value, byte) << c.name;
        }
        // Replaces the good reply only now, so the failure comes after successful reads of the
        // same report.
        host_->FailReport(device_, c.report, kUsbErrorPipe);
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(c.get(channel_, &value), ZQ_RESULT_ERROR) << c.name;
        EXPECT_EQ(value, 0xDEADBEEFu) << c.name;
    }
}

// Builds a source report of 65 bytes: a count byte and sixteen 4-byte slots. All slots are filled
// whatever the count says, so a getter that copied too many would deliver visible values.
std::vector<uint8_t> SourcePayload(uint8_t deviceCount) {
    std::vector<uint8_t> p(65, 0);
    p[0] = deviceCount;
    for (uint32_t i = 0; i < 16; ++i) {
        // Entry i is 0x100 + i, so every slot is different and uses more than one byte; entry 2,
        // for instance, is sent as 02 01 00 00.
        const uint32_t value = 0x100 + i;
        std::memcpy(&p[1 + 4 * i], &value, 4);  // little-endian host, as the device sends
    }
    return p;
}

TEST_F(UsbOperationsTest, SourceArraysAreCutToCapacity) {
    struct Case {
        uint8_t deviceCount;
        // False passes a null array, the way for a caller to ask only how many sources there are.
        bool withArray;
        uint32_t capacity;
        uint32_t count;   // count afterwards
        uint32_t copied;  // values written
    };
    // With an array the count is the smaller of what the device has and what fits: 6 sources and
    // room for 4 give 4. Without one the capacity is ignored and the full 6 is reported. A device
    // count of 20 is cut to the 16 slots the report contains.
    const Case cases[] = {
        {6, true, 4, 4, 4}, {6, true, 10, 6, 6}, {6, false, 10, 6, 0}, {6, false, 0, 6, 0},
        {0, true, 4, 0, 0}, {20, true, 32, 16, 16}, {6, true, 0, 0, 0},
    };
    using Get = ZQ_RESULT (CZQUSBCaptureBase::*)(uint32_t*, uint32_t*);
    const std::pair<uint8_t, Get> reports[] = {{0x09, &CZQUSBCaptureBase::GetVideoInputSourceArray},
                                               {0x0A, &CZQUSBCaptureBase::GetAudioInputSourceArray}};
    // The video and audio lists share one layout and one set of rules, so both getters run through
    // all the cases.
    for (const auto& [report, get] : reports) {
        for (const Case& c : cases) {
            host_->SetReport(device_, report, SourcePayload(c.deviceCount));
            // Always 32 elements, more than any case may fill, so the check below can see writes
            // beyond the stated capacity.
            std::vector<uint32_t> array(32, 0xEEEEEEEE);
            uint32_t count = c.capacity;
            // Cutting the list is not an error; the result is OK even where only 4 of 6 sources
            // fit.
            ASSERT_EQ((channel_.*get)(c.withArray ? array.data() : nullptr, &count), ZQ_RESULT_OK);
            EXPECT_EQ(count, c.count) << int{report} << " device " << int{c.deviceCount} << " cap " << c.capacity;
            // Checks both sides of the boundary: the copied values in order, then the untouched
            // marker up to the end.
            for (uint32_t i = 0; i < 32; ++i)
                EXPECT_EQ(array[i], i < c.copied ? 0x100 + i : 0xEEEEEEEE) << int{report} << " at " << i;
        }
        host_->FailReport(device_, report, kUsbErrorPipe);
        uint32_t count = 4;
        // A pure count query still needs the device, so a failed transfer must not pass for a
        // count.
        EXPECT_EQ((channel_.*get)(nullptr, &count), ZQ_RESULT_ERROR);
    }
}

TEST_F(UsbOperationsTest, EDIDSetSendsTheCallersBytesAndGetKeepsTheSize) {
    const auto edid = Sequence(128);
    // SetEDID is handed a writable copy, so the constant original remains as the reference for the
    // comparison.
    std::vector<uint8_t> copy = edid;
    ASSERT_EQ(channel_.SetEDID(copy.data(), copy.size()), ZQ_RESULT_OK);
    const ControlRequest set = OnlyRequest();
    EXPECT_EQ(set.value, 0x0298);
    // 128 bytes of EDID and the id byte in front, which the comparison below skips.
    ASSERT_EQ(set.data.size(), 129u);
    EXPECT_TRUE(std::equal(edid.begin(), edid.end(), set.data.begin() + 1));

    host_->ClearRequests();
    host_->SetReport(device_, 0x98, Sequence(100));  // shorter than asked
    // The 0xEE filler tells bytes cleared by the getter from bytes it did not touch.
    std::vector<uint8_t> received(256, 0xEE);
    uint64_t size = received.size();
    ASSERT_EQ(channel_.GetEDID(received.data(), &size), ZQ_RESULT_OK);
    // The size stays at what the caller asked for, 256, and does not drop to the 100 bytes
    // received. Callers cannot learn the real length from it.
    EXPECT_EQ(size, 256u);
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + 100, Sequence(100).begin()));
    // The part the device did not supply is cleared, so the remaining 156 bytes do not hold
    // leftovers from the caller's buffer.
    EXPECT_TRUE(std::all_of(received.begin() + 100, received.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(UsbOperationsTest, EraseSendsAddressAndSizeThenWaits) {
    ASSERT_EQ(channel_.EraseFirmwareData(0x00010000, 0x2000), ZQ_RESULT_OK);
    auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Address and size follow the id, each as four bytes low byte first: 0x00010000 becomes 0, 0,
    // 1, 0 and 0x2000 becomes 0, 0x20, 0, 0.
    EXPECT_EQ(requests[0].data, Bytes({0xF1, 0, 0, 1, 0, 0, 0x20, 0, 0}));
    // The erase does not return after its own transfer; it goes on to send the same request as
    // WaitForWIP.
    EXPECT_EQ(requests[1].data, Bytes({0xF4, 0}));

    struct Case {
        int failingTransfer;  // 0: the erase, 1: the wait
        // A failed erase stops after 1 transfer, as there is nothing to wait for. If the wait
        // fails, both have been sent and the call still reports an error.
        size_t transfers;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}}) {
        host_->ClearRequests();
        // Replies are used in order, so an empty successful one for the erase moves the error on
        // to the wait.
        if (c.failingTransfer == 1) host_->QueueReply({});
        host_->QueueReply({kUsbErrorPipe, {}});
        // Goes through SetFirmwareErase, where the first half used EraseFirmwareData, so the pair
        // of transfers is checked for both calls.
        EXPECT_EQ(channel_.SetFirmwareErase(0, 0x1000), ZQ_RESULT_ERROR) << c.failingTransfer;
        EXPECT_EQ(host_->Requests().size(), c.transfers) << c.failingTransfer;
    }
}

TEST_F(UsbOperationsTest, FirmwareWriteIsNotOfferedAndReadFillsNothing) {
    uint8_t buffer[16] = {};
    host_->ClearRequests();
    // The refusal comes before any transfer, so a caller cannot leave a device with a partly
    // written image this way.
    EXPECT_EQ(channel_.WriteFirmwareData(0, buffer, sizeof(buffer)), ZQ_RESULT_ERROR);
    EXPECT_TRUE(host_->Requests().empty());

    uint32_t read = 77;
    // The read gets as far as sending the address, then reports an error with a count of 0,
    // replacing the 77. Callers must rely on the result and the count, not on the buffer.
    EXPECT_EQ(channel_.ReadFirmwareData(0x00123456, buffer, sizeof(buffer), &read), ZQ_RESULT_ERROR);
    EXPECT_EQ(read, 0u);
    const ControlRequest request = OnlyRequest();
    EXPECT_EQ(request.value, 0x02F2);
    // The address goes out low byte first, so 0x00123456 becomes 0x56, 0x34, 0x12, 0.
    EXPECT_EQ(request.data, Bytes({0xF2, 0x56, 0x34, 0x12, 0x00}));
    // The count is optional: a null pointer must not be written through, and the result is the
    // same error.
    EXPECT_EQ(channel_.ReadFirmwareData(0, buffer, sizeof(buffer), nullptr), ZQ_RESULT_ERROR);
}

TEST_F(UsbOperationsTest, ClosedChannelTransfersNothing) {
    channel_.CloseChannel();
    // Cleared after closing, so requests made by opening or closing the channel do not count
    // against the operations below.
    host_->ClearRequests();
    uint32_t read = 5;
    uint8_t buffer[4];
    EXPECT_EQ(channel_.EraseFirmwareData(0, 16), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.WaitForWIP(), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.ReadFirmwareData(0, buffer, sizeof(buffer), &read), ZQ_RESULT_ERROR);
    // Outputs that are reset on a failed transfer are reset on a closed channel too: the count
    // goes from 5 to 0 here, and both ratio parts from 9 to 0 below.
    EXPECT_EQ(read, 0u);
    int32_t x = 9, y = 9;
    EXPECT_EQ(channel_.GetVideoInputAspectRatio(&x, &y), ZQ_RESULT_ERROR);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    uint32_t count = 4;
    // Even the count query with a null array fails on a closed channel, since the number of
    // sources comes from the device.
    EXPECT_EQ(channel_.GetVideoInputSourceArray(nullptr, &count), ZQ_RESULT_ERROR);
    EXPECT_TRUE(host_->Requests().empty());
}

}  // namespace
}  // namespace zq::testing
