// The simulated USB host through the UsbHost interface, as the USB backend
// calls it: lists, descriptors, handles, kernel drivers, claims, unplug and
// hot-plug.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "PlatformFactories.h"
#include "VirtualUsbHost.h"
#include "ZQUSBCaptureBase.h"

namespace zq {
namespace {

using Clock = std::chrono::steady_clock;

// A device list freed with its references dropped, as the backend frees it.
class DeviceList {
public:
    // Members are initialised in declaration order, so list_ is set to nullptr first and the
    // initialiser of count_ then passes its address for the host to fill. With count_ declared
    // ahead of list_, the nullptr would overwrite the filled pointer.
    DeviceList(UsbHost& host, UsbContext* ctx) : host_(host), count_(host.GetDeviceList(ctx, &list_)) {}
    // The 1 asks the host to drop the device references along with the array, so a UsbDevice
    // pointer taken from this list should not be used after the list is gone.
    ~DeviceList() { host_.FreeDeviceList(list_, 1); }
    // A copy would hold the same array and free it a second time.
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    // Signed because GetDeviceList returns either a count or an error code in the same value.
    // Tests compare it before they index.
    ssize_t size() const { return count_; }
    // There is no bounds check; callers compare with size() first.
    UsbDevice* operator[](size_t i) const { return list_[i]; }

private:
    UsbHost& host_;
    UsbDevice** list_ = nullptr;
    ssize_t count_;
};

// GET_REPORT of the channel information on the report interface.
int ReadChannelInfo(UsbHost& host, UsbDeviceHandle* handle) {
    // One byte more than the structure, because the report id leads the data stage. A full read
    // therefore returns 1 + sizeof(ZQCAP_CHANNEL_INFO), the number the tests compare with.
    unsigned char buffer[1 + sizeof(ZQCAP_CHANNEL_INFO)] = {};
    // 0xA1 is a device-to-host class request to an interface and 0x01 is GET_REPORT. In the value
    // 0x0101 the high byte is the report type (input) and the low byte the report id. The index
    // names the interface, which is how the host knows whose claim the transfer needs.
    return host.ControlTransfer(handle, 0xA1, 0x01, 0x0101, kZQUSBReportInterface, buffer, sizeof(buffer),
                                kZQUSBTimeoutMs);
}

// Gives each test a fresh host with one initialised context and no devices. Handles opened through
// OpenListed are closed at teardown, so a test that closes one itself must also call Forget.
class VirtualUsbHostTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(host_.Init(&ctx_), kUsbSuccess); }
    void TearDown() override {
        // Handles go before the context they were opened under. One that a test closed but left in
        // handles_ would be closed twice here.
        for (UsbDeviceHandle* h : handles_) host_.Close(h);
        host_.Exit(ctx_);
    }
    // Opens the device at a position in the current list and records the handle for teardown. The
    // list is freed on return, so the handle has to stay usable without it.
    UsbDeviceHandle* OpenListed(size_t index) {
        DeviceList list(host_, ctx_);
        EXPECT_GT(list.size(), ssize_t(index));
        // EXPECT_GT only records the failure and carries on, and ASSERT cannot be used in a
        // function that returns a value, so this return keeps the index in range.
        if (list.size() <= ssize_t(index)) return nullptr;
        UsbDeviceHandle* handle = nullptr;
        EXPECT_EQ(host_.Open(list[index], &handle), kUsbSuccess);
        handles_.push_back(handle);
        return handle;
    }
    // Takes the handle off the teardown list without closing it; the caller has done that already.
    void Forget(UsbDeviceHandle* handle) { std::erase(handles_, handle); }

    VirtualUsbHost host_;
    UsbContext* ctx_ = nullptr;
    // Handles that teardown still has to close.
    std::vector<UsbDeviceHandle*> handles_;
};

