// What a channel's input receiver sees: the signal on each connector and the
// records derived from it (signal status, input status, InfoFrames,
// preferred timings).
#pragma once

#include <cstdint>
#include <vector>

#include "VirtualPcieRecords.h"

namespace zq::virt {

struct VirtualSignal {
    bool present = true;
    int32_t width = 1920;
    int32_t height = 1080;
    uint32_t frameDuration = 166667;  // device time units (60 Hz)
    bool interlaced = false;
    bool embeddedAudio = true;
};

constexpr uint32_t kInfoFrameSlots = 12;  // ids 0 to 11
constexpr uint32_t kInfoFrameAvi = 0, kInfoFrameAudio = 1, kInfoFrameSpd = 2;

VideoSignalStatusRecord MakeVideoSignalStatus(const VirtualSignal& signal, int32_t colorFormat,
                                              int32_t quantizationRange);
InputSpecificStatusRecord MakeInputSpecificStatus(const VirtualSignal& signal, uint32_t videoSource);
AudioSignalStatusRecord MakeAudioSignalStatus(bool audioPresent);
// Bit i set when InfoFrame slot i holds a packet.
uint32_t InfoFrameValidFlags(const VirtualSignal& signal, uint32_t videoSource);
// The packet of a valid slot (see InfoFrameValidFlags).
HDMI_INFOFRAME_PACKET MakeInfoFrame(const VirtualSignal& signal, uint32_t id);
// The timings the receiver prefers, native first.
std::vector<VideoTimingRecord> PreferredTimings();

}  // namespace zq::virt
