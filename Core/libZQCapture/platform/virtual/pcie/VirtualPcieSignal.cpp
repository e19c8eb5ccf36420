/*
 * Turns a simulated input signal into the packed records and HDMI packets a receiver would report.
 * Nothing is kept between calls: each result depends only on the arguments and constants here.
 * InfoFrameValidFlags says which packet slots are filled, and MakeInfoFrame relies on the caller
 * having consulted it, since it checks neither signal nor connector.
 */
#include "VirtualPcieSignal.h"

#include <cstring>

namespace zq::virt {
namespace {

// Sync widths and front porches are the same for every mode; only the active size, totals, clock
// and duration vary.
VideoTimingRecord Timing(uint32_t pixelClockKHz, uint16_t w, uint16_t h, uint16_t hTotal, uint16_t vTotal,
                         uint32_t frameDuration) {
    VideoTimingRecord t{};
    t.pixelClockKHz = pixelClockKHz;
    t.hActive = w, t.vActive = h, t.hTotal = hTotal, t.vTotal = vTotal;
    t.hSync = 44, t.vSync = 5, t.hFrontPorch = 88, t.vFrontPorch = 4;
    t.frameDuration = frameDuration;
    return t;
}

// Header (type, version, length), checksum, payload; all bytes sum to 0.
HDMI_INFOFRAME_PACKET Packet(uint8_t type, uint8_t version, const uint8_t* payload, uint8_t length) {
    HDMI_INFOFRAME_PACKET packet{};
    packet.bytes[0] = type, packet.bytes[1] = version, packet.bytes[2] = length;
    std::memcpy(packet.bytes + 4, payload, length);
    unsigned sum = 0;
    for (uint8_t byte : packet.bytes) sum += byte;
    // Byte 3 is still zero while summing, so the result brings the total to a multiple of 256. For
    // the 1080-line AVI packet the sum is 0x149, giving 0xB7.
    packet.bytes[3] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
    return packet;
}

// DVI does not count as HDMI, so it reports hdmiMode 0 and carries no InfoFrames.
bool IsHdmi(uint32_t videoSource) { return videoSource == kVideoSourceHdmi; }

}  // namespace

VideoSignalStatusRecord MakeVideoSignalStatus(const VirtualSignal& signal, int32_t colorFormat,
                                              int32_t quantizationRange) {
    VideoSignalStatusRecord r{};
    if (!signal.present) return r;
    r.state = 3;
    r.width = signal.width, r.height = signal.height;
    // Fixed blanking: 1920x1080 gives totals of 2200x1125, matching the first preferred timing.
    r.totalWidth = signal.width + 280, r.totalHeight = signal.height + 45;
    r.interlaced = signal.interlaced;
    r.frameDuration = signal.frameDuration;
    r.aspectX = 16, r.aspectY = 9;
    r.colorFormat = colorFormat, r.quantizationRange = quantizationRange;
    return r;
}

InputSpecificStatusRecord MakeInputSpecificStatus(const VirtualSignal& signal, uint32_t videoSource) {
    InputSpecificStatusRecord r{};
    // Set before the early return, so a record without signal still names the selected source.
    r.valid = signal.present;
    r.videoInputSource = videoSource;
    if (!signal.present) return r;
    r.hdmiMode = IsHdmi(videoSource);
    r.bitDepth = 8;
    r.pixelEncoding = 0;
    r.vic = (signal.width == 1920 && signal.height == 1080) ? 16 : 0;
    r.sdiLevel = videoSource == kVideoSourceSdi ? 1 : 0;
    return r;
}

AudioSignalStatusRecord MakeAudioSignalStatus(bool audioPresent) {
    AudioSignalStatusRecord r{};
    if (!audioPresent) return r;
    r.channelValid = 0x1;
    r.lpcm = 1;
    r.bitsPerSample = 16;
    r.sampleRate = kAudioSampleRate;
    r.channelStatus[3] = 0x02;  // 48 kHz in the IEC 60958 sampling-frequency field
    return r;
}

uint32_t InfoFrameValidFlags(const VirtualSignal& signal, uint32_t videoSource) {
    if (!signal.present || !IsHdmi(videoSource)) return 0;
    // Without embedded audio the mask is 0b101, with it 0b111.
    uint32_t flags = (1u << kInfoFrameAvi) | (1u << kInfoFrameSpd);
    if (signal.embeddedAudio) flags |= 1u << kInfoFrameAudio;
    return flags;
}

HDMI_INFOFRAME_PACKET MakeInfoFrame(const VirtualSignal& signal, uint32_t id) {
    if (id == kInfoFrameAvi) {
        const uint8_t vic = (signal.width == 1920 && signal.height == 1080) ? 16 : 0;
        const uint8_t avi[13] = {0x00, 0xA8, 0x00, vic};  // RGB, 16:9, active format same as picture
        return Packet(0x82, 2, avi, sizeof avi);
    }
    if (id == kInfoFrameAudio) {
        const uint8_t audio[10] = {0x01, 0x00};  // 2 channels, sample format from the stream
        return Packet(0x84, 1, audio, sizeof audio);
    }
    uint8_t spd[25] = {'Z', 'Q', 'V', 'I', 'R', 'T'};
    // Vendor name takes bytes 0 to 7, product name 8 to 23; unused bytes stay zero.
    std::memcpy(spd + 8, "Pattern Source", 14);
    spd[24] = 0x01;  // digital set-top box
    return Packet(0x83, 1, spd, sizeof spd);
}

std::vector<VideoTimingRecord> PreferredTimings() {
    // Durations follow from totals and clock: 2200 * 1125 / 148500 kHz is 16.6667 ms, or 166667
    // units.
    return {
        Timing(148500, 1920, 1080, 2200, 1125, 166667),
        Timing(74250, 1280, 720, 1650, 750, 166667),
        Timing(148500, 1920, 1080, 2640, 1125, 200000),
        Timing(25175, 640, 480, 800, 525, 166834),
    };
}

}  // namespace zq::virt
