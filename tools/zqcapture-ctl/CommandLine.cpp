/*
 * Turns an argument list into the run of one command and an exit code. The Add functions register
 * subcommands in the CLI11 app and their handlers in the CommandTable; after parsing, Parsed
 * follows the named subcommands to a handler, which then runs with a fresh Context. Registration
 * has to be complete before parsing. The table holds plain pointers to subcommands the app owns,
 * so it is useful only while that app lives.
 */
#include "CommandLine.h"

#include <new>

namespace zqctl {
namespace {

constexpr const char* kProgram = "zqcapture-ctl";

// The app keeps references to these fields and fills them while parsing, so options must outlive
// the parse.
void AddGlobalOptions(CLI::App& app, GlobalOptions& options) {
    app.add_option("-d,--device", options.device, "Channel: its index in the list, or its device path")
        ->type_name("N|PATH");
    app.add_flag("--json", options.json, "Print one JSON document on standard output");
    app.add_option("--simulate", options.simulate,
                   "Use the simulated hardware; DESCRIPTION as virtual:orvik=N,sudra=N,pellan=N")
        ->expected(0, 1)
        ->default_str("virtual")
        ->type_name("[=DESCRIPTION]");
}

// Messages quote arguments and device text: one line, no control characters.
std::string OneLine(std::string text) {
    // Line breaks become blanks before Printable sees them, since it would turn them into question
    // marks. The trim then drops what a final newline left: "bad value\n" ends as "bad value".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return Printable(text);
}

std::string CommandNames(const CLI::App& group) {
    std::string names;
    // The empty filter asks for every registered subcommand; the overload without an argument
    // returns only the parsed ones.
    for (const CLI::App* sub : group.get_subcommands({})) {
        if (!names.empty()) names += ", ";
        names += sub->get_name();
    }
    return names;
}

int Report(Io& io, int code, const std::string& message) {
    io.err << kProgram << ": " << OneLine(message) << '\n';
    io.err.flush();
    return code;
}

}  // namespace

CLI::App* CommandTable::Command(CLI::App& parent, const std::string& name, const std::string& description,
                                Handler handler) {
    CLI::App* command = parent.add_subcommand(name, description);
    // The subcommand's address is the key Parsed looks up. Groups are not entered here, so a line
    // that stops at a group finds no handler.
    commands_.emplace_back(command, std::move(handler));
    return command;
}

CLI::App* CommandTable::Group(CLI::App& parent, const std::string& name, const std::string& description) {
    return parent.add_subcommand(name, description);
}

// Walks down the parsed subcommands, for "edid get" from the root to edid to get, taking the first
// at each level. `group` is written only when null is returned.
const Handler* CommandTable::Parsed(CLI::App& root, CLI::App** group) const {
    CLI::App* current = &root;
    for (;;) {
        const auto parsed = current->get_subcommands();
        if (parsed.empty()) break;
        current = parsed.front();
    }
    for (const auto& [command, handler] : commands_)
        if (command == current) return &handler;
    *group = current;
    return nullptr;
}

int RunCommandLine(const std::vector<std::string>& args, Io& io) {
    GlobalOptions options;
    CLI::App app("Inspect and control capture channels: identity, signal status, inputs, EDID, "
                 "InfoFrames, volume, settings, and recording.",
                 kProgram);
    // Lets global options follow the command name, as in "list --json". Subcommands inherit this
    // setting when they are created, so it must come before the Add calls.
    app.fallthrough();
    AddGlobalOptions(app, options);
    CommandTable table;
    AddChannelCommands(app, table);
    AddStatusCommand(app, table);
    AddInputCommands(app, table);
    AddEdidCommands(app, table);
    AddInfoFrameCommands(app, table);
    AddVolumeCommands(app, table);
    AddSettingsCommands(app, table);
    AddRecordCommand(app, table);

    try {
        // CLI11 takes its argument vector in reverse order.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e, io.out, io.err);  // --help
        return Report(io, kExitUsage, std::string(e.what()) + " (see --help)");
    }

    CLI::App* group = nullptr;
    const Handler* handler = table.Parsed(app, &group);
    if (handler == nullptr) {
        const std::string where = group == &app ? std::string() : group->get_name() + ": ";
        return Report(io, kExitUsage, where + "a command is required: " + CommandNames(*group));
    }
    // UsageError and Failure also derive from std::exception, so they must be caught before it, or
    // bad usage would exit with 1 instead of 2. The context is destroyed before a handler reports,
    // so the channel and library are released first.
    try {
        Context context(io, options);
        return (*handler)(context);
    } catch (const UsageError& e) {
        return Report(io, kExitUsage, e.what());
    } catch (const Failure& e) {
        return Report(io, kExitFailure, e.what());
    } catch (const std::bad_alloc&) {
        return Report(io, kExitFailure, "out of memory");
    } catch (const std::exception& e) {
        return Report(io, kExitFailure, e.what());
    }
}

}  // namespace zqctl
