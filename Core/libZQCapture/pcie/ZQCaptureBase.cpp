// The PCIe channel: opening and closing, identity, capture, time, timers,
// notifications and events.
#include <algorithm>
#include <cstring>

#include "ZQDriverCalls.h"
#include "ZQDriverRequests.h"

using namespace zq::pcie;

namespace {

constexpr uint32_t kMaxIndex = 15;
// Checked by OverlayFits before any rectangle is copied into a request.
constexpr int32_t kMaxOsdRects = 4;

// Where a frame goes; every capture form fills all of it.
struct FrameTarget {
    int32_t frameIndex;
    AddressKind addressKind;
    // A virtual or a physical address, as addressKind says.
    uint64_t address;
    uint32_t size;
    uint32_t stride;
    char flag;
    uint64_t callerValue;
    uint32_t formatCode;
    int32_t width;
    int32_t height;
};

// The defaults describe a frame without an overlay, which is what the plain capture forms send.
struct FrameOverlay {
    uint64_t image = 0;
    // Borrowed from the caller and read only while the request is built.
    const RECT* rects = nullptr;
    int32_t count = 0;
};

// What only the Ex forms set; the defaults are what the simpler forms send.
struct FrameProcessing {
    uint32_t callerWord = 0;
    // Taken as 32 bits but sent as 16, so only values that fit int16_t arrive unchanged.
    int32_t callerHalfWord = 0;
    int16_t contrast = 100;
    int16_t brightness = 0;
    int16_t saturation = 100;
    int16_t hue = 0;
    ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode = 1;
    ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode = 0;
    // Null leaves the request's rectangle all zero; the same holds for destinationRect.
    const RECT* sourceRect = nullptr;
    const RECT* destinationRect = nullptr;
    int32_t aspectX = 0;
    int32_t aspectY = 0;
    ZQCAP_VIDEO_COLOR_FORMAT colorFormat = 0;
    ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange = 0;
    ZQCAP_VIDEO_SATURATION_RANGE saturationRange = 0;
};

// Accepts 0 to 4 rectangles. A null array is fine with a count of 0, but a count of 1 to 4 needs
// one.
bool OverlayFits(const FrameOverlay& overlay) {
    if (overlay.count < 0 || overlay.count > kMaxOsdRects) return false;
    return overlay.count == 0 || overlay.rects != nullptr;
}

// Turns the three parameter groups into one self-contained driver request. Rectangles are copied
// by value, so the caller's arrays are not needed after this returns. The overlay must have passed
// OverlayFits, because its count is used here as a copy length without another check.
CaptureFrameRequest BuildFrameRequest(const FrameTarget& target, const FrameOverlay& overlay,
                                      const FrameProcessing& processing) {
    CaptureFrameRequest request;
    // Everything not assigned below goes out as zero, including unused overlay slots and
    // rectangles given as null.
    std::memset(&request, 0, sizeof(request));
    request.addressKind = target.addressKind;
    request.frameIndex = target.frameIndex;
    request.bufferAddress = target.address;
    request.bufferSize = target.size;
    request.stride = target.stride;
    request.bufferFlag = static_cast<uint8_t>(target.flag);
    request.callerValue = target.callerValue;
    request.formatCode = target.formatCode;
    // Width and height travel as 16-bit values: 1920 and 1080 pass unchanged, and 32767 is the
    // largest size that does.
    request.width = static_cast<int16_t>(target.width);
    request.height = static_cast<int16_t>(target.height);
    request.osdImage = overlay.image;
    // With no rectangles the array pointer may be null, so the copy is skipped. A count of 2 fills
    // the first two slots and leaves the rest zero.
    if (overlay.count > 0) std::memcpy(request.osdRects, overlay.rects, sizeof(RECT) * overlay.count);
    request.osdRectCount = overlay.count;
    request.callerWord = processing.callerWord;
    request.callerHalfWord = static_cast<int16_t>(processing.callerHalfWord);
    request.contrast = processing.contrast;
    request.brightness = processing.brightness;
    request.saturation = processing.saturation;
    request.hue = processing.hue;
    request.deinterlaceMode = processing.deinterlaceMode;
    request.aspectConvertMode = processing.aspectConvertMode;
    if (processing.sourceRect != nullptr) request.sourceRect = *processing.sourceRect;
    if (processing.destinationRect != nullptr) request.destinationRect = *processing.destinationRect;
    request.aspectX = processing.aspectX;
    request.aspectY = processing.aspectY;
    request.colorFormat = processing.colorFormat;
    request.quantizationRange = processing.quantizationRange;
    request.saturationRange = processing.saturationRange;
    return request;
}

// The common end of all six frame capture forms. The plain forms leave out the last two arguments
// and get the defaults: no overlay and neutral processing values. The connection and the overlay
// are checked before the request is built, so a closed channel or a bad rectangle count is
// answered without calling the driver.
ZQ_RESULT CaptureFrame(ZQ_DRIVER_CONNECTION connection, const FrameTarget& target, const FrameOverlay& overlay = {},
                       const FrameProcessing& processing = {}) {
    if (connection == 0 || !OverlayFits(overlay)) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeCaptureVideoFrame>(connection, BuildFrameRequest(target, overlay, processing));
}

}  // namespace

