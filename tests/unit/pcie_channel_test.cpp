// The PCIe channel: opening, closing, identity, the checks that refuse
// without a driver call, and the operations that compute a result.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "PcieChannelTest.h"
#include "ZQDriverRequests.h"

namespace zq::testing {
namespace {

using namespace zq::pcie;

// ---- opening by path --------------------------------------------------------

class OpenByPathTest : public ::testing::Test {
protected:
    // Must stay first: host refers into the platform, and members are destroyed in reverse order,
    // so the channel goes away while the platform still exists.
    RecordingPlatform platform;
    RecordingDriverHost& host = platform.Host();
    CZQCaptureBase channel;
};

TEST_F(OpenByPathTest, OpensTheServiceWhosePathMatchesWhole) {
    host.AddService(kZQChannelServiceClass, ChannelPath(0));
    // Sits in front of the wanted service, so the lookup has to pass over an entry whose path
    // cannot be read and go on to the next.
    host.AddUnreadableService(kZQChannelServiceClass);
    host.AddService(kZQChannelServiceClass, ChannelPath(1));
    host.AddService(kZQChannelServiceClass, ChannelPath(2));
    ASSERT_TRUE(channel.OpenChannelByPath(ChannelPath(1).c_str()));  // looked up afresh: the list is empty
    EXPECT_EQ(host.OutstandingReferences(), 1);                      // only the opened channel's service is held

    ZQCAP_CHANNEL_INFO info;
    EXPECT_EQ(channel.GetChannelInfo(&info), ZQ_RESULT_OK);
    // The path behind the recorded connection proves which of the services was opened, which the
    // return value alone cannot tell.
    EXPECT_EQ(host.PathOf(host.Calls().back().connection), ChannelPath(1));

    channel.CloseChannel();
    channel.CloseChannel();  // the second does nothing
    EXPECT_EQ(host.OpenConnections(), 0u);
    EXPECT_EQ(host.OutstandingReferences(), 0);
    // Complements the zero above: the second CloseChannel must not give back a reference that the
    // first has already released.
    EXPECT_EQ(host.OverReleases(), 0);
    EXPECT_EQ(channel.GetChannelInfo(&info), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(OpenByPathTest, PathsThatDifferOrCannotBeOpenedFail) {
    const std::string path = ChannelPath(0);
    host.AddService(kZQChannelServiceClass, path);
    // One character too many and one too few both fail, so the comparison covers the full length
    // and accepts no prefix in either direction.
    EXPECT_FALSE(channel.OpenChannelByPath((path + "x").c_str()));
    EXPECT_FALSE(channel.OpenChannelByPath(path.substr(0, path.size() - 1).c_str()));
    EXPECT_FALSE(channel.OpenChannelByPath("5#1234#1#3#5"));  // a USB path
    EXPECT_FALSE(channel.OpenChannelByPath(nullptr));
    // Now the path matches but opening fails. The reference taken during the lookup must still be
    // given back, which the zero count below checks.
    host.FailOpen(path);
    EXPECT_FALSE(channel.OpenChannelByPath(path.c_str()));

    EXPECT_EQ(host.OpenConnections(), 0u);
    EXPECT_EQ(host.OutstandingReferences(), 0);
    // StopVideoCapture takes no arguments, so this result can only mean that the failed attempts
    // left the channel closed.
    EXPECT_EQ(channel.StopVideoCapture(), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_TRUE(host.Calls().empty());
}

TEST_F(OpenByPathTest, ReopeningReleasesTheChannelHeldSoFar) {
    host.AddService(kZQChannelServiceClass, ChannelPath(0));
    host.AddService(kZQChannelServiceClass, ChannelPath(1));
    ASSERT_TRUE(channel.OpenChannelByPath(ChannelPath(0).c_str()));
    // There is no CloseChannel in between: opening has to give up the connection and the service
    // reference held for channel 0, or both counts below would be 2.
    ASSERT_TRUE(channel.OpenChannelByPath(ChannelPath(1).c_str()));
    EXPECT_EQ(host.OpenConnections(), 1u);
    EXPECT_EQ(host.OutstandingReferences(), 1);
}

// ---- opening by board and channel index -----------------------------------------

class OpenByIndexTest : public OpenByPathTest {
protected:
    // Registers a channel service and scripts its channel info reply, which carries the two
    // indices. The reply is tied to the path, so several channels can report different indices in
    // the same test.
    void AddChannel(int n, uint8_t board, uint8_t index) {
        host.AddService(kZQChannelServiceClass, ChannelPath(n));
        ZQCAP_CHANNEL_INFO info{};
        info.boardIndex = board;
        info.channelIndex = index;
        host.ScriptFor(ChannelPath(n), kCodeGetChannelInfo, 0, Bytes(info));
    }

    // Finds out which device the channel holds by sending a harmless stop call and asking the host
    // for the path of the connection it arrived on. Returns an empty string when no call reached
    // the driver, as on a closed channel. The log is cleared first, so earlier records are lost.
    std::string OpenedPath() {
        host.ClearCalls();
        channel.StopVideoCapture();
        return host.Calls().empty() ? std::string() : host.PathOf(host.Calls()[0].connection);
    }
};

TEST_F(OpenByIndexTest, IndicesOutside0To15FailWithoutLookingAnythingUp) {
    AddChannel(0, 15, 0);
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    // Enumeration makes queries of its own, so the counter is read after it. An unchanged value
    // later shows that the range check comes before any lookup.
    const int queries = host.MatchingQueries();
    host.ClearCalls();
    const struct {
        int32_t board;
        int32_t channel;
    } cases[] = {{16, 0}, {0, -1}, {3, 16}, {-1, -1}, {INT_MIN, 0}, {0, 256 + 15}};
    for (const auto& c : cases) EXPECT_FALSE(channel.OpenChannel(c.board, c.channel)) << c.board << "," << c.channel;
    EXPECT_EQ(host.MatchingQueries(), queries);
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(host.OpenConnections(), 0u);
}

TEST_F(OpenByIndexTest, OpensTheFirstListedChannelWithTheIndices) {
    // Channels 0 and 2 report the same pair (3, 1), so opening by it has to settle on one: the one
    // listed first.
    AddChannel(0, 3, 1);
    AddChannel(1, 15, 15);
    AddChannel(2, 3, 1);
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());

    // 15 and 15 are the highest indices that the range check lets through.
    ASSERT_TRUE(channel.OpenChannel(15, 15));
    EXPECT_EQ(OpenedPath(), ChannelPath(1));
    // The channel is still open on (15, 15) here, so this also covers switching to another device
    // by index.
    ASSERT_TRUE(channel.OpenChannel(3, 1));
    EXPECT_EQ(OpenedPath(), ChannelPath(0));
    // The pair (3, 1) the other way round, which no channel reports: board and channel must each
    // match their own index.
    EXPECT_FALSE(channel.OpenChannel(1, 3));
}

// ---- checks that refuse without a call ---------------------------------------------

using Operation = std::function<ZQ_RESULT(CZQCaptureBase&)>;
// One row of a table of calls. The name is printed when a check fails, since the loop would
// otherwise not show which row it was.
struct NamedOperation {
    const char* name;
    Operation run;
};

// Operations with valid arguments: on a closed channel each returns 3.
std::vector<NamedOperation> OperationsWithValidArguments() {
    // These are static because the lambdas run after this function has returned, and because a
    // lambda without captures can still name them. They are shared between rows and runs, so a
    // value that one call writes is what the next call sees.
    static uint8_t buffer[64];
    static ZQCAP_CHANNEL_INFO info;
    static ZQCAP_AUDIO_CAPTURE_FRAME frame;
    static ZQCAP_VIDEO_FRAME_INFO frameInfo;
    // Passed as the count that goes with an array: 4 matches the four entries of sizes and fits in
    // the eight of sources. The long reply below plays the same part for timings.
    static uint32_t u32 = 4;
    static uint64_t u64;
    static int64_t i64;
    static int32_t i32;
    static long reply = 4;
    static char flag;
    static uint8_t phase;
    static uint32_t sources[8];
    static ZQCAP_VIDEO_TIMING timings[4];
    static ZQCAP_SIZE sizes[4];
    static HDMI_INFOFRAME_PACKET packet;
    static ZQCAP_SDI_ANC_TYPE ancType;
    static ZQCAP_VIDEO_SUDRA_OPEN sudraOpen;
    static RECT rects[2];
    return {
        {"GetChannelInfo", [](CZQCaptureBase& c) { return c.GetChannelInfo(&info); }},
        {"GetFamilyInfo", [](CZQCaptureBase& c) { return c.GetFamilyInfo(buffer, 17); }},
        {"GetVideoInputSourceArray", [](CZQCaptureBase& c) { return c.GetVideoInputSourceArray(sources, &u32); }},
        {"GetAudioInputSourceCount", [](CZQCaptureBase& c) { return c.GetAudioInputSourceCount(&u32); }},
        {"SetInputSourceScan", [](CZQCaptureBase& c) { return c.SetInputSourceScan(1); }},
        {"GetEDID", [](CZQCaptureBase& c) { return c.GetEDID(buffer, &u64); }},
        {"SetEDID", [](CZQCaptureBase& c) { return c.SetEDID(buffer, 64); }},
        {"GetHDMIInfoFramePacket", [](CZQCaptureBase& c) { return c.GetHDMIInfoFramePacket(3, &packet); }},
        {"GetVideoInputAspectRatio", [](CZQCaptureBase& c) { return c.GetVideoInputAspectRatio(&i32, &i32); }},
        {"ReadFirmwareData", [](CZQCaptureBase& c) { return c.ReadFirmwareData(0, buffer, 64, &u32); }},
        {"SetSDIANCType", [](CZQCaptureBase& c) { return c.SetSDIANCType(&ancType); }},
        {"StartVideoCapture", [](CZQCaptureBase& c) { return c.StartVideoCapture(9); }},
        {"StopVideoCapture", [](CZQCaptureBase& c) { return c.StopVideoCapture(); }},
        {"PinVideoBuffer", [](CZQCaptureBase& c) { return c.PinVideoBuffer(0x1000, 64); }},
        {"GetVideoFrameInfo", [](CZQCaptureBase& c) { return c.GetVideoFrameInfo(1, &frameInfo); }},
        {"CaptureAudioFrame", [](CZQCaptureBase& c) { return c.CaptureAudioFrame(&frame); }},
        {"CaptureVideoFrameToPhysicalAddress",
         [](CZQCaptureBase& c) { return c.CaptureVideoFrameToPhysicalAddress(0, 0, 64, 8, 0, 0, 0, 8, 8); }},
        {"CaptureVideoFrameWithOSDToVirtualAddress",
         [](CZQCaptureBase& c) {
             // Image handle 5, a non-zero address and two rectangles pass the argument checks, so
             // the result depends on the state of the channel alone.
             return c.CaptureVideoFrameWithOSDToVirtualAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 5, rects, 2);
         }},
        {"GetDeviceTime", [](CZQCaptureBase& c) { return c.GetDeviceTime(&i64); }},
        {"ScheduleTimer", [](CZQCaptureBase& c) { return c.ScheduleTimer(5, 100); }},
        {"GetNotifyStatus", [](CZQCaptureBase& c) { return c.GetNotifyStatus(5, &u64); }},
        {"SetVideoBrightness", [](CZQCaptureBase& c) { return c.SetVideoBrightness(5); }},
        {"ReloadPreset", [](CZQCaptureBase& c) { return c.ReloadPreset(); }},
        {"GetVideoAutoHAlign", [](CZQCaptureBase& c) { return c.GetVideoAutoHAlign(&flag); }},
        {"GetVideoSamplingPhase", [](CZQCaptureBase& c) { return c.GetVideoSamplingPhase(&phase); }},
        {"GetVideoPreferredTimingArray",
         [](CZQCaptureBase& c) { return c.GetVideoPreferredTimingArray(timings, &reply); }},
        {"GetCustomVideoResolutionsArray",
         [](CZQCaptureBase& c) { return c.GetCustomVideoResolutionsArray(sizes, &u32); }},
        {"OpenImage", [](CZQCaptureBase& c) { return c.OpenImage(7, &reply); }},
        {"UploadImageFromVirtualAddress",
         [](CZQCaptureBase& c) {
             return c.UploadImageFromVirtualAddress(7, 0, 0, 0, 1, 2, 3, 4, 0x1000, 64, 8, 5, 6, 0, 0, 0);
         }},
        {"StartVideoSudra", [](CZQCaptureBase& c) { return c.StartVideoSudra(&sudraOpen); }},
        {"StopVideoSudra", [](CZQCaptureBase& c) { return c.StopVideoSudra(); }},
    };
}

// Runs the table on a channel that was never opened and on one opened and closed again. Both must
// refuse alike, so closing has to bring the channel back to its initial state as far as these
// calls can tell.
TEST(ClosedChannelTest, EveryDriverCallingOperationReturns3WithoutACall) {
    RecordingPlatform platform;
    platform.Host().AddService(kZQChannelServiceClass, ChannelPath(0));
    CZQCaptureBase never;
    CZQCaptureBase closed;
    ASSERT_TRUE(closed.OpenChannelByPath(ChannelPath(0).c_str()));
    closed.CloseChannel();
    for (CZQCaptureBase* channel : {&never, &closed}) {
        for (const auto& op : OperationsWithValidArguments())
            EXPECT_EQ(op.run(*channel), ZQ_RESULT_BAD_ARGUMENT) << op.name;
        // The two registrations return a handle and not a ZQ_RESULT, so they cannot be rows of the
        // table; for them 0 means failure.
        EXPECT_EQ(channel->RegisterTimer(5), 0u);
        EXPECT_EQ(channel->RegisterNotify(5, 1), 0u);
    }
    // The log has not been cleared since the start, so this also shows that OpenChannelByPath and
    // CloseChannel send no driver call.
    EXPECT_TRUE(platform.Host().Calls().empty());
}

// The counterpart of the closed channel test: the same rows reach the driver once the channel is
// open, which proves that their arguments are valid and that the refusals there come from the
// channel's state.
TEST_F(PcieChannelTest, ValidArgumentsOnAnOpenChannelReachTheDriver) {
    for (const auto& op : OperationsWithValidArguments()) {
        host.ClearCalls();
        // The result is ignored because no reply is scripted, and some operations judge the reply
        // too: CaptureAudioFrame fails without its marker even when the driver reports success.
        op.run(channel);
        EXPECT_EQ(host.Calls().size(), 1u) << op.name;
    }
}

TEST_F(PcieChannelTest, NullPointersZeroHandlesAndBadCountsReturn3WithoutACall) {
    uint8_t buffer[64];
    // This count and the two initialised ones below are compared at the end, to show that a
    // refused call leaves the caller's values alone.
    uint32_t u32 = 4;
    uint64_t u64 = 64;
    int32_t i32;
    long reply = 4;
    // Five entries, so that the row with a count of 5 points at real rectangles and is refused for
    // the count alone.
    RECT rects[5] = {};
    ZQCAP_VIDEO_TIMING timings[4];
    ZQCAP_VIDEO_CUSTOM_TIMING custom[4];
    const NamedOperation cases[] = {
        {"GetChannelInfo", [](CZQCaptureBase& c) { return c.GetChannelInfo(nullptr); }},
        {"GetFamilyInfo null", [](CZQCaptureBase& c) { return c.GetFamilyInfo(nullptr, 17); }},
        {"GetFamilyInfo 0", [&](CZQCaptureBase& c) { return c.GetFamilyInfo(buffer, 0); }},
        {"GetVideoCaps", [](CZQCaptureBase& c) { return c.GetVideoCaps(nullptr); }},
        {"GetVideoInputSourceCount", [](CZQCaptureBase& c) { return c.GetVideoInputSourceCount(nullptr); }},
        {"GetVideoInputSourceArray count",
         [](CZQCaptureBase& c) { return c.GetVideoInputSourceArray(nullptr, nullptr); }},
        {"GetInputSourceScan", [](CZQCaptureBase& c) { return c.GetInputSourceScan(nullptr); }},
        {"GetVideoInputSource", [](CZQCaptureBase& c) { return c.GetVideoInputSource(nullptr); }},
        {"SetEDID", [](CZQCaptureBase& c) { return c.SetEDID(nullptr, 128); }},
        {"GetEDID data", [&](CZQCaptureBase& c) { return c.GetEDID(nullptr, &u64); }},
        {"GetEDID size", [&](CZQCaptureBase& c) { return c.GetEDID(buffer, nullptr); }},
        {"GetVideoSignalStatus", [](CZQCaptureBase& c) { return c.GetVideoSignalStatus(nullptr); }},
        {"GetHDMIInfoFramePacket", [](CZQCaptureBase& c) { return c.GetHDMIInfoFramePacket(0, nullptr); }},
        {"GetVideoInputAspectRatio x", [&](CZQCaptureBase& c) { return c.GetVideoInputAspectRatio(nullptr, &i32); }},
        {"GetVideoInputAspectRatio y", [&](CZQCaptureBase& c) { return c.GetVideoInputAspectRatio(&i32, nullptr); }},
        {"GetVideoInputColorFormat", [](CZQCaptureBase& c) { return c.GetVideoInputColorFormat(nullptr); }},
        {"GetFirmwareStorageInfo", [](CZQCaptureBase& c) { return c.GetFirmwareStorageInfo(nullptr); }},
        {"ReadFirmwareData buffer", [&](CZQCaptureBase& c) { return c.ReadFirmwareData(0, nullptr, 64, &u32); }},
        {"ReadFirmwareData read", [&](CZQCaptureBase& c) { return c.ReadFirmwareData(0, buffer, 64, nullptr); }},
        {"WriteFirmwareData", [](CZQCaptureBase& c) { return c.WriteFirmwareData(0, nullptr, 64); }},
        {"SetSDIANCType", [](CZQCaptureBase& c) { return c.SetSDIANCType(nullptr); }},
        {"GetSDIANCPacket", [](CZQCaptureBase& c) { return c.GetSDIANCPacket(nullptr); }},
        {"StartVideoCapture 0", [](CZQCaptureBase& c) { return c.StartVideoCapture(0); }},
        {"PinVideoBuffer 0", [](CZQCaptureBase& c) { return c.PinVideoBuffer(0, 64); }},
        {"UnpinVideoBuffer", [](CZQCaptureBase& c) { return c.UnpinVideoBuffer(nullptr); }},
        {"GetVideoBufferInfo", [](CZQCaptureBase& c) { return c.GetVideoBufferInfo(nullptr); }},
        {"GetVideoFrameInfo", [](CZQCaptureBase& c) { return c.GetVideoFrameInfo(0, nullptr); }},
        {"GetVideoCaptureStatus", [](CZQCaptureBase& c) { return c.GetVideoCaptureStatus(nullptr); }},
        {"CaptureAudioFrame", [](CZQCaptureBase& c) { return c.CaptureAudioFrame(nullptr); }},
        {"GetDeviceTime", [](CZQCaptureBase& c) { return c.GetDeviceTime(nullptr); }},
        {"UnregisterTimer 0", [](CZQCaptureBase& c) { return c.UnregisterTimer(0); }},
        {"ScheduleTimer 0", [](CZQCaptureBase& c) { return c.ScheduleTimer(0, 100); }},
        {"UnregisterNotify 0", [](CZQCaptureBase& c) { return c.UnregisterNotify(0); }},
        {"GetNotifyStatus 0", [&](CZQCaptureBase& c) { return c.GetNotifyStatus(0, &u64); }},
        {"GetNotifyStatus null", [](CZQCaptureBase& c) { return c.GetNotifyStatus(5, nullptr); }},
        {"GetTemperature", [](CZQCaptureBase& c) { return c.GetTemperature(nullptr); }},
        {"GetVideoContrast", [](CZQCaptureBase& c) { return c.GetVideoContrast(nullptr); }},
        {"GetVideoSamplingPhase", [](CZQCaptureBase& c) { return c.GetVideoSamplingPhase(nullptr); }},
        {"GetVideoPreferredTimingArray array",
         [&](CZQCaptureBase& c) { return c.GetVideoPreferredTimingArray(nullptr, &reply); }},
        {"GetVideoPreferredTimingArray count",
         [&](CZQCaptureBase& c) { return c.GetVideoPreferredTimingArray(timings, nullptr); }},
        {"GetCustomVideoTimingsArray array",
         [&](CZQCaptureBase& c) { return c.GetCustomVideoTimingsArray(nullptr, &u32); }},
        {"GetCustomVideoTimingsArray count",
         [&](CZQCaptureBase& c) { return c.GetCustomVideoTimingsArray(custom, nullptr); }},
        {"SetCustomVideoTimingsArray", [](CZQCaptureBase& c) { return c.SetCustomVideoTimingsArray(nullptr, 2); }},
        {"GetCustomVideoResolutionsArray",
         [&](CZQCaptureBase& c) { return c.GetCustomVideoResolutionsArray(nullptr, &u32); }},
        {"SetCustomVideoResolutionsArray",
         [](CZQCaptureBase& c) { return c.SetCustomVideoResolutionsArray(nullptr, 2); }},
        {"GetVideoOSDSettings", [](CZQCaptureBase& c) { return c.GetVideoOSDSettings(nullptr); }},
        {"GetVideoOSDImage", [](CZQCaptureBase& c) { return c.GetVideoOSDImage(nullptr); }},
        {"OpenImage 0", [&](CZQCaptureBase& c) { return c.OpenImage(0, &reply); }},
        {"OpenImage null", [](CZQCaptureBase& c) { return c.OpenImage(7, nullptr); }},
        {"CloseImage 0", [&](CZQCaptureBase& c) { return c.CloseImage(0, &reply); }},
        {"SetVideoSudraSettings", [](CZQCaptureBase& c) { return c.SetVideoSudraSettings(nullptr); }},
        {"CaptureSetVideoSudraFrame", [](CZQCaptureBase& c) { return c.CaptureSetVideoSudraFrame(nullptr); }},
        {"GetVideoSudraStatus", [](CZQCaptureBase& c) { return c.GetVideoSudraStatus(nullptr); }},
        {"virtual address 0",
         [](CZQCaptureBase& c) { return c.CaptureVideoFrameToVirtualAddress(0, 0, 64, 8, 0, 0, 0, 8, 8); }},
        {"OSD image 0 virtual",
         [&](CZQCaptureBase& c) {
             // The address, the list and the count are valid here, so only the image handle 0 can
             // cause the refusal. The next row turns this round, with a valid handle and address
             // 0.
             return c.CaptureVideoFrameWithOSDToVirtualAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 0, rects, 1);
         }},
        {"OSD virtual address 0",
         [&](CZQCaptureBase& c) {
             return c.CaptureVideoFrameWithOSDToVirtualAddress(0, 0, 64, 8, 0, 0, 0, 8, 8, 5, rects, 1);
         }},
        {"OSD image 0 physical",
         [&](CZQCaptureBase& c) {
             // The image handle is checked for the physical form as well, but the target address
             // is not: a physical address of 0 goes to the driver, so it has no row here.
             return c.CaptureVideoFrameWithOSDToPhysicalAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 0, rects, 1);
         }},
        {"OSD rects null",
         [](CZQCaptureBase& c) {
             // A null list is refused only because the count is 1; with a count of 0 the same call
             // goes through.
             return c.CaptureVideoFrameWithOSDToPhysicalAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 5, nullptr, 1);
         }},
        {"OSD count 5",
         [&](CZQCaptureBase& c) {
             // The request has four rectangle slots, so 5 is the first count that does not fit.
             return c.CaptureVideoFrameWithOSDToPhysicalAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 5, rects, 5);
         }},
        {"OSD count -1",
         [&](CZQCaptureBase& c) {
             // The count is signed, so the check needs a lower bound too; a test for more than 4
             // would let -1 through.
             return c.CaptureVideoFrameWithOSDToVirtualAddress(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 5, rects, -1);
         }},
        {"Ex null buffer",
         [](CZQCaptureBase& c) {
             // Only the buffer is at fault: the Ex forms accept image 0 with no rectangles, and
             // send null source and destination rectangles as zeros.
             return c.CaptureVideoFrameToVirtualAddressEx(0, nullptr, 64, 8, 0, 0, 0, 8, 8, 0, 0, 0, nullptr, 0, 100, 0,
                                                          100, 0, 1, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
         }},
        {"Ex OSD count 7",
         [&](CZQCaptureBase& c) {
             // The count exceeds even the five entries of rects, so it has to be refused before
             // any rectangle is read.
             return c.CaptureVideoFrameToPhysicalAddressEx(0, 0x1000, 64, 8, 0, 0, 0, 8, 8, 0, 0, 0, rects, 7, 100, 0,
                                                           100, 0, 1, 0, nullptr, nullptr, 0, 0, 0, 0, 0);
         }},
    };
    // The channel is open, so this result comes from the argument checks and cannot stem from a
    // missing connection.
    for (const auto& c : cases) EXPECT_EQ(c.run(channel), ZQ_RESULT_BAD_ARGUMENT) << c.name;
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(u32, 4u);
    EXPECT_EQ(u64, 64u);
    EXPECT_EQ(reply, 4);
}

