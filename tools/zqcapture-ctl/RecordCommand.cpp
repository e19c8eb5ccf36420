// record --seconds N [--video FILE.y4m] [--audio FILE.wav] [--size WxH] [--rate R]
//        [--format FOURCC] [--audio-input NAME]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "CommandLine.h"
#include "Media.h"
#include "MediaFiles.h"
#include "Records.h"

namespace zqctl {
namespace {

// The same three constants go into the WAV header and the audio capture request, so the file
// always describes the samples it holds. One sample frame is 2 channels of 16 bits, or 4 bytes.
constexpr uint32_t kSampleRate = 48000;
constexpr uint16_t kAudioChannels = 2;
constexpr uint16_t kBitsPerSample = 16;

// Values as the command line parser stores them. An empty path or size means the option was not
// given; a missing rate is told apart by the option's count, not by the 0 here.
struct RecordOptions {
    double seconds = 0;
    std::string video;
    std::string audio;
    std::string size;
    double rate = 0;
    std::string format = "I420";
    std::string audioInput = "digital";
};

// The settings after options and signal are merged. The initial 1920x1080 and 60:1 remain when
// neither source supplies a value.
struct Plan {
    int32_t width = 1920, height = 1080;
    FrameRate rate;
    uint32_t fourcc = ZQ_FOURCC_I420;
    int32_t selector = 1;
    int64_t wantFrames = 0, wantSamples = 0;
};

// What the capture threads hand over; each writer is used by one callback
// thread until the captures are destroyed.
struct Recording {
    std::unique_ptr<Y4mWriter> video;
    std::unique_ptr<WavWriter> audio;
    // Set before a capture is created and only read afterwards, so the callbacks need no lock for
    // them. Audio is counted in sample frames, so one stereo pair counts once.
    int64_t wantFrames = 0, wantSamples = 0;
    // Cleared by Fail and by Record at the end; the callbacks drop whatever arrives after that.
    std::atomic<bool> accepting{true};
    // Atomic because the callback threads write them while Record polls them for progress and
    // completion.
    std::atomic<int64_t> frames{0}, malformed{0}, samples{0};
    std::mutex failureMutex;
    std::string failure;

    // Keeps the first message only, since later errors are often consequences of it. Clearing
    // `accepting` also ends the wait loop in Record, which throws the stored message on its own
    // thread.
    void Fail(const std::string& message) {
        std::lock_guard lock(failureMutex);
        if (failure.empty()) failure = message;
        accepting = false;
    }

    // Runs on a capture thread with `user` pointing at the Recording. Exceptions are caught here
    // because they must not unwind into the library that made the call.
    static void OnVideo(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user) {
        auto* self = static_cast<Recording*>(user);
        // Frames beyond the target are dropped, so the file never holds more than wantFrames even
        // while the audio is still filling up.
        if (!self->accepting || self->frames >= self->wantFrames || data == nullptr || size <= 0) return;
        try {
            // A frame that does not fit the layout is counted apart and does not advance `frames`,
            // so the recording goes on until enough good ones arrive.
            if (self->video->Write({data, static_cast<size_t>(size)}, bytesPerRow))
                self->frames = self->video->Frames();
            else
                ++self->malformed;
        } catch (const std::exception& e) {
            self->Fail(e.what());
        }
    }

