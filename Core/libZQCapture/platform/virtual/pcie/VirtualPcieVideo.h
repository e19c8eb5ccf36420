// A channel's video capture engine and on-board memory: the capture state,
// the 256 frame slots, pinned buffers and the OSD image slots.
//
// Capturing a frame (X 34) needs a started capture; it writes the test
// pattern into the caller's buffer at a virtual address, records the frame in
// its slot and signals the capture event. A physical address cannot be
// reached from here: EOPNOTSUPP, the buffer untouched. Statuses: EINVAL (not
// started, bad slot, layout or OSD count, or a frame that does not fit its
// buffer), EFAULT (null buffer), ENOENT (unknown OSD image), ENOLINK (no
// input signal), EBUSY (started twice).
//
// Pins track virtual ranges without touching them: a pin needs mode 3, a
// non-zero size and an address not pinned yet (EEXIST); at most 64 (ENOSPC).
// Images 1 to 8 are on-board slots: open and close reply 0 or a negative
// errno in the reply field; uploads read the source bytes of a known image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "DriverHost.h"
#include "VirtualPcieEvents.h"
#include "VirtualPcieRecords.h"
#include "ZQDriverRequests.h"

namespace zq::virt {

class VirtualPcieVideo {
public:
    static constexpr size_t kMaxPins = 64;
    static constexpr uint32_t kMaxUploadBytes = 16u << 20;

    int Start(DriverConnection owner, uint64_t event);
    void Stop();
    void ReleaseOwner(DriverConnection owner);
    int Capture(const pcie::CaptureFrameRequest& request, bool signalPresent, int64_t deviceNow,
                VirtualPcieEvents& events);

    int FrameInfo(uint32_t slot, FrameInfoRecord* info) const;
    CaptureStatusRecord Status(bool signalPresent) const;
    VideoBufferInfoRecord BufferInfo() const;

    int Pin(DriverConnection owner, const pcie::PinBufferRequest& request);
    int Unpin(uint64_t address);

    int32_t OpenImage(uint64_t image);
    int32_t CloseImage(uint64_t image);
    int Upload(const pcie::UploadImageRequest& request);
    std::vector<uint8_t> UploadedImage(uint64_t image) const;

private:
    struct PinnedRange {
        uint32_t size;
        DriverConnection owner;
    };
    struct Image {
        int opens = 0;
        std::vector<uint8_t> bytes;
    };

    static bool KnownImage(uint64_t image) { return image >= 1 && image <= kImageSlotCount; }
    int CheckCaptureRequest(const pcie::CaptureFrameRequest& request) const;

    bool capturing_ = false;
    uint64_t captureEvent_ = 0;
    DriverConnection owner_ = 0;
    uint32_t sequence_ = 0;
    uint32_t framesRefused_ = 0;
    int64_t lastFrameTime_ = 0;
    uint32_t lastSlot_ = 0;
    std::array<FrameInfoRecord, kFrameSlotCount> slots_{};
    std::map<uint64_t, PinnedRange> pins_;
    std::array<Image, kImageSlotCount> images_{};
};

}  // namespace zq::virt
