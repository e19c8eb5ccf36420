// One simulated channel: answers the 'X' driver calls of its service.
//
// Orvik channels have the video inputs HDMI, DVI, VGA and the audio inputs
// embedded and line in; Sudra channels SDI video with embedded audio. With
// the AV link on, choosing a video input also chooses its audio (HDMI and SDI
// embedded, DVI and VGA line in). The Sudra calls answer ENOTTY on Orvik
// channels. Timer, notification, capture (video, audio and Sudra) and pin
// state belongs to the connection that created it and goes when that
// connection closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "DriverHost.h"
#include "VirtualPcieAudio.h"
#include "VirtualPcieCard.h"
#include "VirtualPcieEvents.h"
#include "VirtualPcieSettings.h"
#include "VirtualPcieSignal.h"
#include "VirtualPcieTimers.h"
#include "VirtualPcieVideo.h"

namespace zq::virt {

class VirtualPcieChannel {
public:
    struct CallContext {
        DriverConnection connection;
        VirtualPcieEvents& events;
        VirtualPcieTimers& timers;
    };

    static constexpr size_t kMaxNotifications = 16;

    // `serviceOrdinal` numbers the channel among all channels of the host.
    VirtualPcieChannel(std::shared_ptr<VirtualPcieCard> card, uint8_t channelIndex, uint32_t serviceOrdinal);

    // `payload` is a private copy of the caller's payload at its code's size.
    int Handle(const CallContext& context, uint32_t code, std::span<uint8_t> payload);
    void ReleaseConnection(DriverConnection connection);

    // The signal on one video input; a change on the chosen input is
    // notified as a video signal change.
    int SetInputSignal(uint32_t videoSource, const VirtualSignal& signal, VirtualPcieEvents& events);
    std::vector<uint8_t> UploadedImage(uint64_t image) const;
    const VirtualPcieCard& Card() const { return *card_; }

private:
    struct Notification {
        uint64_t enableBits;
        uint64_t event;
        uint64_t status;
        DriverConnection owner;
    };
    struct SudraState {
        bool started = false;
        DriverConnection owner = 0;  // the connection that started it
        uint32_t framesSet = 0;
        ZQCAP_VIDEO_SUDRA_OPEN open{};
        ZQCAP_VIDEO_SUDRA_SETTINGS settings{};
        ZQCAP_VIDEO_SUDRA_FRAME lastFrame{};
    };

    // Each group answers its own codes and returns kNotMine for the others.
    static constexpr int kNotMine = -1;
    int HandleIdentity(uint32_t code, std::span<uint8_t> payload);
    int HandleTime(const CallContext& context, uint32_t code, std::span<uint8_t> payload);
    int HandleCapture(const CallContext& context, uint32_t code, std::span<uint8_t> payload);
    int HandleInput(const CallContext& context, uint32_t code, std::span<uint8_t> payload);
    int HandleSignal(uint32_t code, std::span<uint8_t> payload);
    int HandlePicture(const CallContext& context, uint32_t code, std::span<uint8_t> payload);
    int HandleTimings(uint32_t code, std::span<uint8_t> payload);
    int HandleDeviceData(uint32_t code, std::span<uint8_t> payload);
    int HandleSudra(const CallContext& context, uint32_t code, std::span<uint8_t> payload);

    ZQCAP_CHANNEL_INFO ChannelInfo() const;
    FamilyInfoRecord FamilyInfo() const;
    const std::vector<uint32_t>& VideoSources() const;
    const std::vector<uint32_t>& AudioSources() const;
    const VirtualSignal& CurrentSignal() const;
    bool AudioPresent() const;
    double ToneHz() const;
    int SelectVideoSource(uint32_t source, VirtualPcieEvents& events);
    int SelectAudioSource(uint32_t source, VirtualPcieEvents& events);
    void Raise(uint64_t bits, VirtualPcieEvents& events);

    int RegisterNotify(const CallContext& context, std::span<uint8_t> payload);
    int GetNotifyStatus(const CallContext& context, std::span<uint8_t> payload);
    int SetEdid(std::span<uint8_t> payload, VirtualPcieEvents& events);
    int SdiAncPacket(std::span<uint8_t> payload) const;

    const std::shared_ptr<VirtualPcieCard> card_;
    const uint8_t channelIndex_;

    mutable std::mutex mutex_;
    ChannelSettings settings_;
    ChannelSettings preset_;
    std::map<uint32_t, VirtualSignal> signals_;
    VirtualPcieVideo video_;
    VirtualPcieAudio audio_;
    std::map<uint64_t, Notification> notifications_;
    uint64_t nextNotification_;
    SudraState sudra_;
};

}  // namespace zq::virt
