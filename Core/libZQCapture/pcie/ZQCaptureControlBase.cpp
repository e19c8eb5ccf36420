// The event connection, the event calls and channel enumeration.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ZQDriverCalls.h"
#include "ZQDriverRequests.h"

using namespace zq::pcie;

// The public names of the service classes are the driver's.
static_assert(std::string_view(kZQEventServiceClass) == kEventServiceClass);
// string_view makes this compare the characters at compile time; comparing the two names directly
// could compare their addresses instead.
static_assert(std::string_view(kZQChannelServiceClass) == kChannelServiceClass);

// Zero in either static means not connected. Being static, the pair is shared by all instances, so
// one Init serves them all.
ZQ_DRIVER_SERVICE CZQCaptureControlBase::m_service_obj = 0;
ZQ_DRIVER_CONNECTION CZQCaptureControlBase::m_connection = 0;

namespace {

constexpr int32_t kListGrowth = 16;

// Makes room for one more entry, growing the block 16 entries at a time.
bool ReserveEntry() {
    // The first call takes capacity from 0 to 16, and the 17th entry takes it to 32. Growth moves
    // the block, so pointers into the old one die here.
    if (g_devices.nCount < g_devices.nCapacity) return true;
    // Tested before the addition because signed overflow is undefined.
    if (g_devices.nCapacity > INT_MAX - kListGrowth) return false;
    const int32_t capacity = g_devices.nCapacity + kListGrowth;
    auto* block = static_cast<ZQCAP_PCIE_DEVICE*>(std::malloc(sizeof(ZQCAP_PCIE_DEVICE) * capacity));
    // The old block is still in place at this point, so a failed allocation leaves the list as it
    // was.
    if (block == nullptr) return false;
    // An empty list may have no block yet, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (g_devices.nCount > 0) std::memcpy(block, g_devices.pDevices, sizeof(ZQCAP_PCIE_DEVICE) * g_devices.nCount);
    std::free(g_devices.pDevices);
    g_devices.pDevices = block;
    g_devices.nCapacity = capacity;
    return true;
}

// Reads the channel at `path` into `entry` over a short-lived connection.
// False when the channel cannot be opened or its channel information read.
bool ReadChannel(const char* path, ZQCAP_PCIE_DEVICE& entry) {
    auto& driver = Driver();
    const DriverService service = driver.ServiceFromPath(path);
    if (service == 0) return false;
    DriverConnection connection = 0;
    if (driver.Open(service, &connection) != 0) {
        driver.Release(service);
        return false;
    }
    // The information is read straight into the caller's entry, so after a failure its contents
    // are partial and must not be counted.
    const bool read = CallStatus<kCodeGetChannelInfo>(connection, &entry.channelInfo) == 0;
    // A channel without family information stays listed, with none.
    if (read && CallStatus<kCodeGetFamilyInfo>(connection, &entry.familyInfo) != 0)
        std::memset(&entry.familyInfo, 0, sizeof(entry.familyInfo));
    driver.Close(connection);
    driver.Release(service);
    // Copies the full fixed size, not just the string, so `path` must point to at least
    // kDriverPathSize readable bytes.
    if (read) std::memcpy(entry.szDevicePath, path, kDriverPathSize);
    return read;
}

// The pointer leads into the shared block and holds only until the list is next rebuilt.
const ZQCAP_PCIE_DEVICE* EntryAt(int32_t index) {
    if (index < 0 || index >= g_devices.nCount) return nullptr;
    return &g_devices.pDevices[index];
}

// Taking the payload by value gives temporaries an address to pass on. Anything written back into
// that copy is lost; the caller gets the status alone.
template <uint32_t Code, typename Payload>
int32_t EventCall(ZQ_DRIVER_CONNECTION connection, Payload payload) {
    return CallStatus<Code>(connection, &payload);
}

}  // namespace

namespace {

// The connection belongs to the platform that made it: a lease is held while
// it is open.
bool ConnectEventService(zq::DriverService& service, ZQ_DRIVER_CONNECTION& connection) {
    ServiceQueue services;
    if (!services.Match(kZQEventServiceClass)) return false;
    // Only the first matching service is used.
    service = services.Next();
    if (service == 0) return false;
    if (Driver().Open(service, &connection) != 0) {
        // Found but not openable: the event calls then fail on connection 0.
        Driver().Release(service);
        // Init judges success by the connection, so zeroing it makes Init give the lease back and
        // lets a later Init try again.
        service = 0;
        connection = 0;
    }
    return true;
}

}  // namespace

bool CZQCaptureControlBase::Init() {
    // A repeated Init takes no second lease, so a single Exit undoes any number of successful
    // calls.
    if (m_connection != 0) return true;
    zq::AcquirePlatformLease();
    const bool found = ConnectEventService(m_service_obj, m_connection);
    if (m_connection == 0) zq::ReleasePlatformLease();
    // True means the service was found, not that it was opened: m_connection can still be 0.
    return found;
}

