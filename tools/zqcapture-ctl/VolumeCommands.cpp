// volume get NODE | volume set NODE [LEVELS] [--mute|--unmute]
#include <algorithm>
#include <array>
#include <sstream>

#include "CommandLine.h"

namespace zqctl {
namespace {

// Shows and changes the audio volume of one node of a channel. The node text is turned into a
// number first, then the channel's current volume structure is read. Get formats that structure,
// while Set changes only the requested fields and writes the whole structure back. ReadVolume is
// the shared entry for both and checks the channel count that the later loops rely on.
struct NodeName {
    int node;
    const char* name;
};

// USB audio nodes: even ones are inputs; PCIe channels have one volume.
constexpr NodeName kNodes[] = {{0, "mic"}, {2, "line-in"}, {3, "line-out"}, {4, "digital"}, {6, "computer"}};

// Numbers without an entry in kNodes, such as 5, give "node 5", so messages and JSON always have a
// text.
std::string NodeText(int node) {
    for (const NodeName& n : kNodes)
        if (n.node == node) return n.name;
    return "node " + std::to_string(node);
}

// Names are tried first, without regard to case, then numbers. "Line-In" and "2" both give 2, and
// 5 is accepted although it has no name.
int ParseNode(const std::string& text) {
    const std::string wanted = Lower(text);
    for (const NodeName& n : kNodes)
        if (wanted == n.name) return n.node;
    const auto number = ParseInteger(text);
    if (number && *number >= 0 && *number < ZQCAP_USB_AUDIO_NODE_COUNT) return static_cast<int>(*number);
    throw UsageError("audio node \"" + Printable(text) +
                     "\" is unknown; valid: 0 to 7, mic (0), line-in (2), line-out (3), digital (4), computer (6)");
}

ZQCAP_AUDIO_VOLUME ReadVolume(const ChannelHandle& channel, int node) {
    ZQCAP_AUDIO_VOLUME volume{};
    Check(ZQGetAudioVolume(channel.get(), node, &volume), "reading the volume of " + NodeText(node));
    // Every loop over the levels and mute flags runs up to this count, so a larger one is refused
    // here before it can index past the arrays.
    if (volume.channelCount > 16)
        throw Failure("the channel reports " + std::to_string(volume.channelCount) +
                      " audio channels for one node (at most 16)");
    return volume;
}

// The label follows the channel's family because the level numbers are passed through unconverted.
const char* Units(Family family) { return IsPcie(family) ? "1/100 dB" : "device units"; }

Json VolumeJson(Family family, int node, const ZQCAP_AUDIO_VOLUME& v) {
    Json levels = Json::array(), muted = Json::array();
    // The two arrays are filled together, so the same index in levels and muted means the same
    // audio channel.
    for (int c = 0; c < v.channelCount; ++c) {
        levels.push_back(v.volume[c]);
        muted.push_back(v.mute[c] != 0);
    }
    return Json{{"node", node},       {"name", NodeText(node)}, {"units", Units(family)},
                {"channels", v.channelCount}, {"min", v.volumeMin},   {"max", v.volumeMax},
                {"step", v.volumeStep},  {"levels", levels},       {"muted", muted}};
}

int Get(Context& context, const std::string& nodeText) {
    const int node = ParseNode(nodeText);
    const ChannelHandle& channel = context.handle();
    const ZQCAP_AUDIO_VOLUME volume = ReadVolume(channel, node);
    const Json doc = VolumeJson(channel.entry().family, node, volume);
    context.Emit(doc, [&](std::ostream& out) {
        // Converted to unsigned for the stream, which would print a byte-sized integer as a
        // character.
        out << NodeText(node) << ": " << unsigned{volume.channelCount} << " channel(s), range " << volume.volumeMin
            << " to " << volume.volumeMax << " step " << volume.volumeStep << " (" << Units(channel.entry().family)
            << ")\n";
        for (int c = 0; c < volume.channelCount; ++c)
            out << "  channel " << c + 1 << ": " << volume.volume[c] << (volume.mute[c] ? " (muted)" : "") << '\n';
    });
    return kExitOk;
}

// Empty levels mean none were given, in which case Set leaves the current levels alone.
struct SetOptions {
    std::string node;
    std::string levels;  // one level for every channel, or one per channel: "50" or "40,60"
    bool mute = false;
    bool unmute = false;
};

// Splits at commas: "40,60" gives 40 and 60, and a trailing comma adds no further level. Values
// stay 64 bits wide, so Set can compare them with the device's range before narrowing them.
std::vector<int64_t> ParseLevels(const std::string& text) {
    std::vector<int64_t> levels;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        const auto value = ParseInteger(item);
        if (!value) throw UsageError("volume level \"" + Printable(item) + "\" is not a number");
        levels.push_back(*value);
    }
    if (levels.empty()) throw UsageError("no volume level given");
    return levels;
}

int Set(Context& context, const SetOptions& options) {
    const int node = ParseNode(options.node);
    // Checked before the channel handle is asked for, so an empty request fails without touching
    // the device.
    if (options.levels.empty() && !options.mute && !options.unmute)
        throw UsageError("volume set: give levels, --mute or --unmute");
    const ChannelHandle& channel = context.handle();
    // Starting from the current state is what lets --mute keep the levels, and new levels keep the
    // mute flags.
    ZQCAP_AUDIO_VOLUME volume = ReadVolume(channel, node);
    const int count = volume.channelCount;
    if (count == 0) throw Failure(NodeText(node) + " reports no audio channels");
    if (!options.levels.empty()) {
        const std::vector<int64_t> levels = ParseLevels(options.levels);
        // With two channels, "50" sets both to 50 and "40,60" sets one each, while three levels
        // are refused rather than partly used.
        if (levels.size() != 1 && levels.size() != static_cast<size_t>(count))
            throw UsageError(std::to_string(levels.size()) + " levels given; " + NodeText(node) + " has " +
                             std::to_string(count) + " channel(s): give one level or one per channel");
        for (int c = 0; c < count; ++c) {
            const int64_t level = levels.size() == 1 ? levels[0] : levels[static_cast<size_t>(c)];
            // Tested before the cast to 16 bits, which could turn a large number into a
            // valid-looking one. Only the local copy has changed so far, so a bad second level
            // leaves the device as it was.
            if (level < volume.volumeMin || level > volume.volumeMax)
                throw UsageError("volume level " + std::to_string(level) + " is outside " +
                                 std::to_string(volume.volumeMin) + " to " + std::to_string(volume.volumeMax));
            volume.volume[c] = static_cast<int16_t>(level);
        }
    }
    // Applies to all channels of the node. With neither flag, the mute states written back are
    // those just read.
    if (options.mute || options.unmute)
        std::fill_n(volume.mute, count, static_cast<uint8_t>(options.mute ? 1 : 0));
    Check(ZQSetAudioVolume(channel.get(), node, &volume), "setting the volume of " + NodeText(node));
    return kExitOk;
}

}  // namespace

