// The V4L2 pieces against vivid, a real V4L2 capture driver, in a guest
// kernel booted by scripts/vm-test. The guest loads vivid as two instances
// with a webcam (input 0) and an HDMI input (input 1) each: /dev/video0 with
// a scaler on vmalloc buffers, /dev/video1 without one on dma-contig buffers.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char* kWebcamNode = "/dev/video0";
constexpr const char* kPlainNode = "/dev/video1";

// A device node opened by the test itself, closed at scope exit.
class Node {
public:
    explicit Node(const char* path) : fd_(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Node() {
        if (fd_ >= 0) close(fd_);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // 0 on success, else the errno.
    template <typename T>
    int Ioctl(unsigned long request, T* arg) const {
        int r;
        do {
            r = ioctl(fd_, request, arg);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? errno : 0;
    }

private:
    int fd_;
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

TEST(VividGuest, BothInstancesAreCaptureNodesWithAWebcamAndAnHdmiInput) {
    struct Expected {
        const char* node;
        const char* sysfsName;
        const char* busInfo;
    };
    for (const Expected& e : {Expected{kWebcamNode, "video0", "platform:vivid-000"},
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
        webcam.index = 0;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &webcam), 0);
        EXPECT_EQ(webcam.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input hdmi{};
        hdmi.index = 1;
        ASSERT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &hdmi), 0);
        EXPECT_NE(hdmi.capabilities & V4L2_IN_CAP_DV_TIMINGS, 0u);
        v4l2_input none{};
        none.index = 2;
        EXPECT_EQ(node.Ioctl(VIDIOC_ENUMINPUT, &none), EINVAL);
    }
}

}  // namespace
