// The event connection, the event calls and channel enumeration.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "PcieChannelTest.h"
#include "ZQDriverRequests.h"

namespace zq::testing {
namespace {

using namespace zq::pcie;

// Exercises the event calls and channel enumeration of CZQCaptureControlBase and checks both their
// results and the traffic a recording driver host saw. A test registers services and scripted
// replies on the host, calls the library, then reads back the calls, open connections and
// outstanding references. The event tests depend on Init, which makes the connection that later
// event calls travel on. The enumeration tests run EnumDevice and compare the global g_devices
// with records derived from channel numbers, so a misplaced entry shows.
constexpr const char* kEventPath = "/sys/devices/virtual/com_tervane_OrvikEvent/event0";

// Starts with no service registered, so each test decides what Init will find.
class EventConnectionTest : public ::testing::Test {
protected:
    // The connection the event calls travel on, learnt from one call.
    DriverConnection EventConnection() {
        // The handle value is irrelevant here, because only the connection recorded with the call
        // is read. The call stays in the host's log, so a test that counts calls must clear the
        // log afterwards.
        CZQCaptureControlBase::SetEvent(1);
        // Zero means that no call was recorded, but it is also the connection number seen on calls
        // made while unconnected.
        return host.Calls().empty() ? 0 : host.Calls().back().connection;
    }

