/*
 * Asks a channel for the host's media devices and for what its video device captures. MediaPathsOf
 * opens and closes a channel of its own from the entry's path, while CaptureFormatsOf borrows an
 * open handle. Both are best effort: a failed query leaves null or an empty collection in the JSON
 * and raises no error.
 */
#include "Media.h"

#include <algorithm>
#include <array>

#include "Common.h"
#include "Inputs.h"

namespace zqctl {
namespace {

struct AudioNode {
    uint32_t capsBit;
    ZQCAP_USB_AUDIO_NODE node;
    const char* name;
};

// The USB audio inputs and the nodes that carry them.
constexpr AudioNode kUsbAudioNodes[] = {
    {ZQ_AUDIO_CAP_MIC, 0, "mic"},
    {ZQ_AUDIO_CAP_ANALOG, 2, "analog"},
    {ZQ_AUDIO_CAP_DIGITAL, 4, "digital"},
    {ZQ_AUDIO_CAP_COMPUTER, 6, "computer"},
};

// `path` is a reference to the buffer the query fills, so it is read here after the query has
// finished, in whatever order the arguments are evaluated.
Json PathOrNull(ZQ_RESULT result, const char (&path)[ZQ_DEVICE_PATH_SIZE]) {
    if (result != ZQ_RESULT_OK) return nullptr;
    return Printable(FieldText(path));
}

}  // namespace

// The lowest byte comes first: 0x3231564E gives "NV12". A byte outside printable ASCII becomes
// '?', so the text has four characters for any value.
std::string FourccText(uint32_t fourcc) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

Json MediaPathsOf(const ChannelEntry& entry) {
    Json paths{{"video_path", nullptr}, {"audio_paths", Json::object()}};
    HZQCHANNEL channel = ZQOpenChannelByPath(entry.path.c_str());
    if (channel == nullptr) return paths;
    char path[ZQ_DEVICE_PATH_SIZE] = {};
    paths["video_path"] = PathOrNull(ZQGetVideoDevicePathByChannel(channel, path), path);
    if (entry.family == Family::kPellan) {
        ZQCAP_AUDIO_CAPS caps{};
        if (ZQGetAudioCaps(channel, &caps) == ZQ_RESULT_OK) {
            for (const AudioNode& n : kUsbAudioNodes) {
                // An input missing from the caps gets no key at all, whereas null marks one whose
                // path query failed.
                if (!(caps.inputFlags & n.capsBit)) continue;
                char audio[ZQ_DEVICE_PATH_SIZE] = {};
                paths["audio_paths"][n.name] = PathOrNull(ZQGetAudioDevicePathByChannel(channel, n.node, audio), audio);
            }
        }
    } else {
        char audio[ZQ_DEVICE_PATH_SIZE] = {};
        paths["audio_paths"]["default"] = PathOrNull(ZQGetAudioDevicePathByChannel(channel, 0, audio), audio);
    }
    // This function owns the raw handle, so a return added after the open must close it too.
    ZQCloseChannel(channel);
    return paths;
}

Json CaptureFormatsOf(const ChannelHandle& channel) {
    Json sizes = Json::array(), formats = Json::array();
    std::array<ZQCAP_RESOLUTION, 64> resolutions{};
    ZQCAP_RESOLUTION_LIST list{static_cast<int32_t>(resolutions.size()), resolutions.data()};
    if (ZQGetVideoCaptureSupportListResolution(channel.get(), &list) == ZQ_RESULT_OK) {
        // nCount went in as the capacity and is now the driver's count; the clamp to 0 to 64 keeps
        // a negative or larger one from indexing past the array.
        const auto count = static_cast<size_t>(std::clamp<int32_t>(list.nCount, 0, resolutions.size()));
        for (size_t i = 0; i < count; ++i)
            sizes.push_back(std::to_string(resolutions[i].width) + "x" + std::to_string(resolutions[i].height));
    }
    std::array<uint32_t, 32> fourccs{};
    int32_t count = static_cast<int32_t>(fourccs.size());
    if (ZQGetVideoCaptureSupportColorFormat(channel.get(), fourccs.data(), &count) == ZQ_RESULT_OK) {
        const auto n = static_cast<size_t>(std::clamp<int32_t>(count, 0, fourccs.size()));
        for (size_t i = 0; i < n; ++i) formats.push_back(FourccText(fourccs[i]));
    }
    return Json{{"video_sizes", sizes}, {"pixel_formats", formats}};
}

}  // namespace zqctl
