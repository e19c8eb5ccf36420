// What the simulated PCIe driver puts inside the records the library treats as
// opaque, and the values it defines (format codes, input sources, notification
// bits). Packed, little-endian, each the size of its driver payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZQCaptureDevice.h"

namespace zq::virt {

constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24);
}

// Destination formats of a frame capture.
//   YUY2: packed 4:2:2, bytes Y0 U Y1 V; even width.
//   UYVY: packed 4:2:2, bytes U Y0 V Y1; even width.
//   NV12: Y plane of `height` rows, then interleaved U V rows of height/2,
//         both at the request's stride; even width and height.
//   BGRA: 4 bytes per pixel, B G R A with A = 255.
constexpr uint32_t kFormatYUY2 = FourCC('Y', 'U', 'Y', '2');
constexpr uint32_t kFormatUYVY = FourCC('U', 'Y', 'V', 'Y');
constexpr uint32_t kFormatNV12 = FourCC('N', 'V', '1', '2');
constexpr uint32_t kFormatBGRA = FourCC('B', 'G', 'R', 'A');

// Input source codes: the connector kind in the second byte.
constexpr uint32_t kVideoSourceHdmi = 0x0100;
constexpr uint32_t kVideoSourceDvi = 0x0200;
constexpr uint32_t kVideoSourceVga = 0x0300;
constexpr uint32_t kVideoSourceSdi = 0x0400;
constexpr uint32_t kAudioSourceEmbedded = 0x1000;  // audio carried with the video signal
constexpr uint32_t kAudioSourceLineIn = 0x2000;

// Notification status bits (X 25 enable bits, X 27 status).
constexpr uint64_t kNotifyVideoSignalChange = 0x0001;
constexpr uint64_t kNotifyInputSourceChange = 0x0002;
constexpr uint64_t kNotifyVideoFrameCaptured = 0x0004;
constexpr uint64_t kNotifyAudioSignalChange = 0x0008;
constexpr uint64_t kNotifyEdidChanged = 0x0010;
constexpr uint64_t kNotifySettingsReloaded = 0x0020;

// Device time: 100-nanosecond units.
constexpr int64_t kDeviceTimeUnitsPerSecond = 10'000'000;

// Audio: 48 kHz, 2 channels, 16-bit signed samples, 960 sample frames (20 ms)
// per captured frame.
constexpr uint32_t kAudioSampleRate = 48000;
constexpr uint16_t kAudioChannels = 2;
constexpr uint32_t kAudioFramesPerChunk = 960;

constexpr uint32_t kFrameSlotCount = 256;
constexpr uint32_t kEdidCapacity = 256;
constexpr uint32_t kImageSlotCount = 8;  // image handles 1 to 8

#pragma pack(push, 1)

// X 7
struct FamilyInfoRecord {
    uint8_t family;          // 1 Orvik, 2 Sudra
    uint8_t channelsOnBoard;
    uint8_t pcieGeneration;
    uint8_t pcieLanes;
    uint32_t firmwareVersion;  // major << 16 | minor
    uint32_t driverVersion;
    uint32_t boardRevision;
    uint8_t boardIndex;
};
static_assert(sizeof(FamilyInfoRecord) == sizeof(ZQCAP_ORVIK_INFO));

// X 8
struct VideoCapsRecord {
    uint16_t maxInputWidth;
    uint16_t maxInputHeight;
    uint16_t maxOutputWidth;
    uint16_t maxOutputHeight;
    uint8_t formatCount;
    uint8_t interlacedInput;
    uint8_t maxFrameRate;
    uint8_t reserved;
};
static_assert(sizeof(VideoCapsRecord) == sizeof(ZQCAP_VIDEO_CAPS));

// X 10
struct FirmwareStorageRecord {
    uint32_t totalSize;
    uint32_t sectorSize;  // erase granularity
    uint32_t pageSize;
    uint32_t imageAddress;
    uint32_t imageSize;
    uint32_t firmwareVersion;
    uint32_t flags;  // bit 0: writes only clear bits (erase sets them)
};
static_assert(sizeof(FirmwareStorageRecord) == sizeof(ZQCAP_FIRMWARE_STORAGE));

// X 31
struct VideoBufferInfoRecord {
    uint32_t memoryBytes;
    uint16_t slotCount;
    uint16_t maxWidth;
    uint16_t maxHeight;
    uint8_t lastSlot;
    uint16_t reserved;
};
static_assert(sizeof(VideoBufferInfoRecord) == sizeof(ZQCAP_VIDEO_BUFFER_INFO));

