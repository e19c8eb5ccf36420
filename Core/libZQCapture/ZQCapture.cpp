// Entry points: life cycle, the channel numbering that spans both backends,
// channel handles and the forwarding of channel operations. Each entry point
// checks its own arguments (3) before any backend runs and otherwise passes
// the backend's result through.
#include "ZQCapture.h"

#include <memory>
#include <new>

#include "Platform.h"
#include "PlatformDescription.h"
#include "PlatformFactories.h"
#include "ZQCaptureBase.h"
#include "ZQUSBCaptureBase.h"

namespace {

// Where a global channel index points: PCIe channels first, then USB.
struct ChannelSlot {
    // A value-initialised slot means "no such channel": LocateChannel returns {} for a bad index
    // and relies on this default.
    bool valid = false;
    bool pcie = false;
    int32_t index = 0;  // within its backend's table
};

// Counts are read anew on every call, so an index refers to the channel list as it stands now.
// With 2 PCIe channels and 1 USB channel, index 1 gives PCIe slot 1, index 2 gives USB slot 0 and
// index 3 gives an invalid slot.
ChannelSlot LocateChannel(int32_t index) {
    const int32_t pcieCount = CZQCaptureControlBase::GetChannelCount();
    const int32_t usbCount = CZQUSBCaptureControlBase::GetChannelCount();
    // This has to come before the PCIe test, where -1 would pass as less than the count and be
    // handed to the backend as a table index.
    if (index < 0) return {};
    if (index < pcieCount) return {true, true, index};
    // The index is at least pcieCount here, so the difference is never negative and is already the
    // position in the USB table.
    if (index - pcieCount < usbCount) return {true, false, index - pcieCount};
    return {};
}

// Tries one backend on the path. The result is null, or a device that the caller owns and must
// delete through the interface pointer.
template <typename Device>
IZQCaptureDevice* TryOpen(const char* path) {
    // The nothrow form turns a failed allocation of the object into a null pointer, which the next
    // line treats like a path that does not open.
    std::unique_ptr<Device> device(new (std::nothrow) Device());
    // On failure the unique_ptr deletes the half-used device, so nothing is left over when the
    // next backend is tried.
    if (!device || !device->OpenChannelByPath(path)) return nullptr;
    return device.release();
}

// The unsigned cast lets one comparison cover both ends: an id of -1 becomes 4294967295 and fails
// just like one past the end.
bool InfoFrameIdInRange(ZQCAP_HDMI_INFOFRAME_ID id) {
    return static_cast<uint32_t>(id) < ZQCAP_HDMI_INFOFRAME_ID_COUNT;
}

}  // namespace

extern "C" {

// ---- platform and life cycle ------------------------------------------------

ZQ_RESULT ZQSelectPlatform(const char* name) {
    // Parsing comes first, so a name that cannot be parsed leaves the current platform in place.
    const auto description = zq::ParsePlatformDescription(name);
    if (!description) return ZQ_RESULT_BAD_ARGUMENT;
    // State that belongs to a platform (an initialised library, a USB
    // context, a hot-plug worker, the event connection, an open channel
    // handle) holds a lease on it: the platform changes only when none is held.
    const bool installed = zq::InstallPlatformIfUnused(zq::MakePlatform(*description));
    // The description was valid at this point, so a refusal is reported as 1 and not 3: the same
    // call can succeed once the remaining leases are given back.
    return installed ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
}

// Each pointer may be null, so a caller can ask for just the parts it wants; the version reported
// is 3.3.0.
ZQ_RESULT ZQGetVersion(uint8_t* major, uint8_t* minor, uint16_t* build) {
    if (major) *major = 3;
    if (minor) *minor = 3;
    if (build) *build = 0;
    return ZQ_RESULT_OK;
}

bool ZQCaptureInitInstance(void) {
    // Held across all four calls, so the platform cannot be exchanged between setting up a backend
    // and enumerating with it.
    const zq::PlatformLease lease;
    CZQCaptureControlBase::Init();
    CZQUSBCaptureControlBase::Init();
    CZQCaptureControlBase::EnumDevice();
    CZQUSBCaptureControlBase::EnumDevice();
    return true;
}

// Enumerating again can renumber channels: if the PCIe count grows from 2 to 4, the first USB
// channel moves from index 2 to index 4. Callers should look indices up again afterwards; open
// handles do not depend on them.
ZQ_RESULT ZQRefreshDevice(void) {
    const zq::PlatformLease lease;
    CZQCaptureControlBase::EnumDevice();
    CZQUSBCaptureControlBase::EnumDevice();
    return ZQ_RESULT_OK;
}

void ZQCaptureExitInstance(void) {
    // Covers the shutdown of both backends. Channel handles still open are not closed here and
    // keep their own leases, so ZQSelectPlatform goes on refusing until they are closed.
    const zq::PlatformLease lease;
    CZQCaptureControlBase::Exit();
    CZQUSBCaptureControlBase::Exit();
}

// ---- channel list -------------------------------------------------------------

int32_t ZQGetChannelCount(void) {
    // Must add up the same two counts that LocateChannel uses, so that 0 to the sum minus 1 are
    // exactly the valid indices.
    return CZQCaptureControlBase::GetChannelCount() + CZQUSBCaptureControlBase::GetChannelCount();
}

ZQ_RESULT ZQGetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info) {
    const ChannelSlot slot = LocateChannel(index);
    if (info == nullptr || !slot.valid) return ZQ_RESULT_BAD_ARGUMENT;
    // The backends know only their own tables, so they get slot.index, never the global index.
    return slot.pcie ? CZQCaptureControlBase::GetChannelInfoByIndex(slot.index, info)
                     : CZQUSBCaptureControlBase::GetChannelInfoByIndex(slot.index, info);
}

