// A soak run of the preview: the real controller on the simulated hardware,
// shown on an X server and driven through its own Device and Audio menus for
// a while, with the process's resident memory, descriptors, threads and the
// status line's frame rate sampled about once a second. At the end the
// window is closed as a user closes it, one block of figures is printed and
// the bounds below decide the exit status.
//
//   zq_preview_soak [--seconds N] [--switch-seconds N] [--warmup-seconds N]
//                   [--samples-file FILE] [PREVIEW OPTION]...
//
// --samples-file writes every sample as a line of CSV, for a closer look at
// a run.
//
// Preview options (-w=, -h=, -f=, -v=, --simulate[=SET]) reach the controller
// as the preview's own command line does; without --simulate the default
// simulated set is used. Exit status: 0 every bound held, 1 a bound failed or
// a call failed, 2 bad usage.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "AppDelegate.h"
#include "AppOptions.h"
#include "PreviewView.h"
#include "ProcessFigures.h"
#include "ViewController.h"
#include "ZQCapture.h"

namespace {

using zq::app::ViewController;

// Bounds. A leak that matters grows with every switch: one lost 1080p frame
// (3 MiB) per channel switch is 30 MiB in a minute at the default pace, and
// even 200 KiB per switch passes 16 MiB within ten minutes. What moves the
// resident size without a leak is the allocator's working set of frame-sized
// buffers (3 to 4 MiB each: the capture's conversion, the view's pending and
// current frames), freed and taken again on other threads' heaps as the
// capture threads are replaced: it rises in steps of one such buffer over the
// first switches and then stays, a few buffers in all. So growth beyond
// 16 MiB counts as a leak only while the second half of the run still
// climbs; growth that has levelled off is the heap settling. "Climbs" is the
// median of the slopes between every pair of samples there: the heap also
// gives memory back now and then, a drop of several MiB that turns a
// least-squares fit over a short stretch negative while a leak goes on.
constexpr double kRssGrowthBoundKiB = 16 * 1024;
// The settled status rate against the source's own.
constexpr double kMinRateShare = 0.90;
// Growth of descriptors and threads tolerated from the first sample after the
// warm-up to the last: none. Both are taken with one channel capturing, and
// every channel runs the same set (a video delivery thread, an audio capture
// thread, the sound output's connection with its thread and descriptors), so
// anything more at the end stayed behind from a switch. The counts after the
// teardown are reported against those before the controller, not bounded:
// Qt starts its D-Bus connection thread (with its event dispatcher's eventfd)
// when the window is first shown and keeps it for the process's life, and
// the preview view's eventfd lives as long as the controller object.
constexpr int kSettledDescriptorSlack = 0;
constexpr int kSettledThreadSlack = 0;
// A sample counts as settled this long after the latest switch: the status
// line shows a frame-rate window of at least a second, refreshed every
// half second.
constexpr double kSettleSeconds = 1.5;
constexpr int kSampleIntervalMs = 1000;
// Samples fall three quarters of a second after the whole seconds the
// switches come at, so a sample never races a switch, and the default pace
// gives two settled samples between switches.
constexpr int kSamplePhaseMs = 750;
// The close must end the event loop at once; this only bounds a hang.
constexpr int kCloseDeadlineMs = 5000;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// The address sanitizer holds freed blocks back in a quarantine of a few
// hundred MiB that frames fill and recycle many times a second: the resident
// size then moves by tens of MiB without a leak. Its leak checker looks for
// lost blocks at exit instead, so there the RSS is reported, not bounded.
constexpr bool kRssBoundApplies = !kAddressSanitizer;

constexpr const char* kUsage =
    "Usage: zq_preview_soak [--seconds N] [--switch-seconds N] [--warmup-seconds N]\n"
    "                       [--samples-file FILE] [PREVIEW OPTION]...\n"
    "Runs the preview's controller on an X server (DISPLAY), switching channels\n"
    "and audio inputs through its menus; prints figures and checks them.\n"
    "Preview options: -w=N -h=N -f=N -v=0 --simulate[=SET] (default --simulate).\n";

struct SoakOptions {
    double seconds = 60;
    double switchSeconds = 3;
    double warmupSeconds = 5;
    std::string samplesFile;
    std::vector<std::string> previewArguments;  // the program path first
};

// Seconds from a tenth up to a week: the timers count milliseconds in an int.
std::optional<double> Seconds(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.1 && value <= 7 * 24 * 3600)) return std::nullopt;
    return value;
}