TEST(VirtualUsbHostFactory, CreatesTheAskedNumberOfDistinctFamilyDevices) {
    // Pairs of asked and expected counts. 64 is the ceiling, so 65 gives 64 devices, and a
    // negative request gives none.
    const std::pair<int, ssize_t> counts[] = {{0, 0}, {1, 1}, {40, 40}, {64, 64}, {65, 64}, {-3, 0}};
    for (const auto& [asked, expected] : counts) {
        auto host = MakeVirtualUsbHost(asked);
        UsbContext* ctx = nullptr;
        ASSERT_EQ(host->Init(&ctx), kUsbSuccess);
        DeviceList list(*host, ctx);
        ASSERT_EQ(list.size(), expected) << asked;

        // Sets drop duplicates, so their sizes match the device count only if no two devices share
        // a location or a serial. A location is the whole triple of bus, port and address; a port
        // number alone may repeat on another bus.
        std::set<std::tuple<int, int, int>> locations;
        std::set<std::string> serials;
        for (ssize_t i = 0; i < list.size(); ++i) {
            UsbDeviceDescriptor d;
            ASSERT_EQ(host->GetDeviceDescriptor(list[size_t(i)], &d), kUsbSuccess);
            EXPECT_EQ(d.idVendor, ZQUSB_VENDOR_ID);
            EXPECT_GE(d.idProduct, 16);
            EXPECT_LE(d.idProduct, 32);
            EXPECT_NE(d.iSerialNumber, 0);
            const uint8_t port = host->GetPortNumber(list[size_t(i)]);
            EXPECT_GE(port, 1);
            EXPECT_LE(port, 15);
            locations.emplace(host->GetBusNumber(list[size_t(i)]), port, host->GetDeviceAddress(list[size_t(i)]));

            UsbDeviceHandle* handle = nullptr;
            ASSERT_EQ(host->Open(list[size_t(i)], &handle), kUsbSuccess);
            unsigned char serial[32] = {};
            // The returned length leaves out the terminator: 13 characters, with room to spare in
            // the 32-byte buffer.
            EXPECT_EQ(host->GetStringDescriptorAscii(handle, d.iSerialNumber, serial, sizeof(serial)), 13);
            serials.insert(reinterpret_cast<const char*>(serial));
            // This handle belongs to the loop's own host and not to the fixture's, so teardown
            // would not close it.
            host->Close(handle);
        }
        EXPECT_EQ(locations.size(), size_t(expected));
        EXPECT_EQ(serials.size(), size_t(expected));
        host->Exit(ctx);
    }
}

TEST_F(VirtualUsbHostTest, SerialStringIsTruncatedWithATerminatorLikeLibusb) {
    const PellanDeviceConfig config = VirtualUsbHost::DefaultConfig(0);
    ASSERT_GE(host_.AddDevice(config), 0);
    UsbDeviceHandle* handle = OpenListed(0);
    unsigned char text[32];
    EXPECT_EQ(host_.GetStringDescriptorAscii(handle, PellanFirmware::kSerialStringIndex, text, sizeof(text)),
              int(config.serial.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), config.serial);
    // A buffer of 5 holds 4 characters and the terminator, and the result counts the 4 characters
    // only.
    EXPECT_EQ(host_.GetStringDescriptorAscii(handle, PellanFirmware::kSerialStringIndex, text, 5), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), config.serial.substr(0, 4));
    // String index 0 is the language table in USB and not a text, so the call itself is refused as
    // a bad parameter. Index 9 is a legal number that the device lacks, so the request reaches it
    // and stalls.
    EXPECT_EQ(host_.GetStringDescriptorAscii(handle, 0, text, sizeof(text)), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.GetStringDescriptorAscii(handle, 9, text, sizeof(text)), kUsbErrorPipe);
}