void CZQCaptureControlBase::Exit() {
    // Without a connection no lease is held, so returning here keeps releases matched to
    // acquisitions.
    if (m_connection == 0) return;
    Driver().Release(m_service_obj);
    Driver().Close(m_connection);
    m_service_obj = 0;
    m_connection = 0;
    zq::ReleasePlatformLease();
}

// Zero stands for failure, whatever the driver's status was.
uint64_t CZQCaptureControlBase::CreateEvent() {
    uint64_t event = 0;
    return CallStatus<kCodeCreateEvent>(m_connection, &event) == 0 ? event : 0;
}

ZQ_RESULT CZQCaptureControlBase::CloseEvent(uint64_t event) {
    return ResultOf(EventCall<kCodeCloseEvent>(m_connection, event));
}

ZQ_RESULT CZQCaptureControlBase::SetEvent(uint64_t event) {
    return ResultOf(EventCall<kCodeSetEvent>(m_connection, event));
}

ZQ_RESULT CZQCaptureControlBase::ClearEvent(uint64_t event) {
    return ResultOf(EventCall<kCodeClearEvent>(m_connection, event));
}

// Status 0 means set. A failed call, such as one without a connection, therefore also reads as not
// set.
bool CZQCaptureControlBase::IsSetEvent(uint64_t event) { return EventCall<kCodeIsSetEvent>(m_connection, event) == 0; }

// Unlike SetEvent, the waits hand back the raw driver status without ResultOf, so compare it with
// driver codes and not with ZQ_RESULT values.
int32_t CZQCaptureControlBase::TryWaitEvent(uint64_t event) {
    return EventCall<kCodeTryWaitEvent>(m_connection, event);
}

int32_t CZQCaptureControlBase::WaitEvent(uint64_t event, int32_t waitTime) {
    return EventCall<kCodeWaitEvent>(m_connection, EventWaitRequest{event, waitTime});
}

int32_t CZQCaptureControlBase::MultiWaitEvent(uint64_t* events, int32_t count, int32_t waitTime) {
    // The driver judges the count and the address; its status is the result.
    return EventCall<kCodeMultiWaitEvent>(m_connection, EventMultiWaitRequest{AddressOf(events), count, waitTime});
}

bool CZQCaptureControlBase::EnumDevice() {
    zq_clear_devices();
    ServiceQueue services;
    if (!services.Match(kZQChannelServiceClass)) return false;
    for (DriverService service = services.Next(); service != 0; service = services.Next()) {
        if (!ReserveEntry()) {
            Driver().Release(service);
            zq_clear_devices();
            return false;
        }
        // Taken after ReserveEntry, since growing the block would leave an earlier reference
        // dangling.
        ZQCAP_PCIE_DEVICE& entry = g_devices.pDevices[g_devices.nCount];
        std::memset(&entry, 0, sizeof(entry));
        char path[kDriverPathSize];
        // A service without a path is skipped. The count stays put, so the next one reuses this
        // slot, which is why the slot is cleared on each turn.
        if (!TakePath(service, path)) continue;
        if (!ReadChannel(path, entry)) {
            // One unreadable channel fails the whole enumeration.
            zq_clear_devices();
            return false;
        }
        // Counted only once fully read, so the index getters cannot reach a half-filled entry.
        ++g_devices.nCount;
    }
    return true;
}

int32_t CZQCaptureControlBase::GetChannelCount() { return g_devices.nCount; }

// No buffer size is passed: the caller must provide kDriverPathSize bytes. A 20-character path
// copies 21 bytes, terminator included.
ZQ_RESULT CZQCaptureControlBase::GetDevicePath(int32_t index, char* path) {
    const ZQCAP_PCIE_DEVICE* entry = EntryAt(index);
    if (entry == nullptr || path == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    std::memcpy(path, entry->szDevicePath, strnlen(entry->szDevicePath, kDriverPathSize - 1) + 1);
    return ZQ_RESULT_OK;
}

// Answers from the list EnumDevice built, without asking the driver, so the data is as old as that
// enumeration.
ZQ_RESULT CZQCaptureControlBase::GetChannelInfoByIndex(int32_t index, ZQCAP_CHANNEL_INFO* info) {
    const ZQCAP_PCIE_DEVICE* entry = EntryAt(index);
    if (entry == nullptr || info == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    *info = entry->channelInfo;
    return ZQ_RESULT_OK;
}

// A channel that gave no family information yields an all-zero record with ZQ_RESULT_OK.
ZQ_RESULT CZQCaptureControlBase::GetFamilyInfoByIndex(int32_t index, ZQCAP_ORVIK_INFO* info) {
    const ZQCAP_PCIE_DEVICE* entry = EntryAt(index);
    if (entry == nullptr || info == nullptr) return ZQ_RESULT_BAD_ARGUMENT;
    *info = entry->familyInfo;
    return ZQ_RESULT_OK;
}
