/*
 * ZQCaptureDevice.h - records shared by the entry points, the USB reports and
 * the PCIe driver calls, and (for C++) the abstract channel interface.
 *
 * Every record is packed with 1-byte alignment and little-endian: its size is
 * the wire size (USB report payload length or driver payload size). Records
 * that the library only moves between the caller and the transport are byte
 * images whose contents the device or driver defines; fields that the system
 * interprets are named and their offsets are checked below.
 *
 * Text fields filled by a device (familyName, productName, serialNumber) need
 * not hold a terminator inside their field: read them with a bound.
 */
#ifndef ZQCAPTUREDEVICE_H
#define ZQCAPTUREDEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define ZQ_CHECK_SIZE(type, size) ZQ_STATIC_ASSERT(sizeof(type) == (size), #type " has the wrong size")
#define ZQ_CHECK_OFFSET(type, field, off) \
    ZQ_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " has the wrong offset")

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes ----------------------------------------------------- */

typedef int32_t ZQ_RESULT;
enum {
    ZQ_RESULT_OK = 0,
    ZQ_RESULT_ERROR = 1,
    ZQ_RESULT_BAD_ARGUMENT = 3
};

#define ZQ_DEVICE_PATH_SIZE 512

/* ---- enumerations (32 bits on every transport) ------------------------- */

typedef int32_t ZQCAP_HDMI_INFOFRAME_ID; /* 0 to 11 */
enum {
    ZQCAP_HDMI_INFOFRAME_ID_AVI = 0,
    ZQCAP_HDMI_INFOFRAME_ID_AUDIO,
    ZQCAP_HDMI_INFOFRAME_ID_SPD,
    ZQCAP_HDMI_INFOFRAME_ID_MS,
    ZQCAP_HDMI_INFOFRAME_ID_VS,
    ZQCAP_HDMI_INFOFRAME_ID_HDR,
    ZQCAP_HDMI_INFOFRAME_ID_ACP,
    ZQCAP_HDMI_INFOFRAME_ID_ISRC1,
    ZQCAP_HDMI_INFOFRAME_ID_ISRC2,
    ZQCAP_HDMI_INFOFRAME_ID_GAMUT,
    ZQCAP_HDMI_INFOFRAME_ID_VBI,
    ZQCAP_HDMI_INFOFRAME_ID_RESERVED,
    ZQCAP_HDMI_INFOFRAME_ID_COUNT
};

typedef int32_t ZQCAP_VIDEO_COLOR_FORMAT;         /* device-defined values */
typedef int32_t ZQCAP_VIDEO_QUANTIZATION_RANGE;   /* device-defined values */
typedef int32_t ZQCAP_VIDEO_SATURATION_RANGE;     /* driver-defined values */
typedef int32_t ZQCAP_VIDEO_DEINTERLACE_MODE;     /* driver-defined values */
typedef int32_t ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE; /* driver-defined */
typedef int32_t ZQCAP_EDID_MODE;                  /* 1 byte on the wire */
typedef uint32_t ZQCAP_STATUS_IMAGE_MODE;         /* 1 byte on the wire */
typedef uint32_t ZQCAP_DEVICE_NAME_MODE;          /* 1 byte on the wire */

typedef int32_t ZQCAP_USB_AUDIO_NODE; /* 0 to 7; even nodes are inputs */
enum {
    ZQCAP_USB_AUDIO_NODE_COUNT = 8
};

/* Audio input bits of ZQCAP_AUDIO_CAPS.inputFlags. */
enum {
    ZQ_AUDIO_CAP_MIC = 0x01,
    ZQ_AUDIO_CAP_ANALOG = 0x04,
    ZQ_AUDIO_CAP_DIGITAL = 0x10,
    ZQ_AUDIO_CAP_COMPUTER = 0x40
};

#pragma pack(push, 1)

/* ---- channel identity -------------------------------------------------- */

