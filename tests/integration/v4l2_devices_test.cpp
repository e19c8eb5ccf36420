// The V4L2 device list and the sysfs USB walk against a /sys emulated by
// umockdev.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SysfsUsbDevices.h"
#include "V4L2Devices.h"
#include "fake_v4l2_device.h"

namespace zq {
namespace {

using testing::FakeNodeConfig;
using testing::FakeUsbDevice;
using testing::FakeV4L2Bed;

// Checks two listings built from an emulated /sys: V4L2 capture nodes with the IDs and names shown
// to users, and USB devices with location and serial. Each test adds devices to the bed, then
// calls the listing functions, which take no arguments and read the tree afresh. The USB location
// links both halves, as it is part of the ID of a capture node on a USB device.
constexpr const char* kRootHub = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kCamera = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
constexpr const char* kCameraInterface = "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0";

class SysfsListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bed_.InMockEnvironment()) << "run this test under umockdev-wrapper"; }

    FakeV4L2Bed bed_;
};

TEST_F(SysfsListTest, CaptureNodesInNumberOrderWithTheirIDs) {
    // Added in an order that neither readdir nor a name sort turns into N order.
    FakeNodeConfig card;
    card.parent = "/devices/pci0000:00/0000:00:1c.0/0000:03:00.0";
    card.name = "video10";
    card.minor = 10;
    card.card = "Orvik Quad HDMI";
    card.busInfo = "PCI:0000:03:00.0";
    card.uniqueId = "B3120042ABCDE 01";
    bed_.AddNode(card);

    bed_.AddUsbDevice({kCamera, 1, "3", "a1b2", "00c3", "PL0123456789"});
    bed_.AddPlainDevice(kCameraInterface, "usb");
    FakeNodeConfig camera;
    camera.parent = kCameraInterface;
    camera.name = "video0";
    camera.card = "Pellan HDMI 4K";
    camera.busInfo = "usb-0000:00:14.0-3";
    bed_.AddNode(camera);
    // Same interface, but its capabilities offer metadata instead of video, so it must not be
    // listed.
    FakeNodeConfig metadata = camera;
    metadata.name = "video1";
    metadata.minor = 1;
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    bed_.AddNode(metadata);

    FakeNodeConfig vivid;
    vivid.parent = "/devices/platform/vivid.0";
    vivid.name = "video2";
    vivid.minor = 2;
    vivid.card = "vivid";
    vivid.index = "0";
    bed_.AddNode(vivid);
    FakeNodeConfig multiPlanar = vivid;
    multiPlanar.name = "video3";
    multiPlanar.minor = 3;
    multiPlanar.deviceCaps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    bed_.AddNode(multiPlanar);
    // An empty unique ID counts as none, so the ID falls back to bus info and index.
    FakeNodeConfig emptyUniqueId = vivid;
    emptyUniqueId.name = "video4";
    emptyUniqueId.minor = 4;
    emptyUniqueId.index = "1";
    emptyUniqueId.uniqueId = "";
    bed_.AddNode(emptyUniqueId);

    const std::vector<MediaDevice> devices = ListV4L2CaptureDevices();
    // Six nodes were added; video1 and video3 drop out by their capabilities, leaving 0, 2, 4 and
    // 10 in numeric order.
    ASSERT_EQ(devices.size(), 4u);
    // Location 0x01300000 without its leading zero, then vendor a1b2 and product 00c3.
    EXPECT_EQ(devices[0].uniqueID, "0x1300000a1b200c3");
    EXPECT_EQ(devices[0].localizedName, "Pellan HDMI 4K");
    EXPECT_EQ(devices[1].uniqueID, "platform:vivid-000:0");
    EXPECT_EQ(devices[1].localizedName, "vivid");
    // The index after the last colon tells apart two nodes that share their bus info.
    EXPECT_EQ(devices[2].uniqueID, "platform:vivid-000:1");
    EXPECT_EQ(devices[3].uniqueID, "B3120042ABCDE 01");
    EXPECT_EQ(devices[3].localizedName, "Orvik Quad HDMI");

    const auto nodes = ListV4L2CaptureNodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].devnode, "/dev/video0");
    EXPECT_EQ(nodes[3].devnode, "/dev/video10");
}

