// The entry points' own checks and forwarding, against a channel object that
// records what reaches it, and the global channel numbering on the simulated
// hardware.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZQCapture.h"

namespace {

// Every operation records its name and returns the scripted result.
class RecordingChannel : public IZQCaptureDevice {
public:
    // The names of the operations that arrived, in order. An empty list shows that an entry point
    // refused the call by itself.
    std::vector<std::string> calls;
    // Returned by the operations that go through Record. It starts as OK, so a call forwarded by
    // mistake succeeds and is noticed by tests that expect an error.
    ZQ_RESULT result = ZQ_RESULT_OK;
    uint32_t audioSourceCount = 0;
    ZQ_RESULT audioCountResult = ZQ_RESULT_OK;
    // False hands the count to the interface's own implementation and records nothing, as for a
    // channel class that doesn't override it.
    bool overrideAudioCount = true;
    ZQCAP_SDI_ANC_TYPE ancType{};

    // Notes the call before returning, so an operation scripted to fail is still listed.
    ZQ_RESULT Record(const char* name) {
        calls.emplace_back(name);
        return result;
    }

    // Has no result to script, so it adds its name directly.
    void CloseChannel() override { calls.emplace_back("CloseChannel"); }
    // Like most operations here it ignores its arguments and leaves output values untouched, so
    // only the forwarding and the result can be tested through it.
    ZQ_RESULT GetChannelInfo(ZQCAP_CHANNEL_INFO*) override { return Record("GetChannelInfo"); }
    ZQ_RESULT GetFamilyInfo(void*, uint32_t) override { return Record("GetFamilyInfo"); }
    ZQ_RESULT GetVideoCaps(ZQCAP_VIDEO_CAPS*) override { return Record("GetVideoCaps"); }
    ZQ_RESULT GetAudioCaps(ZQCAP_AUDIO_CAPS*) override { return Record("GetAudioCaps"); }
    ZQ_RESULT GetVideoInputSourceArray(uint32_t*, uint32_t*) override { return Record("GetVideoInputSourceArray"); }
    ZQ_RESULT GetAudioInputSourceCount(uint32_t* count) override {
        if (!overrideAudioCount) return IZQCaptureDevice::GetAudioInputSourceCount(count);
        calls.emplace_back("GetAudioInputSourceCount");
        // The count has a result of its own, apart from `result`, so that count and array can fail
        // independently. On failure the caller's value is left as it was.
        if (audioCountResult == ZQ_RESULT_OK) *count = audioSourceCount;
        return audioCountResult;
    }
    ZQ_RESULT GetAudioInputSourceArray(uint32_t*, uint32_t*) override { return Record("GetAudioInputSourceArray"); }
    ZQ_RESULT GetInputSourceScan(char*) override { return Record("GetInputSourceScan"); }
    ZQ_RESULT SetInputSourceScan(char) override { return Record("SetInputSourceScan"); }
    ZQ_RESULT GetInputSourceScanState(char*) override { return Record("GetInputSourceScanState"); }
    ZQ_RESULT GetAVInputSourceLink(char*) override { return Record("GetAVInputSourceLink"); }
    ZQ_RESULT SetAVInputSourceLink(char) override { return Record("SetAVInputSourceLink"); }
    ZQ_RESULT GetVideoInputSource(uint32_t*) override { return Record("GetVideoInputSource"); }
    ZQ_RESULT SetVideoInputSource(uint32_t) override { return Record("SetVideoInputSource"); }
    ZQ_RESULT GetAudioInputSource(uint32_t*) override { return Record("GetAudioInputSource"); }
    ZQ_RESULT SetAudioInputSource(uint32_t) override { return Record("SetAudioInputSource"); }
    ZQ_RESULT SetEDID(uint8_t*, uint64_t) override { return Record("SetEDID"); }
    ZQ_RESULT GetEDID(uint8_t*, uint64_t*) override { return Record("GetEDID"); }
    ZQ_RESULT GetInputSpecificStatus(ZQCAP_INPUT_SPECIFIC_STATUS*) override { return Record("GetInputSpecificStatus"); }
    ZQ_RESULT GetVideoSignalStatus(ZQCAP_VIDEO_SIGNAL_STATUS*) override { return Record("GetVideoSignalStatus"); }
    ZQ_RESULT GetAudioSignalStatus(ZQCAP_AUDIO_SIGNAL_STATUS*) override { return Record("GetAudioSignalStatus"); }
    ZQ_RESULT GetHDMIInfoFrameValidFlags(uint32_t*) override { return Record("GetHDMIInfoFrameValidFlags"); }
    ZQ_RESULT GetHDMIInfoFramePacket(ZQCAP_HDMI_INFOFRAME_ID, HDMI_INFOFRAME_PACKET*) override {
        return Record("GetHDMIInfoFramePacket");
    }
    ZQ_RESULT SetVideoInputAspectRatio(int32_t, int32_t) override { return Record("SetVideoInputAspectRatio"); }
    ZQ_RESULT GetVideoInputAspectRatio(int32_t*, int32_t*) override { return Record("GetVideoInputAspectRatio"); }
    ZQ_RESULT SetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT) override { return Record("SetVideoInputColorFormat"); }
    ZQ_RESULT GetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT*) override { return Record("GetVideoInputColorFormat"); }
    ZQ_RESULT SetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE) override {
        return Record("SetVideoInputQuantizationRange");
    }
    ZQ_RESULT GetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE*) override {
        return Record("GetVideoInputQuantizationRange");
    }
    ZQ_RESULT SetLEDMode(uint32_t) override { return Record("SetLEDMode"); }
    ZQ_RESULT GetFirmwareStorageInfo(ZQCAP_FIRMWARE_STORAGE*) override { return Record("GetFirmwareStorageInfo"); }
    ZQ_RESULT EraseFirmwareData(uint32_t, uint32_t) override { return Record("EraseFirmwareData"); }
    ZQ_RESULT ReadFirmwareData(uint32_t, uint8_t*, uint32_t, uint32_t*) override { return Record("ReadFirmwareData"); }
    ZQ_RESULT WriteFirmwareData(uint32_t, uint8_t*, uint32_t) override { return Record("WriteFirmwareData"); }
    ZQ_RESULT SetSDIANCType(ZQCAP_SDI_ANC_TYPE* type) override {
        // Copied here because the pointer need not outlive the call. It is read without a null
        // check, so the entry point has to pass a real structure.
        ancType = *type;
        return Record("SetSDIANCType");
    }
};

