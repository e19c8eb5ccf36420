/*
 * Checks how the host presents its cards: finding services by class or path, the references those
 * lookups hand out, the identity read over a channel, and the status of malformed calls. A lookup
 * yields a service reference that the caller releases, and a service is opened into the connection
 * that carries the calls. The last tests unplug a card or inject failures and check that the
 * effect stays within the intended card, code or channel and ends when it should.
 */
#include <cstring>
#include <set>
#include <string>

#include "virtual_driver_fixture.h"

namespace zq::testing {
namespace {

// Releases each reference once its path is copied out, so repeated lookups leave none behind. It
// also expects the lookup to succeed, even for a class that matches nothing.
std::vector<std::string> Paths(DriverHost& host, const char* className) {
    std::vector<DriverService> services;
    EXPECT_EQ(host.GetMatchingServices(className, &services), 0);
    std::vector<std::string> paths;
    for (DriverService service : services) {
        char path[kDriverPathSize];
        EXPECT_EQ(host.GetPath(service, path), 0);
        paths.emplace_back(path);
        host.Release(service);
    }
    return paths;
}

class RegistryTest : public VirtualDriverTest {
protected:
    // Two two-channel cards and a single-channel one: channel indexes 0 and 1 are on card 0, 2 and
    // 3 on card 1, and 4 on card 2.
    RegistryTest() : VirtualDriverTest(2, 1) {}
};

TEST_F(RegistryTest, ServicesComeOrvikFirstWithStablePaths) {
    const std::vector<std::string> expected = {
        "/sys/devices/virtual/zq-pcie/card0/channel0", "/sys/devices/virtual/zq-pcie/card0/channel1",
        "/sys/devices/virtual/zq-pcie/card1/channel0", "/sys/devices/virtual/zq-pcie/card1/channel1",
        "/sys/devices/virtual/zq-pcie/card2/channel0"};
    EXPECT_EQ(Paths(host_, kZQChannelServiceClass), expected);
    // The second lookup must give the same paths in the same order, although its service
    // references are new.
    EXPECT_EQ(Paths(host_, kZQChannelServiceClass), expected);
    EXPECT_EQ(Paths(host_, kZQEventServiceClass), std::vector<std::string>{VirtualDriverHost::kEventServicePath});
    EXPECT_TRUE(Paths(host_, "com_other_Driver").empty());
}

TEST_F(RegistryTest, EveryLookupGivesAFreshReference) {
    std::vector<DriverService> first, second;
    ASSERT_EQ(host_.GetMatchingServices(kZQChannelServiceClass, &first), 0);
    ASSERT_EQ(host_.GetMatchingServices(kZQChannelServiceClass, &second), 0);
    std::set<DriverService> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    // The set drops duplicates, so the five services looked up twice give ten entries only if no
    // reference was handed out again.
    EXPECT_EQ(all.size(), first.size() + second.size());

    host_.Release(first[0]);
    char path[kDriverPathSize];
    EXPECT_NE(host_.GetPath(first[0], path), 0);
    // Both references name the same service, yet releasing one invalidates that one alone.
    EXPECT_EQ(host_.GetPath(second[0], path), 0);
}

TEST_F(RegistryTest, ServiceFromPathMatchesTheWholePath) {
    const std::string path = host_.ChannelPath(1);
    const DriverService a = host_.ServiceFromPath(path.c_str());
    const DriverService b = host_.ServiceFromPath(path.c_str());
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    // One character too many and one too few must both fail, which rules out prefix matching in
    // either direction. Failure is reported as service 0.
    EXPECT_EQ(host_.ServiceFromPath((path + "x").c_str()), 0u);
    EXPECT_EQ(host_.ServiceFromPath(path.substr(0, path.size() - 1).c_str()), 0u);
    EXPECT_EQ(host_.ServiceFromPath(nullptr), 0u);
}

TEST_F(RegistryTest, ChannelIdentityNamesFamilyBoardAndChannel) {
    struct Expected {
        const char* family;
        uint8_t board;
        uint8_t channel;
    };
    const Expected expected[] = {{"Orvik", 0, 0}, {"Orvik", 0, 1}, {"Orvik", 1, 0}, {"Orvik", 1, 1}, {"Sudra", 2, 0}};
    std::vector<std::string> serials;
    for (size_t i = 0; i < std::size(expected); ++i) {
        ZQCAP_CHANNEL_INFO info;
        // Filling the record with a non-zero pattern exposes a field the driver leaves unwritten
        // or a string it does not terminate.
        std::memset(&info, 0xAA, sizeof info);
        ASSERT_EQ(Call(Channel(i), kCodeGetChannelInfo, &info), 0);
        EXPECT_STREQ(info.familyName, expected[i].family);
        EXPECT_EQ(info.boardIndex, expected[i].board);
        EXPECT_EQ(info.channelIndex, expected[i].channel);
        // strnlen keeps the read inside the field even if the terminator is missing.
        EXPECT_EQ(strnlen(info.serialNumber, sizeof info.serialNumber), 13u);
        serials.emplace_back(info.serialNumber);
    }
    EXPECT_EQ(serials[0], serials[1]);  // one card, one serial
    EXPECT_EQ(serials[2], serials[3]);
    // Five channels with three distinct serials: together with the pairs above, each card has its
    // own.
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 3u);
}

TEST(VirtualDriverNoCards, StillOffersTheEventService) {
    VirtualDriverHost host(0, 0);
    EXPECT_TRUE(Paths(host, kZQChannelServiceClass).empty());
    EXPECT_EQ(Paths(host, kZQEventServiceClass).size(), 1u);
}

TEST_F(RegistryTest, CallConventionErrors) {
    const DriverConnection channel = Channel(0);
    const DriverConnection closed = Channel(1);
    host_.Close(closed);
    ZQCAP_CHANNEL_INFO info{};
    uint64_t handle = 0;
    struct Case {
        const char* what;
        DriverConnection connection;
        uint32_t code;
        void* payload;
        size_t size;
        int status;
    };
    // Each case departs from a valid call in one respect, so its status points at one check. Codes
    // have to suit the kind of connection as well: an event code on a channel is refused with
    // ENOTTY just like an unknown one.
    const Case cases[] = {
        {"connection 0", 0, kCodeGetChannelInfo, &info, sizeof info, EBADF},
        {"closed connection", closed, kCodeGetChannelInfo, &info, sizeof info, EBADF},
        {"unknown connection", 9999, kCodeGetChannelInfo, &info, sizeof info, EBADF},
        {"unknown code", channel, 0x40E05805u, &info, sizeof info, ENOTTY},
        {"size below the code's", channel, kCodeGetChannelInfo, &info, sizeof info - 1, EINVAL},
        {"size above the code's", channel, kCodeGetChannelInfo, &info, sizeof info + 1, EINVAL},
        {"null payload", channel, kCodeGetChannelInfo, nullptr, sizeof info, EFAULT},
        {"event code on a channel", channel, kCodeCreateEvent, &handle, sizeof handle, ENOTTY},
        {"channel code on the event service", Events(), kCodeGetChannelInfo, &info, sizeof info, ENOTTY},
    };
    for (const auto& c : cases) EXPECT_EQ(host_.Call(c.connection, c.code, c.payload, c.size), c.status) << c.what;
    // The unaltered call still succeeds, so the errors above come from the altered argument and
    // leave the connection usable.
    EXPECT_EQ(host_.Call(channel, kCodeGetChannelInfo, &info, sizeof info), 0);
}

TEST_F(RegistryTest, ReplyIsWrittenOnlyOnSuccess) {
    const DriverConnection channel = Channel(0);
    InfoFrameRequest request;
    // A recognisable pattern in the whole record lets the memcmp below catch a single byte written
    // by the failed call; only the id is then set, to a value the driver refuses.
    std::memset(&request, 0x5A, sizeof request);
    request.id = 12;
    const InfoFrameRequest before = request;
    EXPECT_EQ(Call(channel, kCodeGetHDMIInfoFramePacket, &request), EINVAL);
    EXPECT_EQ(std::memcmp(&request, &before, sizeof request), 0);
}

TEST_F(RegistryTest, UnpluggedCardFailsItsConnectionsUntilReopened) {
    const DriverConnection onCard0 = Channel(0);
    // Index 2 is the first channel of the second card, which must not notice the unplugging.
    const DriverConnection onCard1 = Channel(2);
    host_.UnplugCard(0);
    ZQCAP_CHANNEL_INFO info{};
    EXPECT_EQ(Call(onCard0, kCodeGetChannelInfo, &info), ENODEV);
    EXPECT_EQ(Call(onCard1, kCodeGetChannelInfo, &info), 0);
    // Five channels less the two of the unplugged card.
    EXPECT_EQ(Paths(host_, kZQChannelServiceClass).size(), 3u);
    EXPECT_EQ(host_.ServiceFromPath(host_.ChannelPath(0).c_str()), 0u);

    host_.ReplugCard(0);
    EXPECT_EQ(Call(onCard0, kCodeGetChannelInfo, &info), ENODEV);  // the old connection stays dead
    // Only a connection opened after the replug reaches the card again.
    EXPECT_EQ(Call(Channel(0), kCodeGetChannelInfo, &info), 0);
    EXPECT_EQ(Paths(host_, kZQChannelServiceClass).size(), 5u);
}

TEST_F(RegistryTest, InjectedFailureHitsOnlyTheNextMatchingCall) {
    const DriverConnection channel = Channel(0);
    uint32_t temperature = 0;
    host_.FailNextCall(kCodeGetTemperature, EIO);
    ZQCAP_CHANNEL_INFO info{};
    // A call with another code passes through and leaves the injected failure waiting for the
    // temperature call.
    EXPECT_EQ(Call(channel, kCodeGetChannelInfo, &info), 0);
    EXPECT_EQ(Call(channel, kCodeGetTemperature, &temperature), EIO);
    EXPECT_EQ(Call(channel, kCodeGetTemperature, &temperature), 0);
    EXPECT_EQ(temperature, 450u);
}

TEST_F(RegistryTest, AFailingChannelFailsEveryCallOnItsConnectionsOnlyUntilCleared) {
    const DriverConnection failing = Channel(1);
    const DriverConnection other = Channel(0);
    ZQCAP_CHANNEL_INFO info{};
    // Unlike a one-time injected failure, this one lasts: it hits repeated calls and connections
    // opened later until status 0 clears it.
    ASSERT_EQ(host_.FailChannelCalls(1, ETIMEDOUT), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(failing, kCodeGetChannelInfo, &info), ETIMEDOUT);
    EXPECT_EQ(Call(Channel(1), kCodeGetChannelInfo, &info), ETIMEDOUT) << "a new connection too";
    EXPECT_EQ(Call(other, kCodeGetChannelInfo, &info), 0);
    CreateEvent();  // the event connection still answers (it checks)
    ASSERT_EQ(host_.FailChannelCalls(1, 0), 0);
    // The same connection recovers without being reopened, which an unplugged card's connection
    // does not.
    EXPECT_EQ(Call(failing, kCodeGetChannelInfo, &info), 0);
    // Index 99 is beyond the five channels, so the request itself is refused.
    EXPECT_EQ(host_.FailChannelCalls(99, EIO), EINVAL);
}

}  // namespace
}  // namespace zq::testing
