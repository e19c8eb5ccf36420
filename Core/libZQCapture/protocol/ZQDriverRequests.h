// Payload records of the driver calls that exist only between the library and
// the PCIe driver. Packed, host (little-endian) order; the size of each is the
// payload size of its control code. Addresses are 64-bit addresses in the
// calling process that the driver reads or writes directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZQCaptureDevice.h"
#include "ZQControlCodes.h"

namespace zq::pcie {

#pragma pack(push, 1)

// E 7
struct EventWaitRequest {
    // Packing keeps this record at 12 bytes; with the usual 8-byte alignment of a 64-bit field it
    // would be padded to 16 and no longer match its code.
    uint64_t event;
    int32_t waitTime;  // milliseconds
};

// E 8
struct EventMultiWaitRequest {
    // Only the array's address travels in the payload, so the record stays at 16 bytes whatever
    // the count. The array has to remain valid until the call returns.
    uint64_t eventsAddress;  // array of 64-bit event handles
    int32_t count;
    int32_t waitTime;  // milliseconds
};

// X 41, 43, 53, 54, 73, 76, 77, 79, 80
struct ArrayRequest {
    // The codes of 54, 77 and 80 carry kIn alone, so for them the count only goes in; the others
    // are kInOut and use the field both ways.
    uint32_t count;  // capacity in, reported count out (signed for X 73)
    // Lies at offset 4, so it is not 8-byte aligned. Read or write it through the record and do
    // not bind a uint64_t pointer or reference to it.
    uint64_t address;
};

// X 11
struct FirmwareEraseRequest {
    // A 32-bit value, unlike the 64-bit process addresses in other records.
    uint32_t address;
    uint32_t size;
};

// X 12, X 13 (X 13 writes back the number of bytes read into `size`)
struct FirmwareDataRequest {
    uint32_t address;
    // X 13 is a kInOut code, which is what lets the driver return the count here; X 12 is kIn, so
    // its size is input only. After a read, take the length from this field and not from the value
    // requested.
    uint32_t size;
    uint64_t bufferAddress;
};

// X 20
struct TimerRegistration {
    // The registration code is kInOut: the caller fills `event`, and the driver returns the timer
    // in the same record.
    uint64_t timer;  // written by the driver
    uint64_t event;
};

// X 22
struct TimerSchedule {
    uint64_t timer;
    int64_t time;
};

// X 25
struct NotifyRegistration {
    // Output comes first in the record, followed by the two inputs, `enableBits` and `event`.
    uint64_t notify;  // written by the driver
    uint64_t enableBits;
    uint64_t event;
};

// X 27
struct NotifyStatusRequest {
    uint64_t notify;
    uint64_t status;  // written by the driver
};

// X 32
struct FrameInfoRequest {
    // Input half of a kInOut payload of 68 bytes: 4 for the index, 64 for the info that comes
    // back.
    uint32_t frameIndex;  // 0 to 255
    ZQCAP_VIDEO_FRAME_INFO info;
};

// X 59
struct InfoFrameRequest {
    // Selects the packet; the 35-byte payload is these 4 bytes plus a 31-byte packet.
    uint32_t id;  // 0 to 11
    HDMI_INFOFRAME_PACKET packet;
};

// X 60, X 61
struct AspectRatioPayload {
    int32_t x;
    int32_t y;
};

// One byte wide, as is the `addressKind` field in the requests that carry it. It tells how the
// `bufferAddress` after it is to be read, so the two must be set together.
enum AddressKind : uint8_t {
    kVirtualAddress = 0,
    kPhysicalAddress = 1,
};

// X 34. Picture controls: contrast (28), brightness (30), saturation (32),
// hue (34): gains neutral at 100, offsets neutral at 0.
struct CaptureFrameRequest {
    uint32_t formatCode;
    int16_t width;
    int16_t height;
    int32_t aspectX;
    int32_t aspectY;
    // The three colour settings take 4 bytes each, from offset 16 up to the picture controls at
    // 28.
    ZQCAP_VIDEO_COLOR_FORMAT colorFormat;
    ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange;
    ZQCAP_VIDEO_SATURATION_RANGE saturationRange;
    int16_t contrast;
    int16_t brightness;
    int16_t saturation;
    int16_t hue;
    RECT sourceRect;
    RECT destinationRect;
    ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode;
    ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode;
    int32_t frameIndex;
    uint64_t osdImage;
    // All four rectangles are part of every request, 64 bytes from offset 88 to 152, however many
    // are used; `osdRectCount` cannot usefully exceed 4.
    RECT osdRects[4];
    int32_t osdRectCount;
    // This single byte at offset 156 puts the buffer address at 157, and the fields up to
    // `bufferFlag` stay unaligned. Padding added here would shift everything the driver reads
    // after it.
    uint8_t addressKind;
    uint64_t bufferAddress;
    uint32_t bufferSize;
    uint32_t stride;
    uint8_t bufferFlag;
    int16_t callerHalfWord;
    uint32_t callerWord;
    uint64_t callerValue;
};

// X 82, X 83
struct ImageReferenceRequest {
    uint64_t image;
    // Both codes are kInOut, so the driver can write here on closing as well as on opening.
    int32_t reply;
};

// X 84
struct UploadImageRequest {
    uint64_t image;
    ZQCAP_VIDEO_COLOR_FORMAT colorFormat;
    uint16_t value1;
    uint16_t value2;
    uint16_t value3;
    uint16_t value4;
    ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange;
    ZQCAP_VIDEO_SATURATION_RANGE saturationRange;
    uint8_t addressKind;
    // Falls on offset 29 behind the one-byte address kind, the same pattern as in
    // CaptureFrameRequest.
    uint64_t bufferAddress;
    uint32_t bufferSize;
    uint32_t stride;
    uint16_t value5;
    uint16_t value6;
    uint8_t flag1;
    uint8_t flag2;
    uint8_t flag3;
};

constexpr uint32_t kPinRequestMode = 3;

// X 85
struct PinBufferRequest {
    uint64_t address;
    uint32_t size;
    uint32_t mode;  // always kPinRequestMode
    // Has to stay although it carries no named value: 8 + 4 + 4 bytes make 16, and the code's
    // payload is 24.
    uint64_t reserved;
};

#pragma pack(pop)

// The size is encoded in the control code itself, so a record that grows or shrinks disagrees with
// its code. These checks stop the build when that happens.
static_assert(sizeof(EventWaitRequest) == PayloadSize(kCodeWaitEvent));
static_assert(sizeof(EventMultiWaitRequest) == PayloadSize(kCodeMultiWaitEvent));
// Size alone misses a swap of two fields of equal width: with `count` and `waitTime` exchanged the
// record would still be 16 bytes.
static_assert(offsetof(EventMultiWaitRequest, count) == 8 && offsetof(EventMultiWaitRequest, waitTime) == 12);
// Compared with a plain 12 because nine codes share this record; each of them is listed with that
// size.
static_assert(sizeof(ArrayRequest) == 12 && offsetof(ArrayRequest, address) == 4);
static_assert(sizeof(FirmwareEraseRequest) == PayloadSize(kCodeEraseFirmwareData));
// Names only the read code; WriteFirmwareData is listed with the same 16 bytes.
static_assert(sizeof(FirmwareDataRequest) == PayloadSize(kCodeReadFirmwareData));
static_assert(offsetof(FirmwareDataRequest, size) == 4 && offsetof(FirmwareDataRequest, bufferAddress) == 8);
static_assert(sizeof(TimerRegistration) == PayloadSize(kCodeRegisterTimer));
static_assert(offsetof(TimerRegistration, event) == 8);
static_assert(sizeof(TimerSchedule) == PayloadSize(kCodeScheduleTimer));
static_assert(sizeof(NotifyRegistration) == PayloadSize(kCodeRegisterNotify));
static_assert(offsetof(NotifyRegistration, enableBits) == 8 && offsetof(NotifyRegistration, event) == 16);
static_assert(sizeof(NotifyStatusRequest) == PayloadSize(kCodeGetNotifyStatus));
static_assert(sizeof(FrameInfoRequest) == PayloadSize(kCodeGetVideoFrameInfo));
static_assert(offsetof(FrameInfoRequest, info) == 4);
static_assert(sizeof(InfoFrameRequest) == PayloadSize(kCodeGetHDMIInfoFramePacket));
static_assert(offsetof(InfoFrameRequest, packet) == 4);
static_assert(sizeof(AspectRatioPayload) == PayloadSize(kCodeGetVideoInputAspectRatio));

static_assert(sizeof(CaptureFrameRequest) == PayloadSize(kCodeCaptureVideoFrame));
static_assert(offsetof(CaptureFrameRequest, width) == 4);
static_assert(offsetof(CaptureFrameRequest, height) == 6);
static_assert(offsetof(CaptureFrameRequest, aspectX) == 8);
static_assert(offsetof(CaptureFrameRequest, aspectY) == 12);
static_assert(offsetof(CaptureFrameRequest, colorFormat) == 16);
static_assert(offsetof(CaptureFrameRequest, quantizationRange) == 20);
static_assert(offsetof(CaptureFrameRequest, saturationRange) == 24);
// The order here is contrast, brightness, saturation, hue, while the X 96 to 103 calls run
// brightness, contrast, hue, saturation. All four are 16-bit, so only these offsets catch a
// mix-up.
static_assert(offsetof(CaptureFrameRequest, contrast) == 28);
static_assert(offsetof(CaptureFrameRequest, brightness) == 30);
static_assert(offsetof(CaptureFrameRequest, saturation) == 32);
static_assert(offsetof(CaptureFrameRequest, hue) == 34);
// A RECT takes 16 bytes, which leads from 36 to 52 and on to 68.
static_assert(offsetof(CaptureFrameRequest, sourceRect) == 36);
static_assert(offsetof(CaptureFrameRequest, destinationRect) == 52);
static_assert(offsetof(CaptureFrameRequest, deinterlaceMode) == 68);
static_assert(offsetof(CaptureFrameRequest, aspectConvertMode) == 72);
static_assert(offsetof(CaptureFrameRequest, frameIndex) == 76);
static_assert(offsetof(CaptureFrameRequest, osdImage) == 80);
static_assert(offsetof(CaptureFrameRequest, osdRects) == 88);
static_assert(offsetof(CaptureFrameRequest, osdRectCount) == 152);
static_assert(offsetof(CaptureFrameRequest, addressKind) == 156);
static_assert(offsetof(CaptureFrameRequest, bufferAddress) == 157);
static_assert(offsetof(CaptureFrameRequest, bufferSize) == 165);
static_assert(offsetof(CaptureFrameRequest, stride) == 169);
static_assert(offsetof(CaptureFrameRequest, bufferFlag) == 173);
static_assert(offsetof(CaptureFrameRequest, callerHalfWord) == 174);
static_assert(offsetof(CaptureFrameRequest, callerWord) == 176);
// The last field: 180 + 8 gives the 188 bytes of the code.
static_assert(offsetof(CaptureFrameRequest, callerValue) == 180);

static_assert(sizeof(ImageReferenceRequest) == PayloadSize(kCodeOpenImage));
static_assert(offsetof(ImageReferenceRequest, reply) == 8);

static_assert(sizeof(UploadImageRequest) == PayloadSize(kCodeUploadImage));
static_assert(offsetof(UploadImageRequest, colorFormat) == 8);
static_assert(offsetof(UploadImageRequest, value1) == 12);
// Checking the first and last of the four values is enough for the span: 12 to 18 leaves exactly
// two 16-bit fields between them.
static_assert(offsetof(UploadImageRequest, value4) == 18);
static_assert(offsetof(UploadImageRequest, quantizationRange) == 20);
static_assert(offsetof(UploadImageRequest, saturationRange) == 24);
static_assert(offsetof(UploadImageRequest, addressKind) == 28);
static_assert(offsetof(UploadImageRequest, bufferAddress) == 29);
static_assert(offsetof(UploadImageRequest, bufferSize) == 37);
static_assert(offsetof(UploadImageRequest, stride) == 41);
static_assert(offsetof(UploadImageRequest, value5) == 45);
static_assert(offsetof(UploadImageRequest, value6) == 47);
static_assert(offsetof(UploadImageRequest, flag1) == 49);
// With flag1 at 49, this leaves one byte for flag2 and ends the record at 52.
static_assert(offsetof(UploadImageRequest, flag3) == 51);

static_assert(sizeof(PinBufferRequest) == PayloadSize(kCodePinVideoBuffer));
static_assert(offsetof(PinBufferRequest, size) == 8 && offsetof(PinBufferRequest, mode) == 12);

// Record payloads at their code's size.
static_assert(sizeof(ZQCAP_CHANNEL_INFO) == PayloadSize(kCodeGetChannelInfo));
// From here on the records are types this header does not define, and only their total size is
// checked. A reordering of their fields would pass unnoticed. Odd totals such as 17 here mean that
// they too must be packed.
static_assert(sizeof(ZQCAP_ORVIK_INFO) == PayloadSize(kCodeGetFamilyInfo));
static_assert(sizeof(ZQCAP_VIDEO_CAPS) == PayloadSize(kCodeGetVideoCaps));
static_assert(sizeof(ZQCAP_AUDIO_CAPS) == PayloadSize(kCodeGetAudioCaps));
static_assert(sizeof(ZQCAP_FIRMWARE_STORAGE) == PayloadSize(kCodeGetFirmwareStorageInfo));
static_assert(sizeof(ZQCAP_VIDEO_BUFFER_INFO) == PayloadSize(kCodeGetVideoBufferInfo));
static_assert(sizeof(ZQCAP_VIDEO_CAPTURE_STATUS) == PayloadSize(kCodeGetVideoCaptureStatus));
static_assert(sizeof(ZQCAP_AUDIO_CAPTURE_FRAME) == PayloadSize(kCodeCaptureAudioFrame));
static_assert(sizeof(ZQCAP_INPUT_SPECIFIC_STATUS) == PayloadSize(kCodeGetInputSpecificStatus));
static_assert(sizeof(ZQCAP_VIDEO_SIGNAL_STATUS) == PayloadSize(kCodeGetVideoSignalStatus));
static_assert(sizeof(ZQCAP_AUDIO_SIGNAL_STATUS) == PayloadSize(kCodeGetAudioSignalStatus));
static_assert(sizeof(ZQCAP_VIDEO_TIMING) == PayloadSize(kCodeSetVideoTiming));
static_assert(sizeof(ZQCAP_VIDEO_CUSTOM_TIMING) == PayloadSize(kCodeSetCustomVideoTiming));
// Checked against the Get code only; the matching Set code is listed with the same 513 bytes, so a
// change of size has to be made in both rows.
static_assert(sizeof(ZQCAP_VIDEO_OSD_SETTINGS) == PayloadSize(kCodeGetVideoOSDSettings));
static_assert(sizeof(ZQCAP_VIDEO_OSD_IMAGE) == PayloadSize(kCodeGetVideoOSDImage));
static_assert(sizeof(ZQCAP_SDI_ANC_TYPE) == PayloadSize(kCodeSetSDIANCType));
static_assert(sizeof(ZQCAP_SDI_ANC_PACKET) == PayloadSize(kCodeGetSDIANCPacket));
static_assert(sizeof(ZQCAP_VIDEO_SUDRA_OPEN) == PayloadSize(kCodeStartVideoSudra));
static_assert(sizeof(ZQCAP_VIDEO_SUDRA_SETTINGS) == PayloadSize(kCodeSetVideoSudraSettings));
static_assert(sizeof(ZQCAP_VIDEO_SUDRA_FRAME) == PayloadSize(kCodeCaptureSetVideoSudraFrame));
static_assert(sizeof(ZQCAP_VIDEO_SUDRA_STATUS) == PayloadSize(kCodeGetVideoSudraStatus));

}  // namespace zq::pcie
