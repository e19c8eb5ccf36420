// The USB backend on the real libusb platform, against devices emulated at
// the kernel interface: enumeration, channel open and identity, a report
// round trip, the kernel driver's lending, unplug and hot-plug.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform.h"
#include "PlatformFactories.h"
#include "UmockdevTestSupport.h"
#include "ZQUSBCaptureBase.h"

namespace zq::testing {
namespace {

// Drives the USB capture backend through real libusb against an emulated device, checking both
// what the calls return and what reached the device model. SetUp installs a platform with the real
// hosts, plugs a default device and initialises the control base; tests then enumerate, open a
// channel by its listed path and compare replies with the model's own report payloads. The control
// base is static and outlives a test, so TearDown closes the channel, then calls Exit, and only
// then takes the testbed down. After plugging or unplugging, tests poll until the change shows.
class UsbBackendOnLibusbTest : public UmockdevTest {
protected:
    void SetUp() override {
        UmockdevTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here or the rest would run without a testbed.
        if (IsSkipped() || HasFatalFailure()) return;
        InstallPlatform(std::make_unique<Platform>(MakeLibusbHost(), MakeLinuxDriverHost()));
        // Plugged before Init, so OpenChannel can expect the device from a single enumeration
        // without polling.
        device_ = Plug();
        ASSERT_NE(device_, nullptr);
        ASSERT_TRUE(CZQUSBCaptureControlBase::Init());
        ASSERT_NE(CZQUSBCaptureControlBase::Context(), nullptr);
    }

    void TearDown() override {
        // Also runs after tests that closed the channel themselves and after a skipped SetUp, so
        // closing a channel that is not open must do no harm.
        channel_.CloseChannel();
        CZQUSBCaptureControlBase::Exit();
        UmockdevTest::TearDown();
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The buffer
    // starts zeroed, so a failed call that writes nothing yields an empty string.
    std::string PathAt(int32_t index) {
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        EXPECT_EQ(CZQUSBCaptureControlBase::GetDevicePath(index, path), ZQ_RESULT_OK);
        return path;
    }

    // Fits only tests with exactly one accepted device plugged. Its ASSERTs return from this
    // helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void OpenChannel() {
        ASSERT_TRUE(CZQUSBCaptureControlBase::EnumDevice());
        ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelCount(), 1);
        ASSERT_TRUE(channel_.OpenChannelByPath(PathAt(0).c_str()));
    }

    static ZQCAP_CHANNEL_INFO ModelChannelInfo(const UmockdevUsbDevice& device) {
        ZQCAP_CHANNEL_INFO info;
        const std::vector<uint8_t> payload = device.ReportPayload(kChannelInfoReport);
        EXPECT_EQ(payload.size(), sizeof info);
        // Copying the smaller of the two sizes keeps a payload of unexpected length from
        // overrunning either side; the expectation above has then already failed the test.
        std::memcpy(&info, payload.data(), std::min(payload.size(), sizeof info));
        return info;
    }

    static bool IsZero(const void* bytes, size_t size) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
    }

    // Not freed by this fixture. A device object stays readable after Unplug: the hot-plug test
    // still asks one for its path.
    UmockdevUsbDevice* device_ = nullptr;
    CZQUSBCaptureBase channel_;
};

