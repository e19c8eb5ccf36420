// ZQUSBCaptureBase.h - the USB backend: report framing, the process-wide
// channel table with its optional hot-plug worker, and the USB channel.
//
// A USB device of the family is driven through numbered reports exchanged with
// HID class GET_REPORT / SET_REPORT requests on interface 9: one report-id
// byte followed by at most 1023 payload bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "ZQCapture.h"

#ifndef ZQUSB_VENDOR_ID
// This value applies only when the build has not already defined the macro, so another vendor ID
// can be set from the compiler's command line.
#define ZQUSB_VENDOR_ID 0x7A51
#endif

namespace zq {
// Incomplete types are enough here because this header handles them only through pointers. Code
// that looks inside one needs its full definition.
struct UsbContext;
struct UsbDevice;
struct UsbDeviceHandle;
}  // namespace zq

constexpr int kZQUSBReportInterface = 9;
// Payload only: with the report-id byte in front, the longest transfer is 1024 bytes, so a raw
// buffer for a whole report needs one byte more than this.
constexpr uint32_t kZQUSBMaxPayload = 1023;
constexpr unsigned int kZQUSBTimeoutMs = 5000;
// Fixes the size of the static channel table, so no valid index is above 63.
constexpr int kZQUSBMaxChannels = 64;

// Transfer a report; result: bytes transferred, a negative libusb-style error,
// or -1 without any transfer when length exceeds 1023.
ZQCAPTURE_API int32_t ZQUSBGetData(zq::UsbDeviceHandle* handle, uint8_t reportId, void* data, uint32_t length);
// As with ZQUSBGetData, -1 is ambiguous on its own: in libusb's numbering it is also the I/O
// error. A caller that must tell a refused length from a failed transfer checks the length against
// kZQUSBMaxPayload first.
ZQCAPTURE_API int32_t ZQUSBSetData(zq::UsbDeviceHandle* handle, uint8_t reportId, const void* data,
                                   uint32_t length);

// True for the product IDs of the family: 1, 4-9 and 16-32.
ZQCAPTURE_API bool ZQUSBIsAcceptedProduct(uint16_t productId);

// A fixed-width integer rather than the enum below, so the callback's signature does not depend on
// the width a compiler picks for an unscoped enum.
typedef int32_t ZQUSBHOT_PLUG_EVETN;
enum {
    ZQUSB_HOTPLUG_ATTACH = 1,
    ZQUSB_HOTPLUG_DETACH = 2
};

// Runs on the hot-plug worker; `path` is valid only during the call. It must
// not call RegisterHotPlug, UnRegisterHotPlug or Exit.
typedef void (*ZQUSBHotPlugCallback)(ZQUSBHOT_PLUG_EVETN event, const char* path, void* userData);

// One row of the process-wide table. The path and both info records are held by value, so filling
// a row needs no allocation of its own.
struct USBChannelEntry {
    // FormatDevicePath writes at most 23 characters and a terminator, as in
    // 65535#65535#255#255#255. The numbers are decimal, so vendor 0x7A51 appears as 31313.
    char szDevicePath[ZQ_DEVICE_PATH_SIZE];
    ZQCAP_CHANNEL_INFO channelInfo;
    ZQUSBCAP_CAPTURE_INFO familyInfo;
};

// State shared by the hot-plug worker and the threads that start and stop it. Only `running` is
// atomic. The plain pointers have to be set before the thread starts, since starting a std::thread
// makes earlier writes visible to it, and left alone until it has ended.
struct HotPlugEntity {
    zq::UsbContext* ctx = nullptr;
    std::thread thread;
    // Nonzero while the worker should go on. It is atomic because another thread clears it while
    // the worker may be reading it.
    std::atomic<int32_t> running{0};
    ZQUSBHotPlugCallback callback = nullptr;
    // Stored as a bare pointer and not owned: what it points to must stay alive until the worker
    // has stopped.
    void* userData = nullptr;

