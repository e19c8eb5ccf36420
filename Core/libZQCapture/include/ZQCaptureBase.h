// ZQCaptureBase.h - the PCIe backend: the driver call convention, the event
// connection and channel enumeration (CZQCaptureControlBase), and the PCIe
// channel (CZQCaptureBase).
//
// Every driver call carries a 32-bit control code (direction, payload size,
// group letter, number) and one packed payload of that size. For codes with
// the out bit (0x40000000) the same buffer goes to the driver and receives its
// reply. Channel operations return 3 when the channel is not open or a check
// fails (without any call), 1 when the call fails, 0 otherwise; outputs the
// library writes itself are written only on success.
//
// Choices this implementation makes where the protocol leaves room:
// - An OSD rectangle count outside 0 to 4 is refused with 3: the request has
//   room for four rectangles and a count it cannot carry is a caller error.
// - GetFamilyInfo with a length above 17 copies the 17 bytes the record holds.
// - The capture request's picture controls are contrast (offset 28),
//   brightness (30), saturation (32) and hue (34); the simple capture forms
//   send the neutral 100, 0, 100, 0.
#pragma once

#include <cstdint>
#include <map>

#include "ZQCapture.h"

// Both handles are aliases of the same 32-bit integer type, so the compiler accepts a service
// where a connection is expected. Keep them apart by variable name, and test against 0 before use.
typedef uint32_t ZQ_DRIVER_SERVICE;     // 0 is none
typedef uint32_t ZQ_DRIVER_CONNECTION;  // 0 is not connected

// A constexpr pointer at namespace scope has internal linkage, so each source file that includes
// this header has its own copy. Compare these names by content, not by address.
constexpr const char* kZQEventServiceClass = "com_tervane_OrvikEvent";
constexpr const char* kZQChannelServiceClass = "com_tervane_OrvikDriver";

#pragma pack(push, 1)
// One enumerated channel: 512 bytes of path, 224 of channel information at offset 512 and 17 of
// family information at offset 736, 753 bytes in all. Every current member is already
// byte-aligned; the packing matters once a wider field is added, which would otherwise bring in
// padding.
struct ZQCAP_PCIE_DEVICE {
    char szDevicePath[ZQ_DEVICE_PATH_SIZE];
    ZQCAP_CHANNEL_INFO channelInfo;
    ZQCAP_ORVIK_INFO familyInfo;
};
#pragma pack(pop)

// A growable array kept as a plain struct, declared after the packing is restored so that pDevices
// has its natural alignment. Only the first nCount entries are meaningful. Because capacity moves
// in steps of 16, 17 devices need a capacity of 32, which is 32 * 753 = 24096 bytes. Copying the
// struct copies the pointer, not the entries.
struct ZQCAP_PCIE_DEVICE_LIST {
    int32_t nCount;
    int32_t nCapacity;  // a multiple of 16
    ZQCAP_PCIE_DEVICE* pDevices;  // null exactly when nCapacity is 0
};

// One list shared by the whole process. The struct has no destructor, so overwriting it or letting
// it go does not release pDevices.
extern ZQCAPTURE_API ZQCAP_PCIE_DEVICE_LIST g_devices;

// One driver call under the convention above; returns the call's status.
ZQCAPTURE_API int32_t zq_call_method(ZQ_DRIVER_CONNECTION connection, uint32_t code, void* buffer, uint32_t size);
// Takes no list argument because it works on g_devices. Whenever the array is released, nCapacity
// has to become 0 together with pDevices, or the null-exactly-when-0 rule on the struct is broken.
// Pointers into the old array must not be kept across such a release.
ZQCAPTURE_API void zq_clear_devices();

// Holds only static members, so no object is needed and every user in the process shares the one
// service and the one connection. That connection is separate from the m_connect which each
// CZQCaptureBase object holds for its own channel.
class ZQCAPTURE_API CZQCaptureControlBase {
public:
    // Returns bool, so the test reads the opposite way from the ZQ_RESULT members, where 0 is
    // success.
    static bool Init();
    static void Exit();