// Our options, as "--name N" or "--name=N"; everything else is the preview's.
std::optional<SoakOptions> ParseSoakOptions(int argc, char** argv, std::string* error) {
    SoakOptions options;
    options.previewArguments.push_back(argc > 0 ? argv[0] : "zq_preview_soak");
    const std::map<std::string_view, double*> own{{"--seconds", &options.seconds},
                                                  {"--switch-seconds", &options.switchSeconds},
                                                  {"--warmup-seconds", &options.warmupSeconds}};
    bool simulated = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string name = argument.substr(0, argument.find('='));
        const auto found = own.find(name);
        if (found == own.end() && name != "--samples-file") {
            simulated = simulated || argument == "--simulate" || argument.starts_with("--simulate=");
            options.previewArguments.push_back(argument);
            continue;
        }
        std::string value;
        if (name.size() < argument.size()) {
            value = argument.substr(name.size() + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        if (found == own.end()) {
            if (value.empty()) {
                *error = name + " needs a file name";
                return std::nullopt;
            }
            options.samplesFile = value;
            continue;
        }
        const std::optional<double> number = Seconds(value);
        if (!number) {
            *error = name + " needs a number of seconds from 0.1 to 604800";
            return std::nullopt;
        }
        *found->second = *number;
    }
    if (!simulated) options.previewArguments.push_back("--simulate");
    return options;
}

// /proc/self ----------------------------------------------------------------

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string ReadLine(const std::string& path) {
    std::string line;
    char buffer[256] = {};
    if (const File file{std::fopen(path.c_str(), "re")}; file && std::fgets(buffer, sizeof buffer, file.get())) {
        line = buffer;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// What a descriptor refers to, without the inode number of a socket or pipe,
// so that two lists of the same kinds compare equal.
std::string DescriptorKind(const std::string& path) {
    char target[512] = {};
    const ssize_t size = readlink(path.c_str(), target, sizeof target - 1);
    if (size < 0) return "?";
    const std::string text(target, size_t(size));
    for (const char* kind : {"socket:", "pipe:"}) {
        if (text.starts_with(kind)) return std::string(kind, std::strlen(kind) - 1);
    }
    return text;
}

// The names of the threads and the kinds of the descriptors, to say what
// differs when the counts do.
struct Inventory {
    std::multiset<std::string> threads;
    std::multiset<std::string> descriptors;
};

Inventory CurrentInventory() {
    Inventory inventory;
    if (const Dir dir{opendir("/proc/self/task")}) {
        while (const dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] == '.') continue;
            inventory.threads.insert(ReadLine(std::string("/proc/self/task/") + entry->d_name + "/comm"));
        }
    }
    if (const Dir dir{opendir("/proc/self/fd")}) {
        const std::string own = std::to_string(dirfd(dir.get()));
        while (const dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] == '.' || entry->d_name == own) continue;
            inventory.descriptors.insert(DescriptorKind(std::string("/proc/self/fd/") + entry->d_name));
        }
    }
    return inventory;
}

// "+a +b -c": what `after` holds beyond `before`, and what it lost.
std::string Difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
    std::vector<std::string> added, lost;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    std::string text;
    for (const std::string& name : added) text += " +" + name;
    for (const std::string& name : lost) text += " -" + name;
    return text.empty() ? " none" : text;
}

