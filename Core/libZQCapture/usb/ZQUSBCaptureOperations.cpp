// The USB channel's settings, status, firmware storage and device-option
// operations: one report each (two for an erase), by the result rule.
#include <algorithm>
#include <cstring>

#include "ZQUSBCaptureBase.h"
#include "ZQUSBInternal.h"

namespace {

using namespace zq::usb;

// The single payload byte of kReportOptions, which selects what the device does with its options.
enum OptionsCommand : uint8_t { kOptionsReset = 0, kOptionsLoad = 1, kOptionsSave = 2 };

// One count byte plus sixteen 32-bit values: 1 + 16 * 4 = 65.
constexpr uint32_t kSourceArrayPayload = 65;
constexpr uint32_t kMaxSourcesOnWire = 16;
// The last field starts at offset 40 and takes four bytes, which makes 44.
constexpr uint32_t kProcessSettingsPayload = 44;
constexpr uint8_t kMaxSamplingPhase = 63;
constexpr uint8_t kAutoSamplingPhase = 255;

// A plain get: the record travels as it is; a null record is refused.
template <typename Record>
ZQ_RESULT GetRecord(CZQUSBCaptureBase& channel, uint8_t report, Record* record) {
    // The length is the size of the record type, so the type's memory layout is the wire layout
    // and changing a field changes the report. For the char and int8_t callers this is a one-byte
    // report. The transfer works on the caller's memory directly, with no local copy as in GetU32.
    if (record == nullptr) return ZQ_RESULT_ERROR;
    return channel.USBChannelGetData(report, record, sizeof(Record));
}

template <typename Record>
ZQ_RESULT SetRecord(CZQUSBCaptureBase& channel, uint8_t report, const Record* record) {
    // The whole record is sent, including any array entries the caller left unused, so the caller
    // should initialise all of it.
    if (record == nullptr) return ZQ_RESULT_ERROR;
    return channel.USBChannelSetData(report, record, sizeof(Record));
}

ZQ_RESULT GetU32(CZQUSBCaptureBase& channel, uint8_t report, uint32_t* value) {
    if (value == nullptr) return ZQ_RESULT_ERROR;
    // Reading into a byte array and decoding it keeps the result independent of the host's byte
    // order, and leaves the caller's value alone on failure. The bytes 78 56 34 12 become
    // 0x12345678.
    uint8_t payload[4];
    const ZQ_RESULT result = channel.USBChannelGetData(report, payload, sizeof(payload));
    if (result == ZQ_RESULT_OK) *value = GetLE32(payload);
    return result;
}

ZQ_RESULT SetU32(CZQUSBCaptureBase& channel, uint8_t report, uint32_t value) {
    uint8_t payload[4];
    PutLE32(payload, value);
    return channel.USBChannelSetData(report, payload, sizeof(payload));
}

ZQ_RESULT GetI32(CZQUSBCaptureBase& channel, uint8_t report, int32_t* value) {
    if (value == nullptr) return ZQ_RESULT_ERROR;
    uint32_t raw = 0;
    const ZQ_RESULT result = GetU32(channel, report, &raw);
    // The bit pattern is kept, so 0xFFFFFFFF on the wire arrives as -1.
    if (result == ZQ_RESULT_OK) *value = static_cast<int32_t>(raw);
    return result;
}

// One-byte modes: stored zero-extended on success, untouched on failure.
template <typename Wide>
ZQ_RESULT GetByteMode(CZQUSBCaptureBase& channel, uint8_t report, Wide* mode) {
    if (mode == nullptr) return ZQ_RESULT_ERROR;
    // The byte is read into a local because a one-byte transfer straight into a wider mode
    // variable would leave its other bytes as they were.
    uint8_t byte = 0;
    const ZQ_RESULT result = channel.USBChannelGetData(report, &byte, 1);
    if (result == ZQ_RESULT_OK) *mode = static_cast<Wide>(byte);
    return result;
}

// Takes the byte by value, so constants and converted arguments can be sent without the caller
// providing storage for them.
ZQ_RESULT SetByte(CZQUSBCaptureBase& channel, uint8_t report, uint8_t byte) {
    return channel.USBChannelSetData(report, &byte, 1);
}

// Payload: byte 0 the device's source count, then up to sixteen 32-bit values.
// The list is cut to the caller's capacity.
ZQ_RESULT GetSourceArray(CZQUSBCaptureBase& channel, uint8_t report, uint32_t* array, uint32_t* count) {
    // The count is needed in both uses: it returns the number of sources when the array is null,
    // and otherwise gives the capacity on entry and the number stored on return. A failed transfer
    // changes neither the count nor the array.
    if (count == nullptr) return ZQ_RESULT_ERROR;
    uint8_t payload[kSourceArrayPayload];
    if (channel.USBChannelGetData(report, payload, sizeof(payload)) != ZQ_RESULT_OK) return ZQ_RESULT_ERROR;
    const uint32_t deviceCount = payload[0];
    // A null array asks only for the count, which is passed on as the device sent it, before the
    // limit of sixteen is applied. A caller can size its array from it and call again.
    if (array == nullptr) {
        *count = deviceCount;
        return ZQ_RESULT_OK;
    }
    // The smallest of the three bounds keeps both the writes and the payload reads in range. A
    // capacity of 4 with 6 sources stores 4. A capacity of 32 with a device count of 20 stores 16,
    // and the count is lowered to 16.
    const uint32_t n = std::min({*count, deviceCount, kMaxSourcesOnWire});
    if (n < *count) *count = n;
    // The values start after the count byte, so they are not aligned to four bytes and are decoded
    // byte by byte. The third one, i = 2, is at offset 9 and the last possible one at offset 61.
    for (uint32_t i = 0; i < n; ++i) array[i] = GetLE32(payload + 1 + 4 * i);
    return ZQ_RESULT_OK;
}

void EncodeProcessSettings(const ZQCAP_VIDEO_PROCESS_SETTINGS& s, uint8_t* p) {
    // No field covers bytes 21 to 23, so clearing the payload first keeps stack contents from
    // being sent to the device. The offsets here and in DecodeProcessSettings describe the same
    // layout and have to change together.
    std::memset(p, 0, kProcessSettingsPayload);
    PutLE32(p + 0, s.field1);
    // Only the low 16 bits of this field and the next three travel.
    PutLE16(p + 4, static_cast<uint16_t>(s.field2));
    PutLE16(p + 6, static_cast<uint16_t>(s.field3));
    PutLE16(p + 8, static_cast<uint16_t>(s.field4));
    PutLE16(p + 10, static_cast<uint16_t>(s.field5));
    PutLE32(p + 12, s.field6);
    PutLE32(p + 16, s.field7);
    p[20] = s.field8;
    // This field is copied as raw bytes with no byte-order conversion. It has the sixteen bytes
    // from 24 up to field10 at offset 40.
    std::memcpy(p + 24, s.field9, sizeof(s.field9));
    PutLE32(p + 40, s.field10);
}

// Reads each field from the offset EncodeProcessSettings writes it to and ignores the gap at bytes
// 21 to 23. The payload must hold all 44 bytes.
void DecodeProcessSettings(const uint8_t* p, ZQCAP_VIDEO_PROCESS_SETTINGS* s) {
    s->field1 = GetLE32(p + 0);
    s->field2 = GetLE16(p + 4);
    s->field3 = GetLE16(p + 6);
    s->field4 = GetLE16(p + 8);
    s->field5 = GetLE16(p + 10);
    s->field6 = GetLE32(p + 12);
    s->field7 = GetLE32(p + 16);
    s->field8 = p[20];
    std::memcpy(s->field9, p + 24, sizeof(s->field9));
    s->field10 = GetLE32(p + 40);
}

// Accepts 0 to 63 and the separate value 255; 64 to 254 are refused.
bool IsSamplingPhase(uint8_t phase) { return phase <= kMaxSamplingPhase || phase == kAutoSamplingPhase; }

}  // namespace

