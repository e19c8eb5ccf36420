// The library end to end on the simulated hardware: life cycle, the global
// channel numbering across both backends, and opening by path.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ZQCapture.h"
#include "ZQCaptureBase.h"
#include "ZQUSBCaptureBase.h"

namespace {

// Drives the capture library through its public calls on simulated cards chosen by a description
// string. The selected platform is shared by the whole process, and initialisation, an open
// channel handle or a hotplug registration holds it against change. Start therefore selects before
// it initialises, and TearDown exits before it selects "linux" again. Most tests go from a global
// index to a path and from the path to a handle, then compare what index and handle report; the
// rest check what holds the platform and what releases it. A test that opens or registers
// something must undo it before TearDown can switch back.
class VirtualPlatform : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros can only be used in a void function. Tests that need
    // a platform without an initialised library call ZQSelectPlatform themselves.
    void Start(const char* description) {
        ASSERT_EQ(ZQSelectPlatform(description), ZQ_RESULT_OK);
        ASSERT_TRUE(ZQCaptureInitInstance());
    }
    void TearDown() override {
        // Also runs after tests that never initialised or have already called exit, so it must
        // tolerate a call with nothing to undo.
        ZQCaptureExitInstance();
        ZQSelectPlatform("linux");
    }

    static std::string Family(int32_t index) {
        ZQCAP_CHANNEL_INFO info{};
        // The placeholder matches no family name, so a failed lookup shows up as a mismatch in the
        // caller's comparison.
        if (ZQGetChannelInfoByIndex(index, &info) != ZQ_RESULT_OK) return "(none)";
        // strnlen keeps the read inside the field even if the name fills it without a terminator.
        return std::string(info.familyName, strnlen(info.familyName, sizeof info.familyName));
    }

    static std::string Path(int32_t index) {
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        // EXPECT rather than ASSERT, since this function returns a value. The zeroed buffer makes
        // a path that was never written come back as an empty string.
        EXPECT_EQ(ZQGetDevicePath(index, path), ZQ_RESULT_OK);
        return path;
    }
};

