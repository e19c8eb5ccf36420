// The USB channel: open by device path, close, the result rule and the
// identity reads.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "ZQUSBCaptureBase.h"
#include "ZQUSBInternal.h"

namespace {

using zq::usb::Host;
using zq::usb::kReportAudioCaps;
using zq::usb::kReportChannelInfo;
using zq::usb::kReportFamilyInfo;
using zq::usb::kReportVideoCaps;

// A path holds five decimal fields separated by '#', in the order FormatDevicePath prints them:
// vendor id, product id, bus, port, address. Anything after the fifth field is ignored.
constexpr int kPathFieldCount = 5;
constexpr size_t kStateTextSize = sizeof(USBChannelState::szSerial);

struct ParsedPath {
    long fields[kPathFieldCount] = {};
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal conversion as strtol does it (leading blanks, a sign, stop at the
// first non-digit, no digits gives 0, out of range saturates), without
// undefined overflow.
long ParseSignedDecimal(std::string_view token) {
    size_t i = 0;
    while (i < token.size() && IsBlank(token[i])) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    unsigned long magnitude = 0;
    // The negative range reaches one further than the positive one, so a minus sign raises the
    // largest allowed magnitude by one.
    const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        const unsigned long digit = static_cast<unsigned long>(token[i] - '0');
        // The test comes before the multiplication so that nothing can wrap. With a limit of 127,
        // magnitude 12 and digit 7 give (127 - 7) / 10 = 12 and the result 127, while digit 8
        // gives 11 and saturates. Once at the limit, further digits keep it there.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return static_cast<long>(magnitude);
    // The magnitude of LONG_MIN does not fit in a long, so it is returned directly instead of
    // being cast and negated.
    return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
}

// Splits at '#' with runs of separators counting as one, as the standard
// tokeniser does; missing fields stay 0.
ParsedPath ParseDevicePath(std::string_view path) {
    ParsedPath parsed;
    int field = 0;
    size_t pos = 0;
    while (field < kPathFieldCount) {
        pos = path.find_first_not_of('#', pos);
        if (pos == std::string_view::npos) break;
        // Without another '#', find returns npos and the minimum turns it into the end of the
        // path. Since empty fields are skipped, "1##2" yields 1 and 2, not 1, 0 and 2.
        const size_t end = std::min(path.find('#', pos), path.size());
        parsed.fields[field++] = ParseSignedDecimal(path.substr(pos, end - pos));
        pos = end;
    }
    return parsed;
}

// The unsigned steps keep the low bits of whatever was parsed, so both sides of each comparison in
// Matches have the width of the descriptor or bus value.
uint16_t Low16(long v) { return static_cast<uint16_t>(static_cast<unsigned long>(v)); }
uint8_t Low8(long v) { return static_cast<uint8_t>(static_cast<unsigned long>(v)); }

// All five fields have to agree, so a device that was plugged in again under a new address no
// longer matches its old path. A device whose descriptor cannot be read is passed over, and the
// search goes on.
bool Matches(zq::UsbDevice* device, const ParsedPath& p, zq::UsbDeviceDescriptor* descriptor) {
    if (device == nullptr || Host().GetDeviceDescriptor(device, descriptor) < 0) return false;
    return descriptor->idVendor == Low16(p.fields[0]) && descriptor->idProduct == Low16(p.fields[1]) &&
           Host().GetBusNumber(device) == Low8(p.fields[2]) && Host().GetPortNumber(device) == Low8(p.fields[3]) &&
           Host().GetDeviceAddress(device) == Low8(p.fields[4]);
}

void ReadSerial(zq::UsbDeviceHandle* handle, uint8_t index, char* serial) {
    unsigned char text[kStateTextSize] = {};
    const int length = Host().GetStringDescriptorAscii(handle, index, text, static_cast<int>(sizeof(text)));
    if (length <= 0) return;
    // One byte is held back for the terminator, whatever length the host reports. On a failed read
    // the serial keeps the empty text of the freshly initialised state.
    const size_t kept = std::min(static_cast<size_t>(length), kStateTextSize - 1);
    std::memcpy(serial, text, kept);
    serial[kept] = '\0';
}

// Takes over the open handle only on success. On a null return the handle still belongs to the
// caller, which has to close it.
USBChannelState* MakeState(zq::UsbDevice* device, zq::UsbDeviceHandle* handle,
                           const zq::UsbDeviceDescriptor& descriptor) {
    auto* state = new (std::nothrow) USBChannelState{};
    if (state == nullptr) return nullptr;
    state->handle = handle;
    ReadSerial(handle, descriptor.iSerialNumber, state->szSerial);
    // Bus 1 and address 12 give "001/012".
    std::snprintf(state->szUsbbus, sizeof(state->szUsbbus), "%03d/%03d", int{Host().GetBusNumber(device)},
                  int{Host().GetDeviceAddress(device)});
    // The flag is set only when a driver was active and really detached, because CloseChannel
    // gives the interface back to the kernel on the strength of it.
    if (Host().KernelDriverActive(handle, kZQUSBReportInterface) == 1 &&
        Host().DetachKernelDriver(handle, kZQUSBReportInterface) == 0)
        state->bKernelDriverDetached = 1;
    // The open stands even when the claim fails: the transfers then report it.
    Host().ClaimInterface(handle, kZQUSBReportInterface);
    return state;
}

// Zero and positive values both count as success, and the number itself does not reach the
// callers.
ZQ_RESULT ResultOf(int32_t transfer) { return transfer < 0 ? ZQ_RESULT_ERROR : ZQ_RESULT_OK; }

ZQ_RESULT CopyText(const char* from, char* to) {
    // The whole fixed size is copied, not just the text, so the destination must have room for
    // kStateTextSize bytes however short the string is.
    std::memcpy(to, from, kStateTextSize);
    return ZQ_RESULT_OK;
}

}  // namespace

CZQUSBCaptureBase::CZQUSBCaptureBase() : m_pDevice(nullptr) {}

// Closing is CloseChannel's job (ZQCloseChannel calls it first): the context
// the handle belongs to may already be gone when the object is destroyed.
CZQUSBCaptureBase::~CZQUSBCaptureBase() { m_pDevice = nullptr; }

bool CZQUSBCaptureBase::IsOpen() const { return m_pDevice != nullptr && m_pDevice->handle != nullptr; }

bool CZQUSBCaptureBase::OpenChannelByPath(const char* path) {
    if (path == nullptr || m_pDevice != nullptr) return false;
    // The bounded scan never reads past ZQ_DEVICE_PATH_SIZE bytes, and a path with no terminator
    // within them is refused.
    const size_t length = strnlen(path, ZQ_DEVICE_PATH_SIZE);
    if (length >= ZQ_DEVICE_PATH_SIZE) return false;
    const ParsedPath parsed = ParseDevicePath(std::string_view(path, length));

    // The list stays in scope until the function returns, so the matched device is still held
    // while it is opened and its state is built.
    const zq::usb::DeviceList list(CZQUSBCaptureControlBase::Context());
    if (!list.Valid()) return false;
    zq::UsbDeviceDescriptor descriptor;
    const auto devices = list.Devices();
    // The search stops at the first match, so the descriptor then describes that device and
    // MakeState can take the serial index from it.
    const auto match = std::find_if(devices.begin(), devices.end(),
                                    [&](zq::UsbDevice* d) { return Matches(d, parsed, &descriptor); });
    if (match == devices.end()) return false;

    zq::UsbDeviceHandle* handle = nullptr;
    if (Host().Open(*match, &handle) < 0 || handle == nullptr) return false;
    m_pDevice = MakeState(*match, handle, descriptor);
    if (m_pDevice == nullptr) {
        Host().Close(handle);
        return false;
    }
    return true;
}

void CZQUSBCaptureBase::CloseChannel() {
    if (m_pDevice == nullptr) return;
    if (zq::UsbDeviceHandle* handle = m_pDevice->handle) {
        // The interface is released before the kernel driver is attached again, since the driver
        // cannot bind while it is claimed, and both steps need the handle still open.
        Host().ReleaseInterface(handle, kZQUSBReportInterface);
        if (m_pDevice->bKernelDriverDetached == 1) Host().AttachKernelDriver(handle, kZQUSBReportInterface);
        Host().Close(handle);
    }
    delete m_pDevice;
    m_pDevice = nullptr;
}

ZQ_RESULT CZQUSBCaptureBase::USBChannelGetData(uint8_t reportId, void* data, uint32_t length) {
    if (!IsOpen()) return ZQ_RESULT_ERROR;
    return ResultOf(ZQUSBGetData(m_pDevice->handle, reportId, data, length));
}

ZQ_RESULT CZQUSBCaptureBase::USBChannelSetData(uint8_t reportId, const void* data, uint32_t length) {
    if (!IsOpen()) return ZQ_RESULT_ERROR;
    return ResultOf(ZQUSBSetData(m_pDevice->handle, reportId, data, length));
}

ZQ_RESULT CZQUSBCaptureBase::GetChannelInfo(ZQCAP_CHANNEL_INFO* info) {
    if (info == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(kReportChannelInfo, info, sizeof(*info));
}

ZQ_RESULT CZQUSBCaptureBase::GetFamilyInfo(void* buffer, uint32_t size) {
    if (buffer == nullptr) return ZQ_RESULT_ERROR;
    // The report goes into a full-size local first, so a smaller caller buffer receives a
    // truncated copy instead of being overrun. A failed read leaves the buffer untouched.
    ZQUSBCAP_CAPTURE_INFO info;
    const ZQ_RESULT result = USBChannelGetData(kReportFamilyInfo, &info, sizeof(info));
    if (result == ZQ_RESULT_OK) std::memcpy(buffer, &info, std::min<size_t>(size, sizeof(info)));
    return result;
}

ZQ_RESULT CZQUSBCaptureBase::GetVideoCaps(ZQCAP_VIDEO_CAPS* caps) {
    if (caps == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(kReportVideoCaps, caps, sizeof(*caps));
}

ZQ_RESULT CZQUSBCaptureBase::GetAudioCaps(ZQCAP_AUDIO_CAPS* caps) {
    if (caps == nullptr) return ZQ_RESULT_ERROR;
    return USBChannelGetData(kReportAudioCaps, caps, sizeof(*caps));
}

// The text was stored when the channel was opened, so this needs the state but makes no transfer.
// GetSerial works the same way.
ZQ_RESULT CZQUSBCaptureBase::GetUsbbus(char* text) {
    if (text == nullptr || m_pDevice == nullptr) return ZQ_RESULT_ERROR;
    return CopyText(m_pDevice->szUsbbus, text);
}

ZQ_RESULT CZQUSBCaptureBase::GetSerial(char* text) {
    if (text == nullptr || m_pDevice == nullptr) return ZQ_RESULT_ERROR;
    return CopyText(m_pDevice->szSerial, text);
}
