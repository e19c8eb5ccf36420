/*
 * Turns a channel's record into menu text and audio entries. Fixed-size character fields go
 * through Text, which bounds them, and then through Format into one of two layouts. The family
 * name picks the layout and decides which audio entries exist. Nothing is kept between calls.
 */
#include "AppMenus.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zq::app {
namespace {

// Record text is NUL-terminated by contract; a device that fills the whole
// field still gives a bounded string.
template <size_t N>
std::string Text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts longer results to fit, so a title holds at most 511 characters.
    std::array<char, 512> buffer{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    return buffer.data();
}

// Board 1, channel 0 gives "01-0 " and the product name. The temporary string behind c_str() lives
// until Format has returned.
std::string BoardChannelTitle(const ZQCAP_CHANNEL_INFO& info) {
    return Format("%02d-%d %s", int(info.boardIndex), int(info.channelIndex), Text(info.productName).c_str());
}

std::string ProductSerial(const ZQCAP_CHANNEL_INFO& info) {
    return Format("%s(%s)", Text(info.productName).c_str(), Text(info.serialNumber).c_str());
}

}  // namespace

bool IsPellan(const ZQCAP_CHANNEL_INFO& info) { return Text(info.familyName) == "Pellan"; }

std::string DeviceMenuTitle(const ZQCAP_CHANNEL_INFO& info) {
    return IsPellan(info) ? ProductSerial(info) : BoardChannelTitle(info);
}

std::vector<AudioMenuEntry> AudioMenuEntries(const ZQCAP_CHANNEL_INFO& info, uint32_t inputFlags) {
    if (Text(info.familyName) == "Orvik") return {{BoardChannelTitle(info), 0, true}};
    if (!IsPellan(info)) return {};
    const std::string device = ProductSerial(info);
    struct Input {
        uint32_t flag;
        const char* word;
        int tag;
        bool marked;
    };
    // Table order is menu order, but the tag belongs to the input and not to its position: flags
    // for Mic and Analog alone give tags 2 and 4.
    constexpr std::array<Input, 4> kInputs{{
        {ZQ_AUDIO_CAP_DIGITAL, "Digital", 1, true},
        {ZQ_AUDIO_CAP_MIC, "Mic", 2, false},
        {ZQ_AUDIO_CAP_COMPUTER, "Computer", 3, false},
        {ZQ_AUDIO_CAP_ANALOG, "Analog", 4, false},
    }};
    std::vector<AudioMenuEntry> entries;
    for (const Input& input : kInputs) {
        if (inputFlags & input.flag) entries.push_back({std::string(input.word) + " (" + device + ")", input.tag, input.marked});
    }
    return entries;
}

}  // namespace zq::app
