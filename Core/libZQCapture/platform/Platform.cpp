#include "Platform.h"

#include <atomic>
#include <mutex>

namespace zq {
namespace {

class NoMediaRegistry final : public MediaRegistry {
public:
    std::vector<MediaDevice> Devices(MediaType) override { return {}; }
    std::vector<UsbRegistryDevice> UsbDevices() override { return {}; }
};

class NoVideoDevices final : public VideoDeviceIO {
public:
    std::unique_ptr<VideoDevice> OpenDevice(const std::string&) override { return nullptr; }
    std::vector<uint32_t> AvailableOutputPixelFormats() override { return {}; }
};

class NoAudioDevices final : public AudioDeviceIO {
public:
    std::vector<AudioDeviceEntry> Devices() override { return {}; }
    AudioDeviceID DefaultInputDevice() override { return 0; }
    std::optional<AudioStreamFormat> CurrentInputFormat(AudioDeviceID) override { return std::nullopt; }
    std::vector<AudioStreamFormat> InputFormats(AudioDeviceID) override { return {}; }
    bool SetInputFormat(AudioDeviceID, const AudioStreamFormat&) override { return false; }
    std::unique_ptr<AudioInputStream> StartInput(AudioDeviceID, const AudioStreamFormat&,
                                                 AudioInputHandler) override {
        return nullptr;
    }
    std::optional<uint32_t> PreferredInputChannelCount(AudioDeviceID) override { return std::nullopt; }
    std::optional<std::pair<double, double>> InputVolumeRangeDecibels(AudioDeviceID) override {
        return std::nullopt;
    }
    std::optional<float> InputVolumeDecibels(AudioDeviceID) override { return std::nullopt; }
    bool SetInputVolumeDecibels(AudioDeviceID, float) override { return false; }
    bool HasVolumeScalar(AudioDeviceID, AudioScope, uint32_t) override { return false; }
    bool SetVolumeScalar(AudioDeviceID, AudioScope, uint32_t, float) override { return false; }
};

// The slot, its lazy creation and its replacement share one mutex; readers
// holding a lease take the published pointer without it. Never destroyed at
// exit: a hot-plug worker still running when the process ends stops against
// a live host (static destruction order would otherwise free the host first).
struct PlatformState {
    std::mutex mutex;
    std::atomic<Platform*> current{nullptr};
    long leases = 0;
};

PlatformState& State() {
    static PlatformState* state = new PlatformState;
    return *state;
}

// The caller holds `state.mutex`, so at most one thread builds the default, and the relaxed load
// is enough because stores happen under that mutex. The release store pairs with the acquire load
// in CurrentPlatform, which reads without the lock.
Platform& CurrentLocked(PlatformState& state) {
    Platform* platform = state.current.load(std::memory_order_relaxed);
    if (platform == nullptr) {
        platform = MakeLinuxPlatform().release();
        state.current.store(platform, std::memory_order_release);
    }
    return *platform;
}

// Publishes `platform` and hands back the old one, to be destroyed after
// the lock is released (its workers may still be finishing).
std::unique_ptr<Platform> Replace(PlatformState& state, std::unique_ptr<Platform> platform) {
    return std::unique_ptr<Platform>(state.current.exchange(platform.release(), std::memory_order_acq_rel));
}

}  // namespace

// Only the media pieces have substitutes; `usb` and `driver` are kept as passed, so a null one
// must never be reached through Usb() or Driver().
Platform::Platform(std::unique_ptr<UsbHost> usb, std::unique_ptr<DriverHost> driver, MediaHosts media)
    : usb_(std::move(usb)), driver_(std::move(driver)), media_(std::move(media)) {
    if (!media_.registry) media_.registry = std::make_unique<NoMediaRegistry>();
    if (!media_.video) media_.video = std::make_unique<NoVideoDevices>();
    if (!media_.audio) media_.audio = std::make_unique<NoAudioDevices>();
}

Platform& CurrentPlatform() {
    PlatformState& state = State();
    // A null slot falls through to the lock, where CurrentLocked looks again because another
    // thread may have filled it meanwhile.
    if (Platform* platform = state.current.load(std::memory_order_acquire)) return *platform;
    const std::lock_guard lock(state.mutex);
    return CurrentLocked(state);
}

void InstallPlatform(std::unique_ptr<Platform> platform) {
    PlatformState& state = State();
    // Declared outside the locked block so that the old platform's destructor runs after the mutex
    // is free; a worker it waits for may itself need that mutex.
    std::unique_ptr<Platform> old;
    {
        const std::lock_guard lock(state.mutex);
        old = Replace(state, std::move(platform));
    }
}

bool InstallPlatformIfUnused(std::unique_ptr<Platform> platform) {
    PlatformState& state = State();
    std::unique_ptr<Platform> old;
    {
        const std::lock_guard lock(state.mutex);
        // Tested under the same lock as the swap, so no lease can be taken between the two.
        if (state.leases != 0) return false;
        old = Replace(state, std::move(platform));
    }
    return true;
}

void AcquirePlatformLease() {
    PlatformState& state = State();
    const std::lock_guard lock(state.mutex);
    // Creation comes before the count, so a failed construction that throws leaves no lease
    // behind.
    CurrentLocked(state);
    ++state.leases;
}

void ReleasePlatformLease() {
    PlatformState& state = State();
    const std::lock_guard lock(state.mutex);
    // A surplus release is ignored; a negative count would make InstallPlatformIfUnused refuse.
    if (state.leases > 0) --state.leases;
}

}  // namespace zq