TEST_F(SysfsListTest, CardWithoutTerminatorIsReadWithinItsField) {
    FakeNodeConfig node;
    node.parent = "/devices/platform/vivid.0";
    // The card field of v4l2_capability is 32 bytes, so this leaves no room for a terminator, and
    // reading on would run into the bus info. The 31 characters below do leave room for one.
    node.rawCard = std::vector<uint8_t>(32, 'C');
    node.busInfo = std::string(31, 'B');
    bed_.AddNode(node);

    const auto devices = ListV4L2CaptureDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].localizedName, std::string(32, 'C'));
    EXPECT_EQ(devices[0].uniqueID, std::string(31, 'B') + ":0");
}

TEST_F(SysfsListTest, UsbNodeWithoutLocationFallsBackToBusInfo) {
    const std::string hub = "/devices/pci0000:00/0000:00:14.0/usb2/2-1";
    const std::string device = hub + "/2-1.16";
    // Port 16 does not fit the single hex digit a location has per hub level, so no location can
    // be formed and the ID comes from bus info.
    bed_.AddUsbDevice({device, 2, "1.16", "a1b2", "00c3", "X"});
    FakeNodeConfig node;
    node.parent = device + "/2-1.16:1.0";
    node.busInfo = "usb-0000:00:14.0-1.16";
    bed_.AddNode(node);

    const auto devices = ListV4L2CaptureDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].uniqueID, "usb-0000:00:14.0-1.16:0");
}

TEST_F(SysfsListTest, UsbDevicesInNameOrderWithSerialsAndLocations) {
    bed_.AddUsbDevice({kRootHub, 1, "0", "1d6b", "0002", std::nullopt});
    bed_.AddUsbDevice({kCamera, 1, "3", "a1b2", "00c3", "PL01"});
    bed_.AddPlainDevice(kCameraInterface, "usb");
    bed_.AddUsbDevice({"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.4", 2, "1.4", "a1b2", "00c4", ""});
    bed_.AddUsbDevice({"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1.16", 2, "1.16", "a1b2", "00c5", "Z"});

    const std::vector<UsbRegistryDevice> devices = ListSysfsUsbDevices();
    // Plain name order here, unlike the numeric order of capture nodes: 2-1.16 precedes 2-1.4
    // because '1' sorts before '4'.
    ASSERT_EQ(devices.size(), 4u);  // 1-3, 2-1.16, 2-1.4, usb1; the interface is none
    EXPECT_EQ(devices[0].locationID, 0x01300000u);
    // Laid out as a USB string descriptor: total length, type 3, then UTF-16LE text. Four
    // characters give 2 + 4 * 2 = 10. An empty serial gives the two header bytes alone, and a
    // missing one gives no descriptor.
    EXPECT_EQ(devices[0].serialDescriptor, (std::vector<uint8_t>{10, 3, 'P', 0, 'L', 0, '0', 0, '1', 0}));
    EXPECT_EQ(devices[1].locationID, std::nullopt);
    EXPECT_EQ(devices[1].serialDescriptor, (std::vector<uint8_t>{4, 3, 'Z', 0}));
    // Bus 2 fills the top byte, then each port takes one hex digit: 1.4 becomes 0x02140000. The
    // root hub has no port digits.
    EXPECT_EQ(devices[2].locationID, 0x02140000u);
    EXPECT_EQ(devices[2].serialDescriptor, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(devices[3].locationID, 0x01000000u);
    EXPECT_EQ(devices[3].serialDescriptor, std::nullopt);
}

TEST_F(SysfsListTest, NothingListedOnAnEmptyTree) {
    EXPECT_TRUE(ListV4L2CaptureDevices().empty());
    EXPECT_TRUE(ListSysfsUsbDevices().empty());
}

}  // namespace
}  // namespace zq