// ---- input sources ---------------------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetVideoInputSourceArray(uint32_t* array, uint32_t* count) {
    // The audio list differs only in its report id; both follow the count and capacity rules of
    // GetSourceArray.
    return GetSourceArray(*this, kReportVideoInputSources, array, count);
}

ZQ_RESULT CZQUSBCaptureBase::GetAudioInputSourceArray(uint32_t* array, uint32_t* count) {
    return GetSourceArray(*this, kReportAudioInputSources, array, count);
}

// The pointer type sets the report length: a char record makes this a one-byte read, matching the
// single byte that SetInputSourceScan writes to the same report.
ZQ_RESULT CZQUSBCaptureBase::GetInputSourceScan(char* scan) { return GetRecord(*this, kReportInputSourceScan, scan); }

ZQ_RESULT CZQUSBCaptureBase::SetInputSourceScan(char scan) {
    return SetByte(*this, kReportInputSourceScan, static_cast<uint8_t>(scan));
}

ZQ_RESULT CZQUSBCaptureBase::GetInputSourceScanState(char* state) {
    return GetRecord(*this, kReportInputSourceScanState, state);
}

ZQ_RESULT CZQUSBCaptureBase::GetAVInputSourceLink(char* link) {
    return GetRecord(*this, kReportAVInputSourceLink, link);
}

