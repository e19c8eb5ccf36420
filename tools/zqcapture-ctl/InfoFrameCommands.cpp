// infoframe list | infoframe get ID [--decode]
#include <cstdio>

#include "CommandLine.h"
#include "InfoFrame.h"

namespace zqctl {
namespace {

// Returns a mask in which bit n stands for slot n; both commands shift it right by the slot and
// test the lowest bit.
uint32_t ValidFlags(const ChannelHandle& channel) {
    uint32_t flags = 0;
    Check(ZQGetHDMIInfoFrameValidFlag(channel.get(), &flags), "reading the InfoFrame flags");
    return flags;
}

HDMI_INFOFRAME_PACKET ReadPacket(const ChannelHandle& channel, unsigned slot) {
    HDMI_INFOFRAME_PACKET packet{};
    Check(ZQGetHDMIInfoFramePacket(channel.get(), static_cast<ZQCAP_HDMI_INFOFRAME_ID>(slot), &packet),
          "reading the " + std::string(InfoFrameSlotName(slot)) + " InfoFrame");
    return packet;
}

// Builds the slot document both commands use. With a null `packet` the "packet" key is left out,
// so a reader has to look at "valid" before it indexes "packet", as List does.
Json SlotJson(unsigned slot, bool valid, const HDMI_INFOFRAME_PACKET* packet, bool decode) {
    Json doc{{"id", slot}, {"name", InfoFrameSlotName(slot)}, {"valid", valid}};
    if (packet != nullptr) doc["packet"] = DecodeInfoFrame(packet->bytes, decode);
    return doc;
}

int List(Context& context) {
    const ChannelHandle& channel = context.handle();
    const uint32_t flags = ValidFlags(channel);
    Json slots = Json::array();
    for (unsigned slot = 0; slot < ZQCAP_HDMI_INFOFRAME_ID_COUNT; ++slot) {
        // Flags of 0x5 make slots 0 and 2 valid; the others are listed without a packet read.
        const bool valid = (flags >> slot) & 1u;
        if (!valid) {
            slots.push_back(SlotJson(slot, false, nullptr, false));
            continue;
        }
        const HDMI_INFOFRAME_PACKET packet = ReadPacket(channel, slot);
        slots.push_back(SlotJson(slot, true, &packet, false));
    }
    const Json doc{{"valid_flags", Hex32(flags)}, {"slots", slots}};
    context.Emit(doc, [&](std::ostream& out) {
        out << "valid flags: " << Hex32(flags) << '\n';
        // The text is drawn from the same slot documents as the JSON, so the two outputs cannot
        // disagree.
        for (const Json& s : slots) {
            char id[8];
            std::snprintf(id, sizeof id, "%2u", s["id"].get<unsigned>());
            out << id << ' ' << s["name"].get<std::string>();
            if (!s["valid"].get<bool>()) {
                out << ": -\n";
                continue;
            }
            const Json& p = s["packet"];
            // A flagged slot can still hold an empty packet, so this test comes before type and
            // version are looked up.
            if (p["empty"].get<bool>()) {
                out << ": flagged, but the packet is empty\n";
                continue;
            }
            out << ": " << p["type"].get<std::string>() << ' ' << p["type_name"].get<std::string>() << " v"
                << p["version"].get<unsigned>();
            // A null "checksum_ok" means there is no verdict to print; reading it as a bool would
            // throw.
            if (!p["checksum_ok"].is_null()) out << ", checksum " << (p["checksum_ok"].get<bool>() ? "ok" : "WRONG");
            out << '\n';
        }
    });
    return kExitOk;
}

struct GetOptions {
    std::string id;
    bool decode = false;
};

int Get(Context& context, const GetOptions& options) {
    // The ID is resolved before the channel is asked for, so a wrong one ends as a usage error
    // ahead of the device reads below.
    const auto slot = ParseInfoFrameSlot(options.id);
    if (!slot) throw UsageError("InfoFrame \"" + Printable(options.id) + "\" is unknown; valid: " + InfoFrameSlotList());
    const ChannelHandle& channel = context.handle();
    const bool valid = (ValidFlags(channel) >> *slot) & 1u;
    // Unlike List, this reads the packet even when its flag is clear; the flag is only reported
    // beside it.
    const HDMI_INFOFRAME_PACKET packet = ReadPacket(channel, *slot);
    const Json doc = SlotJson(*slot, valid, &packet, options.decode);
    context.Emit(doc, [&](std::ostream& out) {
        out << "InfoFrame " << *slot << " (" << InfoFrameSlotName(*slot) << "): "
            << (valid ? "received" : "not flagged as received") << '\n';
        PrintInfoFrame(out, doc["packet"]);
    });
    return kExitOk;
}

}  // namespace

void AddInfoFrameCommands(CLI::App& app, CommandTable& table) {
    CLI::App* group = table.Group(app, "infoframe", "HDMI InfoFrames the channel receives");
    table.Command(*group, "list", "Show the valid-flag set and every received packet", List);
    // CLI11 fills the options while parsing, after this function has returned. The copy of the
    // pointer held by the lambda keeps them alive until the command runs.
    auto options = std::make_shared<GetOptions>();
    CLI::App* get = table.Command(*group, "get", "Show one packet by slot name or number (0 to 11)",
                                  [options](Context& c) { return Get(c, *options); });
    get->add_option("ID", options->id, "avi, audio, spd, mpeg, vendor, hdr, acp, isrc1, isrc2, gamut, vbi, reserved")
        ->required();
    get->add_flag("--decode", options->decode, "Decode the packet's fields");
}

}  // namespace zqctl
