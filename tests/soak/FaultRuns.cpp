/*
 * Breaks the simulated hardware while captures run, and checks what the public calls return, how
 * long they take and whether callbacks stop or resume. RunFaults gets hold of the four simulated
 * parts through which faults are injected, then runs the scenarios one after another on the same
 * platform. Each scenario opens its own channels, gets a capture going, injects its fault and
 * passes what it sees to a Report, whose verdict it returns. Because the platform is shared, a
 * fault that stops a device, a driver or the sound server is lifted before its scenario ends.
 */
#include "FaultRuns.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "Platform.h"
#include "VirtualDriverHost.h"
#include "VirtualUsbHost.h"
#include "media/VirtualAudio.h"
#include "media/VirtualVideo.h"

namespace zq::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every call must return within this, whatever the fault: the longest wait
// the library may make on a device is its own bounded timeout.
constexpr Millis kCallLimit{1000};
// The figure is also spelled out in the text of Resumes and in the heading RunFaults prints, so
// all three change together.
constexpr auto kResumeLimit = 2s;

// Prints a row per check and keeps one verdict for the scenario: once a row fails, `ok_` stays
// false.
class Report {
public:
    explicit Report(const char* fault) : fault_(fault) {}

    // One call: what it returned, how long it took, and whether that is what
    // the fault should give.
    void Row(const std::string& call, const std::string& result, Millis took, bool expected) {
        // The result and the time are judged separately. An expected result after 1200 ms prints
        // TOO SLOW; an unexpected one prints UNEXPECTED however fast it came.
        const bool ok = expected && took <= kCallLimit;
        std::printf("  %-24s %-44s %-22s %8.2f ms %s\n", fault_, call.c_str(), result.c_str(), took.count(),
                    ok ? "ok" : expected ? "TOO SLOW" : "UNEXPECTED");
        ok_ = ok_ && ok;
    }
    // The caller decides what is expected. Where it passes a plain `true`, any result is accepted
    // and only the time can fail the row.
    void Result(const std::string& call, ZQ_RESULT result, Millis took, bool expected) {
        Row(call, "returns " + std::to_string(result), took, expected);
    }
    void Handle(const std::string& call, const void* handle, Millis took, bool expected) {
        Row(call, handle ? "a handle" : "null", took, expected);
    }
    // Waits for callbacks to resume on `probe`.
    void Resumes(const std::string& what, const Probe& probe, int64_t more = 3) {
        const auto start = Clock::now();
        // The probe counts from when it was handed out, so the target is relative: at 120
        // callbacks this waits for 123. Asking for several keeps a single leftover callback from
        // passing as a resumed stream.
        const bool resumed = probe.WaitFor(probe.callbacks.load() + more, std::chrono::duration_cast<std::chrono::milliseconds>(kResumeLimit));
        Row(what, resumed ? "resumed" : "nothing in 2 s", Clock::now() - start, resumed);
    }
    void Quiet(const std::string& what, const Probe& probe) {
        const auto start = Clock::now();
        // StaysQuiet first allows 50 ms for a callback in flight, so a row takes about 250 ms.
        const bool quiet = probe.StaysQuiet(200ms);
        Row(what, quiet ? "none for 200 ms" : "still arriving", Clock::now() - start, quiet);
    }
    bool ok() const { return ok_; }

private:
    // Only the pointer is kept, so the text must outlive the report; the callers pass string
    // literals.
    const char* fault_;
    bool ok_ = true;
};

// Borrowed from the platform, not owned. A pointer is null when that part of the platform is not
// the simulated kind.
struct Hosts {
    VirtualUsbHost* usb = nullptr;
    VirtualDriverHost* driver = nullptr;
    VirtualVideoIO* video = nullptr;
    VirtualAudioIO* audio = nullptr;
};

