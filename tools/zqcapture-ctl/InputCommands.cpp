// input get | input set video|audio|scan|link VALUE
#include <array>

#include "CommandLine.h"
#include "Inputs.h"
#include "Records.h"

namespace zqctl {
namespace {

// The most sources read from a channel. A larger count is cut in VideoSources, but ends
// AudioSources with a Failure on channels that use the array.
constexpr uint32_t kSourceCapacity = 64;

// The count comes back from the driver and could exceed the array, so it is limited before it
// becomes an end iterator: 70 yields 64 entries, 0 an empty list.
std::vector<uint32_t> Clipped(const std::array<uint32_t, kSourceCapacity>& array, uint32_t count) {
    return {array.begin(), array.begin() + std::min(count, kSourceCapacity)};
}

}  // namespace

std::vector<uint32_t> VideoSources(const ChannelHandle& channel) {
    std::array<uint32_t, kSourceCapacity> array{};
    // Goes in as the room in the array and comes back as the number of entries.
    uint32_t count = kSourceCapacity;
    Check(ZQGetVideoInputSourceArray(channel.get(), array.data(), &count), "reading the video inputs");
    return Clipped(array, count);
}

uint32_t AudioInputFlags(const ChannelHandle& channel) {
    ZQCAP_AUDIO_CAPS caps{};
    Check(ZQGetAudioCaps(channel.get(), &caps), "reading the audio capabilities");
    return caps.inputFlags;
}

// Gets the codes in one of two ways, depending on the family: from the bits of the audio caps, or
// from the driver's array. Callers see the same kind of list either way and can match a user's
// choice against it.
std::vector<uint32_t> AudioSources(const ChannelHandle& channel) {
    if (channel.entry().family == Family::kPellan) {
        std::vector<uint32_t> sources;
        const uint32_t flags = AudioInputFlags(channel);
        // Each set bit is itself the source code, so flags with the mic and digital bits give a
        // list of those two values. The order written here is the order in which the inputs are
        // listed.
        for (uint32_t bit : {ZQ_AUDIO_CAP_MIC, ZQ_AUDIO_CAP_ANALOG, ZQ_AUDIO_CAP_DIGITAL, ZQ_AUDIO_CAP_COMPUTER})
            if (flags & bit) sources.push_back(bit);
        return sources;
    }
    // The call with a null array only asks for the count. A count of 65 is refused here instead of
    // being cut; a smaller one is passed on as the room for the second call, and Clipped still
    // covers the case that this call raises it.
    uint32_t count = 0;
    Check(ZQGetAudioInputSourceArray(channel.get(), nullptr, &count), "counting the audio inputs");
    if (count > kSourceCapacity)
        throw Failure("the channel reports " + std::to_string(count) + " audio inputs (at most " +
                      std::to_string(kSourceCapacity) + " are read)");
    std::array<uint32_t, kSourceCapacity> array{};
    Check(ZQGetAudioInputSourceArray(channel.get(), array.data(), &count), "reading the audio inputs");
    return Clipped(array, count);
}

namespace {

// The driver delivers scan and link as a char: zero is off, and GetInputs takes any other value as
// on.
struct InputState {
    uint32_t video = 0;
    uint32_t audio = 0;
    char scan = 0;
    char link = 0;
};

// The four settings are read one after another, not as one snapshot, so a change made meanwhile
// may show in only some of them.
InputState ReadInputs(const ChannelHandle& channel) {
    InputState s;
    Check(ZQGetVideoInputSource(channel.get(), &s.video), "reading the video input");
    Check(ZQGetAudioInputSource(channel.get(), &s.audio), "reading the audio input");
    Check(ZQGetInputSourceScan(channel.get(), &s.scan), "reading the input scan setting");
    Check(ZQGetAVInputSourceLink(channel.get(), &s.link), "reading the audio-video link setting");
    return s;
}

Json SourcesJson(Family family, SourceKind kind, const std::vector<uint32_t>& sources) {
    Json list = Json::array();
    for (uint32_t v : sources) list.push_back(SourceJson(family, kind, v));
    return list;
}

// Reads the state and both source lists first and formats them afterwards. The lambda uses the
// values already read, so text and JSON describe the same state.
int GetInputs(Context& context) {
    const ChannelHandle& channel = context.handle();
    const Family family = channel.entry().family;
    const InputState state = ReadInputs(channel);
    const std::vector<uint32_t> videos = VideoSources(channel);
    const std::vector<uint32_t> audios = AudioSources(channel);
    Json doc;
    doc["video"] = SourceJson(family, SourceKind::kVideo, state.video);
    doc["audio"] = SourceJson(family, SourceKind::kAudio, state.audio);
    doc["scan"] = state.scan != 0;
    doc["link"] = state.link != 0;
    doc["video_inputs"] = SourcesJson(family, SourceKind::kVideo, videos);
    doc["audio_inputs"] = SourcesJson(family, SourceKind::kAudio, audios);
    context.Emit(doc, [&](std::ostream& out) {
        out << "video input:  " << SourceText(family, SourceKind::kVideo, state.video) << '\n'
            << "audio input:  " << SourceText(family, SourceKind::kAudio, state.audio) << '\n'
            << "input scan:   " << (state.scan ? "on" : "off") << '\n'
            << "audio follows video: " << (state.link ? "on" : "off") << '\n'
            << "video inputs: " << SourceList(family, SourceKind::kVideo, videos) << '\n'
            << "audio inputs: " << SourceList(family, SourceKind::kAudio, audios) << '\n';
    });
    return kExitOk;
}

// Compares the text after Lower, so the words may be typed in capitals. Anything else, an empty
// text included, is an error and does not count as off. `what` serves only the message.
bool ParseSwitch(const std::string& what, const std::string& text) {
    const std::string value = Lower(text);
    if (value == "on" || value == "1" || value == "yes") return true;
    if (value == "off" || value == "0" || value == "no") return false;
    throw UsageError(what + ": \"" + text + "\" is not on or off");
}

struct SetOptions {
    std::string what;
    std::string value;
};

// Handles two kinds of setting: video and audio take a source the channel offers, scan and link
// take a switch. The device is changed only after the value has been parsed.
int SetInput(Context& context, const SetOptions& options) {
    const ChannelHandle& channel = context.handle();
    const Family family = channel.entry().family;
    if (options.what == "video" || options.what == "audio") {
        const bool video = options.what == "video";
        const SourceKind kind = video ? SourceKind::kVideo : SourceKind::kAudio;
        // The list is read from the channel for each call and handed to ParseSource, and the error
        // message shows the same list, so the user sees what can be chosen at this moment.
        const std::vector<uint32_t> valid = video ? VideoSources(channel) : AudioSources(channel);
        const auto source = ParseSource(family, kind, options.value, valid);
        if (!source)
            throw UsageError(options.what + " input \"" + options.value + "\" is not offered by this channel; valid: " +
                             SourceList(family, kind, valid));
        if (video)
            Check(ZQSetVideoInputSource(channel.get(), *source), "setting the video input");
        else
            Check(ZQSetAudioInputSource(channel.get(), *source), "setting the audio input");
        return kExitOk;
    }
    const bool on = ParseSwitch(options.what, options.value);
    // The else branch takes whatever is not scan as link. That holds because the option check in
    // AddInputCommands admits only four words; a fifth word needs its own branch here.
    if (options.what == "scan")
        Check(ZQSetInputSourceScan(channel.get(), on ? 1 : 0), "setting the input scan");
    else
        Check(ZQSetAVInputSourceLink(channel.get(), on ? 1 : 0), "setting the audio-video link");
    return kExitOk;
}

}  // namespace

void AddInputCommands(CLI::App& app, CommandTable& table) {
    CLI::App* group = table.Group(app, "input", "Video and audio input selection");
    table.Command(*group, "get", "Show the inputs in use and the inputs the channel offers", GetInputs);
    // Shared with the lambda because parsing and the command itself both happen after this
    // function has returned.
    auto options = std::make_shared<SetOptions>();
    CLI::App* set = table.Command(*group, "set", "Choose an input (by name or number) or switch scan or link",
                                  [options](Context& c) { return SetInput(c, *options); });
    set->add_option("WHAT", options->what, "video, audio, scan (input scan) or link (audio follows video)")
        ->required()
        ->check(CLI::IsMember({"video", "audio", "scan", "link"}));
    set->add_option("VALUE", options->value, "An input name or number; on or off for scan and link")->required();
}

}  // namespace zqctl
