// Channel operations driven by the fuzzer's input: every entry point that
// takes a channel, and each backend's own operations, with arguments drawn
// from the input (capacities, sizes, ids and nodes in and out of range, null
// outputs) and outputs in buffers of exactly the size the caller promises,
// so that ASan sees any write past them. Where the library promises
// something about an output (a count within the capacity, a terminated
// path), it is checked.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include "ZQCapture.h"

class CZQCaptureBase;
class CZQUSBCaptureBase;

namespace zqfuzz {

// Operations until the input ends or `maxSteps` ran; the backend's own
// operations join in for a channel of that backend.
void RunChannelOperations(HZQCHANNEL channel, FuzzedDataProvider& data, int maxSteps);

// The channel list of the entry points: every index in range and a few
// outside, each result checked against the count.
void CheckChannelList();

// One library session over the installed platform: the list checked, a
// listed channel (mostly) or a drawn path opened and operated on, now and
// then a refresh, then the library ended.
void RunLibrarySession(FuzzedDataProvider& data);

}  // namespace zqfuzz