// Walks one interface through its states: driver bound, detached, claimed, released and bound
// again. Each step is tried where it is allowed and where it is not, so the order of the lines
// matters.
TEST_F(VirtualUsbHostTest, KernelDriverDetachAndAttachAreTracked) {
    ASSERT_GE(host_.AddDevice(VirtualUsbHost::DefaultConfig(0)), 0);
    UsbDeviceHandle* handle = OpenListed(0);
    const int hid = kZQUSBReportInterface;

    EXPECT_EQ(host_.KernelDriverActive(handle, hid), 1);
    EXPECT_EQ(host_.ClaimInterface(handle, hid), kUsbErrorBusy) << "the kernel driver holds it";
    // A control transfer addressed to an interface needs that interface too, so the kernel driver
    // blocks it just as it blocks an explicit claim.
    EXPECT_EQ(ReadChannelInfo(host_, handle), kUsbErrorBusy);
    EXPECT_EQ(host_.DetachKernelDriver(handle, hid), kUsbSuccess);
    EXPECT_EQ(host_.KernelDriverActive(handle, hid), 0);
    // Nothing is left to detach the second time, which is reported as not found and not as
    // success.
    EXPECT_EQ(host_.DetachKernelDriver(handle, hid), kUsbErrorNotFound);
    EXPECT_EQ(host_.ClaimInterface(handle, hid), kUsbSuccess);
    EXPECT_EQ(host_.AttachKernelDriver(handle, hid), kUsbErrorBusy) << "claimed";
    // The claim has to go before the driver can come back; the attach just above was refused
    // because of it.
    EXPECT_EQ(host_.ReleaseInterface(handle, hid), kUsbSuccess);
    EXPECT_EQ(host_.ReleaseInterface(handle, hid), kUsbErrorNotFound);
    EXPECT_EQ(host_.AttachKernelDriver(handle, hid), kUsbSuccess);
    EXPECT_EQ(host_.KernelDriverActive(handle, hid), 1);
    // An interface that already has its driver answers busy, the same code as for a claimed one.
    EXPECT_EQ(host_.AttachKernelDriver(handle, hid), kUsbErrorBusy);

    EXPECT_EQ(host_.KernelDriverActive(handle, 0), 1) << "the video interface keeps its driver";
    // 10 is an acceptable interface number that this device does not have, so it is not found. The
    // numbers -1 and 40 lie outside the accepted range and are refused before any lookup.
    EXPECT_EQ(host_.KernelDriverActive(handle, 10), kUsbErrorNotFound);
    EXPECT_EQ(host_.KernelDriverActive(handle, -1), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.ClaimInterface(handle, 40), kUsbErrorInvalidParam);
}

TEST_F(VirtualUsbHostTest, AClaimedReportInterfaceIsBusyForOtherHandlesUntilClosed) {
    ASSERT_GE(host_.AddDevice(VirtualUsbHost::DefaultConfig(0)), 0);
    UsbDeviceHandle* first = OpenListed(0);
    // The same device opened twice. Claims belong to a handle, not to the device or the process,
    // which is what the rest of the test relies on.
    UsbDeviceHandle* second = OpenListed(0);
    const int hid = kZQUSBReportInterface;
    ASSERT_EQ(host_.DetachKernelDriver(first, hid), kUsbSuccess);
    ASSERT_EQ(host_.ClaimInterface(first, hid), kUsbSuccess);

    EXPECT_EQ(host_.ClaimInterface(second, hid), kUsbErrorBusy);
    EXPECT_EQ(ReadChannelInfo(host_, second), kUsbErrorBusy);
    // Releasing an interface that another handle holds reports not found, since this handle has no
    // claim of its own. It must not take away the first handle's claim, as the read that follows
    // shows.
    EXPECT_EQ(host_.ReleaseInterface(second, hid), kUsbErrorNotFound);
    EXPECT_EQ(ReadChannelInfo(host_, first), int(1 + sizeof(ZQCAP_CHANNEL_INFO)));

    // No ReleaseInterface comes first: closing the handle has to give up its claim by itself.
    host_.Close(first);
    Forget(first);
    EXPECT_EQ(ReadChannelInfo(host_, second), int(1 + sizeof(ZQCAP_CHANNEL_INFO)))
        << "an unclaimed interface is claimed on first use";
    EXPECT_EQ(host_.ReleaseInterface(second, hid), kUsbSuccess) << "and held by that handle";
}

TEST_F(VirtualUsbHostTest, RequestsToOtherInterfacesMeetTheirDriverOrNobody) {
    ASSERT_GE(host_.AddDevice(VirtualUsbHost::DefaultConfig(0)), 0);
    UsbDeviceHandle* handle = OpenListed(0);
    unsigned char buffer[2] = {};
    // Asks for report 0x0B with only the interface number varying, so the differing results come
    // from the addressing alone.
    auto getFrom = [&](uint16_t interfaceNumber) {
        return host_.ControlTransfer(handle, 0xA1, 0x01, 0x010B, interfaceNumber, buffer, 2, kZQUSBTimeoutMs);
    };
    EXPECT_EQ(getFrom(8), kUsbErrorBusy) << "the audio driver holds interface 8";
    ASSERT_EQ(host_.DetachKernelDriver(handle, 8), kUsbSuccess);
    // With the driver gone the host lets the request through, and now the firmware refuses it.
    // Busy comes from the host side, a pipe error from the device.
    EXPECT_EQ(getFrom(8), kUsbErrorPipe) << "reports live on interface 9 only";
    EXPECT_EQ(getFrom(12), kUsbErrorPipe) << "no such interface";
}