// The controller's messages ----------------------------------------------------

// The stream the controller writes its INFO and ERROR lines to: ERROR lines
// are failures of the run (and go to standard error at once), INFO lines are
// only counted.
class ControllerMessages {
public:
    ControllerMessages() {
        const cookie_io_functions_t io{nullptr, &ControllerMessages::Write, nullptr, nullptr};
        stream_.reset(fopencookie(this, "w", io));
    }
    ControllerMessages(const ControllerMessages&) = delete;
    ControllerMessages& operator=(const ControllerMessages&) = delete;

    // Null when it cannot be made: the controller then writes to stdout.
    FILE* Stream() const { return stream_.get(); }
    int InfoLines() const { return infoLines_; }
    const std::vector<std::string>& Errors() const { return errors_; }

private:
    static ssize_t Write(void* cookie, const char* data, size_t size) {
        static_cast<ControllerMessages*>(cookie)->Take(std::string_view(data, size));
        return ssize_t(size);
    }

    void Take(std::string_view text) {
        partial_.append(text);
        size_t end = 0;
        while ((end = partial_.find('\n')) != std::string::npos) {
            const std::string line = partial_.substr(0, end);
            partial_.erase(0, end + 1);
            if (line.starts_with("ERROR")) {
                std::fprintf(stderr, "preview: %s\n", line.c_str());
                errors_.push_back(line);
            } else if (line.starts_with("INFO")) {
                ++infoLines_;
            }
        }
    }

    std::string partial_;
    int infoLines_ = 0;
    std::vector<std::string> errors_;
    File stream_;  // last: its close may still write into the members above
};

// Samples and figures --------------------------------------------------------

struct Sample {
    double at = 0;  // seconds since the window opened
    long rssKiB = -1;
    int descriptors = -1;
    int threads = -1;
    std::optional<double> statusRate;  // from the status line, as the user reads it
    bool settled = false;
    int channel = -1;  // the Device menu's ticked item, -1 for none
};

std::optional<double> StatusLineRate(const QString& text) {
    int width = 0, height = 0;
    char fourcc[8] = {};
    double rate = 0;
    if (std::sscanf(text.toLatin1().constData(), " %d x %d %7s %lf FPS", &width, &height, fourcc, &rate) != 4) {
        return std::nullopt;
    }
    return rate;
}

struct Spread {
    size_t count = 0;
    double min = 0, median = 0, mean = 0;
};

Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    spread.count = values.size();
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    spread.min = values.front();
    spread.median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    spread.mean = std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
    return spread;
}

// Least-squares slope of RSS over time, KiB per minute; 0 with fewer than two
// samples.
double RssSlopeKiBPerMinute(const std::vector<const Sample*>& samples) {
    if (samples.size() < 2) return 0;
    double meanT = 0, meanR = 0;
    for (const Sample* s : samples) {
        meanT += s->at;
        meanR += double(s->rssKiB);
    }
    meanT /= double(samples.size());
    meanR /= double(samples.size());
    double covariance = 0, variance = 0;
    for (const Sample* s : samples) {
        covariance += (s->at - meanT) * (double(s->rssKiB) - meanR);
        variance += (s->at - meanT) * (s->at - meanT);
    }
    return variance > 0 ? covariance / variance * 60.0 : 0;
}

// The median of the slopes between every pair of samples (Theil-Sen), KiB
// per minute; 0 with fewer than two samples. A long run is thinned to evenly
// spaced samples first, so the pairs stay a few hundred thousand.
double MedianPairSlopeKiBPerMinute(const std::vector<const Sample*>& samples) {
    constexpr size_t kMaxSamples = 600;
    const size_t stride = (samples.size() + kMaxSamples - 1) / kMaxSamples;
    std::vector<const Sample*> kept;
    for (size_t i = 0; i < samples.size(); i += std::max<size_t>(stride, 1)) kept.push_back(samples[i]);
    std::vector<double> slopes;
    for (size_t i = 0; i < kept.size(); ++i) {
        for (size_t j = i + 1; j < kept.size(); ++j) {
            const double seconds = kept[j]->at - kept[i]->at;
            if (seconds > 0) slopes.push_back(double(kept[j]->rssKiB - kept[i]->rssKiB) / seconds * 60.0);
        }
    }
    return SpreadOf(std::move(slopes)).median;
}

