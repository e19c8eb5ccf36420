/*
 * Answers USB calls from the current fuzz input while keeping enough state to catch a caller that
 * misuses them. Reset binds an input, the first GetDeviceList draws the device table, and the
 * pointers handed out are addresses of entries in the host's own arrays, cast to opaque types.
 * Calls that take such a pointer look it up by address first, so misuse aborts before a failure is
 * drawn. Init, Open and DetachKernelDriver set flags that Exit, Close and AttachKernelDriver
 * clear, and CheckNothingHeld looks for leftovers. Draws share one provider, so reordering them
 * changes what a saved input does.
 */
#include "FuzzUsbHost.h"

#include <cstring>

#include "FuzzCheck.h"
#include "FuzzDraws.h"
#include "ZQUSBCaptureBase.h"

namespace zqfuzz {
namespace {

// Success is not among these, so a call that draws an error cannot report success by chance.
constexpr int kErrors[] = {zq::kUsbErrorIo,       zq::kUsbErrorInvalidParam, zq::kUsbErrorAccess,
                           zq::kUsbErrorNoDevice, zq::kUsbErrorNotFound,     zq::kUsbErrorBusy,
                           zq::kUsbErrorTimeout,  zq::kUsbErrorPipe,         zq::kUsbErrorNoMem,
                           zq::kUsbErrorNotSupported, zq::kUsbErrorOther};

// Product IDs the family accepts, and a few around them.
constexpr uint16_t kProducts[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 15, 16, 20, 31, 32, 33, 0xFFFF};

}  // namespace

// Keeps the pointer, so the provider must outlive the calls of this input. Old entries stay in
// devices_, but a count of 0 hides them from lookups. Leftovers are forgotten here, so
// CheckNothingHeld has to run before the next Reset.
void FuzzUsbHost::Reset(FuzzedDataProvider* data) {
    data_ = data;
    devicesDrawn_ = false;
    deviceCount_ = 0;
    handles_ = {};
    handleCount_ = 0;
    contexts_ = {};
    outstandingLists_ = 0;
}

void FuzzUsbHost::CheckNothingHeld() const {
    FUZZ_CHECK(outstandingLists_ == 0);
    for (bool live : contexts_) FUZZ_CHECK(!live);
    // A detached driver needs no test here: Close refuses such a handle, and one that was not
    // closed fails this check.
    for (size_t i = 0; i < handleCount_; ++i) FUZZ_CHECK(!handles_[i].open);
}

int FuzzUsbHost::DrawError() { return data_->PickValueInArray(kErrors); }

void FuzzUsbHost::DrawDevices() {
    devicesDrawn_ = true;
    deviceCount_ = data_->ConsumeIntegralInRange<size_t>(0, kMaxDevices);
    for (size_t i = 0; i < deviceCount_; ++i) {
        Device& d = devices_[i];
        // Weighted towards the family's vendor ID: a uniform 16-bit draw would hit it about once
        // in 65536.
        d.vendorId = Mostly(*data_) ? uint16_t{ZQUSB_VENDOR_ID} : data_->ConsumeIntegral<uint16_t>();
        d.productId = Mostly(*data_) ? data_->PickValueInArray(kProducts) : data_->ConsumeIntegral<uint16_t>();
        // Drawn independently for each device, so two devices may share bus, port and address.
        d.bus = data_->ConsumeIntegral<uint8_t>();
        d.port = data_->ConsumeIntegral<uint8_t>();
        d.address = data_->ConsumeIntegral<uint8_t>();
        d.iSerialNumber = data_->ConsumeIntegral<uint8_t>();
    }
}

// The table is drawn once per input, so a device pointer stays valid here even after its list was
// freed.
int FuzzUsbHost::DeviceIndex(zq::UsbDevice* device) const {
    for (size_t i = 0; i < deviceCount_; ++i)
        if (reinterpret_cast<const zq::UsbDevice*>(&devices_[i]) == device) return static_cast<int>(i);
    CheckFailed("a device the host listed", __FILE__, __LINE__);
}

// Slots are not reused within an input, so a handle used after Close meets its own closed slot and
// aborts instead of reaching a newer handle.
FuzzUsbHost::Handle& FuzzUsbHost::OpenHandle(zq::UsbDeviceHandle* handle) {
    for (size_t i = 0; i < handleCount_; ++i)
        if (reinterpret_cast<zq::UsbDeviceHandle*>(&handles_[i]) == handle && handles_[i].open) return handles_[i];
    CheckFailed("an open handle", __FILE__, __LINE__);
}

bool& FuzzUsbHost::LiveContext(zq::UsbContext* ctx) {
    for (bool& live : contexts_)
        if (reinterpret_cast<zq::UsbContext*>(&live) == ctx && live) return live;
    CheckFailed("a live context", __FILE__, __LINE__);
}

int FuzzUsbHost::Init(zq::UsbContext** ctx) {
    FUZZ_CHECK(ctx != nullptr);
    if (Rarely(*data_)) return DrawError();
    // Takes the first free slot, and Exit frees it again. With four contexts live, a fifth Init
    // gets the no-memory error and *ctx stays unwritten.
    for (bool& slot : contexts_) {
        if (slot) continue;
        slot = true;
        *ctx = reinterpret_cast<zq::UsbContext*>(&slot);
        return zq::kUsbSuccess;
    }
    return zq::kUsbErrorNoMem;
}

void FuzzUsbHost::Exit(zq::UsbContext* ctx) { LiveContext(ctx) = false; }

ssize_t FuzzUsbHost::GetDeviceList(zq::UsbContext* ctx, zq::UsbDevice*** list) {
    LiveContext(ctx);
    FUZZ_CHECK(list != nullptr);
    // Drawn before the failure below, so even a listing that fails fixes the device set for later
    // ones.
    if (!devicesDrawn_) DrawDevices();
    if (Rarely(*data_)) return DrawError();
    // One slot more for the closing null: three devices give four slots and a return of 3. An
    // empty list is still an allocation that must be freed.
    auto* array = new zq::UsbDevice*[deviceCount_ + 1];
    for (size_t i = 0; i < deviceCount_; ++i) array[i] = reinterpret_cast<zq::UsbDevice*>(&devices_[i]);
    array[deviceCount_] = nullptr;
    *list = array;
    ++outstandingLists_;
    return static_cast<ssize_t>(deviceCount_);
}

void FuzzUsbHost::FreeDeviceList(zq::UsbDevice** list, int unrefDevices) {
    FUZZ_CHECK(list != nullptr && unrefDevices == 1);
    FUZZ_CHECK(outstandingLists_ > 0);
    // Only the array is freed; its entries point into devices_, which the host owns.
    delete[] list;
    --outstandingLists_;
}

int FuzzUsbHost::GetDeviceDescriptor(zq::UsbDevice* device, zq::UsbDeviceDescriptor* descriptor) {
    const Device& d = devices_[static_cast<size_t>(DeviceIndex(device))];
    FUZZ_CHECK(descriptor != nullptr);
    // On an error the descriptor is left untouched; on success just the three fields below are
    // written.
    if (Rarely(*data_)) return DrawError();
    descriptor->idVendor = d.vendorId;
    descriptor->idProduct = d.productId;
    descriptor->iSerialNumber = d.iSerialNumber;
    return zq::kUsbSuccess;
}

uint8_t FuzzUsbHost::GetBusNumber(zq::UsbDevice* device) { return devices_[static_cast<size_t>(DeviceIndex(device))].bus; }

uint8_t FuzzUsbHost::GetPortNumber(zq::UsbDevice* device) {
    return devices_[static_cast<size_t>(DeviceIndex(device))].port;
}

uint8_t FuzzUsbHost::GetDeviceAddress(zq::UsbDevice* device) {
    return devices_[static_cast<size_t>(DeviceIndex(device))].address;
}

int FuzzUsbHost::Open(zq::UsbDevice* device, zq::UsbDeviceHandle** handle) {
    const int index = DeviceIndex(device);
    FUZZ_CHECK(handle != nullptr);
    if (Rarely(*data_)) return DrawError();
    // Closed handles count too, so this limits the successful opens of one input to 64. A failed
    // open uses no slot.
    if (handleCount_ == kMaxHandles) return zq::kUsbErrorNoMem;
    handles_[handleCount_] = Handle{index, true, false, false};
    *handle = reinterpret_cast<zq::UsbDeviceHandle*>(&handles_[handleCount_++]);
    return zq::kUsbSuccess;
}

void FuzzUsbHost::Close(zq::UsbDeviceHandle* handle) {
    Handle& h = OpenHandle(handle);
    // A kernel driver the backend detached is given back before the close.
    FUZZ_CHECK(!h.detached);
    h.open = false;
}

int FuzzUsbHost::GetStringDescriptorAscii(zq::UsbDeviceHandle* handle, uint8_t, unsigned char* data, int length) {
    OpenHandle(handle);
    FUZZ_CHECK(data != nullptr && length > 0);
    if (Rarely(*data_)) return DrawError();
    // No terminator: the text may fill the whole buffer.
    const size_t filled = data_->ConsumeData(data, data_->ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(length)));
    return static_cast<int>(filled);
}