    // Events are passed around as 64-bit values, not pointers. On Windows, windows.h defines
    // CreateEvent as a macro, so a source file that included it first would see this member under
    // another name.
    static uint64_t CreateEvent();
    static ZQ_RESULT CloseEvent(uint64_t event);
    static ZQ_RESULT SetEvent(uint64_t event);
    static ZQ_RESULT ClearEvent(uint64_t event);
    // A bool has no room for an error code, so the return value alone cannot tell a failed query
    // from a real answer.
    static bool IsSetEvent(uint64_t event);
    static int32_t TryWaitEvent(uint64_t event);
    static int32_t WaitEvent(uint64_t event, int32_t waitTime);
    // events must point to at least count 64-bit handles: three events take 24 bytes. The result
    // is a plain int32_t, as in the other wait members, so do not read it as a ZQ_RESULT.
    static int32_t MultiWaitEvent(uint64_t* events, int32_t count, int32_t waitTime);

    static bool EnumDevice();
    static int32_t GetChannelCount();
    // path carries no size, so the caller must provide room for ZQ_DEVICE_PATH_SIZE (512) bytes,
    // the size of the stored field. index is a position in the enumerated list, not the boardIndex
    // or channelIndex inside the record, and it keeps its meaning only while the list is
    // unchanged.
    static ZQ_RESULT GetDevicePath(int32_t index, char* path);
    static ZQ_RESULT GetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info);
    static ZQ_RESULT GetFamilyInfoByIndex(int32_t index, ZQCAP_ORVIK_INFO* info);

private:
    // Static members are only declared here; each needs exactly one definition in a source file.
    static ZQ_DRIVER_SERVICE m_service_obj;
    static ZQ_DRIVER_CONNECTION m_connection;
};

typedef void (*ZQ_TIMER_CALLBACK)(uint64_t timer, void* userData);
typedef void (*ZQ_NOTIFY_CALLBACK)(uint64_t notify, uint32_t status, void* userData);
typedef void (*ZQ_VIDEO_FRAME_CALLBACK)(uint64_t frame, uint32_t index, uint32_t size, ZQCAP_VIDEO_FRAME_INFO* info,
                                        void* userData);
// Needs no index or size, unlike the video callback, because the audio record has a fixed size of
// 6168 bytes.
typedef void (*ZQ_AUDIO_FRAME_CALLBACK)(ZQCAP_AUDIO_CAPTURE_FRAME* frame, void* userData);
// A plain integer alias, so the compiler does not notice a mode swapped with a width or height.
typedef int32_t ZQ_VIDEO_CAPTURE_MODE;
// These four stay incomplete here, which is enough because the header uses them only through
// pointers. Their layout can change without touching users of this header.
struct ZQCAP_TIMER;
struct ZQCAP_NOTIFY;
struct ZQCAP_VIDEO_CAPTURE;
struct ZQCAP_AUDIO_CAPTURE;

class CZQCaptureBase;

// A per-channel worker that has no working body: every member returns its
// fixed result, and no object of it is created.
class ZQCAPTURE_API ChannelEntity {
public:
    // The virtual destructor lets a derived item be deleted through a Runnable pointer. There is
    // no virtual function to execute, so an item carries no work that a worker could call through
    // this type.
    struct Runnable {
        virtual ~Runnable() {}
    };