// X 32: one frame slot
struct FrameInfoRecord {
    uint32_t valid;     // 1 once a frame was captured into the slot
    uint32_t sequence;  // the frame counter drawn into the frame
    int64_t deviceTime;
    uint32_t formatCode;
    int16_t width;
    int16_t height;
    uint32_t stride;
    uint32_t bytesWritten;
    uint8_t reserved[32];
};
static_assert(sizeof(FrameInfoRecord) == sizeof(ZQCAP_VIDEO_FRAME_INFO));

// X 35
struct CaptureStatusRecord {
    uint8_t capturing;
    uint32_t framesCaptured;
    uint32_t framesRefused;
    int64_t lastFrameTime;
    uint32_t lastFrameSlot;
    uint8_t signalPresent;
    uint32_t reserved;
};
static_assert(sizeof(CaptureStatusRecord) == sizeof(ZQCAP_VIDEO_CAPTURE_STATUS));

// X 38
struct AudioFrameRecord {
    uint32_t sequence;
    uint16_t channels;
    uint16_t bitsPerSample;
    uint32_t marker;  // ZQCAP_AUDIO_FRAME_MARKER when the record holds a frame
    uint32_t sampleRate;
    int64_t deviceTime;
    uint32_t sampleFrames;
    int16_t samples[3070];  // interleaved; sampleFrames * channels used
};
static_assert(sizeof(AudioFrameRecord) == sizeof(ZQCAP_AUDIO_CAPTURE_FRAME));
static_assert(offsetof(AudioFrameRecord, marker) == 8);

// X 55
struct InputSpecificStatusRecord {
    uint8_t valid;
    uint32_t videoInputSource;
    uint8_t hdmiMode;  // 1 HDMI, 0 DVI
    uint8_t hdcp;
    uint8_t bitDepth;
    uint8_t pixelEncoding;  // 0 RGB, 1 YUV 4:2:2, 2 YUV 4:4:4
    uint8_t vic;
    uint8_t sdiLevel;
    uint8_t reserved[50];
};
static_assert(sizeof(InputSpecificStatusRecord) == sizeof(ZQCAP_INPUT_SPECIFIC_STATUS));

// X 56
struct VideoSignalStatusRecord {
    uint32_t state;  // 0 none, 3 locked
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t totalWidth;
    int32_t totalHeight;
    uint8_t interlaced;
    uint32_t frameDuration;  // device time units
    int32_t aspectX;
    int32_t aspectY;
    uint8_t segmentedFrame;
    int32_t colorFormat;
    int32_t quantizationRange;
    int32_t saturationRange;
    uint32_t reserved;
};
static_assert(sizeof(VideoSignalStatusRecord) == sizeof(ZQCAP_VIDEO_SIGNAL_STATUS));

// X 57
struct AudioSignalStatusRecord {
    uint16_t channelValid;  // one bit per channel pair
    uint8_t lpcm;
    uint8_t bitsPerSample;
    uint32_t sampleRate;
    uint8_t channelStatus[24];
    uint8_t reserved;
};
static_assert(sizeof(AudioSignalStatusRecord) == sizeof(ZQCAP_AUDIO_SIGNAL_STATUS));

// X 72, X 73
struct VideoTimingRecord {
    uint32_t pixelClockKHz;
    uint16_t hActive;
    uint16_t vActive;
    uint16_t hTotal;
    uint16_t vTotal;
    uint16_t hSync;
    uint16_t vSync;
    uint16_t hFrontPorch;
    uint16_t vFrontPorch;
    uint32_t frameDuration;  // device time units
    uint8_t interlaced;
    uint8_t reserved[3];
};
static_assert(sizeof(VideoTimingRecord) == sizeof(ZQCAP_VIDEO_TIMING));

// X 105
struct SdiAncPacketRecord {
    uint8_t did;
    uint8_t sdid;
    uint8_t dataCount;
    uint8_t data[255];
    uint16_t line;
};
static_assert(sizeof(SdiAncPacketRecord) == sizeof(ZQCAP_SDI_ANC_PACKET));

// X 113
struct SudraStatusRecord {
    uint8_t started;
    uint8_t reserved0[3];
    uint32_t framesSet;
    uint8_t settings[16];  // the first bytes of the last settings record
};
static_assert(sizeof(SudraStatusRecord) == sizeof(ZQCAP_VIDEO_SUDRA_STATUS));

#pragma pack(pop)

}  // namespace zq::virt