// What the report states, worked out once from the samples.
struct Figures {
    const Sample* first = nullptr;  // the first sample after the warm-up
    const Sample* last = nullptr;
    long rssMax = 0;
    int descriptorsMax = 0;
    int threadsMax = 0;
    double rssSlope = 0;      // KiB/min after the warm-up
    double lateRssSlope = 0;  // KiB/min over the second half of that
    double lateRssTrend = 0;  // the same as the median of pairwise slopes
    double sourceRate = 0;
    Spread settledRate;
    std::map<int, Spread> settledRateByChannel;
};

Figures FiguresOf(const std::vector<Sample>& samples, double warmupSeconds, uint32_t frameDuration) {
    Figures figures;
    figures.sourceRate = frameDuration > 0 ? 1e7 / double(frameDuration) : 0;
    std::vector<const Sample*> afterWarmup;
    std::vector<double> settled;
    std::map<int, std::vector<double>> byChannel;
    for (const Sample& s : samples) {
        if (s.at >= warmupSeconds) afterWarmup.push_back(&s);
        figures.rssMax = std::max(figures.rssMax, s.rssKiB);
        figures.descriptorsMax = std::max(figures.descriptorsMax, s.descriptors);
        figures.threadsMax = std::max(figures.threadsMax, s.threads);
        if (s.settled && s.statusRate) {
            settled.push_back(*s.statusRate);
            byChannel[s.channel].push_back(*s.statusRate);
        }
    }
    figures.settledRate = SpreadOf(settled);
    for (const auto& [channel, rates] : byChannel) figures.settledRateByChannel[channel] = SpreadOf(rates);
    if (afterWarmup.size() < 2) return figures;

    figures.first = afterWarmup.front();
    figures.last = afterWarmup.back();
    const double halfway = (figures.first->at + figures.last->at) / 2;
    std::vector<const Sample*> secondHalf;
    std::copy_if(afterWarmup.begin(), afterWarmup.end(), std::back_inserter(secondHalf),
                 [halfway](const Sample* s) { return s->at >= halfway; });
    figures.rssSlope = RssSlopeKiBPerMinute(afterWarmup);
    figures.lateRssSlope = RssSlopeKiBPerMinute(secondHalf);
    figures.lateRssTrend = MedianPairSlopeKiBPerMinute(secondHalf);
    return figures;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    return line;
}

QList<QAction*> ItemsOf(const QMenu* menu) { return menu ? menu->actions() : QList<QAction*>(); }

std::string ChannelTitle(const ViewController& controller, int channel) {
    for (const QAction* item : ItemsOf(controller.deviceMenu())) {
        if (ViewController::tagOf(item) == channel) return item->text().toStdString();
    }
    return channel < 0 ? "(no channel)" : std::to_string(channel);
}

