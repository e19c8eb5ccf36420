// The capture library's soak and fault run on the simulated hardware:
//
//   zq_capture_soak [--cycles N] [--seconds S] [--no-faults]
//
// N cycles of the whole capture life on every channel (default 1000), going
// on until S seconds have passed when that is longer, then the faults. Exits
// 0 when every check held; under LeakSanitizer a leak fails it at exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CaptureCycles.h"
#include "FaultRuns.h"
#include "ZQCapture.h"

namespace {

constexpr const char* kPlatform = "virtual:orvik=1,sudra=1,pellan=2";
constexpr size_t kProbes = 4096;

struct Options {
    zq::soak::CycleOptions cycles;
    bool faults = true;
};

bool Number(const char* text, long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= 0;
}

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        long long value = 0;
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--cycles") == 0 && hasValue && Number(argv[i + 1], &value)) {
            options->cycles.cycles = value;
            ++i;
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue && Number(argv[i + 1], &value)) {
            options->cycles.atLeast = std::chrono::seconds(value);
            ++i;
        } else if (std::strcmp(argv[i], "--no-faults") == 0) {
            options->faults = false;
        } else {
            std::fprintf(stderr, "usage: %s [--cycles N] [--seconds S] [--no-faults]\n", argv[0]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) return 2;
    if (ZQSelectPlatform(kPlatform) != ZQ_RESULT_OK) {
        std::printf("soak: the platform %s cannot be selected\n", kPlatform);
        return 1;
    }
    // Before the library starts: the probes are the soak's own memory.
    static zq::soak::ProbePool probes(kProbes);
    ZQCaptureInitInstance();
    std::printf("soak on %s\n", kPlatform);
    bool ok = zq::soak::RunCaptureCycles(options.cycles, probes);
    if (options.faults) ok = zq::soak::RunFaults(probes) && ok;
    ZQCaptureExitInstance();
    const int64_t late = probes.LateCallbacks();
    std::printf("callbacks after a destroy returned: %lld\n", static_cast<long long>(late));
    ok = ok && late == 0;
    if (ZQSelectPlatform("linux") != ZQ_RESULT_OK) {
        std::printf("soak: something still holds the platform after the run\n");
        ok = false;
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