    // A host that ends without UnRegisterHotPlug (or whose callback stopped
    // the worker itself) still has a joinable worker at process exit.
    ~HotPlugEntity() {
        // Cleared before the join, because joining a worker that is still told to run could wait
        // forever.
        running = 0;
        // A worker that was never started, or was already joined, leaves nothing to wait for. A
        // joinable std::thread must not reach its own destructor, which would call std::terminate.
        if (!thread.joinable()) return;
        // If the callback ends the process with exit(), static destructors run on the worker
        // itself. A thread cannot join itself: the attempt throws, and an exception leaving a
        // destructor terminates the process, so the thread is detached instead.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

// Everything here is static: no object is made, and all users in the process share one context,
// one channel table and one hot-plug worker.
class ZQCAPTURE_API CZQUSBCaptureControlBase {
public:
    static bool Init();
    static void Exit();
    static bool EnumDevice();
    static int32_t GetChannelCount();
    // No buffer size is passed, so the caller provides room for the longest stored path.
    // ZQ_DEVICE_PATH_SIZE bytes match the table's own field.
    static ZQ_RESULT GetDevicePath(int32_t index, char* path);
    static ZQ_RESULT GetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info);
    static ZQ_RESULT GetFamilyInfoByIndex(int32_t index, ZQUSBCAP_CAPTURE_INFO* info);

    // The entity has one callback slot and one thread, so there is a single listener per process,
    // not a list of them.
    static int32_t RegisterHotPlug(ZQUSBHotPlugCallback callback, void* userData);
    static int32_t UnRegisterHotPlug();

    // The context enumeration and channel opens use; null when none.
    static zq::UsbContext* Context();

    // This and the detach handler have the shape of libusb's hot-plug callbacks. They are static
    // because such a callback gets no object, only the userData pointer.
    static int hotplug_attach_callback(zq::UsbContext* ctx, zq::UsbDevice* device, int event, void* userData);
    static int hotplug_callback_detach(zq::UsbContext* ctx, zq::UsbDevice* device, int event, void* userData);
    static int HotPlugThreadproc(HotPlugEntity* entity);

    // Writes "%u#%u#%u#%u#%u" (vendor, product, bus, port, address).
    static void FormatDevicePath(char* path, uint16_t vendorId, uint16_t productId, uint8_t bus, uint8_t port,
                                 uint8_t address);

private:
    static int32_t m_bInit;
    static zq::UsbContext* m_ctx;
    // Rows from 0 up to this count are in use, so it must stay within 0 to kZQUSBMaxChannels.
    static int32_t m_nUSBChannelCount;
    static USBChannelEntry m_arrUSBChannel[kZQUSBMaxChannels];
    // Being static, it is destroyed at process exit, which is when its destructor deals with a
    // worker that is still joinable.
    static HotPlugEntity m_hotplugEntity;
};

// What an open channel keeps about its device. No field has a default value, so a record must be
// value-initialised or filled before `handle` or the texts are read.
struct USBChannelState {
    zq::UsbDeviceHandle* handle;
    // Room for 31 characters and the terminator, as in szSerial.
    char szUsbbus[32];
    char szSerial[32];
    int32_t bKernelDriverDetached;
};

// One USB channel. The overrides can be called through IZQCaptureDevice, while the operations
// after them are not virtual and need a pointer or reference of this type.
class ZQCAPTURE_API CZQUSBCaptureBase : public IZQCaptureDevice {
public:
    CZQUSBCaptureBase();
    ~CZQUSBCaptureBase() override;

    // Reports success as true, unlike the ZQ_RESULT methods around it, so the two kinds of result
    // must not be mixed.
    bool OpenChannelByPath(const char* path);

    // IZQCaptureDevice
    void CloseChannel() override;
    ZQ_RESULT GetChannelInfo(ZQCAP_CHANNEL_INFO* info) override;
    ZQ_RESULT GetFamilyInfo(void* buffer, uint32_t size) override;
    ZQ_RESULT GetVideoCaps(ZQCAP_VIDEO_CAPS* caps) override;
    ZQ_RESULT GetAudioCaps(ZQCAP_AUDIO_CAPS* caps) override;
    ZQ_RESULT GetVideoInputSourceArray(uint32_t* array, uint32_t* count) override;
    ZQ_RESULT GetAudioInputSourceArray(uint32_t* array, uint32_t* count) override;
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

