/*
 * Builds a card's fixed identity from its board index and family; a family other than Orvik gets
 * the Sudra values.
 */
#include "VirtualPcieCard.h"

#include <cstdio>

namespace zq::virt {
namespace {

// "OVK" or "SDR" and ten digits: unique per board index.
std::string MakeSerial(uint8_t boardIndex, CardFamily family) {
    char text[16];
    // Board index 3 on an Orvik card gives OVK2310400003, whose 13 characters and terminator fit
    // the buffer.
    std::snprintf(text, sizeof text, "%s%010u", family == CardFamily::kOrvik ? "OVK" : "SDR",
                  2310400000u + boardIndex);
    return text;
}

}  // namespace

VirtualPcieCard::VirtualPcieCard(uint8_t boardIndex, CardFamily cardFamily)
    : index(boardIndex),
      family(cardFamily),
      channelCount(cardFamily == CardFamily::kOrvik ? 2 : 1),
      familyName(cardFamily == CardFamily::kOrvik ? "Orvik" : "Sudra"),
      productName(cardFamily == CardFamily::kOrvik ? "Orvik Dual HDMI" : "Sudra SDI"),
      serial(MakeSerial(boardIndex, cardFamily)),
      flash(boardIndex) {}

}  // namespace zq::virt
