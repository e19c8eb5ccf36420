// The driver's control codes. A code is built like a BSD ioctl request word:
// direction in bits 29-31 (0x20000000 none, 0x40000000 out to the library,
// 0x80000000 in to the driver, 0xC0000000 both), payload size in bits 16-28
// (13 bits), group letter in bits 8-15 ('E' events, 'X' channel calls), call
// number in bits 0-7. Linux's _IOC_DIR/_IOC_SIZE read these bits differently,
// so every reader of a code uses DecodeControlCode below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::pcie {

// The driver's two service classes: the event service and one service per
// channel.
constexpr const char* kEventServiceClass = "com_tervane_OrvikEvent";
constexpr const char* kChannelServiceClass = "com_tervane_OrvikDriver";

// Each value sits already in bits 29-31, so it is ORed into a code without a shift. kInOut equals
// kOut | kIn, while kNone is a bit of its own and not zero: StopVideoCapture, with no payload, is
// still 0x20005824. Linux's _IOC_SIZE would take that bit for part of the size and report 8192
// bytes.
enum class CodeDirection : uint32_t {
    kNone = 0x20000000u,
    kOut = 0x40000000u,
    kIn = 0x80000000u,
    kInOut = 0xC0000000u,
};

// Single-bit tests rather than comparisons with CodeDirection, because a kInOut code has both bits
// set and has to pass both tests.
constexpr uint32_t kCodeOutBit = 0x40000000u;
constexpr uint32_t kCodeInBit = 0x80000000u;
// Applied before the shift when a code is built and after the shift when it is read. The 13 bits
// hold sizes up to 8191; the largest payload in the table, CaptureAudioFrame with 6168 bytes
// (0x1818), needs all 13.
constexpr uint32_t kCodeSizeMask = 0x1FFFu;
constexpr uint32_t kMaxPayloadSize = kCodeSizeMask;

// Oversized arguments are cut, not rejected: a size of 8192 becomes 0 and a number of 256 becomes
// 0. For the codes of the table, the comparison with the listed values in ZQControlCodes.cpp turns
// such a slip into a build error. The group passes through unsigned char so that a negative char
// cannot sign-extend over the size and direction bits.
constexpr uint32_t MakeControlCode(CodeDirection direction, uint32_t size, char group, uint32_t number) {
    // For GetVideoInputSourceArray (kInOut, 12, 'X', 41) the parts are 0xC0000000, 0x000C0000,
    // 0x5800 and 0x29, giving 0xC00C5829.
    return static_cast<uint32_t>(direction) | ((size & kCodeSizeMask) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(group)) << 8) | (number & 0xFFu);
}

struct DecodedControlCode {
    // Left in place, not shifted down, so it compares directly with the CodeDirection values and
    // the two direction bits.
    uint32_t direction;  // the bits 29-31 of the code
    uint32_t size;
    char group;
    uint32_t number;

    // Directions are named from the library's side, so "out" means that the driver fills the
    // payload. True for kOut and kInOut, false for kNone.
    constexpr bool DriverWrites() const { return (direction & kCodeOutBit) != 0; }
    // True for kIn and kInOut. With a kNone code both tests are false, and the decoded size of
    // such codes in the table is 0.
    constexpr bool DriverReads() const { return (direction & kCodeInBit) != 0; }
};

// Inverse of MakeControlCode. For 0x58185826 the direction is 0x40000000; the shift leaves 0x5818,
// from which the mask drops the direction bits to give 0x1818, or 6168 bytes; the group is 'X' and
// the number 0x26, or 38.
constexpr DecodedControlCode DecodeControlCode(uint32_t code) {
    return DecodedControlCode{code & 0xE0000000u, (code >> 16) & kCodeSizeMask,
                              static_cast<char>((code >> 8) & 0xFFu), code & 0xFFu};
}

// Usable in constant expressions, which lets ZQDriverRequests.h check its records against the
// codes at compile time. It returns size_t to compare with sizeof without a conversion.
constexpr size_t PayloadSize(uint32_t code) { return DecodeControlCode(code).size; }