CZQCaptureBase::CZQCaptureBase() : m_service(0), m_connect(0), m_szDevicePath{} {}

CZQCaptureBase::~CZQCaptureBase() = default;

// OpenChannelByPath sets m_service only after the connection has opened, so a half-finished open
// does not count as open.
bool CZQCaptureBase::IsOpen() const { return m_service != 0 && m_connect != 0; }

// Gives the request helpers one value to work with: the connection, or 0 when the channel is
// closed. CaptureFrame refuses that 0 as a bad argument.
ZQ_DRIVER_CONNECTION CZQCaptureBase::OpenConnection() const { return IsOpen() ? m_connect : 0; }

// Walks the driver services of the channel class, reads the path of each and opens the one whose
// path equals `path` exactly, case included. A null path leaves the current channel as it is;
// after any other failure the channel is closed, even if it was open before the call. On success
// the service reference and the connection are both held until CloseChannel.
bool CZQCaptureBase::OpenChannelByPath(const char* path) {
    if (path == nullptr) return false;
    CloseChannel();  // reopening must not leak the connection held so far
    auto& driver = Driver();
    ServiceQueue services;
    if (!services.Match(kZQChannelServiceClass)) return false;
    for (DriverService service = services.Next(); service != 0; service = services.Next()) {
        char servicePath[kDriverPathSize];
        // A service whose path cannot be read is passed over and does not end the search.
        if (!TakePath(service, servicePath)) continue;
        // The reference is taken before the paths are compared, so each way out below must either
        // release it or store it in m_service.
        const DriverService reference = driver.ServiceFromPath(servicePath);
        if (std::strcmp(servicePath, path) != 0) {
            if (reference != 0) driver.Release(reference);
            continue;
        }
        // The path matched but gave no reference; the search ends here and does not go on to other
        // services.
        if (reference == 0) return false;
        // Stored before the open is tried, so the member holds the path even when the open then
        // fails. The copy length is the member's size, which must not exceed kDriverPathSize.
        std::memcpy(m_szDevicePath, servicePath, sizeof(m_szDevicePath));
        m_connect = 0;
        // Zero means success. On failure the reference is given back and m_connect is reset, so no
        // value the attempt may have left there is taken for a connection.
        if (driver.Open(reference, &m_connect) != 0) {
            driver.Release(reference);
            m_connect = 0;
            return false;
        }
        // Set last: from here on IsOpen is true and CloseChannel has something to release.
        m_service = reference;
        return true;
    }
    return false;
}

// Finds the channel by its two indexes in the process-wide g_devices list and opens it by the path
// stored there. The list must have been filled beforehand; with an empty list the result is false.
// The first entry with both indexes decides, and false comes back if its path does not open.
bool CZQCaptureBase::OpenChannel(int32_t boardIndex, int32_t channelIndex) {
    // One comparison checks both indexes. Values 0 to 15 use only the low four bits, so their OR
    // stays within 15 (3 | 12 is 15), while 16 or more in either sets a higher bit. A negative
    // index becomes a huge unsigned value and fails too.
    if ((static_cast<uint32_t>(boardIndex) | static_cast<uint32_t>(channelIndex)) > kMaxIndex) return false;
    for (int32_t i = 0; i < g_devices.nCount; ++i) {
        const ZQCAP_PCIE_DEVICE& entry = g_devices.pDevices[i];
        if (entry.channelInfo.boardIndex != boardIndex || entry.channelInfo.channelIndex != channelIndex) continue;
        // The zeroed buffer and the copy of one byte less keep the path terminated even when the
        // list entry fills its whole field.
        char path[kDriverPathSize] = {};
        std::memcpy(path, entry.szDevicePath, kDriverPathSize - 1);
        return OpenChannelByPath(path);
    }
    return false;
}

