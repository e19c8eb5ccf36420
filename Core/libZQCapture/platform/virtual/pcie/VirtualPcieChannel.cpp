/*
 * Answers the control codes of one channel. Handle takes the channel's mutex and offers the code
 * to a chain of handlers, one per topic, until one claims it. A handler loads its typed request
 * from the payload, reads or changes the channel's state, and stores any reply in the same
 * payload. The handlers and their helpers take no lock themselves, so they rely on the public
 * entry points holding it. Changes that clients can watch for go through Raise, which records bits
 * per notification and sets the client's event. Clock, flash and temperature belong to the card
 * and are shared with its other channels.
 */
#include "VirtualPcieChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "VirtualPciePattern.h"
#include "VirtualPciePayload.h"
#include "ZQControlCodes.h"

namespace zq::virt {
namespace {

using namespace zq::pcie;

constexpr uint32_t kDriverVersion = 0x00030003;

// Get calls with an array request: writes at most the capacity the request
// gives and always reports the real count.
int ReplyArray(std::span<uint8_t> payload, const void* elements, uint32_t count, size_t elementSize,
               bool signedCount = false) {
    auto request = Load<ArrayRequest>(payload);
    uint32_t capacity = request.count;
    // A negative signed capacity counts as zero. Taken as unsigned, -1 would be the largest
    // capacity there is and the whole array would be copied.
    if (signedCount && static_cast<int32_t>(capacity) < 0) capacity = 0;
    const uint32_t written = std::min(capacity, count);
    // The address matters only when something is copied, so a caller can pass capacity 0 and a
    // null address just to learn the count.
    if (written > 0) {
        if (request.address == 0) return EFAULT;
        std::memcpy(UserBytes(request.address), elements, written * elementSize);
    }
    // The count may exceed what was copied: a capacity of 1 against three video sources copies one
    // value and reports 3, which tells the caller to ask again with more room.
    request.count = count;
    Store(payload, request);
    return 0;
}

// Set calls with an array request: reads `count` elements from the caller.
template <typename T>
int ReadArray(std::span<const uint8_t> payload, size_t maxCount, std::vector<T>* out) {
    const auto request = Load<ArrayRequest>(payload);
    // The limit is tested before the resize, so a huge count from the caller never sizes an
    // allocation. Both checks come before the list is touched, so a rejected call keeps the old
    // entries; a count of 0 is valid and empties the list.
    if (request.count > maxCount) return EINVAL;
    if (request.count > 0 && request.address == 0) return EFAULT;
    out->resize(request.count);
    if (request.count > 0) std::memcpy(out->data(), UserBytes(request.address), request.count * sizeof(T));
    return 0;
}

// Returns 0 so that a get case can be a single return statement. The value's type has to be the
// payload type of the code being answered.
template <typename T>
int Reply(std::span<uint8_t> payload, const T& value) {
    Store(payload, value);
    return 0;
}

// A validated set of one 32-bit value.
template <typename T, typename Valid>
int SetChecked(std::span<const uint8_t> payload, T* field, Valid valid) {
    // The value is checked in a local first, so the field keeps its former value when the call
    // fails with EINVAL.
    const auto value = Load<T>(payload);
    if (!valid(value)) return EINVAL;
    *field = value;
    return 0;
}

// For payloads where any content is accepted: the value is stored as it came and handed back
// unchanged by the matching get, where there is one.
template <typename T>
int SetPlain(std::span<const uint8_t> payload, T* field) {
    *field = Load<T>(payload);
    return 0;
}

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Clearing the field first and copying at most width - 1 bytes leaves a terminating zero in place;
// longer text is cut. The width must be at least 1, since width - 1 would wrap around for 0.
void CopyText(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

}  // namespace

// Notification handles start at a value that carries the service ordinal above the low 32 bits:
// ordinal 2 begins at 0x4E00000200000001. Channels with different ordinals thus hand out different
// handles, until one channel has issued about four billion.
VirtualPcieChannel::VirtualPcieChannel(std::shared_ptr<VirtualPcieCard> card, uint8_t channelIndex,
                                       uint32_t serviceOrdinal)
    : card_(std::move(card)),
      channelIndex_(channelIndex),
      nextNotification_(0x4E00000000000001ull | (static_cast<uint64_t>(serviceOrdinal) << 32)) {
    // The source lists depend on the card's family, so card_ must be set before this line. The
    // first source in each list becomes the default.
    settings_ = DefaultSettings(VideoSources().front(), AudioSources().front(), card_->productName);
    // The preset starts as a copy of the defaults, so a reload before the first save restores the
    // defaults.
    preset_ = settings_;
    // Each video source gets an entry, even without a signal, because CurrentSignal looks the
    // selected source up with at(), which throws when the key is missing. Only the first source
    // starts with a signal.
    for (uint32_t source : VideoSources()) signals_[source] = VirtualSignal{.present = false};
    VirtualSignal native;
    if (card_->family == CardFamily::kSudra) native.frameDuration = 200000;  // 50 Hz
    signals_[VideoSources().front()] = native;
}

// The lock is held for the whole call, so calls on one channel run one after another. kNotMine is
// an internal marker that passes the code on to the next handler; any other status, errors
// included, ends the chain. A code nobody claims becomes ENOTTY.
int VirtualPcieChannel::Handle(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    std::lock_guard lock(mutex_);
    int status = HandleIdentity(code, payload);
    if (status == kNotMine) status = HandleTime(context, code, payload);
    if (status == kNotMine) status = HandleCapture(context, code, payload);
    if (status == kNotMine) status = HandleInput(context, code, payload);
    if (status == kNotMine) status = HandleSignal(code, payload);
    if (status == kNotMine) status = HandlePicture(context, code, payload);
    if (status == kNotMine) status = HandleTimings(code, payload);
    if (status == kNotMine) status = HandleDeviceData(code, payload);
    if (status == kNotMine) status = HandleSudra(context, code, payload);
    return status == kNotMine ? ENOTTY : status;
}

// Frees what the connection holds on this channel: its captures and its notifications. Settings,
// preset and input signals belong to the channel and outlast the connection. A capture started by
// another connection keeps running, because the owner is compared first.
void VirtualPcieChannel::ReleaseConnection(DriverConnection connection) {
    std::lock_guard lock(mutex_);
    video_.ReleaseOwner(connection);
    audio_.ReleaseOwner(connection);
    // Only the running flag is cleared; the Sudra settings and the frame count stay readable
    // through the status call.
    if (sudra_.started && sudra_.owner == connection) sudra_.started = false;
    std::erase_if(notifications_, [connection](const auto& entry) { return entry.second.owner == connection; });
}

// The signal is stored for any input the card has, but clients are notified only when it is the
// selected one. A change on another input shows up once that input is selected. The notification
// is raised even if the new signal equals the old one.
int VirtualPcieChannel::SetInputSignal(uint32_t videoSource, const VirtualSignal& signal, VirtualPcieEvents& events) {
    std::lock_guard lock(mutex_);
    if (!Contains(VideoSources(), videoSource)) return EINVAL;
    signals_[videoSource] = signal;
    if (videoSource == settings_.videoSource) Raise(kNotifyVideoSignalChange | kNotifyAudioSignalChange, events);
    return 0;
}

std::vector<uint8_t> VirtualPcieChannel::UploadedImage(uint64_t image) const {
    std::lock_guard lock(mutex_);
    return video_.UploadedImage(image);
}

// ---- identity -----------------------------------------------------------

ZQCAP_CHANNEL_INFO VirtualPcieChannel::ChannelInfo() const {
    ZQCAP_CHANNEL_INFO info{};
    // The header bytes are packed by offset: vendor at 0, device at 2, firmware version at 4 and
    // channel count at 8. The multi-byte values are copied with memcpy in the host's byte order,
    // which needs no alignment of the byte array.
    const uint16_t vendor = 0x7A51, device = card_->family == CardFamily::kOrvik ? 0x0102 : 0x0201;
    std::memcpy(info.headerBytes, &vendor, 2);
    std::memcpy(info.headerBytes + 2, &device, 2);
    std::memcpy(info.headerBytes + 4, &VirtualPcieFlash::kFirmwareVersion, 4);
    info.headerBytes[8] = static_cast<uint8_t>(card_->channelCount);
    CopyText(info.familyName, sizeof info.familyName, card_->familyName);
    CopyText(info.productName, sizeof info.productName, card_->productName);
    CopyText(info.serialNumber, sizeof info.serialNumber, card_->serial);
    info.boardIndex = card_->index;
    info.channelIndex = channelIndex_;
    return info;
}

FamilyInfoRecord VirtualPcieChannel::FamilyInfo() const {
    FamilyInfoRecord info{};
    info.family = static_cast<uint8_t>(card_->family);
    info.channelsOnBoard = static_cast<uint8_t>(card_->channelCount);
    info.pcieGeneration = 2;
    info.pcieLanes = card_->family == CardFamily::kOrvik ? 4 : 1;
    info.firmwareVersion = VirtualPcieFlash::kFirmwareVersion;
    info.driverVersion = kDriverVersion;
    info.boardRevision = 'B';
    info.boardIndex = card_->index;
    return info;
}

int VirtualPcieChannel::HandleIdentity(uint32_t code, std::span<uint8_t> payload) {
    switch (code) {
        case kCodeGetChannelInfo: return Reply(payload, ChannelInfo());
        case kCodeGetFamilyInfo: return Reply(payload, FamilyInfo());
        case kCodeGetVideoCaps:
            return Reply(payload, VideoCapsRecord{4096, 2160, 4096, 4096, 4, 1, 120, 0});
        case kCodeGetAudioCaps: {
            // The analog flag goes with the line input that AudioSources lists for Orvik cards
            // alone, so the two have to change together.
            const uint32_t flags = card_->family == CardFamily::kOrvik ? (ZQ_AUDIO_CAP_DIGITAL | ZQ_AUDIO_CAP_ANALOG)
                                                                       : ZQ_AUDIO_CAP_DIGITAL;
            return Reply(payload, ZQCAP_AUDIO_CAPS{flags});
        }
        default: return kNotMine;
    }
}

// ---- device time, timers, notifications ---------------------------------

int VirtualPcieChannel::HandleTime(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    switch (code) {
        case kCodeGetDeviceTime: return Reply(payload, card_->clock->Now());
        case kCodeSetDeviceTime:
        case kCodeRegulateDeviceTime: {
            const auto time = Load<int64_t>(payload);
            // The range is checked before either clock call, so a rejected time leaves the clock
            // and the timers as they were.
            if (!VirtualPcieClock::InRange(time)) return EINVAL;
            code == kCodeSetDeviceTime ? card_->clock->Set(time) : card_->clock->Regulate(time);
            // Told after the clock has moved, so the timers are judged against the new time. The
            // clock is the card's: setting it through one channel of an Orvik card changes the
            // time the other channel reports too.
            context.timers.ClockChanged();
            return 0;
        }
        case kCodeRegisterTimer: {
            auto request = Load<TimerRegistration>(payload);
            // The new handle is written into the local request, and the reply is stored only on
            // success, so a failed registration leaves the payload untouched.
            const int status = context.timers.Register(context.connection, card_->clock, request.event, &request.timer);
            return status != 0 ? status : Reply(payload, request);
        }
        case kCodeUnregisterTimer: return context.timers.Unregister(context.connection, Load<uint64_t>(payload));
        case kCodeScheduleTimer: {
            const auto request = Load<TimerSchedule>(payload);
            return context.timers.Schedule(context.connection, request.timer, request.time);
        }
        case kCodeRegisterNotify: return RegisterNotify(context, payload);
        case kCodeUnregisterNotify: {
            auto it = notifications_.find(Load<uint64_t>(payload));
            // A handle that belongs to another connection is answered with ENOENT, just like one
            // that does not exist, so connections can neither remove nor read each other's
            // notifications.
            if (it == notifications_.end() || it->second.owner != context.connection) return ENOENT;
            notifications_.erase(it);
            return 0;
        }
        case kCodeGetNotifyStatus: return GetNotifyStatus(context, payload);
        default: return kNotMine;
    }
}

int VirtualPcieChannel::RegisterNotify(const CallContext& context, std::span<uint8_t> payload) {
    auto request = Load<NotifyRegistration>(payload);
    // The event is checked only here. It may be closed later while the notification stays
    // registered, which Raise tolerates.
    if (!context.events.Exists(request.event)) return EINVAL;
    // The limit applies to the channel as a whole, so the notifications of all its connections
    // count towards it.
    if (notifications_.size() >= kMaxNotifications) return ENOSPC;
    request.notify = nextNotification_++;
    // Only the low 32 enable bits are kept: 0x100000005 is stored as 5. The status starts at 0, so
    // changes from before the registration are not reported.
    notifications_[request.notify] =
        Notification{request.enableBits & 0xFFFFFFFFull, request.event, 0, context.connection};
    return Reply(payload, request);
}

int VirtualPcieChannel::GetNotifyStatus(const CallContext& context, std::span<uint8_t> payload) {
    auto request = Load<NotifyStatusRequest>(payload);
    auto it = notifications_.find(request.notify);
    if (it == notifications_.end() || it->second.owner != context.connection) return ENOENT;
    // Reading clears the status. Bits 1 and 4 raised since the last read come back together as 5,
    // and the next read gives 0. No bit is lost between read and clear, because Raise runs under
    // the same lock.
    request.status = std::exchange(it->second.status, 0);
    return Reply(payload, request);
}

// Bits a notification has not enabled are dropped for it, not kept for later: raising 6 against a
// mask of 5 records 4. Recorded bits add up until they are read, so several changes can stand
// behind one wake-up. The caller must hold the lock, since this walks and changes the
// notifications.
void VirtualPcieChannel::Raise(uint64_t bits, VirtualPcieEvents& events) {
    for (auto& [handle, notification] : notifications_) {
        const uint64_t raised = bits & notification.enableBits;
        if (raised == 0) continue;
        notification.status |= raised;
        events.Set(notification.event);  // a closed event just misses the news
    }
}

// ---- video and audio capture, pins, images -------------------------------

int VirtualPcieChannel::HandleCapture(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    switch (code) {
        case kCodeStartVideoCapture: {
            const auto event = Load<uint64_t>(payload);
            // An unknown event is refused before the capture starts. The connection is passed
            // along as the owner, which is what lets ReleaseConnection end the capture when that
            // connection closes.
            if (!context.events.Exists(event)) return EINVAL;
            return video_.Start(context.connection, event);
        }
        case kCodeStopVideoCapture: video_.Stop(); return 0;
        case kCodeCaptureVideoFrame: {
            const int status = video_.Capture(Load<CaptureFrameRequest>(payload), CurrentSignal().present,
                                              card_->clock->Now(), context.events);
            // Only a successful capture call raises the bit; a failed one returns its status
            // without notifying anyone.
            if (status == 0) Raise(kNotifyVideoFrameCaptured, context.events);
            return status;
        }
        case kCodeGetVideoBufferInfo: return Reply(payload, video_.BufferInfo());
        case kCodeGetVideoFrameInfo: {
            auto request = Load<FrameInfoRequest>(payload);
            FrameInfoRecord info{};
            // The record is filled in a local and then copied into the request, so the reply still
            // carries the caller's frame index, and a failure leaves the payload unchanged.
            if (const int status = video_.FrameInfo(request.frameIndex, &info); status != 0) return status;
            std::memcpy(&request.info, &info, sizeof info);
            return Reply(payload, request);
        }
        case kCodeGetVideoCaptureStatus: return Reply(payload, video_.Status(CurrentSignal().present));
        // The audio schedule runs on host time, while the frames are stamped with device time.
        // Setting or regulating the device clock therefore moves the stamps but neither skips nor
        // repeats frames.
        case kCodeStartAudioCapture: return audio_.Start(context.connection, VirtualPcieClock::HostNow());
        case kCodeStopAudioCapture: audio_.Stop(); return 0;
        case kCodeCaptureAudioFrame: {
            // Needs no initial value, because Capture clears the record before anything else. The
            // call succeeds even when no frame is due; the caller tells the cases apart by the
            // marker, which is zero then.
            AudioFrameRecord record;
            audio_.Capture(VirtualPcieClock::HostNow(), card_->clock->Now(), AudioPresent(), ToneHz(), &record);
            return Reply(payload, record);
        }
        case kCodePinVideoBuffer: return video_.Pin(context.connection, Load<PinBufferRequest>(payload));
        case kCodeUnpinVideoBuffer: return video_.Unpin(Load<uint64_t>(payload));
        case kCodeOpenImage:
        case kCodeCloseImage: {
            auto request = Load<ImageReferenceRequest>(payload);
            // What the image call answers travels in the reply field; the status of the control
            // call itself is 0 either way.
            request.reply = code == kCodeOpenImage ? video_.OpenImage(request.image) : video_.CloseImage(request.image);
            return Reply(payload, request);
        }
        case kCodeUploadImage: return video_.Upload(Load<UploadImageRequest>(payload));
        default: return kNotMine;
    }
}

// ---- input selection ------------------------------------------------------

const std::vector<uint32_t>& VirtualPcieChannel::VideoSources() const {
    // The lists are static, so the returned references stay valid for every caller. Order matters:
    // the constructor makes the first entry the default source and the one that starts with a
    // signal.
    static const std::vector<uint32_t> orvik = {kVideoSourceHdmi, kVideoSourceDvi, kVideoSourceVga};
    static const std::vector<uint32_t> sudra = {kVideoSourceSdi};
    return card_->family == CardFamily::kOrvik ? orvik : sudra;
}

const std::vector<uint32_t>& VirtualPcieChannel::AudioSources() const {
    static const std::vector<uint32_t> orvik = {kAudioSourceEmbedded, kAudioSourceLineIn};
    static const std::vector<uint32_t> sudra = {kAudioSourceEmbedded};
    return card_->family == CardFamily::kOrvik ? orvik : sudra;
}

// The lookup cannot miss as long as the selected source is one of VideoSources. SelectVideoSource
// checks that, and a preset is a copy of settings that already passed.
const VirtualSignal& VirtualPcieChannel::CurrentSignal() const { return signals_.at(settings_.videoSource); }

bool VirtualPcieChannel::AudioPresent() const {
    // Line-in counts as present even with no video signal. Embedded audio needs both a video
    // signal and audio within it.
    if (settings_.audioSource == kAudioSourceLineIn) return true;  // an analog input always has a level
    return CurrentSignal().present && CurrentSignal().embeddedAudio;
}

// The two tones let a listener tell which source is being captured. Both are whole numbers of
// hertz, which the phase calculation in VirtualPcieAudio::Capture relies on to join its seconds
// without a click.
double VirtualPcieChannel::ToneHz() const { return settings_.audioSource == kAudioSourceLineIn ? 440.0 : 1000.0; }

int VirtualPcieChannel::SelectVideoSource(uint32_t source, VirtualPcieEvents& events) {
    if (!Contains(VideoSources(), source)) return EINVAL;
    // Selecting the current source again succeeds without raising any notification.
    if (source == settings_.videoSource) return 0;
    settings_.videoSource = source;
    if (settings_.avLink) {
        // With the link on, audio follows video: HDMI and SDI select embedded audio, DVI and VGA
        // select line-in. The membership test keeps audioSource within the card's own list.
        const bool digital = source == kVideoSourceHdmi || source == kVideoSourceSdi;
        const uint32_t audio = digital ? kAudioSourceEmbedded : kAudioSourceLineIn;
        if (Contains(AudioSources(), audio)) settings_.audioSource = audio;
    }
    // The audio bit is raised even when audioSource stays the same, since embedded audio is taken
    // from whichever video input is selected.
    Raise(kNotifyInputSourceChange | kNotifyVideoSignalChange | kNotifyAudioSignalChange, events);
    return 0;
}

// The link works in one direction only: choosing an audio source leaves the video source alone,
// even with avLink on.
int VirtualPcieChannel::SelectAudioSource(uint32_t source, VirtualPcieEvents& events) {
    if (!Contains(AudioSources(), source)) return EINVAL;
    if (source == settings_.audioSource) return 0;
    settings_.audioSource = source;
    Raise(kNotifyInputSourceChange | kNotifyAudioSignalChange, events);
    return 0;
}

int VirtualPcieChannel::SetEdid(std::span<uint8_t> payload, VirtualPcieEvents& events) {
    const auto request = Load<ArrayRequest>(payload);
    // An empty EDID is refused, so this call can replace the stored one but not remove it. Both
    // checks run before the old content is cleared, so a failed call keeps it.
    if (request.count == 0 || request.count > kEdidCapacity) return EINVAL;
    if (request.address == 0) return EFAULT;
    // Clearing first keeps the tail of a longer previous EDID from remaining behind a shorter new
    // one.
    settings_.edid.fill(0);
    std::memcpy(settings_.edid.data(), UserBytes(request.address), request.count);
    settings_.edidSize = request.count;
    Raise(kNotifyEdidChanged, events);
    return 0;
}

int VirtualPcieChannel::HandleInput(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    const auto& video = VideoSources();
    const auto& audio = AudioSources();
    switch (code) {
        case kCodeGetVideoInputSourceCount: return Reply(payload, static_cast<uint32_t>(video.size()));
        case kCodeGetAudioInputSourceCount: return Reply(payload, static_cast<uint32_t>(audio.size()));
        case kCodeGetVideoInputSourceArray:
            return ReplyArray(payload, video.data(), static_cast<uint32_t>(video.size()), sizeof(uint32_t));
        case kCodeGetAudioInputSourceArray:
            return ReplyArray(payload, audio.data(), static_cast<uint32_t>(audio.size()), sizeof(uint32_t));
        case kCodeSetInputSourceScan: return SetPlain(payload, &settings_.inputScan);
        case kCodeGetInputSourceScan: return Reply(payload, settings_.inputScan);
        // Switching the link on only stores the flag; the audio source is brought into line at the
        // next change of video source.
        case kCodeSetAVInputSourceLink: return SetPlain(payload, &settings_.avLink);
        case kCodeGetAVInputSourceLink: return Reply(payload, settings_.avLink);
        case kCodeSetVideoInputSource: return SelectVideoSource(Load<uint32_t>(payload), context.events);
        case kCodeGetVideoInputSource: return Reply(payload, settings_.videoSource);
        case kCodeSetAudioInputSource: return SelectAudioSource(Load<uint32_t>(payload), context.events);
        case kCodeGetAudioInputSource: return Reply(payload, settings_.audioSource);
        // The element size is 1, so capacity and count are in bytes here, and a short buffer
        // receives the beginning of the EDID.
        case kCodeGetEDID: return ReplyArray(payload, settings_.edid.data(), settings_.edidSize, 1);
        case kCodeSetEDID: return SetEdid(payload, context.events);
        default: return kNotMine;
    }
}

// ---- signal status and InfoFrames ----------------------------------------

int VirtualPcieChannel::HandleSignal(uint32_t code, std::span<uint8_t> payload) {
    const VirtualSignal& signal = CurrentSignal();
    switch (code) {
        case kCodeGetInputSpecificStatus: return Reply(payload, MakeInputSpecificStatus(signal, settings_.videoSource));
        case kCodeGetVideoSignalStatus:
            return Reply(payload, MakeVideoSignalStatus(signal, settings_.colorFormat, settings_.quantizationRange));
        case kCodeGetAudioSignalStatus: return Reply(payload, MakeAudioSignalStatus(AudioPresent()));
        case kCodeGetHDMIInfoFrameValidFlags: return Reply(payload, InfoFrameValidFlags(signal, settings_.videoSource));
        case kCodeGetHDMIInfoFramePacket: {
            auto request = Load<InfoFrameRequest>(payload);
            // Has to come before the shift below, which is undefined for an id of 32 or more. An
            // id out of range is EINVAL, while a valid id whose packet the signal does not carry
            // is ENODATA: with flags 5, id 2 is answered and id 1 is not.
            if (request.id >= kInfoFrameSlots) return EINVAL;
            if ((InfoFrameValidFlags(signal, settings_.videoSource) & (1u << request.id)) == 0) return ENODATA;
            request.packet = MakeInfoFrame(signal, request.id);
            return Reply(payload, request);
        }
        default: return kNotMine;
    }
}

// ---- picture, colour, OSD, presets ----------------------------------------

int VirtualPcieChannel::HandlePicture(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    // A reference, not a copy: assigning through s changes the channel's live settings.
    ChannelSettings& s = settings_;
    switch (code) {
        case kCodeGetVideoInputAspectRatio: return Reply(payload, AspectRatioPayload{s.aspectX, s.aspectY});
        case kCodeSetVideoInputAspectRatio: {
            const auto ratio = Load<AspectRatioPayload>(payload);
            // Zero is accepted for either side. Both are tested before either is stored, so a bad
            // pair never leaves half a ratio behind.
            if (ratio.x < 0 || ratio.y < 0) return EINVAL;
            s.aspectX = ratio.x, s.aspectY = ratio.y;
            return 0;
        }
        case kCodeGetVideoInputColorFormat: return Reply(payload, s.colorFormat);
        case kCodeSetVideoInputColorFormat: return SetChecked(payload, &s.colorFormat, ColorFormatValid);
        case kCodeGetVideoInputQuantizationRange: return Reply(payload, s.quantizationRange);
        case kCodeSetVideoInputQuantizationRange: return SetChecked(payload, &s.quantizationRange, QuantizationValid);
        case kCodeGetVideoBrightness: return Reply(payload, s.brightness);
        case kCodeSetVideoBrightness: return SetChecked(payload, &s.brightness, BrightnessValid);
        case kCodeGetVideoContrast: return Reply(payload, s.contrast);
        case kCodeSetVideoContrast: return SetChecked(payload, &s.contrast, GainValid);
        case kCodeGetVideoHue: return Reply(payload, s.hue);
        case kCodeSetVideoHue: return SetChecked(payload, &s.hue, HueValid);
        case kCodeGetVideoSaturation: return Reply(payload, s.saturation);
        case kCodeSetVideoSaturation: return SetChecked(payload, &s.saturation, GainValid);
        case kCodeGetVideoOSDSettings: return Reply(payload, s.osdSettings);
        case kCodeSetVideoOSDSettings: return SetPlain(payload, &s.osdSettings);
        case kCodeGetVideoOSDImage: return Reply(payload, s.osdImage);
        case kCodeSetVideoOSDImage: return SetPlain(payload, &s.osdImage);
        // The snapshot covers all of ChannelSettings, so input selection, EDID and custom timings
        // are saved along with the picture controls. Input signals are not part of it. Each save
        // overwrites the one preset the channel has.
        case kCodeSaveSettingsAsPreset: preset_ = settings_; return 0;
        case kCodeReloadPreset: {
            // The sources must be remembered before the assignment, because s refers to settings_
            // and shows the preset's values afterwards.
            const uint32_t videoBefore = s.videoSource, audioBefore = s.audioSource;
            settings_ = preset_;
            uint64_t bits = kNotifySettingsReloaded;
            // The reload bit is raised every time, the input bit only if the preset really selects
            // another video or audio source.
            if (s.videoSource != videoBefore || s.audioSource != audioBefore) bits |= kNotifyInputSourceChange;
            Raise(bits, context.events);
            return 0;
        }
        default: return kNotMine;
    }
}

// ---- sampling and timings ---------------------------------------------------

int VirtualPcieChannel::HandleTimings(uint32_t code, std::span<uint8_t> payload) {
    ChannelSettings& s = settings_;
    switch (code) {
        case kCodeGetVideoAutoHAlign: return Reply(payload, s.autoHAlign);
        case kCodeSetVideoAutoHAlign: return SetPlain(payload, &s.autoHAlign);
        case kCodeGetVideoSamplingPhase: return Reply(payload, s.samplingPhase);
        case kCodeSetVideoSamplingPhase:
            return SetChecked(payload, &s.samplingPhase, [](uint8_t v) { return v <= kMaxSamplingPhase; });
        case kCodeGetVideoSamplingPhaseAutoAdjust: return Reply(payload, s.samplingPhaseAutoAdjust);
        case kCodeSetVideoSamplingPhaseAutoAdjust: return SetPlain(payload, &s.samplingPhaseAutoAdjust);
        case kCodeSetVideoTiming: return SetPlain(payload, &s.timing);
        case kCodeGetVideoPreferredTimingArray: {
            const auto timings = PreferredTimings();
            // This is the one array call that reads the capacity as signed, so a negative count
            // copies nothing and still reports how many timings there are.
            return ReplyArray(payload, timings.data(), static_cast<uint32_t>(timings.size()),
                              sizeof(VideoTimingRecord), true);
        }
        // Stored apart from the array of custom timings: setting this one neither adds to the list
        // nor changes its count.
        case kCodeSetCustomVideoTiming: return SetPlain(payload, &s.customTiming);
        case kCodeGetCustomVideoTimingsCount: return Reply(payload, static_cast<uint32_t>(s.customTimings.size()));
        case kCodeGetCustomVideoTimingsArray:
            return ReplyArray(payload, s.customTimings.data(), static_cast<uint32_t>(s.customTimings.size()),
                              sizeof(ZQCAP_VIDEO_CUSTOM_TIMING));
        // Replaces the whole list instead of adding to it, with at most kMaxCustomEntries entries.
        case kCodeSetCustomVideoTimingsArray: return ReadArray(payload, kMaxCustomEntries, &s.customTimings);
        case kCodeGetCustomVideoResolutionsCount:
            return Reply(payload, static_cast<uint32_t>(s.customResolutions.size()));
        case kCodeGetCustomVideoResolutionsArray:
            return ReplyArray(payload, s.customResolutions.data(), static_cast<uint32_t>(s.customResolutions.size()),
                              sizeof(ZQCAP_SIZE));
        case kCodeSetCustomVideoResolutionsArray: return ReadArray(payload, kMaxCustomEntries, &s.customResolutions);
        default: return kNotMine;
    }
}

// ---- firmware, LED, temperature, SDI ancillary data ----------------------

int VirtualPcieChannel::SdiAncPacket(std::span<uint8_t> payload) const {
    // A packet needs an SDI card, a signal on the selected input and a chosen type; a type1 of 0
    // means none is chosen. Any of these missing gives ENODATA.
    if (card_->family != CardFamily::kSudra || !CurrentSignal().present || settings_.ancType.type1 == 0)
        return ENODATA;
    SdiAncPacketRecord packet{};
    packet.did = settings_.ancType.type1;
    packet.sdid = settings_.ancType.type2;
    packet.dataCount = 8;
    // The data is a fixed ramp from 0 to 7, so repeated calls with the same type return identical
    // packets.
    for (uint8_t i = 0; i < packet.dataCount; ++i) packet.data[i] = i;
    packet.line = 9;
    return Reply(payload, packet);
}

int VirtualPcieChannel::HandleDeviceData(uint32_t code, std::span<uint8_t> payload) {
    // The flash is the card's, so both channels of an Orvik card work on the same contents. The
    // channel's lock does not keep the other channel's calls out.
    VirtualPcieFlash& flash = card_->flash;
    switch (code) {
        case kCodeGetFirmwareStorageInfo: return Reply(payload, flash.Describe());
        case kCodeEraseFirmwareData: {
            const auto request = Load<FirmwareEraseRequest>(payload);
            return flash.Erase(request.address, request.size);
        }
        case kCodeWriteFirmwareData: {
            const auto request = Load<FirmwareDataRequest>(payload);
            return flash.Write(request.address, UserBytes(request.bufferAddress), request.size);
        }
        case kCodeReadFirmwareData: {
            auto request = Load<FirmwareDataRequest>(payload);
            // The size goes in as the amount wanted and is passed by pointer, so whatever Read
            // leaves in it is what the reply reports.
            const int status = flash.Read(request.address, UserBytes(request.bufferAddress), &request.size);
            return status != 0 ? status : Reply(payload, request);
        }
        case kCodeSetLEDMode: return SetChecked(payload, &settings_.ledMode, LedModeValid);
        case kCodeSetPostReconfig: return SetPlain(payload, &settings_.postReconfig);
        // Read from an atomic because the card's temperature can be set without holding this
        // channel's lock.
        case kCodeGetTemperature: return Reply(payload, card_->temperature.load());
        case kCodeSetSDIANCType: return SetPlain(payload, &settings_.ancType);
        case kCodeGetSDIANCPacket: return SdiAncPacket(payload);
        default: return kNotMine;
    }
}

// ---- Sudra capture calls ---------------------------------------------------

int VirtualPcieChannel::HandleSudra(const CallContext& context, uint32_t code, std::span<uint8_t> payload) {
    const bool sudraCode = code == kCodeStartVideoSudra || code == kCodeSetVideoSudraSettings ||
                           code == kCodeCaptureSetVideoSudraFrame || code == kCodeGetVideoSudraStatus ||
                           code == kCodeStopVideoSudra;
    // Foreign codes are told apart from Sudra codes first. On an Orvik card a Sudra code ends in
    // ENOTTY, the same status a caller gets for an unknown code.
    if (!sudraCode) return kNotMine;
    if (card_->family != CardFamily::kSudra) return ENOTTY;
    switch (code) {
        case kCodeStartVideoSudra:
            // One Sudra capture runs per channel; a second start is refused even from the
            // connection that owns the first.
            if (sudra_.started) return EBUSY;
            sudra_.started = true;
            sudra_.owner = context.connection;
            sudra_.open = Load<ZQCAP_VIDEO_SUDRA_OPEN>(payload);
            return 0;
        // Allowed before a start as well as during a capture; starting does not reset the
        // settings.
        case kCodeSetVideoSudraSettings: return SetPlain(payload, &sudra_.settings);
        case kCodeCaptureSetVideoSudraFrame:
            // A frame needs a running capture. Only the latest frame is kept, while the counter
            // tells how many were set.
            if (!sudra_.started) return EINVAL;
            sudra_.lastFrame = Load<ZQCAP_VIDEO_SUDRA_FRAME>(payload);
            ++sudra_.framesSet;
            return 0;
        case kCodeGetVideoSudraStatus: {
            SudraStatusRecord status{};
            status.started = sudra_.started;
            status.framesSet = sudra_.framesSet;
            std::memcpy(status.settings, sudra_.settings.bytes, sizeof status.settings);
            return Reply(payload, status);
        }
        // Only the stop code can get here, because the test at the top lets just the five Sudra
        // codes through. A code added to that test without its own case would stop the capture.
        // Stopping when nothing runs succeeds.
        default: sudra_.started = false; return 0;  // StopVideoSudra
    }
}

}  // namespace zq::virt
