// status --watch on a simulated USB device: a line per change of the
// signal, USB arrivals and departures, and the end when the channel leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "CommandLine.h"
#include "JsonOutput.h"
#include "Platform.h"
#include "PlatformFactories.h"
#include "VirtualDriverHost.h"
#include "VirtualMedia.h"
#include "VirtualUsbHost.h"
#include "ZQUSBReports.h"

namespace zqctl {
namespace {

using namespace std::chrono_literals;

// Installs a simulated platform with one USB device for each test. The tests run the command on a
// second thread and change the device from their own.
class WatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto usb = std::make_unique<zq::VirtualUsbHost>();
        // The platform takes over the host below, so this plain pointer is kept to plug, unplug
        // and switch devices during the test.
        usb_ = usb.get();
        watched_ = usb_->AddDevice(zq::VirtualUsbHost::DefaultConfig(0));
        ASSERT_GE(watched_, 0);
        std::unique_ptr<zq::DriverHost> driver = zq::MakeVirtualDriverHost(0, 0);
        // The media hosts are built from the USB and driver hosts, so this must come before both
        // are moved into the platform. The cast relies on the factory having made a
        // VirtualDriverHost.
        zq::MediaHosts media = zq::MakeVirtualMedia(*usb_, static_cast<zq::VirtualDriverHost&>(*driver));
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::move(usb), std::move(driver), std::move(media)));
    }
    // The platform is global to the process; without this, tests that run later would still find
    // the simulated one.
    void TearDown() override { zq::InstallPlatform(zq::MakeLinuxPlatform()); }

    // The device's own front-panel switch: a video input set at the firmware.
    void SwitchDeviceInput(uint32_t input) {
        // The report id, then the input as a little-endian value. Only its low 16 bits are sent;
        // the last two bytes stay 0.
        uint8_t report[5] = {zq::usb::kReportVideoInputSource, static_cast<uint8_t>(input),
                             static_cast<uint8_t>(input >> 8), 0, 0};
        const zq::UsbSetupPacket setup{zq::usb::kHidSetReportRequestType, zq::usb::kHidSetReport,
                                       zq::usb::HidReportValue(zq::usb::kHidReportTypeOutput,
                                                               zq::usb::kReportVideoInputSource),
                                       zq::usb::kReportInterface};
        // The firmware answers with the number of bytes it took, here the whole report. The change
        // bypasses the library, so the watch can learn of it only from the device.
        ASSERT_EQ(usb_->Firmware(watched_)->HandleControl(setup, report), 5);
    }

    zq::VirtualUsbHost* usb_ = nullptr;
    zq::VirtualUsbHost::DeviceId watched_ = -1;
};

// Expects one JSON document per line. A line that doesn't parse throws and so fails the test.
std::vector<Json> Lines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST_F(WatchTest, ReportsChangesArrivalsAndTheChannelLeaving) {
    // The watch thread writes these streams and the exit code without a lock, so they are read
    // only after the join.
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    Io io{out, err, false, false, &stop};
    int code = -1;
    std::thread watch([&] {
        code = RunCommandLine({"--json", "status", "--watch", "--interval", "20", "--duration", "20"}, io);
    });
    // Gives the watch some 15 intervals of 20 ms to print its first status; a switch made before
    // that would leave no change to report.
    std::this_thread::sleep_for(300ms);
    SwitchDeviceInput(zq::kPellanVideoDvi);  // analog: no signal
    std::this_thread::sleep_for(300ms);
    const auto second = usb_->AddDevice(zq::VirtualUsbHost::DefaultConfig(1));
    ASSERT_GE(second, 0);
    // The arrival has to be reported before the unplug ends the watch.
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(usb_->Unplug(watched_));
    watch.join();

    // Losing the channel is a failure, unlike an interrupt, which ends with 0.
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.str().find("the channel left"), std::string::npos) << err.str();
    const std::vector<Json> lines = Lines(out.str());
    // Stops before the fixed indexes below when lines are missing.
    ASSERT_GE(lines.size(), 4u) << out.str();
    EXPECT_EQ(lines[0]["event"], "status");
    EXPECT_EQ(lines[0]["video"]["locked"], true);
    EXPECT_EQ(lines[1]["event"], "status");
    EXPECT_EQ(lines[1]["video"]["locked"], false);
    EXPECT_EQ(lines[1]["input"]["source"]["name"], "dvi");
    EXPECT_EQ(lines[2]["event"], "arrived");
    // Taken from the end, since further status lines may come between the arrival and the
    // departure.
    EXPECT_EQ(lines.back()["event"], "left");
}

// The device's reads fail at once; its departure reaches the hot-plug
// worker later. The watch still ends with the departure, not a read error.
TEST_F(WatchTest, AReadFailingBeforeTheDepartureArrivesEndsWithTheDeparture) {
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    Io io{out, err, false, false, &stop};
    int code = -1;
    // No duration is given, so the departure is what must end this watch; if it were missed, the
    // join below would hang.
    std::thread watch([&] { code = RunCommandLine({"--json", "status", "--watch", "--interval", "20"}, io); });
    std::this_thread::sleep_for(200ms);
    // Must come before the unplug, or the departure could be delivered before any read has failed.
    usb_->HoldHotplugEvents(true);
    ASSERT_TRUE(usb_->Unplug(watched_));
    std::this_thread::sleep_for(300ms);  // a dozen failed reads' worth
    usb_->HoldHotplugEvents(false);
    watch.join();

    EXPECT_EQ(code, 1);
    EXPECT_NE(err.str().find("the channel left"), std::string::npos) << err.str();
    const std::vector<Json> lines = Lines(out.str());
    // At least the first status and the departure; failed reads in between must not take the last
    // place.
    ASSERT_GE(lines.size(), 2u) << out.str();
    EXPECT_EQ(lines.back()["event"], "left");
}

TEST_F(WatchTest, EndsOnInterruptWithoutAChange) {
    std::ostringstream out, err;
    std::atomic<bool> stop{false};
    Io io{out, err, false, false, &stop};
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    // With an interval of 10 s, a watch that slept through it would miss the 3 s limit below, so
    // the wait itself has to notice the stop flag.
    std::thread watch([&] { code = RunCommandLine({"status", "--watch", "--interval", "10000"}, io); });
    std::this_thread::sleep_for(300ms);
    stop = true;
    watch.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not one whole interval
    // An interrupt is a normal end. Without --json the status is printed as text, checked below.
    EXPECT_EQ(code, 0) << err.str();
    EXPECT_NE(out.str().find("video 1920x1080p 60.00 Hz (hdmi)  audio 48000 Hz 16-bit LPCM (digital)"),
              std::string::npos)
        << out.str();
}

}  // namespace
}  // namespace zqctl
