// LibusbHost against a device emulated at the kernel interface: every call
// goes through unmodified libusb to the usbdevfs model.
#include <mutex>
#include <string>
#include <vector>

#include "PlatformFactories.h"
#include "UmockdevTestSupport.h"

namespace zq::testing {
namespace {

// Exercises the libusb-backed UsbHost directly, without the capture backend on top, and pins down
// the result code for each kind of failure. The fixture holds one context and one handle; a
// typical test plugs an emulated device, polls until the context lists it, opens it and, for
// transfers, detaches the kernel driver and claims interface 9. Hot-plug tests register a callback
// that writes to a HotplugLog and, except where registration itself reports devices, pump the
// context's events themselves. The argument tests at the end use no emulated device.
constexpr int kReportInterface = 9;
constexpr unsigned kTimeoutMs = 1000;
// Upper bound of a single pump, 0.1 s, after which the waiting condition is checked again.
constexpr long kPumpUs = 100000;

// Gives each test a host, context and handle slot of its own. Tests go through IsListed before
// OpenEmulated, because a device plugged after Init appears in the list only after a delay.
class LibusbHostTest : public UmockdevTest {
protected:
    void SetUp() override {
        UmockdevTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(host_->Init(&ctx_), kUsbSuccess);
        ASSERT_NE(ctx_, nullptr);
    }

    void TearDown() override {
        // Also runs when SetUp was skipped or failed and both pointers are null, which Close and
        // Exit must accept. The handle goes first because libusb wants all devices closed before
        // their context ends.
        host_->Close(handle_);
        host_->Exit(ctx_);
        UmockdevTest::TearDown();
    }

    // The listed device at the emulated device's bus and address, or null.
    UsbDevice* FindListed(UsbDevice** list, ssize_t count, const UmockdevUsbDevice& device) {
        // A negative count, which is an error code, makes the loop run zero times and gives null.
        // The pointer found is borrowed from the list and must not be used after the list is freed
        // with its references.
        for (ssize_t i = 0; i < count; ++i) {
            // Addresses are unique only within one bus, so both numbers have to match.
            if (host_->GetBusNumber(list[i]) == device.Config().bus &&
                host_->GetDeviceAddress(list[i]) == device.Config().address)
                return list[i];
        }
        return nullptr;
    }

    // Fetches a new list on each call, which makes it usable as a polling condition.
    bool IsListed(const UmockdevUsbDevice& device) {
        UsbDevice** list = nullptr;
        const ssize_t count = host_->GetDeviceList(ctx_, &list);
        const bool listed = count > 0 && FindListed(list, count, device) != nullptr;
        // The 1 also drops the list's reference on each device. When the listing failed, list is
        // still null, and freeing null must do nothing.
        host_->FreeDeviceList(list, 1);
        return listed;
    }

    // Leaves the opened handle in handle_ for TearDown to close. The kernel driver stays bound, so
    // report transfers need OpenAndClaim instead.
    void OpenEmulated(const UmockdevUsbDevice& device) {
        UsbDevice** list = nullptr;
        const ssize_t count = host_->GetDeviceList(ctx_, &list);
        ASSERT_GT(count, 0);
        UsbDevice* found = FindListed(list, count, device);
        // The result is kept in a variable so that the list is freed before an assertion can
        // return. An open handle holds its own reference to the device and outlives the list.
        const int opened = found != nullptr ? host_->Open(found, &handle_) : kUsbErrorNotFound;
        host_->FreeDeviceList(list, 1);
        ASSERT_EQ(opened, kUsbSuccess);
        ASSERT_NE(handle_, nullptr);
    }

    // Detaching has to come first: claiming while the driver is bound gives kUsbErrorBusy. Nothing
    // in this fixture reattaches the driver afterwards.
    void OpenAndClaim(const UmockdevUsbDevice& device) {
        ASSERT_NO_FATAL_FAILURE(OpenEmulated(device));
        ASSERT_EQ(host_->DetachKernelDriver(handle_, kReportInterface), kUsbSuccess);
        ASSERT_EQ(host_->ClaimInterface(handle_, kReportInterface), kUsbSuccess);
    }

