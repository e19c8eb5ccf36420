// The sysfs + ioctl driver host against a driver emulated by umockdev.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PlatformFactories.h"
#include "ZQCaptureDevice.h"
#include "ZQControlCodes.h"
#include "ZQDriverRequests.h"
#include "fake_pcie_driver.h"

namespace zq {
namespace {

using testing::CallContext;
using testing::FakePcieDriver;
using testing::kChannelClass;
using testing::kEventClass;

// Tests a DriverHost end to end: finding services by class or by path, opening them, passing calls
// to the driver and closing again. The fixture fills an emulated device tree before each test
// body; the tests script the fake driver's answers per node and call code, then read back the
// calls it recorded. Two kinds of handle are in play: a service is a reference that the caller
// releases, and a connection comes from opening a service and is closed on its own. Zero means no
// handle for both.
constexpr const char* kCardA = "/devices/pci0000:00/0000:00:1c.0/0000:03:00.0";
constexpr const char* kCardB = "/devices/pci0000:00/0000:00:1c.4/0000:05:00.0";

// Turns a failed read into a marker no real path equals, so a comparison fails with a readable
// message instead of stopping the test.
std::string PathOf(DriverHost& host, DriverService service) {
    char path[kDriverPathSize] = {};
    if (host.GetPath(service, path) != 0) return "<no path>";
    return path;
}

// Descriptors open on emulated nodes: umockdev backs a node record without
// contents with a pseudo-terminal (its own sockets and eventfds come and go on
// its worker thread, so a plain descriptor count is not stable).
std::set<int> NodeDescriptors() {
    std::set<int> descriptors;
    // The listing also holds the iterator's own descriptor and perhaps a terminal on stdout, so
    // callers compare against a set taken earlier rather than against zero.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may close between the listing and this read; the error code form skips such
        // an entry instead of throwing.
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("/dev/pts/")) descriptors.insert(std::stoi(entry.path().filename().string()));
    }
    return descriptors;
}

ZQCAP_CHANNEL_INFO SampleChannelInfo() {
    ZQCAP_CHANNEL_INFO info{};
    // Rising values, 0x10, 0x11 and so on, make a shifted or partial copy show up in a byte
    // comparison.
    for (size_t i = 0; i < sizeof(info.headerBytes); ++i) info.headerBytes[i] = static_cast<uint8_t>(0x10 + i);
    std::strcpy(info.familyName, "Orvik");
    std::strcpy(info.productName, "Orvik Quad HDMI 4K");
    std::strcpy(info.serialNumber, "B312-0042");
    info.boardIndex = 1;
    info.channelIndex = 2;
    return info;
}

// Copies the object's raw bytes into a vector, so whole structures can be compared and printed by
// gtest.
std::vector<uint8_t> BytesOf(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return {bytes, bytes + size};
}

class LinuxDriverHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps gtest from running the test body, so nothing is tested
        // outside the emulated tree.
        ASSERT_TRUE(driver_.InMockEnvironment()) << "run this test under umockdev-wrapper";
        // Created in an order that readdir does not turn into natural order.
        channel10_ = driver_.AddService(kCardA, kChannelClass, "channel10", 10);
        // Putting channel2 on the second card defeats two wrong orders: sorting by name gives 0,
        // 10, 2, and so does sorting by full path, since card A sorts before card B.
        channel2_ = driver_.AddService(kCardB, kChannelClass, "channel2", 2);
        channel0_ = driver_.AddService(kCardA, kChannelClass, "channel0", 0);
        // A service of another class, which must stay out of the channel listings.
        event_ = driver_.AddService("/devices/virtual", kEventClass, "event0", 100);
    }

    // The one service whose path is `path`, as a fresh reference.
    DriverService Service(const std::string& path) {
        DriverService service = host_->ServiceFromPath(path.c_str());
        // EXPECT rather than ASSERT, because gtest's fatal checks can only be used in functions
        // that return void.
        EXPECT_NE(service, 0u) << path;
        return service;
    }

    DriverConnection Connect(const std::string& path) {
        DriverService service = Service(path);
        DriverConnection connection = 0;
        EXPECT_EQ(host_->Open(service, &connection), 0) << path;
        // The reference goes back as soon as Open returns, so every test using this helper also
        // relies on a connection outliving the service reference it came from. The caller closes
        // the connection.
        host_->Release(service);
        EXPECT_NE(connection, 0u);
        return connection;
    }

    // Counts over all nodes, so zero proves that no call with this code reached the driver at all.
    size_t CallsWithCode(uint32_t code) const {
        size_t count = 0;
        for (const auto& call : driver_.Calls()) count += call.code == code ? 1 : 0;
        return count;
    }

    // Declared first so that it outlives the host and its descriptors.
    FakePcieDriver driver_;
    // Made before SetUp adds any service, so the tests need a host that reads the tree when asked,
    // not when created.
    std::unique_ptr<DriverHost> host_ = MakeLinuxDriverHost();
    std::string channel0_, channel2_, channel10_, event_;
};

