// zqcapture-ctl's commands against channels that answer anything: a PCIe
// driver and USB devices whose every reply comes from the input (identity
// texts without terminators, counts, EDID and InfoFrame bytes, volume
// records, signal status), with media devices drawn the same way. Each run
// is one command line of the tool, in text or JSON; it must end with an exit
// code and, on failure, one message, print no control character a device
// sent, and leave no channel or reference open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzDriverHost.h"
#include "FuzzMedia.h"
#include "FuzzUsbHost.h"
#include "Platform.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

struct Hosts {
    zqfuzz::FuzzUsbHost* usb = nullptr;
    zqfuzz::FuzzDriverHost* driver = nullptr;
    zqfuzz::FuzzMediaRegistry* registry = nullptr;
    std::string edidFile;
};

// One EDID block with a good header and checksum, for "edid set".
std::vector<uint8_t> EdidBlock() {
    std::vector<uint8_t> block = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    block.resize(128, 0);
    block[18] = 1, block[19] = 3;
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += block[i];
    block[127] = static_cast<uint8_t>(256 - (sum & 0xFF));
    return block;
}

Hosts& Installed() {
    static Hosts hosts = [] {
        auto usb = std::make_unique<zqfuzz::FuzzUsbHost>();
        auto driver = std::make_unique<zqfuzz::FuzzDriverHost>();
        auto registry = std::make_unique<zqfuzz::FuzzMediaRegistry>();
        Hosts made{usb.get(), driver.get(), registry.get(), {}};
        zq::InstallPlatform(std::make_unique<zq::Platform>(std::move(usb), std::move(driver),
                                                           zq::MediaHosts{std::move(registry), nullptr, nullptr}));
        char pattern[] = "/tmp/zq-fuzz-edid-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        static const std::string dir = pattern;
        made.edidFile = dir + "/edid.bin";
        const auto block = EdidBlock();
        std::ofstream(made.edidFile, std::ios::binary).write(reinterpret_cast<const char*>(block.data()), block.size());
        std::atexit([] { std::error_code ignored; fs::remove_all(dir, ignored); });
        return made;
    }();
    return hosts;
}

// Commands that read a channel, and those that change it with fixed values.
std::vector<std::string> Command(FuzzedDataProvider& data, const std::string& edidFile) {
    static const std::vector<std::vector<std::string>> kCommands = {
        {"list"},
        {"info"},
        {"status"},
        {"input", "get"},
        {"input", "set", "video", "hdmi"},
        {"input", "set", "audio", "1"},
        {"input", "set", "scan", "on"},
        {"edid", "get", "--hex"},
        {"edid", "decode"},
        {"edid", "set", "EDID"},
        {"infoframe", "list"},
        {"infoframe", "get", "avi", "--decode"},
        {"infoframe", "get", "hdr", "--decode"},
        {"volume", "get", "mic"},
        {"volume", "get", "0"},
        {"volume", "set", "digital", "-10,-20"},
        {"volume", "set", "0", "--mute"},
        {"picture", "get"},
        {"picture", "set", "brightness", "10"},
        {"picture", "set", "aspect", "16:9"},
        {"led", "blink"},
        {"options", "save"},
    };
    std::vector<std::string> args = {"-d", std::to_string(data.ConsumeIntegralInRange(0, 3))};
    if (data.ConsumeBool()) args.push_back("--json");
    for (const std::string& word : kCommands[data.ConsumeIntegralInRange<size_t>(0, kCommands.size() - 1)])
        args.push_back(word == "EDID" ? edidFile : word);
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    Hosts& hosts = Installed();
    const std::vector<std::string> args = Command(data, hosts.edidFile);
    hosts.usb->Reset(&data);
    hosts.driver->Reset(&data);
    hosts.registry->Reset(&data);

    zqfuzz::RunToolAtTerminal(args);
    hosts.usb->CheckNothingHeld();
    hosts.driver->CheckNothingHeld();
    return 0;
}