    // Sends a HID Get_Report for an input report: type 1 goes in the high byte of the value and
    // the ID in the low byte, so ID 0x0E gives 0x010E. The reply starts with the report ID, so
    // length is the payload plus one. Returns the byte count or a negative error.
    int GetReport(uint8_t id, unsigned char* data, uint16_t length) {
        return host_->ControlTransfer(handle_, 0xA1, 0x01, static_cast<uint16_t>(0x0100 | id), kReportInterface,
                                      data, length, kTimeoutMs);
    }

    // Sends a HID Set_Report for an output report, type 2, so ID 0x0E gives 0x020E. The caller
    // puts the report ID in data[0]; it counts towards both the length and the returned number.
    int SetReport(uint8_t id, unsigned char* data, uint16_t length) {
        return host_->ControlTransfer(handle_, 0x21, 0x09, static_cast<uint16_t>(0x0200 | id), kReportInterface,
                                      data, length, kTimeoutMs);
    }

    // The result is dropped because a pump that ends with nothing to do is normal; the caller's
    // condition decides when to stop.
    void PumpEvents(UsbContext* ctx) { host_->HandleEventsTimeoutCompleted(ctx, kPumpUs, nullptr); }

    // Created with the fixture object, so TearDown can call through it even if SetUp returned
    // early.
    std::unique_ptr<UsbHost> host_ = MakeLibusbHost();
    UsbContext* ctx_ = nullptr;
    UsbDeviceHandle* handle_ = nullptr;
};

// ---- enumeration -------------------------------------------------------------

class LibusbHostEnumerationTest : public LibusbHostTest,
                                  public ::testing::WithParamInterface<EmulatedUsbDeviceConfig> {};

TEST_P(LibusbHostEnumerationTest, ListsDeviceWithDescriptorAndLocation) {
    // Plugged after Init: the context learns of it through the add uevent.
    UmockdevUsbDevice* device = Plug(GetParam());
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));

    UsbDevice** list = nullptr;
    const ssize_t count = host_->GetDeviceList(ctx_, &list);
    ASSERT_GT(count, 0);
    // The count leaves out the terminating null entry, so reading one past the last device is
    // valid.
    EXPECT_EQ(list[count], nullptr);
    UsbDevice* found = FindListed(list, count, *device);
    ASSERT_NE(found, nullptr);
    UsbDeviceDescriptor descriptor;
    EXPECT_EQ(host_->GetDeviceDescriptor(found, &descriptor), kUsbSuccess);
    EXPECT_EQ(descriptor.idVendor, GetParam().vendorId);
    EXPECT_EQ(descriptor.idProduct, GetParam().productId);
    // The same index is used to read the serial string in ReadsSerialStringDescriptor.
    EXPECT_EQ(descriptor.iSerialNumber, 3);
    // FindListed matches by bus and address only, so the port needs a check of its own.
    EXPECT_EQ(host_->GetPortNumber(found), GetParam().port);
    // Freed last, since found points to a device kept alive by the list.
    host_->FreeDeviceList(list, 1);
}

// The two cases differ in product, bus, port and address, so a fixed value in the host could not
// pass both.
INSTANTIATE_TEST_SUITE_P(Locations, LibusbHostEnumerationTest,
                         ::testing::Values(EmulatedUsbDeviceConfig{.productId = 4, .bus = 1, .port = 3, .address = 5},
                                           EmulatedUsbDeviceConfig{.productId = 32, .bus = 3, .port = 7,
                                                                 .address = 42}),
                         [](const auto& param) {
                             // Test name suffixes must be unique and made of letters, digits or
                             // underscores; the first case becomes Bus1Port3Address5.
                             return "Bus" + std::to_string(param.param.bus) + "Port" + std::to_string(param.param.port) +
                                    "Address" + std::to_string(param.param.address);
                         });

TEST_F(LibusbHostTest, ReadsSerialStringDescriptor) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenEmulated(*device));

    unsigned char serial[32] = {};
    const int length = host_->GetStringDescriptorAscii(handle_, 3, serial, sizeof serial);
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, static_cast<int>(device->Config().serial.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial)), device->Config().serial);

    EXPECT_EQ(host_->GetStringDescriptorAscii(handle_, 9, serial, sizeof serial), kUsbErrorPipe)
        << "an absent string is a stall";
    // String 3 exists, as just read, so the refusal comes from the zero size alone.
    EXPECT_EQ(host_->GetStringDescriptorAscii(handle_, 3, serial, 0), kUsbErrorInvalidParam);
}