TEST_F(PcieChannelTest, UncheckedGettersHandANullPointerToTheDriver) {
    const NamedOperation cases[] = {
        {"GetVideoAutoHAlign", [](CZQCaptureBase& c) { return c.GetVideoAutoHAlign(nullptr); }},
        {"GetVideoSamplingPhaseAutoAdjust",
         [](CZQCaptureBase& c) { return c.GetVideoSamplingPhaseAutoAdjust(nullptr); }},
        {"GetCustomVideoTimingsCount", [](CZQCaptureBase& c) { return c.GetCustomVideoTimingsCount(nullptr); }},
        {"GetCustomVideoResolutionsCount", [](CZQCaptureBase& c) { return c.GetCustomVideoResolutionsCount(nullptr); }},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        // A caller can tell the two refusals apart: ZQ_RESULT_BAD_ARGUMENT comes from the
        // library's own checks, while ZQ_RESULT_ERROR stands for a non-zero driver status, here
        // for the null buffer.
        EXPECT_EQ(c.run(channel), ZQ_RESULT_ERROR) << c.name;  // the driver refuses the null buffer
        EXPECT_TRUE(OnlyCall().nullPayload) << c.name;
    }
}

TEST_F(PcieChannelTest, MembersWithoutADriverCallTouchNothing) {
    // These start values must survive the calls below. The getters return ZQ_RESULT_OK without
    // writing through the pointer, so a caller that reads the variable afterwards sees its own
    // value.
    char state = 'k';
    int32_t streams = 77;
    CZQCaptureBase closed;
    // An open and a closed channel give the same results, so these members do not look at the
    // connection at all.
    for (CZQCaptureBase* c : {&channel, &closed}) {
        EXPECT_EQ(c->GetInputSourceScanState(&state), ZQ_RESULT_OK);
        EXPECT_EQ(c->GetStreamCount(&streams), ZQ_RESULT_OK);
        EXPECT_EQ(c->SetCtrlStreamID(3), ZQ_RESULT_OK);
        EXPECT_EQ(c->ZQUnregisterNotifyOfCallback(5), ZQ_RESULT_ERROR);
        EXPECT_EQ(c->CreateImage(64, 64), 0u);
    }
    EXPECT_EQ(state, 'k');
    EXPECT_EQ(streams, 77);
    EXPECT_TRUE(host.Calls().empty());
}

