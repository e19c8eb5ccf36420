// The V4L2 pieces against vivid, a real V4L2 capture driver, in a guest
// kernel booted by scripts/vm-test. The guest loads vivid as two instances
// with a webcam (input 0) and an HDMI input (input 1) each: /dev/video0 with
// a scaler on vmalloc buffers, /dev/video1 without one on dma-contig buffers.
// Every test starts from a freshly loaded vivid, so what one test leaves in
// the driver (an input, a control, a disconnect) never reaches another.
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "V4L2Devices.h"
#include "VividGuest.h"

namespace {

using namespace vivid;

class Vivid : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ReloadVivid()) << "vivid could not be reloaded (a node still open?)"; }
};

std::string ReadAttribute(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string value;
    std::getline(in, value);
    return value;
}

std::string Text(const __u8* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), size));
}

TEST_F(Vivid, GuestHasTwoInstancesWithAWebcamAndAnHdmiInput) {
    struct Expected {
        const char* node;
        const char* sysfsName;
        const char* busInfo;
    };
    for (const Expected& e : {Expected{kScalerNode, "video0", "platform:vivid-000"},
                              Expected{kPlainNode, "video1", "platform:vivid-001"}}) {
        SCOPED_TRACE(e.node);
        const std::filesystem::path sysfs = std::filesystem::path("/sys/class/video4linux") / e.sysfsName;
        ASSERT_TRUE(std::filesystem::exists(sysfs));
        EXPECT_EQ(ReadAttribute(sysfs / "index"), "0");

        Node node(e.node);
        ASSERT_TRUE(node.IsOpen()) << strerror(errno);
        v4l2_capability caps{};
        ASSERT_EQ(node.Ioctl(VIDIOC_QUERYCAP, &caps), 0);
        EXPECT_EQ(Text(caps.driver, sizeof caps.driver), "vivid");
        EXPECT_EQ(Text(caps.bus_info, sizeof caps.bus_info), e.busInfo);
        ASSERT_TRUE(caps.capabilities & V4L2_CAP_DEVICE_CAPS);
        EXPECT_TRUE(caps.device_caps & V4L2_CAP_VIDEO_CAPTURE);
        EXPECT_TRUE(caps.device_caps & V4L2_CAP_STREAMING);

        v4l2_input webcam{};
        webcam.index = kWebcamInput;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &webcam), 0);
        EXPECT_EQ(webcam.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input hdmi{};
        hdmi.index = kHdmiInput;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &hdmi), 0);
        EXPECT_NE(hdmi.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input none{};
        none.index = 2;
        EXPECT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &none), EINVAL);
        // The controls the capture tests drive are there by these names.
        for (const char* control : {"osd_text_mode", "dv_timings_signal_mode", "dv_timings",
                                    "percentage_of_dropped_buffers", "inject_fatal_streaming_error", "disconnect"}) {
            EXPECT_TRUE(node.ControlId(control)) << control;
        }
    }
}

TEST_F(Vivid, ListsBothNodesByBusInfoAndIndexWithTheCardName) {
    const std::vector<zq::V4L2CaptureNode> nodes = zq::ListV4L2CaptureNodes();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].devnode, kScalerNode);
    EXPECT_EQ(nodes[0].device.uniqueID, kScalerUniqueID);
    EXPECT_EQ(nodes[0].device.localizedName, "vivid");
    EXPECT_EQ(nodes[1].devnode, kPlainNode);
    EXPECT_EQ(nodes[1].device.uniqueID, kPlainUniqueID);
    EXPECT_EQ(nodes[1].device.localizedName, "vivid");

    const std::vector<zq::MediaDevice> devices = zq::ListV4L2CaptureDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uniqueID, kScalerUniqueID);
    EXPECT_EQ(devices[1].uniqueID, kPlainUniqueID);
}

}  // namespace