struct Forwarding {
    // The channel method's name as RecordingChannel records it, which can differ from the entry
    // point's: ZQGetHDMIInfoFrameValidFlag reaches GetHDMIInfoFrameValidFlags.
    const char* operation;
    // Calls the entry point with valid arguments on `channel`.
    std::function<ZQ_RESULT(HZQCHANNEL)> call;
};

std::vector<Forwarding> ForwardingTable() {
    // Static, so that the lambdas can use these without capturing them and they still exist when
    // the calls are made after this function has returned. Their contents don't matter to the
    // tests.
    static ZQCAP_CHANNEL_INFO info;
    // Shared by several rows; 64 bytes cover the largest size passed with it, 17.
    static uint8_t bytes[64];
    static uint32_t u32;
    static uint64_t u64;
    static int32_t i32a, i32b;
    static char c;
    static ZQCAP_VIDEO_CAPS vcaps;
    static ZQCAP_AUDIO_CAPS acaps;
    static ZQCAP_INPUT_SPECIFIC_STATUS iss;
    static ZQCAP_VIDEO_SIGNAL_STATUS vss;
    static ZQCAP_AUDIO_SIGNAL_STATUS ass;
    static HDMI_INFOFRAME_PACKET packet;
    static ZQCAP_FIRMWARE_STORAGE storage;
    return {
        {"GetChannelInfo", [](HZQCHANNEL h) { return ZQGetChannelInfo(h, &info); }},
        {"GetFamilyInfo", [](HZQCHANNEL h) { return ZQGetFamilyInfo(h, bytes, 17); }},
        {"GetVideoCaps", [](HZQCHANNEL h) { return ZQGetVideoCaps(h, &vcaps); }},
        {"GetAudioCaps", [](HZQCHANNEL h) { return ZQGetAudioCaps(h, &acaps); }},
        {"GetVideoInputSourceArray", [](HZQCHANNEL h) { return ZQGetVideoInputSourceArray(h, &u32, &u32); }},
        {"GetInputSourceScan", [](HZQCHANNEL h) { return ZQGetInputSourceScan(h, &c); }},
        {"SetInputSourceScan", [](HZQCHANNEL h) { return ZQSetInputSourceScan(h, 1); }},
        {"GetAVInputSourceLink", [](HZQCHANNEL h) { return ZQGetAVInputSourceLink(h, &c); }},
        {"SetAVInputSourceLink", [](HZQCHANNEL h) { return ZQSetAVInputSourceLink(h, 1); }},
        {"GetVideoInputSource", [](HZQCHANNEL h) { return ZQGetVideoInputSource(h, &u32); }},
        {"SetVideoInputSource", [](HZQCHANNEL h) { return ZQSetVideoInputSource(h, 2); }},
        {"GetAudioInputSource", [](HZQCHANNEL h) { return ZQGetAudioInputSource(h, &u32); }},
        {"SetAudioInputSource", [](HZQCHANNEL h) { return ZQSetAudioInputSource(h, 2); }},
        {"GetEDID", [](HZQCHANNEL h) { return ZQGetEDID(h, bytes, &u64); }},
        {"SetEDID", [](HZQCHANNEL h) { return ZQSetEDID(h, bytes, 8); }},
        {"GetInputSpecificStatus", [](HZQCHANNEL h) { return ZQGetInputSpecificStatus(h, &iss); }},
        {"GetVideoSignalStatus", [](HZQCHANNEL h) { return ZQGetVideoSignalStatus(h, &vss); }},
        {"GetAudioSignalStatus", [](HZQCHANNEL h) { return ZQGetAudioSignalStatus(h, &ass); }},
        {"GetHDMIInfoFrameValidFlags", [](HZQCHANNEL h) { return ZQGetHDMIInfoFrameValidFlag(h, &u32); }},
        {"GetHDMIInfoFramePacket", [](HZQCHANNEL h) { return ZQGetHDMIInfoFramePacket(h, 11, &packet); }},
        {"SetVideoInputAspectRatio", [](HZQCHANNEL h) { return ZQSetVideoInputAspectRatio(h, 16, 9); }},
        {"GetVideoInputAspectRatio", [](HZQCHANNEL h) { return ZQGetVideoInputAspectRatio(h, &i32a, &i32b); }},
        {"SetVideoInputColorFormat", [](HZQCHANNEL h) { return ZQSetVideoInputColorFormat(h, 1); }},
        {"GetVideoInputColorFormat", [](HZQCHANNEL h) { return ZQGetVideoInputColorFormat(h, &i32a); }},
        {"SetVideoInputQuantizationRange", [](HZQCHANNEL h) { return ZQSetVideoInputQuantizationRange(h, 1); }},
        {"GetVideoInputQuantizationRange", [](HZQCHANNEL h) { return ZQGetVideoInputQuantizationRange(h, &i32a); }},
        {"SetLEDMode", [](HZQCHANNEL h) { return ZQSetLEDMode(h, 1); }},
        {"GetFirmwareStorageInfo", [](HZQCHANNEL h) { return ZQGetFirmwareStorageInfo(h, &storage); }},
        {"EraseFirmwareData", [](HZQCHANNEL h) { return ZQEraseFirmwareData(h, 0, 4096); }},
        {"ReadFirmwareData", [](HZQCHANNEL h) { return ZQReadFirmwareData(h, 0, bytes, 16, &u32); }},
        {"WriteFirmwareData", [](HZQCHANNEL h) { return ZQWriteFirmwareData(h, 0, bytes, 16); }},
        {"SetSDIANCType", [](HZQCHANNEL h) { return ZQCaptureSetSDIANCType(h, 1, 2, 3, 4, 5); }},
    };
}