TEST_F(VirtualUsbHostTest, UnplugFailsOpenHandlesAndPlugEnumeratesAfresh) {
    const auto id = host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
    UsbDeviceHandle* handle = OpenListed(0);
    ASSERT_EQ(host_.DetachKernelDriver(handle, kZQUSBReportInterface), kUsbSuccess);
    // The claim is still held when the device is unplugged, so the later ReleaseInterface has a
    // real claim to fail on.
    ASSERT_EQ(host_.ClaimInterface(handle, kZQUSBReportInterface), kUsbSuccess);

    // A plain list instead of DeviceList, because it has to stay alive across the unplug and be
    // freed at a chosen point later.
    UsbDevice** before = nullptr;
    ASSERT_EQ(host_.GetDeviceList(ctx_, &before), 1);
    const uint8_t oldAddress = host_.GetDeviceAddress(before[0]);
    ASSERT_TRUE(host_.Unplug(id));
    // Unplugging a device that is already out reports false and changes nothing.
    EXPECT_FALSE(host_.Unplug(id));
    EXPECT_EQ(host_.PluggedDeviceCount(), 0);
    // The temporary list is freed at the end of this statement.
    EXPECT_EQ(DeviceList(host_, ctx_).size(), 0);

    unsigned char text[32];
    // Every call on the open handle now reports the missing device, whatever claim or driver state
    // it had before.
    EXPECT_EQ(ReadChannelInfo(host_, handle), kUsbErrorNoDevice);
    EXPECT_EQ(host_.GetStringDescriptorAscii(handle, 3, text, sizeof(text)), kUsbErrorNoDevice);
    EXPECT_EQ(host_.KernelDriverActive(handle, kZQUSBReportInterface), kUsbErrorNoDevice);
    EXPECT_EQ(host_.ReleaseInterface(handle, kZQUSBReportInterface), kUsbErrorNoDevice);
    // A handle to a departed device still has to be closed, and Close must accept it.
    host_.Close(handle);
    Forget(handle);

    // A list taken before the unplug still describes the departed device.
    UsbDeviceDescriptor descriptor;
    EXPECT_EQ(host_.GetDeviceDescriptor(before[0], &descriptor), kUsbSuccess);
    EXPECT_EQ(descriptor.idProduct, VirtualUsbHost::DefaultConfig(0).productId);
    UsbDeviceHandle* stale = nullptr;
    // The stale entry can be described but not opened.
    EXPECT_EQ(host_.Open(before[0], &stale), kUsbErrorNoDevice);
    host_.FreeDeviceList(before, 1);

    ASSERT_TRUE(host_.Plug(id));
    DeviceList after(host_, ctx_);
    ASSERT_EQ(after.size(), 1);
    // Plugging in counts as a new enumeration and hands out another address, so the address cannot
    // identify a device across a replug. The port can.
    EXPECT_NE(host_.GetDeviceAddress(after[0]), oldAddress);
    EXPECT_EQ(host_.GetPortNumber(after[0]), 1) << "back in its own port";
    UsbDeviceHandle* fresh = nullptr;
    ASSERT_EQ(host_.Open(after[0], &fresh), kUsbSuccess);
    handles_.push_back(fresh);
    EXPECT_EQ(host_.KernelDriverActive(fresh, kZQUSBReportInterface), 1) << "drivers bind again";
}

