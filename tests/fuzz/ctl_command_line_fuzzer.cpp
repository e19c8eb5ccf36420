// zqcapture-ctl's command line run in-process on the simulated hardware:
// any arguments (commands, options, values, EDID files) parsed and run, every
// failure ending as an exit code and one message. The run stays inside a
// scratch directory holding a few EDID files; arguments that would leave it
// (a '/'), record, wait (--watch) or select the real hardware are dropped.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

// A valid two-block EDID and a few broken files, as users hand them over.
std::vector<uint8_t> ValidEdid() {
    std::vector<uint8_t> edid(256, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[18] = 1, edid[19] = 3, edid[126] = 1;
    edid[128] = 0x02, edid[129] = 0x03, edid[130] = 4;
    for (size_t block = 0; block < 2; ++block) {
        unsigned sum = 0;
        for (size_t i = 0; i < 127; ++i) sum += edid[block * 128 + i];
        edid[block * 128 + 127] = static_cast<uint8_t>(256 - (sum & 0xFF));
    }
    return edid;
}

const std::set<std::string>& FixtureFiles() {
    static const std::set<std::string> files = {"edid.bin", "short.bin", "empty.bin", "big.bin"};
    return files;
}

void Write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The scratch directory is the working directory for the whole run; standard
// input reads as empty ("-" names it).
void EnterScratchDirectory() {
    static const bool entered = [] {
        char pattern[] = "/tmp/zq-fuzz-ctl-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        static const std::string dir = pattern;
        fs::current_path(dir);
        const std::vector<uint8_t> edid = ValidEdid();
        Write("edid.bin", edid);
        Write("short.bin", std::vector<uint8_t>(edid.begin(), edid.begin() + 100));
        Write("empty.bin", {});
        Write("big.bin", std::vector<uint8_t>(70000, 0xFF));
        const int null = ::open("/dev/null", O_RDONLY);
        FUZZ_CHECK(null >= 0 && ::dup2(null, STDIN_FILENO) == STDIN_FILENO);
        ::close(null);
        std::atexit([] { std::error_code ignored; fs::current_path("/", ignored); fs::remove_all(dir, ignored); });
        return true;
    }();
    (void)entered;
}

// Files a command wrote (edid get --out) go, so that the directory stays small.
void RemoveWrittenFiles() {
    for (const auto& entry : fs::directory_iterator(".")) {
        if (FixtureFiles().count(entry.path().filename().string()) == 0) fs::remove_all(entry.path());
    }
}

bool Allowed(const std::string& arg) {
    return arg.find('/') == std::string::npos && arg != "record" && arg.find("watch") == std::string::npos &&
           arg.find("linux") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    EnterScratchDirectory();
    FuzzedDataProvider data(bytes, size);
    std::vector<std::string> args;
    bool simulated = false;
    const size_t count = data.ConsumeIntegralInRange<size_t>(0, 10);
    for (size_t i = 0; i < count && data.remaining_bytes() > 0; ++i) {
        std::string arg = data.ConsumeRandomLengthString(48);
        if (!Allowed(arg)) continue;
        simulated = simulated || arg.starts_with("--simulate");
        args.push_back(std::move(arg));
    }
    if (!simulated) args.push_back("--simulate");

    zqfuzz::RunToolAtTerminal(args);
    RemoveWrittenFiles();
    return 0;
}