// Why the run failed, empty when every bound held.
std::vector<std::string> BoundsBroken(const Figures& f, const ViewController& controller) {
    std::vector<std::string> broken;
    if (f.first == nullptr) return {"too short a run: fewer than two samples after the warm-up"};
    const double growth = double(f.last->rssKiB - f.first->rssKiB);
    if (kRssBoundApplies && growth > kRssGrowthBoundKiB && f.lateRssTrend > 0) {
        broken.push_back(Printed("RSS grew by %.0f KiB (bound %.0f KiB) and still climbs at %+.0f KiB/min", growth,
                                 kRssGrowthBoundKiB, f.lateRssTrend));
    }
    if (f.last->descriptors > f.first->descriptors + kSettledDescriptorSlack) {
        broken.push_back(Printed("open descriptors went from %d to %d", f.first->descriptors, f.last->descriptors));
    }
    if (f.last->threads > f.first->threads + kSettledThreadSlack) {
        broken.push_back(Printed("threads went from %d to %d", f.first->threads, f.last->threads));
    }
    const double floor = kMinRateShare * f.sourceRate;
    if (f.settledRate.count == 0) {
        broken.push_back("no settled status-line sample");
    } else if (f.settledRate.median < floor) {
        broken.push_back(Printed("median settled rate %.2f below %.0f%% of the source's %.2f", f.settledRate.median,
                                 kMinRateShare * 100, f.sourceRate));
    }
    // One channel's collapse would hide in the overall median.
    for (const auto& [channel, spread] : f.settledRateByChannel) {
        if (spread.median < floor) {
            broken.push_back(Printed("%s: median settled rate %.2f below %.0f%% of the source's %.2f",
                                     ChannelTitle(controller, channel).c_str(), spread.median, kMinRateShare * 100,
                                     f.sourceRate));
        }
    }
    return broken;
}

bool WriteSamples(const std::string& path, const std::vector<Sample>& samples) {
    const File file(std::fopen(path.c_str(), "we"));
    if (!file) return false;
    std::fprintf(file.get(), "seconds,rss_kib,descriptors,threads,status_fps,settled,channel\n");
    for (const Sample& s : samples) {
        std::fprintf(file.get(), "%.3f,%ld,%d,%d,", s.at, s.rssKiB, s.descriptors, s.threads);
        if (s.statusRate) std::fprintf(file.get(), "%.2f", *s.statusRate);
        std::fprintf(file.get(), ",%d,%d\n", int(s.settled), s.channel);
    }
    return std::fflush(file.get()) == 0 && !std::ferror(file.get());
}

// The soak itself -------------------------------------------------------------

struct SwitchCounts {
    int channels = 0;
    int audioInputs = 0;       // to another input of the channel
    int audioReselections = 0;  // the channel's only input chosen again
    int audioSkipped = 0;      // a channel without inputs of its own in the menu
};

class Soak : public QObject {
public:
    Soak(ViewController& controller, const ControllerMessages& messages, const SoakOptions& options,
         Inventory beforeController)
        : controller_(controller), messages_(messages), options_(options),
          beforeController_(std::move(beforeController)) {}

    // With the window shown: the clock starts, the timers run.
    void Start() {
        samples_.reserve(size_t(options_.seconds) + 2);
        clock_.start();
        sampler_.setTimerType(Qt::PreciseTimer);
        connect(&sampler_, &QTimer::timeout, this, [this] { TakeSample(); });
        QTimer::singleShot(kSamplePhaseMs, Qt::PreciseTimer, this, [this] {
            TakeSample();
            sampler_.start(kSampleIntervalMs);
        });
        connect(&switcher_, &QTimer::timeout, this, [this] { Switch(); });
        switcher_.start(int(options_.switchSeconds * 1000));
        QTimer::singleShot(int(options_.seconds * 1000), Qt::PreciseTimer, this, [this] { Finish(); });
    }

    // Once the event loop has returned: what the teardown left behind.
    void AfterTeardown() { afterTeardown_ = CurrentInventory(); }

    // Prints the figures; 0 when every bound held.
    int Report() const {
        const Figures figures = FiguresOf(samples_, options_.warmupSeconds, controller_.frameDuration());
        std::vector<std::string> broken = failures_;
        for (const std::string& line : messages_.Errors()) broken.push_back("the preview wrote \"" + line + "\"");
        for (std::string& bound : BoundsBroken(figures, controller_)) broken.push_back(std::move(bound));
        if (!options_.samplesFile.empty() && !WriteSamples(options_.samplesFile, samples_)) {
            broken.push_back("cannot write the samples to " + options_.samplesFile);
        }
        PrintFigures(figures, broken);
        return broken.empty() ? 0 : 1;
    }

private:
    double Now() const { return double(clock_.nsecsElapsed()) / 1e9; }

