// The PCIe backend on the real sysfs + ioctl driver host, against a driver
// emulated by umockdev.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform.h"
#include "PlatformFactories.h"
#include "ZQCaptureBase.h"
#include "ZQControlCodes.h"
#include "fake_pcie_driver.h"

namespace zq {
namespace {

using testing::CallContext;
using testing::FakePcieDriver;
using testing::kChannelClass;
using testing::kEventClass;

// Runs the PCIe capture backend through the real Linux driver host, while a fake driver supplies
// the device nodes and ioctl answers, and checks both results and the calls each node received.
// SetUp creates an event service and three channels, gives each channel canned replies and keeps
// its sysfs path; tests then override single answers, enumerate, or open by path. The same helpers
// build the replies and the expected values, compared as raw bytes. Control state is static, so
// TearDown clears it before removing the platform.
struct FakeChannel {
    const char* parent;
    const char* name;
    int minor;
    uint8_t board;
    uint8_t channel;
    const char* product;
};

// In creation order; natural order of the names is channel0, channel2, channel10.
constexpr FakeChannel kChannels[] = {
    {"/devices/pci0000:00/0000:00:1c.0/0000:03:00.0", "channel10", 10, 0, 1, "Orvik Dual HDMI"},
    {"/devices/pci0000:00/0000:00:1c.4/0000:05:00.0", "channel2", 2, 1, 0, "Orvik Quad SDI"},
    {"/devices/pci0000:00/0000:00:1c.0/0000:03:00.0", "channel0", 0, 0, 0, "Orvik Dual HDMI"},
};

ZQCAP_CHANNEL_INFO InfoOf(const FakeChannel& channel) {
    // Zeroed first because tests compare whole records byte by byte, including the tails of the
    // strings and any field not set here.
    ZQCAP_CHANNEL_INFO info{};
    std::strcpy(info.familyName, "Orvik");
    std::strcpy(info.productName, channel.product);
    // Two digits for the board and two for the channel: channel10, on board 0 as channel 1, gets
    // "A100-0001", and channel2 gets "A100-0100".
    std::snprintf(info.serialNumber, sizeof(info.serialNumber), "A100-%02u%02u", channel.board, channel.channel);
    info.boardIndex = channel.board;
    info.channelIndex = channel.channel;
    return info;
}

ZQCAP_ORVIK_INFO FamilyOf(const FakeChannel& channel) {
    ZQCAP_ORVIK_INFO family{};
    // Bytes count up from the minor number, 10, 11, 12 and so on for channel10, so each channel
    // has its own record and a mix-up between nodes shows.
    for (size_t i = 0; i < sizeof(family.bytes); ++i) family.bytes[i] = static_cast<uint8_t>(channel.minor + i);
    return family;
}

// Copies the object's memory as it stands, so it suits only plain records without pointers;
// integers come out in the machine's byte order.
template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return {bytes, bytes + sizeof(record)};
}

class PcieBackendOnLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(driver_.InMockEnvironment()) << "run this test under umockdev-wrapper";
        driver_.AddService("/devices/virtual", kEventClass, "event0", 100);
        driver_.Reply("event0", pcie::kCodeCreateEvent, BytesOf(uint64_t{0x5EED0001}));
        for (const auto& channel : kChannels) {
            // The returned path is kept because it is what enumeration must list and what
            // OpenChannelByPath takes.
            paths_[channel.name] = driver_.AddService(channel.parent, kChannelClass, channel.name, channel.minor);
            driver_.Reply(channel.name, pcie::kCodeGetChannelInfo, BytesOf(InfoOf(channel)));
            driver_.Reply(channel.name, pcie::kCodeGetFamilyInfo, BytesOf(FamilyOf(channel)));
        }
        // Installed once the services and replies exist, so the backend's first look at the system
        // finds the complete set.
        InstallPlatform(std::make_unique<Platform>(MakeLibusbHost(), MakeLinuxDriverHost()));
    }

    void TearDown() override {
        // Clears static backend state while the platform is still installed, so that channels of
        // this testbed do not carry over into the next test.
        CZQCaptureControlBase::Exit();
        zq_clear_devices();
        InstallPlatform(nullptr);  // closes the host's descriptors while the testbed still stands
    }

    // Filters the driver's record by device node and keeps the order, so index 0 is the earliest
    // call on that node.
    std::vector<testing::RecordedCall> CallsOn(const std::string& name) const {
        std::vector<testing::RecordedCall> calls;
        for (const auto& call : driver_.Calls()) {
            if (call.devnode == FakePcieDriver::NodeOf(name)) calls.push_back(call);
        }
        return calls;
    }

    FakePcieDriver driver_;
    std::map<std::string, std::string> paths_;
};

TEST_F(PcieBackendOnLinuxTest, InitConnectsToTheEventService) {
    ASSERT_TRUE(CZQCaptureControlBase::Init());
    EXPECT_EQ(CZQCaptureControlBase::CreateEvent(), 0x5EED0001u);
    const auto calls = CallsOn("event0");
    // Init and CreateEvent together make one driver call, so the value is not requested a second
    // time.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, pcie::kCodeCreateEvent);
}

