// Volume of one audio node of a USB device through report 0xB0 + node.
#include "ZQAudioVolume.h"
#include "ZQMediaPaths.h"
#include "ZQUSBCaptureBase.h"
#include "ZQUSBReports.h"

namespace {

using zq::usb::kReportVolumeFirst;
using zq::usb::kReportVolumeLast;

static_assert(kReportVolumeLast - kReportVolumeFirst + 1 == ZQCAP_USB_AUDIO_NODE_COUNT);

// Outside nodes 0-7 the report id would run into other reports (0xF1 erases
// the firmware storage).
bool IsAudioNode(ZQCAP_USB_AUDIO_NODE node) { return node >= 0 && node < ZQCAP_USB_AUDIO_NODE_COUNT; }

constexpr size_t kHostAudioPathSize = 1024;

// The node's host audio device, found from the channel's serial; false when
// there is none or a host call failed (an allocation failure included).
bool SetHostAudioVolume(const ZQCAP_CHANNEL_INFO& info, ZQCAP_USB_AUDIO_NODE node,
                        const ZQCAP_AUDIO_VOLUME& volume) noexcept {
    try {
        char path[kHostAudioPathSize] = {};
        return zq_get_usb_audio_path(zq::media::SerialOf(info), node, path, sizeof path) == 0 &&
               zq_set_usb_volume(path, node, &volume) == 0;
    } catch (...) {
        return false;
    }
}

uint8_t VolumeReport(ZQCAP_USB_AUDIO_NODE node) { return static_cast<uint8_t>(kReportVolumeFirst + node); }

}  // namespace

ZQ_RESULT CZQUSBCaptureBase::GetAudioVolume(ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume) {
    if (!IsAudioNode(node) || volume == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(VolumeReport(node), volume, sizeof(*volume));
}

ZQ_RESULT CZQUSBCaptureBase::SetAudioVolume(ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume) {
    if (!IsAudioNode(node) || volume == nullptr) return ZQ_RESULT_ERROR;
    ZQCAP_CHANNEL_INFO info{};
    GetChannelInfo(&info);
    // The node's host audio device takes the volume first; the device report
    // is the fallback when there is none or it refuses.
    if (SetHostAudioVolume(info, node, *volume)) return ZQ_RESULT_OK;
    if (!IsOpen()) return ZQ_RESULT_ERROR;
    return USBChannelSetData(VolumeReport(node), volume, sizeof(*volume));
}