TEST_F(VirtualPlatform, PCIeChannelsComeFirstInTheGlobalIndex) {
    Start("virtual:orvik=1,pellan=1");
    // One Orvik card gives two channels and one Pellan gives one, so 2 + 1 = 3 and the valid
    // indices are 0 to 2.
    ASSERT_EQ(ZQGetChannelCount(), 3);
    EXPECT_EQ(Family(0), "Orvik");
    EXPECT_EQ(Family(1), "Orvik");
    EXPECT_EQ(Family(2), "Pellan");

    ZQCAP_CHANNEL_INFO info;
    char path[ZQ_DEVICE_PATH_SIZE];
    ZQCAP_ORVIK_INFO family;
    // 3 is the first index past the end and -1 lies below the start, so both bounds are tested.
    for (int32_t bad : {3, -1}) {
        EXPECT_EQ(ZQGetChannelInfoByIndex(bad, &info), ZQ_RESULT_BAD_ARGUMENT);
        EXPECT_EQ(ZQGetDevicePath(bad, path), ZQ_RESULT_BAD_ARGUMENT);
        EXPECT_EQ(ZQGetFamilyInfoByIndex(bad, &family), ZQ_RESULT_BAD_ARGUMENT);
    }
    // Index 0 is valid here, which leaves the null pointer as the only reason to refuse.
    EXPECT_EQ(ZQGetChannelInfoByIndex(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQGetDevicePath(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(VirtualPlatform, FamilyRecordIs17BytesForPCIeAnd10ForUSB) {
    Start("virtual:orvik=1,pellan=1");
    // Index 0 is a PCIe channel and index 2 the USB one, because the two Orvik channels come
    // first.
    for (int32_t index : {0, 2}) {
        const size_t expected = index == 0 ? 17 : 10;
        uint8_t cached[sizeof(ZQCAP_ORVIK_INFO)];
        // The fill pattern reveals writes past the record: for the USB channel, bytes from 10
        // onward must still be 0xA5 after the call.
        std::memset(cached, 0xA5, sizeof cached);
        ASSERT_EQ(ZQGetFamilyInfoByIndex(index, reinterpret_cast<ZQCAP_ORVIK_INFO*>(cached)), ZQ_RESULT_OK);
        for (size_t i = expected; i < sizeof cached; ++i) EXPECT_EQ(cached[i], 0xA5) << index << " byte " << i;

        HZQCHANNEL channel = ZQOpenChannelByPath(Path(index).c_str());
        ASSERT_NE(channel, nullptr);
        uint8_t live[sizeof(ZQCAP_ORVIK_INFO)] = {};
        // The handle call is given the exact record size, and its bytes must equal those the index
        // lookup returned.
        ASSERT_EQ(ZQGetFamilyInfo(channel, live, static_cast<uint32_t>(expected)), ZQ_RESULT_OK);
        EXPECT_EQ(std::memcmp(cached, live, expected), 0) << index;
        ZQCloseChannel(channel);
    }
}

TEST_F(VirtualPlatform, EveryListedPathOpensOnItsOwnBackend) {
    Start("virtual:orvik=1,sudra=1,pellan=2");
    // Two Orvik channels, one Sudra and two Pellan make five.
    ASSERT_EQ(ZQGetChannelCount(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        HZQCHANNEL channel = ZQOpenChannelByPath(Path(i).c_str());
        ASSERT_NE(channel, nullptr) << Path(i);
        ZQCAP_CHANNEL_INFO live{};
        EXPECT_EQ(ZQGetChannelInfo(channel, &live), ZQ_RESULT_OK);
        EXPECT_EQ(std::string(live.familyName, strnlen(live.familyName, sizeof live.familyName)), Family(i));

        // The USB backend keeps the interface's defaults for these two.
        const bool usb = Family(i) == "Pellan";
        uint32_t sources[16];
        uint32_t count = 16;
        // Compares two truths: USB must return ZQ_RESULT_ERROR and PCIe must return anything else.
        // A PCIe result other than OK would still pass here.
        EXPECT_EQ(ZQGetAudioInputSourceArray(channel, sources, &count) == ZQ_RESULT_ERROR, usb) << i;
        EXPECT_EQ(ZQCaptureSetSDIANCType(channel, 1, 2, 3, 4, 5) == ZQ_RESULT_ERROR, usb) << i;
        ZQCloseChannel(channel);
    }
    EXPECT_EQ(ZQOpenChannelByPath("nothing matches this"), nullptr);
    EXPECT_EQ(ZQOpenChannelByPath(nullptr), nullptr);
}

TEST_F(VirtualPlatform, PCIeAudioSourceArrayRefusesASmallCapacity) {
    Start("virtual:orvik=1");
    HZQCHANNEL channel = ZQOpenChannelByPath(Path(0).c_str());
    ASSERT_NE(channel, nullptr);
    uint32_t count = 0;
    // A null array with a count of 0 asks only for the number of sources.
    ASSERT_EQ(ZQGetAudioInputSourceArray(channel, nullptr, &count), ZQ_RESULT_OK);
    // Guards the subtraction below: with a count of 0, the unsigned capacity would wrap to
    // 4294967295 instead of being too small.
    ASSERT_GT(count, 0u);
    uint32_t sources[64];
    uint32_t capacity = count - 1;
    EXPECT_EQ(ZQGetAudioInputSourceArray(channel, sources, &capacity), ZQ_RESULT_BAD_ARGUMENT);
    capacity = count;
    EXPECT_EQ(ZQGetAudioInputSourceArray(channel, sources, &capacity), ZQ_RESULT_OK);
    EXPECT_EQ(capacity, count);
    ZQCloseChannel(channel);
}

TEST_F(VirtualPlatform, PCIeVideoSourceArrayAtNoAddressIsRefusedByTheDriver) {
    Start("virtual:orvik=1");
    HZQCHANNEL channel = ZQOpenChannelByPath(Path(0).c_str());
    ASSERT_NE(channel, nullptr);
    // A non-zero count with a null array is not treated as a size query here, unlike the audio
    // call with count 0. The request fails and the count stays 4.
    uint32_t count = 4;
    EXPECT_EQ(ZQGetVideoInputSourceArray(channel, nullptr, &count), ZQ_RESULT_ERROR);
    EXPECT_EQ(count, 4u);
    ZQCloseChannel(channel);
}

TEST_F(VirtualPlatform, MultiWaitRequestsTheDriverCannotServeFail) {
    Start("virtual:orvik=1");
    uint64_t event = CZQCaptureBase::CreateEvent();
    ASSERT_NE(event, 0u);
    // Null with count 2 gives EFAULT but null with count 0 gives EINVAL, so a bad count takes
    // precedence over a bad address. The last case is a valid request on an event nobody signals,
    // so a zero timeout ends in ETIMEDOUT.
    const struct {
        uint64_t* events;
        int32_t count;
        int32_t status;
    } cases[] = {
        {nullptr, 2, EFAULT}, {&event, -1, EINVAL}, {&event, 0, EINVAL}, {nullptr, 0, EINVAL}, {&event, 1, ETIMEDOUT},
    };
    for (const auto& c : cases) EXPECT_EQ(CZQCaptureBase::MultiWaitEvent(c.events, c.count, 0), c.status) << c.count;
    EXPECT_EQ(CZQCaptureBase::CloseEvent(event), ZQ_RESULT_OK);
}

TEST_F(VirtualPlatform, PlatformCannotChangeWhileInitialised) {
    Start("virtual");
    // A bare "virtual" carries no card counts and yields four channels.
    EXPECT_EQ(ZQGetChannelCount(), 4);
    EXPECT_EQ(ZQSelectPlatform("virtual:orvik=2"), ZQ_RESULT_ERROR);
    // An unknown description is reported as a bad argument even while the platform is held, so the
    // two refusals stay distinguishable.
    EXPECT_EQ(ZQSelectPlatform("bogus"), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(ZQRefreshDevice(), ZQ_RESULT_OK);
    EXPECT_EQ(ZQGetChannelCount(), 4);
    ZQCaptureExitInstance();
    EXPECT_EQ(ZQSelectPlatform("virtual:orvik=2"), ZQ_RESULT_OK);
}

TEST_F(VirtualPlatform, OpenChannelsSurviveARefresh) {
    Start("virtual:orvik=1,pellan=1");
    // Index 1 is the second Orvik channel and index 2 the Pellan, giving one open handle on each
    // backend across the refresh.
    HZQCHANNEL pcie = ZQOpenChannelByPath(Path(1).c_str());
    HZQCHANNEL usb = ZQOpenChannelByPath(Path(2).c_str());
    ASSERT_NE(pcie, nullptr);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(ZQRefreshDevice(), ZQ_RESULT_OK);
    ZQCAP_AUDIO_CAPS caps{};
    EXPECT_EQ(ZQGetAudioCaps(pcie, &caps), ZQ_RESULT_OK);
    EXPECT_EQ(ZQGetAudioCaps(usb, &caps), ZQ_RESULT_OK);
    // The USB handle was queried last, so these flags are the ones reported for it; all four
    // inputs must be present.
    EXPECT_EQ(caps.inputFlags & (ZQ_AUDIO_CAP_MIC | ZQ_AUDIO_CAP_ANALOG | ZQ_AUDIO_CAP_DIGITAL |
                                 ZQ_AUDIO_CAP_COMPUTER),
              static_cast<uint32_t>(ZQ_AUDIO_CAP_MIC | ZQ_AUDIO_CAP_ANALOG | ZQ_AUDIO_CAP_DIGITAL |
                                    ZQ_AUDIO_CAP_COMPUTER));
    ZQCloseChannel(pcie);
    ZQCloseChannel(usb);
}

// The default platform is made on first use, whichever thread comes first:
// one platform, no race (TSan) and no leak (LSan), in a process of its own.
TEST(LifeCycleDeathTest, FirstHotplugRegistrationRacingInitMakesOnePlatform) {
    // This style runs the test in a freshly started process, where no earlier test has already
    // created the platform.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread registrar([] {
                // Registration may succeed or fail depending on which thread gets ahead; only a
                // successful one is paired with an unregister.
                if (CZQUSBCaptureControlBase::RegisterHotPlug([](ZQUSBHOT_PLUG_EVETN, const char*, void*) {},
                                                              nullptr) == 0)
                    CZQUSBCaptureControlBase::UnRegisterHotPlug();
            });
            ZQCaptureInitInstance();
            registrar.join();
            ZQCaptureExitInstance();
            std::exit(ZQSelectPlatform("linux") == ZQ_RESULT_OK ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The tables keep their contents across Exit, so "before initialisation" needs
// a process of its own: the threadsafe death-test style re-runs the binary.
TEST(LifeCycleDeathTest, BeforeInitialisationEveryIndexIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ZQCAP_CHANNEL_INFO info;
            const bool refused = ZQGetChannelCount() == 0 && ZQGetChannelInfoByIndex(0, &info) == ZQ_RESULT_BAD_ARGUMENT;
            std::exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VirtualPlatform, PlatformCannotChangeUnderAHotplugWorker) {
    ASSERT_EQ(ZQSelectPlatform("virtual:pellan=1"), ZQ_RESULT_OK);
    // Registers without initialising the library, so the hotplug registration alone is what holds
    // the platform.
    ASSERT_EQ(CZQUSBCaptureControlBase::RegisterHotPlug([](ZQUSBHOT_PLUG_EVETN, const char*, void*) {}, nullptr), 0);
    EXPECT_EQ(ZQSelectPlatform("virtual:pellan=2"), ZQ_RESULT_ERROR);
    EXPECT_EQ(CZQUSBCaptureControlBase::UnRegisterHotPlug(), 0);
    EXPECT_EQ(ZQSelectPlatform("virtual:pellan=2"), ZQ_RESULT_OK);
}

// A registration on one thread and platform switches on another: the switch
// either waits for no worker or is refused, never frees a worker's host.
TEST_F(VirtualPlatform, HotplugRegistrationRacingPlatformSwitches) {
    ASSERT_EQ(ZQSelectPlatform("virtual:pellan=1"), ZQ_RESULT_OK);
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; i < 200; ++i) {
            if (CZQUSBCaptureControlBase::RegisterHotPlug([](ZQUSBHOT_PLUG_EVETN, const char*, void*) {},
                                                          nullptr) == 0)
                CZQUSBCaptureControlBase::UnRegisterHotPlug();
        }
        done = true;
    });
    int switched = 0;
    while (!done) {
        // The counter advances only on success, so each attempt names the platform not currently
        // selected: from pellan=1 it asks for pellan=2, and a refusal repeats the same request.
        const ZQ_RESULT result = ZQSelectPlatform(switched % 2 ? "virtual:pellan=1" : "virtual:pellan=2");
        // Being refused with ZQ_RESULT_ERROR is a normal outcome of the race; a bad argument would
        // mean the description itself was rejected.
        ASSERT_NE(result, ZQ_RESULT_BAD_ARGUMENT);
        switched += result == ZQ_RESULT_OK;
    }
    registrar.join();
    EXPECT_EQ(ZQSelectPlatform("virtual:pellan=1"), ZQ_RESULT_OK) << "no lease left behind";
}

// An open handle keeps service and connection numbers of its platform: the
// switch is refused until it is closed, for a handle opened before init too.
// (A USB handle needs the context of an initialised library, which already
// holds the platform.)
TEST_F(VirtualPlatform, PlatformCannotChangeWhileAChannelHandleIsOpen) {
    ASSERT_EQ(ZQSelectPlatform("virtual:orvik=1"), ZQ_RESULT_OK);
    // The path is written out because the library is not initialised here, so no index lookup can
    // supply it.
    HZQCHANNEL channel = ZQOpenChannelByPath("/sys/devices/virtual/zq-pcie/card0/channel1");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(ZQSelectPlatform("virtual:sudra=1"), ZQ_RESULT_ERROR);
    ZQCAP_CHANNEL_INFO info{};
    ASSERT_EQ(ZQGetChannelInfo(channel, &info), ZQ_RESULT_OK);
    EXPECT_STREQ(info.familyName, "Orvik") << "the handle still reads its own channel";
    // Matches the channel1 at the end of the path opened above.
    EXPECT_EQ(info.channelIndex, 1);
    ZQCloseChannel(channel);
    EXPECT_EQ(ZQSelectPlatform("virtual:sudra=1"), ZQ_RESULT_OK);

    EXPECT_EQ(ZQOpenChannelByPath("/no/such/channel"), nullptr);
    EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_OK) << "a failed open holds nothing";
}

TEST_F(VirtualPlatform, PlatformCannotChangeUnderABackendInitialisedDirectly) {
    ASSERT_EQ(ZQSelectPlatform("virtual:orvik=1"), ZQ_RESULT_OK);
    // Each backend's own Init must hold the platform just as the library-wide call does. The final
    // switch succeeds only if both Exit calls released their hold.
    ASSERT_TRUE(CZQCaptureControlBase::Init());
    EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_ERROR);
    CZQCaptureControlBase::Exit();
    ASSERT_TRUE(CZQUSBCaptureControlBase::Init());
    EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_ERROR);
    CZQUSBCaptureControlBase::Exit();
    EXPECT_EQ(ZQSelectPlatform("linux"), ZQ_RESULT_OK);
}

}  // namespace