TEST_F(VirtualUsbHostTest, ReplugPowersTheFirmwareUpFromItsStoredOptions) {
    const auto id = host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
    UsbDeviceHandle* handle = OpenListed(0);
    ASSERT_EQ(host_.DetachKernelDriver(handle, kZQUSBReportInterface), kUsbSuccess);
    // The report id, then a 32-bit value in little-endian order: 00 02 00 00 is 0x200, checked at
    // the end against kPellanVideoSdi.
    unsigned char setSdi[] = {0x0E, 0x00, 0x02, 0x00, 0x00};
    // 0x21 and 0x09 form SET_REPORT, host to device. The value 0x020E is report type 2 with id
    // 0x0E, and the result 5 counts the id and four value bytes.
    ASSERT_EQ(host_.ControlTransfer(handle, 0x21, 0x09, 0x020E, 9, setSdi, sizeof(setSdi), kZQUSBTimeoutMs), 5);
    unsigned char setScan[] = {0x0B, 0x01};
    ASSERT_EQ(host_.ControlTransfer(handle, 0x21, 0x09, 0x020B, 9, setScan, sizeof(setScan), kZQUSBTimeoutMs), 2);
    // Command 2 of report 0xFE saves the current options. Both settings have to be made before it
    // to be stored.
    unsigned char save[] = {0xFE, 0x02};
    ASSERT_EQ(host_.ControlTransfer(handle, 0x21, 0x09, 0x02FE, 9, save, sizeof(save), kZQUSBTimeoutMs), 2);
    // Changed after the save and never stored, so the replug must bring back SDI. Without this
    // step the test could not tell stored options from ones that merely stayed in memory.
    unsigned char setHdmi[] = {0x0E, 0x00, 0x01, 0x00, 0x00};
    ASSERT_EQ(host_.ControlTransfer(handle, 0x21, 0x09, 0x020E, 9, setHdmi, sizeof(setHdmi), kZQUSBTimeoutMs), 5);

    ASSERT_TRUE(host_.Unplug(id));
    ASSERT_TRUE(host_.Plug(id));
    EXPECT_EQ(host_.Firmware(id)->CurrentOptions().videoInputSource, uint32_t(kPellanVideoSdi));
    EXPECT_EQ(host_.Firmware(id)->CurrentOptions().inputScan, 1);
}

TEST_F(VirtualUsbHostTest, InjectedFailuresHitTheNextTransfersOnly) {
    const auto id = host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
    UsbDeviceHandle* handle = OpenListed(0);
    ASSERT_EQ(host_.DetachKernelDriver(handle, kZQUSBReportInterface), kUsbSuccess);
    // The failure is armed per device with a count. Two transfers take the given error and the
    // third goes through, with nothing to reset in between.
    host_.FailNextTransfers(id, 2, kUsbErrorTimeout);
    EXPECT_EQ(ReadChannelInfo(host_, handle), kUsbErrorTimeout);
    EXPECT_EQ(ReadChannelInfo(host_, handle), kUsbErrorTimeout);
    EXPECT_EQ(ReadChannelInfo(host_, handle), int(1 + sizeof(ZQCAP_CHANNEL_INFO)));
}

TEST_F(VirtualUsbHostTest, PointersItDidNotHandOutAreRefused) {
    // One zeroed array poses as device, handle, context and list. The final check on junk[0] shows
    // that its first word was not written to.
    int junk[64] = {};
    auto* device = reinterpret_cast<UsbDevice*>(junk);
    auto* handle = reinterpret_cast<UsbDeviceHandle*>(junk);
    auto* ctx = reinterpret_cast<UsbContext*>(junk);
    UsbDevice** list = nullptr;
    UsbDeviceDescriptor descriptor;
    UsbDeviceHandle* opened = nullptr;
    unsigned char data[8];
    EXPECT_EQ(host_.GetDeviceList(ctx, &list), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.GetDeviceList(ctx_, nullptr), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.GetDeviceDescriptor(device, &descriptor), kUsbErrorInvalidParam);
    // The bus number has no room for an error code, so 0 stands for an unknown device.
    EXPECT_EQ(host_.GetBusNumber(device), 0);
    EXPECT_EQ(host_.Open(device, &opened), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.ControlTransfer(handle, 0xA1, 1, 0x0101, 9, data, sizeof(data), 10), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.ClaimInterface(nullptr, 9), kUsbErrorInvalidParam);
    EXPECT_EQ(host_.HandleEventsTimeoutCompleted(ctx, 0, nullptr), kUsbErrorInvalidParam);
    // These three return nothing, so all that can be checked is that they come back and leave the
    // array's first word alone.
    host_.Close(handle);
    host_.FreeDeviceList(reinterpret_cast<UsbDevice**>(junk), 1);
    host_.Exit(ctx);
    EXPECT_EQ(junk[0], 0);
}