// ---- interface 9: kernel driver and claim -----------------------------------------

TEST_F(LibusbHostTest, DetachesClaimsReleasesAndReattachesKernelDriver) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenEmulated(*device));

    // Three outcomes share this return value: 1 for a bound driver, 0 for none and a negative
    // error code, so it must not be used as a plain boolean.
    EXPECT_EQ(host_->KernelDriverActive(handle_, kReportInterface), 1);
    EXPECT_EQ(host_->ClaimInterface(handle_, kReportInterface), kUsbErrorBusy) << "the driver holds it";

    EXPECT_EQ(host_->DetachKernelDriver(handle_, kReportInterface), kUsbSuccess);
    EXPECT_FALSE(device->KernelDriverBound());
    EXPECT_EQ(host_->KernelDriverActive(handle_, kReportInterface), 0);
    // A second detach is an error, not a no-op, so a caller has to know whether a driver was
    // there.
    EXPECT_EQ(host_->DetachKernelDriver(handle_, kReportInterface), kUsbErrorNotFound);

    EXPECT_EQ(host_->ClaimInterface(handle_, kReportInterface), kUsbSuccess);
    EXPECT_TRUE(device->InterfaceClaimed());
    // The way back mirrors the way in: the driver can be attached only after the claim is
    // released.
    EXPECT_EQ(host_->AttachKernelDriver(handle_, kReportInterface), kUsbErrorBusy) << "claimed by us";
    EXPECT_EQ(host_->ReleaseInterface(handle_, kReportInterface), kUsbSuccess);
    EXPECT_FALSE(device->InterfaceClaimed());

    EXPECT_EQ(host_->AttachKernelDriver(handle_, kReportInterface), kUsbSuccess);
    EXPECT_TRUE(device->KernelDriverBound());
    EXPECT_EQ(host_->KernelDriverActive(handle_, kReportInterface), 1);
}

TEST_F(LibusbHostTest, RefusesInterfaceNumbersOutOfRange) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenEmulated(*device));
    // One below and one above the range of a byte, the width of an interface number in USB. Cut to
    // that width, 256 would become interface 0 and -1 would become 255.
    for (int number : {-1, 256}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(host_->KernelDriverActive(handle_, number), kUsbErrorInvalidParam);
        EXPECT_EQ(host_->DetachKernelDriver(handle_, number), kUsbErrorInvalidParam);
        EXPECT_EQ(host_->AttachKernelDriver(handle_, number), kUsbErrorInvalidParam);
        EXPECT_EQ(host_->ClaimInterface(handle_, number), kUsbErrorInvalidParam);
        EXPECT_EQ(host_->ReleaseInterface(handle_, number), kUsbErrorInvalidParam);
    }
    // The refused detach calls must not have reached the interface the driver is bound to.
    EXPECT_TRUE(device->KernelDriverBound());
}

// ---- control transfers --------------------------------------------------------------

TEST_F(LibusbHostTest, ControlTransfersGetAndSetReports) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenAndClaim(*device));

    // One byte of report ID plus 224 bytes of payload.
    unsigned char info[225] = {};
    ASSERT_EQ(GetReport(kChannelInfoReport, info, sizeof info), 225);
    EXPECT_EQ(info[0], kChannelInfoReport);
    // Payload offsets 14 and 206 are shifted by one for the leading report ID, so the strings
    // start at bytes 15 and 207.
    EXPECT_STREQ(reinterpret_cast<char*>(info + 1 + 14), "Pellan");
    EXPECT_STREQ(reinterpret_cast<char*>(info + 1 + 206), device->Config().serial.c_str());

    // Report ID first, then 0x02000007 with its low byte first. ReportPayload leaves the ID out,
    // so the model shows four bytes where five were sent.
    unsigned char source[5] = {kVideoInputSourceReport, 7, 0, 0, 2};
    EXPECT_EQ(SetReport(kVideoInputSourceReport, source, sizeof source), 5);
    EXPECT_EQ(device->ReportPayload(kVideoInputSourceReport), (std::vector<uint8_t>{7, 0, 0, 2}));

    unsigned char readBack[5] = {};
    ASSERT_EQ(GetReport(kVideoInputSourceReport, readBack, sizeof readBack), 5);
    EXPECT_EQ(std::vector<uint8_t>(readBack, readBack + 5), std::vector<uint8_t>(source, source + 5));

    const std::vector<ControlSetup> requests = device->Requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the read-back, so its value has report type 1, not the 2 used for
    // setting.
    EXPECT_EQ(requests.back().value, 0x010E);
    EXPECT_EQ(requests.back().index, kReportInterface);
    EXPECT_EQ(requests.back().length, 5);
}