TEST_F(LinuxDriverHostTest, ListsServicesInNaturalOrderWithCanonicalPaths) {
    std::vector<DriverService> services;
    ASSERT_EQ(host_->GetMatchingServices(kChannelClass, &services), 0);
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(PathOf(*host_, services[0]), channel0_);
    EXPECT_EQ(PathOf(*host_, services[1]), channel2_);
    EXPECT_EQ(PathOf(*host_, services[2]), channel10_);
    // The other checks compare the host with what the fake returned; this literal pins the form
    // itself: /sys, the card's path, the class, then the name.
    EXPECT_EQ(channel2_, "/sys/devices/pci0000:00/0000:00:1c.4/0000:05:00.0/com_tervane_OrvikDriver/channel2");
    for (DriverService service : services) EXPECT_NE(service, 0u);
    EXPECT_NE(services[0], services[1]);
    for (DriverService service : services) host_->Release(service);

    std::vector<DriverService> events;
    ASSERT_EQ(host_->GetMatchingServices(kEventClass, &events), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(PathOf(*host_, events[0]), event_);
    host_->Release(events[0]);
}

TEST_F(LinuxDriverHostTest, MissingClassHasNoServices) {
    // The stale entries show that the list is emptied even when nothing matches. An absent class
    // counts as success with no services, not as an error.
    std::vector<DriverService> services = {7, 8};
    EXPECT_EQ(host_->GetMatchingServices("com_tervane_NoSuchDriver", &services), 0);
    EXPECT_TRUE(services.empty());
    // Appended to /sys/class this leads back to /sys/class, which exists, so the error has to come
    // from refusing the name.
    EXPECT_NE(host_->GetMatchingServices("../class", &services), 0);
    EXPECT_NE(host_->GetMatchingServices(nullptr, &services), 0);
}

TEST_F(LinuxDriverHostTest, ReleasedServiceHasNoPathAndCannotBeOpened) {
    DriverService service = Service(channel2_);
    host_->Release(service);
    char path[kDriverPathSize] = {};
    // A handle stops working once its last reference is released, and zero is refused in the same
    // way.
    EXPECT_NE(host_->GetPath(service, path), 0);
    EXPECT_NE(host_->GetPath(0, path), 0);
    DriverConnection connection = 0;
    EXPECT_NE(host_->Open(service, &connection), 0);
    EXPECT_EQ(connection, 0u);
}

TEST_F(LinuxDriverHostTest, ServiceFromPathFindsExactlyTheCanonicalPath) {
    for (const auto& path : {channel0_, channel2_, channel10_, event_}) {
        DriverService service = Service(path);
        EXPECT_EQ(PathOf(*host_, service), path);
        host_->Release(service);
    }

    // Near misses of a real path: one character more or less, a trailing slash, a link to the same
    // directory, a relative spelling. A match must be exact, not by prefix or by where the path
    // leads.
    const std::string notServices[] = {
        channel2_ + "x",
        channel2_ + "/",
        channel2_.substr(0, channel2_.size() - 1),
        channel10_.substr(0, channel10_.size() - 1),  // channel1, which does not exist
        "/sys/class/com_tervane_OrvikDriver/channel2",  // the class link, not the canonical path
        "sys/devices/pci0000:00/0000:00:1c.4/0000:05:00.0/com_tervane_OrvikDriver/channel2",
        "1133#4660#1#3#5",
        "",
    };
    for (const auto& path : notServices) EXPECT_EQ(host_->ServiceFromPath(path.c_str()), 0u) << path;
    EXPECT_EQ(host_->ServiceFromPath(nullptr), 0u);

    // No terminator anywhere in the buffer: the host has to stop looking at kDriverPathSize bytes
    // and report no service.
    char unterminated[kDriverPathSize];
    std::memset(unterminated, 'a', sizeof(unterminated));
    EXPECT_EQ(host_->ServiceFromPath(unterminated), 0u);
}

TEST_F(LinuxDriverHostTest, ServiceFromPathRefusesDirectoriesOutsideSysfs) {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/zq-not-sysfs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The directory looks like a service with a device name, so only its location can be the
    // ground for refusal. The temporary stream closes at the end of the statement, which puts the
    // text on disk before the lookup.
    std::ofstream(std::string(dir) + "/uevent") << "DEVNAME=orvik/channel2\n";
    EXPECT_EQ(host_->ServiceFromPath(dir), 0u);
    std::filesystem::remove_all(dir);
}

// The bound is the 512-byte path buffer: 511 characters and the terminator.
TEST_F(LinuxDriverHostTest, PathsLongerThan511CharactersCannotBeRead) {
    // "/sys" + parent + "/com_tervane_OrvikDriver/channel3" comes to 511 characters.
    const std::string parent = std::string("/devices/pci0000:00/") + std::string(200, 'a') + "/" + std::string(253, 'b');
    // The lengths add up as 4 + 20 + 200 + 1 + 253 + 24 + 9 = 511. The filler is split over two
    // directories because a Linux file name holds at most 255 bytes.
    const std::string fits = driver_.AddService(parent, kChannelClass, "channel3", 3);
    const std::string tooLong = driver_.AddService(parent, kChannelClass, "channel31", 31);
    ASSERT_EQ(fits.size(), 511u);
    ASSERT_EQ(tooLong.size(), 512u);

    std::vector<DriverService> services;
    ASSERT_EQ(host_->GetMatchingServices(kChannelClass, &services), 0);
    // A service whose path is too long is still listed, in its numeric place; only reading its
    // path fails. Hence index 2 is channel3 and index 4 is channel31.
    ASSERT_EQ(services.size(), 5u);  // channel0, 2, 3, 10, 31
    char path[kDriverPathSize];
    ASSERT_EQ(host_->GetPath(services[2], path), 0);
    EXPECT_EQ(path, fits);
    std::memset(path, 0x5A, sizeof(path));
    EXPECT_NE(host_->GetPath(services[4], path), 0);
    EXPECT_EQ(path[0], 0x5A) << "a failed read leaves the buffer alone";
    for (DriverService service : services) host_->Release(service);

    EXPECT_EQ(host_->ServiceFromPath(tooLong.c_str()), 0u);
}

TEST_F(LinuxDriverHostTest, UnresolvableEntryHasNoPath) {
    // A class link whose target has gone, as after a half-finished unplug.
    const std::string link = driver_.RealSysDir() + "/class/" + kChannelClass + "/channel7";
    // The target is relative to the link's own directory, so two steps up reach the sysfs root.
    // symlink does not check that the target exists.
    ASSERT_EQ(::symlink("../../devices/pci0000:00/gone/channel7", link.c_str()), 0) << std::strerror(errno);

    std::vector<DriverService> services;
    ASSERT_EQ(host_->GetMatchingServices(kChannelClass, &services), 0);
    ASSERT_EQ(services.size(), 4u);
    char path[kDriverPathSize];
    // Number 7 sorts between 2 and 10, so the dead link is at index 2. It keeps its place in the
    // list, and its neighbour's path stays readable.
    EXPECT_EQ(host_->GetPath(services[2], path), ENOENT);
    EXPECT_EQ(PathOf(*host_, services[3]), channel10_);
    for (DriverService service : services) host_->Release(service);
}

TEST_F(LinuxDriverHostTest, OpenNeedsADeviceName) {
    const std::string bare = driver_.AddServiceWithoutNode(kCardB, kChannelClass, "channel5");
    DriverService service = Service(bare);
    DriverConnection connection = 0;
    // The service is found by path without a device node; the missing name matters only when it is
    // opened.
    EXPECT_EQ(host_->Open(service, &connection), ENOENT);
    EXPECT_EQ(connection, 0u);
    host_->Release(service);
}

TEST_F(LinuxDriverHostTest, OutCallReplyLandsInCallersBuffer) {
    const ZQCAP_CHANNEL_INFO reply = SampleChannelInfo();
    driver_.Reply("channel2", pcie::kCodeGetChannelInfo, BytesOf(&reply, sizeof(reply)));
    DriverConnection connection = Connect(channel2_);

    ZQCAP_CHANNEL_INFO info;
    // A known fill serves twice: bytes the reply failed to cover would stay 0xAB, and the same
    // value identifies what the driver was sent.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(host_->Call(connection, pcie::kCodeGetChannelInfo, &info, sizeof(info)), 0);
    EXPECT_EQ(BytesOf(&info, sizeof(info)), BytesOf(&reply, sizeof(reply)));

    const auto calls = driver_.Calls();
    // Exactly one recorded call also shows that opening the node sent none of its own.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].devnode, "/dev/orvik/channel2");
    EXPECT_EQ(calls[0].code, 0x40E05806u);
    EXPECT_EQ(calls[0].input, std::vector<uint8_t>(224, 0xAB)) << "out codes send the buffer as it is";
    host_->Close(connection);
}

TEST_F(LinuxDriverHostTest, InOutCallSendsRequestAndReceivesReply) {
    std::vector<uint8_t> edid(256);
    // Since 7 is odd, the 256 entries take each byte value once, for example 37 * 7 = 259 gives 3,
    // so misplaced bytes are noticed.
    for (size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<uint8_t>(i * 7);
    // Plays a driver that fills a buffer the request points to. It checks the capacity first,
    // writes through the address held in the payload, then changes count from capacity to bytes
    // written, here 512 to 256.
    driver_.Answer("channel0", pcie::kCodeGetEDID, [&edid](CallContext& call) {
        pcie::ArrayRequest request;
        std::memcpy(&request, call.payload.data(), sizeof(request));
        if (request.count < edid.size()) return ENOSPC;
        if (!call.WriteThrough(offsetof(pcie::ArrayRequest, address), edid.data(), edid.size())) return EFAULT;
        request.count = static_cast<uint32_t>(edid.size());
        std::memcpy(call.payload.data(), &request, sizeof(request));
        return 0;
    });
    DriverConnection connection = Connect(channel0_);

    std::vector<uint8_t> buffer(512, 0);
    pcie::ArrayRequest request{static_cast<uint32_t>(buffer.size()), reinterpret_cast<uint64_t>(buffer.data())};
    ASSERT_EQ(host_->Call(connection, pcie::kCodeGetEDID, &request, sizeof(request)), 0);
    EXPECT_EQ(request.count, 256u);
    // The braces make a copy, so the comparison binds no reference to the structure's field
    // itself.
    EXPECT_EQ(uint64_t{request.address}, reinterpret_cast<uint64_t>(buffer.data()));
    EXPECT_TRUE(std::equal(edid.begin(), edid.end(), buffer.begin()));
    EXPECT_EQ(buffer[256], 0) << "the driver wrote past its reply";

    const auto calls = driver_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    pcie::ArrayRequest seen;
    ASSERT_EQ(calls[0].input.size(), sizeof(seen));
    // The record holds the payload as it was sent, so count is still the capacity of 512, not the
    // 256 that came back.
    std::memcpy(&seen, calls[0].input.data(), sizeof(seen));
    EXPECT_EQ(seen.count, 512u);
    EXPECT_EQ(uint64_t{seen.address}, reinterpret_cast<uint64_t>(buffer.data()));

    request.count = 16;  // too small: the driver refuses and nothing comes back
    EXPECT_EQ(host_->Call(connection, pcie::kCodeGetEDID, &request, sizeof(request)), ENOSPC);
    EXPECT_EQ(request.count, 16u);
    host_->Close(connection);
}

TEST_F(LinuxDriverHostTest, InCallsAndPayloadlessCallsReachTheDriver) {
    // Both codes need an answer, even an empty one, because the fake returns ENOTTY for codes it
    // has no answer for.
    driver_.Answer("channel10", pcie::kCodeSetVideoInputSource, [](CallContext&) { return 0; });
    driver_.Answer("channel10", pcie::kCodeStopVideoCapture, [](CallContext&) { return 0; });
    DriverConnection connection = Connect(channel10_);

    uint32_t source = 0x00020003;
    ASSERT_EQ(host_->Call(connection, pcie::kCodeSetVideoInputSource, &source, sizeof(source)), 0);
    EXPECT_EQ(host_->Call(connection, pcie::kCodeStopVideoCapture, nullptr, 0), 0);

    const auto calls = driver_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 0x80045831u);
    EXPECT_EQ(calls[0].input, BytesOf(&source, sizeof(source)));
    EXPECT_EQ(calls[1].code, 0x20005824u);
    EXPECT_TRUE(calls[1].input.empty());
    host_->Close(connection);
}

TEST_F(LinuxDriverHostTest, FailingCallReturnsTheDriversErrno) {
    const int errors[] = {EIO, ENODEV, ETIMEDOUT, EPERM};
    DriverConnection connection = Connect(channel2_);
    for (int error : errors) {
        driver_.Answer("channel2", pcie::kCodeGetVideoSignalStatus, [error](CallContext& call) {
            // The driver dirties the payload before failing; status must stay zero all the same,
            // as a reply is copied back only on success.
            std::fill(call.payload.begin(), call.payload.end(), 0xEE);
            return error;
        });
        ZQCAP_VIDEO_SIGNAL_STATUS status{};
        EXPECT_EQ(host_->Call(connection, pcie::kCodeGetVideoSignalStatus, &status, sizeof(status)), error);
        EXPECT_EQ(BytesOf(&status, sizeof(status)), std::vector<uint8_t>(sizeof(status), 0));
    }
    uint32_t temperature = 0;  // a code this driver does not answer
    EXPECT_EQ(host_->Call(connection, pcie::kCodeGetTemperature, &temperature, sizeof(temperature)), ENOTTY);
    host_->Close(connection);
}

TEST_F(LinuxDriverHostTest, BadConnectionsAndSizesFailWithoutASystemCall) {
    DriverConnection connection = Connect(channel2_);
    ZQCAP_CHANNEL_INFO info{};
    EXPECT_EQ(host_->Call(0, pcie::kCodeGetChannelInfo, &info, sizeof(info)), EBADF);
    // Only one connection is open, so this number belongs to none. The size has to match the code
    // exactly, too: one byte short gives EINVAL.
    EXPECT_EQ(host_->Call(connection + 100, pcie::kCodeGetChannelInfo, &info, sizeof(info)), EBADF);
    EXPECT_EQ(host_->Call(connection, pcie::kCodeGetChannelInfo, &info, sizeof(info) - 1), EINVAL);
    EXPECT_EQ(host_->Call(connection, pcie::kCodeGetChannelInfo, nullptr, sizeof(info)), EFAULT);
    host_->Close(connection);
    EXPECT_EQ(host_->Call(connection, pcie::kCodeGetChannelInfo, &info, sizeof(info)), EBADF);
    EXPECT_EQ(CallsWithCode(pcie::kCodeGetChannelInfo), 0u);
}

TEST_F(LinuxDriverHostTest, ConnectionsAreIndependentAndOwnTheirDescriptors) {
    const ZQCAP_CHANNEL_INFO reply = SampleChannelInfo();
    driver_.Reply("channel0", pcie::kCodeGetChannelInfo, BytesOf(&reply, sizeof(reply)));
    const std::set<int> before = NodeDescriptors();

    DriverConnection first = Connect(channel0_);
    DriverConnection second = Connect(channel0_);
    EXPECT_NE(first, second);
    const std::set<int> bothOpen = NodeDescriptors();
    ASSERT_EQ(bothOpen.size(), before.size() + 2);
    for (int fd : bothOpen) {
        if (!before.contains(fd)) {
            // Close-on-exec keeps a program started by this process from inheriting the open node.
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
        }
    }
    host_->Close(first);
    EXPECT_EQ(NodeDescriptors().size(), before.size() + 1);

    ZQCAP_CHANNEL_INFO info{};
    EXPECT_EQ(host_->Call(second, pcie::kCodeGetChannelInfo, &info, sizeof(info)), 0);
    EXPECT_EQ(info.channelIndex, 2);
    host_->Close(second);
    // Compares the sets, not just their sizes, so the very descriptors that were opened must be
    // gone.
    EXPECT_EQ(NodeDescriptors(), before);
}

}  // namespace
}  // namespace zq