// ---- identity, timers, notifications, audio frames -------------------------------

TEST_F(PcieChannelTest, FamilyInfoCopiesAtMostTheRequestedLengthOfTheRecord) {
    ZQCAP_ORVIK_INFO family;
    for (int i = 0; i < 17; ++i) family.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    host.Script(kCodeGetFamilyInfo, 0, Bytes(family));
    uint8_t buffer[40];
    // One length below the 17-byte record, one equal to it and one above it, so that both sides of
    // the limit are covered.
    for (uint32_t length : {10u, 17u, 40u}) {
        // The filler 0x11 lies outside the record's values 0xA0 to 0xB0, so an untouched byte
        // cannot be mistaken for a copied one.
        std::memset(buffer, 0x11, sizeof(buffer));
        ASSERT_EQ(channel.GetFamilyInfo(buffer, length), ZQ_RESULT_OK) << length;
        const size_t copied = length < 17 ? length : 17;
        EXPECT_EQ(std::memcmp(buffer, family.bytes, copied), 0) << length;
        // The first byte after the copy: index 10 for length 10, and index 17 for both 17 and 40.
        // For 40 this also shows that the rest of the buffer is not cleared.
        EXPECT_EQ(buffer[copied], 0x11) << length;
    }
    ASSERT_EQ(host.Calls().size(), 3u);
    for (const auto& call : host.Calls()) EXPECT_EQ(call.payload, std::vector<uint8_t>(17, 0));  // a cleared record
}