TEST_F(UsbBackendOnLibusbTest, EnumDeviceListsFamilyDevicesWithPathAndIdentity) {
    // Both extra devices have their own port and address, so only the product or vendor can be the
    // reason they are left out.
    ASSERT_NE(Plug({.productId = 10, .port = 4, .address = 6}), nullptr) << "unaccepted product";
    ASSERT_NE(Plug({.vendorId = 0x1234, .productId = 4, .port = 5, .address = 7}), nullptr) << "other vendor";
    // Waiting for at least one, not exactly one, lets a wrongly accepted device fail the count
    // below instead of running into the timeout.
    ASSERT_TRUE(PumpUntil([] { return CZQUSBCaptureControlBase::EnumDevice() &&
                                      CZQUSBCaptureControlBase::GetChannelCount() >= 1; },
                          ShortSleep));

    ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelCount(), 1);
    // The path is vendor ID in decimal, product, bus, port and address joined by '#': product 4 on
    // bus 1, port 3, address 5 ends in "#4#1#3#5".
    EXPECT_EQ(PathAt(0), std::to_string(ZQUSB_VENDOR_ID) + "#4#1#3#5");
    ZQCAP_CHANNEL_INFO info;
    ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
    EXPECT_STREQ(info.familyName, "Pellan");
    EXPECT_EQ(std::string(info.productName), device_->Config().productName);
    // The byte comparison also covers the fields not checked by name above.
    const ZQCAP_CHANNEL_INFO expected = ModelChannelInfo(*device_);
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
    ZQUSBCAP_CAPTURE_INFO family;
    ASSERT_EQ(CZQUSBCaptureControlBase::GetFamilyInfoByIndex(0, &family), ZQ_RESULT_OK);
    EXPECT_EQ(std::memcmp(family.bytes, kModelFamilyInfo, sizeof family.bytes), 0);

    // Enumeration only borrows interface 9.
    EXPECT_TRUE(device_->KernelDriverBound());
    EXPECT_FALSE(device_->InterfaceClaimed());
}

TEST_F(UsbBackendOnLibusbTest, OpenChannelReadsIdentityAndLendsTheInterfaceUntilClose) {
    ASSERT_NO_FATAL_FAILURE(OpenChannel());
    // An open channel swaps the idle state: the driver is off and the interface claimed. Closing
    // has to restore both, as checked at the end.
    EXPECT_FALSE(device_->KernelDriverBound());
    EXPECT_TRUE(device_->InterfaceClaimed());

    ZQCAP_CHANNEL_INFO info;
    ASSERT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_OK);
    const ZQCAP_CHANNEL_INFO expected = ModelChannelInfo(*device_);
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
    // The buffer is larger than the family record. The call must still succeed, put the record at
    // the front and leave zeros behind it.
    uint8_t family[16] = {};
    ASSERT_EQ(channel_.GetFamilyInfo(family, sizeof family), ZQ_RESULT_OK);
    EXPECT_EQ(std::memcmp(family, kModelFamilyInfo, sizeof kModelFamilyInfo), 0);
    EXPECT_TRUE(IsZero(family + sizeof kModelFamilyInfo, sizeof family - sizeof kModelFamilyInfo));
    ZQCAP_VIDEO_CAPS video;
    ASSERT_EQ(channel_.GetVideoCaps(&video), ZQ_RESULT_OK);
    EXPECT_EQ(std::vector<uint8_t>(video.bytes, video.bytes + sizeof video.bytes),
              device_->ReportPayload(kVideoCapsReport));
    ZQCAP_AUDIO_CAPS audio;
    ASSERT_EQ(channel_.GetAudioCaps(&audio), ZQ_RESULT_OK);
    EXPECT_EQ(audio.inputFlags, kModelAudioInputs);

    char text[32] = {};
    ASSERT_EQ(channel_.GetUsbbus(text), ZQ_RESULT_OK);
    // Bus and address are padded to three digits each: bus 1, address 5 gives "001/005".
    EXPECT_STREQ(text, "001/005");
    ASSERT_EQ(channel_.GetSerial(text), ZQ_RESULT_OK);
    EXPECT_EQ(std::string(text), device_->Config().serial);

    channel_.CloseChannel();
    EXPECT_TRUE(device_->KernelDriverBound());
    EXPECT_FALSE(device_->InterfaceClaimed());
    // The same call succeeded while the channel was open, so its failure shows that the channel
    // state is gone.
    EXPECT_EQ(channel_.GetUsbbus(text), ZQ_RESULT_ERROR);
}

