/*
 * Answers usbdevfs ioctls for an emulated HID device, so that libusb can enumerate it, claim it
 * and run control transfers. Each ioctl enters through OnIoctl, which holds the model's mutex
 * while Dispatch runs the matching handler, then completes the client. A control URB gets its
 * result at submit time, and the result waits in a queue per client until ReapUrb hands it back.
 * Driver binding and interface ownership exclude each other, so a driver must be detached before a
 * claim. UmockdevBed joins each model to a testbed and keeps it alive until the testbed is
 * released.
 */
#include "UmockdevUsbDevice.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZQCaptureDevice.h"

namespace zq::testing {
namespace {

// The one interface the device has. The configuration descriptor, the claim checks and the HID
// requests must agree on this number.
constexpr uint8_t kReportInterface = 9;
constexpr int kSetupSize = 8;
constexpr int kMaxControlData = 4096;
constexpr unsigned kUsbfsMajor = 189;
constexpr uint16_t kEnglishUs = 0x0409;

// The requests arrive truncated to 32 bits.
constexpr unsigned Request(unsigned long request) { return static_cast<unsigned>(request); }

constexpr unsigned kSubmitUrb = Request(USBDEVFS_SUBMITURB);
constexpr unsigned kReapUrbNoDelay = Request(USBDEVFS_REAPURBNDELAY);
constexpr unsigned kDiscardUrb = Request(USBDEVFS_DISCARDURB);
constexpr unsigned kGetCapabilities = Request(USBDEVFS_GET_CAPABILITIES);
constexpr unsigned kGetDriver = Request(USBDEVFS_GETDRIVER);
constexpr unsigned kDriverIoctl = Request(USBDEVFS_IOCTL);
constexpr unsigned kClaimInterface = Request(USBDEVFS_CLAIMINTERFACE);
constexpr unsigned kReleaseInterface = Request(USBDEVFS_RELEASEINTERFACE);
// Signed, unlike the codes above, because they are compared with the int field ioctl_code of
// usbdevfs_ioctl.
constexpr int kDisconnect = static_cast<int>(Request(USBDEVFS_DISCONNECT));
constexpr int kConnect = static_cast<int>(Request(USBDEVFS_CONNECT));

// Standard and HID class requests.
constexpr uint8_t kGetDescriptorType = 0x80;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kHidGetType = 0xA1;
constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidSetType = 0x21;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kInputReportType = 1;
constexpr uint8_t kOutputReportType = 2;
// The low five bits of the request type name the recipient: 0xA1 & 0x1F is 1, an interface, while
// 0x80 & 0x1F is 0, the device, which needs no claim.
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;

constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

uint16_t GetLe16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text;
}

// Cuts longer text and writes no terminator. Callers pass one byte less than the field's size and
// a zeroed struct, so the last byte stays zero.
void CopyText(uint8_t* destination, size_t capacity, const std::string& text) {
    std::memcpy(destination, text.data(), std::min(capacity, text.size()));
}

std::vector<uint8_t> ChannelInfoPayload(const EmulatedUsbDeviceConfig& config) {
    ZQCAP_CHANNEL_INFO info{};
    for (size_t i = 0; i < sizeof info.headerBytes; ++i) info.headerBytes[i] = static_cast<uint8_t>(0xC0 + i);
    CopyText(reinterpret_cast<uint8_t*>(info.familyName), sizeof info.familyName - 1, "Pellan");
    CopyText(reinterpret_cast<uint8_t*>(info.productName), sizeof info.productName - 1, config.productName);
    CopyText(reinterpret_cast<uint8_t*>(info.serialNumber), sizeof info.serialNumber - 1, config.serial);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    return {bytes, bytes + sizeof info};
}

std::vector<uint8_t> Le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

}  // namespace

UmockdevUsbDevice::UmockdevUsbDevice(EmulatedUsbDeviceConfig config)
    : config_(std::move(config)), driverBound_(config_.kernelDriverBound) {
    // Payloads are stored without their report ID, which GetReport puts in front. Reading an ID
    // that is absent from this map stalls.
    reports_[kChannelInfoReport] = ChannelInfoPayload(config_);
    reports_[kFamilyInfoReport] = {std::begin(kModelFamilyInfo), std::end(kModelFamilyInfo)};
    reports_[kVideoCapsReport] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    reports_[kAudioCapsReport] = Le32(kModelAudioInputs);
    reports_[kVideoInputSourceReport] = Le32(1);
}