typedef struct ZQCAP_CHANNEL_INFO {
    uint8_t headerBytes[14];
    char familyName[64];    /* "Orvik", "Sudra" or "Pellan" */
    char productName[128];
    char serialNumber[16];
    uint8_t boardIndex;
    uint8_t channelIndex;
} ZQCAP_CHANNEL_INFO;

typedef struct ZQCAP_ORVIK_INFO {       /* PCIe family information */
    uint8_t bytes[17];
} ZQCAP_ORVIK_INFO;

typedef struct ZQUSBCAP_CAPTURE_INFO {  /* USB family information */
    uint8_t bytes[10];
} ZQUSBCAP_CAPTURE_INFO;

typedef struct ZQCAP_VIDEO_CAPS {
    uint8_t bytes[12];
} ZQCAP_VIDEO_CAPS;

typedef struct ZQCAP_AUDIO_CAPS {
    uint32_t inputFlags;
} ZQCAP_AUDIO_CAPS;

/* ---- status ------------------------------------------------------------ */

typedef struct ZQCAP_INPUT_SPECIFIC_STATUS {
    uint8_t bytes[61];
} ZQCAP_INPUT_SPECIFIC_STATUS;

typedef struct ZQCAP_VIDEO_SIGNAL_STATUS {
    uint8_t bytes[58];
} ZQCAP_VIDEO_SIGNAL_STATUS;

typedef struct ZQCAP_AUDIO_SIGNAL_STATUS {
    uint8_t bytes[33];
} ZQCAP_AUDIO_SIGNAL_STATUS;

typedef struct HDMI_INFOFRAME_PACKET {
    uint8_t bytes[31];
} HDMI_INFOFRAME_PACKET;

/* ---- firmware, SDI, volume --------------------------------------------- */

typedef struct ZQCAP_FIRMWARE_STORAGE {
    uint8_t bytes[28];
} ZQCAP_FIRMWARE_STORAGE;

typedef struct ZQCAP_SDI_ANC_TYPE {    /* in the order of ZQCaptureSetSDIANCType's bytes */
    uint8_t type1;
    uint8_t type2;
    uint8_t type3;
    uint8_t type4;
    uint8_t type5;
} ZQCAP_SDI_ANC_TYPE;

typedef struct ZQCAP_SDI_ANC_PACKET {
    uint8_t bytes[260];
} ZQCAP_SDI_ANC_PACKET;

typedef struct ZQCAP_AUDIO_VOLUME {
    uint8_t channelCount;   /* at most 16 */
    uint8_t reserved;
    int16_t volumeMin;
    int16_t volumeMax;
    int16_t volumeStep;
    uint8_t mute[16];
    int16_t volume[16];
} ZQCAP_AUDIO_VOLUME;

/* ---- video timings ----------------------------------------------------- */

typedef struct ZQCAP_VIDEO_TIMING {
    uint8_t bytes[28];
} ZQCAP_VIDEO_TIMING;

typedef struct ZQCAP_VIDEO_CUSTOM_TIMING {
    uint8_t bytes[27];
} ZQCAP_VIDEO_CUSTOM_TIMING;

typedef struct ZQCAP_SIZE {
    uint16_t cx;
    uint16_t cy;
} ZQCAP_SIZE;

/* ---- records of the USB channel's own operations ----------------------- */

typedef struct ZQCAP_NOTIFY_ENABLE {
    uint8_t bytes[9];
} ZQCAP_NOTIFY_ENABLE;

typedef struct ZQCAP_VIDEO_CONNECTION_FORMAT {
    uint8_t bytes[45];
} ZQCAP_VIDEO_CONNECTION_FORMAT;

/* Ten device-defined fields; fields 2 to 5 travel as 16 bits (see the USB
 * channel's process-settings operations). */
typedef struct ZQCAP_VIDEO_PROCESS_SETTINGS {
    uint32_t field1;
    uint32_t field2;
    uint32_t field3;
    uint32_t field4;
    uint32_t field5;
    uint32_t field6;
    uint32_t field7;
    uint8_t field8;
    uint8_t field9[16];
    uint32_t field10;
} ZQCAP_VIDEO_PROCESS_SETTINGS;