    void Fail(std::string what) {
        std::fprintf(stderr, "soak: %.1f s: %s\n", Now(), what.c_str());
        failures_.push_back(std::move(what));
    }

    void TakeSample() {
        Sample sample;
        sample.at = Now();
        const zq::soak::ProcessFigures figures = zq::soak::ReadProcessFigures();
        sample.rssKiB = figures.residentKiB;
        sample.descriptors = figures.descriptors;
        sample.threads = figures.threads;
        if (sample.rssKiB <= 0 || sample.descriptors < 0 || sample.threads <= 0) Fail("cannot read /proc/self");
        const QString status = controller_.statusLabel() ? controller_.statusLabel()->text() : QString();
        sample.statusRate = StatusLineRate(status);
        if (!status.isEmpty() && !sample.statusRate) Fail("unreadable status line \"" + status.toStdString() + "\"");
        sample.settled = sample.at - lastSwitchAt_ >= kSettleSeconds;
        const QAction* ticked = controller_.selectedDeviceItem();
        sample.channel = ticked ? ViewController::tagOf(ticked) : -1;
        if (sample.settled && ticked == nullptr) Fail("no channel is being captured");
        if (sample.at >= options_.warmupSeconds && !afterWarmup_) afterWarmup_ = CurrentInventory();
        samples_.push_back(sample);
    }

    // Channel switches and audio-input switches take turns.
    void Switch() {
        lastSwitchAt_ = Now();
        const bool channel = nextIsChannel_;
        nextIsChannel_ = !nextIsChannel_;
        if (channel) {
            SwitchChannel();
        } else {
            SwitchAudioInput();
        }
    }

    // The channel after the ticked one in the Device menu, round to the first.
    QAction* NextChannelItem() const {
        const QList<QAction*> items = ItemsOf(controller_.deviceMenu());
        if (items.isEmpty()) return nullptr;
        const qsizetype at = controller_.selectedDeviceItem() ? items.indexOf(controller_.selectedDeviceItem()) : -1;
        return items[(at + 1) % items.size()];
    }

    void SwitchChannel() {
        QAction* item = NextChannelItem();
        if (item == nullptr) return Fail("the Device menu is empty");
        const std::string title = item->text().toStdString();
        item->trigger();  // as a click on the menu item: the controller's own handler runs
        ++switches_.channels;
        if (controller_.selectedDeviceItem() != item || !item->isChecked()) Fail(title + ": not ticked once chosen");
        if (controller_.videoCapture() == nullptr) Fail(title + ": no video capture");
        if (controller_.audioRender() == nullptr) Fail(title + ": no audio render");
        if (controller_.audioCapture() == nullptr) Fail(title + ": no audio capture");
    }

    // Each channel switch resets the Audio menu to its first input, so the
    // input chosen turns round the others from one audio switch to the next:
    // every input of a channel gets its turn over the visits.
    QAction* OtherAudioItem() {
        const QList<QAction*> items = ItemsOf(controller_.audioMenu());
        QList<QAction*> others;
        for (QAction* item : items) {
            if (item != controller_.selectedAudioItem()) others.push_back(item);
        }
        const qsizetype turn = audioTurn_++;
        if (others.isEmpty()) return items.isEmpty() ? nullptr : items.front();
        return others[turn % others.size()];
    }

    void SwitchAudioInput() {
        QAction* item = OtherAudioItem();
        if (item == nullptr) {
            ++switches_.audioSkipped;
            return;
        }
        const std::string title = item->text().toStdString();
        const bool again = item == controller_.selectedAudioItem();
        item->trigger();
        ++(again ? switches_.audioReselections : switches_.audioInputs);
        if (controller_.selectedAudioItem() != item || !item->isChecked()) Fail(title + ": not ticked once chosen");
        if (controller_.audioCapture() == nullptr) Fail(title + ": no audio capture");
    }

