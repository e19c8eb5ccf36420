/*
 * Asking for the handle pulls in the selected channel, the channel list and the library in turn,
 * and the stored results are reused afterwards.
 */
#include "Context.h"

namespace zqctl {

Context::~Context() {
    handle_.reset();
    library_.reset();
}

Library& Context::library() {
    if (!library_) library_ = std::make_unique<Library>(options.simulate);
    return *library_;
}

const std::vector<ChannelEntry>& Context::channels() {
    // Called for its effect: the library must exist before channels are listed.
    library();
    if (!channels_) channels_ = ListChannels();
    return *channels_;
}

const ChannelEntry& Context::channel() { return SelectChannel(channels(), options.device); }

ChannelHandle& Context::handle() {
    // After CloseHandle the next call opens the selected channel again.
    if (!handle_) handle_ = std::make_unique<ChannelHandle>(channel());
    return *handle_;
}

void Context::CloseHandle() { handle_.reset(); }

void Context::Emit(const Json& document, const std::function<void(std::ostream&)>& text) {
    if (options.json)
        WriteJson(io.out, document);
    else
        text(io.out);
    io.out.flush();
}

}  // namespace zqctl