TEST_F(VirtualUsbHostTest, PlacementRefusesBadOrTakenPorts) {
    PellanDeviceConfig config = VirtualUsbHost::DefaultConfig(0);
    config.bus = 20;
    config.port = 3;
    EXPECT_GE(host_.AddDevice(config), 0);
    EXPECT_EQ(host_.AddDevice(config), -1) << "port taken";
    // Ports run from 1 to 15, so 16 is one too many.
    config.port = 16;
    EXPECT_EQ(host_.AddDevice(config), -1);
    config.bus = 0;
    config.port = 2;
    EXPECT_EQ(host_.AddDevice(config), -1) << "a port needs its bus";
    // Only the first placement counted; a refused one must not leave a device behind.
    EXPECT_EQ(host_.PluggedDeviceCount(), 1);
}

// ---- hot-plug ---------------------------------------------------------------

struct Seen {
    int event;
    // A copy taken inside the callback, so the checks after the pump do not touch the device
    // pointer again.
    UsbDeviceDescriptor descriptor;
    uint8_t port;
};

// Keeps what a hot-plug callback was told. The vector has no lock, so it suits tests in which the
// checking thread also handles the events; Counter serves the threaded test.
struct Recorder {
    UsbHost* host = nullptr;
    std::vector<Seen> seen;
    // What the callback returns. 0 stays registered and a non-zero value ends the registration.
    int answer = 0;

    // Static so that it fits the plain function pointer. The recorder arrives as userData, so it
    // must be alive, with host set, whenever its context handles events.
    static int Callback(UsbContext*, UsbDevice* device, int event, void* userData) {
        auto* self = static_cast<Recorder*>(userData);
        // Asks the host about the device while handling the event, for departures too, so a device
        // that has left must still answer here.
        Seen s{event, {}, self->host->GetPortNumber(device)};
        EXPECT_EQ(self->host->GetDeviceDescriptor(device, &s.descriptor), kUsbSuccess);
        self->seen.push_back(s);
        return self->answer;
    }
};

class VirtualUsbHotplug : public VirtualUsbHostTest {
protected:
    // Registers for arrivals and departures of one vendor, optionally narrowed to a product. It
    // sets host first, because with the enumerate flag the callback runs during registration.
    void Register(Recorder& r, int productId = kUsbHotplugMatchAny, int flags = 0) {
        r.host = &host_;
        ASSERT_EQ(host_.HotplugRegisterCallback(ctx_, kUsbHotplugArrived | kUsbHotplugLeft, flags, ZQUSB_VENDOR_ID,
                                                productId, kUsbHotplugMatchAny, &Recorder::Callback, &r),
                  kUsbSuccess);
    }
    // The timeout is in microseconds: 1000 waits at most one millisecond and is enough to deliver
    // events that are already queued.
    void Pump() { ASSERT_EQ(host_.HandleEventsTimeoutCompleted(ctx_, 1000, nullptr), kUsbSuccess); }
};

TEST_F(VirtualUsbHotplug, ArrivalAndDepartureAreDeliveredWithTheirDescriptor) {
    ASSERT_TRUE(host_.HasHotplug());
    Recorder r;
    Register(r);
    PellanDeviceConfig config = VirtualUsbHost::DefaultConfig(4);
    // Bus and port are set by hand so that the port checked below is a known value.
    config.bus = 2;
    config.port = 7;
    const auto id = host_.AddDevice(config);
    Pump();
    ASSERT_TRUE(host_.Unplug(id));
    Pump();

    ASSERT_EQ(r.seen.size(), 2u);
    for (const Seen& s : r.seen) {
        EXPECT_EQ(s.descriptor.idVendor, ZQUSB_VENDOR_ID);
        EXPECT_EQ(s.descriptor.idProduct, config.productId);
        EXPECT_EQ(s.port, 7);
    }
    EXPECT_EQ(r.seen[0].event, kUsbHotplugArrived);
    EXPECT_EQ(r.seen[1].event, kUsbHotplugLeft);
}

