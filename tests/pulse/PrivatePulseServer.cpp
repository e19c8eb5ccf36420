/*
 * Runs a pulseaudio daemon in a temporary directory, away from the user's own sound session, and
 * feeds generated sine audio into a FIFO. Start writes a script, launches the daemon through Spawn
 * and polls it with Pactl, which runs the client tool through RunProgram, until it answers. The
 * directory name and the process id are the state shared by these calls; an id of -1 means there
 * is nothing to signal or reap. FifoWriter is independent of the server object: its own thread
 * generates samples by the clock and copes with the reader coming and going.
 */
#include "PrivatePulseServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zq::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kPipeBuf = 4096;

// The search happens here because execve takes a path and does not consult PATH. A name found
// nowhere comes back unchanged.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

// The '=' check demands the full name: HOME matches "HOME=/x" but not "HOMEPAGE=x".
bool HasName(const std::string& entry, const char* name) {
    const size_t length = std::strlen(name);
    return entry.compare(0, length, name) == 0 && entry.size() > length && entry[length] == '=';
}

// Starts `argv` with `env`; stdout goes to `stdoutFd` (or /dev/null). The
// child gets `deathSignal` when this process dies.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdoutFd,
            int deathSignal) {
    const std::string program = FindProgram(argv.at(0));
    // Both pointer arrays are built before the fork, so the child makes only system calls.
    // Allocating there could deadlock if another thread held the heap lock at the fork. The
    // pointers borrow from argv and env and end with the null that execve needs.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envs;
    for (const std::string& entry : env) envs.push_back(const_cast<char*>(entry.c_str()));
    envs.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent id reveals that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(devnull, 0);
        ::dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
        ::dup2(devnull, 2);
        ::execve(program.c_str(), args.data(), envs.data());
        ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    return pid;
}

// Waits for `pid` until `deadline`; its wait status, or -1 on timeout.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A waitpid error, such as no such child, counts as finished with status 0, so callers do
        // not wait for something that cannot be reaped.
        if (done < 0) return 0;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Returns the exit code, or -1 if the pipe or fork fails, the time runs out or a signal ends the