TEST_F(LibusbHostTest, ShortRepliesAndStallsComeBackAsLibusbResults) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenAndClaim(*device));

    unsigned char buffer[64] = {};
    // A reply shorter than the buffer is a success with a smaller count: 64 bytes are offered and
    // 5 come back. Callers must compare the count with the size they need.
    EXPECT_EQ(GetReport(kAudioCapsReport, buffer, sizeof buffer), 5) << "the device sends what it has";
    EXPECT_EQ(GetReport(0x77, buffer, sizeof buffer), kUsbErrorPipe);
    EXPECT_EQ(SetReport(kChannelInfoReport, buffer, 8), kUsbErrorPipe) << "report 1 is read-only";
    // Asks for report 1, which is readable, so the null buffer with a length of 4 is the only
    // reason to refuse.
    EXPECT_EQ(host_->ControlTransfer(handle_, 0xA1, 0x01, 0x0101, kReportInterface, nullptr, 4, kTimeoutMs),
              kUsbErrorInvalidParam);
}

TEST_F(LibusbHostTest, TransfersToTheReportInterfaceFailWhileTheKernelDriverHoldsIt) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    // Opened without detaching or claiming, so the kernel driver still holds interface 9 when the
    // transfer is sent.
    ASSERT_NO_FATAL_FAILURE(OpenEmulated(*device));
    unsigned char buffer[5] = {};
    // usbfs refuses the submission with EBUSY, which libusb reports as an I/O error.
    EXPECT_EQ(GetReport(kVideoInputSourceReport, buffer, sizeof buffer), kUsbErrorIo);
}

// ---- unplug ---------------------------------------------------------------------------

TEST_F(LibusbHostTest, UnpluggedDeviceFailsWithNoDeviceAndStillCloses) {
    UmockdevUsbDevice* device = Plug();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    ASSERT_NO_FATAL_FAILURE(OpenAndClaim(*device));

    // The handle is open and the interface claimed at this point; each later call on it has to
    // report the missing device instead of blocking or succeeding.
    Unplug(device);
    unsigned char buffer[5] = {};
    EXPECT_EQ(GetReport(kVideoInputSourceReport, buffer, sizeof buffer), kUsbErrorNoDevice);
    EXPECT_EQ(SetReport(kVideoInputSourceReport, buffer, sizeof buffer), kUsbErrorNoDevice);
    // Even the release fails, so cleanup code cannot take a failed release as a reason to keep the
    // handle.
    EXPECT_EQ(host_->ReleaseInterface(handle_, kReportInterface), kUsbErrorNoDevice);
    EXPECT_EQ(host_->KernelDriverActive(handle_, kReportInterface), kUsbErrorNoDevice);
    // Transfers fail right after the unplug, but the device list follows only once the removal has
    // been processed, hence the polling.
    EXPECT_TRUE(PumpUntil([&] { return !IsListed(*device); }, ShortSleep)) << "still listed after removal";

    host_->Close(handle_);
    // Cleared so that TearDown does not close the same handle twice.
    handle_ = nullptr;
}

// ---- hot-plug -------------------------------------------------------------------------

struct HotplugLog {
    // Keeps a borrowed pointer to the host, which must outlive the log. The static Record needs it
    // to read a device's descriptor.
    explicit HotplugLog(UsbHost* owner) : host(owner) {}

    UsbHost* host;
    std::mutex mutex;
    std::vector<std::pair<int, uint16_t>> events;  // event, product ID

    static int Record(UsbContext*, UsbDevice* device, int event, void* userData) {
        auto* log = static_cast<HotplugLog*>(userData);
        UsbDeviceDescriptor descriptor;
        // Also works for a departure, where the test expects product 17 to be read from a device
        // already unplugged. It runs before the lock is taken, which then covers only the append.
        log->host->GetDeviceDescriptor(device, &descriptor);
        std::lock_guard lock(log->mutex);
        log->events.emplace_back(event, descriptor.idProduct);
        // Zero keeps the callback registered; in libusb a return value of 1 would remove it after
        // the first event.
        return 0;
    }

