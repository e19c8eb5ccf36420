// The PCIe channel's settings and device data.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "PcieChannelTest.h"
#include "ZQDriverRequests.h"

namespace zq::testing {
namespace {

using namespace zq::pcie;

// Checks how a channel's calls turn arguments into a request code and payload bytes, and how the
// driver's status and reply become results and outputs. Two table-driven tests cover the plain
// setters and getters: small builders bind a member function to its code, and one loop runs each
// case with success and then with EIO. Further tests take requests that carry counts and addresses
// or have replies copied out, where capacity, sign and width matter. Replies are scripted before
// the call, and the log is cleared between steps so that OnlyCall refers to the latest request.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // The cast wraps modulo 256. Seed 0x21 gives 0x21, 0x24, 0x27 and so on, and no value repeats
    // within 256 bytes, so shifted or swapped bytes are noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3);
    return bytes;
}

// One row of the setter table: how to make the call, and the code and exact bytes the driver
// should then receive.
struct SetCase {
    const char* name;
    std::function<ZQ_RESULT(CZQCaptureBase&)> run;
    uint32_t code;
    std::vector<uint8_t> payload;
};

// For setters that take their argument by value. The table names T explicitly for plain numbers,
// because a literal such as 1 would be deduced as int and clash with a char or uint32_t parameter.
template <typename T>
SetCase MakeSet(const char* name, ZQ_RESULT (CZQCaptureBase::*member)(T), uint32_t code, T value) {
    // The expected payload is the value's own bytes, so T also fixes the expected size: one byte
    // for char, four for uint32_t.
    return {name, [=](CZQCaptureBase& c) { return (c.*member)(value); }, code, Bytes(value)};
}

// For setters that take a pointer to a record but should send the record itself, not its address.
template <typename T>
SetCase MakeSetRecord(const char* name, ZQ_RESULT (CZQCaptureBase::*member)(T*), uint32_t code, T value) {
    // The lambda owns a copy of the record, so the pointer stays valid for as long as the case
    // does. It must be mutable, since the captured copy would otherwise be const and could not be
    // passed as T*.
    return {name, [=](CZQCaptureBase& c) mutable { return (c.*member)(&value); }, code, Bytes(value)};
}

// Builds a record without knowing its fields. T must be trivially copyable, as its bytes are
// simply overwritten.
template <typename T>
T Filled(uint8_t seed) {
    T value;
    const auto bytes = Pattern(sizeof(T), seed);
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

TEST_F(PcieChannelTest, SetOperationsSendTheirValueWithTheirCode) {
    // Different values and seeds keep neighbouring rows apart, and the negative ones check that
    // the sign survives. Calls without arguments expect an empty payload.
    const SetCase cases[] = {
        MakeSet<char>("SetInputSourceScan", &CZQCaptureBase::SetInputSourceScan, kCodeSetInputSourceScan, 1),
        MakeSet<char>("SetAVInputSourceLink", &CZQCaptureBase::SetAVInputSourceLink, kCodeSetAVInputSourceLink, 2),
        MakeSet<uint32_t>("SetVideoInputSource", &CZQCaptureBase::SetVideoInputSource, kCodeSetVideoInputSource,
                          0x10203),
        MakeSet<uint32_t>("SetAudioInputSource", &CZQCaptureBase::SetAudioInputSource, kCodeSetAudioInputSource,
                          0x40506),
        MakeSet<ZQCAP_VIDEO_COLOR_FORMAT>("SetVideoInputColorFormat", &CZQCaptureBase::SetVideoInputColorFormat,
                                          kCodeSetVideoInputColorFormat, 3),
        MakeSet<ZQCAP_VIDEO_QUANTIZATION_RANGE>("SetVideoInputQuantizationRange",
                                                &CZQCaptureBase::SetVideoInputQuantizationRange,
                                                kCodeSetVideoInputQuantizationRange, 2),
        MakeSet<uint32_t>("SetLEDMode", &CZQCaptureBase::SetLEDMode, kCodeSetLEDMode, 7),
        MakeSet<uint32_t>("SetPostReconfig", &CZQCaptureBase::SetPostReconfig, kCodeSetPostReconfig, 9),
        MakeSet<int32_t>("SetVideoBrightness", &CZQCaptureBase::SetVideoBrightness, kCodeSetVideoBrightness, -11),
        MakeSet<int32_t>("SetVideoContrast", &CZQCaptureBase::SetVideoContrast, kCodeSetVideoContrast, 12),
        MakeSet<int32_t>("SetVideoHue", &CZQCaptureBase::SetVideoHue, kCodeSetVideoHue, -13),
        MakeSet<int32_t>("SetVideoSaturation", &CZQCaptureBase::SetVideoSaturation, kCodeSetVideoSaturation, 14),
        MakeSet<char>("SetVideoAutoHAlign", &CZQCaptureBase::SetVideoAutoHAlign, kCodeSetVideoAutoHAlign, 1),
        MakeSet<uint8_t>("SetVideoSamplingPhase", &CZQCaptureBase::SetVideoSamplingPhase, kCodeSetVideoSamplingPhase,
                         31),
        MakeSet<char>("SetVideoSamplingPhaseAutoAdjust", &CZQCaptureBase::SetVideoSamplingPhaseAutoAdjust,
                      kCodeSetVideoSamplingPhaseAutoAdjust, 1),
        MakeSet("SetVideoTiming", &CZQCaptureBase::SetVideoTiming, kCodeSetVideoTiming, Filled<ZQCAP_VIDEO_TIMING>(1)),
        MakeSet("SetCustomVideoTiming", &CZQCaptureBase::SetCustomVideoTiming, kCodeSetCustomVideoTiming,
                Filled<ZQCAP_VIDEO_CUSTOM_TIMING>(2)),
        MakeSet("SetVideoOSDSettings", &CZQCaptureBase::SetVideoOSDSettings, kCodeSetVideoOSDSettings,
                Filled<ZQCAP_VIDEO_OSD_SETTINGS>(3)),
        MakeSet("SetVideoOSDImage", &CZQCaptureBase::SetVideoOSDImage, kCodeSetVideoOSDImage,
                Filled<ZQCAP_VIDEO_OSD_IMAGE>(4)),
        MakeSetRecord("SetSDIANCType", &CZQCaptureBase::SetSDIANCType, kCodeSetSDIANCType,
                      ZQCAP_SDI_ANC_TYPE{1, 2, 3, 4, 5}),
        MakeSetRecord("StartVideoSudra", &CZQCaptureBase::StartVideoSudra, kCodeStartVideoSudra,
                      Filled<ZQCAP_VIDEO_SUDRA_OPEN>(5)),
        MakeSetRecord("SetVideoSudraSettings", &CZQCaptureBase::SetVideoSudraSettings, kCodeSetVideoSudraSettings,
                      Filled<ZQCAP_VIDEO_SUDRA_SETTINGS>(6)),
        MakeSetRecord("CaptureSetVideoSudraFrame", &CZQCaptureBase::CaptureSetVideoSudraFrame,
                      kCodeCaptureSetVideoSudraFrame, Filled<ZQCAP_VIDEO_SUDRA_FRAME>(7)),
        {"SetVideoInputAspectRatio", [](CZQCaptureBase& c) { return c.SetVideoInputAspectRatio(16, -9); },
         kCodeSetVideoInputAspectRatio, Bytes(AspectRatioPayload{16, -9})},
        {"EraseFirmwareData", [](CZQCaptureBase& c) { return c.EraseFirmwareData(0x10000, 0x2000); },
         kCodeEraseFirmwareData, Bytes(FirmwareEraseRequest{0x10000, 0x2000})},
        {"SaveSettingsAsPreset",
         [](CZQCaptureBase& c) { return c.SaveSettingsAsPreset(); },
         kCodeSaveSettingsAsPreset,
         {}},
        {"ReloadPreset", [](CZQCaptureBase& c) { return c.ReloadPreset(); }, kCodeReloadPreset, {}},
        {"StopVideoSudra", [](CZQCaptureBase& c) { return c.StopVideoSudra(); }, kCodeStopVideoSudra, {}},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        // Success is scripted explicitly, so the row does not depend on the host's default answer.
        host.Script(c.code, 0);
        EXPECT_EQ(c.run(channel), ZQ_RESULT_OK) << c.name;
        // Taken before the second run below, which adds another call to the log.
        const RecordedCall call = OnlyCall();
        EXPECT_EQ(call.code, c.code) << c.name;
        EXPECT_EQ(call.payload, c.payload) << c.name;
        // Only the result matters in this second run: the driver's EIO must come back as
        // ZQ_RESULT_ERROR.
        host.Script(c.code, EIO);
        EXPECT_EQ(c.run(channel), ZQ_RESULT_ERROR) << c.name;
    }
}

TEST_F(PcieChannelTest, SetRecordNeverSeesTheDriversWrites) {
    // Makes the host write into the payloads it receives. The caller's records can stay intact
    // only if the library passes the driver a copy.
    host.ScribbleOnInPayloads(true);
    ZQCAP_SDI_ANC_TYPE type{1, 2, 3, 4, 5};
    ZQCAP_VIDEO_SUDRA_FRAME frame = Filled<ZQCAP_VIDEO_SUDRA_FRAME>(9);
    // Saved before the call, as the record itself is what might change.
    const auto original = Bytes(frame);
    EXPECT_EQ(channel.SetSDIANCType(&type), ZQ_RESULT_OK);
    EXPECT_EQ(channel.CaptureSetVideoSudraFrame(&frame), ZQ_RESULT_OK);
    EXPECT_EQ(Bytes(type), Bytes(ZQCAP_SDI_ANC_TYPE{1, 2, 3, 4, 5}));
    EXPECT_EQ(Bytes(frame), original);
}

// One row of the getter table. It hides the record type behind byte vectors, so getters of all
// record types fit in one array.
struct GetCase {
    const char* name;
    uint32_t code;
    // Runs the getter on a record holding `before`; returns the result and the record after.
    std::function<std::pair<ZQ_RESULT, std::vector<uint8_t>>(CZQCaptureBase&, uint8_t before)> run;
};

// T is deduced from the member's pointer parameter, so the rows need no explicit type.
template <typename T>
GetCase MakeGet(const char* name, ZQ_RESULT (CZQCaptureBase::*member)(T*), uint32_t code) {
    return {name, code, [=](CZQCaptureBase& c, uint8_t before) {
                T value;
                // A known fill lets the test see what the driver was handed and which bytes were
                // replaced afterwards.
                std::memset(&value, before, sizeof(T));
                // Stored first, so that the record is turned into bytes only after the call has
                // filled it.
                const ZQ_RESULT result = (c.*member)(&value);
                return std::make_pair(result, Bytes(value));
            }};
}

TEST_F(PcieChannelTest, GetOperationsHandTheCallersRecordToTheDriverInPlace) {
    const GetCase cases[] = {
        MakeGet("GetChannelInfo", &CZQCaptureBase::GetChannelInfo, kCodeGetChannelInfo),
        MakeGet("GetVideoCaps", &CZQCaptureBase::GetVideoCaps, kCodeGetVideoCaps),
        MakeGet("GetAudioCaps", &CZQCaptureBase::GetAudioCaps, kCodeGetAudioCaps),
        MakeGet("GetVideoInputSourceCount", &CZQCaptureBase::GetVideoInputSourceCount, kCodeGetVideoInputSourceCount),
        MakeGet("GetAudioInputSourceCount", &CZQCaptureBase::GetAudioInputSourceCount, kCodeGetAudioInputSourceCount),
        MakeGet("GetInputSourceScan", &CZQCaptureBase::GetInputSourceScan, kCodeGetInputSourceScan),
        MakeGet("GetAVInputSourceLink", &CZQCaptureBase::GetAVInputSourceLink, kCodeGetAVInputSourceLink),
        MakeGet("GetVideoInputSource", &CZQCaptureBase::GetVideoInputSource, kCodeGetVideoInputSource),
        MakeGet("GetAudioInputSource", &CZQCaptureBase::GetAudioInputSource, kCodeGetAudioInputSource),
        MakeGet("GetInputSpecificStatus", &CZQCaptureBase::GetInputSpecificStatus, kCodeGetInputSpecificStatus),
        MakeGet("GetVideoSignalStatus", &CZQCaptureBase::GetVideoSignalStatus, kCodeGetVideoSignalStatus),
        MakeGet("GetAudioSignalStatus", &CZQCaptureBase::GetAudioSignalStatus, kCodeGetAudioSignalStatus),
        MakeGet("GetHDMIInfoFrameValidFlags", &CZQCaptureBase::GetHDMIInfoFrameValidFlags,
                kCodeGetHDMIInfoFrameValidFlags),
        MakeGet("GetVideoInputColorFormat", &CZQCaptureBase::GetVideoInputColorFormat, kCodeGetVideoInputColorFormat),
        MakeGet("GetVideoInputQuantizationRange", &CZQCaptureBase::GetVideoInputQuantizationRange,
                kCodeGetVideoInputQuantizationRange),
        MakeGet("GetFirmwareStorageInfo", &CZQCaptureBase::GetFirmwareStorageInfo, kCodeGetFirmwareStorageInfo),
        MakeGet("GetSDIANCPacket", &CZQCaptureBase::GetSDIANCPacket, kCodeGetSDIANCPacket),
        MakeGet("GetVideoBufferInfo", &CZQCaptureBase::GetVideoBufferInfo, kCodeGetVideoBufferInfo),
        MakeGet("GetVideoCaptureStatus", &CZQCaptureBase::GetVideoCaptureStatus, kCodeGetVideoCaptureStatus),
        MakeGet("GetDeviceTime", &CZQCaptureBase::GetDeviceTime, kCodeGetDeviceTime),
        MakeGet("GetTemperature", &CZQCaptureBase::GetTemperature, kCodeGetTemperature),
        MakeGet("GetVideoBrightness", &CZQCaptureBase::GetVideoBrightness, kCodeGetVideoBrightness),
        MakeGet("GetVideoContrast", &CZQCaptureBase::GetVideoContrast, kCodeGetVideoContrast),
        MakeGet("GetVideoHue", &CZQCaptureBase::GetVideoHue, kCodeGetVideoHue),
        MakeGet("GetVideoSaturation", &CZQCaptureBase::GetVideoSaturation, kCodeGetVideoSaturation),
        MakeGet("GetVideoAutoHAlign", &CZQCaptureBase::GetVideoAutoHAlign, kCodeGetVideoAutoHAlign),
        MakeGet("GetVideoSamplingPhase", &CZQCaptureBase::GetVideoSamplingPhase, kCodeGetVideoSamplingPhase),
        MakeGet("GetVideoSamplingPhaseAutoAdjust", &CZQCaptureBase::GetVideoSamplingPhaseAutoAdjust,
                kCodeGetVideoSamplingPhaseAutoAdjust),
        MakeGet("GetCustomVideoTimingsCount", &CZQCaptureBase::GetCustomVideoTimingsCount,
                kCodeGetCustomVideoTimingsCount),
        MakeGet("GetCustomVideoResolutionsCount", &CZQCaptureBase::GetCustomVideoResolutionsCount,
                kCodeGetCustomVideoResolutionsCount),
        MakeGet("GetVideoOSDSettings", &CZQCaptureBase::GetVideoOSDSettings, kCodeGetVideoOSDSettings),
        MakeGet("GetVideoOSDImage", &CZQCaptureBase::GetVideoOSDImage, kCodeGetVideoOSDImage),
        MakeGet("GetVideoSudraStatus", &CZQCaptureBase::GetVideoSudraStatus, kCodeGetVideoSudraStatus),
    };
    for (const auto& c : cases) {
        // The reply length comes from the request code, not from T. The comparison with the record
        // afterwards therefore also fails if the two sizes differ.
        const auto reply = Pattern(PayloadSize(c.code), 0x21);
        host.Script(c.code, 0, reply);
        host.ClearCalls();
        // The 0x77 fill must show up unchanged in the recorded payload, so clearing the record
        // before the call would break this test.
        const auto [result, after] = c.run(channel, 0x77);
        EXPECT_EQ(result, ZQ_RESULT_OK) << c.name;
        const RecordedCall call = OnlyCall();
        EXPECT_EQ(call.code, c.code) << c.name;
        EXPECT_EQ(call.payload, std::vector<uint8_t>(reply.size(), 0x77)) << c.name << ": the record goes in as it is";
        EXPECT_EQ(after, reply) << c.name;
        host.Script(c.code, EIO);
        // The record's contents are not compared after a failure. The driver works on the caller's
        // memory here, so the old contents are not promised.
        EXPECT_EQ(c.run(channel, 0x77).first, ZQ_RESULT_ERROR) << c.name;
    }
}

// ---- input source arrays: the capacity rule ---------------------------------

TEST_F(PcieChannelTest, InputSourceArrayRefusesARepliedCountAboveTheCapacity) {
    // Large enough for the biggest capacity tried below.
    uint32_t sources[8];
    // The rule is that a reported count may not exceed the capacity. Capacity 4 with 6 reported is
    // an error and the count stays 4, while capacity 8 with 6 reported succeeds and lowers the
    // count to 6.
    const struct {
        uint32_t capacity;
        uint32_t reported;
        ZQ_RESULT result;
        uint32_t countAfter;
    } cases[] = {{4, 6, ZQ_RESULT_ERROR, 4}, {6, 6, ZQ_RESULT_OK, 6}, {8, 6, ZQ_RESULT_OK, 6}, {0, 0, ZQ_RESULT_OK, 0}};
    // The video and audio calls must follow the same rule, so each case runs for both codes.
    for (uint32_t code : {kCodeGetVideoInputSourceArray, kCodeGetAudioInputSourceArray}) {
        for (const auto& c : cases) {
            host.ClearCalls();
            // The address in the reply is 0 and must be ignored; only the count is taken from it.
            host.Script(code, 0, Bytes(ArrayRequest{c.reported, 0}));
            uint32_t count = c.capacity;
            const ZQ_RESULT result = code == kCodeGetVideoInputSourceArray
                                         ? channel.GetVideoInputSourceArray(sources, &count)
                                         : channel.GetAudioInputSourceArray(sources, &count);
            EXPECT_EQ(result, c.result) << std::hex << code << std::dec << " capacity " << c.capacity;
            EXPECT_EQ(count, c.countAfter) << std::hex << code << std::dec << " capacity " << c.capacity;
            // The request holds the caller's capacity and the address of the caller's array.
            EXPECT_EQ(OnlyCall().payload, Bytes(ArrayRequest{c.capacity, reinterpret_cast<uintptr_t>(sources)}));
        }
    }
}

TEST_F(PcieChannelTest, InputSourceArrayWithoutAnArray) {
    uint32_t count = 4;
    for (uint32_t code : {kCodeGetVideoInputSourceArray, kCodeGetAudioInputSourceArray}) {
        host.ClearCalls();
        host.Script(code, EFAULT);  // the driver refuses room at no address
        count = 4;
        const ZQ_RESULT result = code == kCodeGetVideoInputSourceArray
                                     ? channel.GetVideoInputSourceArray(nullptr, &count)
                                     : channel.GetAudioInputSourceArray(nullptr, &count);
        // The library does not refuse the null array itself: the request goes out with address 0,
        // and the error is the driver's answer.
        EXPECT_EQ(result, ZQ_RESULT_ERROR) << std::hex << code;
        EXPECT_EQ(count, 4u) << std::hex << code;
        const RecordedCall call = OnlyCall();
        EXPECT_EQ(call.code, code);
        EXPECT_EQ(call.payload, Bytes(ArrayRequest{4, 0})) << std::hex << code;
    }

    host.ClearCalls();
    count = 0;
    // The status is success, but 3 is above the capacity of 0, so the capacity rule turns it into
    // an error. Passing a count of 0 is therefore no way to ask how many sources there are.
    host.Script(kCodeGetVideoInputSourceArray, 0, Bytes(ArrayRequest{3, 0}));
    EXPECT_EQ(channel.GetVideoInputSourceArray(nullptr, &count), ZQ_RESULT_ERROR);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(OnlyCall().payload, Bytes(ArrayRequest{0, 0}));
}

// ---- EDID ---------------------------------------------------------------------

TEST_F(PcieChannelTest, EdidCountsAreTheLow32BitsAndComeBackUnsigned) {
    uint8_t edid[256];
    const uint64_t address = reinterpret_cast<uintptr_t>(edid);
    // The size is 64 bits wide for the caller but 32 in the request: 0x100000100 is sent as 0x100.
    // A count coming back is widened with zeros, so 0xFFFFFFFF becomes 4294967295 and not -1.
    const struct {
        uint64_t size;
        uint32_t sent;
        uint32_t replied;
        uint64_t after;
    } cases[] = {
        {256, 256, 128, 128},
        {256, 256, 0x80000000u, 0x80000000u},  // not widened as a negative count
        {0x100000100ull, 0x100, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        host.Script(kCodeGetEDID, 0, Bytes(ArrayRequest{c.replied, 0}));
        uint64_t size = c.size;
        // Unlike the input source arrays, a replied count above the one sent is still a success,
        // as the last case shows with 0x100 sent and 0xFFFFFFFF returned.
        EXPECT_EQ(channel.GetEDID(edid, &size), ZQ_RESULT_OK);
        EXPECT_EQ(size, c.after) << c.size;
        EXPECT_EQ(OnlyCall().payload, Bytes(ArrayRequest{c.sent, address})) << c.size;
    }

    host.ClearCalls();
    // The same narrowing applies when writing: 0x100000080 is sent as 0x80, or 128 bytes.
    EXPECT_EQ(channel.SetEDID(edid, 0x100000080ull), ZQ_RESULT_OK);
    const RecordedCall set = OnlyCall();
    EXPECT_EQ(set.code, kCodeSetEDID);
    EXPECT_EQ(set.payload, Bytes(ArrayRequest{0x80, address}));
}

// ---- timing and resolution arrays ----------------------------------------------

TEST_F(PcieChannelTest, TimingArraysPassTheDriversCountBack) {
    ZQCAP_VIDEO_TIMING timings[2];
    ZQCAP_VIDEO_CUSTOM_TIMING custom[2];
    ZQCAP_SIZE sizes[2];
    // Both replies exceed the two elements offered, and both are passed back with success. A
    // caller must compare the count with its own capacity before walking the array.
    for (uint32_t replied : {5u, 0xFFFFFFFFu}) {
        host.ClearCalls();
        host.Script(kCodeGetVideoPreferredTimingArray, 0, Bytes(ArrayRequest{replied, 0}));
        host.Script(kCodeGetCustomVideoTimingsArray, 0, Bytes(ArrayRequest{replied, 0}));
        host.Script(kCodeGetCustomVideoResolutionsArray, 0, Bytes(ArrayRequest{replied, 0}));
        // This count is a signed long, while the other two are uint32_t, which is why the same
        // reply can read differently below.
        long preferred = 2;
        uint32_t customCount = 2;
        uint32_t sizeCount = 2;
        EXPECT_EQ(channel.GetVideoPreferredTimingArray(timings, &preferred), ZQ_RESULT_OK);
        EXPECT_EQ(channel.GetCustomVideoTimingsArray(custom, &customCount), ZQ_RESULT_OK);
        EXPECT_EQ(channel.GetCustomVideoResolutionsArray(sizes, &sizeCount), ZQ_RESULT_OK);
        EXPECT_EQ(preferred, static_cast<long>(static_cast<int32_t>(replied)));  // signed: 0xFFFFFFFF is -1
        EXPECT_EQ(customCount, replied);
        EXPECT_EQ(sizeCount, replied);
        // The log was cleared at the top of the round, so the indices below follow the order of
        // the three calls.
        ASSERT_EQ(host.Calls().size(), 3u);
        EXPECT_EQ(host.Calls()[0].payload, Bytes(ArrayRequest{2, reinterpret_cast<uintptr_t>(timings)}));
        EXPECT_EQ(host.Calls()[1].payload, Bytes(ArrayRequest{2, reinterpret_cast<uintptr_t>(custom)}));
        EXPECT_EQ(host.Calls()[2].payload, Bytes(ArrayRequest{2, reinterpret_cast<uintptr_t>(sizes)}));
    }

    host.ClearCalls();
    // A negative count is not refused; its low 32 bits go out as 0xFFFFFFFF.
    long negative = -1;
    channel.GetVideoPreferredTimingArray(timings, &negative);
    EXPECT_EQ(OnlyCall().payload, Bytes(ArrayRequest{0xFFFFFFFFu, reinterpret_cast<uintptr_t>(timings)}));

    host.ClearCalls();
    EXPECT_EQ(channel.SetCustomVideoTimingsArray(custom, 2), ZQ_RESULT_OK);
    // A count of 1, against 2 in the call before, shows that the argument is sent and not the
    // array's real length.
    EXPECT_EQ(channel.SetCustomVideoResolutionsArray(sizes, 1), ZQ_RESULT_OK);
    ASSERT_EQ(host.Calls().size(), 2u);
    EXPECT_EQ(host.Calls()[0].code, kCodeSetCustomVideoTimingsArray);
    EXPECT_EQ(host.Calls()[0].payload, Bytes(ArrayRequest{2, reinterpret_cast<uintptr_t>(custom)}));
    EXPECT_EQ(host.Calls()[1].code, kCodeSetCustomVideoResolutionsArray);
    EXPECT_EQ(host.Calls()[1].payload, Bytes(ArrayRequest{1, reinterpret_cast<uintptr_t>(sizes)}));
}

// ---- InfoFrames, aspect ratio, firmware, images ------------------------------------

TEST_F(PcieChannelTest, InfoFrameIdsAbove11AsUnsignedAreRefused) {
    // The id and the packet get different fill bytes, so a copy that starts at the wrong offset
    // would pick up 0xFF from the id.
    InfoFrameRequest reply{};
    std::memset(reply.packet.bytes, 0x6D, sizeof(reply.packet.bytes));
    reply.id = 0xFFFFFFFF;
    host.Script(kCodeGetHDMIInfoFramePacket, 0, Bytes(reply));
    HDMI_INFOFRAME_PACKET packet{};
    // 12 is the first id out of range. As unsigned, -1 becomes 4294967295, so one upper-bound
    // comparison is enough to refuse the negative ids too.
    for (ZQCAP_HDMI_INFOFRAME_ID id : {12, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(channel.GetHDMIInfoFramePacket(id, &packet), ZQ_RESULT_BAD_ARGUMENT) << id;
    // The refusal happens before the driver is involved, which also leaves the log empty for
    // OnlyCall below.
    EXPECT_TRUE(host.Calls().empty());

    // 11 is the highest id accepted.
    EXPECT_EQ(channel.GetHDMIInfoFramePacket(11, &packet), ZQ_RESULT_OK);
    // Unlike the in-place getters, this request goes out with a zeroed packet area, and the packet
    // is copied to the caller afterwards.
    EXPECT_EQ(OnlyCall().payload, Bytes(InfoFrameRequest{11, {}}));
    EXPECT_EQ(Bytes(packet), Bytes(reply.packet));  // bytes 4 to 34 of the reply
}

TEST_F(PcieChannelTest, AspectRatioAndFirmwareReadComeFromTheReply) {
    // The negative value checks that both parts are handled as signed numbers.
    host.Script(kCodeGetVideoInputAspectRatio, 0, Bytes(AspectRatioPayload{-16, 9}));
    int32_t x = 0;
    int32_t y = 0;
    EXPECT_EQ(channel.GetVideoInputAspectRatio(&x, &y), ZQ_RESULT_OK);
    EXPECT_EQ(x, -16);
    EXPECT_EQ(y, 9);

    uint8_t data[64];
    const uint64_t address = reinterpret_cast<uintptr_t>(data);
    // The driver reports 48 bytes although 64 are asked for. The output must take the reply's
    // figure, and the zero address in the reply must not matter.
    host.Script(kCodeReadFirmwareData, 0, Bytes(FirmwareDataRequest{0x400, 48, 0}));
    uint32_t read = 0;
    // Drops the aspect ratio call, so that OnlyCall finds the firmware read alone.
    host.ClearCalls();
    EXPECT_EQ(channel.ReadFirmwareData(0x400, data, 64, &read), ZQ_RESULT_OK);
    EXPECT_EQ(read, 48u);
    EXPECT_EQ(OnlyCall().payload, Bytes(FirmwareDataRequest{0x400, 64, address}));

    host.ClearCalls();
    // Writing has no output for a count, so the caller learns only whether the call succeeded.
    EXPECT_EQ(channel.WriteFirmwareData(0x800, data, 32), ZQ_RESULT_OK);
    EXPECT_EQ(OnlyCall().code, kCodeWriteFirmwareData);
    EXPECT_EQ(OnlyCall().payload, Bytes(FirmwareDataRequest{0x800, 32, address}));
}

TEST_F(PcieChannelTest, ImageReferenceReplyIsWidenedAsSigned) {
    // Open and close share one request layout and one reply rule, so both run through the same
    // checks.
    for (uint32_t code : {kCodeOpenImage, kCodeCloseImage}) {
        host.ClearCalls();
        // The image field of the reply is 0 and the answer sits in the second field, so reading
        // the wrong field would give 0.
        host.Script(code, 0, Bytes(ImageReferenceRequest{0, -5}));
        long reply = 0;
        const ZQ_RESULT result =
            code == kCodeOpenImage ? channel.OpenImage(0xAB, &reply) : channel.CloseImage(0xAB, &reply);
        EXPECT_EQ(result, ZQ_RESULT_OK);
        // Widening a 32-bit -5 as unsigned would give 4294967291 where long has 64 bits.
        EXPECT_EQ(reply, -5L);
        EXPECT_EQ(OnlyCall().payload, Bytes(ImageReferenceRequest{0xAB, 0}));
    }
}

TEST_F(PcieChannelTest, RepliesTheLibraryCopiesOutStayUnwrittenOnFailure) {
    uint8_t buffer[64];
    ZQCAP_VIDEO_TIMING timings[2];
    // The host delivers this data together with the error status, so there is something wrong to
    // copy if the status is not checked first.
    const std::vector<uint8_t> garbage(64, 0xC3);
    for (uint32_t code : {kCodeGetVideoInputSourceArray, kCodeGetEDID, kCodeGetHDMIInfoFramePacket,
                          kCodeGetVideoInputAspectRatio, kCodeReadFirmwareData, kCodeGetVideoPreferredTimingArray,
                          kCodeGetCustomVideoResolutionsArray, kCodeOpenImage, kCodeCloseImage})
        host.Script(code, EIO, garbage);

    // The outputs start with known values, which the checks at the end expect to find again.
    uint32_t sources[4];
    uint32_t count = 4;
    uint64_t size = 64;
    HDMI_INFOFRAME_PACKET packet{};
    int32_t x = 1;
    int32_t y = 2;
    uint32_t read = 3;
    long preferred = 2;
    uint32_t sizeCount = 2;
    ZQCAP_SIZE sizes[2];
    long reply = 6;
    long closeReply = 7;
    EXPECT_EQ(channel.GetVideoInputSourceArray(sources, &count), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.GetEDID(buffer, &size), ZQ_RESULT_ERROR);
    // Id 0 is within range, so the error comes from the driver and not from the argument check.
    EXPECT_EQ(channel.GetHDMIInfoFramePacket(0, &packet), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.GetVideoInputAspectRatio(&x, &y), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.ReadFirmwareData(0, buffer, 64, &read), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.GetVideoPreferredTimingArray(timings, &preferred), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.GetCustomVideoResolutionsArray(sizes, &sizeCount), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.OpenImage(9, &reply), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.CloseImage(9, &closeReply), ZQ_RESULT_ERROR);

    // Only values that the library copies from the reply are compared. The arrays are left out,
    // since the driver receives their addresses directly.
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(Bytes(packet), Bytes(HDMI_INFOFRAME_PACKET{}));
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 2);
    EXPECT_EQ(read, 3u);
    EXPECT_EQ(preferred, 2);
    EXPECT_EQ(sizeCount, 2u);
    EXPECT_EQ(reply, 6);
    EXPECT_EQ(closeReply, 7);
}

// ---- image upload ---------------------------------------------------------------

TEST_F(PcieChannelTest, UploadPlacesTheArgumentsInTheRequestsOwnOrder) {
    // Uses more than 32 bits, so a truncated address would be noticed.
    const uint64_t address = 0x0000123456789ABCull;
    EXPECT_EQ(channel.UploadImageFromVirtualAddress(0, 0x11, 0x22, 0x33, 0x4401, 0x4402, 0x4403, 0x4404, address,
                                                    0x5000, 0x600, 0x7701, 0x7702, 'a', 'b', 'c'),
              ZQ_RESULT_OK);  // image 0 is not checked
    // Takes the same values as the call before, apart from the image and the type of the address,
    // so one loop can check both requests.
    EXPECT_EQ(channel.UploadImageFromPhysicalAddress(0xFEED, 0x11, 0x22, 0x33, 0x4401, 0x4402, 0x4403, 0x4404,
                                                     static_cast<LARGE_INTEGER>(address), 0x5000, 0x600, 0x7701, 0x7702,
                                                     'a', 'b', 'c'),
              ZQ_RESULT_OK);
    ASSERT_EQ(host.Calls().size(), 2u);
    // The offsets describe a packed record: the one-byte address kind at 28 puts the eight-byte
    // address at 29, where normal alignment would not allow it. Padding anywhere would move the
    // fields behind it.
    for (const RecordedCall& call : host.Calls()) {
        EXPECT_EQ(call.code, kCodeUploadImage);
        EXPECT_EQ(At<int32_t>(call, 8), 0x11);  // color format
        // Four 16-bit values fill bytes 12 to 19 and stand between the colour format and the two
        // ranges, although the caller passes all three before them.
        EXPECT_EQ(At<uint16_t>(call, 12), 0x4401);
        EXPECT_EQ(At<uint16_t>(call, 14), 0x4402);
        EXPECT_EQ(At<uint16_t>(call, 16), 0x4403);
        EXPECT_EQ(At<uint16_t>(call, 18), 0x4404);
        EXPECT_EQ(At<int32_t>(call, 20), 0x22);  // quantization range, the third argument
        EXPECT_EQ(At<int32_t>(call, 24), 0x33);  // saturation range
        EXPECT_EQ(At<uint64_t>(call, 29), address);
        EXPECT_EQ(At<uint32_t>(call, 37), 0x5000u);
        EXPECT_EQ(At<uint32_t>(call, 41), 0x600u);
        EXPECT_EQ(At<uint16_t>(call, 45), 0x7701);
        EXPECT_EQ(At<uint16_t>(call, 47), 0x7702);
        // Three different letters in single bytes, so an exchange of the last three arguments is
        // noticed.
        EXPECT_EQ(At<char>(call, 49), 'a');
        EXPECT_EQ(At<char>(call, 50), 'b');
        EXPECT_EQ(At<char>(call, 51), 'c');
    }
    // What remains is where the two calls differ: the image in the first eight bytes, and the
    // address kind, which tells the driver how to read the address field.
    EXPECT_EQ(At<uint64_t>(host.Calls()[0], 0), 0u);
    EXPECT_EQ(At<uint8_t>(host.Calls()[0], 28), kVirtualAddress);
    EXPECT_EQ(At<uint64_t>(host.Calls()[1], 0), 0xFEEDu);
    EXPECT_EQ(At<uint8_t>(host.Calls()[1], 28), kPhysicalAddress);
}

}  // namespace
}  // namespace zq::testing