TEST_F(PcieChannelTest, TimerAndNotificationRegistrationsReturnTheDriversHandle) {
    host.Script(kCodeRegisterTimer, 0, Bytes(TimerRegistration{0x7100, 0}));
    host.Script(kCodeRegisterNotify, 0, Bytes(NotifyRegistration{0x8200, 0, 0}));

    // An event handle of 0 is refused before the driver is asked, unlike in RegisterTimer below.
    EXPECT_EQ(channel.RegisterNotify(0, 0xFF), 0u);
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_EQ(channel.RegisterTimer(0), 0x7100u);  // no check on the event handle
    EXPECT_EQ(OnlyCall().payload, Bytes(TimerRegistration{0, 0}));

    host.ClearCalls();
    EXPECT_EQ(channel.RegisterNotify(0xE5, 0x80000001u), 0x8200u);
    // The mask is widened to 64 bits without its sign: 0x80000001 must not turn into
    // 0xFFFFFFFF80000001. The first field goes out as 0 and is where the driver returns the
    // handle.
    EXPECT_EQ(OnlyCall().payload, Bytes(NotifyRegistration{0, 0x80000001ull, 0xE5}));

    // The failing replies still carry handles, so the zeros below show that the status decides and
    // that a handle from a failed call is dropped.
    host.Script(kCodeRegisterTimer, EIO, Bytes(TimerRegistration{0x7100, 0}));
    host.Script(kCodeRegisterNotify, EIO, Bytes(NotifyRegistration{0x8200, 0, 0}));
    EXPECT_EQ(channel.RegisterTimer(0xE5), 0u);
    EXPECT_EQ(channel.RegisterNotify(0xE5, 1), 0u);
}