Hosts SimulatedHosts() {
    Platform& platform = CurrentPlatform();
    // Casting pointers and not references gives null on a mismatch where a reference cast would
    // throw; RunFaults tests for it.
    return {dynamic_cast<VirtualUsbHost*>(&platform.Usb()), dynamic_cast<VirtualDriverHost*>(&platform.Driver()),
            dynamic_cast<VirtualVideoIO*>(&platform.Video()), dynamic_cast<VirtualAudioIO*>(&platform.Audio())};
}

// Looks the path up anew on each call, so the index refers to the channel list as it is at that
// moment.
HZQCHANNEL OpenIndex(int32_t index) { return ZQOpenChannelByPath(ChannelPath(index).c_str()); }

constexpr int32_t kUsbChannel = 3;     // the first USB device of orvik=1,sudra=1,pellan=2
constexpr size_t kFailingChannel = 1;  // the Orvik card's second channel

// Pulls the device out under two running captures and a thread making control calls, takes
// everything down through the old handles, then plugs the same device in and captures through new
// ones.
bool UsbUnplugged(const Hosts& hosts, ProbePool& probes) {
    Report report("USB unplugged");
    Millis took{0};
    HZQCHANNEL channel = OpenIndex(kUsbChannel);
    Probe& video = probes.Next();
    Probe& audio = probes.Next();
    void* videoCapture = StartVideo(VideoPathOf(channel), {}, video);
    void* audioCapture = StartAudio(channel, {}, audio);
    // Both streams must be seen running first; otherwise the silence checked after the unplug
    // would prove nothing.
    const bool delivering = videoCapture && audioCapture && video.WaitFor(2, 2s) && audio.WaitFor(2, 2s);
    report.Row("captures before the fault", delivering ? "delivering" : "silent", Millis{0}, delivering);

    // Control calls keep going on another thread while the device goes.
    std::atomic<bool> stop{false};
    std::atomic<int> failedCalls{0};
    // Not atomic: only the controller thread writes it, and it is read here only after the join.
    Millis slowest{0};
    std::thread controller([&] {
        // Loops without a pause, so that a call is likely to be under way at the moment the device
        // goes.
        while (!stop) {
            ZQCAP_VIDEO_SIGNAL_STATUS status{};
            Millis call{0};
            if (Timed([&] { return ZQGetVideoSignalStatus(channel, &status); }, &call) != ZQ_RESULT_OK) ++failedCalls;
            slowest = std::max(slowest, call);
        }
    });
    std::this_thread::sleep_for(50ms);
    // Takes the first plugged device to be the one behind kUsbChannel, so the two must stay in
    // step. The id is kept to plug the same device back in.
    const VirtualUsbHost::DeviceId device = hosts.usb->PluggedDevices().front().id;
    hosts.usb->Unplug(device);
    // Leaves the controller time to make calls on the missing device; the row below needs at least
    // one of them to fail.
    std::this_thread::sleep_for(100ms);
    stop = true;
    // Joined before `slowest` is read and well before the channel is closed, since the thread uses
    // both.
    controller.join();
    report.Row("ZQGetVideoSignalStatus during the unplug", std::to_string(failedCalls.load()) + " failed", slowest,
               failedCalls > 0);
    report.Quiet("video frames after it", video);
    report.Quiet("audio chunks after it", audio);

    ZQCAP_VIDEO_SIGNAL_STATUS status{};
    report.Result("ZQGetVideoSignalStatus", Timed([&] { return ZQGetVideoSignalStatus(channel, &status); }, &took),
                  took, true);
    ZQCAP_AUDIO_VOLUME volume{};
    report.Result("ZQGetAudioVolume", Timed([&] { return ZQGetAudioVolume(channel, 0, &volume); }, &took), took,
                  true);
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    const ZQ_RESULT pathResult = Timed([&] { return ZQGetVideoDevicePathByChannel(channel, path); }, &took);
    // Unlike the two calls above, this one must report an error: the channel handle is still open,
    // but its device is gone.
    report.Result("ZQGetVideoDevicePathByChannel", pathResult, took, pathResult != ZQ_RESULT_OK);
    report.Result("ZQDestoryVideoCapture", Timed([&] { return StopVideo(videoCapture, video); }, &took), took,
                  true);
    report.Result("ZQDestoryAudioCapture", Timed([&] { return StopAudio(audioCapture, audio); }, &took), took,
                  true);
    // Timed stores and returns what its call yields, so the comma expression supplies a 0 in place
    // of a result from the close.
    Timed([&] { return ZQCloseChannel(channel), 0; }, &took);
    report.Row("ZQCloseChannel", "returned", took, true);
    ZQRefreshDevice();
    const int32_t without = ZQGetChannelCount();
    // The simulated set has five channels and the pulled device accounts for one, so four remain
    // here and five are back after the plug.
    report.Row("ZQRefreshDevice, channel count", std::to_string(without), Millis{0}, without == 4);

    hosts.usb->Plug(device);
    Timed([&] { return ZQRefreshDevice(); }, &took);
    const int32_t with = ZQGetChannelCount();
    report.Row("plugged back: ZQRefreshDevice, count", std::to_string(with), took, with == 5);
    // The old handle was closed above, so the channel is looked up and opened again from the
    // refreshed list.
    channel = OpenIndex(kUsbChannel);
    report.Handle("ZQOpenChannelByPath", channel, Millis{0}, channel != nullptr);
    Probe& again = probes.Next();
    Probe& againAudio = probes.Next();
    videoCapture = Timed([&] { return StartVideo(VideoPathOf(channel), {}, again); }, &took);
    report.Handle("ZQCreateVideoCapture", videoCapture, took, videoCapture != nullptr);
    audioCapture = Timed([&] { return StartAudio(channel, {}, againAudio); }, &took);
    report.Handle("ZQCreateAudioCapture", audioCapture, took, audioCapture != nullptr);
    report.Resumes("video frames", again);
    report.Resumes("audio chunks", againAudio);
    // These results are not checked here, but a callback after either destroy still shows in the
    // pool's late count.
    StopVideo(videoCapture, again);
    StopAudio(audioCapture, againAudio);
    ZQCloseChannel(channel);
    return report.ok();
}

