// The built program run as a user runs it: exit codes, one-line errors, and
// recordings that ffprobe reads with the asked size, rate and counts, also
// when the recording is interrupted with SIGINT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "JsonOutput.h"

namespace zqctl {
namespace {

using namespace std::chrono_literals;

// What a finished child process left behind. The code stays at -1 when the process could not be
// started for want of pipes.
struct ProcessResult {
    int code = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs `program` with `args`; sends SIGINT after `interruptAfter` when given;
// kills it after `timeout`.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds interruptAfter = 0ms, std::chrono::seconds timeout = 60s) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // From here to execv the child only rewires its output: both pipes take the place of
        // stdout and stderr, and the original descriptors are closed so that the program doesn't
        // inherit them.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]), close(errPipe[0]), close(outPipe[1]), close(errPipe[1]);
        // execv wants pointers to non-const char but does not change the strings. The array starts
        // with the program's own name and must end with a null pointer.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the buffered output
        // copied from the test process, and 127 is the shell's code for a command that can't be
        // run.
        _exit(127);
    }
    // The parent must drop its write ends, or the reads below would never see the end of the
    // output and the loop would not finish.
    close(outPipe[1]), close(errPipe[1]);
    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    // Both streams are read together. Draining one after the other could block the child on a full
    // pipe while the parent waits for the quiet one.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The flag keeps this to one SIGINT, since the condition stays true on all later passes.
        if (interruptAfter > 0ms && !interrupted && elapsed >= interruptAfter) {
            kill(pid, SIGINT);
            interrupted = true;
        }
        // The loop goes on after the kill and ends when the pipes close, so output written before
        // the timeout is kept and the code becomes 128 + 9 = 137.
        if (elapsed >= timeout) kill(pid, SIGKILL);
        // The 50 ms limit brings a silent child back to the time checks above; it is also how late
        // a signal may be.
        if (poll(fds, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may report POLLHUP without POLLIN. Without
            // that flag the end would go unnoticed and the loop would spin.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    // Waiting comes last, once both pipes are at their end, so a child with much output can't get
    // stuck; it also clears away the zombie.
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Runs the program under test with the default limit of 60 s, after which it is killed.
ProcessResult Ctl(const std::vector<std::string>& args, std::chrono::milliseconds interruptAfter = 0ms) {
    return RunProgram(ZQCTL_PROGRAM, args, interruptAfter);
}

// Gives each test its own directory for recordings and removes it afterwards, whether the test
// passed or not.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("zqctl-program-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // ffprobe's view of the file's first stream, frames counted.
    static Json Probe(const std::filesystem::path& file) {
#ifdef ZQCTL_FFPROBE
        // -count_frames makes ffprobe decode the file and report nb_read_frames, so the count
        // comes from the data and not from a header.
        const ProcessResult r = RunProgram(ZQCTL_FFPROBE, {"-v", "error", "-count_frames", "-show_streams", "-of", "json",
                                                    file.string()});
        EXPECT_EQ(r.code, 0) << r.err;
        // With exceptions switched off, bad JSON comes back as a discarded value, which the next
        // line turns into an empty object along with a file that has no streams.
        const Json doc = Json::parse(r.out, nullptr, false);
        if (doc.is_discarded() || doc["streams"].empty()) return Json::object();
        return doc["streams"][0];
#else
        (void)file;
        return Json::object();
#endif
    }

    std::filesystem::path dir_;
};

TEST_F(ProgramTest, ExitCodesAndErrorLines) {
    ProcessResult r = Ctl({"--simulate", "list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[3] Pellan USB Capture AIO("), std::string::npos);
    EXPECT_EQ(r.err, "");

    // Code 2 stands for a command line that can't be carried out as given, such as a channel
    // number out of range or an unknown command.
    r = Ctl({"--simulate", "-d", "9", "status"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "zqcapture-ctl: -d 9: no such channel (channels 0 to 3)\n");

    r = Ctl({"--simulate", "frobnicate"});
    EXPECT_EQ(r.code, 2);
    // Exactly one line break means a one-line error, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

    // A simulation without any device: the command line is valid, so the code is 1 and not 2.
    r = Ctl({"--simulate=virtual:orvik=0,sudra=0,pellan=0", "info"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "zqcapture-ctl: no capture channel found\n");

    r = Ctl({"--simulate", "-d", "0", "--json", "status"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Json::parse(r.out)["video"]["height"], 1080);
}

TEST_F(ProgramTest, RecordingsHaveTheAskedSizeRateAndCounts) {
#ifndef ZQCTL_FFPROBE
    // GTEST_SKIP returns from the test body, so nothing is recorded when there is no tool to read
    // the result.
    GTEST_SKIP() << "ffprobe (Debian ffmpeg) is not installed: run scripts/setup";
#endif
    struct Case {
        const char* channel;
        const char* format;
        const char* size;
        const char* rate;
        int width, height;
        const char* probedRate;
        int frames;
        const char* pixelFormat;
    };
    // The frame count is one second at the given rate, so 59.94 makes 60 frames. The 4:2:0 layouts
    // I420 and NV12 both end up as yuv420p, while packed YUYV becomes planar yuv422p.
    const Case cases[] = {
        {"3", "I420", "640x360", "30", 640, 360, "30/1", 30, "yuv420p"},
        {"3", "NV12", "320x180", "59.94", 320, 180, "60000/1001", 60, "yuv420p"},
        {"0", "YUYV", "1280x720", "25", 1280, 720, "25/1", 25, "yuv422p"},
    };
    for (const Case& c : cases) {
        const auto video = dir_ / "v.y4m", audio = dir_ / "a.wav";
        const ProcessResult r = Ctl({"--simulate", "-d", c.channel, "--json", "record", "--seconds", "1", "--video",
                                     video.string(), "--audio", audio.string(), "--size", c.size, "--rate", c.rate,
                                     "--format", c.format});
        // Stops the test here on failure: the paths are the same for all cases, so a failed run
        // could leave the previous case's files to be probed.
        ASSERT_EQ(r.code, 0) << c.format << ": " << r.err;
        const Json summary = Json::parse(r.out);
        EXPECT_EQ(summary["video"]["frames"], c.frames) << c.format;
        EXPECT_EQ(summary["audio"]["samples"], 48000) << c.format;

        const Json v = Probe(video);
        EXPECT_EQ(v["codec_name"], "rawvideo") << c.format;
        EXPECT_EQ(v["width"], c.width) << c.format;
        EXPECT_EQ(v["height"], c.height) << c.format;
        EXPECT_EQ(v["r_frame_rate"], c.probedRate) << c.format;
        EXPECT_EQ(v["nb_read_frames"], std::to_string(c.frames)) << c.format;
        EXPECT_EQ(v["pix_fmt"], c.pixelFormat) << c.format;
        const Json a = Probe(audio);
        EXPECT_EQ(a["codec_name"], "pcm_s16le") << c.format;
        EXPECT_EQ(a["sample_rate"], "48000") << c.format;
        EXPECT_EQ(a["channels"], 2) << c.format;
        // duration_ts counts in the stream's time base, 1/48000 s for this WAV, so one second is
        // 48000.
        EXPECT_EQ(a["duration_ts"], 48000) << c.format;
    }
}

TEST_F(ProgramTest, InterruptedRecordingLeavesValidFiles) {
#ifndef ZQCTL_FFPROBE
    GTEST_SKIP() << "ffprobe (Debian ffmpeg) is not installed: run scripts/setup";
#endif
    const auto video = dir_ / "v.y4m", audio = dir_ / "a.wav";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = Ctl({"--simulate", "-d", "3", "--json", "record", "--seconds", "60", "--video",
                                 video.string(), "--audio", audio.string(), "--size", "320x180", "--rate", "30"},
                                1500ms);
    // Far below the 60 s asked for, so the run can only have ended through the signal sent after
    // 1.5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_EQ(r.code, 0) << r.err;
    const Json summary = Json::parse(r.out);
    EXPECT_TRUE(summary["interrupted"].get<bool>());
    const int frames = summary["video"]["frames"];
    const int samples = summary["audio"]["samples"];
    // 1.5 s at 30 frames per second is about 45 frames. The low bound leaves room for a slow
    // start, and 1800 is what the full 60 s would hold.
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 1800);
    EXPECT_GT(samples, 24000);

    const Json v = Probe(video);
    EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
    // The size must match to the byte: header plus, for each frame, 6 bytes of marker and 320 *
    // 180 * 3 / 2 = 86400 of picture. A frame cut off by the signal would break this.
    EXPECT_EQ(std::filesystem::file_size(video),
              std::string("YUV4MPEG2 W320 H180 F30:1 Ip A1:1 C420mpeg2\n").size() + size_t(frames) * (6 + 320 * 180 * 3 / 2));
    const Json a = Probe(audio);
    EXPECT_EQ(a["duration_ts"], samples);
    // The header's 44 bytes and 4 bytes per stereo sample frame, so the reported count, the header
    // and the data all agree.
    EXPECT_EQ(std::filesystem::file_size(audio), 44u + size_t(samples) * 4);
}

}  // namespace
}  // namespace zqctl
