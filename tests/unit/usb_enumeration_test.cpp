// Initialisation, the channel table and its by-index queries.
#include <gtest/gtest.h>

#include <cstring>

#include "usb_test_support.h"

namespace zq::testing {
namespace {

using Control = CZQUSBCaptureControlBase;

// Returns the raw image of a channel record, in the form the fake host hands out as a report. The
// record starts zeroed and strnlen caps each copy at the field size, so a shorter name keeps its
// terminator; a name that fills the field would have none.
std::vector<uint8_t> ChannelInfoNamed(const char* family, const char* product) {
    ZQCAP_CHANNEL_INFO info{};
    std::memcpy(info.familyName, family, strnlen(family, sizeof(info.familyName)));
    std::memcpy(info.productName, product, strnlen(product, sizeof(info.productName)));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    return {bytes, bytes + sizeof(info)};
}

std::string DevicePathAt(int32_t index) {
    // The zeroed buffer matters because a failed EXPECT does not stop the helper: it then still
    // returns a terminated string, and the caller's comparison fails instead of reading garbage.
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    EXPECT_EQ(Control::GetDevicePath(index, path), ZQ_RESULT_OK);
    return path;
}

bool IsZero(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

class UsbEnumerationTest : public ::testing::Test {
protected:
    // Each test gets its own host and calls Init itself, because some tests look at the state
    // before Init or count its calls.
    ScopedRecordingUsbHost host_;
};

TEST_F(UsbEnumerationTest, EntryHoldsPathAndIdentityReadUnderALentInterface) {
    FakeUsbDevice device = TestDevice();
    // With a kernel driver bound to the device, enumeration has to detach it, do its reads and
    // attach it again, which the counts at the end confirm.
    device.kernelDriverActive = true;
    const int index = host_->AddDevice(device);
    // Report 1 supplies the channel record and report 2 the ten family bytes; both are fetched
    // during EnumDevice, so they must be set before it runs.
    host_->SetReport(index, 1, ChannelInfoNamed("Pellan", "Box"));
    host_->SetReport(index, 2, Sequence(10, 0x40));
    ASSERT_TRUE(Control::Init());

    EXPECT_TRUE(Control::EnumDevice());

    ASSERT_EQ(Control::GetChannelCount(), 1);
    EXPECT_EQ(DevicePathAt(0), std::to_string(ZQUSB_VENDOR_ID) + "#8#20#3#5");
    ZQCAP_CHANNEL_INFO info;
    ASSERT_EQ(Control::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
    EXPECT_STREQ(info.familyName, "Pellan");
    EXPECT_STREQ(info.productName, "Box");
    ZQUSBCAP_CAPTURE_INFO family;
    ASSERT_EQ(Control::GetFamilyInfoByIndex(0, &family), ZQ_RESULT_OK);
    EXPECT_EQ(std::vector<uint8_t>(family.bytes, family.bytes + 10), Sequence(10, 0x40));

    const auto requests = host_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The high byte of the value is 1 for a read and the low byte is the report id, so 0x0101 asks
    // for report 1 and 0x0102 for report 2.
    EXPECT_EQ(requests[0].value, 0x0101);
    EXPECT_EQ(requests[0].length, 225);
    EXPECT_EQ(requests[1].value, 0x0102);
    // The length covers the id byte as well as the payload: 10 family bytes make 11, and likewise
    // 224 bytes of channel record make the 225 above.
    EXPECT_EQ(requests[1].length, 11);
    const UsbHostCounts counts = host_->Counts();
    // One detach, claim, release, attach and close for two reports shows that both are read under
    // a single claim and that each step is undone.
    EXPECT_EQ(counts.detach, 1);
    EXPECT_EQ(counts.claim, 1);
    EXPECT_EQ(counts.release, 1);
    EXPECT_EQ(counts.attach, 1);
    EXPECT_EQ(counts.close, 1);
    EXPECT_TRUE(host_->KernelDriverActiveOn(index));
    EXPECT_EQ(host_->OpenHandles(), 0);
    EXPECT_EQ(host_->OutstandingLists(), 0);
}

// Attaching must depend on having detached: a device that had no driver before enumeration must
// not end up with one.
TEST_F(UsbEnumerationTest, DriverNotActiveIsNeitherDetachedNorAttached) {
    host_->AddDevice(TestDevice());
    Control::Init();
    Control::EnumDevice();
    EXPECT_EQ(host_->Counts().detach, 0);
    EXPECT_EQ(host_->Counts().attach, 0);
    EXPECT_FALSE(host_->KernelDriverActiveOn(0));
}

TEST_F(UsbEnumerationTest, ListsOnlyAcceptedProductsOfTheVendorInListOrder) {
    struct Case {
        uint16_t vendor;
        uint16_t product;
        bool listed;
    };
    // Accepted and refused products alternate so that a refused one in the middle can neither end
    // the scan nor leave a gap in the table. The last two rows use product ids with a foreign
    // vendor; product 1 is accepted only under the right vendor.
    const Case cases[] = {
        {ZQUSB_VENDOR_ID, 1, true},   {ZQUSB_VENDOR_ID, 0, false},  {ZQUSB_VENDOR_ID, 4, true},
        {ZQUSB_VENDOR_ID, 2, false},  {ZQUSB_VENDOR_ID, 3, false},  {ZQUSB_VENDOR_ID, 9, true},
        {ZQUSB_VENDOR_ID, 10, false}, {ZQUSB_VENDOR_ID, 15, false}, {ZQUSB_VENDOR_ID, 16, true},
        {ZQUSB_VENDOR_ID, 33, false}, {ZQUSB_VENDOR_ID, 32, true},  {ZQUSB_VENDOR_ID + 1, 1, false},
        {0x1234, 8, false},
    };
    std::vector<std::string> expected;
    uint8_t address = 1;
    for (const Case& c : cases) {
        FakeUsbDevice d;
        d.vendorId = c.vendor;
        d.productId = c.product;
        // Addresses count up from 1, so no two fakes in the list are identical and the comparison
        // of paths also checks the order.
        d.address = address++;
        host_->AddDevice(d);
        if (c.listed) expected.push_back(PathOf(d));
    }
    // Its other fields keep their defaults, which the sixty-four entry test shows to be
    // acceptable, so the failing descriptor alone keeps this device out.
    FakeUsbDevice unreadable;
    unreadable.descriptorFails = true;
    host_->AddDevice(unreadable);
    Control::Init();

    Control::EnumDevice();

    std::vector<std::string> listed;
    for (int32_t i = 0; i < Control::GetChannelCount(); ++i) listed.push_back(DevicePathAt(i));
    EXPECT_EQ(listed, expected);
    // The filter works on descriptors alone: a refused device is not even opened, so opens equal
    // listed entries.
    EXPECT_EQ(host_->Counts().open, static_cast<int>(expected.size()));
}

TEST_F(UsbEnumerationTest, ByIndexQueriesRefuseBadIndexAndNullRecord) {
    host_->AddDevice(TestDevice());
    Control::Init();
    Control::EnumDevice();
    ASSERT_EQ(Control::GetChannelCount(), 1);
    char path[ZQ_DEVICE_PATH_SIZE];
    ZQCAP_CHANNEL_INFO info;
    ZQUSBCAP_CAPTURE_INFO family;
    // With one entry, 1 is the first index past the end. The negative values would pass a check
    // that compared only against the count.
    for (int32_t index : {1, -1, INT32_MIN}) {
        EXPECT_EQ(Control::GetDevicePath(index, path), ZQ_RESULT_BAD_ARGUMENT) << index;
        EXPECT_EQ(Control::GetChannelInfoByIndex(index, &info), ZQ_RESULT_BAD_ARGUMENT) << index;
        EXPECT_EQ(Control::GetFamilyInfoByIndex(index, &family), ZQ_RESULT_BAD_ARGUMENT) << index;
    }
    EXPECT_EQ(Control::GetDevicePath(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(Control::GetChannelInfoByIndex(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(Control::GetFamilyInfoByIndex(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
}

TEST_F(UsbEnumerationTest, NoMatchingDeviceOrNoListGivesNoChannels) {
    FakeUsbDevice other;
    other.vendorId = 0x1234;
    host_->AddDevice(other);
    host_->AddDevice(TestDevice());
    Control::Init();
    Control::EnumDevice();
    ASSERT_EQ(Control::GetChannelCount(), 1);

    // Index 1 is the matching device, since the foreign one was added first. The second
    // enumeration must rebuild the table, not add to it, so the count drops from 1 to 0.
    host_->Unplug(1);
    Control::EnumDevice();
    EXPECT_EQ(Control::GetChannelCount(), 0);
    char path[ZQ_DEVICE_PATH_SIZE];
    EXPECT_EQ(Control::GetDevicePath(0, path), ZQ_RESULT_BAD_ARGUMENT);

    host_->SetListResult(kUsbErrorNoMem);
    // Failing to get a device list still counts as a completed enumeration: the result is true and
    // the table is empty.
    EXPECT_TRUE(Control::EnumDevice());
    EXPECT_EQ(Control::GetChannelCount(), 0);
    EXPECT_EQ(host_->OutstandingLists(), 0);
}

TEST_F(UsbEnumerationTest, TableStopsAtSixtyFourEntries) {
    for (int i = 0; i < 70; ++i) {
        FakeUsbDevice d;
        // Spreads 70 devices over buses of 32 addresses. Entry 63, the last that fits, gets bus 1
        // + 63 / 32 = 2 and address 1 + 63 % 32 = 32, the values checked below.
        d.bus = static_cast<uint8_t>(1 + i / 32);
        d.address = static_cast<uint8_t>(1 + i % 32);
        host_->AddDevice(d);
    }
    Control::Init();
    Control::EnumDevice();
    EXPECT_EQ(Control::GetChannelCount(), 64);
    FakeUsbDevice last;
    last.bus = 2;
    last.address = 32;
    EXPECT_EQ(DevicePathAt(63), PathOf(last));
    // Devices past the limit are not opened either, so the scan does no work for entries it could
    // not store.
    EXPECT_EQ(host_->Counts().open, 64);
}

// An entry whose device cannot be read comes back cleared, never with the
// identity of the device that held the slot before.
TEST(UsbEnumeration, UnreadableEntryIsClearedNotStale) {
    enum class Failure { Open, Reports, InterfaceHeldByOpenChannel };
    for (Failure failure : {Failure::Open, Failure::Reports, Failure::InterfaceHeldByOpenChannel}) {
        // A host per round keeps one round's injected failure and unplugged device from leaking
        // into the next, which is why the shared fixture is not used.
        ScopedRecordingUsbHost host;
        FakeUsbDevice first = TestDevice();
        FakeUsbDevice second = TestDevice();
        second.address = 6;
        const int a = host->AddDevice(first);
        const int b = host->AddDevice(second);
        host->SetReport(a, 1, ChannelInfoNamed("Pellan", "First"));
        host->SetReport(a, 2, Sequence(10));
        host->SetReport(b, 1, ChannelInfoNamed("Pellan", "Second"));
        Control::Init();
        Control::EnumDevice();
        ZQCAP_CHANNEL_INFO info;
        ASSERT_EQ(Control::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
        ASSERT_STREQ(info.productName, "First");

        host->Unplug(a);  // the second device moves into slot 0
        // Declared outside the conditions so that an opened channel still holds its device while
        // EnumDevice runs. It is also destroyed before the host it uses.
        CZQUSBCaptureBase channel;
        if (failure == Failure::Open) host->SetOpenResult(b, kUsbErrorAccess);
        if (failure == Failure::Reports) {
            // Both reports have to fail, because both records are expected to be zero afterwards.
            host->FailReport(b, 1, kUsbErrorPipe);
            host->FailReport(b, 2, kUsbErrorPipe);
        }
        if (failure == Failure::InterfaceHeldByOpenChannel) {
            // The open channel keeps the interface, so enumeration cannot borrow it to read the
            // identity. The device is still listed, with its path.
            ASSERT_TRUE(channel.OpenChannelByPath(PathOf(second).c_str()));
        }

        Control::EnumDevice();

        ASSERT_EQ(Control::GetChannelCount(), 1);
        EXPECT_EQ(DevicePathAt(0), PathOf(second));
        ZQUSBCAP_CAPTURE_INFO family;
        // info still holds "First" from the query above, so finding it zero proves that the query
        // overwrote it with a cleared record.
        ASSERT_EQ(Control::GetChannelInfoByIndex(0, &info), ZQ_RESULT_OK);
        ASSERT_EQ(Control::GetFamilyInfoByIndex(0, &family), ZQ_RESULT_OK);
        EXPECT_TRUE(IsZero(&info, sizeof(info))) << static_cast<int>(failure);
        EXPECT_TRUE(IsZero(&family, sizeof(family))) << static_cast<int>(failure);
        channel.CloseChannel();
    }
}

TEST_F(UsbEnumerationTest, SecondInitIsRefusedAndExitWithoutInitDoesNothing) {
    Control::Exit();
    EXPECT_EQ(host_->Counts().exit, 0);
    EXPECT_TRUE(Control::Init());
    // A refused second Init must not create another context, or one Exit could not release
    // everything; the init count stays at 1.
    EXPECT_FALSE(Control::Init());
    EXPECT_EQ(host_->Counts().init, 1);
    EXPECT_NE(Control::Context(), nullptr);
    Control::Exit();
    EXPECT_EQ(host_->LiveContexts(), 0);
    // The repeated Exit finds nothing to release, so the exit count stays at 1 and the host sees
    // no misuse.
    Control::Exit();
    EXPECT_EQ(host_->Counts().exit, 1);
    EXPECT_EQ(host_->Misuses(), 0);
}

// Without a context (after Exit, or when Init could not create one) nothing
// is listed or opened and the host never sees a null context.
TEST(UsbEnumeration, NoContextMeansNoChannelsAndNoOpen) {
    for (bool initFails : {false, true}) {
        ScopedRecordingUsbHost host;
        host->AddDevice(TestDevice());
        if (initFails) host->QueueInitResult(kUsbErrorNoMem);
        // Init reports success even when the host could not create a context. Callers notice only
        // through a null Context and an empty table.
        ASSERT_TRUE(Control::Init());
        Control::EnumDevice();
        if (!initFails) {
            ASSERT_EQ(Control::GetChannelCount(), 1);
            // The table held one entry here, so the zero count checked below shows that an earlier
            // listing does not survive the loss of the context.
            Control::Exit();
        }
        EXPECT_EQ(Control::Context(), nullptr);

        Control::EnumDevice();
        CZQUSBCaptureBase channel;
        EXPECT_EQ(Control::GetChannelCount(), 0) << initFails;
        EXPECT_FALSE(channel.OpenChannelByPath(PathOf(TestDevice()).c_str())) << initFails;
        Control::Exit();
        EXPECT_EQ(host->Misuses(), 0) << initFails;
    }
}

}  // namespace
}  // namespace zq::testing