// Makes the driver calls of one channel fail while its video capture runs: control calls must
// report the error, yet frames must keep coming.
bool PcieCallsFail(const Hosts& hosts, ProbePool& probes) {
    Report report("PCIe calls fail (EIO)");
    Millis took{0};
    HZQCHANNEL channel = OpenIndex(int32_t(kFailingChannel));
    Probe& video = probes.Next();
    void* capture = StartVideo(VideoPathOf(channel), {}, video);
    video.WaitFor(2, 2s);
    // From here until the same call with 0, the control calls below are expected to return
    // something other than ZQ_RESULT_OK.
    hosts.driver->FailChannelCalls(kFailingChannel, EIO);

    ZQCAP_VIDEO_SIGNAL_STATUS status{};
    ZQ_RESULT result = Timed([&] { return ZQGetVideoSignalStatus(channel, &status); }, &took);
    report.Result("ZQGetVideoSignalStatus", result, took, result != ZQ_RESULT_OK);
    uint32_t source = 0;
    result = Timed([&] { return ZQGetVideoInputSource(channel, &source); }, &took);
    report.Result("ZQGetVideoInputSource", result, took, result != ZQ_RESULT_OK);
    uint8_t edid[256];
    uint64_t size = sizeof edid;
    result = Timed([&] { return ZQGetEDID(channel, edid, &size); }, &took);
    report.Result("ZQGetEDID", result, took, result != ZQ_RESULT_OK);
    uint32_t flags = 0;
    result = Timed([&] { return ZQGetHDMIInfoFrameValidFlag(channel, &flags); }, &took);
    report.Result("ZQGetHDMIInfoFrameValidFlag", result, took, result != ZQ_RESULT_OK);
    result = Timed([&] { return ZQSetLEDMode(channel, 1); }, &took);
    report.Result("ZQSetLEDMode", result, took, result != ZQ_RESULT_OK);
    ZQCAP_AUDIO_VOLUME volume{};
    result = Timed([&] { return ZQGetAudioVolume(channel, 0, &volume); }, &took);
    report.Result("ZQGetAudioVolume", result, took, result != ZQ_RESULT_OK);
    report.Resumes("video frames meanwhile", video);
    report.Result("ZQDestoryVideoCapture", Timed([&] { return StopVideo(capture, video); }, &took), took, true);
    Timed([&] { return ZQCloseChannel(channel), 0; }, &took);
    report.Row("ZQCloseChannel", "returned", took, true);
    HZQCHANNEL reopened = Timed([&] { return OpenIndex(int32_t(kFailingChannel)); }, &took);
    // Opening may succeed or fail while the driver is failing; both are accepted. A handle that
    // does come back is closed so that it does not leak.
    report.Handle("ZQOpenChannelByPath while failing", reopened, took, true);
    if (reopened) ZQCloseChannel(reopened);

    hosts.driver->FailChannelCalls(kFailingChannel, 0);
    // Opened after the fault is lifted, and asked for the input source, one of the calls that had
    // to fail before.
    channel = OpenIndex(int32_t(kFailingChannel));
    result = Timed([&] { return ZQGetVideoInputSource(channel, &source); }, &took);
    report.Result("driver back: ZQGetVideoInputSource", result, took, result == ZQ_RESULT_OK);
    ZQCloseChannel(channel);
    return report.ok();
}