    static void OnAudio(const uint8_t* data, int32_t size, uint64_t, void* user) {
        auto* self = static_cast<Recording*>(user);
        if (!self->accepting || data == nullptr || size <= 0) return;
        try {
            // The limit is what is still missing: with 48000 wanted and 47900 written, a chunk of
            // 480 sample frames contributes just its first 100.
            self->audio->Write({data, static_cast<size_t>(size)}, self->wantSamples - self->samples);
            self->samples = self->audio->Frames();
        } catch (const std::exception& e) {
            self->Fail(e.what());
        }
    }
};

// Owned capture handles: no callback runs once the destructor returns.
struct VideoCapture {
    void* handle = nullptr;
    // Covers the paths that leave Record by an exception. On the normal path the handle has
    // already been taken out and is null here, so it is not destroyed twice.
    ~VideoCapture() {
        if (handle) ZQDestoryVideoCapture(handle);
    }
};
struct AudioCapture {
    void* handle = nullptr;
    ~AudioCapture() {
        if (handle) ZQDestoryAudioCapture(handle);
    }
};

// Ignores case and takes "yuy2" as another spelling of YUYV. These are the formats PlanarFrame can
// lay out, so a new one has to be supported there too.
uint32_t ParseFormat(const std::string& text) {
    const std::string wanted = Lower(text);
    if (wanted == "i420") return ZQ_FOURCC_I420;
    if (wanted == "nv12") return ZQ_FOURCC_NV12;
    if (wanted == "yuyv" || wanted == "yuy2") return ZQ_FOURCC_YUYV;
    if (wanted == "uyvy") return ZQ_FOURCC_UYVY;
    throw UsageError("--format " + Printable(text) + ": YUV4MPEG2 files hold YUV frames; use I420, NV12, YUYV or UYVY");
}

// Splits at the first x of either case, so "1280X720" gives 1280 and 720. The position is found in
// the lowered copy but used on the original text, which relies on both having the same length.
void ParseSize(const std::string& text, Plan& plan) {
    const size_t x = Lower(text).find('x');
    const auto w = x == std::string::npos ? std::nullopt : ParseInteger(text.substr(0, x));
    const auto h = x == std::string::npos ? std::nullopt : ParseInteger(text.substr(x + 1));
    // Even sizes are needed because 4:2:0 halves the chroma in both directions and 4:2:2 halves it
    // horizontally. A missing or unparsable number fails here as well.
    auto fits = [](const std::optional<int64_t>& v) { return v && *v >= 2 && *v <= 8192 && *v % 2 == 0; };
    if (!fits(w) || !fits(h))
        throw UsageError("--size " + Printable(text) + ": give WxH with even numbers from 2 to 8192 (such as 1280x720)");
    plan.width = static_cast<int32_t>(*w);
    plan.height = static_cast<int32_t>(*h);
}

int32_t AudioSelector(Family family, const std::string& input) {
    if (family != Family::kPellan) return 0;  // PCIe channels have one audio input
    const std::string wanted = Lower(input);
    if (wanted == "digital") return 1;
    if (wanted == "mic") return 2;
    if (wanted == "computer") return 3;
    if (wanted == "analog") return 4;
    throw UsageError("--audio-input " + Printable(input) + " is unknown; valid: digital, mic, computer, analog");
}

// Size and rate default to the signal's, else 1920x1080 at 60 Hz.
void DefaultsFromSignal(const ChannelHandle& channel, Plan& plan, bool haveSize, bool haveRate) {
    // A failed query or an unlocked signal is not an error: the plan keeps the values it already
    // has.
    ZQCAP_VIDEO_SIGNAL_STATUS status{};
    if (ZQGetVideoSignalStatus(channel.get(), &status) != ZQ_RESULT_OK) return;
    const VideoSignal signal = DecodeVideoSignal(status);
    if (!signal.Locked()) return;
    // Odd sizes are rounded down to even, 1081 becoming 1080. The lower bound of 2 keeps the
    // result from reaching 0.
    if (!haveSize && signal.width >= 2 && signal.width <= 8192 && signal.height >= 2 && signal.height <= 8192) {
        plan.width = signal.width & ~1;
        plan.height = signal.height & ~1;
    }
    // Rounding to three decimals removes the error of the 100 ns duration: 166833 units give
    // 59.94018, which becomes 59.94 and then 60000:1001. Likewise 166667 gives 59.99988 and
    // becomes 60:1.
    if (!haveRate && signal.FrameRate() >= 1 && signal.FrameRate() <= 240)
        plan.rate = FrameRateOf(std::round(signal.FrameRate() * 1000) / 1000);
}

// The leading carriage return rewrites one terminal line, and only the last call ends it with a
// newline. Nothing is printed when the error stream is redirected.
void Progress(const Io& io, double elapsed, const Recording& r, const RecordOptions& o, bool last) {
    if (!io.errIsTerminal) return;
    char line[160];
    int n = std::snprintf(line, sizeof line, "\rrecording %5.1f/%.1f s", elapsed, o.seconds);
    if (r.video) n += std::snprintf(line + n, sizeof line - n, "  video %lld/%lld frames", static_cast<long long>(r.frames.load()),
                                    static_cast<long long>(r.wantFrames));
    if (r.audio) std::snprintf(line + n, sizeof line - n, "  audio %lld/%lld samples", static_cast<long long>(r.samples.load()),
                               static_cast<long long>(r.wantSamples));
    io.err << line << (last ? "\n" : "") << std::flush;
}

// Works in a fixed order: check options, read the signal, create the files, start the captures,
// wait, stop the captures, close the files, report. Each stage relies on the one before it.
int Record(Context& context, const RecordOptions& options, bool haveRate) {
    if (options.video.empty() && options.audio.empty()) throw UsageError("record: give --video FILE, --audio FILE or both");
    Plan plan;
    // Format and size are checked before the channel handle is requested, so a typing mistake is
    // reported without needing a device.
    plan.fourcc = ParseFormat(options.format);
    if (!options.size.empty()) ParseSize(options.size, plan);
    if (haveRate) plan.rate = FrameRateOf(options.rate);

    // A reference into the context; nothing below may use it after context.CloseHandle().
    ChannelHandle& channel = context.handle();
    plan.selector = AudioSelector(channel.entry().family, options.audioInput);
    // Runs after the options are applied and is told which were given, so it fills in just the
    // others.
    DefaultsFromSignal(channel, plan, !options.size.empty(), haveRate);
    const double rate = double(plan.rate.numerator) / plan.rate.denominator;
    // Rounded to the nearest whole frame: 10 s at 60000:1001 is 599.4 and becomes 599 frames,
    // while the audio target is 480000 samples.
    plan.wantFrames = std::llround(options.seconds * rate);
    plan.wantSamples = std::llround(options.seconds * kSampleRate);

    Recording recording;
    recording.wantFrames = plan.wantFrames;
    recording.wantSamples = plan.wantSamples;
    char videoPath[ZQ_DEVICE_PATH_SIZE] = {};
    if (!options.video.empty()) {
        // Looked up while the channel is still open, because the video capture is created from
        // this path after the handle has been closed.
        Check(ZQGetVideoDevicePathByChannel(channel.get(), videoPath), "finding the channel's video device");
        recording.video = std::make_unique<Y4mWriter>(options.video, plan.width, plan.height, plan.rate, plan.fourcc);
    }
    if (!options.audio.empty())
        recording.audio = std::make_unique<WavWriter>(options.audio, kSampleRate, kAudioChannels, kBitsPerSample);

    // Declared after the writers: destroyed first, so no callback outlives them.
    AudioCapture audio;
    VideoCapture video;
    if (recording.audio) {
        // Needs the open channel handle, so it has to come before context.CloseHandle(). Callbacks
        // may begin at once, which is why the writers and targets are already in place.
        audio.handle = ZQCreateAudioCapture(channel.get(), plan.selector, kSampleRate, kBitsPerSample, kAudioChannels,
                                            &Recording::OnAudio, &recording);
        if (audio.handle == nullptr) throw Failure("the channel's audio capture cannot be started");
    }
    context.CloseHandle();  // the captures run on the host devices
    if (recording.video) {
        video.handle = ZQCreateVideoCapture(videoPath, plan.width, plan.height, plan.fourcc,
                                            FrameDurationOf(plan.rate), &Recording::OnVideo, &recording);
        if (video.handle == nullptr)
            throw Failure("the video capture cannot be started at " + std::to_string(plan.width) + "x" +
                          std::to_string(plan.height) + " " + FourccText(plan.fourcc));
    }

    // Bounded: the wanted duration plus a grace for a source slower than asked.
    const auto start = std::chrono::steady_clock::now();
    // A 10 s recording waits 15 s at most: 12 s plus 3 s, the constant part leaving short
    // recordings time to start.
    const double limit = options.seconds * 1.2 + 3.0;
    double elapsed = 0;
    // A stream that was not requested counts as complete, so with both requested the slower one
    // decides.
    auto done = [&] {
        return (!recording.video || recording.frames >= plan.wantFrames) &&
               (!recording.audio || recording.samples >= plan.wantSamples);
    };
    // Ends on a user stop, on reached targets, on a write failure or at the time limit. The 20 ms
    // sleep bounds how late any of these is noticed.
    while (!context.io.Stopped() && !done() && recording.accepting && elapsed < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Progress(context.io, elapsed, recording, options, false);
    }
    // Read before the teardown, so a stop that arrives during it does not mark a finished
    // recording as interrupted.
    const bool interrupted = context.io.Stopped();
    // New data is refused first, then the captures are destroyed. After that no callback runs, and
    // the writers and `failure` can be used here without the lock.
    recording.accepting = false;
    if (video.handle) ZQDestoryVideoCapture(std::exchange(video.handle, nullptr));
    if (audio.handle) ZQDestoryAudioCapture(std::exchange(audio.handle, nullptr));
    Progress(context.io, elapsed, recording, options, true);
    // Closed before the stored failure is thrown, so the WAV sizes are brought up to date for what
    // was written even when the recording failed.
    if (recording.audio) recording.audio->Close();
    if (!recording.failure.empty()) throw Failure(recording.failure);

    // Holds an entry just for the streams requested. The counts are what was really written, which
    // may be below the targets.
    Json doc;
    if (recording.video)
        doc["video"] = Json{{"file", options.video}, {"frames", recording.frames.load()}, {"width", plan.width},
                            {"height", plan.height},
                            {"rate", std::to_string(plan.rate.numerator) + ":" + std::to_string(plan.rate.denominator)},
                            {"format", FourccText(plan.fourcc)}, {"malformed_frames", recording.malformed.load()}};
    if (recording.audio)
        doc["audio"] = Json{{"file", options.audio}, {"samples", recording.samples.load()}, {"sample_rate", kSampleRate},
                            {"channels", kAudioChannels}, {"bits_per_sample", kBitsPerSample}};
    doc["interrupted"] = interrupted;
    context.Emit(doc, [&](std::ostream& out) {
        if (recording.video)
            out << options.video << ": " << recording.frames << " frames, " << plan.width << 'x' << plan.height << " at "
                << doc["video"]["rate"].get<std::string>() << " fps, " << FourccText(plan.fourcc) << '\n';
        if (recording.audio)
            out << options.audio << ": " << recording.samples << " samples, " << kSampleRate << " Hz, "
                << kAudioChannels << " channels, " << kBitsPerSample << "-bit\n";
        if (interrupted) out << "interrupted: the files hold what was recorded until then\n";
    });
    // Checked after the report, so the document is emitted even when the command then fails. A
    // user stop before the first frame is not a failure.
    if (!interrupted && recording.video && recording.frames == 0)
        throw Failure("no video frame arrived in " + std::to_string(static_cast<int>(limit)) + " s");
    if (!interrupted && recording.audio && recording.samples == 0)
        throw Failure("no audio arrived in " + std::to_string(static_cast<int>(limit)) + " s");
    // A partial recording only earns a warning, and the command still succeeds.
    if (!interrupted && !done())
        context.io.err << "zqcapture-ctl: the source delivered less than asked within " << static_cast<int>(limit)
                       << " s; the files hold what arrived\n";
    return kExitOk;
}

}  // namespace

void AddRecordCommand(CLI::App& app, CommandTable& table) {
    // Shared because the parser writes into these fields and the command runs after this function
    // has returned; the lambda's copy keeps them alive.
    auto options = std::make_shared<RecordOptions>();
    // A shared slot for the pointer, since the lambda is built before the --rate option exists. It
    // is filled below, before parsing.
    auto rateOption = std::make_shared<CLI::Option*>();
    CLI::App* record = table.Command(app, "record", "Record video (YUV4MPEG2) and audio (WAV, 48 kHz 16-bit stereo)",
                                     [options, rateOption](Context& c) {
                                         return Record(c, *options, (*rateOption)->count() > 0);
                                     });
    record->add_option("--seconds", options->seconds, "Length of the recording")->required()->check(CLI::Range(0.01, 86400.0));
    record->add_option("--video", options->video, "Write the video to FILE.y4m")->type_name("FILE");
    record->add_option("--audio", options->audio, "Write the audio to FILE.wav")->type_name("FILE");
    record->add_option("--size", options->size, "Frame size WxH (default: the signal's)");
    *rateOption = record->add_option("--rate", options->rate, "Frames per second (default: the signal's)")
                      ->check(CLI::Range(1.0, 240.0));
    record->add_option("--format", options->format, "Capture pixel format: I420, NV12, YUYV or UYVY")->capture_default_str();
    record->add_option("--audio-input", options->audioInput, "USB channels: digital, mic, computer or analog")
        ->capture_default_str();
}

}  // namespace zqctl
