/*
 * ZQCapture.h - the capture library's entry points.
 *
 * Plain C functions over the packed records of ZQCaptureDevice.h. Results
 * are ZQ_RESULT codes: 0 success, 1 failure of the device, transport or
 * backend, 3 a bad argument (null pointer, index or identifier out of range,
 * or a PCIe channel without an open driver connection). Nothing is printed
 * and nothing throws.
 *
 * Threads: enumeration, the by-index queries and refreshes come from one
 * thread at a time; one channel handle is used by one thread at a time.
 */
#ifndef ZQCAPTURE_H
#define ZQCAPTURE_H

#include <stdbool.h>
#include <stdint.h>

#include "ZQCaptureDevice.h"

#if defined(__GNUC__)
#define ZQCAPTURE_API __attribute__((visibility("default")))
#else
#define ZQCAPTURE_API
#endif

#ifdef __cplusplus
typedef IZQCaptureDevice* HZQCHANNEL;
extern "C" {
#else
typedef struct IZQCaptureDevice* HZQCHANNEL;
#endif

/* ---- platform and life cycle ------------------------------------------ */

/*
 * Chooses the platform before ZQCaptureInitInstance: "linux" (the default:
 * real devices through libusb and the PCIe driver's device nodes) or
 * "virtual[:KEY=N[,KEY=N...]]" (simulated hardware). Keys: orvik (cards of
 * two "Orvik" channels, N 0-16), sudra (cards of one "Sudra" channel, 0-16),
 * pellan (USB devices, 0-64). The bare word "virtual" means
 * "virtual:orvik=1,sudra=1,pellan=1".
 * Returns 3 for an unknown name or a malformed description, 1 while the
 * library is initialised, 0 otherwise.
 */
ZQCAPTURE_API ZQ_RESULT ZQSelectPlatform(const char* name);

ZQCAPTURE_API ZQ_RESULT ZQGetVersion(uint8_t* major, uint8_t* minor, uint16_t* build);
ZQCAPTURE_API bool ZQCaptureInitInstance(void);      /* always true */
ZQCAPTURE_API ZQ_RESULT ZQRefreshDevice(void);       /* always 0 */
ZQCAPTURE_API void ZQCaptureExitInstance(void);

/* ---- channel list: PCIe channels first, then USB channels --------------- */

ZQCAPTURE_API int32_t ZQGetChannelCount(void);
ZQCAPTURE_API ZQ_RESULT ZQGetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info);
/* Writes 17 bytes for a PCIe channel, 10 (ZQUSBCAP_CAPTURE_INFO) for USB. */
ZQCAPTURE_API ZQ_RESULT ZQGetFamilyInfoByIndex(int32_t index, ZQCAP_ORVIK_INFO* info);
/* `path` receives up to ZQ_DEVICE_PATH_SIZE bytes. */
ZQCAPTURE_API ZQ_RESULT ZQGetDevicePath(int32_t index, char* path);

/* ---- channel handles ---------------------------------------------------- */

/* Null when no backend can open the path. */
ZQCAPTURE_API HZQCHANNEL ZQOpenChannelByPath(const char* path);
ZQCAPTURE_API void ZQCloseChannel(HZQCHANNEL channel);

/* ---- channel operations ------------------------------------------------- */