typedef struct ZQCAP_VIDEO_OUTPUT_FOURCC {
    uint8_t bytes[13];
} ZQCAP_VIDEO_OUTPUT_FOURCC;

typedef struct ZQCAP_VIDEO_OUTPUT_FRAME_SIZE {
    uint8_t bytes[98];
} ZQCAP_VIDEO_OUTPUT_FRAME_SIZE;

typedef struct ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL {
    uint8_t bytes[34];
} ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL;

typedef struct ZQCAP_VIDEO_TIMING_ARRAY {
    uint8_t count;
    ZQCAP_VIDEO_TIMING timings[8];
} ZQCAP_VIDEO_TIMING_ARRAY;

typedef struct ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY {
    uint8_t count;
    ZQCAP_VIDEO_CUSTOM_TIMING timings[8];
} ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY;

typedef struct ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY {
    uint8_t count;
    ZQCAP_SIZE sizes[16];
} ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY;

/* ---- video capture ------------------------------------------------------ */

typedef struct ZQCAP_RESOLUTION {
    int32_t width;
    int32_t height;
} ZQCAP_RESOLUTION;

/* nCount: in, the capacity of pResolutions in entries; out, the number of
 * sizes found (may exceed the capacity). pResolutions may be null. */
typedef struct ZQCAP_RESOLUTION_LIST {
    int32_t nCount;
    ZQCAP_RESOLUTION* pResolutions;
} ZQCAP_RESOLUTION_LIST;

/* ---- records of the PCIe channel's own operations ---------------------- */

typedef struct RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} RECT;

typedef int64_t LARGE_INTEGER; /* a physical address */

typedef struct ZQCAP_VIDEO_BUFFER_INFO {
    uint8_t bytes[13];
} ZQCAP_VIDEO_BUFFER_INFO;

typedef struct ZQCAP_VIDEO_FRAME_INFO {
    uint8_t bytes[64];
} ZQCAP_VIDEO_FRAME_INFO;

typedef struct ZQCAP_VIDEO_CAPTURE_STATUS {
    uint8_t bytes[26];
} ZQCAP_VIDEO_CAPTURE_STATUS;

#define ZQCAP_AUDIO_FRAME_MARKER 0xFECA0357u

/* One captured audio frame. The driver sets `marker` to
 * ZQCAP_AUDIO_FRAME_MARKER when the record holds a frame. */
typedef struct ZQCAP_AUDIO_CAPTURE_FRAME {
    uint8_t header[8];
    uint32_t marker;
    uint8_t data[6156];
} ZQCAP_AUDIO_CAPTURE_FRAME;

typedef struct ZQCAP_VIDEO_OSD_SETTINGS {
    uint8_t bytes[513];
} ZQCAP_VIDEO_OSD_SETTINGS;

typedef struct ZQCAP_VIDEO_OSD_IMAGE {
    uint8_t bytes[76];
} ZQCAP_VIDEO_OSD_IMAGE;

typedef struct ZQCAP_VIDEO_SUDRA_OPEN {
    uint8_t bytes[24];
} ZQCAP_VIDEO_SUDRA_OPEN;

typedef struct ZQCAP_VIDEO_SUDRA_SETTINGS {
    uint8_t bytes[20];
} ZQCAP_VIDEO_SUDRA_SETTINGS;

typedef struct ZQCAP_VIDEO_SUDRA_FRAME {
    uint8_t bytes[29];
} ZQCAP_VIDEO_SUDRA_FRAME;

typedef struct ZQCAP_VIDEO_SUDRA_STATUS {
    uint8_t bytes[24];
} ZQCAP_VIDEO_SUDRA_STATUS;

#pragma pack(pop)