// Gives back the service reference and then the connection. A second call does nothing, because
// m_service is 0 by then; OpenChannelByPath relies on this when it closes first. The stored device
// path is left as it was.
void CZQCaptureBase::CloseChannel() {
    if (m_service == 0) return;
    Driver().Release(m_service);
    if (m_connect != 0) Driver().Close(m_connect);
    // With both handles at 0, later requests get connection 0 and not a stale one.
    m_service = 0;
    m_connect = 0;
}

ZQ_RESULT CZQCaptureBase::GetChannelInfo(ZQCAP_CHANNEL_INFO* info) {
    return Fill<kCodeGetChannelInfo>(OpenConnection(), info);
}

// The exchange uses a full local structure whatever size the caller gives, and the caller's buffer
// is written only when it succeeds.
ZQ_RESULT CZQCaptureBase::GetFamilyInfo(void* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return ZQ_RESULT_BAD_ARGUMENT;
    ZQCAP_ORVIK_INFO info{};
    const ZQ_RESULT result = Exchange<kCodeGetFamilyInfo>(OpenConnection(), info);
    // A smaller buffer gets the leading bytes of the structure; in a larger one the bytes past the
    // structure stay untouched.
    if (result == ZQ_RESULT_OK) std::memcpy(buffer, &info, std::min<size_t>(size, sizeof(info)));
    return result;
}

// ---- capture control, buffers and status ---------------------------------

