// The simulated channels' video devices: YUYV cameras of three sizes and
// five rates each, showing colour bars and a moving box, paced by the chosen
// frame duration on the monotonic clock and delivered through the output
// stage (the device's own buffers when the asked format and size are the
// device's, converted with BT.709 limited-range colour otherwise).
//
// Per simulated device, shared by all its opens: the configuration lock and
// the active format (1920x1080 at 60 fps to start with). An open whose
// device was unplugged fails every call, and its stream ends; a device that
// comes back is a new device with the defaults.
//
// Faults, for tests and soak runs: a camera can stall (no frames, its
// streams keep running), lose its signal (the same, as a receiver without
// input) or change its source size while streaming: its active format
// becomes the format of the new size and running streams go on with it,
// still converted to the output they were asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VideoDeviceIO.h"
#include "VirtualMediaSources.h"

namespace zq {

namespace virtual_video {
struct CameraState;
}

class VirtualVideoIO final : public VideoDeviceIO {
public:
    explicit VirtualVideoIO(std::shared_ptr<const VirtualMediaSources> sources) : sources_(std::move(sources)) {}

    std::unique_ptr<VideoDevice> OpenDevice(const std::string& uniqueID) override;
    std::vector<uint32_t> AvailableOutputPixelFormats() override { return OutputPixelFormats(); }

    // Every simulated camera's formats, in the device's order.
    static const std::vector<VideoFormat>& CameraFormats();
    // What the output stage delivers: ABGR32, ARGB32, YUYV, UYVY, NV12, YUV420.
    static std::vector<uint32_t> OutputPixelFormats();

    // False when no present camera has `uniqueID` (or, for the size, no
    // format has that size).
    bool SetStalled(const std::string& uniqueID, bool stalled);
    bool SetSignal(const std::string& uniqueID, bool present);
    bool ChangeSourceSize(const std::string& uniqueID, int32_t width, int32_t height);

private:
    bool ChangeCamera(const std::string& uniqueID, const std::function<bool(virtual_video::CameraState&)>& change);
    std::shared_ptr<virtual_video::CameraState> CameraFor(const VirtualMediaSource& source);

    const std::shared_ptr<const VirtualMediaSources> sources_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<virtual_video::CameraState>> cameras_;  // by unique ID
};

}  // namespace zq