    size_t Count() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::pair<int, uint16_t>> Events() {
        std::lock_guard lock(mutex);
        return events;
    }
};

TEST_F(LibusbHostTest, HotplugCallbacksReportArrivalAndDepartureOfMatchingDevices) {
    ASSERT_TRUE(host_->HasHotplug());
    HotplugLog log{host_.get()};
    // With flags 0 only changes after registration are reported. The filter fixes the vendor and
    // leaves product and device class open.
    ASSERT_EQ(host_->HotplugRegisterCallback(ctx_, kUsbHotplugArrived | kUsbHotplugLeft, 0, ZQUSB_VENDOR_ID,
                                             kUsbHotplugMatchAny, kUsbHotplugMatchAny, &HotplugLog::Record, &log),
              kUsbSuccess);

    // Plugged first, so if the vendor filter did not work its arrival would come ahead of product
    // 17 and spoil the expected list.
    ASSERT_NE(Plug({.vendorId = 0x1234, .productId = 4, .port = 4, .address = 6}), nullptr);
    UmockdevUsbDevice* device = Plug({.productId = 17});
    ASSERT_NE(device, nullptr);
    // libusb delivers hot-plug callbacks from its event handling, so nothing would arrive if the
    // test only slept.
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 1; }, [&] { PumpEvents(ctx_); }));
    Unplug(device);
    ASSERT_TRUE(PumpUntil([&] { return log.Count() >= 2; }, [&] { PumpEvents(ctx_); }));
    // One more pump gives an unwanted extra event the chance to show up before the exact
    // comparison.
    PumpEvents(ctx_);

    EXPECT_EQ(log.Events(), (std::vector<std::pair<int, uint16_t>>{{kUsbHotplugArrived, 17}, {kUsbHotplugLeft, 17}}))
        << "the other vendor's device must not be reported";
}

TEST_F(LibusbHostTest, HotplugEnumerateFlagReportsPresentDevicesDuringRegistration) {
    UmockdevUsbDevice* device = Plug({.productId = 9});
    ASSERT_NE(device, nullptr);
    // The context must know the device before registration; otherwise its arrival would come later
    // as an ordinary event and not during the call.
    ASSERT_TRUE(PumpUntil([&] { return IsListed(*device); }, ShortSleep));
    HotplugLog log{host_.get()};
    constexpr int kEnumerate = 1;
    ASSERT_EQ(host_->HotplugRegisterCallback(ctx_, kUsbHotplugArrived, kEnumerate, ZQUSB_VENDOR_ID,
                                             kUsbHotplugMatchAny, kUsbHotplugMatchAny, &HotplugLog::Record, &log),
              kUsbSuccess);
    // No events are pumped before this check, so the entry can only come from a callback made
    // inside the registration call.
    EXPECT_EQ(log.Events(), (std::vector<std::pair<int, uint16_t>>{{kUsbHotplugArrived, 9}}));
}

TEST_F(LibusbHostTest, ExitingOneContextKeepsAnotherContextsCallbacks) {
    UsbContext* other = nullptr;
    ASSERT_EQ(host_->Init(&other), kUsbSuccess);
    ASSERT_NE(other, ctx_);
    HotplugLog otherLog{host_.get()};
    HotplugLog log{host_.get()};
    ASSERT_EQ(host_->HotplugRegisterCallback(other, kUsbHotplugArrived, 0, ZQUSB_VENDOR_ID, kUsbHotplugMatchAny,
                                             kUsbHotplugMatchAny, &HotplugLog::Record, &otherLog),
              kUsbSuccess);
    ASSERT_EQ(host_->HotplugRegisterCallback(ctx_, kUsbHotplugArrived, 0, ZQUSB_VENDOR_ID, kUsbHotplugMatchAny,
                                             kUsbHotplugMatchAny, &HotplugLog::Record, &log),
              kUsbSuccess);
    // The callback of this context is still registered here. Exit has to drop it and leave the one
    // on ctx_ in place.
    host_->Exit(other);

    ASSERT_NE(Plug(), nullptr);
    // Arrival in log shows that hot-plug monitoring survived the other context's end; the count of
    // 0 below shows that the dropped callback was not run.
    EXPECT_TRUE(PumpUntil([&] { return log.Count() >= 1; }, [&] { PumpEvents(ctx_); }));
    EXPECT_EQ(otherLog.Count(), 0u);
}

