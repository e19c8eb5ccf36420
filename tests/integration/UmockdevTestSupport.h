// Shared pieces of the tests that run real libusb against emulated devices.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "UmockdevUsbDevice.h"

namespace zq::testing {

// Owns the testbed. Derived fixtures release every libusb handle and
// context in their own TearDown (or members), before this base goes.
class UmockdevTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RunningUnderUmockdevWrapper()) GTEST_SKIP() << "not running under umockdev-wrapper (CTest runs it so)";
        std::string error;
        bed_ = UmockdevBed::Create(&error);
        ASSERT_NE(bed_, nullptr) << "cannot create the umockdev testbed: " << error;
    }

    void TearDown() override { bed_.reset(); }

    UmockdevUsbDevice* Plug(const EmulatedUsbDeviceConfig& config = {}) {
        std::string error;
        UmockdevUsbDevice* device = bed_->Plug(config, &error);
        EXPECT_NE(device, nullptr) << "cannot add the emulated device: " << error;
        return device;
    }

    void Unplug(UmockdevUsbDevice* device) { bed_->Unplug(device); }

    std::unique_ptr<UmockdevBed> bed_;
};

// Calls `step` until `done` holds or `timeout` passes; returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done, const std::function<void()>& step,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) step();
    return done();
}

inline void ShortSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

}  // namespace zq::testing