ZQCAPTURE_API ZQ_RESULT ZQGetChannelInfo(HZQCHANNEL channel, ZQCAP_CHANNEL_INFO* info);
ZQCAPTURE_API ZQ_RESULT ZQGetFamilyInfo(HZQCHANNEL channel, void* buffer, uint32_t size);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoCaps(HZQCHANNEL channel, ZQCAP_VIDEO_CAPS* caps);
ZQCAPTURE_API ZQ_RESULT ZQGetAudioCaps(HZQCHANNEL channel, ZQCAP_AUDIO_CAPS* caps);
/* `count` holds the array's capacity in entries. */
ZQCAPTURE_API ZQ_RESULT ZQGetVideoInputSourceArray(HZQCHANNEL channel, uint32_t* array, uint32_t* count);
ZQCAPTURE_API ZQ_RESULT ZQGetAudioInputSourceArray(HZQCHANNEL channel, uint32_t* array, uint32_t* count);
ZQCAPTURE_API ZQ_RESULT ZQGetInputSourceScan(HZQCHANNEL channel, char* scan);
ZQCAPTURE_API ZQ_RESULT ZQSetInputSourceScan(HZQCHANNEL channel, char scan);
ZQCAPTURE_API ZQ_RESULT ZQGetAVInputSourceLink(HZQCHANNEL channel, char* link);
ZQCAPTURE_API ZQ_RESULT ZQSetAVInputSourceLink(HZQCHANNEL channel, char link);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoInputSource(HZQCHANNEL channel, uint32_t* source);
ZQCAPTURE_API ZQ_RESULT ZQSetVideoInputSource(HZQCHANNEL channel, uint32_t source);
ZQCAPTURE_API ZQ_RESULT ZQGetAudioInputSource(HZQCHANNEL channel, uint32_t* source);
ZQCAPTURE_API ZQ_RESULT ZQSetAudioInputSource(HZQCHANNEL channel, uint32_t source);
ZQCAPTURE_API ZQ_RESULT ZQGetEDID(HZQCHANNEL channel, uint8_t* data, uint64_t* size);
ZQCAPTURE_API ZQ_RESULT ZQSetEDID(HZQCHANNEL channel, uint8_t* data, uint64_t size);
ZQCAPTURE_API ZQ_RESULT ZQGetInputSpecificStatus(HZQCHANNEL channel, ZQCAP_INPUT_SPECIFIC_STATUS* status);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoSignalStatus(HZQCHANNEL channel, ZQCAP_VIDEO_SIGNAL_STATUS* status);
ZQCAPTURE_API ZQ_RESULT ZQGetAudioSignalStatus(HZQCHANNEL channel, ZQCAP_AUDIO_SIGNAL_STATUS* status);
ZQCAPTURE_API ZQ_RESULT ZQGetHDMIInfoFrameValidFlag(HZQCHANNEL channel, uint32_t* flags);
ZQCAPTURE_API ZQ_RESULT ZQGetHDMIInfoFramePacket(HZQCHANNEL channel, ZQCAP_HDMI_INFOFRAME_ID id,
                                                 HDMI_INFOFRAME_PACKET* packet);
ZQCAPTURE_API ZQ_RESULT ZQSetVideoInputAspectRatio(HZQCHANNEL channel, int32_t x, int32_t y);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoInputAspectRatio(HZQCHANNEL channel, int32_t* x, int32_t* y);
ZQCAPTURE_API ZQ_RESULT ZQSetVideoInputColorFormat(HZQCHANNEL channel, ZQCAP_VIDEO_COLOR_FORMAT format);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoInputColorFormat(HZQCHANNEL channel, ZQCAP_VIDEO_COLOR_FORMAT* format);
ZQCAPTURE_API ZQ_RESULT ZQSetVideoInputQuantizationRange(HZQCHANNEL channel, ZQCAP_VIDEO_QUANTIZATION_RANGE range);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoInputQuantizationRange(HZQCHANNEL channel, ZQCAP_VIDEO_QUANTIZATION_RANGE* range);
ZQCAPTURE_API ZQ_RESULT ZQSetLEDMode(HZQCHANNEL channel, uint32_t mode);
ZQCAPTURE_API ZQ_RESULT ZQGetFirmwareStorageInfo(HZQCHANNEL channel, ZQCAP_FIRMWARE_STORAGE* info);
ZQCAPTURE_API ZQ_RESULT ZQEraseFirmwareData(HZQCHANNEL channel, uint32_t address, uint32_t size);
ZQCAPTURE_API ZQ_RESULT ZQReadFirmwareData(HZQCHANNEL channel, uint32_t address, uint8_t* buffer, uint32_t size,
                                           uint32_t* read);
ZQCAPTURE_API ZQ_RESULT ZQWriteFirmwareData(HZQCHANNEL channel, uint32_t address, uint8_t* buffer, uint32_t size);
ZQCAPTURE_API ZQ_RESULT ZQCaptureSetSDIANCType(HZQCHANNEL channel, uint8_t type1, uint8_t type2, uint8_t type3,
                                               uint8_t type4, uint8_t type5);
ZQCAPTURE_API ZQ_RESULT ZQCaptureGetSDIANCPacket(HZQCHANNEL channel, ZQCAP_SDI_ANC_PACKET* packet);

/* ---- media: the host's video and audio devices of a channel ------------- */

/*
 * Video path: the unique ID of the channel's host video capture device
 * (a V4L2 capture node), written with its terminator into `path`, which holds
 * ZQ_DEVICE_PATH_SIZE bytes. 1 when there is none.
 */
ZQCAPTURE_API ZQ_RESULT ZQGetVideoDevicePathByChannel(HZQCHANNEL channel, char* path);

/*
 * Audio path: the UID of the host audio capture device of a PCIe channel, or
 * of one audio node of a USB channel (`node` 0 to 7; PCIe channels ignore
 * it), written with its terminator into `path` (ZQ_DEVICE_PATH_SIZE bytes).
 * 1 when there is none, 3 for a null handle or buffer.
 */