int FuzzUsbHost::KernelDriverActive(zq::UsbDeviceHandle* handle, int interfaceNumber) {
    OpenHandle(handle);
    FUZZ_CHECK(interfaceNumber == kZQUSBReportInterface);
    if (Rarely(*data_)) return DrawError();
    // Drawn without regard to the detached flag, so a driver may be reported active even after a
    // detach succeeded.
    return data_->ConsumeBool() ? 1 : 0;
}

int FuzzUsbHost::DetachKernelDriver(zq::UsbDeviceHandle* handle, int interfaceNumber) {
    Handle& h = OpenHandle(handle);
    FUZZ_CHECK(interfaceNumber == kZQUSBReportInterface);
    // A failed detach leaves the flag as it was, so it creates no duty to attach again.
    if (Rarely(*data_)) return DrawError();
    h.detached = true;
    return zq::kUsbSuccess;
}

int FuzzUsbHost::AttachKernelDriver(zq::UsbDeviceHandle* handle, int interfaceNumber) {
    Handle& h = OpenHandle(handle);
    FUZZ_CHECK(interfaceNumber == kZQUSBReportInterface);
    h.detached = false;  // tried: a failure here is the device's, not the backend's
    if (Rarely(*data_)) return DrawError();
    return zq::kUsbSuccess;
}