// X(name, direction, size, group, number, value listed by the protocol)
#define ZQ_CONTROL_CODES(X) \
    X(CreateEvent, kOut, 8, 'E', 1, 0x40084501) \
    X(CloseEvent, kIn, 8, 'E', 2, 0x80084502) \
    X(SetEvent, kIn, 8, 'E', 3, 0x80084503) \
    X(ClearEvent, kIn, 8, 'E', 4, 0x80084504) \
    X(IsSetEvent, kIn, 8, 'E', 5, 0x80084505) \
    X(TryWaitEvent, kIn, 8, 'E', 6, 0x80084506) \
    X(WaitEvent, kIn, 12, 'E', 7, 0x800C4507) \
    X(MultiWaitEvent, kIn, 16, 'E', 8, 0x80104508) \
    X(GetChannelInfo, kOut, 224, 'X', 6, 0x40E05806) \
    X(GetFamilyInfo, kOut, 17, 'X', 7, 0x40115807) \
    X(GetVideoCaps, kOut, 12, 'X', 8, 0x400C5808) \
    X(GetAudioCaps, kOut, 4, 'X', 9, 0x40045809) \
    X(GetFirmwareStorageInfo, kOut, 28, 'X', 10, 0x401C580A) \
    X(EraseFirmwareData, kIn, 8, 'X', 11, 0x8008580B) \
    X(WriteFirmwareData, kIn, 16, 'X', 12, 0x8010580C) \
    X(ReadFirmwareData, kInOut, 16, 'X', 13, 0xC010580D) \
    X(SetLEDMode, kIn, 4, 'X', 14, 0x8004580E) \
    X(SetPostReconfig, kIn, 4, 'X', 15, 0x8004580F) \
    X(GetTemperature, kOut, 4, 'X', 16, 0x40045810) \
    X(GetDeviceTime, kOut, 8, 'X', 17, 0x40085811) \
    X(SetDeviceTime, kIn, 8, 'X', 18, 0x80085812) \
    X(RegulateDeviceTime, kIn, 8, 'X', 19, 0x80085813) \
    X(RegisterTimer, kInOut, 16, 'X', 20, 0xC0105814) \
    X(UnregisterTimer, kIn, 8, 'X', 21, 0x80085815) \
    X(ScheduleTimer, kIn, 16, 'X', 22, 0x80105816) \
    X(RegisterNotify, kInOut, 24, 'X', 25, 0xC0185819) \
    X(UnregisterNotify, kIn, 8, 'X', 26, 0x8008581A) \
    X(GetNotifyStatus, kInOut, 16, 'X', 27, 0xC010581B) \
    X(GetVideoBufferInfo, kOut, 13, 'X', 31, 0x400D581F) \
    X(GetVideoFrameInfo, kInOut, 68, 'X', 32, 0xC0445820) \
    X(StartVideoCapture, kIn, 8, 'X', 33, 0x80085821) \
    X(CaptureVideoFrame, kIn, 188, 'X', 34, 0x80BC5822) \
    X(GetVideoCaptureStatus, kOut, 26, 'X', 35, 0x401A5823) \
    X(StopVideoCapture, kNone, 0, 'X', 36, 0x20005824) \
    X(StartAudioCapture, kNone, 0, 'X', 37, 0x20005825) \
    X(CaptureAudioFrame, kOut, 6168, 'X', 38, 0x58185826) \
    X(StopAudioCapture, kNone, 0, 'X', 39, 0x20005827) \
    X(GetVideoInputSourceCount, kOut, 4, 'X', 40, 0x40045828) \
    X(GetVideoInputSourceArray, kInOut, 12, 'X', 41, 0xC00C5829) \
    X(GetAudioInputSourceCount, kOut, 4, 'X', 42, 0x4004582A) \
    X(GetAudioInputSourceArray, kInOut, 12, 'X', 43, 0xC00C582B) \
    X(SetInputSourceScan, kIn, 1, 'X', 44, 0x8001582C) \
    X(GetInputSourceScan, kOut, 1, 'X', 45, 0x4001582D) \
    X(SetAVInputSourceLink, kIn, 1, 'X', 47, 0x8001582F) \
    X(GetAVInputSourceLink, kOut, 1, 'X', 48, 0x40015830) \
    X(SetVideoInputSource, kIn, 4, 'X', 49, 0x80045831) \
    X(GetVideoInputSource, kOut, 4, 'X', 50, 0x40045832) \
    X(SetAudioInputSource, kIn, 4, 'X', 51, 0x80045833) \
    X(GetAudioInputSource, kOut, 4, 'X', 52, 0x40045834) \
    X(GetEDID, kInOut, 12, 'X', 53, 0xC00C5835) \
    X(SetEDID, kIn, 12, 'X', 54, 0x800C5836) \
    X(GetInputSpecificStatus, kOut, 61, 'X', 55, 0x403D5837) \
    X(GetVideoSignalStatus, kOut, 58, 'X', 56, 0x403A5838) \
    X(GetAudioSignalStatus, kOut, 33, 'X', 57, 0x40215839) \
    X(GetHDMIInfoFrameValidFlags, kOut, 4, 'X', 58, 0x4004583A) \
    X(GetHDMIInfoFramePacket, kInOut, 35, 'X', 59, 0xC023583B) \
    X(GetVideoInputAspectRatio, kOut, 8, 'X', 60, 0x4008583C) \
    X(SetVideoInputAspectRatio, kIn, 8, 'X', 61, 0x8008583D) \
    X(GetVideoInputColorFormat, kOut, 4, 'X', 62, 0x4004583E) \
    X(SetVideoInputColorFormat, kIn, 4, 'X', 63, 0x8004583F) \
    X(GetVideoInputQuantizationRange, kOut, 4, 'X', 64, 0x40045840) \
    X(SetVideoInputQuantizationRange, kIn, 4, 'X', 65, 0x80045841) \
    X(GetVideoAutoHAlign, kOut, 1, 'X', 66, 0x40015842) \
    X(SetVideoAutoHAlign, kIn, 1, 'X', 67, 0x80015843) \
    X(GetVideoSamplingPhase, kOut, 1, 'X', 68, 0x40015844) \
    X(SetVideoSamplingPhase, kIn, 1, 'X', 69, 0x80015845) \
    X(GetVideoSamplingPhaseAutoAdjust, kOut, 1, 'X', 70, 0x40015846) \
    X(SetVideoSamplingPhaseAutoAdjust, kIn, 1, 'X', 71, 0x80015847) \
    X(SetVideoTiming, kIn, 28, 'X', 72, 0x801C5848) \
    X(GetVideoPreferredTimingArray, kInOut, 12, 'X', 73, 0xC00C5849) \
    X(SetCustomVideoTiming, kIn, 27, 'X', 74, 0x801B584A) \
    X(GetCustomVideoTimingsCount, kOut, 4, 'X', 75, 0x4004584B) \
    X(GetCustomVideoTimingsArray, kInOut, 12, 'X', 76, 0xC00C584C) \
    X(SetCustomVideoTimingsArray, kIn, 12, 'X', 77, 0x800C584D) \
    X(GetCustomVideoResolutionsCount, kOut, 4, 'X', 78, 0x4004584E) \
    X(GetCustomVideoResolutionsArray, kInOut, 12, 'X', 79, 0xC00C584F) \
    X(SetCustomVideoResolutionsArray, kIn, 12, 'X', 80, 0x800C5850) \
    X(OpenImage, kInOut, 12, 'X', 82, 0xC00C5852) \
    X(CloseImage, kInOut, 12, 'X', 83, 0xC00C5853) \
    X(UploadImage, kIn, 52, 'X', 84, 0x80345854) \
    X(PinVideoBuffer, kIn, 24, 'X', 85, 0x80185855) \
    X(UnpinVideoBuffer, kIn, 8, 'X', 86, 0x80085856) \
    X(SaveSettingsAsPreset, kNone, 0, 'X', 87, 0x20005857) \
    X(ReloadPreset, kNone, 0, 'X', 88, 0x20005858) \
    X(GetVideoOSDSettings, kOut, 513, 'X', 92, 0x4201585C) \
    X(SetVideoOSDSettings, kIn, 513, 'X', 93, 0x8201585D) \
    X(GetVideoOSDImage, kOut, 76, 'X', 94, 0x404C585E) \
    X(SetVideoOSDImage, kIn, 76, 'X', 95, 0x804C585F) \
    X(GetVideoBrightness, kOut, 4, 'X', 96, 0x40045860) \
    X(SetVideoBrightness, kIn, 4, 'X', 97, 0x80045861) \
    X(GetVideoContrast, kOut, 4, 'X', 98, 0x40045862) \
    X(SetVideoContrast, kIn, 4, 'X', 99, 0x80045863) \
    X(GetVideoHue, kOut, 4, 'X', 100, 0x40045864) \
    X(SetVideoHue, kIn, 4, 'X', 101, 0x80045865) \
    X(GetVideoSaturation, kOut, 4, 'X', 102, 0x40045866) \
    X(SetVideoSaturation, kIn, 4, 'X', 103, 0x80045867) \
    X(SetSDIANCType, kIn, 5, 'X', 104, 0x80055868) \
    X(GetSDIANCPacket, kOut, 260, 'X', 105, 0x41045869) \
    X(StartVideoSudra, kIn, 24, 'X', 109, 0x8018586D) \
    X(SetVideoSudraSettings, kIn, 20, 'X', 111, 0x8014586F) \
    X(CaptureSetVideoSudraFrame, kIn, 29, 'X', 112, 0x801D5870) \
    X(GetVideoSudraStatus, kOut, 24, 'X', 113, 0x40185871) \
    X(StopVideoSudra, kNone, 0, 'X', 114, 0x20005872)