ZQCAPTURE_API ZQ_RESULT ZQGetAudioDevicePathByChannel(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, char* path);

/*
 * Called for each frame on the capture's own worker thread ("video.capture"):
 * plane 0 at `data` with `bytesPerRow` bytes per row, further planes right
 * after it (see README, frame layout); `size` covers all planes. The bytes
 * are valid only during the call.
 */
typedef void (*ZQVideoCaptureCallback)(uint8_t* data, int64_t size, int64_t bytesPerRow, void* user);

/* FOURCCs, first character in the lowest byte. */
#define ZQ_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))
#define ZQ_FOURCC_BGRA ZQ_FOURCC('B', 'G', 'R', 'A')
#define ZQ_FOURCC_ARGB ZQ_FOURCC('A', 'R', 'G', 'B')
#define ZQ_FOURCC_YUYV ZQ_FOURCC('Y', 'U', 'Y', 'V')
#define ZQ_FOURCC_UYVY ZQ_FOURCC('U', 'Y', 'V', 'Y')
#define ZQ_FOURCC_NV12 ZQ_FOURCC('N', 'V', '1', '2')
#define ZQ_FOURCC_I420 ZQ_FOURCC('I', '4', '2', '0')

/*
 * A running capture of the video device `path` (a video path) converted to
 * width x height in `fourcc`; `frameDuration` in 100 ns units (166667 asks
 * for 60 frames per second) chooses the device's rate. Null when the path is
 * null, no device has that ID, the duration is 0 or the stream cannot be set
 * up. `callback` may be null.
 */
ZQCAPTURE_API void* ZQCreateVideoCapture(const char* path, int32_t width, int32_t height, uint32_t fourcc,
                                         uint32_t frameDuration, ZQVideoCaptureCallback callback, void* user);
/* Stops and ends the capture; no callback runs after it returns. 1 for a
 * null handle, and from the capture's own callback (destroy it from another
 * thread). */
ZQCAPTURE_API ZQ_RESULT ZQDestoryVideoCapture(void* capture);

ZQCAPTURE_API ZQ_RESULT ZQGetVideoCaptureSupportListResolution(HZQCHANNEL channel, ZQCAP_RESOLUTION_LIST* list);
/* `count`: in, the capacity of `fourccs`; out, the number supported. */
ZQCAPTURE_API ZQ_RESULT ZQGetVideoCaptureSupportColorFormat(HZQCHANNEL channel, uint32_t* fourccs, int32_t* count);
/* Reserved: nothing is read or written through the out-pointers. */
ZQCAPTURE_API ZQ_RESULT ZQGetVideoCaptureSupportResolutionMode(HZQCHANNEL channel, int32_t* mode, int32_t* flags);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoCaptureSupportRangeResolution(HZQCHANNEL channel, ZQCAP_RESOLUTION* range);

/*
 * Called for each audio chunk on the audio stack's thread: `size` bytes of
 * interleaved signed PCM in the asked format, whole frames; `timestamp` is 0.
 */
typedef void (*ZQAudioCaptureCallback)(const uint8_t* data, int32_t size, uint64_t timestamp, void* user);

/*
 * A running capture of the channel's audio input `selector` (USB channels:
 * 2 microphone, 3 computer, 4 analog, anything else digital; PCIe channels
 * have one input). Null when the channel has no such host audio device or
 * the stream cannot be set up.
 */
ZQCAPTURE_API void* ZQCreateAudioCapture(HZQCHANNEL channel, int32_t selector, uint32_t sampleRate,
                                         uint16_t bitsPerSample, uint16_t channels, ZQAudioCaptureCallback callback,
                                         void* user);
/* As ZQDestoryVideoCapture. */
ZQCAPTURE_API ZQ_RESULT ZQDestoryAudioCapture(void* capture);

ZQCAPTURE_API ZQ_RESULT ZQGetAudioVolume(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume);
ZQCAPTURE_API ZQ_RESULT ZQSetAudioVolume(HZQCHANNEL channel, ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume);

/* Reserved for video processing controls: they do nothing and return 0. */
ZQCAPTURE_API ZQ_RESULT ZQGetVideoProcParamRange(HZQCHANNEL channel, int32_t param, int32_t* min, int32_t* max,
                                                 int32_t* step, int32_t* def);
ZQCAPTURE_API ZQ_RESULT ZQGetVideoProcParam(HZQCHANNEL channel, int32_t param, int32_t* value);
ZQCAPTURE_API ZQ_RESULT ZQSetVideoProcParam(HZQCHANNEL channel, int32_t param, int32_t value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQCAPTURE_H */
