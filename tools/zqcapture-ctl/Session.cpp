/*
 * Wraps the capture library's lifetime, channel list and channel handles in C++ objects, and turns
 * its result codes into exceptions. A Library must exist first; ListChannels then reads the
 * channels, SelectChannel picks one from the user's text, and ChannelHandle opens it by its device
 * path. Wrong user input throws UsageError, while a refusal or failure by the library throws
 * Failure.
 */
#include "Session.h"

#include <cstdio>
#include <cstring>

#include "Common.h"

namespace zqctl {

// The comparison is exact, including case. An unmatched name becomes kOther instead of an error,
// so such a channel is still listed.
Family FamilyOf(const ZQCAP_CHANNEL_INFO& info) {
    const std::string family = FieldText(info.familyName);
    if (family == "Orvik") return Family::kOrvik;
    if (family == "Sudra") return Family::kSudra;
    if (family == "Pellan") return Family::kPellan;
    return Family::kOther;
}

bool IsPcie(Family family) { return family == Family::kOrvik || family == Family::kSudra; }

// `what` should read as the start of a sentence: "selecting the platform" gives "selecting the
// platform failed (result N)".
void Check(ZQ_RESULT result, std::string_view what) {
    if (result == ZQ_RESULT_OK) return;
    const char* meaning = result == ZQ_RESULT_BAD_ARGUMENT ? "refused as a bad argument" : "failed";
    throw Failure(std::string(what) + " " + meaning + " (result " + std::to_string(result) + ")");
}

Library::Library(const std::optional<std::string>& platform) {
    if (platform) {
        // The platform is chosen before the library is initialised. If this throws, the destructor
        // does not run, so the exit call is never made without its matching init.
        const ZQ_RESULT selected = ZQSelectPlatform(platform->c_str());
        if (selected == ZQ_RESULT_BAD_ARGUMENT)
            throw UsageError("--simulate: \"" + Printable(*platform) +
                             "\" is not a platform description (virtual[:orvik=N,sudra=N,pellan=N])");
        Check(selected, "selecting the platform");
    }
    ZQCaptureInitInstance();
}

Library::~Library() { ZQCaptureExitInstance(); }

std::string ChannelEntry::FamilyText() const { return Printable(FieldText(info.familyName)); }
std::string ChannelEntry::Product() const { return Printable(FieldText(info.productName)); }
std::string ChannelEntry::Serial() const { return Printable(FieldText(info.serialNumber)); }

std::string ChannelEntry::Label() const {
    // Pellan channels are told apart by serial number, the others by position: board 0, channel 1
    // gives the prefix "00-1 ".
    if (family == Family::kPellan) return Product() + "(" + Serial() + ")";
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02u-%u ", unsigned{info.boardIndex}, unsigned{info.channelIndex});
    return prefix + Product();
}

// One unreadable channel aborts the whole listing, so an entry's position always equals its index.
std::vector<ChannelEntry> ListChannels() {
    std::vector<ChannelEntry> channels;
    const int32_t count = ZQGetChannelCount();
    for (int32_t index = 0; index < count; ++index) {
        ChannelEntry entry;
        entry.index = index;
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        Check(ZQGetChannelInfoByIndex(index, &entry.info), "reading channel " + std::to_string(index));
        Check(ZQGetDevicePath(index, path), "reading the device path of channel " + std::to_string(index));
        entry.path = FieldText(path, sizeof path);
        entry.family = FamilyOf(entry.info);
        channels.push_back(std::move(entry));
    }
    return channels;
}

namespace {

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Returns a reference into `channels`, so the vector must outlive it and stay unchanged. Without a
// selector, a sole channel is taken and several are an error.
const ChannelEntry& SelectChannel(const std::vector<ChannelEntry>& channels,
                                  const std::optional<std::string>& selector) {
    if (channels.empty()) throw Failure("no capture channel found");
    if (!selector) {
        if (channels.size() == 1) return channels.front();
        throw UsageError(std::to_string(channels.size()) +
                         " channels found: choose one with -d INDEX or -d PATH (see the list command)");
    }
    // Text made only of digits is always an index, never a path. Anything else, "-1" included, is
    // compared with the device paths exactly.
    if (AllDigits(*selector)) {
        const auto index = ParseInteger(*selector);
        // No test for negative values is needed because a sign would have failed AllDigits.
        if (index && *index < static_cast<int64_t>(channels.size())) return channels[static_cast<size_t>(*index)];
        throw UsageError("-d " + *selector + ": no such channel (channels 0 to " +
                         std::to_string(channels.size() - 1) + ")");
    }
    for (const ChannelEntry& entry : channels)
        if (entry.path == *selector) return entry;
    throw UsageError("-d: no channel has the device path \"" + Printable(*selector) + "\"");
}

ChannelHandle::ChannelHandle(const ChannelEntry& entry)
    : entry_(entry), handle_(ZQOpenChannelByPath(entry.path.c_str())) {
    // Throwing from the constructor means the destructor does not run, so ZQCloseChannel is never
    // given a null handle.
    if (handle_ == nullptr)
        throw Failure("channel " + std::to_string(entry.index) + " (" + Printable(entry.path) + ") cannot be opened");
}

ChannelHandle::~ChannelHandle() { ZQCloseChannel(handle_); }

}  // namespace zqctl
