// list, info
#include <array>
#include <cstdio>

#include "CommandLine.h"
#include "Inputs.h"
#include "Media.h"
#include "Records.h"

namespace zqctl {
namespace {

// Both commands build on these keys, so a channel carries the same identity in the list and in
// info. Everything is read from the entry, so a caller that has newer channel information must put
// it into the entry first, as Info does with its copy.
Json IdentityJson(const ChannelEntry& entry) {
    Json doc;
    doc["index"] = entry.index;
    doc["label"] = entry.Label();
    doc["family"] = entry.FamilyText();
    doc["product"] = entry.Product();
    doc["serial"] = entry.Serial();
    doc["board"] = entry.info.boardIndex;
    doc["channel"] = entry.info.channelIndex;
    doc["device_path"] = entry.path;
    return doc;
}

// Expects "video_path" as text or null and "audio_paths" as an object from input name to text or
// null, which is the shape List copies into each item.
void PrintPaths(std::ostream& out, const Json& paths) {
    const Json& video = paths["video_path"];
    out << "    video path:  " << (video.is_null() ? "(none)" : video.get<std::string>()) << '\n';
    for (const auto& [input, path] : paths["audio_paths"].items())
        out << "    audio path:  " << (path.is_null() ? "(none)" : path.get<std::string>()) << "  (" << input << ")\n";
    // An input whose path is null has already printed its own "(none)" line in the loop; this one
    // covers an object with no inputs at all.
    if (paths["audio_paths"].empty()) out << "    audio path:  (none)\n";
}

// Goes through every channel and never asks the context for the selected one, so -d has no
// influence here.
int List(Context& context) {
    Json channels = Json::array();
    for (const ChannelEntry& entry : context.channels()) {
        Json item = IdentityJson(entry);
        Json paths = MediaPathsOf(entry);
        item["video_path"] = paths["video_path"];
        item["audio_paths"] = paths["audio_paths"];
        channels.push_back(std::move(item));
    }
    // Copies the array, so the text printer below can still walk channels. With no hardware the
    // document is {"channels": []} and the text says so, and the command still succeeds.
    Json doc{{"channels", channels}};
    context.Emit(doc, [&](std::ostream& out) {
        if (channels.empty()) out << "no capture channel found\n";
        for (const Json& c : channels) {
            out << '[' << c["index"].get<int>() << "] " << c["label"].get<std::string>() << '\n'
                << "    family:      " << c["family"].get<std::string>() << '\n'
                << "    serial:      " << c["serial"].get<std::string>() << '\n'
                << "    board:       " << c["board"].get<int>() << ", channel " << c["channel"].get<int>() << '\n'
                << "    device path: " << Printable(c["device_path"].get<std::string>()) << '\n';
            PrintPaths(out, c);
        }
    });
    return kExitOk;
}

// Views the record as raw bytes, so one function serves every record type and the layout alone
// says where the fields lie. A size below sizeof(Record) limits decoding to the part a family
// uses; it must never exceed sizeof(Record), since that many bytes are read.
template <typename Record>
Json RecordJson(const Record& record, std::span<const FieldSpec> layout, size_t size = sizeof(Record)) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(&record), size);
    Json doc = DecodeFields(bytes, layout);
    // The hex text covers exactly the bytes that were decoded, so parts the layout does not name
    // can still be inspected. The key is set last and would replace a layout field of the same
    // name.
    doc["bytes"] = Hex(bytes);
    return doc;
}

std::string Version() {
    uint8_t major = 0, minor = 0;
    uint16_t build = 0;
    ZQGetVersion(&major, &minor, &build);
    // The longest result is "255.255.65535", 13 characters and a terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, build);
    return text;
}

// Underscores turn into blanks in the text only; the JSON document keeps its keys. Strings are
// taken out with get because dump would print them in quotes.
void PrintFields(std::ostream& out, const std::string& title, const Json& fields) {
    out << title << ":\n";
    for (const auto& [key, value] : fields.items()) {
        std::string name = key;
        for (char& c : name)
            if (c == '_') c = ' ';
        out << "    " << name << ": " << (value.is_string() ? value.get<std::string>() : value.dump()) << '\n';
    }
}

std::string Join(const Json& names) {
    std::string text;
    for (const Json& n : names) {
        if (!text.empty()) text += ", ";
        text += n.is_string() ? n.get<std::string>() : n.dump();
    }
    return text.empty() ? "none" : text;
}