TEST_F(PcieChannelTest, AudioFrameCountsOnlyWithTheMarker) {
    ZQCAP_AUDIO_CAPTURE_FRAME reply{};
    reply.marker = ZQCAP_AUDIO_FRAME_MARKER;
    reply.data[0] = 0x5C;
    ZQCAP_AUDIO_CAPTURE_FRAME frame{};
    host.Script(kCodeCaptureAudioFrame, 0, Bytes(reply));
    EXPECT_EQ(channel.CaptureAudioFrame(&frame), ZQ_RESULT_OK);
    EXPECT_EQ(frame.data[0], 0x5C);  // filled in place

    // The driver reports success again, but the marker field holds another value. The status alone
    // is not enough for a frame to count.
    reply.marker = 0xFECA0356u;
    host.Script(kCodeCaptureAudioFrame, 0, Bytes(reply));
    EXPECT_EQ(channel.CaptureAudioFrame(&frame), ZQ_RESULT_ERROR);
    // A failing status ends in the same result as a wrong marker, so the caller cannot tell the
    // two apart.
    host.Script(kCodeCaptureAudioFrame, EIO);
    EXPECT_EQ(channel.CaptureAudioFrame(&frame), ZQ_RESULT_ERROR);
}

TEST_F(PcieChannelTest, RequestsOfTheirOwnCarryTheirFields) {
    // The unpin row sends the address of this buffer as a 64-bit number; the content is not sent,
    // so it needs no initial value.
    uint8_t buffer[16];
    ZQCAP_VIDEO_FRAME_INFO info;
    uint64_t status = 0;
    // Each row pairs a call with the code and the exact payload it must produce. Fields that the
    // caller does not supply are covered too, such as the 3 and the 0 that the library adds to a
    // pin request. The negative times show that the sign is kept, and the start and stop calls
    // without arguments expect an empty payload.
    const struct {
        const char* name;
        Operation run;
        uint32_t code;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"PinVideoBuffer", [](CZQCaptureBase& c) { return c.PinVideoBuffer(0x1234567890ull, 4096); },
         kCodePinVideoBuffer, Bytes(PinBufferRequest{0x1234567890ull, 4096, 3, 0})},
        {"UnpinVideoBuffer", [&](CZQCaptureBase& c) { return c.UnpinVideoBuffer(buffer); }, kCodeUnpinVideoBuffer,
         Bytes(uint64_t{reinterpret_cast<uintptr_t>(buffer)})},
        {"GetVideoFrameInfo", [&](CZQCaptureBase& c) { return c.GetVideoFrameInfo(200, &info); },
         kCodeGetVideoFrameInfo, Bytes(FrameInfoRequest{200, {}})},
        {"StartVideoCapture", [](CZQCaptureBase& c) { return c.StartVideoCapture(0xEE01); }, kCodeStartVideoCapture,
         Bytes(uint64_t{0xEE01})},
        {"ScheduleTimer", [](CZQCaptureBase& c) { return c.ScheduleTimer(0x71, -5); }, kCodeScheduleTimer,
         Bytes(TimerSchedule{0x71, -5})},
        {"UnregisterTimer", [](CZQCaptureBase& c) { return c.UnregisterTimer(0x71); }, kCodeUnregisterTimer,
         Bytes(uint64_t{0x71})},
        {"UnregisterNotify", [](CZQCaptureBase& c) { return c.UnregisterNotify(0x82); }, kCodeUnregisterNotify,
         Bytes(uint64_t{0x82})},
        {"GetNotifyStatus", [&](CZQCaptureBase& c) { return c.GetNotifyStatus(0x82, &status); }, kCodeGetNotifyStatus,
         Bytes(NotifyStatusRequest{0x82, 0})},
        {"SetDeviceTime", [](CZQCaptureBase& c) { return c.SetDeviceTime(-77); }, kCodeSetDeviceTime,
         Bytes(int64_t{-77})},
        {"RegulateDeviceTime", [](CZQCaptureBase& c) { return c.RegulateDeviceTime(88); }, kCodeRegulateDeviceTime,
         Bytes(int64_t{88})},
        {"StopVideoCapture", [](CZQCaptureBase& c) { return c.StopVideoCapture(); }, kCodeStopVideoCapture, {}},
        {"StartAudioCapture", [](CZQCaptureBase& c) { return c.StartAudioCapture(); }, kCodeStartAudioCapture, {}},
        {"StopAudioCapture", [](CZQCaptureBase& c) { return c.StopAudioCapture(); }, kCodeStopAudioCapture, {}},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        // No reply is scripted here, and the host then answers with status 0, so success depends
        // on the request alone.
        EXPECT_EQ(c.run(channel), ZQ_RESULT_OK) << c.name;
        const RecordedCall call = OnlyCall();
        EXPECT_EQ(call.code, c.code) << c.name;
        EXPECT_EQ(call.payload, c.payload) << c.name;
    }
}

