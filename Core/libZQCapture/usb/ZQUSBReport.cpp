// Report framing: HID GET_REPORT / SET_REPORT on interface 9, report id byte
// first, payload at most 1023 bytes.
#include <cstring>

#include "ZQUSBCaptureBase.h"
#include "ZQUSBInternal.h"

// The public constants name the wire's values.
static_assert(kZQUSBReportInterface == zq::usb::kReportInterface);
// Both constants are checked at compile time, so a change to just one of them stops the build
// here.
static_assert(kZQUSBMaxPayload == zq::usb::kMaxReportPayload);

namespace {

using namespace zq::usb;

// One byte for the report id ahead of the largest payload: 1023 + 1 = 1024.
constexpr size_t kReportSize = kZQUSBMaxPayload + 1;

// A null buffer is accepted when the length is zero; the transfer then carries the id byte alone.
bool RefusedTransfer(zq::UsbDeviceHandle* handle, const void* data, uint32_t length) {
    return handle == nullptr || (data == nullptr && length > 0);
}

}  // namespace

int32_t ZQUSBGetData(zq::UsbDeviceHandle* handle, uint8_t reportId, void* data, uint32_t length) {
    // Tested before the pointers, so an oversized request gives -1 even with a null handle. The
    // bound also keeps length + 1 within the report buffer and within 16 bits.
    if (length > kZQUSBMaxPayload) return -1;
    if (RefusedTransfer(handle, data, length)) return zq::kUsbErrorInvalidParam;
    unsigned char report[kReportSize] = {};
    report[0] = reportId;
    const int result = zq::usb::Host().ControlTransfer(
        handle, kHidGetReportRequestType, kHidGetReport, HidReportValue(kHidReportTypeInput, reportId),
        kZQUSBReportInterface, report, static_cast<uint16_t>(length + 1), kZQUSBTimeoutMs);
    // The buffer was zeroed, so payload bytes a short reply did not carry read as zero.
    if (result >= 0 && length > 0) std::memcpy(data, report + 1, length);
    return result;
}

int32_t ZQUSBSetData(zq::UsbDeviceHandle* handle, uint8_t reportId, const void* data, uint32_t length) {
    if (length > kZQUSBMaxPayload) return -1;
    if (RefusedTransfer(handle, data, length)) return zq::kUsbErrorInvalidParam;
    unsigned char report[kReportSize] = {};
    report[0] = reportId;
    // The length test keeps a null data pointer, legal for an empty payload, away from memcpy.
    if (length > 0) std::memcpy(report + 1, data, length);
    return zq::usb::Host().ControlTransfer(handle, kHidSetReportRequestType, kHidSetReport,
                                           HidReportValue(kHidReportTypeOutput, reportId),
                                           kZQUSBReportInterface, report, static_cast<uint16_t>(length + 1),
                                           kZQUSBTimeoutMs);
}

// Both ends of each range count: 4, 9, 16 and 32 pass, while 3, 10 and 15 do not.
bool ZQUSBIsAcceptedProduct(uint16_t productId) {
    return productId == 1 || (productId >= 4 && productId <= 9) || (productId >= 16 && productId <= 32);
}