// A camera fault that stops the frames of a running capture and is lifted.
bool CameraFault(ProbePool& probes, const char* name, int32_t index, const std::function<void(const std::string&)>& on,
                 const std::function<void(const std::string&)>& off) {
    Report report(name);
    Millis took{0};
    HZQCHANNEL channel = OpenIndex(index);
    // The video path also serves as the camera's id for `on` and `off`, so it is read once, before
    // the fault.
    const std::string id = VideoPathOf(channel);
    Probe& video = probes.Next();
    void* capture = StartVideo(id, {}, video);
    video.WaitFor(2, 2s);
    on(id);
    report.Quiet("video frames", video);
    ZQCAP_VIDEO_SIGNAL_STATUS status{};
    const ZQ_RESULT result = Timed([&] { return ZQGetVideoSignalStatus(channel, &status); }, &took);
    report.Result("ZQGetVideoSignalStatus", result, took, true);
    off(id);
    // The capture is neither destroyed nor restarted in between: the running one has to pick up
    // again by itself.
    report.Resumes("lifted: the same capture", video);
    // Destroyed while no frame comes: the worker must not wait for one.
    on(id);
    // Lets frames already on their way arrive, so that the destroy meets a capture that is really
    // idle.
    std::this_thread::sleep_for(50ms);
    report.Result("ZQDestoryVideoCapture while silent", Timed([&] { return StopVideo(capture, video); }, &took),
                  took, true);
    // Lifted only after the destroy, so that later scenarios find a working camera.
    off(id);
    ZQCloseChannel(channel);
    return report.ok();
}

// Changes the size of the source under a running capture; frames must keep the size the capture
// was created with.
bool NewSourceSize(const Hosts& hosts, ProbePool& probes) {
    Report report("new source size");
    HZQCHANNEL channel = OpenIndex(2);
    const std::string id = VideoPathOf(channel);
    const VideoSettings asked{1280, 720, ZQ_FOURCC_NV12, 166667};
    Probe& video = probes.Next();
    void* capture = StartVideo(id, asked, video);
    video.WaitFor(2, 2s);
    // One size below and one above the 1280x720 asked for. The last one stays set when the
    // scenario ends.
    for (auto [width, height] : {std::pair{720, 480}, std::pair{1920, 1080}}) {
        hosts.video->ChangeSourceSize(id, width, height);
        const std::string source = std::to_string(width) + "x" + std::to_string(height);
        report.Resumes("source " + source + ": frames", video);
        const int64_t size = video.lastSize.load();
        // Resumes has waited for three more callbacks by now, so the size is most likely that of a
        // frame after the change. For 1280x720 NV12 it must be 1280 * 720 * 3 / 2 = 1382400 bytes
        // both times.
        report.Row("source " + source + ": frame bytes", std::to_string(size), Millis{0}, size == FrameBytes(asked));
    }
    Millis took{0};
    report.Result("ZQDestoryVideoCapture", Timed([&] { return StopVideo(capture, video); }, &took), took, true);
    ZQCloseChannel(channel);
    return report.ok();
}