    void ProcessHanlde(int32_t value);
    void ChannelThreadproc();
    // The static overload has the void* (void*) shape that a POSIX thread start routine requires;
    // a non-static member cannot be used there because of its hidden object argument.
    static void* ChannelThreadproc(void* argument);
    int32_t StartChannelThread();
    int32_t StopChannelThread();
    bool PostItem(Runnable* item, bool wait);
    int32_t ResetTimerEvent();
    // The Do forms with a result pointer hand back their status through it, while the forms of the
    // same name without Do return theirs directly.
    void DoCreateTimer(ZQCAP_TIMER* timer, int32_t* result);
    int32_t CreateTimer(ZQ_TIMER_CALLBACK callback, int64_t first, int64_t second, uint64_t& timer);
    void ClearTimer();
    void DoDestroyTimer(uint64_t timer, int32_t* result);
    int32_t DestroyTimer(uint64_t timer);
    void ClearRunnableItem();
    void DoRegisterNotify(ZQCAP_NOTIFY* notify);
    int32_t RegisterNotify(uint64_t bits, ZQ_NOTIFY_CALLBACK callback, void* userData, uint64_t& notify);
    void DoUnregisterNotify(uint64_t notify, int32_t* result);
    int32_t UnregisterNotifyWithCallback(uint64_t notify);
    void ClearNotify();
    void DoOpenCapture(ZQCAP_VIDEO_CAPTURE* capture, int32_t* result);
    int32_t OpenCapture(uint32_t format, int32_t width, int32_t height, ZQ_VIDEO_CAPTURE_MODE mode,
                        ZQ_VIDEO_FRAME_CALLBACK callback, void* userData);
    void DoCloseCapture(int32_t* result);
    int32_t CloseCapture();
    void DoOpenAudioCapture(ZQCAP_AUDIO_CAPTURE* capture, int32_t* result);
    int32_t OpenAudioCapture(ZQ_AUDIO_FRAME_CALLBACK callback, void* userData);
    void DoCloseAudioCapture(int32_t* result);
    int32_t CloseAudioCapture();
};

// The PCIe implementation of the channel interface. Members marked override are reachable through
// IZQCaptureDevice; the others need the concrete type. Reordering the overrides here does not move
// virtual slots, since the interface fixes them. Do not copy an object: the copy would hold the
// same m_connect, and closing one would leave the other with a stale handle.
class ZQCAPTURE_API CZQCaptureBase : public IZQCaptureDevice {
public:
    CZQCaptureBase();
    ~CZQCaptureBase() override;

    // The path has to fit m_szDevicePath with its terminator, so at most 511 characters.
    bool OpenChannelByPath(const char* path);
    // Selects by board and channel number, not by list position. The channel record stores both
    // numbers in one byte each, so a value outside 0 to 255 cannot match a record.
    bool OpenChannel(int32_t boardIndex, int32_t channelIndex);

