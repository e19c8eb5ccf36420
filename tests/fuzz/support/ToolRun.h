// One zqcapture-ctl command line run in-process as at a terminal, and what
// every run must keep to: a known exit code, no control character other
// than a line feed on either stream (device text must not reach the
// terminal raw; binary output such as an EDID goes only to files and
// pipes), and a failure that ends with one line naming the program.
// For the targets that link the tool's library.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FuzzCheck.h"

namespace zqfuzz {

inline void RunToolAtTerminal(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    zqctl::Io io{out, err, true, true};
    const int code = zqctl::RunCommandLine(args, io);
    FUZZ_CHECK(code == zqctl::kExitOk || code == zqctl::kExitFailure || code == zqctl::kExitUsage);
    FUZZ_CHECK(TerminalSafe(out.str()) && TerminalSafe(err.str()));
    if (code != zqctl::kExitOk) {
        const std::string text = err.str();
        FUZZ_CHECK(text.size() > 1 && text.back() == '\n');
        const size_t previous = text.rfind('\n', text.size() - 2);
        FUZZ_CHECK(text.substr(previous == std::string::npos ? 0 : previous + 1).starts_with("zqcapture-ctl: "));
    }
}

}  // namespace zqfuzz