    // Must be declared before host, which is bound to a part of it during construction.
    RecordingPlatform platform;
    RecordingDriverHost& host = platform.Host();
};

TEST_F(EventConnectionTest, InitConnectsToTheFirstEventServiceAndReleasesTheOthers) {
    host.AddService(kZQEventServiceClass, kEventPath);
    host.AddService(kZQEventServiceClass, "/sys/devices/virtual/com_tervane_OrvikEvent/event1");
    EXPECT_TRUE(CZQCaptureControlBase::Init());
    // Two services match, yet only one connection may be open. The single outstanding reference
    // below shows that the second service was let go.
    EXPECT_EQ(host.OpenConnections(), 1u);
    EXPECT_EQ(host.OutstandingReferences(), 1);  // the service held with the connection
    // Comes last because finding the connection sends an extra event call.
    EXPECT_EQ(host.PathOf(EventConnection()), kEventPath);
}

TEST_F(EventConnectionTest, SecondInitWhileConnectedMakesNoNewConnection) {
    host.AddService(kZQEventServiceClass, kEventPath);
    ASSERT_TRUE(CZQCaptureControlBase::Init());
    EXPECT_TRUE(CZQCaptureControlBase::Init());
    EXPECT_EQ(host.SuccessfulOpens(), 1);
    // One query in total means that the second Init returned before it even looked for services.
    EXPECT_EQ(host.MatchingQueries(), 1);
}

TEST_F(EventConnectionTest, FailedOpenReleasesTheServiceAndLeavesTheCallsOnConnectionZero) {
    host.AddService(kZQEventServiceClass, kEventPath);
    host.FailOpen(kEventPath);
    // Init reports that a service was found, not that it could be opened, so true is no proof of a
    // connection.
    EXPECT_TRUE(CZQCaptureControlBase::Init());
    EXPECT_EQ(host.OutstandingReferences(), 0);
    // The two calls report the same condition differently: CreateEvent gives the zero handle,
    // while TryWaitEvent hands back the error number itself.
    EXPECT_EQ(CZQCaptureControlBase::CreateEvent(), 0u);
    EXPECT_EQ(CZQCaptureControlBase::TryWaitEvent(5), EBADF);
    for (const auto& call : host.Calls()) EXPECT_EQ(call.connection, 0u);
}

TEST_F(EventConnectionTest, InitFailsWithoutAnEventService) {
    // With no service at all the query succeeds but finds nothing.
    EXPECT_FALSE(CZQCaptureControlBase::Init());
    // The query itself now fails. A service is registered as well, so that its absence cannot be
    // the cause of the false result.
    host.FailMatching(kZQEventServiceClass, EIO);
    host.AddService(kZQEventServiceClass, kEventPath);
    EXPECT_FALSE(CZQCaptureControlBase::Init());
    EXPECT_EQ(host.OutstandingReferences(), 0);
    EXPECT_EQ(host.OpenConnections(), 0u);
}

TEST_F(EventConnectionTest, ExitReleasesEverythingAndInitConnectsAgain) {
    host.AddService(kZQEventServiceClass, kEventPath);
    // Exit without a preceding Init must release nothing, which the over-release count confirms.
    CZQCaptureControlBase::Exit();  // nothing to do yet
    EXPECT_EQ(host.OverReleases(), 0);

    ASSERT_TRUE(CZQCaptureControlBase::Init());
    CZQCaptureControlBase::Exit();
    EXPECT_EQ(host.OpenConnections(), 0u);
    EXPECT_EQ(host.OutstandingReferences(), 0);

    ASSERT_TRUE(CZQCaptureControlBase::Init());
    // The second open shows that Exit forgot the old connection. Had it been kept, Init would have
    // returned early and the count would still be 1.
    EXPECT_EQ(host.SuccessfulOpens(), 2);
    EXPECT_EQ(host.PathOf(EventConnection()), kEventPath);
    CZQCaptureControlBase::Exit();
    // Checked again after two full rounds, so a reference released twice by either Exit would be
    // counted.
    EXPECT_EQ(host.OverReleases(), 0);
}

// Begins each test already connected and with an empty call log, so the tests can count calls from
// zero.
class EventCallTest : public EventConnectionTest {
protected:
    void SetUp() override {
        host.AddService(kZQEventServiceClass, kEventPath);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // connection.
        ASSERT_TRUE(CZQCaptureControlBase::Init());
        connection = EventConnection();
        // Has to follow EventConnection, whose own SetEvent would otherwise be the first recorded
        // call.
        host.ClearCalls();
    }
    DriverConnection connection = 0;
};

TEST_F(EventCallTest, EachCallSendsItsCodeAndPayloadOnTheEventConnection) {
    // The multi-wait requests carry the address of this array, not its contents, so the expected
    // payloads are built from the same address.
    uint64_t handles[3] = {1, 2, 3};
    const struct {
        const char* name;
        // Results are dropped here, since this table covers only what is sent. The status rules
        // are tested separately below.
        std::function<void()> call;
        uint32_t code;
        // Compared byte for byte, so field order and width count as well as values. CreateEvent
        // still sends eight zero bytes, although it takes no argument.
        std::vector<uint8_t> payload;
    } cases[] = {
        {"CloseEvent", [] { CZQCaptureControlBase::CloseEvent(0x1234); }, kCodeCloseEvent, Bytes(uint64_t{0x1234})},
        {"SetEvent", [] { CZQCaptureControlBase::SetEvent(0x1234); }, kCodeSetEvent, Bytes(uint64_t{0x1234})},
        {"ClearEvent", [] { CZQCaptureControlBase::ClearEvent(0x1234); }, kCodeClearEvent, Bytes(uint64_t{0x1234})},
        {"IsSetEvent", [] { CZQCaptureControlBase::IsSetEvent(0x1234); }, kCodeIsSetEvent, Bytes(uint64_t{0x1234})},
        {"TryWaitEvent", [] { CZQCaptureControlBase::TryWaitEvent(0x1234); }, kCodeTryWaitEvent,
         Bytes(uint64_t{0x1234})},
        {"WaitEvent", [] { CZQCaptureControlBase::WaitEvent(0x1234, -1); }, kCodeWaitEvent,
         Bytes(EventWaitRequest{0x1234, -1})},
        {"MultiWaitEvent", [&] { CZQCaptureControlBase::MultiWaitEvent(handles, 3, 250); }, kCodeMultiWaitEvent,
         Bytes(EventMultiWaitRequest{reinterpret_cast<uintptr_t>(handles), 3, 250})},
        {"CreateEvent", [] { CZQCaptureControlBase::CreateEvent(); }, kCodeCreateEvent, Bytes(uint64_t{0})},
        {"CZQCaptureBase::SetEvent", [] { CZQCaptureBase::SetEvent(0x99); }, kCodeSetEvent, Bytes(uint64_t{0x99})},
        {"CZQCaptureBase::MultiWaitEvent", [&] { CZQCaptureBase::MultiWaitEvent(handles, 2, 7); }, kCodeMultiWaitEvent,
         Bytes(EventMultiWaitRequest{reinterpret_cast<uintptr_t>(handles), 2, 7})},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        c.call();
        // Fatal, because the checks below index the first call.
        ASSERT_EQ(host.Calls().size(), 1u) << c.name;
        EXPECT_EQ(host.Calls()[0].connection, connection) << c.name;
        EXPECT_EQ(host.Calls()[0].code, c.code) << c.name;
        EXPECT_EQ(host.Calls()[0].payload, c.payload) << c.name;
    }
}

TEST_F(EventCallTest, ResultsFollowTheDriversStatus) {
    // A script stays in force until replaced, so this one answers both CreateEvent calls below.
    host.Script(kCodeCreateEvent, 0, Bytes(uint64_t{0xE1}));
    EXPECT_EQ(CZQCaptureControlBase::CreateEvent(), 0xE1u);
    EXPECT_EQ(CZQCaptureBase::CreateEvent(), 0xE1u);
    // The reply holds a handle but the status is an error, so the handle must be dropped and 0
    // returned.
    host.Script(kCodeCreateEvent, 12, Bytes(uint64_t{0xE2}));
    EXPECT_EQ(CZQCaptureControlBase::CreateEvent(), 0u);

    // Nothing is scripted for this code yet, so true comes from the host's default answer. Any
    // payload is ignored: the result follows the status alone.
    EXPECT_TRUE(CZQCaptureControlBase::IsSetEvent(5));
    host.Script(kCodeIsSetEvent, EINVAL);  // a handle the driver rejects
    EXPECT_FALSE(CZQCaptureControlBase::IsSetEvent(5));

    EXPECT_EQ(CZQCaptureControlBase::SetEvent(5), ZQ_RESULT_OK);
    // For set, clear and close, a driver status such as 3 is folded into ZQ_RESULT_ERROR, so the
    // caller never sees the number.
    host.Script(kCodeSetEvent, 3);
    host.Script(kCodeClearEvent, 3);
    host.Script(kCodeCloseEvent, 3);
    EXPECT_EQ(CZQCaptureControlBase::SetEvent(5), ZQ_RESULT_ERROR);
    EXPECT_EQ(CZQCaptureControlBase::ClearEvent(5), ZQ_RESULT_ERROR);
    EXPECT_EQ(CZQCaptureControlBase::CloseEvent(5), ZQ_RESULT_ERROR);

    // The wait calls do the opposite and return the status unchanged. Three different values make
    // a mixed-up code visible.
    host.Script(kCodeTryWaitEvent, 258);
    host.Script(kCodeWaitEvent, ETIMEDOUT);
    host.Script(kCodeMultiWaitEvent, 0x103);
    uint64_t handle = 5;
    EXPECT_EQ(CZQCaptureControlBase::TryWaitEvent(5), 258);
    EXPECT_EQ(CZQCaptureControlBase::WaitEvent(5, 10), ETIMEDOUT);
    EXPECT_EQ(CZQCaptureControlBase::MultiWaitEvent(&handle, 1, 10), 0x103);
}

// Null arrays and negative counts must reach the driver as given. A check added in the library
// would break the single-call expectation below, even if it returned the same error.
TEST_F(EventCallTest, MultiWaitLeavesTheCountAndAddressToTheDriver) {
    uint64_t handle = 5;
    const uint64_t address = reinterpret_cast<uintptr_t>(&handle);
    const struct {
        uint64_t* events;
        int32_t count;
        int32_t waitTime;
        int status;  // the driver's answer, returned as it is
    } cases[] = {
        {nullptr, 2, 10, EFAULT},
        {&handle, -1, 10, EINVAL},
        {&handle, INT32_MIN, -1, EINVAL},
        {nullptr, 0, 10, 0},
    };
    for (const auto& c : cases) {
        host.ClearCalls();
        host.Script(kCodeMultiWaitEvent, c.status);
        EXPECT_EQ(CZQCaptureControlBase::MultiWaitEvent(c.events, c.count, c.waitTime), c.status) << c.count;
        ASSERT_EQ(host.Calls().size(), 1u) << c.count;
        // A null array travels as address 0, and the count keeps its sign, down to INT32_MIN.
        EXPECT_EQ(host.Calls()[0].payload,
                  Bytes(EventMultiWaitRequest{c.events == nullptr ? 0 : address, c.count, c.waitTime}))
            << c.count;
    }
}

// ---- enumeration -----------------------------------------------------------------

ZQCAP_CHANNEL_INFO InfoOf(int n) {
    // Zeroed first, because whole records are compared as bytes and the space behind the short
    // names must be predictable.
    ZQCAP_CHANNEL_INFO info{};
    std::snprintf(info.familyName, sizeof(info.familyName), "Orvik");
    std::snprintf(info.productName, sizeof(info.productName), "Card %d", n);
    // Two channels per board: n = 5 gives board 2, channel 1.
    info.boardIndex = static_cast<uint8_t>(n / 2);
    info.channelIndex = static_cast<uint8_t>(n % 2);
    return info;
}

ZQCAP_ORVIK_INFO FamilyOf(int n) {
    ZQCAP_ORVIK_INFO family;
    // The fill differs per channel and is not zero for the numbers used here, so n = 5 gives 0x45
    // throughout and cannot pass for an empty record.
    std::memset(family.bytes, 0x40 + n, sizeof(family.bytes));
    return family;
}

// Channels are told apart by path, with replies scripted per path, so each one answers with its
// own records.
class EnumerationTest : public ::testing::Test {
protected:
    // The order of these calls is the order in which the entries are expected in the list.
    void AddChannel(int n) {
        host.AddService(kZQChannelServiceClass, ChannelPath(n));
        host.ScriptFor(ChannelPath(n), kCodeGetChannelInfo, 0, Bytes(InfoOf(n)));
        host.ScriptFor(ChannelPath(n), kCodeGetFamilyInfo, 0, Bytes(FamilyOf(n)));
    }

