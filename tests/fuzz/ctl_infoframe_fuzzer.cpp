// zqcapture-ctl's InfoFrame decoder over packets of any bytes and length
// (AVI, audio, SPD, vendor-specific and HDR fields, lengths past the packet,
// bad checksums), both printed forms, and the slot names users type.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "InfoFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const bool decode = data.ConsumeBool();
    const std::string slot = zqfuzz::RawText(data, 12);
    if (const auto parsed = zqctl::ParseInfoFrameSlot(slot)) {
        FUZZ_CHECK(*parsed < 12);
        FUZZ_CHECK(!zqctl::InfoFrameSlotName(*parsed).empty());
    }
    // A packet as channels deliver it is 31 bytes; other lengths must not be read past.
    const size_t length = zqfuzz::Mostly(data) ? zqctl::kInfoFramePacketSize : data.ConsumeIntegralInRange<size_t>(0, 40);
    std::vector<uint8_t> packet = data.ConsumeBytes<uint8_t>(length);
    if (length == zqctl::kInfoFramePacketSize) packet.resize(length);
    const zqctl::Json doc = zqctl::DecodeInfoFrame(packet, decode);
    std::ostringstream text, json;
    zqctl::PrintInfoFrame(text, doc);
    zqctl::WriteJson(json, doc);
    return 0;
}