UmockdevUsbDevice::~UmockdevUsbDevice() = default;

std::string UmockdevUsbDevice::SysPath() const {
    char path[128];
    std::snprintf(path, sizeof path, "/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", config_.bus, config_.bus,
                  config_.port);
    return path;
}

std::string UmockdevUsbDevice::DevNode() const {
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", config_.bus, config_.address);
    return node;
}

std::string UmockdevUsbDevice::DevicePath() const {
    char path[64];
    std::snprintf(path, sizeof path, "%u#%u#%u#%u#%u", config_.vendorId, config_.productId, config_.bus, config_.port,
                  config_.address);
    return path;
}

std::string UmockdevUsbDevice::SysfsRecord() const {
    const std::string node = DevNode().substr(std::strlen("/dev/"));
    // Each bus has 128 minors and both numbers count from 1: bus 1, address 5 gives minor 4, and
    // bus 2, address 1 gives 128.
    const unsigned minor = (config_.bus - 1u) * 128u + (config_.address - 1u);
    std::vector<uint8_t> descriptors = DeviceDescriptor();
    const std::vector<uint8_t> configuration = ConfigurationDescriptor();
    descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

    char numbers[512];
    // The escaped newline is part of the attribute's value, as sysfs shows it, while the real
    // newline ends the record's line. The IDs are hexadecimal here but decimal in DevicePath.
    std::snprintf(numbers, sizeof numbers,
                  "A: dev=%u:%u\\n\nA: busnum=%u\\n\nA: devnum=%u\\n\nA: idVendor=%04x\\n\n"
                  "A: idProduct=%04x\\n\nE: BUSNUM=%03u\nE: DEVNUM=%03u\n",
                  kUsbfsMajor, minor, config_.bus, config_.address, config_.vendorId, config_.productId, config_.bus,
                  config_.address);
    return "P: " + SysPath().substr(std::strlen("/sys")) + "\nN: " + node +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node + "\n" + numbers +
           "A: speed=480\\n\nA: bConfigurationValue=1\\n\nA: serial=" + config_.serial + "\\n\n" +
           "H: descriptors=" + Hex(descriptors) + "\n";
}

bool UmockdevUsbDevice::KernelDriverBound() const {
    std::lock_guard lock(mutex_);
    return driverBound_;
}

bool UmockdevUsbDevice::InterfaceClaimed() const {
    std::lock_guard lock(mutex_);
    return claimOwner_ != nullptr;
}

std::vector<uint8_t> UmockdevUsbDevice::ReportPayload(uint8_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = reports_.find(id);
    return found == reports_.end() ? std::vector<uint8_t>{} : found->second;
}

std::vector<ControlSetup> UmockdevUsbDevice::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void UmockdevUsbDevice::MarkUnplugged() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
}

// The lock covers the whole dispatch, so the private handlers use the state without locking. They
// must not call the public accessors that lock this same non-recursive mutex. TRUE tells umockdev
// that the ioctl was handled, even when the reply is an error.
gboolean UmockdevUsbDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* device = static_cast<UmockdevUsbDevice*>(self);
    std::lock_guard lock(device->mutex_);
    const Reply reply = device->Dispatch(client);
    umockdev_ioctl_client_complete(client, reply.result, reply.error);
    return TRUE;
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::Dispatch(UMockdevIoctlClient* client) {
    // Checked before the switch, so that even a URB finished earlier can no longer be reaped once
    // the device is unplugged.
    if (unplugged_) return {-1, ENODEV};
    switch (Request(umockdev_ioctl_client_get_request(client))) {
    case kSubmitUrb: return SubmitUrb(client);
    case kReapUrbNoDelay: return ReapUrb(client);
    // URBs complete at once, so there is never one left to discard.
    case kDiscardUrb: return {-1, EINVAL};
    case kGetCapabilities: return GetCapabilities(client);
    case kGetDriver: return GetDriver(client);
    case kDriverIoctl: return DriverIoctl(client);
    case kClaimInterface: return ClaimInterface(client);
    case kReleaseInterface: return ReleaseInterface(client);
    default: return {-1, ENOTTY};
    }
}