ZQ_RESULT ZQGetFamilyInfoByIndex(int32_t index, ZQCAP_ORVIK_INFO* info) {
    const ChannelSlot slot = LocateChannel(index);
    if (info == nullptr || !slot.valid) return ZQ_RESULT_BAD_ARGUMENT;
    // The result code does not tell which of the two record layouts was written; the caller has to
    // know the channel's family before reading the buffer.
    if (slot.pcie) return CZQCaptureControlBase::GetFamilyInfoByIndex(slot.index, info);
    // The USB record is 10 bytes; the caller's buffer holds at least 17.
    return CZQUSBCaptureControlBase::GetFamilyInfoByIndex(slot.index,
                                                          reinterpret_cast<ZQUSBCAP_CAPTURE_INFO*>(info));
}

// No buffer size is passed along, so the room behind the pointer cannot be checked here.
ZQ_RESULT ZQGetDevicePath(int32_t index, char* path) {
    const ChannelSlot slot = LocateChannel(index);
    if (path == nullptr || !slot.valid) return ZQ_RESULT_BAD_ARGUMENT;
    return slot.pcie ? CZQCaptureControlBase::GetDevicePath(slot.index, path)
                     : CZQUSBCaptureControlBase::GetDevicePath(slot.index, path);
}

// ---- channel handles ------------------------------------------------------------

// An open handle keeps numbers and handles of the platform that opened it:
// it holds a lease until it is closed.
HZQCHANNEL ZQOpenChannelByPath(const char* path) {
    if (path == nullptr) return nullptr;
    // Taken before the first attempt, so the platform that opens the device is the one the lease
    // protects.
    zq::AcquirePlatformLease();
    IZQCaptureDevice* channel = TryOpen<CZQCaptureBase>(path);
    // USB is tried only after the PCIe backend has turned the path down.
    if (channel == nullptr) channel = TryOpen<CZQUSBCaptureBase>(path);
    // A failed open must give its lease back, or the platform could never be changed again. On
    // success the lease stays with the handle until ZQCloseChannel.
    if (channel == nullptr) zq::ReleasePlatformLease();
    return channel;
}

void ZQCloseChannel(HZQCHANNEL channel) {
    // A null handle never took a lease, so it must return before the release below.
    if (channel == nullptr) return;
    channel->CloseChannel();
    delete channel;
    // Released last, because closing and destroying the device may still use the platform it was
    // opened on.
    zq::ReleasePlatformLease();
}

// ---- channel operations -----------------------------------------------------------

#define ZQ_REQUIRE(condition) \
    do {                      \
        if (!(condition)) return ZQ_RESULT_BAD_ARGUMENT; \
    } while (0)

ZQ_RESULT ZQGetChannelInfo(HZQCHANNEL channel, ZQCAP_CHANNEL_INFO* info) {
    // A failed ZQ_REQUIRE returns 3 from the entry point itself, so the code after it can use the
    // tested pointers.
    ZQ_REQUIRE(channel && info);
    return channel->GetChannelInfo(info);
}

ZQ_RESULT ZQGetFamilyInfo(HZQCHANNEL channel, void* buffer, uint32_t size) {
    // Only the handle is tested; buffer and size reach the device as given. Several of the getters
    // below likewise leave their out-pointer to the backend.
    ZQ_REQUIRE(channel);
    return channel->GetFamilyInfo(buffer, size);
}

ZQ_RESULT ZQGetVideoCaps(HZQCHANNEL channel, ZQCAP_VIDEO_CAPS* caps) {
    ZQ_REQUIRE(channel && caps);
    return channel->GetVideoCaps(caps);
}

ZQ_RESULT ZQGetAudioCaps(HZQCHANNEL channel, ZQCAP_AUDIO_CAPS* caps) {
    ZQ_REQUIRE(channel);
    return channel->GetAudioCaps(caps);
}