    // Operations beyond the channel interface.
    ZQ_RESULT SetNotifyEnable(ZQCAP_NOTIFY_ENABLE* enable);
    ZQ_RESULT GetNotifyStatus(uint64_t* status);
    ZQ_RESULT GetVideoCaptureConnectionFormat(ZQCAP_VIDEO_CONNECTION_FORMAT* format);
    ZQ_RESULT GetVideoCaptureProcessSettings(ZQCAP_VIDEO_PROCESS_SETTINGS* settings);
    ZQ_RESULT SetVideoCaptureProcessSettings(ZQCAP_VIDEO_PROCESS_SETTINGS* settings);
    ZQ_RESULT GetVideoOutputFOURCC(ZQCAP_VIDEO_OUTPUT_FOURCC* fourcc);
    ZQ_RESULT SetVideoOutputFOURCC(ZQCAP_VIDEO_OUTPUT_FOURCC* fourcc);
    ZQ_RESULT GetVideoOutputFrameSize(ZQCAP_VIDEO_OUTPUT_FRAME_SIZE* size);
    ZQ_RESULT SetVideoOutputFrameSize(ZQCAP_VIDEO_OUTPUT_FRAME_SIZE* size);
    ZQ_RESULT GetVideoOutputFrameInterval(ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL* interval);
    ZQ_RESULT SetVideoOutputFrameInterval(ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL* interval);
    ZQ_RESULT GetVideoAutoHAlign(int8_t* align);
    ZQ_RESULT SetVideoAutoHAlign(int8_t align);
    ZQ_RESULT GetVideoSamplingPhase(uint8_t* phase);
    ZQ_RESULT SetVideoSamplingPhase(uint8_t* phase);
    ZQ_RESULT GetVideoSamplingPhaseAutoAdjust(int8_t* adjust);
    ZQ_RESULT SetVideoSamplingPhaseAutoAdjust(int8_t* adjust);
    ZQ_RESULT SetVideoTiming(ZQCAP_VIDEO_TIMING* timing);
    ZQ_RESULT GetPreferredVideoTimings(ZQCAP_VIDEO_TIMING_ARRAY* timings);
    ZQ_RESULT SetCustomVideoTiming(ZQCAP_VIDEO_CUSTOM_TIMING* timing);
    ZQ_RESULT GetCustomVideoTimings(ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY* timings);
    ZQ_RESULT SetCustomVideoTimings(ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY* timings);
    ZQ_RESULT GetCustomVideoResolutions(ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY* resolutions);
    ZQ_RESULT SetCustomVideoResolutions(ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY* resolutions);
    // The size is 32 bits wide here but 64 bits in GetEDID, so one size variable cannot serve both
    // calls.
    ZQ_RESULT GetEDIDLoopThrough(uint8_t* data, uint32_t* size);
    ZQ_RESULT GetEDIDMode(ZQCAP_EDID_MODE* mode);
    ZQ_RESULT SetEDIDMode(ZQCAP_EDID_MODE mode);
    ZQ_RESULT GetLoopThroughValid(int8_t* valid);
    ZQ_RESULT GetFirmwareReadAddress(uint32_t* address);
    ZQ_RESULT SetFirmwareErase(uint32_t address, uint32_t size);
    ZQ_RESULT WaitForWIP();
    ZQ_RESULT GetStatusImageMode(ZQCAP_STATUS_IMAGE_MODE* mode);
    ZQ_RESULT SetStatusImageMode(ZQCAP_STATUS_IMAGE_MODE* mode);
    ZQ_RESULT GetDeviceNameMode(ZQCAP_DEVICE_NAME_MODE* mode);
    ZQ_RESULT SetDeviceNameMode(ZQCAP_DEVICE_NAME_MODE* mode);
    ZQ_RESULT SaveOptions();
    ZQ_RESULT LoadOptions();
    ZQ_RESULT ResetOptions();
    ZQ_RESULT GetExtensionSupported(uint32_t* supported);
    // Takes no size. The text kept for the channel fills up to 32 bytes with its terminator, and
    // GetSerial's text has the same limit.
    ZQ_RESULT GetUsbbus(char* text);
    ZQ_RESULT GetSerial(char* text);

    // Volume of audio node 0-7 through report 0xB0 + node.
    ZQ_RESULT GetAudioVolume(ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume);
    // Uses the same report number as the getter: node 6 is read and written through 0xB6, and the
    // eight nodes span 0xB0 to 0xB7.
    ZQ_RESULT SetAudioVolume(ZQCAP_USB_AUDIO_NODE node, ZQCAP_AUDIO_VOLUME* volume);

    // Gives a ZQ_RESULT where ZQUSBGetData gives a byte count, so the caller does not learn how
    // many bytes arrived. The 1023-byte payload limit holds here too.
    ZQ_RESULT USBChannelGetData(uint8_t reportId, void* data, uint32_t length);
    ZQ_RESULT USBChannelSetData(uint8_t reportId, const void* data, uint32_t length);

private:
    bool IsOpen() const;

    USBChannelState* m_pDevice;
};