    // IZQCaptureDevice
    void CloseChannel() override;
    ZQ_RESULT GetChannelInfo(ZQCAP_CHANNEL_INFO* info) override;
    // The buffer is untyped because the interface serves both backends, whose family records
    // differ: 17 bytes here (ZQCAP_ORVIK_INFO) and 10 for USB.
    ZQ_RESULT GetFamilyInfo(void* buffer, uint32_t size) override;
    ZQ_RESULT GetVideoCaps(ZQCAP_VIDEO_CAPS* caps) override;
    ZQ_RESULT GetAudioCaps(ZQCAP_AUDIO_CAPS* caps) override;
    // The interface gives this member, its audio counterpart and the two SDI members default
    // bodies that return 1. Dropping one of these overrides would therefore still compile and turn
    // the operation into a constant failure.
    ZQ_RESULT GetVideoInputSourceCount(uint32_t* count) override;
    ZQ_RESULT GetVideoInputSourceArray(uint32_t* array, uint32_t* count) override;
    ZQ_RESULT GetAudioInputSourceCount(uint32_t* count) override;
    ZQ_RESULT GetAudioInputSourceArray(uint32_t* array, uint32_t* count) override;
    // Whether plain char is signed depends on the platform, so compare such flags with zero rather
    // than testing for a positive value.
    ZQ_RESULT GetInputSourceScan(char* scan) override;
    ZQ_RESULT SetInputSourceScan(char scan) override;
    ZQ_RESULT GetInputSourceScanState(char* state) override;
    ZQ_RESULT GetAVInputSourceLink(char* link) override;
    ZQ_RESULT SetAVInputSourceLink(char link) override;
    ZQ_RESULT GetVideoInputSource(uint32_t* source) override;
    ZQ_RESULT SetVideoInputSource(uint32_t source) override;
    ZQ_RESULT GetAudioInputSource(uint32_t* source) override;
    ZQ_RESULT SetAudioInputSource(uint32_t source) override;
    ZQ_RESULT SetEDID(uint8_t* data, uint64_t size) override;
    ZQ_RESULT GetEDID(uint8_t* data, uint64_t* size) override;
    ZQ_RESULT GetInputSpecificStatus(ZQCAP_INPUT_SPECIFIC_STATUS* status) override;
    ZQ_RESULT GetVideoSignalStatus(ZQCAP_VIDEO_SIGNAL_STATUS* status) override;
    ZQ_RESULT GetAudioSignalStatus(ZQCAP_AUDIO_SIGNAL_STATUS* status) override;
    ZQ_RESULT GetHDMIInfoFrameValidFlags(uint32_t* flags) override;
    // id is an integer alias, so the compiler also accepts values outside 0 to 11, including the
    // COUNT constant 12.
    ZQ_RESULT GetHDMIInfoFramePacket(ZQCAP_HDMI_INFOFRAME_ID id, HDMI_INFOFRAME_PACKET* packet) override;
    ZQ_RESULT SetVideoInputAspectRatio(int32_t x, int32_t y) override;
    ZQ_RESULT GetVideoInputAspectRatio(int32_t* x, int32_t* y) override;
    ZQ_RESULT SetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT format) override;
    ZQ_RESULT GetVideoInputColorFormat(ZQCAP_VIDEO_COLOR_FORMAT* format) override;
    ZQ_RESULT SetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE range) override;
    ZQ_RESULT GetVideoInputQuantizationRange(ZQCAP_VIDEO_QUANTIZATION_RANGE* range) override;
    ZQ_RESULT SetLEDMode(uint32_t mode) override;
    ZQ_RESULT GetFirmwareStorageInfo(ZQCAP_FIRMWARE_STORAGE* info) override;
    ZQ_RESULT EraseFirmwareData(uint32_t address, uint32_t size) override;
    ZQ_RESULT ReadFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size, uint32_t* read) override;
    ZQ_RESULT WriteFirmwareData(uint32_t address, uint8_t* buffer, uint32_t size) override;
    ZQ_RESULT SetSDIANCType(ZQCAP_SDI_ANC_TYPE* type) override;
    ZQ_RESULT GetSDIANCPacket(ZQCAP_SDI_ANC_PACKET* packet) override;

    // Capture control, buffers and status.
    ZQ_RESULT StartVideoCapture(uint64_t event);
    ZQ_RESULT StopVideoCapture();
    ZQ_RESULT PinVideoBuffer(uint64_t address, uint32_t size);
    // Takes no size, so the start address is all that identifies the buffer; pass the one given to
    // PinVideoBuffer.
    ZQ_RESULT UnpinVideoBuffer(uint8_t* buffer);
    ZQ_RESULT GetVideoBufferInfo(ZQCAP_VIDEO_BUFFER_INFO* info);
    // frameIndex is one byte here but int32_t in the capture calls. A wider value is cut silently:
    // 256 arrives as 0 and -1 as 255.
    ZQ_RESULT GetVideoFrameInfo(uint8_t frameIndex, ZQCAP_VIDEO_FRAME_INFO* info);
    ZQ_RESULT GetVideoCaptureStatus(ZQCAP_VIDEO_CAPTURE_STATUS* status);
    ZQ_RESULT StartAudioCapture();
    ZQ_RESULT StopAudioCapture();
    // frame must have room for the full 6168 bytes (8 header, 4 marker, 6156 data). Check marker
    // against ZQCAP_AUDIO_FRAME_MARKER before using the data, as that is how the driver says a
    // frame is present.
    ZQ_RESULT CaptureAudioFrame(ZQCAP_AUDIO_CAPTURE_FRAME* frame);

    // Frame capture into a caller buffer.
    ZQ_RESULT CaptureVideoFrameToVirtualAddress(int32_t frameIndex, uint64_t buffer, uint32_t bufferSize,
                                                uint32_t stride, char bufferFlag, uint64_t callerValue,
                                                uint32_t formatCode, int32_t width, int32_t height);
    // LARGE_INTEGER is a plain int64_t here, not the Windows union. It converts implicitly to and
    // from uint64_t, so passing a virtual address to this form, or a physical one to the virtual
    // form, compiles without an error.
    ZQ_RESULT CaptureVideoFrameToPhysicalAddress(int32_t frameIndex, LARGE_INTEGER buffer, uint32_t bufferSize,
                                                 uint32_t stride, char bufferFlag, uint64_t callerValue,
                                                 uint32_t formatCode, int32_t width, int32_t height);
    // osdRects must hold osdRectCount entries of 16 bytes, so the maximum of four takes 64 bytes.
    ZQ_RESULT CaptureVideoFrameWithOSDToVirtualAddress(int32_t frameIndex, uint64_t buffer, uint32_t bufferSize,
                                                       uint32_t stride, char bufferFlag, uint64_t callerValue,
                                                       uint32_t formatCode, int32_t width, int32_t height,
                                                       uint64_t osdImage, RECT* osdRects, int32_t osdRectCount);
    ZQ_RESULT CaptureVideoFrameWithOSDToPhysicalAddress(int32_t frameIndex, LARGE_INTEGER buffer,
                                                        uint32_t bufferSize, uint32_t stride, char bufferFlag,
                                                        uint64_t callerValue, uint32_t formatCode, int32_t width,
                                                        int32_t height, uint64_t osdImage, RECT* osdRects,
                                                        int32_t osdRectCount);
    // The four picture controls are adjacent int16_t parameters, matching the two-byte steps of
    // their request offsets (28, 30, 32, 34). A swap compiles unnoticed: exchanging the first two
    // of the neutral 100, 0, 100, 0 sends contrast 0 and brightness 100.
    ZQ_RESULT CaptureVideoFrameToVirtualAddressEx(
        int32_t frameIndex, uint8_t* buffer, uint32_t bufferSize, uint32_t stride, char bufferFlag,
        uint64_t callerValue, uint32_t formatCode, int32_t width, int32_t height, uint32_t callerWord,
        int32_t callerHalfWord, uint64_t osdImage, RECT* osdRects, int32_t osdRectCount, int16_t contrast,
        int16_t brightness, int16_t saturation, int16_t hue, ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode,
        ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode, RECT* sourceRect, RECT* destinationRect,
        int32_t aspectX, int32_t aspectY, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
        ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange, ZQCAP_VIDEO_SATURATION_RANGE saturationRange);
    ZQ_RESULT CaptureVideoFrameToPhysicalAddressEx(
        int32_t frameIndex, LARGE_INTEGER buffer, uint32_t bufferSize, uint32_t stride, char bufferFlag,
        uint64_t callerValue, uint32_t formatCode, int32_t width, int32_t height, uint32_t callerWord,
        int32_t callerHalfWord, uint64_t osdImage, RECT* osdRects, int32_t osdRectCount, int16_t contrast,
        int16_t brightness, int16_t saturation, int16_t hue, ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode,
        ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode, RECT* sourceRect, RECT* destinationRect,
        int32_t aspectX, int32_t aspectY, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
        ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange, ZQCAP_VIDEO_SATURATION_RANGE saturationRange);

    // Device time, timers and notifications.
    ZQ_RESULT GetDeviceTime(int64_t* time);
    ZQ_RESULT SetDeviceTime(int64_t time);
    ZQ_RESULT RegulateDeviceTime(int64_t time);
    // Returns a 64-bit handle, not a ZQ_RESULT, so do not compare it with the result codes. The
    // handle is what ScheduleTimer and UnregisterTimer take, so registration comes first.
    uint64_t RegisterTimer(uint64_t event);
    ZQ_RESULT UnregisterTimer(uint64_t timer);
    ZQ_RESULT ScheduleTimer(uint64_t timer, int64_t time);
    // Also returns a handle, for GetNotifyStatus and UnregisterNotify. The status read back is 64
    // bits wide, although the enable mask has only 32.
    uint64_t RegisterNotify(uint64_t event, uint32_t enableBits);
    ZQ_RESULT UnregisterNotify(uint64_t notify);
    ZQ_RESULT GetNotifyStatus(uint64_t notify, uint64_t* status);
    ZQ_RESULT ZQUnregisterNotifyOfCallback(uint64_t notify);

    // Events on the process-wide event connection.
    static uint64_t CreateEvent();
    // The event members are static, so an event belongs to no particular channel object.
    static ZQ_RESULT CloseEvent(uint64_t event);
    static ZQ_RESULT SetEvent(uint64_t event);
    static ZQ_RESULT ClearEvent(uint64_t event);
    static bool IsSetEvent(uint64_t event);
    static int32_t TryWaitEvent(uint64_t event);
    static int32_t WaitEvent(uint64_t event, int32_t waitTime);
    static int32_t MultiWaitEvent(uint64_t* events, int32_t count, int32_t waitTime);

    // Callback-style members without a working body.
    ZQ_RESULT RegisterNotifyWithCallback(uint32_t enableBits, ZQ_NOTIFY_CALLBACK callback, void* userData);
    // For a timer that signals, use RegisterTimer with an event and then ScheduleTimer.
    ZQ_RESULT CreateTimer(ZQ_TIMER_CALLBACK callback, int64_t first, int64_t second);
    ZQ_RESULT DestoryTimer(uint64_t timer);
    ZQ_RESULT StartChannelThread();
    ZQ_RESULT StopChannelThread();
    // Frames are obtained through StartVideoCapture with an event and the CaptureVideoFrame calls
    // instead.
    ZQ_RESULT StartVideoCaptureWithCallback(uint32_t format, int32_t width, int32_t height,
                                            ZQ_VIDEO_CAPTURE_MODE mode, ZQ_VIDEO_FRAME_CALLBACK callback,
                                            void* userData);
    ZQ_RESULT StartAudioCaptureWithCallback(ZQ_AUDIO_FRAME_CALLBACK callback, void* userData);

    // Settings and device data beyond the channel interface.
    ZQ_RESULT GetTemperature(uint32_t* temperature);
    ZQ_RESULT SetPostReconfig(uint32_t value);
    ZQ_RESULT GetStreamCount(int32_t* count);
    ZQ_RESULT SetCtrlStreamID(int32_t id);
    // The picture settings are int32_t here but int16_t in the Ex capture forms. A value carried
    // over is narrowed: 40000 would arrive as -25536.
    ZQ_RESULT GetVideoBrightness(int32_t* value);
    ZQ_RESULT SetVideoBrightness(int32_t value);
    ZQ_RESULT GetVideoContrast(int32_t* value);
    ZQ_RESULT SetVideoContrast(int32_t value);
    ZQ_RESULT GetVideoHue(int32_t* value);
    ZQ_RESULT SetVideoHue(int32_t value);
    ZQ_RESULT GetVideoSaturation(int32_t* value);
    ZQ_RESULT SetVideoSaturation(int32_t value);
    ZQ_RESULT SaveSettingsAsPreset();
    ZQ_RESULT ReloadPreset();
    ZQ_RESULT GetVideoAutoHAlign(char* align);
    ZQ_RESULT SetVideoAutoHAlign(char align);
    ZQ_RESULT GetVideoSamplingPhase(uint8_t* phase);
    ZQ_RESULT SetVideoSamplingPhase(uint8_t phase);
    ZQ_RESULT GetVideoSamplingPhaseAutoAdjust(char* adjust);
    ZQ_RESULT SetVideoSamplingPhaseAutoAdjust(char adjust);
    ZQ_RESULT SetVideoTiming(ZQCAP_VIDEO_TIMING timing);
    // count is a long, which is 8 bytes on 64-bit macOS and Linux but 4 on Windows, unlike the
    // uint32_t counts of the neighbouring arrays. Declare the variable as long.
    ZQ_RESULT GetVideoPreferredTimingArray(ZQCAP_VIDEO_TIMING* timings, long* count);
    ZQ_RESULT SetCustomVideoTiming(ZQCAP_VIDEO_CUSTOM_TIMING timing);
    ZQ_RESULT GetCustomVideoTimingsCount(uint32_t* count);
    ZQ_RESULT GetCustomVideoTimingsArray(ZQCAP_VIDEO_CUSTOM_TIMING* timings, uint32_t* count);
    ZQ_RESULT SetCustomVideoTimingsArray(ZQCAP_VIDEO_CUSTOM_TIMING* timings, uint32_t count);
    ZQ_RESULT GetCustomVideoResolutionsCount(uint32_t* count);
    ZQ_RESULT GetCustomVideoResolutionsArray(ZQCAP_SIZE* sizes, uint32_t* count);
    // Each entry holds two 16-bit sides, so neither dimension can exceed 65535.
    ZQ_RESULT SetCustomVideoResolutionsArray(ZQCAP_SIZE* sizes, uint32_t count);
    ZQ_RESULT GetVideoOSDSettings(ZQCAP_VIDEO_OSD_SETTINGS* settings);
    // Passed by value: the 513-byte record is copied, and later changes to the caller's record
    // have no effect on the call.
    ZQ_RESULT SetVideoOSDSettings(ZQCAP_VIDEO_OSD_SETTINGS settings);
    ZQ_RESULT GetVideoOSDImage(ZQCAP_VIDEO_OSD_IMAGE* image);
    ZQ_RESULT SetVideoOSDImage(ZQCAP_VIDEO_OSD_IMAGE image);
    uint64_t CreateImage(int32_t width, int32_t height);
    // reply is an output separate from the returned ZQ_RESULT, which tells only whether the
    // operation went through.
    ZQ_RESULT OpenImage(uint64_t image, long* reply);
    ZQ_RESULT CloseImage(uint64_t image, long* reply);
    // value1 to value4, and later value5 and value6, share one type, so only their position tells
    // them apart.
    ZQ_RESULT UploadImageFromVirtualAddress(uint64_t image, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
                                            ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
                                            ZQCAP_VIDEO_SATURATION_RANGE saturationRange, uint16_t value1,
                                            uint16_t value2, uint16_t value3, uint16_t value4, uint64_t buffer,
                                            uint32_t bufferSize, uint32_t stride, uint16_t value5, uint16_t value6,
                                            char flag1, char flag2, char flag3);
    ZQ_RESULT UploadImageFromPhysicalAddress(uint64_t image, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
                                             ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
                                             ZQCAP_VIDEO_SATURATION_RANGE saturationRange, uint16_t value1,
                                             uint16_t value2, uint16_t value3, uint16_t value4,
                                             LARGE_INTEGER buffer, uint32_t bufferSize, uint32_t stride,
                                             uint16_t value5, uint16_t value6, char flag1, char flag2, char flag3);
    ZQ_RESULT StartVideoSudra(ZQCAP_VIDEO_SUDRA_OPEN* open);
    ZQ_RESULT SetVideoSudraSettings(ZQCAP_VIDEO_SUDRA_SETTINGS* settings);
    ZQ_RESULT CaptureSetVideoSudraFrame(ZQCAP_VIDEO_SUDRA_FRAME* frame);
    ZQ_RESULT GetVideoSudraStatus(ZQCAP_VIDEO_SUDRA_STATUS* status);
    ZQ_RESULT StopVideoSudra();

private:
    bool IsOpen() const;
    // Since 0 means not connected, callers can use this one value both as the open check and as
    // the handle, without reading a leftover m_connect.
    ZQ_DRIVER_CONNECTION OpenConnection() const;  // m_connect while open, else 0

    ZQ_DRIVER_SERVICE m_service;
    ZQ_DRIVER_CONNECTION m_connect;
    char m_szDevicePath[ZQ_DEVICE_PATH_SIZE];
    // Holds raw pointers, so destroying the map does not delete the entities. The class is
    // exported, so changing this or any other data member alters the object size that already
    // built users rely on.
    std::map<CZQCaptureBase*, ChannelEntity*> m_mapEntity;
};
