// The titles, tags and marks of the Device and Audio menus, from a channel's
// record and its audio capabilities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZQCaptureDevice.h"

namespace zq::app {

// "%02d-%d %s" (board, channel, product) for every family but "Pellan",
// whose devices read "%s(%s)" (product, serial).
std::string DeviceMenuTitle(const ZQCAP_CHANNEL_INFO& info);

struct AudioMenuEntry {
    std::string title;
    int tag = 0;  // the audio-input selector
    bool marked = false;

    bool operator==(const AudioMenuEntry&) const = default;
};

bool IsPellan(const ZQCAP_CHANNEL_INFO& info);

// What the Audio menu offers for a channel: the one input of an "Orvik"
// channel, the inputs of a "Pellan" device its `inputFlags` name (in the
// order Digital, Mic, Computer, Analog), nothing for any other family.
std::vector<AudioMenuEntry> AudioMenuEntries(const ZQCAP_CHANNEL_INFO& info, uint32_t inputFlags);

}  // namespace zq::app
