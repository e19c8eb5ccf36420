// The command table and the run of one command line.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "Common.h"
#include "Context.h"

namespace zqctl {

using Handler = std::function<int(Context&)>;

class CommandTable {
public:
    // A command the user runs; `handler` runs when it is the one given.
    CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& description,
                      Handler handler);
    // A group whose commands follow its name (edid get, edid set, ...).
    CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& description);

    // The handler of the command the parsed line names, or null with the
    // deepest group named in `group`.
    const Handler* Parsed(CLI::App& root, CLI::App** group) const;

private:
    std::vector<std::pair<const CLI::App*, Handler>> commands_;
};

// The command groups, one file each.
void AddChannelCommands(CLI::App& app, CommandTable& table);   // list, info
void AddStatusCommand(CLI::App& app, CommandTable& table);     // status [--watch]
void AddInputCommands(CLI::App& app, CommandTable& table);     // input get|set
void AddEdidCommands(CLI::App& app, CommandTable& table);      // edid get|set|decode
void AddInfoFrameCommands(CLI::App& app, CommandTable& table); // infoframe list|get
void AddVolumeCommands(CLI::App& app, CommandTable& table);    // volume get|set
void AddSettingsCommands(CLI::App& app, CommandTable& table);  // led, options, picture
void AddRecordCommand(CLI::App& app, CommandTable& table);     // record

// Parses `args` (without the program name), runs the command and returns the
// exit code. Every failure ends as one line on io.err.
int RunCommandLine(const std::vector<std::string>& args, Io& io);

}  // namespace zqctl