ZQ_RESULT ZQGetVideoInputSourceArray(HZQCHANNEL channel, uint32_t* array, uint32_t* count) {
    ZQ_REQUIRE(channel);
    return channel->GetVideoInputSourceArray(array, count);
}

// Works in two steps: a call with a null array asks for the number of sources, and a second call
// with an array of that capacity fetches them.
ZQ_RESULT ZQGetAudioInputSourceArray(HZQCHANNEL channel, uint32_t* array, uint32_t* count) {
    ZQ_REQUIRE(channel && count);
    if (array == nullptr) return channel->GetAudioInputSourceCount(count);
    // Kept in a local, so the caller's capacity in *count survives for the comparison.
    uint32_t available = 0;
    if (channel->GetAudioInputSourceCount(&available) != ZQ_RESULT_OK) return ZQ_RESULT_ERROR;
    // With 2 sources available, a capacity of 1 is refused and 2 or more is accepted. *count is
    // left unchanged on refusal, so the needed size comes from a call with a null array.
    if (*count < available) return ZQ_RESULT_BAD_ARGUMENT;
    // Any backend failure becomes 1 here, so with a non-null array a 3 means a null argument or
    // too small an array.
    return channel->GetAudioInputSourceArray(array, count) == ZQ_RESULT_OK ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
}

ZQ_RESULT ZQGetInputSourceScan(HZQCHANNEL channel, char* scan) {
    ZQ_REQUIRE(channel);
    return channel->GetInputSourceScan(scan);
}

ZQ_RESULT ZQSetInputSourceScan(HZQCHANNEL channel, char scan) {
    ZQ_REQUIRE(channel);
    return channel->SetInputSourceScan(scan);
}

ZQ_RESULT ZQGetAVInputSourceLink(HZQCHANNEL channel, char* link) {
    ZQ_REQUIRE(channel);
    return channel->GetAVInputSourceLink(link);
}

ZQ_RESULT ZQSetAVInputSourceLink(HZQCHANNEL channel, char link) {
    ZQ_REQUIRE(channel);
    return channel->SetAVInputSourceLink(link);
}

ZQ_RESULT ZQGetVideoInputSource(HZQCHANNEL channel, uint32_t* source) {
    ZQ_REQUIRE(channel);
    return channel->GetVideoInputSource(source);
}

ZQ_RESULT ZQSetVideoInputSource(HZQCHANNEL channel, uint32_t source) {
    ZQ_REQUIRE(channel);
    return channel->SetVideoInputSource(source);
}

ZQ_RESULT ZQGetAudioInputSource(HZQCHANNEL channel, uint32_t* source) {
    ZQ_REQUIRE(channel);
    return channel->GetAudioInputSource(source);
}

ZQ_RESULT ZQSetAudioInputSource(HZQCHANNEL channel, uint32_t source) {
    ZQ_REQUIRE(channel);
    return channel->SetAudioInputSource(source);
}

ZQ_RESULT ZQGetEDID(HZQCHANNEL channel, uint8_t* data, uint64_t* size) {
    ZQ_REQUIRE(channel && data && size);
    return channel->GetEDID(data, size);
}

ZQ_RESULT ZQSetEDID(HZQCHANNEL channel, uint8_t* data, uint64_t size) {
    ZQ_REQUIRE(channel && data);
    return channel->SetEDID(data, size);
}

ZQ_RESULT ZQGetInputSpecificStatus(HZQCHANNEL channel, ZQCAP_INPUT_SPECIFIC_STATUS* status) {
    ZQ_REQUIRE(channel && status);
    return channel->GetInputSpecificStatus(status);
}

ZQ_RESULT ZQGetVideoSignalStatus(HZQCHANNEL channel, ZQCAP_VIDEO_SIGNAL_STATUS* status) {
    ZQ_REQUIRE(channel && status);
    return channel->GetVideoSignalStatus(status);
}

ZQ_RESULT ZQGetAudioSignalStatus(HZQCHANNEL channel, ZQCAP_AUDIO_SIGNAL_STATUS* status) {
    ZQ_REQUIRE(channel && status);
    return channel->GetAudioSignalStatus(status);
}

ZQ_RESULT ZQGetHDMIInfoFrameValidFlag(HZQCHANNEL channel, uint32_t* flags) {
    ZQ_REQUIRE(channel && flags);
    return channel->GetHDMIInfoFrameValidFlags(flags);
}

ZQ_RESULT ZQGetHDMIInfoFramePacket(HZQCHANNEL channel, ZQCAP_HDMI_INFOFRAME_ID id, HDMI_INFOFRAME_PACKET* packet) {
    // Keeps an out-of-range id from ever reaching a backend.
    ZQ_REQUIRE(InfoFrameIdInRange(id));
    ZQ_REQUIRE(channel && packet);
    return channel->GetHDMIInfoFramePacket(id, packet);
}

