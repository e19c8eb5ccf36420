// edid get [--out FILE] [--hex] | edid set FILE | edid decode [FILE]
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "CommandLine.h"
#include "Edid.h"
#include "Files.h"
#include "Records.h"

namespace zqctl {
namespace {

// The largest report payload a USB channel moves; PCIe channels report their
// own length.
constexpr size_t kReadCapacity = 1023;
// Bounds how much of a file or of standard input Set and Decode read. Set then applies the
// channel's much smaller capacity to the result.
constexpr size_t kLargestFile = 64 * 1024;

// Shared by all three commands. The size variable carries the buffer length into the call and the
// reported length out of it. The result is then cut to the EDID itself, so callers never see the
// unused tail of the buffer.
std::vector<uint8_t> ReadChannelEdid(const ChannelHandle& channel) {
    std::vector<uint8_t> bytes(kReadCapacity, 0);
    uint64_t size = bytes.size();
    Check(ZQGetEDID(channel.get(), bytes.data(), &size), "reading the EDID");
    // Without the clamp, a reported size of 2000 would make resize append zeros the channel never
    // sent; with it the vector stays at 1023.
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(size, bytes.size())));
    bytes.resize(EdidLength(bytes));
    if (bytes.empty()) throw Failure("the channel returned no EDID");
    return bytes;
}

void PrintHex(std::ostream& out, std::span<const uint8_t> bytes) {
    // The last row may be short: 40 bytes print as rows of 16, 16 and 8.
    for (size_t offset = 0; offset < bytes.size(); offset += 16)
        out << Hex(bytes.subspan(offset, std::min<size_t>(16, bytes.size() - offset))) << '\n';
}

struct GetOptions {
    std::string out;
    bool hex = false;
};

// The file is written whatever the output mode is. With --out and no JSON nothing is printed,
// while JSON output still carries the bytes.
int Get(Context& context, const GetOptions& options) {
    const std::vector<uint8_t> edid = ReadChannelEdid(context.handle());
    if (!options.out.empty()) WriteOutputFile(options.out, edid);
    if (context.options.json) {
        context.Emit(Json{{"size", edid.size()}, {"bytes", Hex(edid, '\0')}}, {});
    } else if (options.out.empty()) {
        // Raw bytes only into a pipe or file: a terminal gets them in hex.
        if (options.hex || context.io.outIsTerminal)
            PrintHex(context.io.out, edid);
        else
            context.io.out.write(reinterpret_cast<const char*>(edid.data()), static_cast<std::streamsize>(edid.size()));
        context.io.out.flush();
    }
    return kExitOk;
}

// Nothing reaches the channel until the whole file is read and has passed EdidProblem. The write
// is then confirmed by reading it back.
int Set(Context& context, const std::string& file) {
    const std::vector<uint8_t> edid = ReadInputFile(file, kLargestFile);
    const ChannelHandle& channel = context.handle();
    // The read limit counts too, because a longer EDID could not be read back whole for the
    // comparison below.
    const size_t capacity = std::min(EdidCapacity(channel.entry().family), kReadCapacity);
    if (const auto problem = EdidProblem(edid, capacity))
        throw UsageError(Printable(file) + ": " + *problem + "; nothing was written");
    std::vector<uint8_t> sent = edid;  // the entry point takes a mutable buffer
    Check(ZQSetEDID(channel.get(), sent.data(), sent.size()), "writing the EDID");
    // ReadChannelEdid has trimmed its result, so bytes stored after the EDID do not count as a
    // difference. A mismatch is found only after the write, and the previous EDID is not restored.
    if (ReadChannelEdid(channel) != edid) throw Failure("the channel reads back a different EDID than was written");
    return kExitOk;
}

// The decoded document is emitted before its validity is looked at, so a faulty EDID still prints
// what could be decoded. The exit code then tells a bad file (usage) from a bad channel EDID
// (failure).
int Decode(Context& context, const std::string& file) {
    const bool fromFile = !file.empty();
    const std::vector<uint8_t> edid = fromFile ? ReadInputFile(file, kLargestFile) : ReadChannelEdid(context.handle());
    if (edid.size() < kEdidBlockSize)
        throw UsageError((fromFile ? Printable(file) : std::string("the channel's EDID")) + " holds " +
                         std::to_string(edid.size()) + " bytes, less than one 128-byte block");
    const Json doc = DecodeEdid(edid);
    context.Emit(doc, [&](std::ostream& out) { PrintEdid(out, doc); });
    // Relies on DecodeEdid setting "valid", and on at least one entry in "problems" whenever it is
    // false.
    if (doc["valid"].get<bool>()) return kExitOk;
    const std::string where = fromFile ? Printable(file) : std::string("the channel's EDID");
    context.io.err << "zqcapture-ctl: " << where << ": " << doc["problems"][0].get<std::string>() << '\n';
    return fromFile ? kExitUsage : kExitFailure;
}

}  // namespace

void AddEdidCommands(CLI::App& app, CommandTable& table) {
    CLI::App* group = table.Group(app, "edid", "Read, write and decode the channel's EDID");
    // The parser fills these options after this function has returned, so they live on the heap.
    // The callback's copy of the pointer keeps them alive until the command runs.
    auto get = std::make_shared<GetOptions>();
    CLI::App* getCommand = table.Command(*group, "get", "Read the EDID (raw bytes into a pipe, hex on a terminal)",
                                         [get](Context& c) { return Get(c, *get); });
    getCommand->add_option("--out", get->out, "Write the bytes to FILE")->type_name("FILE");
    getCommand->add_flag("--hex", get->hex, "Print the bytes in hex");

    auto setFile = std::make_shared<std::string>();
    CLI::App* set = table.Command(*group, "set", "Check FILE and write it as the channel's EDID",
                                  [setFile](Context& c) { return Set(c, *setFile); });
    set->add_option("FILE", *setFile, "EDID file (\"-\" for standard input)")->required();

    auto decodeFile = std::make_shared<std::string>();
    CLI::App* decode = table.Command(*group, "decode", "Decode FILE, or the channel's EDID",
                                     [decodeFile](Context& c) { return Decode(c, *decodeFile); });
    // Not required: when left out, the string stays empty and Decode reads the channel instead.
    decode->add_option("FILE", *decodeFile, "EDID file (\"-\" for standard input)");
}

}  // namespace zqctl