void AddVolumeCommands(CLI::App& app, CommandTable& table) {
    CLI::App* group = table.Group(app, "volume", "Audio volume of a node (USB) or of the channel (PCIe)");
    auto getNode = std::make_shared<std::string>();
    CLI::App* get = table.Command(*group, "get", "Show the volume range and the level of every channel",
                                  [getNode](Context& c) { return Get(c, *getNode); });
    get->add_option("NODE", *getNode, "0 to 7 or mic, line-in, line-out, digital, computer")->required();

    // Shared with the lambda, since parsing fills these fields after this function has returned.
    auto options = std::make_shared<SetOptions>();
    CLI::App* set = table.Command(*group, "set", "Set levels (one for all channels, or one per channel) and mute",
                                  [options](Context& c) { return Set(c, *options); });
    set->add_option("NODE", options->node, "0 to 7 or mic, line-in, line-out, digital, computer")->required();
    // Optional, so that --mute or --unmute can be used alone; Set refuses the case where nothing
    // is given.
    set->add_option("LEVELS", options->levels, "A level, or levels separated by commas");
    CLI::Option* mute = set->add_flag("--mute", options->mute, "Mute every channel");
    // The exclusion means Set never has to choose between the two flags.
    set->add_flag("--unmute", options->unmute, "Unmute every channel")->excludes(mute);
}

}  // namespace zqctl
