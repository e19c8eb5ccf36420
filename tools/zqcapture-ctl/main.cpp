// zqcapture-ctl: see CommandLine.h; this file wires the process to it.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "CommandLine.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The first interrupt asks the running command to finish cleanly (a
// recording keeps valid files); the default action returns for the next.
void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    InstallInterruptHandlers();
    std::ios::sync_with_stdio(false);
    zqctl::Io io{std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, isatty(STDERR_FILENO) == 1, &g_stop};
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return zqctl::RunCommandLine(args, io);
}