TEST_F(VirtualUsbHotplug, HeldEventsWaitUntilReleasedAndThenArriveInOrder) {
    Recorder r;
    Register(r);
    host_.HoldHotplugEvents(true);
    const auto id = host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
    // The device has come and gone before anything is delivered, so both events must wait in the
    // queue and keep their order.
    ASSERT_TRUE(host_.Unplug(id));
    Pump();
    EXPECT_TRUE(r.seen.empty()) << "delivered while held";

    // Lets go from a second thread after the main thread has most likely begun its wait of up to
    // five seconds.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host_.HoldHotplugEvents(false);
    });
    const auto start = Clock::now();
    ASSERT_EQ(host_.HandleEventsTimeoutCompleted(ctx_, 5000000, nullptr), kUsbSuccess);
    release.join();
    // Two seconds lies well between the 20 ms release and the 5 s timeout, so a wait that merely
    // ran out would fail.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "the release wakes a waiting worker";
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].event, kUsbHotplugArrived);
    EXPECT_EQ(r.seen[1].event, kUsbHotplugLeft);
}

TEST_F(VirtualUsbHotplug, WaitHonoursTheTimeoutAndEndsEarlyOnAnEvent) {
    ASSERT_GE(host_.AddDevice(VirtualUsbHost::DefaultConfig(0)), 0);
    Recorder r;
    Register(r);  // flags 0: the present device is not reported

    auto start = Clock::now();
    ASSERT_EQ(host_.HandleEventsTimeoutCompleted(ctx_, 50000, nullptr), kUsbSuccess);
    // 50000 microseconds are asked for and 45 ms accepted, which leaves some slack for timer
    // rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_TRUE(r.seen.empty());

    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host_.AddDevice(VirtualUsbHost::DefaultConfig(1));
    });
    start = Clock::now();
    ASSERT_EQ(host_.HandleEventsTimeoutCompleted(ctx_, 5000000, nullptr), kUsbSuccess);
    // Measured before the join, so the time the plugging thread takes to finish is not counted.
    const auto waited = Clock::now() - start;
    plug.join();
    EXPECT_LT(waited, std::chrono::seconds(2));
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].descriptor.idProduct, VirtualUsbHost::DefaultConfig(1).productId);
}

TEST_F(VirtualUsbHotplug, FiltersEnumerationAndDeregistration) {
    ASSERT_GE(host_.AddDevice(VirtualUsbHost::DefaultConfig(0)), 0);  // product 16
    Recorder only17, enumerating, once;
    Register(only17, 17);
    Register(enumerating, kUsbHotplugMatchAny, VirtualUsbHost::kHotplugEnumerate);
    // No pump has run yet: devices already present are reported from within the registration call.
    ASSERT_EQ(enumerating.seen.size(), 1u) << "present devices reported at registration";
    // Must be set before events are handled, since the callback returns whatever is stored at that
    // moment.
    once.answer = 1;
    Register(once);

    host_.AddDevice(VirtualUsbHost::DefaultConfig(1));  // product 17
    host_.AddDevice(VirtualUsbHost::DefaultConfig(2));  // product 18
    // Both arrivals are waiting when this one pump runs. The enumerating recorder goes from 1 to
    // 3, only17 sees one, and once leaves after product 17, so its deregistration must also keep
    // back product 18.
    Pump();
    EXPECT_EQ(only17.seen.size(), 1u);
    EXPECT_EQ(enumerating.seen.size(), 3u);
    EXPECT_EQ(once.seen.size(), 1u) << "a non-zero answer deregisters";

    // Pairs of events and flags: no event at all, an event bit that is not accepted, and a valid
    // event with an unknown flag.
    const int bad[][2] = {{0, 0}, {4, 0}, {1, 2}};
    for (const auto& [events, flags] : bad) {
        EXPECT_EQ(host_.HotplugRegisterCallback(ctx_, events, flags, -1, -1, -1, &Recorder::Callback, &once),
                  kUsbErrorInvalidParam);
    }
    // Vendor ids have 16 bits, so 0x10000 is the first value that cannot match a device. The -1
    // arguments match anything.
    EXPECT_EQ(host_.HotplugRegisterCallback(ctx_, 1, 0, 0x10000, -1, -1, &Recorder::Callback, &once),
              kUsbErrorInvalidParam);
    EXPECT_EQ(host_.HotplugRegisterCallback(ctx_, 1, 0, -1, -1, -1, nullptr, nullptr), kUsbErrorInvalidParam);
}

