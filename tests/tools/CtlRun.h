// Runs zqcapture-ctl command lines in this process, on whatever platform the
// test selected, and keeps what they printed.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace zqctl::testing {

struct CtlResult {
    int code = -1;
    std::string out;
    std::string err;
};

inline CtlResult Ctl(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Io io{out, err};
    CtlResult result;
    result.code = RunCommandLine(args, io);
    result.out = out.str();
    result.err = err.str();
    return result;
}

inline std::string Quote(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

}  // namespace zqctl::testing
