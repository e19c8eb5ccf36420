/*
 * Runs one channel's frame capture, buffer pins and image slots. Capture does its work within the
 * call: it validates the request, draws the pattern straight into the caller's memory, records the
 * frame in a slot and then signals the event given to Start. Status and FrameInfo read back what
 * Capture left behind. Most methods return a positive errno, but OpenImage and CloseImage return
 * it negated.
 */
#include "VirtualPcieVideo.h"

#include <cerrno>

#include "VirtualPciePattern.h"
#include "VirtualPciePayload.h"

namespace zq::virt {

// A second start is refused even from the same owner. Frame counters and slots are left alone here
// and in Stop, so numbering continues across captures.
int VirtualPcieVideo::Start(DriverConnection owner, uint64_t event) {
    if (capturing_) return EBUSY;
    capturing_ = true;
    captureEvent_ = event;
    owner_ = owner;
    return 0;
}

void VirtualPcieVideo::Stop() {
    capturing_ = false;
    captureEvent_ = 0;
    owner_ = 0;
}

// Image open counts carry no owner and are therefore not changed here.
void VirtualPcieVideo::ReleaseOwner(DriverConnection owner) {
    if (capturing_ && owner_ == owner) Stop();
    std::erase_if(pins_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

int VirtualPcieVideo::CheckCaptureRequest(const pcie::CaptureFrameRequest& request) const {
    if (!capturing_) return EINVAL;
    // Capture uses this index on slots_ without another check, so only 0 to 255 may pass.
    if (request.frameIndex < 0 || request.frameIndex >= static_cast<int32_t>(kFrameSlotCount)) return EINVAL;
    if (request.osdRectCount < 0 || request.osdRectCount > 4) return EINVAL;
    if (request.osdImage != 0 && !KnownImage(request.osdImage)) return ENOENT;
    if (request.addressKind == pcie::kPhysicalAddress) return EOPNOTSUPP;
    if (request.addressKind != pcie::kVirtualAddress) return EINVAL;
    if (request.bufferAddress == 0) return EFAULT;
    return 0;
}

int VirtualPcieVideo::Capture(const pcie::CaptureFrameRequest& request, bool signalPresent, int64_t deviceNow,
                              VirtualPcieEvents& events) {
    // Requests rejected here do not count as refused frames; only a bad layout or a missing signal
    // does.
    if (const int status = CheckCaptureRequest(request); status != 0) return status;
    const FrameLayout layout{request.formatCode, request.width, request.height, request.stride, request.bufferSize};
    uint64_t bytes = 0;
    if (CheckFrameLayout(layout, &bytes) != 0) {
        ++framesRefused_;
        return EINVAL;
    }
    if (!signalPresent) {
        ++framesRefused_;
        return ENOLINK;
    }
    // Must follow CheckFrameLayout, which established that the frame fits the buffer. The drawn
    // number equals the slot's sequence because sequence_ advances only after both are written.
    DrawTestPattern(layout, sequence_, UserBytes(request.bufferAddress));

    FrameInfoRecord& slot = slots_[static_cast<size_t>(request.frameIndex)];
    // Clears whatever an earlier frame left in the slot, reserved bytes included.
    slot = FrameInfoRecord{};
    slot.valid = 1;
    slot.sequence = sequence_;
    slot.deviceTime = deviceNow;
    slot.formatCode = request.formatCode;
    slot.width = request.width, slot.height = request.height;
    slot.stride = request.stride;
    slot.bytesWritten = static_cast<uint32_t>(bytes);
    lastSlot_ = static_cast<uint32_t>(request.frameIndex);
    lastFrameTime_ = deviceNow;
    ++sequence_;
    events.Set(captureEvent_);  // the caller may have closed it: the frame is still delivered
    return 0;
}

// Any slot in range returns 0, even one without a frame; the caller has to look at `valid`.
int VirtualPcieVideo::FrameInfo(uint32_t slot, FrameInfoRecord* info) const {
    if (slot >= kFrameSlotCount) return EINVAL;
    *info = slots_[slot];
    return 0;
}

CaptureStatusRecord VirtualPcieVideo::Status(bool signalPresent) const {
    CaptureStatusRecord status{};
    status.capturing = capturing_;
    // Only a delivered frame advances sequence_, so it doubles as the captured count.
    status.framesCaptured = sequence_;
    status.framesRefused = framesRefused_;
    status.lastFrameTime = lastFrameTime_;
    status.lastFrameSlot = lastSlot_;
    status.signalPresent = signalPresent;
    return status;
}

VideoBufferInfoRecord VirtualPcieVideo::BufferInfo() const {
    VideoBufferInfoRecord info{};
    info.memoryBytes = 512u << 20;
    info.slotCount = kFrameSlotCount;
    info.maxWidth = kMaxFrameDimension, info.maxHeight = kMaxFrameDimension;
    // Slot numbers end at 255, so the narrowing loses nothing.
    info.lastSlot = static_cast<uint8_t>(lastSlot_);
    return info;
}

int VirtualPcieVideo::Pin(DriverConnection owner, const pcie::PinBufferRequest& request) {
    if (request.mode != pcie::kPinRequestMode || request.size == 0) return EINVAL;
    if (request.address == 0) return EFAULT;
    // Pins are keyed by start address alone, so a repeat fails whatever its size or owner.
    if (pins_.count(request.address) != 0) return EEXIST;
    if (pins_.size() >= kMaxPins) return ENOSPC;
    pins_.emplace(request.address, PinnedRange{request.size, owner});
    return 0;
}

int VirtualPcieVideo::Unpin(uint64_t address) { return pins_.erase(address) != 0 ? 0 : ENOENT; }

int32_t VirtualPcieVideo::OpenImage(uint64_t image) {
    if (!KnownImage(image)) return -ENOENT;
    // Handles start at 1 and array indices at 0; the KnownImage check must come first, as handle 0
    // would wrap.
    ++images_[image - 1].opens;
    return 0;
}

int32_t VirtualPcieVideo::CloseImage(uint64_t image) {
    if (!KnownImage(image)) return -ENOENT;
    Image& slot = images_[image - 1];
    // Refusing an unmatched close keeps the count from dropping below zero. Closing leaves the
    // uploaded bytes in place.
    if (slot.opens == 0) return -EINVAL;
    --slot.opens;
    return 0;
}

int VirtualPcieVideo::Upload(const pcie::UploadImageRequest& request) {
    if (!KnownImage(request.image)) return ENOENT;
    if (request.addressKind == pcie::kPhysicalAddress) return EOPNOTSUPP;
    if (request.addressKind != pcie::kVirtualAddress) return EINVAL;
    if (request.bufferSize == 0 || request.bufferSize > kMaxUploadBytes) return EINVAL;
    if (request.stride == 0 || request.stride > request.bufferSize) return EINVAL;
    if (request.bufferAddress == 0) return EFAULT;
    const uint8_t* source = UserBytes(request.bufferAddress);
    // Replaces the earlier image with a copy, so the caller may reuse its buffer once this
    // returns.
    images_[request.image - 1].bytes.assign(source, source + request.bufferSize);
    return 0;
}

// Returns a copy; an unknown handle yields an empty vector, just like a slot holding no bytes.
std::vector<uint8_t> VirtualPcieVideo::UploadedImage(uint64_t image) const {
    return KnownImage(image) ? images_[image - 1].bytes : std::vector<uint8_t>{};
}

}  // namespace zq::virt