TEST(EntryPoints, ForwardTheOperationAndPassItsResultThrough) {
    for (const auto& row : ForwardingTable()) {
        // Three different results, so an entry point that returns a fixed value or turns one error
        // into another fails at least one of them.
        for (ZQ_RESULT result : {ZQ_RESULT_OK, ZQ_RESULT_ERROR, ZQ_RESULT_BAD_ARGUMENT}) {
            // A fresh channel for each result, so the list compared below holds this one call.
            RecordingChannel channel;
            channel.result = result;
            EXPECT_EQ(row.call(&channel), result) << row.operation;
            // The whole list is compared, so a second call to the channel fails as well as a
            // missing or wrong one.
            EXPECT_EQ(channel.calls, std::vector<std::string>{row.operation});
        }
        // A null handle has to be refused before it is used, with the error for bad arguments.
        EXPECT_EQ(row.call(nullptr), ZQ_RESULT_BAD_ARGUMENT) << row.operation;
    }
}

TEST(EntryPoints, NullRequiredPointersFailBeforeTheChannel) {
    RecordingChannel channel;
    uint8_t bytes[16];
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    int32_t i32 = 0;
    // In each call one required pointer is null and the channel and other arguments are usable, so
    // the error can be traced to that pointer. Functions with two required pointers, such as
    // ZQGetEDID, appear once for each.
    const std::function<ZQ_RESULT()> calls[] = {
        [&] { return ZQGetChannelInfo(&channel, nullptr); },
        [&] { return ZQGetVideoCaps(&channel, nullptr); },
        [&] { return ZQGetEDID(&channel, nullptr, &u64); },
        [&] { return ZQGetEDID(&channel, bytes, nullptr); },
        [&] { return ZQSetEDID(&channel, nullptr, 8); },
        [&] { return ZQGetInputSpecificStatus(&channel, nullptr); },
        [&] { return ZQGetVideoSignalStatus(&channel, nullptr); },
        [&] { return ZQGetAudioSignalStatus(&channel, nullptr); },
        [&] { return ZQGetHDMIInfoFrameValidFlag(&channel, nullptr); },
        [&] { return ZQGetHDMIInfoFramePacket(&channel, 0, nullptr); },
        [&] { return ZQGetVideoInputAspectRatio(&channel, nullptr, &i32); },
        [&] { return ZQGetVideoInputAspectRatio(&channel, &i32, nullptr); },
        [&] { return ZQGetVideoInputColorFormat(&channel, nullptr); },
        [&] { return ZQGetVideoInputQuantizationRange(&channel, nullptr); },
        [&] { return ZQGetFirmwareStorageInfo(&channel, nullptr); },
        [&] { return ZQReadFirmwareData(&channel, 0, nullptr, 16, &u32); },
        [&] { return ZQReadFirmwareData(&channel, 0, bytes, 16, nullptr); },
        [&] { return ZQWriteFirmwareData(&channel, 0, nullptr, 16); },
        [&] { return ZQCaptureGetSDIANCPacket(&channel, nullptr); },
        [&] { return ZQGetAudioInputSourceArray(&channel, &u32, nullptr); },
    };
    // The channel would answer OK, so BAD_ARGUMENT can only come from the entry point's own check.
    for (const auto& call : calls) EXPECT_EQ(call(), ZQ_RESULT_BAD_ARGUMENT);
    // One look after all calls is enough, because the list only grows.
    EXPECT_TRUE(channel.calls.empty());
}