TEST_F(PcieBackendOnLinuxTest, EnumDeviceListsChannelsInNaturalOrderWithTheirInformation) {
    ASSERT_TRUE(CZQCaptureControlBase::Init());
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    ASSERT_EQ(CZQCaptureControlBase::GetChannelCount(), 3);

    // Natural order compares the numbers in the names: plain text order would put channel10 before
    // channel2. It is also the reverse of the creation order, so an unsorted list could not pass
    // by luck.
    const FakeChannel* expected[] = {&kChannels[2], &kChannels[1], &kChannels[0]};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i]->name);
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        ASSERT_EQ(CZQCaptureControlBase::GetDevicePath(i, path), ZQ_RESULT_OK);
        EXPECT_EQ(path, paths_[expected[i]->name]);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(path).rfind("/sys/devices/pci0000:00/", 0), 0u);

        ZQCAP_CHANNEL_INFO info{};
        ASSERT_EQ(CZQCaptureControlBase::GetChannelInfoByIndex(i, &info), ZQ_RESULT_OK);
        EXPECT_EQ(BytesOf(info), BytesOf(InfoOf(*expected[i])));
        ZQCAP_ORVIK_INFO family{};
        ASSERT_EQ(CZQCaptureControlBase::GetFamilyInfoByIndex(i, &family), ZQ_RESULT_OK);
        EXPECT_EQ(BytesOf(family), BytesOf(FamilyOf(*expected[i])));
    }
}

TEST_F(PcieBackendOnLinuxTest, EnumerationFailsWhenAChannelCannotBeRead) {
    driver_.Answer("channel2", pcie::kCodeGetChannelInfo, [](CallContext&) { return EIO; });
    EXPECT_FALSE(CZQCaptureControlBase::EnumDevice());
    // One unreadable channel voids the whole enumeration: the count is 0, not the 2 that could be
    // read.
    EXPECT_EQ(CZQCaptureControlBase::GetChannelCount(), 0);
}

TEST_F(PcieBackendOnLinuxTest, ChannelOpenedByPathAnswersOnItsOwnNode) {
    driver_.Reply("channel2", pcie::kCodeGetVideoInputSource, BytesOf(uint32_t{0x00010002}));
    CZQCaptureBase channel;
    // The path has to match in full; a listed path with one extra character must not open that
    // channel.
    EXPECT_FALSE(channel.OpenChannelByPath((paths_["channel2"] + "x").c_str()));
    // Opening by path works here without a preceding Init or EnumDevice.
    ASSERT_TRUE(channel.OpenChannelByPath(paths_["channel2"].c_str()));

    uint32_t source = 0;
    ASSERT_EQ(channel.GetVideoInputSource(&source), ZQ_RESULT_OK);
    EXPECT_EQ(source, 0x00010002u);
    ZQCAP_CHANNEL_INFO info{};
    ASSERT_EQ(channel.GetChannelInfo(&info), ZQ_RESULT_OK);
    EXPECT_EQ(BytesOf(info), BytesOf(InfoOf(kChannels[1])));

    const auto calls = CallsOn("channel2");
    // The two calls are the reads of source and information above, so neither open attempt sent a
    // recorded call to this node.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, pcie::kCodeGetVideoInputSource);
    EXPECT_TRUE(CallsOn("channel0").empty());
    EXPECT_TRUE(CallsOn("channel10").empty());
    channel.CloseChannel();
    // A closed channel is told apart from a failing driver, which gives ZQ_RESULT_ERROR in the
    // next test.
    EXPECT_EQ(channel.GetVideoInputSource(&source), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(PcieBackendOnLinuxTest, FailingDriverCallIsResultOne) {
    driver_.Answer("channel0", pcie::kCodeGetVideoInputSource, [](CallContext& call) {
        // Writes to the reply before failing, so a backend that copied it despite the error would
        // change source from 7 to 0xEEEEEEEE.
        std::fill(call.payload.begin(), call.payload.end(), 0xEE);
        return EIO;
    });
    driver_.Answer("channel0", pcie::kCodeSetVideoInputSource, [](CallContext&) { return EINVAL; });
    CZQCaptureBase channel;
    ASSERT_TRUE(channel.OpenChannelByPath(paths_["channel0"].c_str()));

    uint32_t source = 7;
    EXPECT_EQ(channel.GetVideoInputSource(&source), ZQ_RESULT_ERROR);
    EXPECT_EQ(source, 7u);
    EXPECT_EQ(channel.SetVideoInputSource(3), ZQ_RESULT_ERROR);
    const auto calls = CallsOn("channel0");
    // Two calls in total means that neither failure was retried. The refused Set still reached the
    // driver with its value, 3.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].input, BytesOf(uint32_t{3}));
    channel.CloseChannel();
}

}  // namespace
}  // namespace zq