namespace {

// Reads the ioctl argument as a pointer to a T in the client's memory. Null means the memory could
// not be resolved, which callers turn into EFAULT; otherwise the caller owns a reference and keeps
// it in a DataRef.
template <typename T>
UMockdevIoctlData* ResolveArg(UMockdevIoctlClient* client) {
    return umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), nullptr);
}

}  // namespace

// Runs a control URB at once and parks the result for ReapUrb. A stalled request still returns 0
// here, because its -EPIPE travels in the URB's status and not as the ioctl's error.
UmockdevUsbDevice::Reply UmockdevUsbDevice::SubmitUrb(UMockdevIoctlClient* client) {
    DataRef urbData(ResolveArg<usbdevfs_urb>(client));
    if (!urbData) return {-1, EFAULT};
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    const int bufferLength = urb->buffer_length;
    // Masking with 0x7F drops the direction bit, so endpoints 0x00 and 0x80 both count as the
    // default pipe. The lower length bound protects the setup parsing below, which reads eight
    // bytes.
    if (urb->type != USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x7F) != 0 || bufferLength < kSetupSize ||
        bufferLength > kSetupSize + kMaxControlData)
        return {-1, EINVAL};

    DataRef buffer(umockdev_ioctl_data_resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(bufferLength), nullptr));
    if (!buffer) return {-1, EFAULT};
    const uint8_t* bytes = buffer->data;
    // For example, A1 01 01 01 09 00 40 00 decodes to an HID get-report with value 0x0101, index 9
    // and length 64.
    const ControlSetup setup{bytes[0], bytes[1], GetLe16(bytes + 2), GetLe16(bytes + 4), GetLe16(bytes + 6)};
    // The data stage must fit behind the setup packet: a length of 64 needs a buffer of at least
    // 72 bytes. The span passed to RunControl and the copy in ReapUrb rely on this.
    if (kSetupSize + setup.length > bufferLength) return {-1, EINVAL};

    const bool toInterface = (setup.requestType & kRecipientMask) == kRecipientInterface;
    // A request to interface 9 claims it implicitly, and is refused while a driver or another
    // client holds it. The low byte of the index carries the interface number.
    if (toInterface && (setup.index & 0xFF) == kReportInterface && !TakeInterfaceFor(client)) return {-1, EBUSY};

    // Logged after the checks, so Requests() includes requests that stall but not those refused as
    // malformed or busy.
    requests_.push_back(setup);
    ControlResult result = RunControl(setup, {bytes + kSetupSize, setup.length});
    // The queue takes over both references, since ReapUrb writes through them later. Keying by
    // client keeps one open file from reaping another's URBs.
    completed_[client].push_back({std::move(urbData), std::move(buffer), std::move(result)});
    return {0, 0};
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::ReapUrb(UMockdevIoctlClient* client) {
    auto& queue = completed_[client];
    if (queue.empty()) return {-1, EAGAIN};
    // Resolved before the queue is popped, so that an EFAULT leaves the URB there for the next
    // attempt.
    DataRef target(ResolveArg<void*>(client));
    if (!target) return {-1, EFAULT};

    CompletedUrb done = std::move(queue.front());
    queue.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(done.urb->data);
    urb->status = done.result.status;
    urb->actual_length = done.result.actualLength;
    // The reply goes behind the setup packet. It fits because it was cut to setup.length, which
    // SubmitUrb checked against the buffer. An OUT request has an empty reply, so nothing is
    // copied.
    std::copy(done.result.in.begin(), done.result.in.end(), done.buffer->data + kSetupSize);
    // Hands the caller its URB pointer back; the URB and its buffer are
    // written back with this ioctl's completion.
    umockdev_ioctl_data_set_ptr(target.get(), 0, done.urb.get());
    return {0, 0};
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::GetCapabilities(UMockdevIoctlClient* client) {
    DataRef caps(ResolveArg<uint32_t>(client));
    if (!caps) return {-1, EFAULT};
    // USBDEVFS_CAP_REAP_AFTER_DISCONNECT is not offered, in line with Dispatch, which fails
    // reaping too after an unplug.
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;
    std::memcpy(caps->data, &value, sizeof value);
    return {0, 0};
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::GetDriver(UMockdevIoctlClient* client) {
    DataRef data(ResolveArg<usbdevfs_getdriver>(client));
    if (!data) return {-1, EFAULT};
    auto* request = reinterpret_cast<usbdevfs_getdriver*>(data->data);
    const char* name = nullptr;
    // libusb takes a name other than usbfs for an active kernel driver, so a claimed interface has
    // to report usbfs. An interface that nobody holds, or another number, ends in ENODATA.
    if (request->interface == kReportInterface) name = driverBound_ ? "usbhid" : claimOwner_ ? "usbfs" : nullptr;
    if (name == nullptr) return {-1, ENODATA};
    std::snprintf(request->driver, sizeof request->driver, "%s", name);
    return {0, 0};
}

// Serves the detach and attach requests that libusb wraps in USBDEVFS_IOCTL, with the inner
// request in ioctl_code.
UmockdevUsbDevice::Reply UmockdevUsbDevice::DriverIoctl(UMockdevIoctlClient* client) {
    DataRef data(ResolveArg<usbdevfs_ioctl>(client));
    if (!data) return {-1, EFAULT};
    const auto* request = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
    if (request->ifno != kReportInterface) return {-1, EINVAL};
    if (request->ioctl_code == kDisconnect) {
        if (!driverBound_) return {-1, ENODATA};
        driverBound_ = false;
        return {0, 0};
    }
    if (request->ioctl_code == kConnect) {
        // Attaching needs a released interface. Together with the check in TakeInterfaceFor, this
        // keeps a driver and a claim from existing at once.
        if (driverBound_ || claimOwner_ != nullptr) return {-1, EBUSY};
        driverBound_ = true;
        return {1, 0};  // the kernel reports a bound driver as 1
    }
    return {-1, ENOTTY};
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::ClaimInterface(UMockdevIoctlClient* client) {
    DataRef data(ResolveArg<unsigned int>(client));
    if (!data) return {-1, EFAULT};
    unsigned int number = 0;
    std::memcpy(&number, data->data, sizeof number);
    if (number != kReportInterface) return {-1, ENOENT};
    return TakeInterfaceFor(client) ? Reply{0, 0} : Reply{-1, EBUSY};
}

UmockdevUsbDevice::Reply UmockdevUsbDevice::ReleaseInterface(UMockdevIoctlClient* client) {
    DataRef data(ResolveArg<unsigned int>(client));
    if (!data) return {-1, EFAULT};
    unsigned int number = 0;
    std::memcpy(&number, data->data, sizeof number);
    // A client that does not own the interface cannot release it. Releasing does not bring the
    // driver back; that takes a separate kConnect request.
    if (number != kReportInterface || claimOwner_ != client) return {-1, EINVAL};
    claimOwner_ = nullptr;
    return {0, 0};
}

// The owner is recognised first, so repeated claims and later transfers by the same client
// succeed. The claim lasts until that client releases it.
bool UmockdevUsbDevice::TakeInterfaceFor(const void* client) {
    if (claimOwner_ == client) return true;
    if (claimOwner_ != nullptr || driverBound_) return false;
    claimOwner_ = client;
    return true;
}

// Both the type and the request byte must match. Other combinations get -EPIPE, which is how usbfs
// reports a stalled control request.
UmockdevUsbDevice::ControlResult UmockdevUsbDevice::RunControl(const ControlSetup& setup,
                                                               std::span<const uint8_t> out) {
    if (setup.requestType == kGetDescriptorType && setup.request == kGetDescriptor) return GetDescriptor(setup);
    if (setup.requestType == kHidGetType && setup.request == kHidGetReport) return GetReport(setup);
    if (setup.requestType == kHidSetType && setup.request == kHidSetReport) return SetReport(setup, out);
    return {-EPIPE, {}, 0};
}

namespace {

// An IN reply as the host sees it: cut to the requested length.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, uint16_t length) {
    if (bytes.size() > length) bytes.resize(length);
    return bytes;
}

}  // namespace

// The value holds the type in its high byte and the index in its low byte: 0x0302 asks for string
// 2, the product name. An empty reply means there is no such descriptor and becomes a stall. The
// language ID in setup.index is not looked at.
UmockdevUsbDevice::ControlResult UmockdevUsbDevice::GetDescriptor(const ControlSetup& setup) const {
    const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
    std::vector<uint8_t> reply;
    if (type == 1 && index == 0) reply = DeviceDescriptor();
    if (type == 2 && index == 0) reply = ConfigurationDescriptor();
    if (type == 3) reply = StringDescriptor(index);
    if (reply.empty()) return {-EPIPE, {}, 0};
    reply = Truncated(std::move(reply), setup.length);
    // Taken before the move below, because the initialisers run left to right and reply would
    // already be empty.
    const int length = static_cast<int>(reply.size());
    return {0, std::move(reply), length};
}

// Puts the report ID before the payload, then cuts to the requested length. Reading report 0x04
// with length 64 gives 04 15 00 00 00; with length 3 it gives 04 15 00.
UmockdevUsbDevice::ControlResult UmockdevUsbDevice::GetReport(const ControlSetup& setup) const {
    const uint8_t id = static_cast<uint8_t>(setup.value & 0xFF);
    const auto found = reports_.find(id);
    if ((setup.value >> 8) != kInputReportType || setup.index != kReportInterface || found == reports_.end())
        return {-EPIPE, {}, 0};
    std::vector<uint8_t> reply{id};
    reply.insert(reply.end(), found->second.begin(), found->second.end());
    reply = Truncated(std::move(reply), setup.length);
    const int length = static_cast<int>(reply.size());
    return {0, std::move(reply), length};
}

// Stores an output report so that GetReport returns it from then on. Value 0x020E with the data 0E
// 02 00 00 00 sets the payload to 02 00 00 00, and the transferred length is 5 because the ID
// counts.
UmockdevUsbDevice::ControlResult UmockdevUsbDevice::SetReport(const ControlSetup& setup,
                                                              std::span<const uint8_t> out) {
    const uint8_t id = static_cast<uint8_t>(setup.value & 0xFF);
    const bool writable = id == kVideoInputSourceReport;
    if ((setup.value >> 8) != kOutputReportType || setup.index != kReportInterface || !writable || out.empty() ||
        out[0] != id)
        return {-EPIPE, {}, 0};
    auto& payload = reports_[id];
    // The stored size stays fixed: shorter data replaces the leading bytes and surplus data is
    // ignored. The check for empty data above keeps the subtraction from wrapping.
    const size_t count = std::min(payload.size(), out.size() - 1);
    std::copy_n(out.begin() + 1, count, payload.begin());
    return {0, {}, static_cast<int>(out.size())};
}

// The pieces must add up to the 18 announced in the first byte: 2 + 2 + 4 + 2 + 2 + 2 + 4.
std::vector<uint8_t> UmockdevUsbDevice::DeviceDescriptor() const {
    std::vector<uint8_t> d{18, 1};
    PutLe16(d, 0x0200);              // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol, bMaxPacketSize0
    PutLe16(d, config_.vendorId);
    PutLe16(d, config_.productId);
    PutLe16(d, 0x0100);  // bcdDevice
    d.insert(d.end(), {kStringManufacturer, kStringProduct, kStringSerial, 1});
    return d;
}

std::vector<uint8_t> UmockdevUsbDevice::ConfigurationDescriptor() const {
    // One configuration with one HID interface, number 9, and no endpoints
    // besides the default pipe.
    std::vector<uint8_t> d{9, 2};
    // The total length covers both descriptors, 9 + 9 bytes, and must grow with anything appended
    // below.
    PutLe16(d, 18);
    // One interface, configuration value 1, no string, bus powered, 250 units of 2 mA. The
    // configuration value has to match bConfigurationValue in SysfsRecord.
    d.insert(d.end(), {1, 1, 0, 0x80, 250});
    d.insert(d.end(), {9, 4, kReportInterface, 0, 0, 3, 0, 0, 0});
    return d;
}

std::vector<uint8_t> UmockdevUsbDevice::StringDescriptor(uint8_t index) const {
    // Index 0 is the list of supported languages, not a text.
    if (index == 0) {
        std::vector<uint8_t> d{4, 3};
        PutLe16(d, kEnglishUs);
        return d;
    }
    const std::string text = index == kStringManufacturer ? "ZQ Devices"
                             : index == kStringProduct    ? config_.productName
                             : index == kStringSerial     ? config_.serial
                                                          : std::string{};
    if (text.empty()) return {};
    // The length has to fit in one byte: the 14 characters of the default product name give 2 + 28
    // = 30, and 126 characters is the limit.
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    // The cast keeps a negative char from being sign-extended. Each byte becomes one UTF-16 unit,
    // so texts are expected to be ASCII.
    for (char c : text) PutLe16(d, static_cast<uint8_t>(c));
    return d;
}

// ---- testbed ----------------------------------------------------------------

bool RunningUnderUmockdevWrapper() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

std::unique_ptr<UmockdevBed> UmockdevBed::Create(std::string* error) {
    if (!RunningUnderUmockdevWrapper()) {
        *error = "LD_PRELOAD lacks libumockdev-preload: run the test under umockdev-wrapper";
        return nullptr;
    }
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (testbed == nullptr) {
        *error = "umockdev_testbed_new() failed";
        return nullptr;
    }
    // Asked only now: the answer is cached from its first call.
    if (!umockdev_in_mock_environment()) {
        // This path still owns the testbed; on success the returned bed takes it over.
        g_object_unref(testbed);
        *error = "umockdev preload library is not active in this process";
        return nullptr;
    }
    return std::unique_ptr<UmockdevBed>(new UmockdevBed(testbed));
}

UmockdevBed::~UmockdevBed() {
    // The models outlive the testbed: umockdev's worker may still call in.
    g_object_unref(testbed_);
    // devices_ is destroyed after this body, so each model outlives the handler that points to it.
    for (auto& device : devices_) {
        g_signal_handler_disconnect(device.handler, device.signalId);
        g_object_unref(device.handler);
    }
}

// The signal holds a raw pointer to the model. The model sits behind a unique_ptr, so it stays put
// when devices_ grows, and it remains there after a failed plug or an unplug, which keeps returned
// pointers valid until the bed goes.
UmockdevUsbDevice* UmockdevBed::Plug(const EmulatedUsbDeviceConfig& config, std::string* error) {
    Attached device;
    device.model = std::make_unique<UmockdevUsbDevice>(config);
    device.handler = umockdev_ioctl_base_new();
    device.signalId = g_signal_connect(device.handler, "handle-ioctl", G_CALLBACK(&UmockdevUsbDevice::OnIoctl),
                                       device.model.get());
    UmockdevUsbDevice* model = device.model.get();
    devices_.push_back(std::move(device));

    GError* failure = nullptr;
    // The handler is attached before the device appears, so that a client reacting to the add
    // event finds it ready. If attaching fails, the device is not added.
    const bool added =
        umockdev_testbed_attach_ioctl(testbed_, model->DevNode().c_str(), devices_.back().handler, &failure) &&
        umockdev_testbed_add_from_string(testbed_, model->SysfsRecord().c_str(), &failure);
    if (!added) {
        *error = failure != nullptr ? failure->message : "unknown umockdev failure";
        g_clear_error(&failure);
        return nullptr;
    }
    devices_.back().plugged = true;
    return model;
}

// An unknown, null or already unplugged model is ignored, since it is compared by address before
// it is used.
void UmockdevBed::Unplug(UmockdevUsbDevice* model) {
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [model](const Attached& device) { return device.model.get() == model; });
    if (found == devices_.end() || !found->plugged) return;
    found->plugged = false;
    // Ioctls must fail before the remove event goes out, so a listener cannot reach a working
    // device. The event is sent while the sysfs entry still exists, and the handler is detached
    // last.
    model->MarkUnplugged();
    umockdev_testbed_uevent(testbed_, model->SysPath().c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, model->SysPath().c_str());
    umockdev_testbed_detach_ioctl(testbed_, model->DevNode().c_str(), nullptr);
}

}  // namespace zq::testing
