// The reports a USB capture device answers on its report interface
// (kZQUSBReportInterface): HID class GET_REPORT / SET_REPORT, the data stage
// being the report id byte followed by the payload. The library and the
// simulated device firmware both take their ids and request codes from here.
#pragma once

#include <cstdint>

namespace zq::usb {

// The interface that carries the reports, and the largest payload after the
// report id byte.
constexpr int kReportInterface = 9;
constexpr uint32_t kMaxReportPayload = 1023;

// ---- control requests ---------------------------------------------------------

constexpr uint8_t kHidGetReportRequestType = 0xA1;  // class, interface, device to host
constexpr uint8_t kHidSetReportRequestType = 0x21;  // class, interface, host to device
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidSetReport = 0x09;

// wValue: report type in the high byte, report id in the low byte.
constexpr uint8_t kHidReportTypeInput = 0x01;
constexpr uint8_t kHidReportTypeOutput = 0x02;

constexpr uint16_t HidReportValue(uint8_t reportType, uint8_t reportId) {
    return static_cast<uint16_t>((reportType << 8) | reportId);
}

// ---- report ids -----------------------------------------------------------------

enum Report : uint8_t {
    // Identity and capabilities (get only).
    kReportChannelInfo = 0x01,
    kReportFamilyInfo = 0x02,
    kReportVideoCaps = 0x03,
    kReportAudioCaps = 0x04,

    // Device control and change notification.
    kReportLEDMode = 0x05,
    kReportNotifyEnable = 0x07,
    kReportNotifyStatus = 0x08,  // 64 bits; reading acknowledges

    // Input selection.
    kReportVideoInputSources = 0x09,
    kReportAudioInputSources = 0x0A,
    kReportInputSourceScan = 0x0B,
    kReportInputSourceScanState = 0x0C,
    kReportAVInputSourceLink = 0x0D,
    kReportVideoInputSource = 0x0E,
    kReportAudioInputSource = 0x0F,

    // Signal status (get only).
    kReportInputSpecificStatus = 0x10,
    kReportVideoSignalStatus = 0x11,
    kReportAudioSignalStatus = 0x12,

    // Input interpretation and capture output.
    kReportVideoInputAspectRatio = 0x13,
    kReportVideoInputColorFormat = 0x14,
    kReportVideoInputQuantizationRange = 0x15,
    kReportVideoCaptureConnectionFormat = 0x16,
    kReportVideoCaptureProcessSettings = 0x17,
    kReportVideoOutputFOURCC = 0x18,
    kReportVideoOutputFrameSize = 0x19,
    kReportVideoOutputFrameInterval = 0x1A,

    // Analog sampling and timings.
    kReportVideoAutoHAlign = 0x90,
    kReportVideoSamplingPhase = 0x91,
    kReportVideoSamplingPhaseAutoAdjust = 0x92,
    kReportVideoTiming = 0x93,
    kReportPreferredVideoTimings = 0x94,
    kReportCustomVideoTiming = 0x95,
    kReportCustomVideoTimings = 0x96,
    kReportCustomVideoResolutions = 0x97,

    // EDID and loop-through.
    kReportEDID = 0x98,
    kReportEDIDLoopThrough = 0x99,
    kReportEDIDMode = 0x9A,
    kReportLoopThroughValid = 0x9B,

    // HDMI InfoFrames: the valid flags, then one report per InfoFrame id
    // (0xA1 + id, twelve slots).
    kReportHDMIInfoFrameValidFlags = 0xA0,
    kReportHDMIInfoFramePacketFirst = 0xA1,
    kReportHDMIInfoFramePacketLast = 0xAC,

    // Audio volume: one report per audio node (0xB0 + node, eight nodes).
    kReportVolumeFirst = 0xB0,
    kReportVolumeLast = 0xB7,

    // Firmware storage.
    kReportFirmwareStorageInfo = 0xF0,
    kReportFirmwareErase = 0xF1,
    kReportFirmwareReadAddress = 0xF2,
    kReportWaitForWIP = 0xF4,

    // Device options and extensions.
    kReportStatusImageMode = 0xFC,
    kReportDeviceNameMode = 0xFD,
    kReportOptions = 0xFE,  // 0 reset, 1 load, 2 save
    kReportExtensionSupported = 0xFF,
};

}  // namespace zq::usb
