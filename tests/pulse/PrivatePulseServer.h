// A sound server of the test's own: started in a fresh directory with a
// given module list, its socket and client settings exported to this
// process, stopped (SIGTERM, then waited for) when the object goes. The
// server also dies with the test process, so a crashed test leaves none.
// Pipe sources are fed by FifoWriter threads with known sines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zq::testing {

class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Writes server.pa (the native protocol module, then `modules`, in which
    // "@DIR@" stands for the directory), starts the server and waits until
    // pactl answers. False with `error` set when it does not come up or the
    // log shows a failed module.
    bool Start(const std::string& modules, std::string* error);
    // SIGTERM and wait (SIGKILL after 5 s). Safe to call twice.
    void Stop();
    // Freezes and thaws the server (SIGSTOP, SIGCONT): connected, silent.
    void Pause() const;
    void Resume() const;

    // Points this process's sound clients at the server.
    void ExportClientEnvironment() const;
    // Runs pactl against the server; true when it exits with status 0.
    bool Pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;

    const std::string& Dir() const { return dir_; }
    std::string Socket() const { return dir_ + "/xdg/pulse/native"; }
    std::string Log() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
};

// Writes interleaved s16le frames of per-channel sines into a FIFO at the
// real-time rate, reopening it whenever the reader went away.
class FifoWriter {
public:
    struct Channel {
        double frequency;
        double amplitude;  // of full scale
    };
    FifoWriter(std::string path, unsigned rate, std::vector<Channel> channels);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    void Run();

    std::string path_;
    unsigned rate_;
    std::vector<Channel> channels_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs a program with an environment, bounded; its exit status, or -1 when
// it could not run or did not end within `timeoutMs` (it is killed then).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs,
               std::string* output = nullptr);

}  // namespace zq::testing
