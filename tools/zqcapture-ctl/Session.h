// The library's life cycle for one run, the channel list, and the channel a
// command addresses (-d N by index, -d PATH by device path).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZQCapture.h"

namespace zqctl {

enum class Family { kOrvik, kSudra, kPellan, kOther };

Family FamilyOf(const ZQCAP_CHANNEL_INFO& info);
bool IsPcie(Family family);

// Throws Failure naming `what` unless `result` is 0.
void Check(ZQ_RESULT result, std::string_view what);

// Selects the platform (when a description is given) and initialises the
// library; the destructor ends it.
class Library {
public:
    explicit Library(const std::optional<std::string>& platform);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

struct ChannelEntry {
    int32_t index = 0;
    std::string path;
    ZQCAP_CHANNEL_INFO info{};
    Family family = Family::kOther;

    std::string FamilyText() const;
    std::string Product() const;
    std::string Serial() const;
    // As the preview's Device menu shows it.
    std::string Label() const;
};

std::vector<ChannelEntry> ListChannels();

// The channel -d names; with no -d, the only channel there is.
const ChannelEntry& SelectChannel(const std::vector<ChannelEntry>& channels,
                                  const std::optional<std::string>& selector);

class ChannelHandle {
public:
    explicit ChannelHandle(const ChannelEntry& entry);  // throws Failure
    ~ChannelHandle();
    ChannelHandle(const ChannelHandle&) = delete;
    ChannelHandle& operator=(const ChannelHandle&) = delete;

    HZQCHANNEL get() const { return handle_; }
    const ChannelEntry& entry() const { return entry_; }

private:
    const ChannelEntry& entry_;
    HZQCHANNEL handle_;
};

}  // namespace zqctl