ZQ_RESULT CZQCaptureBase::StartVideoCapture(uint64_t event) {
    // An event of 0 is refused before any request is sent.
    if (event == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeStartVideoCapture>(OpenConnection(), event);
}

ZQ_RESULT CZQCaptureBase::StopVideoCapture() { return Command<kCodeStopVideoCapture>(OpenConnection()); }

// Takes the address as an integer and refuses only 0; the size goes to the driver unchecked.
ZQ_RESULT CZQCaptureBase::PinVideoBuffer(uint64_t address, uint32_t size) {
    if (address == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodePinVideoBuffer>(OpenConnection(), PinBufferRequest{address, size, kPinRequestMode, 0});
}

// Only the address is sent, without a size, so it must be the one given to PinVideoBuffer.
ZQ_RESULT CZQCaptureBase::UnpinVideoBuffer(uint8_t* buffer) {
    if (buffer == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeUnpinVideoBuffer>(OpenConnection(), AddressOf(buffer));
}

ZQ_RESULT CZQCaptureBase::GetVideoBufferInfo(ZQCAP_VIDEO_BUFFER_INFO* info) {
    return Fill<kCodeGetVideoBufferInfo>(OpenConnection(), info);
}

// The frame index and the reply share one request structure, so a local one is exchanged and just
// its info part is handed out.
ZQ_RESULT CZQCaptureBase::GetVideoFrameInfo(uint8_t frameIndex, ZQCAP_VIDEO_FRAME_INFO* info) {
    if (info == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    FrameInfoRequest request{};
    request.frameIndex = frameIndex;
    const ZQ_RESULT result = Exchange<kCodeGetVideoFrameInfo>(OpenConnection(), request);
    // On failure the caller's structure keeps its former content.
    if (result == ZQ_RESULT_OK) *info = request.info;
    return result;
}

ZQ_RESULT CZQCaptureBase::GetVideoCaptureStatus(ZQCAP_VIDEO_CAPTURE_STATUS* status) {
    return Fill<kCodeGetVideoCaptureStatus>(OpenConnection(), status);
}

ZQ_RESULT CZQCaptureBase::StartAudioCapture() { return Command<kCodeStartAudioCapture>(OpenConnection()); }

ZQ_RESULT CZQCaptureBase::StopAudioCapture() { return Command<kCodeStopAudioCapture>(OpenConnection()); }

// ZQ_RESULT_ERROR also covers the case of no frame being ready, so a caller that polls should not
// take it as proof of a broken channel.
ZQ_RESULT CZQCaptureBase::CaptureAudioFrame(ZQCAP_AUDIO_CAPTURE_FRAME* frame) {
    const ZQ_RESULT result = Fill<kCodeCaptureAudioFrame>(OpenConnection(), frame);
    if (result != ZQ_RESULT_OK) return result;
    // The call succeeds also when no frame was ready; the marker tells.
    return frame->marker == ZQCAP_AUDIO_FRAME_MARKER ? ZQ_RESULT_OK : ZQ_RESULT_ERROR;
}

// ---- frame capture ---------------------------------------------------------

ZQ_RESULT CZQCaptureBase::CaptureVideoFrameToVirtualAddress(int32_t frameIndex, uint64_t buffer, uint32_t bufferSize,
                                                            uint32_t stride, char bufferFlag, uint64_t callerValue,
                                                            uint32_t formatCode, int32_t width, int32_t height) {
    // Zero is the only address refused here; buffer size, stride and frame size are passed on as
    // given.
    if (buffer == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return CaptureFrame(OpenConnection(), {frameIndex, kVirtualAddress, buffer, bufferSize, stride, bufferFlag,
                                           callerValue, formatCode, width, height});
}

ZQ_RESULT CZQCaptureBase::CaptureVideoFrameToPhysicalAddress(int32_t frameIndex, LARGE_INTEGER buffer,
                                                             uint32_t bufferSize, uint32_t stride, char bufferFlag,
                                                             uint64_t callerValue, uint32_t formatCode, int32_t width,
                                                             int32_t height) {
    // Unlike the virtual address forms, this one does not refuse an address of 0.
    return CaptureFrame(OpenConnection(), {frameIndex, kPhysicalAddress, static_cast<uint64_t>(buffer), bufferSize,
                                           stride, bufferFlag, callerValue, formatCode, width, height});
}

ZQ_RESULT CZQCaptureBase::CaptureVideoFrameWithOSDToVirtualAddress(
    int32_t frameIndex, uint64_t buffer, uint32_t bufferSize, uint32_t stride, char bufferFlag, uint64_t callerValue,
    uint32_t formatCode, int32_t width, int32_t height, uint64_t osdImage, RECT* osdRects, int32_t osdRectCount) {
    // The OSD forms insist on an image, while the rectangle count may still be 0; CaptureFrame
    // checks the rectangles.
    if (osdImage == 0 || buffer == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return CaptureFrame(
        OpenConnection(),
        {frameIndex, kVirtualAddress, buffer, bufferSize, stride, bufferFlag, callerValue, formatCode, width, height},
        {osdImage, osdRects, osdRectCount});
}

ZQ_RESULT CZQCaptureBase::CaptureVideoFrameWithOSDToPhysicalAddress(int32_t frameIndex, LARGE_INTEGER buffer,
                                                                    uint32_t bufferSize, uint32_t stride,
                                                                    char bufferFlag, uint64_t callerValue,
                                                                    uint32_t formatCode, int32_t width, int32_t height,
                                                                    uint64_t osdImage, RECT* osdRects,
                                                                    int32_t osdRectCount) {
    // Only the image is checked here; the physical address goes on even when it is 0.
    if (osdImage == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return CaptureFrame(OpenConnection(),
                        {frameIndex, kPhysicalAddress, static_cast<uint64_t>(buffer), bufferSize, stride, bufferFlag,
                         callerValue, formatCode, width, height},
                        {osdImage, osdRects, osdRectCount});
}

// The full form for virtual addresses: overlay and processing values all come from the caller.
// Unlike in the OSD forms the image may be 0, so a frame without an overlay passes 0, null and a
// count of 0. The source and destination rectangles may be null as well.
ZQ_RESULT CZQCaptureBase::CaptureVideoFrameToVirtualAddressEx(
    int32_t frameIndex, uint8_t* buffer, uint32_t bufferSize, uint32_t stride, char bufferFlag, uint64_t callerValue,
    uint32_t formatCode, int32_t width, int32_t height, uint32_t callerWord, int32_t callerHalfWord, uint64_t osdImage,
    RECT* osdRects, int32_t osdRectCount, int16_t contrast, int16_t brightness, int16_t saturation, int16_t hue,
    ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode, ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode,
    RECT* sourceRect, RECT* destinationRect, int32_t aspectX, int32_t aspectY, ZQCAP_VIDEO_COLOR_FORMAT colorFormat,
    ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange, ZQCAP_VIDEO_SATURATION_RANGE saturationRange) {
    if (buffer == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    // The last group fills FrameProcessing by position. Its four int16_t picture values must stay
    // in the order contrast, brightness, saturation, hue, since a swap would compile without
    // complaint.
    return CaptureFrame(
        OpenConnection(),
        {frameIndex, kVirtualAddress, AddressOf(buffer), bufferSize, stride, bufferFlag, callerValue, formatCode, width,
         height},
        {osdImage, osdRects, osdRectCount},
        {callerWord, callerHalfWord, contrast, brightness, saturation, hue, deinterlaceMode, aspectConvertMode,
         sourceRect, destinationRect, aspectX, aspectY, colorFormat, quantizationRange, saturationRange});
}

// Same handling as the virtual Ex form, except that the address is marked physical and 0 is not
// refused.
ZQ_RESULT CZQCaptureBase::CaptureVideoFrameToPhysicalAddressEx(
    int32_t frameIndex, LARGE_INTEGER buffer, uint32_t bufferSize, uint32_t stride, char bufferFlag,
    uint64_t callerValue, uint32_t formatCode, int32_t width, int32_t height, uint32_t callerWord,
    int32_t callerHalfWord, uint64_t osdImage, RECT* osdRects, int32_t osdRectCount, int16_t contrast,
    int16_t brightness, int16_t saturation, int16_t hue, ZQCAP_VIDEO_DEINTERLACE_MODE deinterlaceMode,
    ZQCAP_VIDEO_ASPECT_RATIO_CONVERT_MODE aspectConvertMode, RECT* sourceRect, RECT* destinationRect, int32_t aspectX,
    int32_t aspectY, ZQCAP_VIDEO_COLOR_FORMAT colorFormat, ZQCAP_VIDEO_QUANTIZATION_RANGE quantizationRange,
    ZQCAP_VIDEO_SATURATION_RANGE saturationRange) {
    return CaptureFrame(
        OpenConnection(),
        {frameIndex, kPhysicalAddress, static_cast<uint64_t>(buffer), bufferSize, stride, bufferFlag, callerValue,
         formatCode, width, height},
        {osdImage, osdRects, osdRectCount},
        {callerWord, callerHalfWord, contrast, brightness, saturation, hue, deinterlaceMode, aspectConvertMode,
         sourceRect, destinationRect, aspectX, aspectY, colorFormat, quantizationRange, saturationRange});
}

// ---- device time, timers and notifications ---------------------------------

ZQ_RESULT CZQCaptureBase::GetDeviceTime(int64_t* time) { return Fill<kCodeGetDeviceTime>(OpenConnection(), time); }

ZQ_RESULT CZQCaptureBase::SetDeviceTime(int64_t time) { return Send<kCodeSetDeviceTime>(OpenConnection(), time); }

// Sends the same payload as SetDeviceTime and differs only in the control code, so the driver
// decides how the clock follows the given time.
ZQ_RESULT CZQCaptureBase::RegulateDeviceTime(int64_t time) {
    return Send<kCodeRegulateDeviceTime>(OpenConnection(), time);
}

// Returns the timer handle that the driver writes into the registration, or 0 on failure. That is
// why UnregisterTimer and ScheduleTimer refuse 0. The event is not checked here, unlike in
// RegisterNotify.
uint64_t CZQCaptureBase::RegisterTimer(uint64_t event) {
    TimerRegistration registration{0, event};
    return Exchange<kCodeRegisterTimer>(OpenConnection(), registration) == ZQ_RESULT_OK ? registration.timer : 0;
}

ZQ_RESULT CZQCaptureBase::UnregisterTimer(uint64_t timer) {
    if (timer == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeUnregisterTimer>(OpenConnection(), timer);
}

// The timer must come from RegisterTimer; the time is passed on unchanged.
ZQ_RESULT CZQCaptureBase::ScheduleTimer(uint64_t timer, int64_t time) {
    if (timer == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeScheduleTimer>(OpenConnection(), TimerSchedule{timer, time});
}

// Returns the handle for UnregisterNotify and GetNotifyStatus, or 0 when the event is 0 or the
// driver refuses. The enable bits are sent as given.
uint64_t CZQCaptureBase::RegisterNotify(uint64_t event, uint32_t enableBits) {
    if (event == 0) return 0;
    // The leading 0 is the place where the driver's reply puts the new handle.
    NotifyRegistration registration{0, enableBits, event};
    return Exchange<kCodeRegisterNotify>(OpenConnection(), registration) == ZQ_RESULT_OK ? registration.notify : 0;
}

ZQ_RESULT CZQCaptureBase::UnregisterNotify(uint64_t notify) {
    if (notify == 0) return ZQ_RESULT_BAD_ARGUMENT;
    return Send<kCodeUnregisterNotify>(OpenConnection(), notify);
}

ZQ_RESULT CZQCaptureBase::GetNotifyStatus(uint64_t notify, uint64_t* status) {
    if (notify == 0 || status == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    NotifyStatusRequest request{notify, 0};
    const ZQ_RESULT result = Exchange<kCodeGetNotifyStatus>(OpenConnection(), request);
    // *status is written only on success, so a caller that ignores the result reads its own old
    // value.
    if (result == ZQ_RESULT_OK) *status = request.status;
    return result;
}

// Fails for every handle and sends nothing; handles from RegisterNotify are given back through
// UnregisterNotify.
ZQ_RESULT CZQCaptureBase::ZQUnregisterNotifyOfCallback(uint64_t) { return ZQ_RESULT_ERROR; }

// ---- events: the process-wide event connection, not the channel's ----------

uint64_t CZQCaptureBase::CreateEvent() { return CZQCaptureControlBase::CreateEvent(); }
// The event members read neither m_service nor m_connect, so they behave the same whether the
// channel is open or closed, and closing the channel does not close its events.
ZQ_RESULT CZQCaptureBase::CloseEvent(uint64_t event) { return CZQCaptureControlBase::CloseEvent(event); }
ZQ_RESULT CZQCaptureBase::SetEvent(uint64_t event) { return CZQCaptureControlBase::SetEvent(event); }
ZQ_RESULT CZQCaptureBase::ClearEvent(uint64_t event) { return CZQCaptureControlBase::ClearEvent(event); }
bool CZQCaptureBase::IsSetEvent(uint64_t event) { return CZQCaptureControlBase::IsSetEvent(event); }
int32_t CZQCaptureBase::TryWaitEvent(uint64_t event) { return CZQCaptureControlBase::TryWaitEvent(event); }

int32_t CZQCaptureBase::WaitEvent(uint64_t event, int32_t waitTime) {
    return CZQCaptureControlBase::WaitEvent(event, waitTime);
}

// The array and the count are handed on without a check here.
int32_t CZQCaptureBase::MultiWaitEvent(uint64_t* events, int32_t count, int32_t waitTime) {
    return CZQCaptureControlBase::MultiWaitEvent(events, count, waitTime);
}

// ---- callback-style members: no working body, fixed results ---------------

ZQ_RESULT CZQCaptureBase::RegisterNotifyWithCallback(uint32_t, ZQ_NOTIFY_CALLBACK, void*) { return ZQ_RESULT_OK; }
// No timer is made and no handle comes back, despite the OK result; RegisterTimer with
// ScheduleTimer is the pair that reaches the driver.
ZQ_RESULT CZQCaptureBase::CreateTimer(ZQ_TIMER_CALLBACK, int64_t, int64_t) { return ZQ_RESULT_OK; }
ZQ_RESULT CZQCaptureBase::DestoryTimer(uint64_t) { return ZQ_RESULT_OK; }
// Both thread members answer ZQ_RESULT_ERROR, unlike the callback members around them, and the
// channel's state is not affected.
ZQ_RESULT CZQCaptureBase::StartChannelThread() { return ZQ_RESULT_ERROR; }
ZQ_RESULT CZQCaptureBase::StopChannelThread() { return ZQ_RESULT_ERROR; }

// The callback is not kept and no frame will reach it. Capture that reaches the driver goes
// through StartVideoCapture and then the CaptureVideoFrame forms.
ZQ_RESULT CZQCaptureBase::StartVideoCaptureWithCallback(uint32_t, int32_t, int32_t, ZQ_VIDEO_CAPTURE_MODE,
                                                        ZQ_VIDEO_FRAME_CALLBACK, void*) {
    return ZQ_RESULT_OK;
}

// Likewise for audio: the working path is StartAudioCapture followed by calls to
// CaptureAudioFrame.
ZQ_RESULT CZQCaptureBase::StartAudioCaptureWithCallback(ZQ_AUDIO_FRAME_CALLBACK, void*) { return ZQ_RESULT_OK; }