TEST_F(VirtualUsbHotplug, EventsAreQueuedPerContextAndExitDropsThem) {
    UsbContext* other = nullptr;
    ASSERT_EQ(host_.Init(&other), kUsbSuccess);
    Recorder mine, theirs;
    Register(mine);
    // Register always uses ctx_, so the second context is set up by hand.
    theirs.host = &host_;
    ASSERT_EQ(host_.HotplugRegisterCallback(other, kUsbHotplugArrived, 0, -1, -1, -1, &Recorder::Callback, &theirs),
              kUsbSuccess);

    host_.AddDevice(VirtualUsbHost::DefaultConfig(0));
    ASSERT_EQ(host_.HandleEventsTimeoutCompleted(other, 1000, nullptr), kUsbSuccess);
    EXPECT_EQ(theirs.seen.size(), 1u);
    EXPECT_TRUE(mine.seen.empty()) << "not delivered until its own context handles events";

    // The arrival is still queued for this context when it exits. Init then stores a new context
    // in ctx_, which Pump and teardown need, and the empty recorder shows that neither event nor
    // registration carried over.
    host_.Exit(ctx_);
    ASSERT_EQ(host_.Init(&ctx_), kUsbSuccess);
    Pump();
    EXPECT_TRUE(mine.seen.empty());
    host_.Exit(other);
}

// The backend's arrangement: a worker handles events while the caller's
// thread plugs, opens and closes.
struct Counter {
    UsbHost* host = nullptr;
    // Atomic because the worker thread counts while the test thread polls.
    std::atomic<int> arrived{0};
    std::atomic<int> left{0};

    static int Callback(UsbContext*, UsbDevice* device, int event, void* userData) {
        auto* self = static_cast<Counter*>(userData);
        UsbDeviceDescriptor d;
        if (self->host->GetDeviceDescriptor(device, &d) == kUsbSuccess && d.idVendor == ZQUSB_VENDOR_ID) {
            // The conditional picks one of the two counters itself, not a copy, so the increment
            // lands in the member.
            ++(event == kUsbHotplugArrived ? self->arrived : self->left);
        }
        return 0;
    }
};

TEST_F(VirtualUsbHotplug, AWorkerDeliversWhileTheCallerPlugsAndOpens) {
    Counter counter;
    counter.host = &host_;
    ASSERT_EQ(host_.HotplugRegisterCallback(ctx_, kUsbHotplugArrived | kUsbHotplugLeft, 0, ZQUSB_VENDOR_ID, -1, -1,
                                            &Counter::Callback, &counter),
              kUsbSuccess);
    // The worker looks at this flag between waits of at most 100 ms, which bounds how long the
    // join can take.
    std::atomic<bool> running{true};
    std::thread worker([&] {
        while (running) host_.HandleEventsTimeoutCompleted(ctx_, 100000, nullptr);
    });
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        const auto id = host_.AddDevice(VirtualUsbHost::DefaultConfig(i));
        // Index 0 is the device just added, because each round unplugs its own before the next
        // begins.
        UsbDeviceHandle* handle = OpenListed(0);
        EXPECT_EQ(host_.KernelDriverActive(handle, kZQUSBReportInterface), 1);
        // Unplugged with the handle still open, so every round also closes a handle whose device
        // has left.
        host_.Unplug(id);
        host_.Close(handle);
        Forget(handle);
    }
    // Events may lag behind the loop, so the test polls until both counters are full and gives up
    // after five seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && (counter.arrived < kRounds || counter.left < kRounds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    running = false;
    // The worker uses counter and running, both local to this test, so it has to end before they
    // go out of scope.
    worker.join();
    EXPECT_EQ(counter.arrived, kRounds);
    EXPECT_EQ(counter.left, kRounds);
}

}  // namespace
}  // namespace zq