ZQ_CHECK_SIZE(ZQCAP_CHANNEL_INFO, 224);
ZQ_CHECK_OFFSET(ZQCAP_CHANNEL_INFO, familyName, 14);
ZQ_CHECK_OFFSET(ZQCAP_CHANNEL_INFO, productName, 78);
ZQ_CHECK_OFFSET(ZQCAP_CHANNEL_INFO, serialNumber, 206);
ZQ_CHECK_OFFSET(ZQCAP_CHANNEL_INFO, boardIndex, 222);
ZQ_CHECK_OFFSET(ZQCAP_CHANNEL_INFO, channelIndex, 223);
ZQ_CHECK_SIZE(ZQCAP_ORVIK_INFO, 17);
ZQ_CHECK_SIZE(ZQUSBCAP_CAPTURE_INFO, 10);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CAPS, 12);
ZQ_CHECK_SIZE(ZQCAP_AUDIO_CAPS, 4);
ZQ_CHECK_SIZE(ZQCAP_INPUT_SPECIFIC_STATUS, 61);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_SIGNAL_STATUS, 58);
ZQ_CHECK_SIZE(ZQCAP_AUDIO_SIGNAL_STATUS, 33);
ZQ_CHECK_SIZE(HDMI_INFOFRAME_PACKET, 31);
ZQ_CHECK_SIZE(ZQCAP_FIRMWARE_STORAGE, 28);
ZQ_CHECK_SIZE(ZQCAP_SDI_ANC_TYPE, 5);
ZQ_CHECK_SIZE(ZQCAP_SDI_ANC_PACKET, 260);
ZQ_CHECK_SIZE(ZQCAP_AUDIO_VOLUME, 56);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_VOLUME, volumeMin, 2);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_VOLUME, volumeMax, 4);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_VOLUME, volumeStep, 6);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_VOLUME, mute, 8);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_VOLUME, volume, 24);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_TIMING, 28);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CUSTOM_TIMING, 27);
ZQ_CHECK_SIZE(ZQCAP_SIZE, 4);
ZQ_CHECK_SIZE(ZQCAP_NOTIFY_ENABLE, 9);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CONNECTION_FORMAT, 45);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_PROCESS_SETTINGS, 49);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field2, 4);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field3, 8);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field4, 12);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field5, 16);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field6, 20);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field7, 24);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field8, 28);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field9, 29);
ZQ_CHECK_OFFSET(ZQCAP_VIDEO_PROCESS_SETTINGS, field10, 45);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_OUTPUT_FOURCC, 13);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_OUTPUT_FRAME_SIZE, 98);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL, 34);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_TIMING_ARRAY, 225);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY, 217);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY, 65);
ZQ_CHECK_SIZE(ZQCAP_RESOLUTION, 8);
ZQ_CHECK_OFFSET(ZQCAP_RESOLUTION, height, 4);
ZQ_CHECK_SIZE(ZQCAP_RESOLUTION_LIST, 4 + sizeof(void*));
ZQ_CHECK_OFFSET(ZQCAP_RESOLUTION_LIST, pResolutions, 4);
ZQ_CHECK_SIZE(RECT, 16);
ZQ_CHECK_SIZE(LARGE_INTEGER, 8);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_BUFFER_INFO, 13);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_FRAME_INFO, 64);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_CAPTURE_STATUS, 26);
ZQ_CHECK_SIZE(ZQCAP_AUDIO_CAPTURE_FRAME, 6168);
ZQ_CHECK_OFFSET(ZQCAP_AUDIO_CAPTURE_FRAME, marker, 8);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_OSD_SETTINGS, 513);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_OSD_IMAGE, 76);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_SUDRA_OPEN, 24);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_SUDRA_SETTINGS, 20);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_SUDRA_FRAME, 29);
ZQ_CHECK_SIZE(ZQCAP_VIDEO_SUDRA_STATUS, 24);

#ifdef __cplusplus
} /* extern "C" */

/*
 * The channel interface that both backends implement. The slot order is part
 * of the binary interface. The destructor does not close the device:
 * CloseChannel does, and ZQCloseChannel calls it before deleting the object.
 */