ZQ_RESULT CZQUSBCaptureBase::SetAVInputSourceLink(char link) {
    return SetByte(*this, kReportAVInputSourceLink, static_cast<uint8_t>(link));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoInputSource(uint32_t* source) {
    return GetU32(*this, kReportVideoInputSource, source);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoInputSource(uint32_t source) {
    return SetU32(*this, kReportVideoInputSource, source);
}

ZQ_RESULT CZQUSBCaptureBase::GetAudioInputSource(uint32_t* source) {
    return GetU32(*this, kReportAudioInputSource, source);
}

ZQ_RESULT CZQUSBCaptureBase::SetAudioInputSource(uint32_t source) {
    return SetU32(*this, kReportAudioInputSource, source);
}

// ---- EDID ------------------------------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::SetEDID(uint8_t* data, uint64_t size) {
    // Checked before narrowing: a 64-bit size must not wrap to a small length.
    if (data == nullptr || size > kZQUSBMaxPayload) return ZQ_RESULT_ERROR;
    // The limit checked above makes this cast lossless. A size of zero passes the check and goes
    // on to the transfer.
    return USBChannelSetData(kReportEDID, data, static_cast<uint32_t>(size));
}

ZQ_RESULT CZQUSBCaptureBase::GetEDID(uint8_t* data, uint64_t* size) {
    if (data == nullptr || size == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(kReportEDID, data, static_cast<uint32_t>(*size));
}

ZQ_RESULT CZQUSBCaptureBase::GetEDIDLoopThrough(uint8_t* data, uint32_t* size) {
    if (data == nullptr || size == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(kReportEDIDLoopThrough, data, *size);
}

// The mode is one byte on the wire although the caller's type may be wider, which is why this goes
// through GetByteMode and not GetRecord.
ZQ_RESULT CZQUSBCaptureBase::GetEDIDMode(ZQCAP_EDID_MODE* mode) { return GetByteMode(*this, kReportEDIDMode, mode); }

ZQ_RESULT CZQUSBCaptureBase::SetEDIDMode(ZQCAP_EDID_MODE mode) {
    return SetByte(*this, kReportEDIDMode, static_cast<uint8_t>(mode));
}

ZQ_RESULT CZQUSBCaptureBase::GetLoopThroughValid(int8_t* valid) {
    return GetRecord(*this, kReportLoopThroughValid, valid);
}

// ---- status ----------------------------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetInputSpecificStatus(ZQCAP_INPUT_SPECIFIC_STATUS* status) {
    return GetRecord(*this, kReportInputSpecificStatus, status);
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoSignalStatus(ZQCAP_VIDEO_SIGNAL_STATUS* status) {
    return GetRecord(*this, kReportVideoSignalStatus, status);
}

ZQ_RESULT CZQUSBCaptureBase::GetAudioSignalStatus(ZQCAP_AUDIO_SIGNAL_STATUS* status) {
    return GetRecord(*this, kReportAudioSignalStatus, status);
}

ZQ_RESULT CZQUSBCaptureBase::GetHDMIInfoFrameValidFlags(uint32_t* flags) {
    return GetU32(*this, kReportHDMIInfoFrameValidFlags, flags);
}

ZQ_RESULT CZQUSBCaptureBase::GetHDMIInfoFramePacket(ZQCAP_HDMI_INFOFRAME_ID id, HDMI_INFOFRAME_PACKET* packet) {
    // Outside the twelve slots, 0xA1 + id would address unrelated reports.
    if (id < 0 || id >= ZQCAP_HDMI_INFOFRAME_ID_COUNT) return ZQ_RESULT_ERROR;
    // Id 0 maps to report 0xA1 and id 11 to 0xAC, the last slot. The sum is an int, hence the cast
    // back to a report id.
    return GetRecord(*this, static_cast<uint8_t>(kReportHDMIInfoFramePacketFirst + id), packet);
}

ZQ_RESULT CZQUSBCaptureBase::SetNotifyEnable(ZQCAP_NOTIFY_ENABLE* enable) {
    return SetRecord(*this, kReportNotifyEnable, enable);
}

ZQ_RESULT CZQUSBCaptureBase::GetNotifyStatus(uint64_t* status) {
    // Reading this report acknowledges the notifications, so a null pointer has to be refused
    // before the transfer; otherwise they would be acknowledged with nobody having seen them. For
    // the same reason a caller should handle every bit of the value it gets, as a second read may
    // not show them again.
    if (status == nullptr) return ZQ_RESULT_ERROR;
    uint8_t payload[8];
    const ZQ_RESULT result = USBChannelGetData(kReportNotifyStatus, payload, sizeof(payload));
    if (result == ZQ_RESULT_OK) *status = zq::usb::GetLE64(payload);
    return result;
}

ZQ_RESULT CZQUSBCaptureBase::GetExtensionSupported(uint32_t* supported) {
    return GetU32(*this, kReportExtensionSupported, supported);
}

// ---- video input settings --------------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::SetVideoInputAspectRatio(int32_t x, int32_t y) {
    // Two 32-bit values, x first: 16 by 9 is sent as 10 00 00 00 09 00 00 00.
    uint8_t payload[8];
    PutLE32(payload, static_cast<uint32_t>(x));
    PutLE32(payload + 4, static_cast<uint32_t>(y));
    return USBChannelSetData(kReportVideoInputAspectRatio, payload, sizeof(payload));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoInputAspectRatio(int32_t* x, int32_t* y) {
    uint8_t payload[8];
    const ZQ_RESULT result = USBChannelGetData(kReportVideoInputAspectRatio, payload, sizeof(payload));
    // Unlike the other getters here, a failure stores 0 in the outputs instead of leaving them
    // alone. Either pointer may be null when only one value is wanted, and the report is still
    // read in full.
    const bool ok = result == ZQ_RESULT_OK;
    if (x != nullptr) *x = ok ? static_cast<int32_t>(GetLE32(payload)) : 0;
    if (y != nullptr) *y = ok ? static_cast<int32_t>(GetLE32(payload + 4)) : 0;
    return result;
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT format) {
    return SetU32(*this, kReportVideoInputColorFormat, static_cast<uint32_t>(format));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT* format) {
    // The pointer is handed on as an int32_t pointer, so this relies on the format type being a
    // plain 32-bit signed integer. A real enum type would not compile here.
    return GetI32(*this, kReportVideoInputColorFormat, format);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE range) {
    return SetU32(*this, kReportVideoInputQuantizationRange, static_cast<uint32_t>(range));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE* range) {
    return GetI32(*this, kReportVideoInputQuantizationRange, range);
}

ZQ_RESULT CZQUSBCaptureBase::SetLEDMode(uint32_t mode) { return SetU32(*this, kReportLEDMode, mode); }

// ---- capture format and output ---------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetVideoCaptureConnectionFormat(ZQCAP_VIDEO_CONNECTION_FORMAT* format) {
    return GetRecord(*this, kReportVideoCaptureConnectionFormat, format);
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoCaptureProcessSettings(ZQCAP_VIDEO_PROCESS_SETTINGS* settings) {
    // The settings are converted field by field through the 44-byte payload, not sent as a record,
    // so the padding and layout of the struct do not matter to the device. A failed read leaves
    // the settings unchanged.
    if (settings == nullptr) return ZQ_RESULT_ERROR;
    uint8_t payload[kProcessSettingsPayload];
    const ZQ_RESULT result = USBChannelGetData(kReportVideoCaptureProcessSettings, payload, sizeof(payload));
    if (result == ZQ_RESULT_OK) DecodeProcessSettings(payload, settings);
    return result;
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoCaptureProcessSettings(ZQCAP_VIDEO_PROCESS_SETTINGS* settings) {
    if (settings == nullptr) return ZQ_RESULT_ERROR;
    uint8_t payload[kProcessSettingsPayload];
    EncodeProcessSettings(*settings, payload);
    return USBChannelSetData(kReportVideoCaptureProcessSettings, payload, sizeof(payload));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoOutputFOURCC(ZQCAP_VIDEO_OUTPUT_FOURCC* fourcc) {
    return GetRecord(*this, kReportVideoOutputFOURCC, fourcc);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoOutputFOURCC(ZQCAP_VIDEO_OUTPUT_FOURCC* fourcc) {
    return SetRecord(*this, kReportVideoOutputFOURCC, fourcc);
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoOutputFrameSize(ZQCAP_VIDEO_OUTPUT_FRAME_SIZE* size) {
    return GetRecord(*this, kReportVideoOutputFrameSize, size);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoOutputFrameSize(ZQCAP_VIDEO_OUTPUT_FRAME_SIZE* size) {
    return SetRecord(*this, kReportVideoOutputFrameSize, size);
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoOutputFrameInterval(ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL* interval) {
    return GetRecord(*this, kReportVideoOutputFrameInterval, interval);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoOutputFrameInterval(ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL* interval) {
    return SetRecord(*this, kReportVideoOutputFrameInterval, interval);
}

// ---- analog sampling and timings -------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetVideoAutoHAlign(int8_t* align) {
    return GetRecord(*this, kReportVideoAutoHAlign, align);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoAutoHAlign(int8_t align) {
    return SetByte(*this, kReportVideoAutoHAlign, static_cast<uint8_t>(align));
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoSamplingPhase(uint8_t* phase) {
    return GetRecord(*this, kReportVideoSamplingPhase, phase);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoSamplingPhase(uint8_t* phase) {
    // The null test has to come first because the range check reads the value. A refused phase
    // never reaches the device.
    if (phase == nullptr || !IsSamplingPhase(*phase)) return ZQ_RESULT_ERROR;
    return SetByte(*this, kReportVideoSamplingPhase, *phase);
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoSamplingPhaseAutoAdjust(int8_t* adjust) {
    return GetRecord(*this, kReportVideoSamplingPhaseAutoAdjust, adjust);
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoSamplingPhaseAutoAdjust(int8_t* adjust) {
    // SetByte takes a value, so the pointer is read here and has to be checked first; the setters
    // built on SetRecord leave that check to it.
    if (adjust == nullptr) return ZQ_RESULT_ERROR;
    return SetByte(*this, kReportVideoSamplingPhaseAutoAdjust, static_cast<uint8_t>(*adjust));
}

ZQ_RESULT CZQUSBCaptureBase::SetVideoTiming(ZQCAP_VIDEO_TIMING* timing) {
    return SetRecord(*this, kReportVideoTiming, timing);
}

ZQ_RESULT CZQUSBCaptureBase::GetPreferredVideoTimings(ZQCAP_VIDEO_TIMING_ARRAY* timings) {
    return GetRecord(*this, kReportPreferredVideoTimings, timings);
}

// A single timing has its own report, separate from the one that carries the array in the two
// methods after next.
ZQ_RESULT CZQUSBCaptureBase::SetCustomVideoTiming(ZQCAP_VIDEO_CUSTOM_TIMING* timing) {
    return SetRecord(*this, kReportCustomVideoTiming, timing);
}

ZQ_RESULT CZQUSBCaptureBase::GetCustomVideoTimings(ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY* timings) {
    return GetRecord(*this, kReportCustomVideoTimings, timings);
}

// Sends the complete array record. To change one entry and keep the rest, read the array with
// GetCustomVideoTimings, edit it and send it back.
ZQ_RESULT CZQUSBCaptureBase::SetCustomVideoTimings(ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY* timings) {
    return SetRecord(*this, kReportCustomVideoTimings, timings);
}

ZQ_RESULT CZQUSBCaptureBase::GetCustomVideoResolutions(ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY* resolutions) {
    return GetRecord(*this, kReportCustomVideoResolutions, resolutions);
}

ZQ_RESULT CZQUSBCaptureBase::SetCustomVideoResolutions(ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY* resolutions) {
    return SetRecord(*this, kReportCustomVideoResolutions, resolutions);
}

// ---- device modes and options ----------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetStatusImageMode(ZQCAP_STATUS_IMAGE_MODE* mode) {
    return GetByteMode(*this, kReportStatusImageMode, mode);
}

ZQ_RESULT CZQUSBCaptureBase::SetStatusImageMode(ZQCAP_STATUS_IMAGE_MODE* mode) {
    if (mode == nullptr) return ZQ_RESULT_ERROR;
    // The mode is cut to its low byte, the same width GetStatusImageMode reads back.
    return SetByte(*this, kReportStatusImageMode, static_cast<uint8_t>(*mode));
}

ZQ_RESULT CZQUSBCaptureBase::GetDeviceNameMode(ZQCAP_DEVICE_NAME_MODE* mode) {
    return GetByteMode(*this, kReportDeviceNameMode, mode);
}

ZQ_RESULT CZQUSBCaptureBase::SetDeviceNameMode(ZQCAP_DEVICE_NAME_MODE* mode) {
    if (mode == nullptr) return ZQ_RESULT_ERROR;
    return SetByte(*this, kReportDeviceNameMode, static_cast<uint8_t>(*mode));
}

// Saving, loading and resetting share one report and differ only in the command byte: 2, 1 and 0.
// The options themselves are not part of the transfer.
ZQ_RESULT CZQUSBCaptureBase::SaveOptions() { return SetByte(*this, kReportOptions, kOptionsSave); }
ZQ_RESULT CZQUSBCaptureBase::LoadOptions() { return SetByte(*this, kReportOptions, kOptionsLoad); }
ZQ_RESULT CZQUSBCaptureBase::ResetOptions() { return SetByte(*this, kReportOptions, kOptionsReset); }

// ---- firmware storage ------------------------------------------------------

ZQ_RESULT CZQUSBCaptureBase::GetFirmwareStorageInfo(ZQCAP_FIRMWARE_STORAGE* info) {
    return GetRecord(*this, kReportFirmwareStorageInfo, info);
}

ZQ_RESULT CZQUSBCaptureBase::GetFirmwareReadAddress(uint32_t* address) {
    return GetU32(*this, kReportFirmwareReadAddress, address);
}

ZQ_RESULT CZQUSBCaptureBase::EraseFirmwareData(uint32_t address, uint32_t size) {
    if (!IsOpen()) return ZQ_RESULT_ERROR;
    uint8_t payload[8];
    // Address first, then size. Erasing 0x1000 bytes at 0x10000 sends 00 00 01 00 00 10 00 00.
    PutLE32(payload, address);
    PutLE32(payload + 4, size);
    // The wait makes sense only after the device has taken the erase command, so a failed command
    // returns at once.
    if (USBChannelSetData(kReportFirmwareErase, payload, sizeof(payload)) != ZQ_RESULT_OK) return ZQ_RESULT_ERROR;
    // The outcome of the wait is the outcome of the call. An error can therefore also mean that
    // the erase was accepted but the wait failed, and the range should not be assumed to be
    // intact.
    return WaitForWIP();
}

// A second name for the same operation, including the wait.
ZQ_RESULT CZQUSBCaptureBase::SetFirmwareErase(uint32_t address, uint32_t size) {
    return EraseFirmwareData(address, size);
}

// A single transfer bounded by the report timeout is the whole wait.
ZQ_RESULT CZQUSBCaptureBase::WaitForWIP() { return SetByte(*this, kReportWaitForWIP, 0); }

// The device takes the read address, but no report returns firmware bytes:
// the read reports failure rather than claim an unfilled buffer.
ZQ_RESULT CZQUSBCaptureBase::ReadFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size, uint32_t* read) {
    // The byte count is cleared before anything else, so a caller that looks only at it sees that
    // the buffer holds no data.
    if (read != nullptr) *read = 0;
    // The result is not needed, since the call reports an error whether or not the device takes
    // the address.
    SetU32(*this, kReportFirmwareReadAddress, address);
    return ZQ_RESULT_ERROR;
}

// This backend has no firmware write path.
ZQ_RESULT CZQUSBCaptureBase::WriteFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size) {
    return ZQ_RESULT_ERROR;
}