Json SourceNamesJson(Family family, SourceKind kind, const std::vector<uint32_t>& sources) {
    Json list = Json::array();
    for (uint32_t v : sources) list.push_back(SourceText(family, kind, v));
    return list;
}

// All reads and all of doc are finished before Emit runs, so a read that throws leaves no
// half-printed report.
int Info(Context& context) {
    const ChannelHandle& channel = context.handle();
    ZQCAP_CHANNEL_INFO info{};
    Check(ZQGetChannelInfo(channel.get(), &info), "reading the channel information");
    // The handle's entry is const, so a copy takes the information just read. The family is
    // derived again from that same information, because it picks every layout below and has to
    // agree with the identity lines.
    ChannelEntry current = channel.entry();
    current.info = info;
    current.family = FamilyOf(info);
    const Family family = current.family;

    ZQCAP_ORVIK_INFO familyInfo{};
    // One record type is the buffer for every family, and the size passed tells the call how much
    // of it applies. RecordJson below is given the same size, so exactly the requested bytes are
    // decoded; FamilyInfoSize must stay within this record.
    Check(ZQGetFamilyInfo(channel.get(), &familyInfo, static_cast<uint32_t>(FamilyInfoSize(family))),
          "reading the family information");
    ZQCAP_VIDEO_CAPS videoCaps{};
    Check(ZQGetVideoCaps(channel.get(), &videoCaps), "reading the video capabilities");
    const uint32_t audioFlags = AudioInputFlags(channel);
    ZQCAP_FIRMWARE_STORAGE storage{};
    Check(ZQGetFirmwareStorageInfo(channel.get(), &storage), "reading the firmware storage information");

    Json doc = IdentityJson(current);
    doc["library_version"] = Version();
    doc["header"] = RecordJson(info.headerBytes, HeaderLayout(family));
    doc["family_info"] = RecordJson(familyInfo, FamilyInfoLayout(family), FamilyInfoSize(family));
    doc["video_caps"] = RecordJson(videoCaps, VideoCapsLayout(family));
    // The raw mask is kept next to the names, so the exact flag bits can be read as well.
    doc["audio_caps"] = Json{{"input_flags", Hex32(audioFlags)}, {"inputs", AudioInputNames(audioFlags)}};
    doc["firmware_storage"] = RecordJson(storage, StorageLayout(family));
    doc["video_inputs"] = SourceNamesJson(family, SourceKind::kVideo, VideoSources(channel));
    doc["audio_inputs"] = SourceNamesJson(family, SourceKind::kAudio, AudioSources(channel));
    const Json capture = CaptureFormatsOf(channel);
    doc["video_sizes"] = capture["video_sizes"];
    doc["pixel_formats"] = capture["pixel_formats"];

    // Most sections are printed from doc instead of being decoded again, so the text and the JSON
    // cannot disagree.
    context.Emit(doc, [&](std::ostream& out) {
        out << "channel:     [" << current.index << "] " << current.Label() << '\n'
            << "family:      " << current.FamilyText() << '\n'
            << "product:     " << current.Product() << '\n'
            << "serial:      " << current.Serial() << '\n'
            << "board:       " << unsigned{info.boardIndex} << ", channel " << unsigned{info.channelIndex} << '\n'
            << "device path: " << Printable(current.path) << '\n'
            << "library:     " << doc["library_version"].get<std::string>() << '\n';
        PrintFields(out, "header", doc["header"]);
        PrintFields(out, "family information", doc["family_info"]);
        PrintFields(out, "video capabilities", doc["video_caps"]);
        out << "audio capabilities: " << Join(doc["audio_caps"]["inputs"]) << " ("
            << doc["audio_caps"]["input_flags"].get<std::string>() << ")\n";
        PrintFields(out, "firmware storage", doc["firmware_storage"]);
        out << "video inputs:  " << Join(doc["video_inputs"]) << '\n'
            << "audio inputs:  " << Join(doc["audio_inputs"]) << '\n'
            << "video sizes:   " << Join(doc["video_sizes"]) << '\n'
            << "pixel formats: " << Join(doc["pixel_formats"]) << '\n';
    });
    return kExitOk;
}

}  // namespace

// This only registers the handlers; RunCommandLine calls the chosen one after parsing.
void AddChannelCommands(CLI::App& app, CommandTable& table) {
    table.Command(app, "list", "List every channel with its label, family, serial and paths", List);
    table.Command(app, "info", "Show a channel's identity, capabilities, firmware and capture formats", Info);
}

}  // namespace zqctl