    // Reads the list without a bounds check, so the count should be asserted first. Position and
    // channel number are separate arguments because a skipped service takes up no position.
    void ExpectEntry(int index, int n) {
        const ZQCAP_PCIE_DEVICE& entry = g_devices.pDevices[index];
        EXPECT_STREQ(entry.szDevicePath, ChannelPath(n).c_str()) << index;
        EXPECT_EQ(Bytes(entry.channelInfo), Bytes(InfoOf(n))) << index;
        EXPECT_EQ(Bytes(entry.familyInfo), Bytes(FamilyOf(n))) << index;
    }

    // Looks past the count: the block must be gone and the capacity back at 0, with no connection
    // or reference left behind.
    void ExpectEmptyListAndNothingHeld() {
        EXPECT_EQ(CZQCaptureControlBase::GetChannelCount(), 0);
        EXPECT_EQ(g_devices.nCapacity, 0);
        EXPECT_EQ(g_devices.pDevices, nullptr);
        EXPECT_EQ(host.OpenConnections(), 0u);
        EXPECT_EQ(host.OutstandingReferences(), 0);
    }

    RecordingPlatform platform;
    RecordingDriverHost& host = platform.Host();
};

TEST_F(EnumerationTest, NoDriverGivesAnEmptyList) {
    // Finding no channels is a success with an empty list. Only a failing query, as below, makes
    // EnumDevice return false.
    EXPECT_TRUE(CZQCaptureControlBase::EnumDevice());
    ExpectEmptyListAndNothingHeld();
    host.FailMatching(kZQChannelServiceClass, EIO);
    EXPECT_FALSE(CZQCaptureControlBase::EnumDevice());
}

TEST_F(EnumerationTest, SeventeenChannelsGrowTheBlockFrom16To32KeepingTheFirst16) {
    // Seventeen is one more than the first block holds. Channel 16, on board 8, is the first entry
    // written after the growth.
    for (int n = 0; n < 17; ++n) AddChannel(n);
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    EXPECT_EQ(CZQCaptureControlBase::GetChannelCount(), 17);
    EXPECT_EQ(g_devices.nCapacity, 32);
    for (int n = 0; n < 17; ++n) ExpectEntry(n, n);
    EXPECT_EQ(host.OpenConnections(), 0u);  // enumeration connections are short-lived
    EXPECT_EQ(host.OutstandingReferences(), 0);

    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());  // rebuilt from nothing
    // Appending to the old list would give 34 here.
    EXPECT_EQ(CZQCaptureControlBase::GetChannelCount(), 17);
}

TEST_F(EnumerationTest, ServiceWhosePathCannotBeReadIsSkipped) {
    AddChannel(0);
    // Placed between two good channels to show that the walk goes on after it and leaves no gap in
    // the list.
    host.AddUnreadableService(kZQChannelServiceClass);
    AddChannel(1);
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    ASSERT_EQ(CZQCaptureControlBase::GetChannelCount(), 2);
    ExpectEntry(0, 0);
    ExpectEntry(1, 1);
    EXPECT_EQ(host.OutstandingReferences(), 0);
}

// Each case on a platform of its own.
TEST(EnumerationFailureTest, ChannelThatCannotBeOpenedOrReadEmptiesTheList) {
    // Both failures hit the middle channel of three, so one entry has already been collected when
    // things go wrong and must be discarded.
    const std::function<void(RecordingDriverHost&)> failures[] = {
        [](RecordingDriverHost& h) { h.FailOpen(ChannelPath(1)); },
        [](RecordingDriverHost& h) { h.ScriptFor(ChannelPath(1), kCodeGetChannelInfo, EIO, Bytes(InfoOf(9))); },
    };
    for (const auto& fail : failures) {
        // A new platform per round keeps the failure set up for one case from reaching the next.
        RecordingPlatform fresh;
        for (int n = 0; n < 3; ++n) {
            fresh.Host().AddService(kZQChannelServiceClass, ChannelPath(n));
            fresh.Host().ScriptFor(ChannelPath(n), kCodeGetChannelInfo, 0, Bytes(InfoOf(n)));
        }
        // Applied after the normal replies, so that the failing script replaces the good one for
        // channel 1.
        fail(fresh.Host());
        EXPECT_FALSE(CZQCaptureControlBase::EnumDevice());
        EXPECT_EQ(CZQCaptureControlBase::GetChannelCount(), 0);
        EXPECT_EQ(g_devices.pDevices, nullptr);
        EXPECT_EQ(fresh.Host().OpenConnections(), 0u);
        EXPECT_EQ(fresh.Host().OutstandingReferences(), 0);
    }
}

TEST_F(EnumerationTest, FamilyInformationFailureIsToleratedWithZeroFamilyInfo) {
    AddChannel(0);
    // Replaces the good reply that AddChannel had set for the same path and code.
    host.ScriptFor(ChannelPath(0), kCodeGetFamilyInfo, EIO, Bytes(FamilyOf(5)));  // garbage written, then fails
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());
    ASSERT_EQ(CZQCaptureControlBase::GetChannelCount(), 1);
    EXPECT_EQ(Bytes(g_devices.pDevices[0].channelInfo), Bytes(InfoOf(0)));
    EXPECT_EQ(Bytes(g_devices.pDevices[0].familyInfo), Bytes(ZQCAP_ORVIK_INFO{}));
}

