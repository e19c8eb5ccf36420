// status [--watch [--interval MS] [--duration S]]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "Backend.h"
#include "CommandLine.h"
#include "Records.h"

namespace zqctl {
namespace {

// Reads a channel's signal status and either prints it once or polls it and prints a line on each
// change. ReadStatus turns the library's structures into one JSON document, and the text output is
// built from that same document, so both forms show the same values. Watch compares whole
// documents to detect a change and mixes in hot-plug events between polls. It ends on an
// interrupt, when the duration is over, or with a Failure when a read fails. Rounding here is to
// two decimals: 59.9401 becomes 5994.01, then 5994, then 59.94.
double Rounded(double value) { return std::round(value * 100.0) / 100.0; }

// The summaries and PrintStatus read these keys back by name and type, so a renamed key has to be
// changed there too.
Json VideoJson(const VideoSignal& s) {
    Json doc;
    doc["state"] = StateName(s.state);
    doc["locked"] = s.Locked();
    doc["width"] = s.width;
    doc["height"] = s.height;
    doc["frame_rate"] = Rounded(s.FrameRate());
    doc["frame_duration"] = s.frameDuration;
    doc["interlaced"] = s.interlaced;
    doc["segmented_frame"] = s.segmentedFrame;
    doc["total_width"] = s.totalWidth;
    doc["total_height"] = s.totalHeight;
    doc["aspect"] = std::to_string(s.aspectX) + ":" + std::to_string(s.aspectY);
    doc["color_format"] = s.colorFormat;
    doc["quantization_range"] = s.quantizationRange;
    doc["saturation_range"] = s.saturationRange;
    return doc;
}

// The family is needed because SourceJson interprets the source number together with it.
Json InputJson(Family family, const InputStatus& s) {
    Json doc;
    doc["valid"] = s.valid;
    doc["source"] = SourceJson(family, SourceKind::kVideo, s.videoSource);
    doc["hdmi"] = s.hdmiMode;
    doc["hdcp"] = s.hdcp;
    doc["bit_depth"] = s.bitDepth;
    doc["pixel_encoding"] = PixelEncodingName(s.pixelEncoding);
    doc["vic"] = s.vic;
    return doc;
}

Json AudioJson(Family family, uint32_t source, const AudioSignal& s) {
    Json doc;
    doc["source"] = SourceJson(family, SourceKind::kAudio, source);
    doc["present"] = s.Present();
    doc["lpcm"] = s.lpcm;
    doc["bits_per_sample"] = s.bitsPerSample;
    doc["sample_rate"] = s.sampleRate;
    doc["channel_pairs"] = Hex32(s.channelValid);
    return doc;
}

// Makes four separate library calls, so the parts are not one atomic snapshot: a signal may change
// between them. The first failing call throws, and no partial document is returned.
Json ReadStatus(const ChannelHandle& channel) {
    const Family family = channel.entry().family;
    ZQCAP_VIDEO_SIGNAL_STATUS video{};
    ZQCAP_INPUT_SPECIFIC_STATUS input{};
    ZQCAP_AUDIO_SIGNAL_STATUS audio{};
    uint32_t audioSource = 0;
    Check(ZQGetVideoSignalStatus(channel.get(), &video), "reading the video signal status");
    Check(ZQGetInputSpecificStatus(channel.get(), &input), "reading the input status");
    Check(ZQGetAudioSignalStatus(channel.get(), &audio), "reading the audio signal status");
    Check(ZQGetAudioInputSource(channel.get(), &audioSource), "reading the audio input");
    Json doc;
    doc["video"] = VideoJson(DecodeVideoSignal(video));
    doc["input"] = InputJson(family, DecodeInputStatus(input));
    doc["audio"] = AudioJson(family, audioSource, DecodeAudioSignal(audio));
    return doc;
}

// Falls back to the number in hexadecimal when the source has no name, so the text always shows
// some source.
std::string SourceOf(const Json& source) {
    return source["name"].is_null() ? Hex32(source["value"].get<uint32_t>()) : source["name"].get<std::string>();
}

std::string VideoSummary(const Json& doc) {
    const Json& v = doc["video"];
    const std::string source = SourceOf(doc["input"]["source"]);
    // Without a lock the size and rate are left out and only the state and source are shown.
    if (!v["locked"].get<bool>()) return v["state"].get<std::string>() + " (" + source + ")";
    char text[96];
    // A locked signal of 1920 by 1080, progressive, at 59.94 gives "1920x1080p 59.94 Hz" and then
    // the source in brackets. A text too long for the buffer is cut off, not written past its end.
    std::snprintf(text, sizeof text, "%dx%d%c %.2f Hz (%s)", v["width"].get<int>(), v["height"].get<int>(),
                  v["interlaced"].get<bool>() ? 'i' : 'p', v["frame_rate"].get<double>(), source.c_str());
    return text;
}

std::string AudioSummary(const Json& doc) {
    const Json& a = doc["audio"];
    const std::string source = SourceOf(a["source"]);
    // Rate and bit depth are shown only when audio is present; otherwise the line still names the
    // selected source.
    if (!a["present"].get<bool>()) return "none (" + source + ")";
    char text[96];
    std::snprintf(text, sizeof text, "%u Hz %u-bit %s (%s)", a["sample_rate"].get<unsigned>(),
                  a["bits_per_sample"].get<unsigned>(), a["lpcm"].get<bool>() ? "LPCM" : "compressed", source.c_str());
    return text;
}

void PrintStatus(std::ostream& out, const Json& doc) {
    const Json& v = doc["video"];
    const Json& i = doc["input"];
    out << "video:  " << VideoSummary(doc) << '\n';
    // The totals and colour details are printed only for a locked signal, matching the short form
    // VideoSummary uses without one.
    if (v["locked"].get<bool>()) {
        out << "        total " << v["total_width"].get<int>() << 'x' << v["total_height"].get<int>() << ", aspect "
            << v["aspect"].get<std::string>() << ", colour format " << v["color_format"].get<int>()
            << ", quantization " << v["quantization_range"].get<int>() << '\n';
    }
    out << "input:  " << SourceOf(i["source"]);
    if (i["valid"].get<bool>()) {
        out << ", " << (i["hdmi"].get<bool>() ? "HDMI" : "DVI") << " mode, " << i["bit_depth"].get<int>() << "-bit "
            << i["pixel_encoding"].get<std::string>() << ", VIC " << i["vic"].get<int>() << ", HDCP "
            << i["hdcp"].get<int>();
    } else {
        out << ", no signal";
    }
    out << '\n' << "audio:  " << AudioSummary(doc) << '\n';
}

// Local wall-clock time for the text lines of Watch; JSON lines carry no time.
std::string Clock() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part within the second: 1234567 ms since the epoch leaves 567.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

struct StatusOptions {
    bool watch = false;
    int intervalMs = 500;
    double durationSeconds = 0;  // 0: until interrupted
};

// One event becomes one line, as JSON or as time and text depending on the global option. The text
// is ignored in JSON mode.
void EmitLine(Context& context, Json event, const std::string& text) {
    if (context.options.json) {
        WriteJson(context.io.out, event, false);
    } else {
        context.io.out << Clock() << "  " << text << '\n';
    }
    // Flushed after each line so that a program reading through a pipe sees an event when it
    // happens and not when a buffer fills.
    context.io.out.flush();
}

// Sleeps up to `span` in short steps so that an interrupt ends it at once.
void Pause(const Io& io, std::chrono::milliseconds span) {
    // The steady clock keeps the pause right even if the system time is changed meanwhile. A span
    // of 50 ms sleeps about 20, 20 and 10 ms, with a look at Stopped before each step.
    const auto until = std::chrono::steady_clock::now() + span;
    while (!io.Stopped()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                    std::chrono::milliseconds(20)));
    }
}