// The fixed 32-bit unsigned type is needed because kIn and kInOut codes have bit 31 set and do not
// fit a signed int.
enum ControlCode : uint32_t {
// The listed value is left out here on purpose: the enumerator is computed from the other columns,
// so that comparing it with the listed value is a real check. The CreateEvent row becomes
// kCodeCreateEvent, 0x40084501.
#define ZQ_DEFINE_CODE(name, dir, size, group, number, value) \
    kCode##name = MakeControlCode(CodeDirection::dir, size, group, number),
    // A row added to the list yields both an enumerator here and an entry in kControlCodes, so the
    // two cannot drift apart. The expected count in ZQControlCodes.cpp has to change with it.
    ZQ_CONTROL_CODES(ZQ_DEFINE_CODE)
#undef ZQ_DEFINE_CODE
};

struct ControlCodeEntry {
    const char* name;
    uint32_t code;
    // Written by hand in the list, independent of `code`; a typing error in either makes the two
    // differ.
    uint32_t listed;  // the hexadecimal value the protocol lists
};

// Entries follow the order of the list, not the call number: numbers have gaps (X 23 and 24 are
// absent) and repeat across groups (E 8 and X 8), so a number cannot serve as an index.
// GetChannelInfo, X 6, is entry 8. Names come without the kCode prefix.
inline constexpr ControlCodeEntry kControlCodes[] = {
#define ZQ_CODE_ENTRY(name, dir, size, group, number, value) {#name, kCode##name, value},
    ZQ_CONTROL_CODES(ZQ_CODE_ENTRY)
#undef ZQ_CODE_ENTRY
};

// Derived from the array, so it follows the list by itself.
inline constexpr size_t kControlCodeCount = sizeof(kControlCodes) / sizeof(kControlCodes[0]);

}  // namespace zq::pcie