TEST_F(UsbBackendOnLibusbTest, SetThenGetRoundTripsThroughTheDevice) {
    ASSERT_NO_FATAL_FAILURE(OpenChannel());
    // The outer bytes differ, so a byte-order mistake would show: the value travels low byte
    // first, as 07 00 00 02.
    constexpr uint32_t kSource = 0x02000007;
    ASSERT_EQ(channel_.SetVideoInputSource(kSource), ZQ_RESULT_OK);
    EXPECT_EQ(device_->ReportPayload(kVideoInputSourceReport), (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x02}));
    uint32_t source = 0;
    ASSERT_EQ(channel_.GetVideoInputSource(&source), ZQ_RESULT_OK);
    EXPECT_EQ(source, kSource);

    // The last request is the Get. 0xA1 is a class request to an interface, device to host; 0x010E
    // is report type 1 (input) with report ID 0x0E; length 5 is the ID byte plus four value bytes.
    const ControlSetup last = device_->Requests().back();
    EXPECT_EQ(last.requestType, 0xA1);
    EXPECT_EQ(last.value, 0x010E);
    EXPECT_EQ(last.index, 9);
    EXPECT_EQ(last.length, 5);
}

TEST_F(UsbBackendOnLibusbTest, DeviceReportingAStallGivesError) {
    ASSERT_NO_FATAL_FAILURE(OpenChannel());
    // The model does not emulate report 0x09, the video input list: it stalls.
    uint32_t array[8] = {};
    uint32_t count = 8;
    // A stall gives the same code as an unplugged device does below, so callers cannot tell the
    // two apart by the result.
    EXPECT_EQ(channel_.GetVideoInputSourceArray(array, &count), ZQ_RESULT_ERROR);
}

TEST_F(UsbBackendOnLibusbTest, ClosingLeavesADriverlessInterfaceDriverless) {
    // A second device with no kernel driver bound, at another port.
    UmockdevUsbDevice* bare = Plug({.productId = 16, .port = 4, .address = 6, .kernelDriverBound = false});
    ASSERT_NE(bare, nullptr);
    ASSERT_TRUE(PumpUntil([] { return CZQUSBCaptureControlBase::EnumDevice() &&
                                      CZQUSBCaptureControlBase::GetChannelCount() == 2; },
                          ShortSleep));
    // With two channels listed the OpenChannel helper would fail its count, so the device is
    // opened by its own path. There is no driver to detach here, only the interface to claim.
    ASSERT_TRUE(channel_.OpenChannelByPath(bare->DevicePath().c_str()));
    EXPECT_TRUE(bare->InterfaceClaimed());
    channel_.CloseChannel();
    EXPECT_FALSE(bare->KernelDriverBound()) << "close attached a driver that open never detached";
    EXPECT_FALSE(bare->InterfaceClaimed());
}

TEST_F(UsbBackendOnLibusbTest, EnumerationWhileAChannelIsOpenCannotReadItsIdentity) {
    ASSERT_NO_FATAL_FAILURE(OpenChannel());
    // Taken after opening, because the enumeration inside OpenChannel has itself sent identity
    // requests to the device.
    const size_t requestsBefore = device_->Requests().size();

    // The enumeration's own handle finds interface 9 held by the channel's
    // handle: its claim is refused, and usbfs refuses its report requests
    // before they reach the device.
    ASSERT_TRUE(CZQUSBCaptureControlBase::EnumDevice());
    ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelCount(), 1);
    EXPECT_EQ(PathAt(0), device_->DevicePath());
    ZQCAP_CHANNEL_INFO info;
    // The lookup succeeds although the identity could not be read, so ZQ_RESULT_OK does not prove
    // that the record is filled; an unread one is all zero.
    ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
    EXPECT_TRUE(IsZero(&info, sizeof info));
    ZQUSBCAP_CAPTURE_INFO family;
    ASSERT_EQ(CZQUSBCaptureControlBase::GetFamilyInfoByIndex(0, &family), ZQ_RESULT_OK);
    EXPECT_TRUE(IsZero(&family, sizeof family));
    EXPECT_EQ(device_->Requests().size(), requestsBefore);

    // The open channel is undisturbed and keeps the interface.
    EXPECT_TRUE(device_->InterfaceClaimed());
    EXPECT_FALSE(device_->KernelDriverBound());
    ASSERT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_OK);
    EXPECT_STREQ(info.familyName, "Pellan");

    channel_.CloseChannel();
    // The blank identity does not stick: once the interface is free, a new enumeration reads it
    // again.
    ASSERT_TRUE(CZQUSBCaptureControlBase::EnumDevice());
    ASSERT_EQ(CZQUSBCaptureControlBase::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
    EXPECT_STREQ(info.familyName, "Pellan");
}