int FuzzUsbHost::ClaimInterface(zq::UsbDeviceHandle* handle, int interfaceNumber) {
    Handle& h = OpenHandle(handle);
    FUZZ_CHECK(interfaceNumber == kZQUSBReportInterface);
    if (Rarely(*data_)) return DrawError();
    h.claimed = true;
    return zq::kUsbSuccess;
}

int FuzzUsbHost::ReleaseInterface(zq::UsbDeviceHandle* handle, int interfaceNumber) {
    Handle& h = OpenHandle(handle);
    FUZZ_CHECK(interfaceNumber == kZQUSBReportInterface);
    const bool wasClaimed = h.claimed;
    // Cleared before the outcome is drawn: a release that reports an error still ends the claim,
    // and a second one gets "not found".
    h.claimed = false;
    if (!wasClaimed) return zq::kUsbErrorNotFound;
    return Rarely(*data_) ? DrawError() : zq::kUsbSuccess;
}

int FuzzUsbHost::ControlTransfer(zq::UsbDeviceHandle* handle, uint8_t requestType, uint8_t, uint16_t,
                                 uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) {
    OpenHandle(handle);
    // The report framing: interface 9, the id byte and at most 1023 more, a bounded wait.
    FUZZ_CHECK(index == kZQUSBReportInterface);
    FUZZ_CHECK(length >= 1 && length <= kZQUSBMaxPayload + 1 && data != nullptr);
    FUZZ_CHECK(timeoutMs != 0 && timeoutMs <= kZQUSBTimeoutMs);
    if (Rarely(*data_, 4)) return DrawError();
    // Bit 7 of the request type is the direction: 0xA1 reads from the device, 0x21 writes to it.
    const bool deviceToHost = (requestType & 0x80) != 0;
    if (!deviceToHost) return Rarely(*data_) ? data_->ConsumeIntegralInRange<int>(0, length) : length;
    // A reply of any length up to the buffer, its count possibly not what was written.
    const size_t filled = data_->ConsumeData(data, data_->ConsumeIntegralInRange<size_t>(0, length));
    // With a length of 65, 10 bytes may be written and 40 reported; the count never exceeds the
    // length, and the bytes not written keep the caller's content.
    return Rarely(*data_) ? data_->ConsumeIntegralInRange<int>(0, length) : static_cast<int>(filled);
}

}  // namespace zqfuzz
