#include "ZQMediaPaths.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"
#include "ZQDeviceMapping.h"

namespace zq::media {
namespace {

// Devices of the wanted type followed by the muxed ones, as the rules scan.
std::vector<MediaDevice> DeviceList(MediaType wanted) {
    MediaRegistry& registry = CurrentPlatform().Registry();
    std::vector<MediaDevice> devices = registry.Devices(wanted);
    std::vector<MediaDevice> muxed = registry.Devices(MediaType::kMuxed);
    devices.insert(devices.end(), std::make_move_iterator(muxed.begin()), std::make_move_iterator(muxed.end()));
    return devices;
}

// A path that does not fit the caller's buffer with its terminator does not
// match: the buffer is never overrun and never holds a cut ID.
int32_t Deliver(const std::optional<std::string>& found, char* path, size_t pathSize) {
    if (!found || path == nullptr || found->size() >= pathSize) return 1;
    std::memcpy(path, found->c_str(), found->size() + 1);
    return 0;
}

}  // namespace

Family FamilyOf(const ZQCAP_CHANNEL_INFO& info) {
    const std::string_view family(info.familyName, strnlen(info.familyName, sizeof info.familyName));
    if (family == "Orvik" || family == "Sudra") return Family::kPcie;
    if (family == "Pellan") return Family::kUsb;
    return Family::kNone;
}

std::string_view SerialOf(const ZQCAP_CHANNEL_INFO& info) {
    return {info.serialNumber, strnlen(info.serialNumber, sizeof info.serialNumber)};
}

}  // namespace zq::media

using namespace zq;
using namespace zq::media;

int32_t get_orvik_av_path(std::string_view serial, char* path, size_t pathSize, uint8_t channelIndex,
                          uint8_t mediaKind) {
    const bool video = mediaKind != 0;
    const auto devices = DeviceList(video ? MediaType::kVideo : MediaType::kAudio);
    return Deliver(MatchPcieDevice(devices, serial, channelIndex, video), path, pathSize);
}

int32_t zq_get_orvik_video_path(std::string_view serial, uint8_t channelIndex, char* path, size_t pathSize) {
    return get_orvik_av_path(serial, path, pathSize, channelIndex, 1);
}

int32_t zq_get_orvik_audio_path(std::string_view serial, uint8_t channelIndex, char* path, size_t pathSize) {
    return get_orvik_av_path(serial, path, pathSize, channelIndex, 0);
}

int32_t zq_get_usb_video_path(std::string_view serial, char* path, size_t pathSize) {
    // The walk sees the USB devices present now; later arrivals are not waited for.
    const auto location = FindUsbLocationText(CurrentPlatform().Registry().UsbDevices(), serial);
    if (!location) return 1;
    return Deliver(MatchUsbVideoDevice(DeviceList(MediaType::kVideo), *location), path, pathSize);
}

int32_t zq_get_usb_audio_path(std::string_view serial, ZQCAP_USB_AUDIO_NODE node, char* path, size_t pathSize) {
    if (node < 0 || node >= ZQCAP_USB_AUDIO_NODE_COUNT) return 1;
    return Deliver(MatchUsbAudioDevice(DeviceList(MediaType::kAudio), serial, node), path, pathSize);
}