TEST_F(UsbBackendOnLibusbTest, UnpluggedChannelFailsEveryTransferAndStillCloses) {
    ASSERT_NO_FATAL_FAILURE(OpenChannel());
    Unplug(device_);

    ZQCAP_CHANNEL_INFO info;
    uint8_t family[10];
    ZQCAP_VIDEO_CAPS video;
    ZQCAP_AUDIO_CAPS audio;
    uint32_t source = 0;
    EXPECT_EQ(channel_.GetChannelInfo(&info), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.GetFamilyInfo(family, sizeof family), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.GetVideoCaps(&video), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.GetAudioCaps(&audio), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.GetVideoInputSource(&source), ZQ_RESULT_ERROR);
    EXPECT_EQ(channel_.SetVideoInputSource(3), ZQ_RESULT_ERROR);

    // Closing must free the channel state even though the interface can no longer be released or
    // the driver reattached on a device that is gone.
    channel_.CloseChannel();
    char text[32];
    EXPECT_EQ(channel_.GetUsbbus(text), ZQ_RESULT_ERROR) << "the state was not freed";
    // The removal reaches the device list some time after the unplug, hence the polling.
    EXPECT_TRUE(PumpUntil([] { return CZQUSBCaptureControlBase::EnumDevice() &&
                                      CZQUSBCaptureControlBase::GetChannelCount() == 0; },
                          ShortSleep));
}

// Collects hot-plug notices. The lock lets a callback on another thread append while the test
// polls, and Events returns a copy so that the comparison runs unlocked.
struct HotplugNotices {
    std::mutex mutex;
    std::vector<std::pair<ZQUSBHOT_PLUG_EVETN, std::string>> events;

    // Receives as userData the address given at registration. The path is copied into a string at
    // once, so nothing depends on the pointer after the callback returns.
    static void Record(ZQUSBHOT_PLUG_EVETN event, const char* path, void* userData) {
        auto* notices = static_cast<HotplugNotices*>(userData);
        std::lock_guard lock(notices->mutex);
        notices->events.emplace_back(event, path);
    }

    std::vector<std::pair<ZQUSBHOT_PLUG_EVETN, std::string>> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST_F(UsbBackendOnLibusbTest, RegisteredCallbackHearsArrivalAndDepartureWithThePath) {
    HotplugNotices notices;
    ASSERT_EQ(CZQUSBCaptureControlBase::RegisterHotPlug(&HotplugNotices::Record, &notices), 0);

    UmockdevUsbDevice* arriving = Plug({.productId = 21, .bus = 2, .port = 1, .address = 9});
    ASSERT_NE(arriving, nullptr);
    // Waiting for the arrival before unplugging fixes the order of the two notices.
    ASSERT_TRUE(PumpUntil([&] { return notices.Events().size() >= 1; }, ShortSleep));
    Unplug(arriving);
    ASSERT_TRUE(PumpUntil([&] { return notices.Events().size() >= 2; }, ShortSleep));
    EXPECT_EQ(CZQUSBCaptureControlBase::UnRegisterHotPlug(), 0);

    // Both notices must carry this same full path, even though the device is already gone when the
    // second one is sent.
    const std::string path = arriving->DevicePath();
    EXPECT_EQ(path, std::to_string(ZQUSB_VENDOR_ID) + "#21#2#1#9");
    EXPECT_EQ(notices.Events(), (std::vector<std::pair<ZQUSBHOT_PLUG_EVETN, std::string>>{
                                    {ZQUSB_HOTPLUG_ATTACH, path}, {ZQUSB_HOTPLUG_DETACH, path}}))
        << "the device present at registration is not reported";
}

}  // namespace
}  // namespace zq::testing