// ---- arguments --------------------------------------------------------------------------

int IgnoreHotplug(UsbContext*, UsbDevice*, int, void*) { return 0; }

// In libusb a null context stands for a shared default one, so the host has to refuse null itself;
// passed on, such calls would act on a context that Init never returned.
TEST(LibusbHostArguments, NeverHandsANullContextToLibusb) {
    std::unique_ptr<UsbHost> host = MakeLibusbHost();
    UsbDevice** list = nullptr;
    EXPECT_EQ(host->Init(nullptr), kUsbErrorInvalidParam);
    EXPECT_EQ(host->GetDeviceList(nullptr, &list), kUsbErrorInvalidParam);
    EXPECT_EQ(list, nullptr);
    // A valid callback is passed so that the null context is the only reason for the refusal.
    EXPECT_EQ(host->HotplugRegisterCallback(nullptr, kUsbHotplugArrived, 0, kUsbHotplugMatchAny, kUsbHotplugMatchAny,
                                            kUsbHotplugMatchAny, &IgnoreHotplug, nullptr),
              kUsbErrorInvalidParam);
    EXPECT_EQ(host->HandleEventsTimeoutCompleted(nullptr, 0, nullptr), kUsbErrorInvalidParam);
    host->Exit(nullptr);  // must not end libusb's default context

    UsbContext* first = nullptr;
    UsbContext* second = nullptr;
    ASSERT_EQ(host->Init(&first), kUsbSuccess);
    ASSERT_EQ(host->Init(&second), kUsbSuccess);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second) << "each Init makes a context of its own";
    // With a valid context, the other arguments are tried one at a time: no place for the list, no
    // callback, and a negative timeout.
    EXPECT_EQ(host->GetDeviceList(first, nullptr), kUsbErrorInvalidParam);
    EXPECT_EQ(host->HotplugRegisterCallback(first, kUsbHotplugArrived, 0, kUsbHotplugMatchAny, kUsbHotplugMatchAny,
                                            kUsbHotplugMatchAny, nullptr, nullptr),
              kUsbErrorInvalidParam);
    EXPECT_EQ(host->HandleEventsTimeoutCompleted(first, -1, nullptr), kUsbErrorInvalidParam);
    host->Exit(second);
    host->Exit(first);
}

TEST(LibusbHostArguments, RefusesNullDevicesAndHandles) {
    std::unique_ptr<UsbHost> host = MakeLibusbHost();
    UsbDeviceDescriptor descriptor;
    UsbDeviceHandle* handle = nullptr;
    unsigned char data[8] = {};
    EXPECT_EQ(host->GetDeviceDescriptor(nullptr, &descriptor), kUsbErrorInvalidParam);
    // These three getters return plain numbers with no room for an error code, so null gives 0.
    EXPECT_EQ(host->GetBusNumber(nullptr), 0);
    EXPECT_EQ(host->GetPortNumber(nullptr), 0);
    EXPECT_EQ(host->GetDeviceAddress(nullptr), 0);
    EXPECT_EQ(host->Open(nullptr, &handle), kUsbErrorInvalidParam);
    EXPECT_EQ(host->GetStringDescriptorAscii(nullptr, 3, data, sizeof data), kUsbErrorInvalidParam);
    EXPECT_EQ(host->KernelDriverActive(nullptr, 9), kUsbErrorInvalidParam);
    EXPECT_EQ(host->ClaimInterface(nullptr, 9), kUsbErrorInvalidParam);
    EXPECT_EQ(host->ControlTransfer(nullptr, 0xA1, 1, 0x0101, 9, data, sizeof data, 100), kUsbErrorInvalidParam);
    // Closing and freeing null must be no-ops; the fixture's TearDown relies on the first and
    // IsListed on the second when listing fails.
    host->Close(nullptr);
    host->FreeDeviceList(nullptr, 1);
}

}  // namespace
}  // namespace zq::testing