// Stops the sound server under a running audio capture. The channel handles stay open throughout,
// and after the restart a new capture is created on the same one.
bool SoundServerGone(const Hosts& hosts, ProbePool& probes) {
    Report report("sound server gone");
    Millis took{0};
    HZQCHANNEL pcie = OpenIndex(0);
    HZQCHANNEL usb = OpenIndex(kUsbChannel);
    Probe& audio = probes.Next();
    void* capture = StartAudio(pcie, {}, audio);
    audio.WaitFor(2, 2s);
    hosts.audio->SetServerRunning(false);
    report.Quiet("audio chunks", audio);
    Probe& refused = probes.Next();
    void* none = Timed([&] { return StartAudio(pcie, {}, refused); }, &took);
    report.Handle("ZQCreateAudioCapture", none, took, none == nullptr);
    // A handle is the wrong answer here, but it is still destroyed so that its capture does not
    // run on into later checks.
    if (none) StopAudio(none, refused);
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    ZQ_RESULT result = Timed([&] { return ZQGetAudioDevicePathByChannel(pcie, 0, path); }, &took);
    report.Result("ZQGetAudioDevicePathByChannel", result, took, result != ZQ_RESULT_OK);
    ZQCAP_AUDIO_VOLUME volume{};
    result = Timed([&] { return ZQGetAudioVolume(usb, 0, &volume); }, &took);
    report.Result("ZQGetAudioVolume (USB, the device's own)", result, took, true);
    // The capture has gone silent but its handle still belongs to the caller, so it must be
    // destroyed like a running one.
    report.Result("ZQDestoryAudioCapture of the ended capture", Timed([&] { return StopAudio(capture, audio); }, &took),
                  took, true);

    hosts.audio->SetServerRunning(true);
    Probe& again = probes.Next();
    capture = Timed([&] { return StartAudio(pcie, {}, again); }, &took);
    report.Handle("back: ZQCreateAudioCapture", capture, took, capture != nullptr);
    report.Resumes("audio chunks", again);
    StopAudio(capture, again);
    ZQCloseChannel(usb);
    ZQCloseChannel(pcie);
    return report.ok();
}

}  // namespace

bool RunFaults(ProbePool& probes) {
    const Hosts hosts = SimulatedHosts();
    // All four are required up front, because the scenarios use the pointers without testing them
    // again.
    if (!hosts.usb || !hosts.driver || !hosts.video || !hosts.audio) {
        std::printf("faults: the platform is not the simulated one\n");
        return false;
    }
    std::printf("faults (every call within %.0f ms, capture back within 2 s):\n", kCallLimit.count());
    bool ok = UsbUnplugged(hosts, probes);
    // The call stands to the left of `&&`, so it runs even when an earlier scenario failed; the
    // other way round, the first failure would skip the rest.
    ok = PcieCallsFail(hosts, probes) && ok;
    ok = CameraFault(
             probes, "camera stalls", 0, [&](const std::string& id) { hosts.video->SetStalled(id, true); },
             [&](const std::string& id) { hosts.video->SetStalled(id, false); }) &&
         ok;
    ok = CameraFault(
             probes, "signal lost", 2, [&](const std::string& id) { hosts.video->SetSignal(id, false); },
             [&](const std::string& id) { hosts.video->SetSignal(id, true); }) &&
         ok;
    ok = NewSourceSize(hosts, probes) && ok;
    ok = SoundServerGone(hosts, probes) && ok;
    return ok;
}

}  // namespace zq::soak