    // The end: a last sample, then the window closes through the controller's
    // close handling (its teardown), and the event loop ends with the last
    // window as it does for a user.
    void Finish() {
        switcher_.stop();
        sampler_.stop();
        TakeSample();
        atEnd_ = CurrentInventory();
        runSeconds_ = Now();
        if (const zq::app::PreviewView* view = controller_.videoLayer()) preview_ = view->FrameCounters();
        if (!controller_.close()) Fail("the window refused to close");
        if (!controller_.tornDown()) Fail("closing the window did not tear the controller down");
        QTimer::singleShot(kCloseDeadlineMs, qApp, [this] {
            Fail("the event loop did not end after the window closed");
            QApplication::exit(1);
        });
    }

    void PrintFigures(const Figures& f, const std::vector<std::string>& broken) const {
        const uint32_t fourcc = controller_.fourcc();
        const char format[5] = {char(fourcc), char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24), '\0'};
        std::printf("preview soak figures\n");
        std::printf("  platform:     %s; %u x %u %s; source %.2f fps (frame duration %u x 100 ns)\n",
                    qPrintable(QGuiApplication::platformName()), controller_.width(), controller_.height(), format,
                    f.sourceRate, controller_.frameDuration());
        std::printf("  run time:     %.1f s (asked %g s), %zu samples, warm-up %g s, a switch every %g s\n",
                    runSeconds_, options_.seconds, samples_.size(), options_.warmupSeconds, options_.switchSeconds);
        std::printf("  switches:     %d channel; %d audio input, %d re-choosing a channel's only input, "
                    "%d skipped (no inputs in the menu)\n",
                    switches_.channels, switches_.audioInputs, switches_.audioReselections, switches_.audioSkipped);
        std::printf("  messages:     %d INFO, %zu ERROR\n", messages_.InfoLines(), messages_.Errors().size());
        if (f.first != nullptr) {
            std::printf("  RSS:          %ld KiB at %.1f s, %ld KiB at the end (%+ld KiB), largest %ld KiB%s\n",
                        f.first->rssKiB, f.first->at, f.last->rssKiB, f.last->rssKiB - f.first->rssKiB, f.rssMax,
                        kRssBoundApplies ? "" : " (address sanitizer: its quarantine included, not bounded)");
            std::printf("  RSS slope:    %+.1f KiB/min after the warm-up, %+.1f KiB/min over its second half"
                        " (least squares); second half's median pairwise slope %+.1f KiB/min\n",
                        f.rssSlope, f.lateRssSlope, f.lateRssTrend);
            std::printf("  descriptors:  start %d, end %d, max %d; %zu before the controller, %zu after its teardown\n",
                        f.first->descriptors, f.last->descriptors, f.descriptorsMax,
                        beforeController_.descriptors.size(), afterTeardown_.descriptors.size());
            std::printf("  threads:      start %d, end %d, max %d; %zu before the controller, %zu after its teardown\n",
                        f.first->threads, f.last->threads, f.threadsMax, beforeController_.threads.size(),
                        afterTeardown_.threads.size());
            if (afterWarmup_) {
                std::printf("    end against start:     threads%s; descriptors%s\n",
                            Difference(afterWarmup_->threads, atEnd_.threads).c_str(),
                            Difference(afterWarmup_->descriptors, atEnd_.descriptors).c_str());
            }
            std::printf("    teardown against before: threads%s; descriptors%s\n",
                        Difference(beforeController_.threads, afterTeardown_.threads).c_str(),
                        Difference(beforeController_.descriptors, afterTeardown_.descriptors).c_str());
        }
        const Spread& rate = f.settledRate;
        std::printf("  status rate:  min %.2f, median %.2f, mean %.2f FPS over %zu samples >= %.1f s after a switch; "
                    "source %.2f, median %.1f%% of it\n",
                    rate.min, rate.median, rate.mean, rate.count, kSettleSeconds, f.sourceRate,
                    f.sourceRate > 0 ? rate.median / f.sourceRate * 100 : 0.0);
        for (const auto& [channel, spread] : f.settledRateByChannel) {
            std::printf("    %-40s min %.2f, median %.2f, mean %.2f over %zu\n",
                        ChannelTitle(controller_, channel).c_str(), spread.min, spread.median, spread.mean,
                        spread.count);
        }
        std::printf("  preview view: %llu frames presented, %llu shown (%.1f a second), %llu replaced unshown\n",
                    static_cast<unsigned long long>(preview_.presented),
                    static_cast<unsigned long long>(preview_.shown),
                    runSeconds_ > 0 ? double(preview_.shown) / runSeconds_ : 0.0,
                    static_cast<unsigned long long>(preview_.dropped));
        std::printf("  result:       %s\n", broken.empty() ? "PASS" : "FAIL");
        for (const std::string& line : broken) std::printf("    - %s\n", line.c_str());
        std::fflush(stdout);
    }

    ViewController& controller_;
    const ControllerMessages& messages_;
    const SoakOptions options_;
    const Inventory beforeController_;
    std::optional<Inventory> afterWarmup_;
    Inventory atEnd_;
    Inventory afterTeardown_;
    QElapsedTimer clock_;
    QTimer sampler_;
    QTimer switcher_;
    std::vector<Sample> samples_;
    std::vector<std::string> failures_;
    double lastSwitchAt_ = 0;  // the first start counts as one
    bool nextIsChannel_ = true;
    qsizetype audioTurn_ = 0;
    SwitchCounts switches_;
    double runSeconds_ = 0;
    zq::app::PreviewView::Counters preview_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    const std::optional<SoakOptions> options = ParseSoakOptions(argc, argv, &error);
    if (!options) {
        std::fprintf(stderr, "zq_preview_soak: %s\n", error.c_str());
        return 2;
    }
    // The preview's own start-up (app/main.cpp) on the preview's options.
    using namespace zq::app;
    const OwnOptions own = ParseOwnOptions(options->previewArguments);
    if (own.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const CaptureOptions capture = ParseCaptureOptions(options->previewArguments);
    if (capture.frameDuration && *capture.frameDuration <= 0) {
        std::fprintf(stderr, "zq_preview_soak: the frame duration (-f=N) must be positive\n");
        return 2;
    }
    // The window goes to a real X server.
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::fprintf(stderr, "zq_preview_soak: no X display (DISPLAY is not set); run it under Xvfb\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (own.platform && ZQSelectPlatform(own.platform->c_str()) != ZQ_RESULT_OK) {
        std::fprintf(stderr, "zq_preview_soak: unknown simulated hardware \"%s\"\n", own.platform->c_str());
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zqcapture-preview"));
    AppDelegate delegate;
    QApplication::setQuitOnLastWindowClosed(delegate.applicationShouldTerminateAfterLastWindowClosed());

    ControllerMessages messages;  // outlives the controller, which writes to it
    Inventory beforeController = CurrentInventory();
    ViewController::Environment environment;
    environment.arguments = options->previewArguments;
    environment.messages = messages.Stream();
    environment.printStatusOnClose = own.printStatus;
    ViewController controller(std::move(environment));
    Soak soak(controller, messages, *options, std::move(beforeController));
    controller.viewDidLoad();
    controller.show();
    delegate.applicationDidFinishLaunching();
    soak.Start();
    const int loopStatus = QApplication::exec();
    delegate.applicationWillTerminate();
    soak.AfterTeardown();
    const int status = soak.Report();
    return loopStatus != 0 ? 1 : status;
}
