// What a command gets to work with: the global options, the streams, and the
// library, channel list and channel handle, each made on first use and
// released in reverse order when the run ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common.h"
#include "JsonOutput.h"
#include "Session.h"

namespace zqctl {

struct GlobalOptions {
    std::optional<std::string> device;    // -d
    std::optional<std::string> simulate;  // --simulate[=DESCRIPTION]
    bool json = false;
};

class Context {
public:
    Context(Io& streams, const GlobalOptions& globals) : io(streams), options(globals) {}
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Io& io;
    const GlobalOptions& options;

    Library& library();
    const std::vector<ChannelEntry>& channels();
    const ChannelEntry& channel();  // the one -d selects
    ChannelHandle& handle();        // the selected channel, opened
    void CloseHandle();

    // One JSON document with --json, otherwise the command's text.
    void Emit(const Json& document, const std::function<void(std::ostream&)>& text);

private:
    std::unique_ptr<Library> library_;
    std::optional<std::vector<ChannelEntry>> channels_;
    std::unique_ptr<ChannelHandle> handle_;
};

}  // namespace zqctl
