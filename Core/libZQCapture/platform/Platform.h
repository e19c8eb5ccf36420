// The process-wide platform: one implementation of each platform interface,
// chosen by ZQSelectPlatform before the library is initialised.
#pragma once

#include <memory>

#include "AudioDeviceIO.h"
#include "DriverHost.h"
#include "MediaRegistry.h"
#include "UsbHost.h"
#include "VideoDeviceIO.h"

namespace zq {

// The media side of a platform. A piece left null is replaced by one that
// has no devices.
struct MediaHosts {
    std::unique_ptr<MediaRegistry> registry;
    std::unique_ptr<VideoDeviceIO> video;
    std::unique_ptr<AudioDeviceIO> audio;
};

class Platform {
public:
    Platform(std::unique_ptr<UsbHost> usb, std::unique_ptr<DriverHost> driver, MediaHosts media = {});

    UsbHost& Usb() { return *usb_; }
    DriverHost& Driver() { return *driver_; }
    MediaRegistry& Registry() { return *media_.registry; }
    VideoDeviceIO& Video() { return *media_.video; }
    AudioDeviceIO& Audio() { return *media_.audio; }

private:
    std::unique_ptr<UsbHost> usb_;
    std::unique_ptr<DriverHost> driver_;
    MediaHosts media_;  // after the hosts: the simulated media read them
};

// The current platform; the Linux one until another is installed. Callers
// hold a PlatformLease (or state that holds one) while they use it.
Platform& CurrentPlatform();

// Replaces the current platform unconditionally (test fixtures).
void InstallPlatform(std::unique_ptr<Platform> platform);
// Replaces the current platform unless a lease is held; false then, and
// `platform` is destroyed.
bool InstallPlatformIfUnused(std::unique_ptr<Platform> platform);

// A hold on the current platform: while any lease exists the platform is not
// replaced. Taking one creates the default platform on first use.
void AcquirePlatformLease();
void ReleasePlatformLease();

class PlatformLease {
public:
    PlatformLease() { AcquirePlatformLease(); }
    ~PlatformLease() { ReleasePlatformLease(); }
    PlatformLease(const PlatformLease&) = delete;
    PlatformLease& operator=(const PlatformLease&) = delete;
};

std::unique_ptr<Platform> MakeLinuxPlatform();

}  // namespace zq
