// The input sources a channel offers and the ones it uses.
#pragma once

#include <cstdint>
#include <vector>

#include "Session.h"

namespace zqctl {

std::vector<uint32_t> VideoSources(const ChannelHandle& channel);
// USB channels list their audio inputs in the audio caps (the source codes
// are the caps bits); the entry point's array serves the PCIe ones.
std::vector<uint32_t> AudioSources(const ChannelHandle& channel);
uint32_t AudioInputFlags(const ChannelHandle& channel);

}  // namespace zqctl