TEST_F(PcieChannelTest, RepliesTheLibraryCopiesOutAreWrittenOnlyOnSuccess) {
    FrameInfoRequest frameReply{};
    // A filler other than zero, so the copied info differs from the cleared one it replaces.
    std::memset(&frameReply.info, 0x3C, sizeof(frameReply.info));
    host.Script(kCodeGetVideoFrameInfo, 0, Bytes(frameReply));
    // The handle in this reply is 0 although the call passes 5; only the status field is handed on
    // to the caller.
    host.Script(kCodeGetNotifyStatus, 0, Bytes(NotifyStatusRequest{0, 0x5151}));

    ZQCAP_VIDEO_FRAME_INFO info{};
    uint64_t status = 0;
    ASSERT_EQ(channel.GetVideoFrameInfo(1, &info), ZQ_RESULT_OK);
    ASSERT_EQ(channel.GetNotifyStatus(5, &status), ZQ_RESULT_OK);
    EXPECT_EQ(Bytes(info), Bytes(frameReply.info));
    EXPECT_EQ(status, 0x5151u);

    // The driver writes its reply, then fails: nothing reaches the caller.
    host.Script(kCodeGetVideoFrameInfo, EIO, Bytes(frameReply));
    // The driver's bytes land in the buffer it was given whatever the status, so these getters
    // have to pass a request of their own and copy from it after checking the result.
    host.Script(kCodeGetNotifyStatus, EIO, Bytes(NotifyStatusRequest{0, 0x5151}));
    info = {};
    // A start value other than 0 and 0x5151 tells an untouched variable from one that was cleared
    // or filled.
    status = 9;
    EXPECT_EQ(channel.GetVideoFrameInfo(1, &info), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel.GetNotifyStatus(5, &status), ZQ_RESULT_ERROR);
    EXPECT_EQ(Bytes(info), Bytes(ZQCAP_VIDEO_FRAME_INFO{}));
    EXPECT_EQ(status, 9u);

    uint8_t family[17] = {};
    // The same rule for the family record: the reply of 0xAB bytes comes with an error, so the
    // caller's buffer keeps its zeros.
    host.Script(kCodeGetFamilyInfo, EIO, std::vector<uint8_t>(17, 0xAB));
    EXPECT_EQ(channel.GetFamilyInfo(family, 17), ZQ_RESULT_ERROR);
    EXPECT_EQ(family[0], 0);
}

}  // namespace
}  // namespace zq::testing
