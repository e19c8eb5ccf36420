// The PCIe channel's settings and device data: nearly every operation is one
// driver call; the array, EDID, InfoFrame, image and upload operations build
// a request of their own.

#include "ZQDriverCalls.h"
#include "ZQDriverRequests.h"

using namespace zq::pcie;

namespace {

// Ids count from 0, so the last valid one is the count less one. The bound is unsigned to match
// the cast in GetHDMIInfoFramePacket.
constexpr uint32_t kMaxInfoFrameId = ZQCAP_HDMI_INFOFRAME_ID_COUNT - 1;

// Input source arrays: the caller's count is the array's capacity; a reply
// that does not fit leaves the count as it was and fails. The array's address
// goes to the driver as given; the driver refuses an address it cannot write.
template <uint32_t Code>
ZQ_RESULT GetSourceArray(ZQ_DRIVER_CONNECTION connection, uint32_t* array, uint32_t* count) {
    // Only the count is tested here, because it is dereferenced on the next line; the array
    // pointer is merely turned into a number.
    if (count == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // The count field works both ways: capacity on the way in, number of entries on the way out.
    ArrayRequest request{*count, AddressOf(array)};
    const ZQ_RESULT result = Exchange<Code>(connection, request);
    if (result != ZQ_RESULT_OK) return result;
    // With a capacity of 4, a reply of 3 sets *count to 3, while a reply of 6 returns an error and
    // leaves *count at 4. The request holds its own copy, which is why the capacity is still there
    // to compare.
    if (request.count > *count) return ZQ_RESULT_ERROR;
    *count = request.count;
    return ZQ_RESULT_OK;
}

// Array reads whose count comes back as the driver reports it.
template <uint32_t Code, typename Element>
ZQ_RESULT GetArray(ZQ_DRIVER_CONNECTION connection, Element* array, uint32_t* count) {
    // Both pointers are refused before the driver is called, unlike GetSourceArray, which leaves
    // the array to the driver.
    if (array == nullptr || count == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    ArrayRequest request{*count, AddressOf(array)};
    const ZQ_RESULT result = Exchange<Code>(connection, request);
    // No comparison with the capacity takes place: given room for 4 and a reply of 6, *count
    // becomes 6 with ZQ_RESULT_OK. Callers should keep their own capacity and compare before
    // walking the array.
    if (result == ZQ_RESULT_OK) *count = request.count;
    return result;
}

// The request carries an address and a count but no element size, so the request code alone tells
// the driver what the elements are. Code and Element must therefore be paired correctly by the
// caller.
template <uint32_t Code, typename Element>
ZQ_RESULT SetArray(ZQ_DRIVER_CONNECTION connection, const Element* array, uint32_t count) {
    if (array == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // The elements are not copied into the request, so the array has to stay valid until the call
    // returns. A count of 0 is still sent.
    return Send<Code>(connection, ArrayRequest{count, AddressOf(array)});
}

// Shared by OpenImage and CloseImage, which differ only in the request code. An image of 0 is
// taken as no image and never reaches the driver.
template <uint32_t Code>
ZQ_RESULT ImageReference(ZQ_DRIVER_CONNECTION connection, uint64_t image, long* reply) {
    if (image == 0 || reply == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    ImageReferenceRequest request{image, 0};
    const ZQ_RESULT result = Exchange<Code>(connection, request);
    // The reply is written only on success, so a failed call leaves the caller's variable alone.
    if (result == ZQ_RESULT_OK) *reply = request.reply;
    return result;
}

// The request's field order differs from the argument order.
UploadImageRequest BuildUploadRequest(AddressKind kind, uint64_t image, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
                                      ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
                                      ZQCAP_VIDEO_SATURATION_RANGE saturationRange, uint16_t value1, uint16_t value2,
                                      uint16_t value3, uint16_t value4, uint64_t buffer, uint32_t bufferSize,
                                      uint32_t stride, uint16_t value5, uint16_t value6, char flag1, char flag2,
                                      char flag3) {
    // Declared without an initializer, so a field added to the request also needs an assignment
    // below.
    UploadImageRequest request;
    request.image = image;
    request.colorFormat = colorFormat;
    // The six values share one type, as do the three flags, so the compiler cannot catch a swap.
    // Match them by name when changing this list or a call to it.
    request.value1 = value1;
    request.value2 = value2;
    request.value3 = value3;
    request.value4 = value4;
    request.quantizationRange = quantizationRange;
    request.saturationRange = saturationRange;
    // Tells the driver how to read bufferAddress, which is a plain 64-bit number for both kinds.
    request.addressKind = kind;
    request.bufferAddress = buffer;
    request.bufferSize = bufferSize;
    request.stride = stride;
    request.value5 = value5;
    request.value6 = value6;
    // The cast keeps the bits and does not reduce the flag to 0 or 1: a char of -1 is sent as 255.
    request.flag1 = static_cast<uint8_t>(flag1);
    request.flag2 = static_cast<uint8_t>(flag2);
    request.flag3 = static_cast<uint8_t>(flag3);
    return request;
}

}  // namespace

// ---- capabilities and input selection ------------------------------------

ZQ_RESULT CZQCaptureBase::GetVideoCaps(ZQCAP_VIDEO_CAPS* caps) {
    return Fill<kCodeGetVideoCaps>(OpenConnection(), caps);
}
ZQ_RESULT CZQCaptureBase::GetAudioCaps(ZQCAP_AUDIO_CAPS* caps) {
    return Fill<kCodeGetAudioCaps>(OpenConnection(), caps);
}

// Gives the capacity to allocate before calling GetVideoInputSourceArray. Should the number of
// sources grow between the two calls, the array call fails and does not cut the list short.
ZQ_RESULT CZQCaptureBase::GetVideoInputSourceCount(uint32_t* count) {
    return Fill<kCodeGetVideoInputSourceCount>(OpenConnection(), count);
}

ZQ_RESULT CZQCaptureBase::GetVideoInputSourceArray(uint32_t* array, uint32_t* count) {
    // On entry *count must hold the number of uint32_t entries the array has room for, not its
    // size in bytes.
    return GetSourceArray<kCodeGetVideoInputSourceArray>(OpenConnection(), array, count);
}

ZQ_RESULT CZQCaptureBase::GetAudioInputSourceCount(uint32_t* count) {
    return Fill<kCodeGetAudioInputSourceCount>(OpenConnection(), count);
}

// Follows the same capacity rule as the video array, so *count has to be set before each call,
// also when the variable is reused: a successful call may have lowered it.
ZQ_RESULT CZQCaptureBase::GetAudioInputSourceArray(uint32_t* array, uint32_t* count) {
    return GetSourceArray<kCodeGetAudioInputSourceArray>(OpenConnection(), array, count);
}

ZQ_RESULT CZQCaptureBase::GetInputSourceScan(char* scan) {
    return Fill<kCodeGetInputSourceScan>(OpenConnection(), scan);
}
ZQ_RESULT CZQCaptureBase::SetInputSourceScan(char scan) {
    return Send<kCodeSetInputSourceScan>(OpenConnection(), scan);
}
ZQ_RESULT CZQCaptureBase::GetInputSourceScanState(char*) { return ZQ_RESULT_OK; }
ZQ_RESULT CZQCaptureBase::GetAVInputSourceLink(char* link) {
    return Fill<kCodeGetAVInputSourceLink>(OpenConnection(), link);
}
ZQ_RESULT CZQCaptureBase::SetAVInputSourceLink(char link) {
    return Send<kCodeSetAVInputSourceLink>(OpenConnection(), link);
}

ZQ_RESULT CZQCaptureBase::GetVideoInputSource(uint32_t* source) {
    return Fill<kCodeGetVideoInputSource>(OpenConnection(), source);
}

ZQ_RESULT CZQCaptureBase::SetVideoInputSource(uint32_t source) {
    // The source number goes on unchecked. Values to use here are those listed by
    // GetVideoInputSourceArray.
    return Send<kCodeSetVideoInputSource>(OpenConnection(), source);
}

ZQ_RESULT CZQCaptureBase::GetAudioInputSource(uint32_t* source) {
    return Fill<kCodeGetAudioInputSource>(OpenConnection(), source);
}

ZQ_RESULT CZQCaptureBase::SetAudioInputSource(uint32_t source) {
    return Send<kCodeSetAudioInputSource>(OpenConnection(), source);
}

// ---- EDID: the request counts bytes in 32 bits -----------------------------

ZQ_RESULT CZQCaptureBase::SetEDID(uint8_t* data, uint64_t size) {
    // The size is narrowed to 32 bits, so it must be below 2^32. Elements are single bytes, which
    // makes the count a byte count: a 256-byte EDID is sent as 256.
    return SetArray<kCodeSetEDID>(OpenConnection(), data, static_cast<uint32_t>(size));
}

ZQ_RESULT CZQCaptureBase::GetEDID(uint8_t* data, uint64_t* size) {
    // Written out in full because GetArray takes a 32-bit count pointer and *size is 64 bits wide.
    if (data == nullptr || size == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // On entry *size is the capacity of the buffer. With 512 given and 256 reported, *size ends as
    // 256; after a failure it is still 512.
    ArrayRequest request{static_cast<uint32_t>(*size), AddressOf(data)};
    const ZQ_RESULT result = Exchange<kCodeGetEDID>(OpenConnection(), request);
    // Unsigned: a reply count with the top bit set must not widen to 2^64 - 1.
    if (result == ZQ_RESULT_OK) *size = request.count;
    return result;
}

// ---- status and InfoFrames --------------------------------------------------

ZQ_RESULT CZQCaptureBase::GetInputSpecificStatus(ZQCAP_INPUT_SPECIFIC_STATUS* status) {
    // Nothing is kept in this class between calls, so separate status calls are separate snapshots
    // and may not describe the same moment.
    return Fill<kCodeGetInputSpecificStatus>(OpenConnection(), status);
}

ZQ_RESULT CZQCaptureBase::GetVideoSignalStatus(ZQCAP_VIDEO_SIGNAL_STATUS* status) {
    return Fill<kCodeGetVideoSignalStatus>(OpenConnection(), status);
}

ZQ_RESULT CZQCaptureBase::GetAudioSignalStatus(ZQCAP_AUDIO_SIGNAL_STATUS* status) {
    return Fill<kCodeGetAudioSignalStatus>(OpenConnection(), status);
}

ZQ_RESULT CZQCaptureBase::GetHDMIInfoFrameValidFlags(uint32_t* flags) {
    return Fill<kCodeGetHDMIInfoFrameValidFlags>(OpenConnection(), flags);
}

ZQ_RESULT CZQCaptureBase::GetHDMIInfoFramePacket(ZQCAP_HDMI_INFOFRAME_ID id, HDMI_INFOFRAME_PACKET* packet) {
    // The cast folds two tests into one: a negative id such as -1 becomes 4294967295 and fails the
    // upper bound.
    if (static_cast<uint32_t>(id) > kMaxInfoFrameId || packet == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // Id and packet travel in one block, so a local request is needed. Clearing it keeps stray
    // stack contents out of the packet part sent to the driver.
    InfoFrameRequest request{};
    request.id = static_cast<uint32_t>(id);
    const ZQ_RESULT result = Exchange<kCodeGetHDMIInfoFramePacket>(OpenConnection(), request);
    // The caller's packet is replaced as a whole or, on failure, not touched.
    if (result == ZQ_RESULT_OK) *packet = request.packet;
    return result;
}

// ---- input aspect ratio, color format, quantization ----------------------

ZQ_RESULT CZQCaptureBase::SetVideoInputAspectRatio(int32_t x, int32_t y) {
    // Both numbers go in a single request, so 16 and 9 arrive together and no call ever sets half
    // a ratio. Zero or negative values are not stopped here.
    return Send<kCodeSetVideoInputAspectRatio>(OpenConnection(), AspectRatioPayload{x, y});
}

ZQ_RESULT CZQCaptureBase::GetVideoInputAspectRatio(int32_t* x, int32_t* y) {
    // Both pointers are required, even when the caller wants only one of the numbers.
    if (x == nullptr || y == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    AspectRatioPayload reply{0, 0};
    const ZQ_RESULT result = Exchange<kCodeGetVideoInputAspectRatio>(OpenConnection(), reply);
    // Testing the result first means x and y change together or not at all, and the initial zeros
    // are not mistaken for a ratio.
    if (result == ZQ_RESULT_OK) {
        *x = reply.x;
        *y = reply.y;
    }
    return result;
}

ZQ_RESULT CZQCaptureBase::SetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT format) {
    return Send<kCodeSetVideoInputColorFormat>(OpenConnection(), format);
}

ZQ_RESULT CZQCaptureBase::GetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT* format) {
    return Fill<kCodeGetVideoInputColorFormat>(OpenConnection(), format);
}

ZQ_RESULT CZQCaptureBase::SetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE range) {
    return Send<kCodeSetVideoInputQuantizationRange>(OpenConnection(), range);
}

ZQ_RESULT CZQCaptureBase::GetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE* range) {
    return Fill<kCodeGetVideoInputQuantizationRange>(OpenConnection(), range);
}

// ---- LED, firmware, SDI ancillary data --------------------------------------

ZQ_RESULT CZQCaptureBase::SetLEDMode(uint32_t mode) { return Send<kCodeSetLEDMode>(OpenConnection(), mode); }

ZQ_RESULT CZQCaptureBase::GetFirmwareStorageInfo(ZQCAP_FIRMWARE_STORAGE* info) {
    return Fill<kCodeGetFirmwareStorageInfo>(OpenConnection(), info);
}

// Address and size are passed on as given, with no alignment or bounds test at this level; the
// caller must choose a range that fits the storage.
ZQ_RESULT CZQCaptureBase::EraseFirmwareData(uint32_t address, uint32_t size) {
    return Send<kCodeEraseFirmwareData>(OpenConnection(), FirmwareEraseRequest{address, size});
}

ZQ_RESULT CZQCaptureBase::ReadFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size, uint32_t* read) {
    if (buffer == nullptr || read == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // The size field is the number of bytes wanted going in and the number delivered coming out.
    FirmwareDataRequest request{address, size, AddressOf(buffer)};
    const ZQ_RESULT result = Exchange<kCodeReadFirmwareData>(OpenConnection(), request);
    // May be less than was asked for: a request for 4096 answered with 1024 sets *read to 1024, so
    // a loop should advance by *read and not by size. After a failure *read keeps its old value.
    if (result == ZQ_RESULT_OK) *read = request.size;
    return result;
}

// The buffer is the source here, although its pointer is not const. No byte count comes back, so
// the result is the only sign of how the write went.
ZQ_RESULT CZQCaptureBase::WriteFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size) {
    if (buffer == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeWriteFirmwareData>(OpenConnection(), FirmwareDataRequest{address, size, AddressOf(buffer)});
}

// The record is input even though it is passed by pointer, hence SendRecord where most setters
// hand a value to Send.
ZQ_RESULT CZQCaptureBase::SetSDIANCType(ZQCAP_SDI_ANC_TYPE* type) {
    return SendRecord<kCodeSetSDIANCType>(OpenConnection(), type);
}

ZQ_RESULT CZQCaptureBase::GetSDIANCPacket(ZQCAP_SDI_ANC_PACKET* packet) {
    return Fill<kCodeGetSDIANCPacket>(OpenConnection(), packet);
}

// ---- temperature, reconfiguration, streams -----------------------------------

ZQ_RESULT CZQCaptureBase::GetTemperature(uint32_t* temperature) {
    return Fill<kCodeGetTemperature>(OpenConnection(), temperature);
}

ZQ_RESULT CZQCaptureBase::SetPostReconfig(uint32_t value) {
    return Send<kCodeSetPostReconfig>(OpenConnection(), value);
}
ZQ_RESULT CZQCaptureBase::GetStreamCount(int32_t*) { return ZQ_RESULT_OK; }
ZQ_RESULT CZQCaptureBase::SetCtrlStreamID(int32_t) { return ZQ_RESULT_OK; }

// ---- picture controls and presets -------------------------------------------

ZQ_RESULT CZQCaptureBase::GetVideoBrightness(int32_t* value) {
    return Fill<kCodeGetVideoBrightness>(OpenConnection(), value);
}
// The value is signed and goes on without a range test or clamping, as in the other three picture
// controls.
ZQ_RESULT CZQCaptureBase::SetVideoBrightness(int32_t value) {
    return Send<kCodeSetVideoBrightness>(OpenConnection(), value);
}
ZQ_RESULT CZQCaptureBase::GetVideoContrast(int32_t* value) {
    return Fill<kCodeGetVideoContrast>(OpenConnection(), value);
}
ZQ_RESULT CZQCaptureBase::SetVideoContrast(int32_t value) {
    return Send<kCodeSetVideoContrast>(OpenConnection(), value);
}
ZQ_RESULT CZQCaptureBase::GetVideoHue(int32_t* value) { return Fill<kCodeGetVideoHue>(OpenConnection(), value); }
ZQ_RESULT CZQCaptureBase::SetVideoHue(int32_t value) { return Send<kCodeSetVideoHue>(OpenConnection(), value); }
ZQ_RESULT CZQCaptureBase::GetVideoSaturation(int32_t* value) {
    return Fill<kCodeGetVideoSaturation>(OpenConnection(), value);
}
ZQ_RESULT CZQCaptureBase::SetVideoSaturation(int32_t value) {
    return Send<kCodeSetVideoSaturation>(OpenConnection(), value);
}
// Carries no payload: what gets saved is the state the driver holds, since this class keeps no
// copy of the settings.
ZQ_RESULT CZQCaptureBase::SaveSettingsAsPreset() { return Command<kCodeSaveSettingsAsPreset>(OpenConnection()); }
// Settings a caller read before this call may no longer hold afterwards and should be read again.
ZQ_RESULT CZQCaptureBase::ReloadPreset() { return Command<kCodeReloadPreset>(OpenConnection()); }

// ---- alignment and sampling phase --------------------------------------------

ZQ_RESULT CZQCaptureBase::GetVideoAutoHAlign(char* align) {
    // Goes through FillUnchecked where most getters use Fill, and the pointer is not tested here
    // either. Pass real storage.
    return FillUnchecked<kCodeGetVideoAutoHAlign>(OpenConnection(), align);
}

ZQ_RESULT CZQCaptureBase::SetVideoAutoHAlign(char align) {
    return Send<kCodeSetVideoAutoHAlign>(OpenConnection(), align);
}

ZQ_RESULT CZQCaptureBase::GetVideoSamplingPhase(uint8_t* phase) {
    return Fill<kCodeGetVideoSamplingPhase>(OpenConnection(), phase);
}

ZQ_RESULT CZQCaptureBase::SetVideoSamplingPhase(uint8_t phase) {
    return Send<kCodeSetVideoSamplingPhase>(OpenConnection(), phase);
}

ZQ_RESULT CZQCaptureBase::GetVideoSamplingPhaseAutoAdjust(char* adjust) {
    return FillUnchecked<kCodeGetVideoSamplingPhaseAutoAdjust>(OpenConnection(), adjust);
}

ZQ_RESULT CZQCaptureBase::SetVideoSamplingPhaseAutoAdjust(char adjust) {
    return Send<kCodeSetVideoSamplingPhaseAutoAdjust>(OpenConnection(), adjust);
}

// ---- timings and custom resolutions ------------------------------------------

ZQ_RESULT CZQCaptureBase::SetVideoTiming(ZQCAP_VIDEO_TIMING timing) {
    return Send<kCodeSetVideoTiming>(OpenConnection(), timing);
}

ZQ_RESULT CZQCaptureBase::GetVideoPreferredTimingArray(ZQCAP_VIDEO_TIMING* timings, long* count) {
    // Done by hand because the count is a long, which GetArray cannot take. On entry it is the
    // capacity in timings, not bytes.
    if (timings == nullptr || count == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // This request's count is signed; the reply is passed back without a
    // comparison with the capacity.
    ArrayRequest request{static_cast<uint32_t>(static_cast<int32_t>(*count)), AddressOf(timings)};
    const ZQ_RESULT result = Exchange<kCodeGetVideoPreferredTimingArray>(OpenConnection(), request);
    // Going through int32_t keeps the sign where long has 64 bits: a reply of 0xFFFFFFFF becomes
    // -1, not 4294967295. GetEDID widens the same field as unsigned.
    if (result == ZQ_RESULT_OK) *count = static_cast<int32_t>(request.count);
    return result;
}

ZQ_RESULT CZQCaptureBase::SetCustomVideoTiming(ZQCAP_VIDEO_CUSTOM_TIMING timing) {
    return Send<kCodeSetCustomVideoTiming>(OpenConnection(), timing);
}

ZQ_RESULT CZQCaptureBase::GetCustomVideoTimingsCount(uint32_t* count) {
    // Ask for this first to size the array for GetCustomVideoTimingsArray. The pointer is not
    // tested in this method.
    return FillUnchecked<kCodeGetCustomVideoTimingsCount>(OpenConnection(), count);
}

ZQ_RESULT CZQCaptureBase::GetCustomVideoTimingsArray(ZQCAP_VIDEO_CUSTOM_TIMING* timings, uint32_t* count) {
    // The count comes back without a capacity check, so it can exceed the room the caller gave.
    return GetArray<kCodeGetCustomVideoTimingsArray>(OpenConnection(), timings, count);
}

ZQ_RESULT CZQCaptureBase::SetCustomVideoTimingsArray(ZQCAP_VIDEO_CUSTOM_TIMING* timings, uint32_t count) {
    // The count is in timings: three of them are sent as 3, whatever the size of the structure.
    return SetArray<kCodeSetCustomVideoTimingsArray>(OpenConnection(), timings, count);
}

ZQ_RESULT CZQCaptureBase::GetCustomVideoResolutionsCount(uint32_t* count) {
    return FillUnchecked<kCodeGetCustomVideoResolutionsCount>(OpenConnection(), count);
}

ZQ_RESULT CZQCaptureBase::GetCustomVideoResolutionsArray(ZQCAP_SIZE* sizes, uint32_t* count) {
    // Here *count is a number of ZQCAP_SIZE entries in both directions, and it is left unchanged
    // when the call fails.
    return GetArray<kCodeGetCustomVideoResolutionsArray>(OpenConnection(), sizes, count);
}

ZQ_RESULT CZQCaptureBase::SetCustomVideoResolutionsArray(ZQCAP_SIZE* sizes, uint32_t count) {
    // The address of the caller's array is sent, not a copy, so the sizes must not be freed or
    // changed by another thread during the call.
    return SetArray<kCodeSetCustomVideoResolutionsArray>(OpenConnection(), sizes, count);
}

// ---- on-screen display and images ----------------------------------------------

ZQ_RESULT CZQCaptureBase::GetVideoOSDSettings(ZQCAP_VIDEO_OSD_SETTINGS* settings) {
    return Fill<kCodeGetVideoOSDSettings>(OpenConnection(), settings);
}

ZQ_RESULT CZQCaptureBase::SetVideoOSDSettings(ZQCAP_VIDEO_OSD_SETTINGS settings) {
    // The whole record is sent, not a difference. To change one field, start from what
    // GetVideoOSDSettings returns, or the other fields go out with whatever the caller left in
    // them.
    return Send<kCodeSetVideoOSDSettings>(OpenConnection(), settings);
}

ZQ_RESULT CZQCaptureBase::GetVideoOSDImage(ZQCAP_VIDEO_OSD_IMAGE* image) {
    return Fill<kCodeGetVideoOSDImage>(OpenConnection(), image);
}

ZQ_RESULT CZQCaptureBase::SetVideoOSDImage(ZQCAP_VIDEO_OSD_IMAGE image) {
    // Also sends a complete record, so fill in all of it, for instance from GetVideoOSDImage.
    return Send<kCodeSetVideoOSDImage>(OpenConnection(), image);
}

uint64_t CZQCaptureBase::CreateImage(int32_t, int32_t) { return 0; }

ZQ_RESULT CZQCaptureBase::OpenImage(uint64_t image, long* reply) {
    return ImageReference<kCodeOpenImage>(OpenConnection(), image, reply);
}

ZQ_RESULT CZQCaptureBase::CloseImage(uint64_t image, long* reply) {
    // A reply pointer is required for closing too; passing null returns ZQ_RESULT_BAD_ARGUMENT and
    // the close request is not sent.
    return ImageReference<kCodeCloseImage>(OpenConnection(), image, reply);
}

ZQ_RESULT CZQCaptureBase::UploadImageFromVirtualAddress(uint64_t image, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
                                                        ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
                                                        ZQCAP_VIDEO_SATURATION_RANGE saturationRange, uint16_t value1,
                                                        uint16_t value2, uint16_t value3, uint16_t value4,
                                                        uint64_t buffer, uint32_t bufferSize, uint32_t stride,
                                                        uint16_t value5, uint16_t value6, char flag1, char flag2,
                                                        char flag3) {
    // Both upload methods send this same request code and differ only in the address kind. The
    // request holds the buffer's address and not its pixels, so the buffer must stay valid during
    // the call. Neither the image nor the address is tested for 0 here.
    return Send<kCodeUploadImage>(
        OpenConnection(),
        BuildUploadRequest(kVirtualAddress, image, colorFormat, quantizationRange, saturationRange, value1, value2,
                           value3, value4, buffer, bufferSize, stride, value5, value6, flag1, flag2, flag3));
}

ZQ_RESULT CZQCaptureBase::UploadImageFromPhysicalAddress(uint64_t image, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
                                                         ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
                                                         ZQCAP_VIDEO_SATURATION_RANGE saturationRange, uint16_t value1,
                                                         uint16_t value2, uint16_t value3, uint16_t value4,
                                                         LARGE_INTEGER buffer, uint32_t bufferSize, uint32_t stride,
                                                         uint16_t value5, uint16_t value6, char flag1, char flag2,
                                                         char flag3) {
    // The address comes as a LARGE_INTEGER and is cast to the unsigned 64-bit field, which keeps
    // its bits. It must be a physical address: a pointer value passed here would be labelled with
    // the wrong kind.
    return Send<kCodeUploadImage>(
        OpenConnection(), BuildUploadRequest(kPhysicalAddress, image, colorFormat, quantizationRange, saturationRange,
                                             value1, value2, value3, value4, static_cast<uint64_t>(buffer), bufferSize,
                                             stride, value5, value6, flag1, flag2, flag3));
}

// ---- Sudra capture ---------------------------------------------------------------

ZQ_RESULT CZQCaptureBase::StartVideoSudra(ZQCAP_VIDEO_SUDRA_OPEN* open) {
    // No handle comes back from starting. The later Sudra calls are tied to this one only by the
    // connection they share.
    return SendRecord<kCodeStartVideoSudra>(OpenConnection(), open);
}

ZQ_RESULT CZQCaptureBase::SetVideoSudraSettings(ZQCAP_VIDEO_SUDRA_SETTINGS* settings) {
    return SendRecord<kCodeSetVideoSudraSettings>(OpenConnection(), settings);
}

ZQ_RESULT CZQCaptureBase::CaptureSetVideoSudraFrame(ZQCAP_VIDEO_SUDRA_FRAME* frame) {
    // Passes one frame record per call; nothing is queued or counted in this class.
    return SendRecord<kCodeCaptureSetVideoSudraFrame>(OpenConnection(), frame);
}

ZQ_RESULT CZQCaptureBase::GetVideoSudraStatus(ZQCAP_VIDEO_SUDRA_STATUS* status) {
    return Fill<kCodeGetVideoSudraStatus>(OpenConnection(), status);
}

// Takes no argument, so the connection alone decides which capture the request applies to.
ZQ_RESULT CZQCaptureBase::StopVideoSudra() { return Command<kCodeStopVideoSudra>(OpenConnection()); }