TEST_F(EnumerationTest, IndexQueriesCopyTheEntryAndRefuseBadIndicesUntouched) {
    AddChannel(0);
    AddChannel(1);
    ASSERT_TRUE(CZQCaptureControlBase::EnumDevice());

    char path[ZQ_DEVICE_PATH_SIZE];
    // Filling the buffer makes any byte written beyond the path visible.
    std::memset(path, 'x', sizeof(path));
    ZQCAP_CHANNEL_INFO info;
    ZQCAP_ORVIK_INFO family;
    EXPECT_EQ(CZQCaptureControlBase::GetDevicePath(1, path), ZQ_RESULT_OK);
    EXPECT_STREQ(path, ChannelPath(1).c_str());
    // For a path of length L the terminator sits at index L, so L + 1 is the first byte that must
    // stay untouched.
    EXPECT_EQ(path[ChannelPath(1).size() + 1], 'x');  // the path and its terminator only
    EXPECT_EQ(CZQCaptureControlBase::GetChannelInfoByIndex(1, &info), ZQ_RESULT_OK);
    EXPECT_EQ(Bytes(info), Bytes(InfoOf(1)));
    EXPECT_EQ(CZQCaptureControlBase::GetFamilyInfoByIndex(1, &family), ZQ_RESULT_OK);
    EXPECT_EQ(Bytes(family), Bytes(FamilyOf(1)));

    std::memset(path, 'x', sizeof(path));
    std::memset(&info, 0x5A, sizeof(info));
    std::memset(&family, 0x5A, sizeof(family));
    const auto untouchedInfo = Bytes(info);
    const auto untouchedFamily = Bytes(family);
    // With two entries, 2 is the first index past the end. The negative values must be refused as
    // well, not used as offsets.
    for (int32_t index : {-1, 2, INT_MIN, INT_MAX}) {
        EXPECT_EQ(CZQCaptureControlBase::GetDevicePath(index, path), ZQ_RESULT_BAD_ARGUMENT) << index;
        EXPECT_EQ(CZQCaptureControlBase::GetChannelInfoByIndex(index, &info), ZQ_RESULT_BAD_ARGUMENT) << index;
        EXPECT_EQ(CZQCaptureControlBase::GetFamilyInfoByIndex(index, &family), ZQ_RESULT_BAD_ARGUMENT) << index;
    }
    EXPECT_EQ(path[0], 'x');
    EXPECT_EQ(Bytes(info), untouchedInfo);
    EXPECT_EQ(Bytes(family), untouchedFamily);

    // Index 0 is valid, so the null pointer alone is the reason for refusal.
    EXPECT_EQ(CZQCaptureControlBase::GetDevicePath(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(CZQCaptureControlBase::GetChannelInfoByIndex(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(CZQCaptureControlBase::GetFamilyInfoByIndex(0, nullptr), ZQ_RESULT_BAD_ARGUMENT);
}

}  // namespace
}  // namespace zq::testing