TEST(EntryPoints, InfoFrameIdIsCheckedFirstAsUnsigned) {
    HDMI_INFOFRAME_PACKET packet;
    EXPECT_EQ(ZQGetHDMIInfoFramePacket(nullptr, 12, &packet), ZQ_RESULT_BAD_ARGUMENT);
    RecordingChannel channel;
    // Ids run from 0 to 11, so 12 is the first one refused although the channel is valid.
    EXPECT_EQ(ZQGetHDMIInfoFramePacket(&channel, 12, &packet), ZQ_RESULT_BAD_ARGUMENT);
    // As an unsigned value -1 is 0xFFFFFFFF, far above 11, so the upper limit alone refuses
    // negative ids.
    EXPECT_EQ(ZQGetHDMIInfoFramePacket(&channel, -1, &packet), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_TRUE(channel.calls.empty());
    // The last valid id passes, which shows that the limit is not one too low.
    EXPECT_EQ(ZQGetHDMIInfoFramePacket(&channel, 11, &packet), ZQ_RESULT_OK);
}

TEST(EntryPoints, SDIANCTypeBytesKeepTheirOrder) {
    RecordingChannel channel;
    // Five different values, so two swapped arguments or a repeated one would show in the
    // comparison.
    ASSERT_EQ(ZQCaptureSetSDIANCType(&channel, 9, 8, 7, 6, 5), ZQ_RESULT_OK);
    const uint8_t expected[] = {9, 8, 7, 6, 5};
    // Compares raw bytes from the start of the structure, so the arguments have to be stored as
    // single bytes in call order without gaps.
    EXPECT_EQ(std::memcmp(&channel.ancType, expected, sizeof expected), 0);
}

TEST(EntryPoints, AudioInputSourceArrayAsksForTheCountFirst) {
    // One scripted exchange. `capacity` is what the caller puts in the count, `sources` is what
    // the channel reports, and `calls` is what must have reached the channel by the end.
    struct Case {
        const char* name;
        bool withArray;
        uint32_t capacity;
        uint32_t sources;
        ZQ_RESULT countResult;
        ZQ_RESULT arrayResult;
        ZQ_RESULT expected;
        std::vector<std::string> calls;
    };
    // Without an array the count's own result is passed on, BAD_ARGUMENT included. With an array,
    // a failure of either channel call becomes ERROR, and BAD_ARGUMENT is left to mean too little
    // room: capacity 4 for 5 sources fails before the array is fetched, while 5 for 5 fits.
    const Case cases[] = {
        {"count only", false, 0, 5, ZQ_RESULT_OK, ZQ_RESULT_OK, ZQ_RESULT_OK, {"GetAudioInputSourceCount"}},
        {"count only, its failure", false, 0, 5, ZQ_RESULT_BAD_ARGUMENT, ZQ_RESULT_OK, ZQ_RESULT_BAD_ARGUMENT,
         {"GetAudioInputSourceCount"}},
        {"count fails", true, 8, 5, ZQ_RESULT_BAD_ARGUMENT, ZQ_RESULT_OK, ZQ_RESULT_ERROR,
         {"GetAudioInputSourceCount"}},
        {"capacity below count", true, 4, 5, ZQ_RESULT_OK, ZQ_RESULT_OK, ZQ_RESULT_BAD_ARGUMENT,
         {"GetAudioInputSourceCount"}},
        {"fits", true, 5, 5, ZQ_RESULT_OK, ZQ_RESULT_OK, ZQ_RESULT_OK,
         {"GetAudioInputSourceCount", "GetAudioInputSourceArray"}},
        {"array fails", true, 8, 5, ZQ_RESULT_OK, ZQ_RESULT_BAD_ARGUMENT, ZQ_RESULT_ERROR,
         {"GetAudioInputSourceCount", "GetAudioInputSourceArray"}},
    };
    for (const auto& c : cases) {
        RecordingChannel channel;
        channel.audioSourceCount = c.sources;
        channel.audioCountResult = c.countResult;
        channel.result = c.arrayResult;
        // Holds the largest capacity in the table, 8.
        uint32_t array[8];
        // Goes in as the array's capacity, so it is set afresh for each case.
        uint32_t count = c.capacity;
        EXPECT_EQ(ZQGetAudioInputSourceArray(&channel, c.withArray ? array : nullptr, &count), c.expected) << c.name;
        // Shows where the sequence stopped: a failed count or too small a capacity must leave the
        // array call out.
        EXPECT_EQ(channel.calls, c.calls) << c.name;
    }

    // A channel that keeps the interface's default count fails either way.
    RecordingChannel usbLike;
    // The array would succeed here, as `result` is still OK, so the error has to come from the
    // interface's count.
    usbLike.overrideAudioCount = false;
    uint32_t array[4];
    uint32_t count = 4;
    EXPECT_EQ(ZQGetAudioInputSourceArray(&usbLike, array, &count), ZQ_RESULT_ERROR);
    // Without an array the count's result comes back unchanged, so this also shows that the
    // default count itself returns ERROR.
    EXPECT_EQ(ZQGetAudioInputSourceArray(&usbLike, nullptr, &count), ZQ_RESULT_ERROR);
}

TEST(EntryPoints, VersionAndNoOpEntryPoints) {
    // The outputs are optional, so a caller may leave out all three.
    EXPECT_EQ(ZQGetVersion(nullptr, nullptr, nullptr), ZQ_RESULT_OK);
    uint8_t major = 0, minor = 0;
    // Starts at 7 because the expected build is 0; starting at 0 could not tell a written value
    // from an untouched one.
    uint16_t build = 7;
    EXPECT_EQ(ZQGetVersion(&major, &minor, &build), ZQ_RESULT_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(build, 0);

    RecordingChannel channel;
    // Passed as each output below. It must still be 42 at the end, since these calls report
    // success without writing anything.
    int32_t value = 42;
    EXPECT_EQ(ZQGetVideoProcParamRange(&channel, 0, &value, &value, &value, &value), ZQ_RESULT_OK);
    EXPECT_EQ(ZQGetVideoProcParam(&channel, 0, &value), ZQ_RESULT_OK);
    // Even a null channel is accepted here, unlike in the forwarding entry points, because the
    // channel is not used.
    EXPECT_EQ(ZQSetVideoProcParam(nullptr, 0, 1), ZQ_RESULT_OK);
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(channel.calls.empty());
}

TEST(EntryPoints, CloseChannelClosesThenDeletes) {
    ZQCloseChannel(nullptr);  // no effect

    // Static because a local class can't refer to the function's automatic variables; it also has
    // to outlive the channel, whose destructor writes to it.
    static std::vector<std::string> events;
    struct Tracked : RecordingChannel {
        // Runs through a pointer to the interface, so it is reached only if the destructor there
        // is virtual, which `override` makes the compiler check.
        ~Tracked() override { events.emplace_back("deleted"); }
        void CloseChannel() override { events.emplace_back("closed"); }
    };
    // A static list keeps its entries when the test is repeated in one process.
    events.clear();
    // Made with new because ZQCloseChannel takes ownership and deletes the channel; a channel on
    // the stack must not be passed to it.
    ZQCloseChannel(new Tracked());
    // The order matters: closing calls a virtual method, which needs the object still whole.
    // Exactly two entries also rule out a second close or delete.
    EXPECT_EQ(events, (std::vector<std::string>{"closed", "deleted"}));
}

}  // namespace