// How long a failed read waits for the channel's departure to be reported.
constexpr std::chrono::milliseconds kDepartureWait{1000};

int Watch(Context& context, const StatusOptions& options) {
    const ChannelHandle& channel = context.handle();
    // Kept to recognise this channel among the hot-plug events, which cover other devices too.
    const std::string path = channel.entry().path;
    HotPlugWatch hotplug;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(options.durationSeconds);
    // Starts as null, which no status equals, so the first successful read is always printed.
    Json previous;
    bool departed = false;
    const auto report = [&](const std::vector<HotPlugEvent>& events) {
        for (const HotPlugEvent& e : events) {
            // Once set, this stays set, even if the same path arrives again. A later failed read
            // is then reported at once as the channel having left.
            departed = departed || (!e.arrived && e.path == path);
            EmitLine(context, Json{{"event", e.arrived ? "arrived" : "left"}, {"device_path", e.path}},
                     std::string(e.arrived ? "arrived " : "left    ") + Printable(e.path));
        }
    };
    while (!context.io.Stopped()) {
        // Hot-plug events are taken before the read, so arrivals and departures already reported
        // are printed ahead of the next status line.
        report(hotplug.Take());
        Json status;
        try {
            status = ReadStatus(channel);
        } catch (const Failure&) {
            // A device pulled out fails its reads at once, while its departure
            // still travels through the hot-plug worker: wait a moment for it.
            const auto until = std::chrono::steady_clock::now() + kDepartureWait;
            // Ends when the departure is seen, when the hot-plug watch is not active, or after
            // kDepartureWait. Other devices' events that come in meanwhile are still printed.
            while (!departed && hotplug.Active() && std::chrono::steady_clock::now() < until) {
                report(hotplug.Take(until));
            }
            // A known departure replaces the library's read error with a clearer message.
            // Otherwise the original Failure is thrown on unchanged.
            if (departed) throw Failure("the channel left (" + Printable(path) + ")");
            throw;
        }
        // The comparison uses the bare status, before the event key is added, so like is compared
        // with like. A change in any field counts, including ones the text line doesn't show.
        if (status != previous) {
            Json event{{"event", "status"}};
            // Merges video, input and audio in beside the event key, so they sit at the top level
            // as in the output without --watch.
            event.update(status);
            EmitLine(context, event, "video " + VideoSummary(status) + "  audio " + AudioSummary(status));
            previous = std::move(status);
        }
        // Tested after the read, so even a very short duration gives one status. It is also tested
        // once per poll only: with 1 s and an interval of 400 ms, the loop ends at about 1.2 s.
        if (options.durationSeconds > 0 && std::chrono::steady_clock::now() - start >= limit) break;
        Pause(context.io, std::chrono::milliseconds(options.intervalMs));
    }
    return kExitOk;
}

int Status(Context& context, const StatusOptions& options) {
    // The interval and duration matter only here; without --watch they are accepted and have no
    // effect.
    if (options.watch) return Watch(context, options);
    const Json doc = ReadStatus(context.handle());
    context.Emit(doc, [&](std::ostream& out) { PrintStatus(out, doc); });
    return kExitOk;
}

}  // namespace

void AddStatusCommand(CLI::App& app, CommandTable& table) {
    auto options = std::make_shared<StatusOptions>();
    CLI::App* status = table.Command(app, "status", "Show the video, input and audio signal status",
                                     [options](Context& c) { return Status(c, *options); });
    status->add_flag("--watch", options->watch,
                     "Print a line on every change (and on USB arrivals and departures) until interrupted");
    // The range keeps the loop from polling without a pause and keeps the value positive for the
    // milliseconds Watch builds from it.
    status->add_option("--interval", options->intervalMs, "Polling interval of --watch in milliseconds")
        ->check(CLI::Range(20, 10000))
        ->capture_default_str();
    status->add_option("--duration", options->durationSeconds, "End --watch after this many seconds")
        ->check(CLI::Range(0.0, 86400.0));
}

}  // namespace zqctl