ZQ_RESULT ZQSetVideoInputAspectRatio(HZQCHANNEL channel, int32_t x, int32_t y) {
    ZQ_REQUIRE(channel);
    return channel->SetVideoInputAspectRatio(x, y);
}

ZQ_RESULT ZQGetVideoInputAspectRatio(HZQCHANNEL channel, int32_t* x, int32_t* y) {
    ZQ_REQUIRE(channel && x && y);
    return channel->GetVideoInputAspectRatio(x, y);
}

// Unlike the info frame id, the format is not range-checked at this level; the quantization range
// and LED mode setters also pass their value on unchanged.
ZQ_RESULT ZQSetVideoInputColorFormat(HZQCHANNEL channel, ZQCAP_VIDEO_COLOR_FORMAT format) {
    ZQ_REQUIRE(channel);
    return channel->SetVideoInputColorFormat(format);
}

ZQ_RESULT ZQGetVideoInputColorFormat(HZQCHANNEL channel, ZQCAP_VIDEO_COLOR_FORMAT* format) {
    ZQ_REQUIRE(channel && format);
    return channel->GetVideoInputColorFormat(format);
}

ZQ_RESULT ZQSetVideoInputQuantizationRange(HZQCHANNEL channel, ZQCAP_VIDEO_QUANTIZATION_RANGE range) {
    ZQ_REQUIRE(channel);
    return channel->SetVideoInputQuantizationRange(range);
}

ZQ_RESULT ZQGetVideoInputQuantizationRange(HZQCHANNEL channel, ZQCAP_VIDEO_QUANTIZATION_RANGE* range) {
    ZQ_REQUIRE(channel && range);
    return channel->GetVideoInputQuantizationRange(range);
}

ZQ_RESULT ZQSetLEDMode(HZQCHANNEL channel, uint32_t mode) {
    ZQ_REQUIRE(channel);
    return channel->SetLEDMode(mode);
}

ZQ_RESULT ZQGetFirmwareStorageInfo(HZQCHANNEL channel, ZQCAP_FIRMWARE_STORAGE* info) {
    ZQ_REQUIRE(channel && info);
    return channel->GetFirmwareStorageInfo(info);
}

ZQ_RESULT ZQEraseFirmwareData(HZQCHANNEL channel, uint32_t address, uint32_t size) {
    ZQ_REQUIRE(channel);
    return channel->EraseFirmwareData(address, size);
}

ZQ_RESULT ZQReadFirmwareData(HZQCHANNEL channel, uint32_t address, uint8_t* buffer, uint32_t size, uint32_t* read) {
    // The read pointer is required even if the caller has no use for the value.
    ZQ_REQUIRE(channel && buffer && read);
    return channel->ReadFirmwareData(address, buffer, size, read);
}

ZQ_RESULT ZQWriteFirmwareData(HZQCHANNEL channel, uint32_t address, uint8_t* buffer, uint32_t size) {
    ZQ_REQUIRE(channel && buffer);
    return channel->WriteFirmwareData(address, buffer, size);
}

ZQ_RESULT ZQCaptureSetSDIANCType(HZQCHANNEL channel, uint8_t type1, uint8_t type2, uint8_t type3, uint8_t type4,
                                 uint8_t type5) {
    ZQ_REQUIRE(channel);
    // Filled by position, so the parameters must stay in the record's member order. The record
    // lives only until this call returns: a device that needs the types later has to copy them.
    ZQCAP_SDI_ANC_TYPE type = {type1, type2, type3, type4, type5};
    return channel->SetSDIANCType(&type);
}

ZQ_RESULT ZQCaptureGetSDIANCPacket(HZQCHANNEL channel, ZQCAP_SDI_ANC_PACKET* packet) {
    ZQ_REQUIRE(channel && packet);
    return channel->GetSDIANCPacket(packet);
}

#undef ZQ_REQUIRE

// The handle is not checked either, so even a null one gets 0. The out-pointers are not written,
// and the caller's variables keep whatever they held.
ZQ_RESULT ZQGetVideoProcParamRange(HZQCHANNEL, int32_t, int32_t*, int32_t*, int32_t*, int32_t*) {
    return ZQ_RESULT_OK;
}

ZQ_RESULT ZQGetVideoProcParam(HZQCHANNEL, int32_t, int32_t*) { return ZQ_RESULT_OK; }

// The value is not stored, so a later ZQGetVideoProcParam does not return it.
ZQ_RESULT ZQSetVideoProcParam(HZQCHANNEL, int32_t, int32_t) { return ZQ_RESULT_OK; }

}  // extern "C"