// child. A program that cannot be executed gives 127. On a timeout output is left untouched.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs,
               std::string* output) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The parent's copy of the write end is closed straight afterwards; while it stayed open, read
    // would never report end of file.
    const pid_t pid = Spawn(argv, env, fds[1], SIGKILL);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string text;
    // Output is drained before waiting for the exit, since a child that fills the pipe blocks in
    // write and would never finish. Reading and waiting share one deadline: with 3000 ms allowed
    // and 1200 spent, poll waits at most 1800.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    int status = WaitUntil(pid, deadline);
    if (status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivatePulseServer::PrivatePulseServer() {
    char pattern[] = "/tmp/zq-pulse-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
}

PrivatePulseServer::~PrivatePulseServer() {
    Stop();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string PrivatePulseServer::Log() const {
    std::ifstream in(dir_ + "/pulse.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Needs a non-null error. When it fails after the launch because of a timeout or a module error,
// the process is still running and pid_ stays set, so Stop or the destructor ends it.
bool PrivatePulseServer::Start(const std::string& modules, std::string* error) {
    if (dir_.empty()) {
        *error = "no temporary directory";
        return false;
    }
    for (const char* sub : {"/xdg/pulse", "/state", "/home"}) fs::create_directories(dir_ + sub);
    std::string body = modules;
    // Each pass searches from the beginning; it terminates because the directory name never
    // contains the placeholder. "@DIR@/in" becomes, for instance, "/tmp/zq-pulse-Ab12Cd/in".
    for (size_t at; (at = body.find("@DIR@")) != std::string::npos;) body.replace(at, 5, dir_);
    {
        // The inner scope closes the stream, so the script is fully on disk before the server
        // reads it.
        std::ofstream pa(dir_ + "/server.pa");
        pa << "load-module module-native-protocol-unix socket=" << Socket() << " auth-anonymous=1\n" << body;
    }
    // Error lines left by an earlier run would otherwise make the log check below fail this one.
    fs::remove(dir_ + "/pulse.log");

    std::vector<std::string> env;
    for (const std::string& entry : CurrentEnvironment()) {
        // Inherited values that could lead the server to the user's session are dropped; the
        // directory-related ones are replaced below.
        if (entry.rfind("PULSE_", 0) == 0 || HasName(entry, "DBUS_SESSION_BUS_ADDRESS") || HasName(entry, "DISPLAY") ||
            HasName(entry, "XDG_RUNTIME_DIR") || HasName(entry, "HOME"))
            continue;
        env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/xdg");
    env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/xdg/pulse");
    env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
    env.push_back("HOME=" + dir_ + "/home");
    pid_ = Spawn({"pulseaudio", "--daemonize=no", "-n", "-F", dir_ + "/server.pa", "--exit-idle-time=-1",
                  "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--disallow-exit=yes",
                  "--log-target=file:" + dir_ + "/pulse.log"},
                 env, -1, SIGTERM);
    if (pid_ < 0) {
        *error = "fork failed";
        return false;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // One probe can last 3 seconds, so the loop may overrun its deadline: a probe begun at 9.9 s
    // can end near 12.9 s.
    while (!Pactl({"info"})) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so its id may be reused; clearing it keeps Stop from
            // signalling a stranger.
            pid_ = -1;
            *error = "the server exited:\n" + Log();
            return false;
        }
        if (Clock::now() >= deadline) {
            *error = "the server did not answer:\n" + Log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = Log();
    // An answering server may still have logged errors. The second test covers an error on the
    // very first line, which has no newline before it.
    if (log.find("\nE: ") != std::string::npos || log.rfind("E: ", 0) == 0) {
        *error = "a module failed:\n" + log;
        return false;
    }
    return true;
}

// While the server is stopped, Pactl gets no answer and returns false after its timeout.
void PrivatePulseServer::Pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PrivatePulseServer::Resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Does nothing if no server is running, so repeated calls are harmless. The server has 5 seconds
// to exit before SIGKILL, and is reaped either way.
void PrivatePulseServer::Stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server acts on the SIGTERM only once running
    if (WaitUntil(pid_, Clock::now() + std::chrono::seconds(5)) < 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// Changes the environment of the whole process, so call it before client code reads these
// variables. Start and Pactl filter out inherited PULSE_ entries and are unaffected.
void PrivatePulseServer::ExportClientEnvironment() const {
    ::setenv("PULSE_SERVER", ("unix:" + Socket()).c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ + "/xdg/pulse").c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
}

bool PrivatePulseServer::Pactl(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv = {"pactl", "-s", "unix:" + Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (const std::string& entry : CurrentEnvironment()) {
        if (entry.rfind("PULSE_", 0) != 0) env.push_back(entry);
    }
    env.push_back("PULSE_COOKIE=" + dir_ + "/cookie");
    env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/xdg/pulse");
    env.push_back("PULSE_CLIENTCONFIG=/dev/null");
    return RunProgram(argv, env, 3000, output) == 0;
}

// The thread starts inside the initializer list, so thread_ must be declared after every member
// that Run uses. At least one channel is required, because Run divides by the frame size.
FifoWriter::FifoWriter(std::string path, unsigned rate, std::vector<Channel> channels)
    : path_(std::move(path)), rate_(rate), channels_(std::move(channels)), thread_([this] { Run(); }) {}

FifoWriter::~FifoWriter() {
    stop_ = true;
    thread_.join();
}

void FifoWriter::Run() {
    const auto start = Clock::now();
    uint64_t frame = 0;  // next frame to generate
    std::vector<uint8_t> pending;
    size_t sent = 0;
    int fd = -1;
    const size_t frameBytes = 2 * channels_.size();
    // Rounds the pipe limit down to whole frames: three channels make 6-byte frames, so 4096 / 6 =
    // 682 frames, or 4092 bytes.
    const size_t atomicPiece = kPipeBuf / frameBytes * frameBytes;
    while (!stop_) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<uint64_t>(elapsed * rate_);
        // A non-blocking open for writing fails while the FIFO has no reader, so it is retried on
        // each pass. The frame counter stands still meanwhile.
        if (fd < 0) fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // The sine goes on without a jump whatever the reader does: a
            // stalled reader gets the backlog later, not a skip.
            if (sent == pending.size() && due > frame) {
                pending.clear();
                sent = 0;
                // Caps a batch at a fifth of a second, 9600 frames at a rate of 48000, so a long
                // backlog is generated in pieces.
                const uint64_t end = std::min<uint64_t>(due, frame + rate_ / 5);
                for (; frame < end; ++frame) {
                    for (const Channel& channel : channels_) {
                        // Time comes from the absolute frame number, which keeps the phase
                        // continuous across batches.
                        const double t = static_cast<double>(frame) / rate_;
                        const auto value = static_cast<int16_t>(
                            std::lround(channel.amplitude * 32767.0 * std::sin(2 * M_PI * channel.frequency * t)));
                        // Samples go out low byte first: 0x1234 is sent as 34 12.
                        pending.push_back(static_cast<uint8_t>(value & 0xFF));
                        pending.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
                    }
                }
            }
            // Writes of at most PIPE_BUF bytes are all-or-nothing: whole
            // frames reach the reader.
            while (fd >= 0 && sent < pending.size()) {
                const size_t piece = std::min(pending.size() - sent, atomicPiece);
                const ssize_t wrote = ::write(fd, pending.data() + sent, piece);
                if (wrote > 0) {
                    sent += static_cast<size_t>(wrote);
                } else if (wrote < 0 && errno == EAGAIN) {
                    // The pipe is full; the unsent bytes stay in pending and are tried again after
                    // the sleep.
                    break;
                } else {
                    ::close(fd);  // the reader is gone (the server stopped): open again later
                    fd = -1;
                    // These frames are lost to the next reader, as the frame counter has already
                    // passed them.
                    pending.clear();
                    sent = 0;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace zq::testing
