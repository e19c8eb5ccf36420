/*
 * Turns fuzzer bytes into a session with the capture library: initialise, check the channel list,
 * open a channel by path, run a drawn sequence of calls on it, close it and shut down. One drawn
 * number per step picks either an entry point that takes the channel handle or, past those, a
 * method of the class behind the handle. Arguments come from the same FuzzedDataProvider as the
 * choices, so adding, removing or moving a draw changes what an existing input does. Most call
 * results are dropped; what is checked is counts against capacities, terminators in returned text,
 * and which list indexes are accepted.
 */
#include "ChannelOperations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "ZQCaptureBase.h"
#include "ZQUSBCaptureBase.h"

namespace zqfuzz {
namespace {

// A record on the heap, so that ASan's redzone sits right behind it; null
// now and then, where a caller may pass null.
template <typename T>
struct Out {
    // With mayBeNull false the && stops before Rarely, so no input is consumed for the choice.
    // Otherwise make_unique value-initialises the record, so a plain struct starts as zeros rather
    // than as leftover heap bytes.
    explicit Out(FuzzedDataProvider& data, bool mayBeNull = true)
        : value(mayBeNull && Rarely(data, 16) ? nullptr : std::make_unique<T>()) {}
    // Null when the constructor chose null, so the result is for passing on to the call under test
    // and must not be dereferenced here without a test.
    T* get() { return value.get(); }
    // Owns the record until the Out leaves its scope. The braces around each case that uses one
    // therefore decide how long the pointer given to the library stays valid.
    std::unique_ptr<T> value;
};

// A record for the setters, filled with raw input bytes, so its fields may hold values outside
// their sensible range. T must be trivially copyable, since the bytes are written straight over
// the object.
template <typename T>
std::unique_ptr<T> Drawn(FuzzedDataProvider& data) {
    auto value = std::make_unique<T>();
    // ConsumeData copies no more than what is left of the input, and the rest keeps the zeros from
    // make_unique. A 40-byte record with 10 bytes left gets 10 drawn bytes and 30 zeros.
    data.ConsumeData(value.get(), sizeof(T));
    return value;
}

// A buffer of exactly `size` bytes (one byte when 0, so the pointer is real).
std::vector<uint8_t> Buffer(size_t size) { return std::vector<uint8_t>(size == 0 ? 1 : size); }

// Both ranges start at 0, so callers must cope with an empty capacity. With `usual` 20 the result
// is mostly 0 to 20 and otherwise 0 to 80, which tries arrays both smaller and larger than the
// usual size.
size_t DrawCapacity(FuzzedDataProvider& data, size_t usual) {
    return Mostly(data) ? data.ConsumeIntegralInRange<size_t>(0, usual) : data.ConsumeIntegralInRange<size_t>(0, 4 * usual);
}

// strnlen returns `size` when it finds no NUL in the first `size` bytes, so the strict comparison
// demands a terminator inside the buffer. With size 8, a text of 7 characters passes and one of 8
// fails, without a read past the end.
void CheckTerminated(const char* text, size_t size) { FUZZ_CHECK(strnlen(text, size) < size); }

// Source arrays: with an array, a successful call leaves a count within the
// capacity it was given.
template <typename Get>
void SourceArray(FuzzedDataProvider& data, Get get) {
    const uint32_t capacity = static_cast<uint32_t>(DrawCapacity(data, 20));
    // A capacity of 0 still gets one element, so that data() is a real pointer; the callee is told
    // 0 through `count` and has to leave that element alone.
    std::vector<uint32_t> array(capacity == 0 ? 1 : capacity);
    const bool withArray = Mostly(data);
    // `count` goes in as the capacity and comes back as the callee's answer. `capacity` is kept
    // apart so that the two can be compared after the call.
    uint32_t count = capacity;
    if (get(withArray ? array.data() : nullptr, &count) == ZQ_RESULT_OK && withArray) FUZZ_CHECK(count <= capacity);
}

// Runs one call, or a small group of related calls, on a channel of either kind. `op` is 0 to
// kEntryPointOperations - 1, and the last value lands in the default case. Getters receive zeroed
// records or null, setters receive drawn values, and the statuses are ignored unless a returned
// text or count can be checked.
void EntryPointOperation(HZQCHANNEL channel, FuzzedDataProvider& data, int op) {
    switch (op) {
        case 0: { Out<ZQCAP_CHANNEL_INFO> info(data); ZQGetChannelInfo(channel, info.get()); break; }
        case 1: {
            // The size passed on is also the number of bytes allocated, except that 0 still
            // allocates one. A callee that writes a whole record without looking at a small size
            // runs off the heap block, where ASan sees it.
            const auto size = data.ConsumeIntegralInRange<uint32_t>(0, 40);
            auto buffer = Buffer(size);
            ZQGetFamilyInfo(channel, Rarely(data, 16) ? nullptr : buffer.data(), size);
            break;
        }
        case 2: { Out<ZQCAP_VIDEO_CAPS> caps(data); ZQGetVideoCaps(channel, caps.get()); break; }
        case 3: { Out<ZQCAP_AUDIO_CAPS> caps(data); ZQGetAudioCaps(channel, caps.get()); break; }
        case 4:
            SourceArray(data, [&](uint32_t* a, uint32_t* c) { return ZQGetVideoInputSourceArray(channel, a, c); });
            break;
        case 5:
            SourceArray(data, [&](uint32_t* a, uint32_t* c) { return ZQGetAudioInputSourceArray(channel, a, c); });
            break;
        case 6: {
            char scan = 0, link = 0;
            ZQGetInputSourceScan(channel, Rarely(data) ? nullptr : &scan);
            ZQSetInputSourceScan(channel, data.ConsumeIntegral<char>());
            ZQGetAVInputSourceLink(channel, Rarely(data) ? nullptr : &link);
            ZQSetAVInputSourceLink(channel, data.ConsumeIntegral<char>());
            break;
        }
        case 7: {
            uint32_t source = 0;
            ZQGetVideoInputSource(channel, Rarely(data) ? nullptr : &source);
            ZQSetVideoInputSource(channel, data.ConsumeIntegral<uint32_t>());
            ZQGetAudioInputSource(channel, Rarely(data) ? nullptr : &source);
            ZQSetAudioInputSource(channel, data.ConsumeIntegral<uint32_t>());
            break;
        }
        case 8: {
            const size_t capacity = DrawCapacity(data, 1024);
            auto edid = Buffer(capacity);
            // In and out: the callee reads the capacity here and may replace it with the length,
            // so it must start equal to the size of the buffer.
            uint64_t size = capacity;
            ZQGetEDID(channel, edid.data(), &size);
            break;
        }
        case 9: {
            const auto bytes = data.ConsumeBytes<uint8_t>(DrawCapacity(data, 1024));
            // ConsumeBytes may return fewer bytes than asked for, even none, and an empty vector's
            // data() may be null. Copying into a Buffer keeps the pointer real while bytes.size()
            // still tells the callee the true length, 0 included.
            auto edid = Buffer(bytes.size());
            std::copy(bytes.begin(), bytes.end(), edid.begin());
            ZQSetEDID(channel, edid.data(), bytes.size());
            break;
        }
        case 10: { Out<ZQCAP_INPUT_SPECIFIC_STATUS> s(data); ZQGetInputSpecificStatus(channel, s.get()); break; }
        case 11: { Out<ZQCAP_VIDEO_SIGNAL_STATUS> s(data); ZQGetVideoSignalStatus(channel, s.get()); break; }
        case 12: { Out<ZQCAP_AUDIO_SIGNAL_STATUS> s(data); ZQGetAudioSignalStatus(channel, s.get()); break; }
        case 13: { Out<uint32_t> flags(data); ZQGetHDMIInfoFrameValidFlag(channel, flags.get()); break; }
        case 14: {
            Out<HDMI_INFOFRAME_PACKET> packet(data);
            // The range starts at -2 so that negative packet numbers reach the library too.
            ZQGetHDMIInfoFramePacket(channel, data.ConsumeIntegralInRange<int32_t>(-2, 14), packet.get());
            break;
        }
        case 15: {
            int32_t x = 0, y = 0;
            ZQGetVideoInputAspectRatio(channel, &x, Rarely(data) ? nullptr : &y);
            ZQSetVideoInputAspectRatio(channel, data.ConsumeIntegral<int32_t>(), data.ConsumeIntegral<int32_t>());
            break;
        }
        case 16: {
            ZQCAP_VIDEO_COLOR_FORMAT format = 0;
            ZQCAP_VIDEO_QUANTIZATION_RANGE range = 0;
            ZQGetVideoInputColorFormat(channel, &format);
            ZQSetVideoInputColorFormat(channel, data.ConsumeIntegral<int32_t>());
            ZQGetVideoInputQuantizationRange(channel, &range);
            ZQSetVideoInputQuantizationRange(channel, data.ConsumeIntegral<int32_t>());
            break;
        }
        case 17: ZQSetLEDMode(channel, data.ConsumeIntegral<uint32_t>()); break;
        case 18: { Out<ZQCAP_FIRMWARE_STORAGE> info(data); ZQGetFirmwareStorageInfo(channel, info.get()); break; }
        case 19: ZQEraseFirmwareData(channel, data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>()); break;
        case 20: {
            const auto size = static_cast<uint32_t>(DrawCapacity(data, 256));
            auto buffer = Buffer(size);
            // `size` is the true length of the buffer, and `read` is a separate result that starts
            // at 0. The offset is drawn over the full 32 bits, so offset plus size can wrap
            // around.
            uint32_t read = 0;
            ZQReadFirmwareData(channel, data.ConsumeIntegral<uint32_t>(), buffer.data(), size, &read);
            break;
        }
        case 21: {
            auto bytes = data.ConsumeBytes<uint8_t>(DrawCapacity(data, 256));
            auto buffer = Buffer(bytes.size());
            std::copy(bytes.begin(), bytes.end(), buffer.begin());
            ZQWriteFirmwareData(channel, data.ConsumeIntegral<uint32_t>(), buffer.data(),
                                static_cast<uint32_t>(bytes.size()));
            break;
        }
        case 22: {
            ZQCaptureSetSDIANCType(channel, data.ConsumeIntegral<uint8_t>(), data.ConsumeIntegral<uint8_t>(),
                                   data.ConsumeIntegral<uint8_t>(), data.ConsumeIntegral<uint8_t>(),
                                   data.ConsumeIntegral<uint8_t>());
            Out<ZQCAP_SDI_ANC_PACKET> packet(data);
            ZQCaptureGetSDIANCPacket(channel, packet.get());
            break;
        }
        case 23: {
            auto path = std::make_unique<char[]>(ZQ_DEVICE_PATH_SIZE);
            // The text is examined only after ZQ_RESULT_OK; a failed call is not required to have
            // written anything.
            if (ZQGetVideoDevicePathByChannel(channel, path.get()) == ZQ_RESULT_OK)
                CheckTerminated(path.get(), ZQ_DEVICE_PATH_SIZE);
            break;
        }
        case 24: {
            auto path = std::make_unique<char[]>(ZQ_DEVICE_PATH_SIZE);
            if (ZQGetAudioDevicePathByChannel(channel, data.ConsumeIntegralInRange(-2, 9), path.get()) == ZQ_RESULT_OK)
                CheckTerminated(path.get(), ZQ_DEVICE_PATH_SIZE);
            break;
        }
        case 25: {
            // Drawn once and used for both calls, so the volume is read from and written to the
            // same node, negative node numbers included.
            const ZQCAP_USB_AUDIO_NODE node = data.ConsumeIntegralInRange(-2, 9);
            Out<ZQCAP_AUDIO_VOLUME> volume(data);
            ZQGetAudioVolume(channel, node, volume.get());
            auto wanted = Drawn<ZQCAP_AUDIO_VOLUME>(data);
            ZQSetAudioVolume(channel, node, wanted.get());
            break;
        }
        case 26: {
            const auto capacity = static_cast<int32_t>(DrawCapacity(data, 16));
            std::vector<ZQCAP_RESOLUTION> sizes(capacity == 0 ? 1 : static_cast<size_t>(capacity));
            // The list carries its own copy of the capacity, so whatever the call writes into it
            // leaves `capacity` intact for the colour format query below.
            ZQCAP_RESOLUTION_LIST list{capacity, Rarely(data) ? nullptr : sizes.data()};
            ZQGetVideoCaptureSupportListResolution(channel, &list);
            int32_t count = capacity;
            // sizes.size() is at least 1 even for a capacity of 0, so fourccs.data() is a real
            // pointer, while `count` still tells the callee the drawn capacity.
            std::vector<uint32_t> fourccs(sizes.size());
            ZQGetVideoCaptureSupportColorFormat(channel, fourccs.data(), &count);
            int32_t mode = 0, flags = 0;
            ZQCAP_RESOLUTION range{};
            ZQGetVideoCaptureSupportResolutionMode(channel, &mode, &flags);
            ZQGetVideoCaptureSupportRangeResolution(channel, &range);
            break;
        }
        default: {
            // No host audio device answers here: the capture must fail cleanly.
            void* capture = ZQCreateAudioCapture(channel, data.ConsumeIntegral<int32_t>(), 48000, 16, 2, nullptr, nullptr);
            if (capture != nullptr) ZQDestoryAudioCapture(capture);
            break;
        }
    }
}
// Cases 0 to 26 and the default make 28. Keep it in step with the switch: if it is too small the
// last cases are not reached, and if it is too large the extra numbers fall into the default.
// Changing it also shifts the numbers at which the class-specific operations begin.
constexpr int kEntryPointOperations = 28;

// Calls the methods of the USB class directly. `op` has already had kEntryPointOperations taken
// off, so it runs from 0 to kUsbOperations - 1. Out is used for what the device reports and Drawn
// for what is sent to it.
void UsbOperation(CZQUSBCaptureBase& usb, FuzzedDataProvider& data, int op) {
    switch (op) {
        case 0: {
            uint64_t status = 0;
            usb.GetNotifyStatus(&status);
            auto enable = Drawn<ZQCAP_NOTIFY_ENABLE>(data);
            usb.SetNotifyEnable(enable.get());
            break;
        }
        case 1: { Out<ZQCAP_VIDEO_CONNECTION_FORMAT> f(data); usb.GetVideoCaptureConnectionFormat(f.get()); break; }
        case 2: {
            Out<ZQCAP_VIDEO_PROCESS_SETTINGS> got(data);
            usb.GetVideoCaptureProcessSettings(got.get());
            auto set = Drawn<ZQCAP_VIDEO_PROCESS_SETTINGS>(data);
            usb.SetVideoCaptureProcessSettings(set.get());
            break;
        }
        case 3: {
            Out<ZQCAP_VIDEO_OUTPUT_FOURCC> fourcc(data);
            usb.GetVideoOutputFOURCC(fourcc.get());
            Out<ZQCAP_VIDEO_OUTPUT_FRAME_SIZE> size(data);
            usb.GetVideoOutputFrameSize(size.get());
            Out<ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL> interval(data);
            usb.GetVideoOutputFrameInterval(interval.get());
            break;
        }
        case 4: {
            auto fourcc = Drawn<ZQCAP_VIDEO_OUTPUT_FOURCC>(data);
            usb.SetVideoOutputFOURCC(fourcc.get());
            auto size = Drawn<ZQCAP_VIDEO_OUTPUT_FRAME_SIZE>(data);
            usb.SetVideoOutputFrameSize(size.get());
            auto interval = Drawn<ZQCAP_VIDEO_OUTPUT_FRAME_INTERVAL>(data);
            usb.SetVideoOutputFrameInterval(interval.get());
            break;
        }
        case 5: {
            int8_t align = 0, adjust = 0;
            // The same variable carries the drawn phase into the setter and receives the getter's
            // answer, so the drawn value may be gone after the second call.
            uint8_t phase = data.ConsumeIntegral<uint8_t>();
            usb.GetVideoAutoHAlign(Rarely(data) ? nullptr : &align);
            usb.SetVideoAutoHAlign(data.ConsumeIntegral<int8_t>());
            usb.SetVideoSamplingPhase(&phase);
            usb.GetVideoSamplingPhase(&phase);
            usb.GetVideoSamplingPhaseAutoAdjust(&adjust);
            usb.SetVideoSamplingPhaseAutoAdjust(&adjust);
            break;
        }
        case 6: {
            auto timing = Drawn<ZQCAP_VIDEO_TIMING>(data);
            usb.SetVideoTiming(timing.get());
            Out<ZQCAP_VIDEO_TIMING_ARRAY> preferred(data);
            usb.GetPreferredVideoTimings(preferred.get());
            auto custom = Drawn<ZQCAP_VIDEO_CUSTOM_TIMING>(data);
            usb.SetCustomVideoTiming(custom.get());
            break;
        }
        case 7: {
            Out<ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY> timings(data);
            usb.GetCustomVideoTimings(timings.get());
            auto set = Drawn<ZQCAP_VIDEO_CUSTOM_TIMING_ARRAY>(data);
            usb.SetCustomVideoTimings(set.get());
            Out<ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY> sizes(data);
            usb.GetCustomVideoResolutions(sizes.get());
            auto setSizes = Drawn<ZQCAP_VIDEO_CUSTOM_RESOLUTION_ARRAY>(data);
            usb.SetCustomVideoResolutions(setSizes.get());
            break;
        }
        case 8: {
            const auto capacity = static_cast<uint32_t>(DrawCapacity(data, 1024));
            auto bytes = Buffer(capacity);
            // Holds the buffer's size on entry, as the callee has no other way to learn how much
            // room there is.
            uint32_t size = capacity;
            usb.GetEDIDLoopThrough(bytes.data(), &size);
            break;
        }
        case 9: {
            ZQCAP_EDID_MODE mode = 0;
            int8_t valid = 0;
            usb.GetEDIDMode(&mode);
            usb.SetEDIDMode(data.ConsumeIntegral<int32_t>());
            usb.GetLoopThroughValid(&valid);
            break;
        }
        case 10: {
            uint32_t address = 0;
            usb.GetFirmwareReadAddress(&address);
            usb.SetFirmwareErase(data.ConsumeIntegral<uint32_t>(), data.ConsumeIntegral<uint32_t>());
            usb.WaitForWIP();
            break;
        }
        case 11: {
            ZQCAP_STATUS_IMAGE_MODE image = data.ConsumeIntegral<uint32_t>();
            ZQCAP_DEVICE_NAME_MODE name = data.ConsumeIntegral<uint32_t>();
            usb.SetStatusImageMode(&image);
            usb.GetStatusImageMode(&image);
            usb.SetDeviceNameMode(&name);
            usb.GetDeviceNameMode(&name);
            break;
        }
        case 12: {
            // One draw picks a single option command, so saving, loading and resetting can follow
            // one another in different orders across steps.
            switch (data.ConsumeIntegralInRange(0, 2)) {
                case 0: usb.SaveOptions(); break;
                case 1: usb.LoadOptions(); break;
                default: usb.ResetOptions(); break;
            }
            uint32_t supported = 0;
            usb.GetExtensionSupported(&supported);
            break;
        }
        case 13: {
            // One buffer serves both texts. It is sized by szSerial, yet the second check may scan
            // as many bytes as szUsbbus has, so szUsbbus must not be the longer of the two fields.
            auto text = std::make_unique<char[]>(sizeof(USBChannelState::szSerial));
            if (usb.GetSerial(text.get()) == ZQ_RESULT_OK) CheckTerminated(text.get(), sizeof(USBChannelState::szSerial));
            if (usb.GetUsbbus(text.get()) == ZQ_RESULT_OK) CheckTerminated(text.get(), sizeof(USBChannelState::szUsbbus));
            break;
        }
        case 14: {
            const ZQCAP_USB_AUDIO_NODE node = data.ConsumeIntegralInRange(-2, 9);
            Out<ZQCAP_AUDIO_VOLUME> volume(data);
            usb.GetAudioVolume(node, volume.get());
            auto set = Drawn<ZQCAP_AUDIO_VOLUME>(data);
            usb.SetAudioVolume(node, set.get());
            break;
        }
        default: {
            const auto length = static_cast<uint32_t>(DrawCapacity(data, 1024));
            // The buffer is zero-filled and not drawn, so the set call sends zeros; what varies is
            // the report number, the length and the direction.
            auto bytes = Buffer(length);
            const auto report = data.ConsumeIntegral<uint8_t>();
            if (data.ConsumeBool())
                usb.USBChannelGetData(report, bytes.data(), length);
            else
                usb.USBChannelSetData(report, bytes.data(), length);
            break;
        }
    }
}
// Cases 0 to 14 and the default make 16. RunChannelOperations adds this to the entry points to get
// its range, so it must change along with the switch.
constexpr int kUsbOperations = 16;

// RECTs for the capture forms: `count` may lie outside 0 to 4, the array
// holds what the caller promises (at most four).
std::vector<RECT> DrawRects(FuzzedDataProvider& data, int32_t count) {
    // A count of 3 gives three RECTs, whereas -2, 0, 5 and 6 give one. A callee that trusted a
    // count of 5 would read past the single element, so it has to judge the count before touching
    // the array.
    std::vector<RECT> rects(static_cast<size_t>(count > 0 && count <= 4 ? count : 1));
    data.ConsumeData(rects.data(), rects.size() * sizeof(RECT));
    return rects;
}

// Draws the arguments before choosing the form of capture, so the six forms read the input in the
// same layout and changing the form byte keeps the other values. The status is ignored, since
// nearly any combination of size, stride and format may be refused.
void CaptureFrames(CZQCaptureBase& pcie, FuzzedDataProvider& data) {
    const auto frameIndex = data.ConsumeIntegral<int32_t>();
    const auto size = data.ConsumeIntegral<uint32_t>();
    const auto stride = data.ConsumeIntegral<uint32_t>();
    const auto format = data.ConsumeIntegral<uint32_t>();
    const auto width = data.ConsumeIntegral<int32_t>();
    const auto height = data.ConsumeIntegral<int32_t>();
    const auto count = data.ConsumeIntegralInRange<int32_t>(-2, 6);
    auto rects = DrawRects(data, count);
    // Null is passed together with the drawn count, so a positive count can arrive with no array
    // behind it.
    RECT* osd = Rarely(data) ? nullptr : rects.data();
    uint8_t frame[16] = {};
    RECT source{}, destination{};
    switch (data.ConsumeIntegralInRange(0, 5)) {
        // 0x1000, like 0x2000 below, is a fixed number and not memory owned here. It is there to
        // be handed on, not to be read or written by this process.
        case 0: pcie.CaptureVideoFrameToVirtualAddress(frameIndex, 0x1000, size, stride, 0, 0, format, width, height); break;
        case 1: pcie.CaptureVideoFrameToPhysicalAddress(frameIndex, 0x1000, size, stride, 0, 0, format, width, height); break;
        case 2:
            pcie.CaptureVideoFrameWithOSDToVirtualAddress(frameIndex, 0x1000, size, stride, 0, 0, format, width, height,
                                                          0x2000, osd, count);
            break;
        case 3:
            pcie.CaptureVideoFrameWithOSDToPhysicalAddress(frameIndex, 0x1000, size, stride, 0, 0, format, width, height,
                                                           0x2000, osd, count);
            break;
        case 4:
            // This form takes a pointer, so a local array supplies one. `size` is drawn without
            // regard to its 16 bytes, so the array serves as an address and not as room for a
            // frame.
            pcie.CaptureVideoFrameToVirtualAddressEx(frameIndex, frame, size, stride, 0, 0, format, width, height, 0, 0,
                                                     0x2000, osd, count, 100, 0, 100, 0, 1, 0, &source, &destination,
                                                     16, 9, 0, 0, 0);
            break;
        default:
            pcie.CaptureVideoFrameToPhysicalAddressEx(frameIndex, 0x1000, size, stride, 0, 0, format, width, height, 0, 0,
                                                      0, osd, count, 100, 0, 100, 0, 1, 0, nullptr, nullptr, 0, 0, 0,
                                                      0, 0);
            break;
    }
}

// Walks one event through its life using static calls, so no channel is involved. The event is
// closed last because the earlier calls all use it, and its value is passed on without a test, so
// a failed creation is exercised as well.
void PcieEvents(FuzzedDataProvider& data) {
    const uint64_t event = CZQCaptureBase::CreateEvent();
    CZQCaptureBase::SetEvent(event);
    CZQCaptureBase::IsSetEvent(event);
    CZQCaptureBase::TryWaitEvent(event);
    // The second argument stays within 0 to 10, which bounds what a wait can cost if the event is
    // no longer set after the calls above.
    CZQCaptureBase::WaitEvent(event, data.ConsumeIntegralInRange(0, 10));
    // A genuine event, a drawn number and two zeros. The count drawn below is at most 4, the
    // length of the array, so it may take in the bogus entries but not memory behind them.
    uint64_t events[4] = {event, data.ConsumeIntegral<uint64_t>(), 0, 0};
    CZQCaptureBase::MultiWaitEvent(events, data.ConsumeIntegralInRange(0, 4), 0);
    CZQCaptureBase::ClearEvent(event);
    CZQCaptureBase::CloseEvent(event);
}

// Calls the methods of the PCIe class directly, with `op` counted from 0 after the entry points.
// Paired calls such as start and stop run in full even when the first one fails, so the closing
// half also meets a channel that was not started.
void PcieOperation(CZQCaptureBase& pcie, FuzzedDataProvider& data, int op) {
    switch (op) {
        case 0: {
            pcie.StartVideoCapture(data.ConsumeIntegral<uint64_t>());
            pcie.PinVideoBuffer(data.ConsumeIntegral<uint64_t>(), data.ConsumeIntegral<uint32_t>());
            uint8_t buffer[8] = {};
            // Unpinning gets a local buffer or null, not the drawn number that was pinned, so the
            // library must handle an address it does not know as well as buffers still pinned when
            // the capture stops.
            pcie.UnpinVideoBuffer(Rarely(data) ? nullptr : buffer);
            pcie.StopVideoCapture();
            break;
        }
        case 1: {
            Out<ZQCAP_VIDEO_BUFFER_INFO> info(data);
            pcie.GetVideoBufferInfo(info.get());
            Out<ZQCAP_VIDEO_FRAME_INFO> frame(data);
            pcie.GetVideoFrameInfo(data.ConsumeIntegral<uint8_t>(), frame.get());
            Out<ZQCAP_VIDEO_CAPTURE_STATUS> status(data);
            pcie.GetVideoCaptureStatus(status.get());
            break;
        }
        case 2: {
            pcie.StartAudioCapture();
            auto frame = std::make_unique<ZQCAP_AUDIO_CAPTURE_FRAME>();
            pcie.CaptureAudioFrame(Rarely(data, 16) ? nullptr : frame.get());
            pcie.StopAudioCapture();
            break;
        }
        case 3: CaptureFrames(pcie, data); break;
        case 4: {
            int64_t time = 0;
            pcie.GetDeviceTime(&time);
            pcie.SetDeviceTime(data.ConsumeIntegral<int64_t>());
            pcie.RegulateDeviceTime(data.ConsumeIntegral<int64_t>());
            // Whatever registration returns, a failure value included, goes on to scheduling and
            // unregistering. Unregistering comes last because scheduling needs the timer to exist.
            const uint64_t timer = pcie.RegisterTimer(data.ConsumeIntegral<uint64_t>());
            pcie.ScheduleTimer(timer, data.ConsumeIntegral<int64_t>());
            pcie.UnregisterTimer(timer);
            break;
        }
        case 5: {
            // The returned handle is used without a test, so the status query and the removal also
            // run after a refused registration.
            const uint64_t notify = pcie.RegisterNotify(data.ConsumeIntegral<uint64_t>(), data.ConsumeIntegral<uint32_t>());
            uint64_t status = 0;
            pcie.GetNotifyStatus(notify, &status);
            pcie.UnregisterNotify(notify);
            break;
        }
        case 6: PcieEvents(data); break;
        case 7: {
            uint32_t temperature = 0;
            pcie.GetTemperature(&temperature);
            pcie.SetPostReconfig(data.ConsumeIntegral<uint32_t>());
            int32_t value = 0;
            pcie.GetVideoBrightness(&value);
            pcie.SetVideoBrightness(data.ConsumeIntegral<int32_t>());
            pcie.GetVideoContrast(&value);
            pcie.SetVideoContrast(data.ConsumeIntegral<int32_t>());
            pcie.GetVideoHue(&value);
            pcie.SetVideoHue(data.ConsumeIntegral<int32_t>());
            pcie.GetVideoSaturation(&value);
            pcie.SetVideoSaturation(data.ConsumeIntegral<int32_t>());
            if (data.ConsumeBool()) pcie.SaveSettingsAsPreset(); else pcie.ReloadPreset();
            break;
        }
        case 8: {
            char align = 0, adjust = 0;
            uint8_t phase = 0;
            pcie.GetVideoAutoHAlign(Rarely(data) ? nullptr : &align);
            pcie.SetVideoAutoHAlign(data.ConsumeIntegral<char>());
            pcie.GetVideoSamplingPhase(&phase);
            pcie.SetVideoSamplingPhase(data.ConsumeIntegral<uint8_t>());
            pcie.GetVideoSamplingPhaseAutoAdjust(Rarely(data) ? nullptr : &adjust);
            pcie.SetVideoSamplingPhaseAutoAdjust(data.ConsumeIntegral<char>());
            break;
        }
        case 9: {
            // The temporary record lives until the end of the full statement, so the reference is
            // good for the length of the call and no longer.
            pcie.SetVideoTiming(*Drawn<ZQCAP_VIDEO_TIMING>(data));
            const auto capacity = DrawCapacity(data, 16);
            std::vector<ZQCAP_VIDEO_TIMING> timings(capacity == 0 ? 1 : capacity);
            // Carries the capacity in and the callee's count out; a capacity of 0 is paired with a
            // one-element vector.
            long count = static_cast<long>(capacity);
            pcie.GetVideoPreferredTimingArray(timings.data(), &count);
            pcie.SetCustomVideoTiming(*Drawn<ZQCAP_VIDEO_CUSTOM_TIMING>(data));
            break;
        }
        case 10: {
            uint32_t count = 0;
            pcie.GetCustomVideoTimingsCount(Rarely(data) ? nullptr : &count);
            const auto capacity = DrawCapacity(data, 16);
            std::vector<ZQCAP_VIDEO_CUSTOM_TIMING> timings(capacity == 0 ? 1 : capacity);
            // The count query above may have overwritten `count`, so it is set back to the
            // capacity before it is used as the array's size.
            count = static_cast<uint32_t>(capacity);
            pcie.GetCustomVideoTimingsArray(timings.data(), &count);
            // Sends back `capacity` entries, not the number just reported. That keeps the length
            // within the vector whatever `count` became, and entries the getter did not fill go
            // out as zeros.
            pcie.SetCustomVideoTimingsArray(timings.data(), static_cast<uint32_t>(capacity));
            break;
        }
        case 11: {
            uint32_t count = 0;
            pcie.GetCustomVideoResolutionsCount(Rarely(data) ? nullptr : &count);
            const auto capacity = DrawCapacity(data, 16);
            std::vector<ZQCAP_SIZE> sizes(capacity == 0 ? 1 : capacity);
            // Without this the getter would take the device's total as the room available, which
            // may be more than `sizes` holds.
            count = static_cast<uint32_t>(capacity);
            pcie.GetCustomVideoResolutionsArray(sizes.data(), &count);
            pcie.SetCustomVideoResolutionsArray(sizes.data(), static_cast<uint32_t>(capacity));
            break;
        }
        case 12: {
            Out<ZQCAP_VIDEO_OSD_SETTINGS> settings(data);
            pcie.GetVideoOSDSettings(settings.get());
            pcie.SetVideoOSDSettings(*Drawn<ZQCAP_VIDEO_OSD_SETTINGS>(data));
            Out<ZQCAP_VIDEO_OSD_IMAGE> image(data);
            pcie.GetVideoOSDImage(image.get());
            pcie.SetVideoOSDImage(*Drawn<ZQCAP_VIDEO_OSD_IMAGE>(data));
            break;
        }
        case 13: {
            // One drawn number is the image for the open, both uploads and the close; the value
            // that OpenImage may leave in `reply` is not used as a handle.
            const uint64_t image = data.ConsumeIntegral<uint64_t>();
            long reply = 0;
            pcie.OpenImage(image, Rarely(data) ? nullptr : &reply);
            pcie.UploadImageFromVirtualAddress(image, 0, 0, 0, 1, 2, 3, 4, 0x1000, data.ConsumeIntegral<uint32_t>(), 16,
                                               5, 6, 0, 1, 0);
            pcie.UploadImageFromPhysicalAddress(image, 0, 0, 0, 1, 2, 3, 4, 0x1000, 64, 16, 5, 6, 1, 0, 1);
            pcie.CloseImage(image, &reply);
            break;
        }
        case 14: {
            // The record is freed at the end of this statement, so the pointer is valid during the
            // call alone; the two calls below work the same way.
            pcie.StartVideoSudra(Drawn<ZQCAP_VIDEO_SUDRA_OPEN>(data).get());
            pcie.SetVideoSudraSettings(Drawn<ZQCAP_VIDEO_SUDRA_SETTINGS>(data).get());
            pcie.CaptureSetVideoSudraFrame(Drawn<ZQCAP_VIDEO_SUDRA_FRAME>(data).get());
            Out<ZQCAP_VIDEO_SUDRA_STATUS> status(data);
            pcie.GetVideoSudraStatus(status.get());
            pcie.StopVideoSudra();
            break;
        }
        case 15: {
            uint32_t count = 0;
            pcie.GetVideoInputSourceCount(&count);
            pcie.GetAudioInputSourceCount(&count);
            break;
        }
        default:
            // Reopening by board and channel index goes back to the list and the registry.
            pcie.OpenChannel(data.ConsumeIntegralInRange(-1, 16), data.ConsumeIntegralInRange(-1, 16));
            break;
    }
}
// Cases 0 to 15 and the default make 17; change it together with the switch.
constexpr int kPcieOperations = 17;

}  // namespace

// Runs up to `maxSteps` drawn operations on an open channel, which must not be closed until this
// returns. The class behind the handle decides which operations are added to the common ones, so
// the same bytes can mean different calls on a USB and a PCIe channel.
void RunChannelOperations(HZQCHANNEL channel, FuzzedDataProvider& data, int maxSteps) {
    auto* usb = dynamic_cast<CZQUSBCaptureBase*>(channel);
    auto* pcie = dynamic_cast<CZQCaptureBase*>(channel);
    // When neither cast succeeds this is 0, and the draw below then stays under
    // kEntryPointOperations. That is what keeps the last branch of the loop from dereferencing a
    // null `pcie`.
    const int own = usb != nullptr ? kUsbOperations : pcie != nullptr ? kPcieOperations : 0;
    // Once the input is used up, ConsumeIntegralInRange returns its minimum, so without the second
    // condition the remaining steps would just repeat operation 0.
    for (int step = 0; step < maxSteps && data.remaining_bytes() > 0; ++step) {
        // For a USB channel the range is 0 to 28 + 16 - 1 = 43. A draw of 12 is entry point 12,
        // and a draw of 30 becomes UsbOperation 30 - 28 = 2.
        const int op = data.ConsumeIntegralInRange(0, kEntryPointOperations + own - 1);
        if (op < kEntryPointOperations)
            EntryPointOperation(channel, data, op);
        else if (usb != nullptr)
            UsbOperation(*usb, data, op - kEntryPointOperations);
        else
            PcieOperation(*pcie, data, op - kEntryPointOperations);
    }
}

// Checks that the three lookups by index agree with the channel count. The library must be
// initialised, and the list must not change while the loop runs.
void CheckChannelList() {
    const int32_t count = ZQGetChannelCount();
    FUZZ_CHECK(count >= 0);
    // Starts one below the list and ends one past it. With 2 channels it tries -1, 0, 1 and 2, of
    // which 0 and 1 must succeed; with none it tries -1 and 0, and both must be refused.
    for (int32_t index = -1; index <= count; ++index) {
        const bool inRange = index >= 0 && index < count;
        auto info = std::make_unique<ZQCAP_CHANNEL_INFO>();
        // The same record type is passed whatever family the channel belongs to, and the call
        // takes no size, so this type must be large enough for what the library writes for each of
        // them.
        auto family = std::make_unique<ZQCAP_ORVIK_INFO>();
        auto path = std::make_unique<char[]>(ZQ_DEVICE_PATH_SIZE);
        const ZQ_RESULT infoResult = ZQGetChannelInfoByIndex(index, info.get());
        const ZQ_RESULT familyResult = ZQGetFamilyInfoByIndex(index, family.get());
        const ZQ_RESULT pathResult = ZQGetDevicePath(index, path.get());
        // Comparing the two truth values catches both errors: a listed index that is refused and
        // an index outside the list that is accepted.
        FUZZ_CHECK((infoResult == ZQ_RESULT_OK) == inRange);
        FUZZ_CHECK((familyResult == ZQ_RESULT_OK) == inRange);
        FUZZ_CHECK((pathResult == ZQ_RESULT_OK) == inRange);
        if (pathResult == ZQ_RESULT_OK) CheckTerminated(path.get(), ZQ_DEVICE_PATH_SIZE);
    }
}

namespace {

// Picks the path to open: usually one the library lists, so that the session gets as far as
// channel calls, and otherwise drawn text.
std::string ChosenPath(FuzzedDataProvider& data) {
    const int32_t count = ZQGetChannelCount();
    // The count is tested first because an empty list would make the range below 0 to -1, which
    // ConsumeIntegralInRange does not allow.
    if (count > 0 && Mostly(data)) {
        // Zero-filled, so if the lookup fails without writing, the result is an empty string and
        // not stray stack bytes.
        char path[ZQ_DEVICE_PATH_SIZE] = {};
        ZQGetDevicePath(data.ConsumeIntegralInRange(0, count - 1), path);
        return path;
    }
    // The limit is twice the size of a path buffer, so paths too long for such a buffer can be
    // tried.
    return RawText(data, 2 * ZQ_DEVICE_PATH_SIZE);
}

}  // namespace

// One complete session per input. Initialising comes before the list is read, the channel is
// closed before a refresh or the exit, and the exit pairs with the initialisation so that the next
// input in the same process begins anew.
void RunLibrarySession(FuzzedDataProvider& data) {
    ZQCaptureInitInstance();
    CheckChannelList();
    const std::string path = ChosenPath(data);
    // A refused path is an ordinary outcome that skips to the refresh. c_str() also means that a
    // NUL inside drawn text ends the path there for the library.
    if (HZQCHANNEL channel = ZQOpenChannelByPath(path.c_str())) {
        // The limit of 48 steps bounds the time one input can take, however long it is.
        RunChannelOperations(channel, data, 48);
        ZQCloseChannel(channel);
    }
    if (Rarely(data)) {
        ZQRefreshDevice();
        // A refresh may change the number of channels, so the list is counted and checked again
        // from the start.
        CheckChannelList();
    }
    ZQCaptureExitInstance();
}

}  // namespace zqfuzz