class IZQCaptureDevice {
public:
    virtual ~IZQCaptureDevice() {}
    virtual void CloseChannel() = 0;
    virtual ZQ_RESULT GetChannelInfo(ZQCAP_CHANNEL_INFO* info) = 0;
    virtual ZQ_RESULT GetFamilyInfo(void* buffer, uint32_t size) = 0;
    virtual ZQ_RESULT GetVideoCaps(ZQCAP_VIDEO_CAPS* caps) = 0;
    virtual ZQ_RESULT GetAudioCaps(ZQCAP_AUDIO_CAPS* caps) = 0;
    virtual ZQ_RESULT GetVideoInputSourceCount(uint32_t* count) { (void)count; return ZQ_RESULT_ERROR; }
    virtual ZQ_RESULT GetVideoInputSourceArray(uint32_t* array, uint32_t* count) = 0;
    virtual ZQ_RESULT GetAudioInputSourceCount(uint32_t* count) { (void)count; return ZQ_RESULT_ERROR; }
    virtual ZQ_RESULT GetAudioInputSourceArray(uint32_t* array, uint32_t* count) = 0;
    virtual ZQ_RESULT GetInputSourceScan(char* scan) = 0;
    virtual ZQ_RESULT SetInputSourceScan(char scan) = 0;
    virtual ZQ_RESULT GetInputSourceScanState(char* state) = 0;
    virtual ZQ_RESULT GetAVInputSourceLink(char* link) = 0;
    virtual ZQ_RESULT SetAVInputSourceLink(char link) = 0;
    virtual ZQ_RESULT GetVideoInputSource(uint32_t* source) = 0;
    virtual ZQ_RESULT SetVideoInputSource(uint32_t source) = 0;
    virtual ZQ_RESULT GetAudioInputSource(uint32_t* source) = 0;
    virtual ZQ_RESULT SetAudioInputSource(uint32_t source) = 0;
    virtual ZQ_RESULT SetEDID(uint8_t* data, uint64_t size) = 0;
    virtual ZQ_RESULT GetEDID(uint8_t* data, uint64_t* size) = 0;
    virtual ZQ_RESULT GetInputSpecificStatus(ZQCAP_INPUT_SPECIFIC_STATUS* status) = 0;
    virtual ZQ_RESULT GetVideoSignalStatus(ZQCAP_VIDEO_SIGNAL_STATUS* status) = 0;
    virtual ZQ_RESULT GetAudioSignalStatus(ZQCAP_AUDIO_SIGNAL_STATUS* status) = 0;
    virtual ZQ_RESULT GetHDMIInfoFrameValidFlags(uint32_t* flags) = 0;
    virtual ZQ_RESULT GetHDMIInfoFramePacket(ZQCAP_HDMI_INFOFRAME_ID id, HDMI_INFOFRAME_PACKET* packet) = 0;
    virtual ZQ_RESULT SetVideoInputAspectRatio(int32_t x, int32_t y) = 0;
    virtual ZQ_RESULT GetVideoInputAspectRatio(int32_t* x, int32_t* y) = 0;
    virtual ZQ_RESULT SetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT format) = 0;
    virtual ZQ_RESULT GetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT* format) = 0;
    virtual ZQ_RESULT SetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE range) = 0;
    virtual ZQ_RESULT GetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE* range) = 0;
    virtual ZQ_RESULT SetLEDMode(uint32_t mode) = 0;
    virtual ZQ_RESULT GetFirmwareStorageInfo(ZQCAP_FIRMWARE_STORAGE* info) = 0;
    virtual ZQ_RESULT EraseFirmwareData(uint32_t address, uint32_t size) = 0;
    virtual ZQ_RESULT ReadFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size, uint32_t* read) = 0;
    virtual ZQ_RESULT WriteFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size) = 0;
    virtual ZQ_RESULT SetSDIANCType(ZQCAP_SDI_ANC_TYPE* type) { (void)type; return ZQ_RESULT_ERROR; }
    virtual ZQ_RESULT GetSDIANCPacket(ZQCAP_SDI_ANC_PACKET* packet) { (void)packet; return ZQ_RESULT_ERROR; }
};

#endif /* __cplusplus */

#endif /* ZQCAPTUREDEVICE_H */
