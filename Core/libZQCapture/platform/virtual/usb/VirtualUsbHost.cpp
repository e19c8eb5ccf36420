/*
 * Simulates a libusb-like USB host in memory, with devices that can be plugged, unplugged and made
 * to fail on request. A slot keeps a device's port and firmware for good, while each plugging
 * makes a fresh reference-counted record that lists, handles and queued events point to. Callers
 * hold opaque pointers that are looked up in the state's maps before use. Plugging and unplugging
 * queue events per context, and HandleEventsTimeoutCompleted later runs the matching callbacks on
 * its caller's thread. One mutex guards all of this state; it is released around hot-plug
 * callbacks and while the firmware answers a control transfer.
 */
#include "VirtualUsbHost.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PlatformFactories.h"
#include "ZQUSBBytes.h"

namespace zq {
namespace {

// Interfaces 0-8 carry video and audio, 9 the reports; each starts bound to
// its kernel driver.
constexpr int kInterfaceCount = 10;
constexpr int kMaxInterfaceNumber = 32;  // usbfs' limit on the number itself
// The low five bits of a request type name the recipient: 0xA1 & 0x1F gives 1, an interface, while
// 0x80 & 0x1F gives 0, the device.
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientInterface = 0x01;
constexpr uint8_t kFirstAddress = 2;  // 1 is the root hub
constexpr uint8_t kLastAddress = 127;
constexpr int kMaxDefaultDevices = 64;

struct HandleRecord;

// One enumeration of a device: replugging makes a new record, as the kernel
// makes a new device. Records are reference counted like libusb devices.
struct DeviceRecord {
    // One reference each for being plugged, for a place in a device list, for an open handle and
    // for an event waiting for delivery. The record is erased when the count reaches zero.
    int refs = 0;
    // Index into State::slots. It stays valid after unplugging because the slot remains.
    int slot = 0;
    UsbDeviceDescriptor descriptor;
    uint8_t bus = 0;
    uint8_t port = 0;
    uint8_t address = 0;
    std::shared_ptr<PellanFirmware> firmware;
    // Goes false on unplugging and stays so, since a replug makes another record. Old handles then
    // get kUsbErrorNoDevice.
    bool connected = true;
    std::array<bool, kInterfaceCount> kernelDriverBound{};
    // Owners are compared by address and not followed, so a closing handle must be removed from
    // here before it is freed.
    std::array<const HandleRecord*, kInterfaceCount> claimedBy{};
};

// An open handle owns one reference on its device, which Close gives back.
struct HandleRecord {
    DeviceRecord* device = nullptr;
};

struct Registration {
    int id = 0;
    int events = 0;
    int vendorId = kUsbHotplugMatchAny;
    int productId = kUsbHotplugMatchAny;
    int deviceClass = kUsbHotplugMatchAny;
    UsbHotplugCallback callback = nullptr;
    void* userData = nullptr;

    // The event bit and all three filters must agree. The class is compared with the firmware's
    // constant because the descriptor record carries no class here.
    bool Matches(const DeviceRecord& d, int event) const {
        auto accepts = [](int filter, int value) { return filter == kUsbHotplugMatchAny || filter == value; };
        return (events & event) != 0 && accepts(vendorId, d.descriptor.idVendor) &&
               accepts(productId, d.descriptor.idProduct) && accepts(deviceClass, PellanFirmware::kDeviceClass);
    }
};

struct PendingEvent {
    DeviceRecord* device = nullptr;
    int event = 0;
};

// Held by shared pointer, so a thread that waits or runs callbacks keeps its context alive while
// another thread calls Exit.
struct ContextRecord {
    std::vector<Registration> registrations;
    std::deque<PendingEvent> events;
    std::condition_variable wake;
    // Tells a thread that still holds the context to stop waiting and to stop calling back.
    bool exited = false;
    int nextRegistrationId = 1;
};

// A device the test or tool created; it keeps its port and firmware across
// unplug and replug.
struct Slot {
    // Holds the bus and port that Place settled on, not the zeros the caller may have passed.
    PellanDeviceConfig config;
    std::shared_ptr<PellanFirmware> firmware;
    // The current enumeration, or null while unplugged.
    DeviceRecord* present = nullptr;
    // Number of coming control transfers that fail with failError. It belongs to the slot, so it
    // survives a replug.
    int failCount = 0;
    int failError = kUsbErrorIo;
};

// The opaque types are just the records' addresses. Casting a caller's pointer proves nothing, so
// look it up in State before following it.
DeviceRecord* AsRecord(UsbDevice* device) { return reinterpret_cast<DeviceRecord*>(device); }
UsbDevice* AsDevice(DeviceRecord* record) { return reinterpret_cast<UsbDevice*>(record); }
HandleRecord* AsRecord(UsbDeviceHandle* handle) { return reinterpret_cast<HandleRecord*>(handle); }
ContextRecord* AsRecord(UsbContext* ctx) { return reinterpret_cast<ContextRecord*>(ctx); }
UsbContext* AsContext(ContextRecord* record) { return reinterpret_cast<UsbContext*>(record); }

// Longer waits are cut to this, so the deadline arithmetic cannot overflow.
constexpr long kMaxWaitUs = 3600L * 1000 * 1000;

// Allocation failure inside a host call becomes libusb's out-of-memory result.
template <typename Body>
int NoMemOnThrow(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kUsbErrorNoMem;
    }
}

// Accepts the match-any value or 0 to last, so a vendor filter of 0x10000 is refused instead of
// silently matching nothing.
bool InFilterRange(int value, int last) { return value == kUsbHotplugMatchAny || (value >= 0 && value <= last); }

}  // namespace

// The member functions take no lock themselves: the caller must hold the mutex.
struct VirtualUsbHost::State {
    mutable std::mutex mutex;
    std::vector<Slot> slots;
    // Keyed by the record's own address, so a caller's pointer can be checked without being
    // dereferenced.
    std::unordered_map<DeviceRecord*, std::unique_ptr<DeviceRecord>> devices;
    std::unordered_map<HandleRecord*, std::unique_ptr<HandleRecord>> handles;
    std::unordered_map<ContextRecord*, std::shared_ptr<ContextRecord>> contexts;
    // Arrays handed out by GetDeviceList and not yet freed.
    std::unordered_set<UsbDevice**> lists;
    // Per bus, the address to try next. The initial zero is below the first valid address, so
    // NextAddress turns it into 2.
    std::array<uint8_t, 256> nextAddress{};
    bool hotplugHeld = false;

    // ---- lookups: pointers from callers are checked before use ----

    DeviceRecord* FindDevice(UsbDevice* device) const {
        auto it = devices.find(AsRecord(device));
        return it == devices.end() ? nullptr : it->second.get();
    }
    HandleRecord* FindHandle(UsbDeviceHandle* handle) const {
        auto it = handles.find(AsRecord(handle));
        return it == handles.end() ? nullptr : it->second.get();
    }
    // Returns shared ownership because callers drop the lock during callbacks, when Exit may erase
    // the map entry.
    std::shared_ptr<ContextRecord> FindContext(UsbContext* ctx) const {
        auto it = contexts.find(AsRecord(ctx));
        return it == contexts.end() ? nullptr : it->second;
    }
    // Ids are slot indices. The pointer must not outlive the lock, since AddDevice may grow the
    // vector and move the slots.
    Slot* FindSlot(DeviceId id) {
        return id >= 0 && size_t(id) < slots.size() ? &slots[size_t(id)] : nullptr;
    }

    // May destroy the record, so the caller must not touch it afterwards unless it holds another
    // reference.
    void Unref(DeviceRecord* record) {
        if (--record->refs == 0) devices.erase(record);
    }

    // ---- placement ----

    bool PortTaken(uint8_t bus, uint8_t port) const {
        // Looks at every slot, plugged or not, so an unplugged device finds its port free when it
        // returns.
        return std::any_of(slots.begin(), slots.end(),
                           [&](const Slot& s) { return s.config.bus == bus && s.config.port == port; });
    }

    // Fills in a zero bus or port with the first free place and returns false if there is none.
    // Bus 0 with port 0 searches all buses, bus 3 with port 0 searches bus 3 alone, and a port
    // without a bus is refused.
    bool Place(PellanDeviceConfig& config) const {
        if (config.port > kPortsPerBus || (config.bus == 0 && config.port != 0)) return false;
        if (config.port != 0) return !PortTaken(config.bus, config.port);
        // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not
        // end.
        for (int bus = config.bus == 0 ? 1 : config.bus; bus <= (config.bus == 0 ? 255 : config.bus); ++bus) {
            for (int port = 1; port <= kPortsPerBus; ++port) {
                if (!PortTaken(uint8_t(bus), uint8_t(port))) {
                    config.bus = uint8_t(bus);
                    config.port = uint8_t(port);
                    return true;
                }
            }
        }
        return false;
    }

    // Counts plugged devices only, so an unplugged device's address can be given out again.
    bool AddressInUse(uint8_t bus, uint8_t address) const {
        return std::any_of(slots.begin(), slots.end(), [&](const Slot& s) {
            return s.present && s.present->bus == bus && s.present->address == address;
        });
    }

    // Like the kernel: the next address after the last one given on the bus.
    uint8_t NextAddress(uint8_t bus) {
        uint8_t& next = nextAddress[bus];
        // The range 2 to 127 gives 126 tries, enough to test each address once from any starting
        // point.
        for (int tries = kFirstAddress; tries <= kLastAddress; ++tries) {
            if (next < kFirstAddress || next > kLastAddress) next = kFirstAddress;
            // The counter moves on even when the candidate is in use. A lone device that had
            // address 2 therefore comes back as 3, and after 127 the search wraps to 2.
            const uint8_t candidate = next++;
            if (!AddressInUse(bus, candidate)) return candidate;
        }
        // Zero is outside the range given to devices, so it can mean that the bus is full.
        return 0;
    }

    // ---- plugging ----

    bool Connect(DeviceId id) {
        // Expects a valid id whose slot has nothing plugged in. Taking the address first means a
        // full bus fails before any record exists.
        Slot& slot = slots[size_t(id)];
        const uint8_t address = NextAddress(slot.config.bus);
        if (address == 0) return false;
        auto record = std::make_unique<DeviceRecord>();
        record->slot = id;
        record->descriptor = {slot.config.vendorId, slot.config.productId, PellanFirmware::kSerialStringIndex};
        record->bus = slot.config.bus;
        record->port = slot.config.port;
        record->address = address;
        // Shared with the slot, so device state carries over from one enumeration to the next.
        record->firmware = slot.firmware;
        record->kernelDriverBound.fill(true);
        record->refs = 1;  // held while plugged
        // Kept apart because the unique_ptr is empty once the map owns the record.
        DeviceRecord* raw = record.get();
        devices.emplace(raw, std::move(record));
        slot.present = raw;
        Announce(raw, kUsbHotplugArrived);
        return true;
    }

    // The slot must have a device present. Open handles stay valid for Close, but their claims are
    // gone and other calls report the missing device.
    void Disconnect(Slot& slot) {
        DeviceRecord* record = slot.present;
        slot.present = nullptr;
        record->connected = false;
        record->claimedBy.fill(nullptr);
        Announce(record, kUsbHotplugLeft);
        // Dropped last: Announce still uses the record, and if no event, list or handle refers to
        // it, this frees it.
        Unref(record);
    }

    // Contexts that registered for hot-plug queue the event; delivery decides
    // which callbacks match.
    void Announce(DeviceRecord* record, int event) {
        for (auto& [raw, ctx] : contexts) {
            // A context without registrations gets nothing queued, so a callback registered later
            // does not see this event.
            if (ctx->registrations.empty()) continue;
            // Each queued event holds a reference, so a callback can still read the descriptor of
            // a device that has left.
            ++record->refs;
            ctx->events.push_back({record, event});
            ctx->wake.notify_all();
        }
    }

    void DropEvents(ContextRecord& ctx) {
        for (const PendingEvent& e : ctx.events) Unref(e.device);
        ctx.events.clear();
    }

    // Uses up one pending fault and returns its error, or 0 when none is left. With a count of 2,
    // two transfers fail and the third goes through.
    int TakeFault(int slotIndex) {
        Slot& slot = slots[size_t(slotIndex)];
        if (slot.failCount == 0) return 0;
        --slot.failCount;
        return slot.failError;
    }

    // ---- interfaces ----

    // Shared checks of the interface calls: a live handle, a present device,
    // an interface number the device has.
    int CheckInterface(UsbDeviceHandle* handle, int interfaceNumber, HandleRecord** out) const {
        HandleRecord* h = FindHandle(handle);
        // The order of checks decides the error: on a connected device interface 9 passes, 10 is
        // not found and 32 is an invalid parameter. On an unplugged one 10 reports no device,
        // while 32 stays invalid.
        if (!h || interfaceNumber < 0 || interfaceNumber >= kMaxInterfaceNumber) return kUsbErrorInvalidParam;
        if (!h->device->connected) return kUsbErrorNoDevice;
        if (interfaceNumber >= kInterfaceCount) return kUsbErrorNotFound;
        *out = h;
        return kUsbSuccess;
    }

    // Claiming twice from the same handle succeeds. Another owner or a bound kernel driver gives
    // busy, so DetachKernelDriver has to come first.
    static int Claim(const HandleRecord& h, int interfaceNumber) {
        DeviceRecord& d = *h.device;
        const HandleRecord*& owner = d.claimedBy[size_t(interfaceNumber)];
        if (owner == &h) return kUsbSuccess;
        if (owner != nullptr || d.kernelDriverBound[size_t(interfaceNumber)]) return kUsbErrorBusy;
        owner = &h;
        return kUsbSuccess;
    }

    // Must run before the handle is freed; otherwise a new handle at the same address would
    // inherit its claims.
    void ReleaseAll(const HandleRecord& h) {
        for (auto& owner : h.device->claimedBy) {
            if (owner == &h) owner = nullptr;
        }
    }

    // ---- hot-plug delivery (called with the lock held; drops it around callbacks) ----

    void Deliver(std::unique_lock<std::mutex>& lock, const std::shared_ptr<ContextRecord>& ctx,
                 const PendingEvent& event) {
        // Copies the matches, because a callback may register another one and reallocate the
        // vector while the lock is dropped.
        std::vector<Registration> matching;
        for (const Registration& r : ctx->registrations) {
            if (r.Matches(*event.device, event.event)) matching.push_back(r);
        }
        for (const Registration& r : matching) {
            // A callback or another thread may have called Exit while the lock was free.
            if (ctx->exited) return;
            // The mutex is not recursive, so a callback that calls back into the host would
            // deadlock if it were still held.
            lock.unlock();
            const int keep = r.callback(AsContext(ctx.get()), AsDevice(event.device), event.event, r.userData);
            lock.lock();
            // A nonzero return ends the registration. It is found by id, as positions may have
            // shifted during the callback.
            if (keep != 0) Deregister(*ctx, r.id);
        }
    }

    static void Deregister(ContextRecord& ctx, int id) {
        std::erase_if(ctx.registrations, [id](const Registration& r) { return r.id == id; });
    }
};

// ---- control API ------------------------------------------------------------------

VirtualUsbHost::VirtualUsbHost() : state_(std::make_unique<State>()) {}

VirtualUsbHost::~VirtualUsbHost() {
    std::lock_guard lock(state_->mutex);
    for (auto& [raw, ctx] : state_->contexts) {
        ctx->exited = true;
        ctx->wake.notify_all();
    }
    // These arrays are raw allocations that callers did not return. The records need no such step,
    // since the maps own them.
    for (UsbDevice** list : state_->lists) delete[] list;
}

// Index 0 gives product 16 and serial PL10100000001; index 20 gives 16 + 3 = 19 and PL13100000021.
// Product ids repeat after 17 devices, but the number in the serial goes on. The clamp keeps that
// number at nine digits, at most 199999999, so the serial has 13 characters and fits the
// firmware's limit of 15.
PellanDeviceConfig VirtualUsbHost::DefaultConfig(int index) {
    PellanDeviceConfig config;
    const int safeIndex = std::clamp(index, 0, 99999998);
    config.productId = uint16_t(16 + safeIndex % 17);
    char serial[32];
    std::snprintf(serial, sizeof(serial), "PL%02X%09d", unsigned(config.productId), 100000001 + safeIndex);
    config.serial = serial;
    return config;
}

VirtualUsbHost::DeviceId VirtualUsbHost::AddDevice(const PellanDeviceConfig& config) try {
    std::lock_guard lock(state_->mutex);
    PellanDeviceConfig placed = config;
    // Works on the copy, so the slot stores the place actually assigned.
    if (!state_->Place(placed)) return -1;
    const auto id = DeviceId(state_->slots.size());
    PellanIdentity identity{placed.vendorId, placed.productId, placed.serial, placed.productName};
    state_->slots.push_back({placed, std::make_shared<PellanFirmware>(std::move(identity))});
    if (!state_->Connect(id)) {
        // Takes the slot back so that the failed device does not keep its port or use up an id.
        state_->slots.pop_back();
        return -1;
    }
    return id;
} catch (const std::bad_alloc&) {
    return -1;
}

bool VirtualUsbHost::Unplug(DeviceId id) try {
    std::lock_guard lock(state_->mutex);
    Slot* slot = state_->FindSlot(id);
    if (!slot || !slot->present) return false;
    state_->Disconnect(*slot);
    return true;
} catch (const std::bad_alloc&) {
    return false;  // some contexts miss the departure event
}

bool VirtualUsbHost::Plug(DeviceId id) try {
    std::lock_guard lock(state_->mutex);
    Slot* slot = state_->FindSlot(id);
    if (!slot || slot->present) return false;
    // The firmware object outlives the unplugging, so its volatile state has to be cleared here,
    // before the new record makes it reachable again.
    slot->firmware->PowerCycle();
    return state_->Connect(id);
} catch (const std::bad_alloc&) {
    return false;
}

int VirtualUsbHost::PluggedDeviceCount() const {
    std::lock_guard lock(state_->mutex);
    return int(std::count_if(state_->slots.begin(), state_->slots.end(),
                             [](const Slot& s) { return s.present != nullptr; }));
}

std::vector<VirtualUsbHost::PluggedDevice> VirtualUsbHost::PluggedDevices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<PluggedDevice> plugged;
    for (size_t i = 0; i < state_->slots.size(); ++i) {
        const Slot& s = state_->slots[i];
        if (!s.present) continue;
        const PellanIdentity& identity = s.firmware->Identity();
        plugged.push_back({DeviceId(i), s.present->descriptor.idVendor, s.present->descriptor.idProduct,
                           identity.serial, identity.productName, s.present->bus, s.present->port,
                           s.present->address});
    }
    return plugged;
}

// Empty both for an unknown id and for a device that is unplugged.
std::optional<uint8_t> VirtualUsbHost::PluggedAddress(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    const Slot* slot = id >= 0 && size_t(id) < state_->slots.size() ? &state_->slots[size_t(id)] : nullptr;
    if (!slot || !slot->present) return std::nullopt;
    return slot->present->address;
}

// Works while the device is unplugged too, since the slot keeps the firmware. Null means an
// unknown id.
std::shared_ptr<PellanFirmware> VirtualUsbHost::Firmware(DeviceId id) const {
    std::lock_guard lock(state_->mutex);
    const Slot* slot = id >= 0 && size_t(id) < state_->slots.size() ? &state_->slots[size_t(id)] : nullptr;
    return slot ? slot->firmware : nullptr;
}

void VirtualUsbHost::HoldHotplugEvents(bool held) {
    std::lock_guard lock(state_->mutex);
    state_->hotplugHeld = held;
    // Events keep queuing while held, so releasing must wake the waiting threads to look again.
    // When holding starts, the wake-up just makes them recheck their condition.
    for (auto& [raw, ctx] : state_->contexts) ctx->wake.notify_all();
}

void VirtualUsbHost::FailNextTransfers(DeviceId id, int count, UsbError error) {
    std::lock_guard lock(state_->mutex);
    Slot* slot = state_->FindSlot(id);
    // TakeFault returns 0 for no fault, so only negative errors are accepted.
    if (!slot || error >= 0) return;
    // Replaces any earlier count instead of adding to it; zero or a negative count cancels pending
    // faults.
    slot->failCount = std::max(count, 0);
    slot->failError = error;
}

// ---- contexts and lists -------------------------------------------------------------

int VirtualUsbHost::Init(UsbContext** ctx) {
    return NoMemOnThrow([&]() -> int {
        if (!ctx) return kUsbErrorInvalidParam;
        auto record = std::make_shared<ContextRecord>();
        std::lock_guard lock(state_->mutex);
        *ctx = AsContext(record.get());
        // std::move is only a cast, so get() still reads the pointer before the map takes
        // ownership, whichever argument is evaluated first.
        state_->contexts.emplace(record.get(), std::move(record));
        return kUsbSuccess;
    });
}

void VirtualUsbHost::Exit(UsbContext* ctx) {
    std::lock_guard lock(state_->mutex);
    auto record = state_->FindContext(ctx);
    if (!record) return;
    record->exited = true;
    record->registrations.clear();
    // Returns the references held by undelivered events. A batch already taken by a delivering
    // thread is released by that thread.
    state_->DropEvents(*record);
    record->wake.notify_all();
    state_->contexts.erase(record.get());
}

ssize_t VirtualUsbHost::GetDeviceList(UsbContext* ctx, UsbDevice*** list) {
    return NoMemOnThrow([&]() -> int {
        std::lock_guard lock(state_->mutex);
        if (!list || !state_->FindContext(ctx)) return kUsbErrorInvalidParam;
        // The extra element stays null and ends the list, which is how FreeDeviceList finds the
        // end.
        auto array = std::make_unique<UsbDevice*[]>(state_->slots.size() + 1);
        size_t count = 0;
        for (const Slot& s : state_->slots) {
            if (s.present) array[count++] = AsDevice(s.present);
        }
        // Done before any reference is taken: if the insertion throws, the array is freed and no
        // count has changed.
        state_->lists.insert(array.get());
        for (size_t i = 0; i < count; ++i) ++AsRecord(array[i])->refs;
        *list = array.release();
        return int(count);
    });
}

// Without unrefDevices the list's references stay, as with libusb; such
// devices live until the host goes.
void VirtualUsbHost::FreeDeviceList(UsbDevice** list, int unrefDevices) {
    std::lock_guard lock(state_->mutex);
    // An unknown, null or already freed list is not in the set and is ignored.
    if (!state_->lists.erase(list)) return;
    if (unrefDevices) {
        for (UsbDevice** d = list; *d; ++d) state_->Unref(AsRecord(*d));
    }
    delete[] list;
}

int VirtualUsbHost::GetDeviceDescriptor(UsbDevice* device, UsbDeviceDescriptor* descriptor) {
    std::lock_guard lock(state_->mutex);
    const DeviceRecord* d = state_->FindDevice(device);
    if (!d || !descriptor) return kUsbErrorInvalidParam;
    *descriptor = d->descriptor;
    return kUsbSuccess;
}

uint8_t VirtualUsbHost::GetBusNumber(UsbDevice* device) {
    std::lock_guard lock(state_->mutex);
    const DeviceRecord* d = state_->FindDevice(device);
    return d ? d->bus : 0;
}

uint8_t VirtualUsbHost::GetPortNumber(UsbDevice* device) {
    std::lock_guard lock(state_->mutex);
    const DeviceRecord* d = state_->FindDevice(device);
    return d ? d->port : 0;
}

uint8_t VirtualUsbHost::GetDeviceAddress(UsbDevice* device) {
    std::lock_guard lock(state_->mutex);
    const DeviceRecord* d = state_->FindDevice(device);
    return d ? d->address : 0;
}

// ---- handles ------------------------------------------------------------------------

int VirtualUsbHost::Open(UsbDevice* device, UsbDeviceHandle** handle) {
    return NoMemOnThrow([&]() -> int {
        std::lock_guard lock(state_->mutex);
        DeviceRecord* d = state_->FindDevice(device);
        if (!d || !handle) return kUsbErrorInvalidParam;
        // A list or an event can keep a record findable after unplugging, but it can no longer be
        // opened.
        if (!d->connected) return kUsbErrorNoDevice;
        auto record = std::make_unique<HandleRecord>();
        record->device = d;
        *handle = reinterpret_cast<UsbDeviceHandle*>(record.get());
        state_->handles.emplace(record.get(), std::move(record));
        // Counted after the insertion, so a failed allocation leaves the device's count as it was.
        ++d->refs;
        return kUsbSuccess;
    });
}

void VirtualUsbHost::Close(UsbDeviceHandle* handle) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = state_->FindHandle(handle);
    if (!h) return;
    // Read before the handle is erased. The reference goes last, because it may free the device
    // that ReleaseAll still needs.
    DeviceRecord* d = h->device;
    state_->ReleaseAll(*h);
    state_->handles.erase(h);
    state_->Unref(d);
}

// As libusb does it: the language table first, then the string in the first
// language, folded to ASCII with '?' for anything else.
int VirtualUsbHost::GetStringDescriptorAscii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                             int length) {
    // Index 0 is the language table, not a string, and the output needs room for at least the
    // terminator.
    if (index == 0 || !data || length <= 0) return kUsbErrorInvalidParam;
    constexpr uint16_t kStringDescriptor = uint16_t(kUsbDescriptorString << 8);
    std::array<unsigned char, 256> buffer{};
    // ControlTransfer takes the lock itself, so it must not be held here. Both requests count as
    // transfers, so one injected fault already fails the whole call.
    int r = ControlTransfer(handle, kUsbStandardDeviceIn, kUsbRequestGetDescriptor, kStringDescriptor, 0,
                            buffer.data(), 255, 1000);
    if (r < 0) return r;
    // Two header bytes and one 16-bit language id are the least that can be used.
    if (r < 4) return kUsbErrorIo;
    const uint16_t language = usb::GetLE16(buffer.data() + 2);
    r = ControlTransfer(handle, kUsbStandardDeviceIn, kUsbRequestGetDescriptor, uint16_t(kStringDescriptor | index),
                        language, buffer.data(), 255, 1000);
    if (r < 0) return r;
    // The buffer still holds the language table, so a length byte beyond what arrived would let
    // old bytes be read as text.
    if (r < 2 || buffer[1] != kUsbDescriptorString || buffer[0] > r) return kUsbErrorIo;
    int out = 0;
    // Steps through 16-bit units after the header: a length byte of 8 gives units at 2, 4 and 6.
    // With an output length of 3, two characters and the terminator fit.
    for (int i = 2; i + 1 < buffer[0] && out < length - 1; i += 2) {
        const bool ascii = buffer[size_t(i)] < 0x80 && buffer[size_t(i) + 1] == 0;
        data[out++] = ascii ? buffer[size_t(i)] : '?';
    }
    data[out] = 0;
    // The count leaves out the terminator.
    return out;
}

int VirtualUsbHost::KernelDriverActive(UsbDeviceHandle* handle, int interfaceNumber) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = nullptr;
    if (int r = state_->CheckInterface(handle, interfaceNumber, &h)) return r;
    return h->device->kernelDriverBound[size_t(interfaceNumber)] ? 1 : 0;
}

int VirtualUsbHost::DetachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = nullptr;
    if (int r = state_->CheckInterface(handle, interfaceNumber, &h)) return r;
    bool& bound = h->device->kernelDriverBound[size_t(interfaceNumber)];
    // Detaching a second time reports not found, so callers can tell it from a real detach.
    if (!bound) return kUsbErrorNotFound;
    bound = false;
    return kUsbSuccess;
}

int VirtualUsbHost::AttachKernelDriver(UsbDeviceHandle* handle, int interfaceNumber) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = nullptr;
    if (int r = state_->CheckInterface(handle, interfaceNumber, &h)) return r;
    DeviceRecord& d = *h->device;
    const auto i = size_t(interfaceNumber);
    // The caller's own claim blocks this as well, so ReleaseInterface must come before
    // reattaching.
    if (d.kernelDriverBound[i] || d.claimedBy[i] != nullptr) return kUsbErrorBusy;
    d.kernelDriverBound[i] = true;
    return kUsbSuccess;
}

int VirtualUsbHost::ClaimInterface(UsbDeviceHandle* handle, int interfaceNumber) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = nullptr;
    if (int r = state_->CheckInterface(handle, interfaceNumber, &h)) return r;
    return State::Claim(*h, interfaceNumber);
}

int VirtualUsbHost::ReleaseInterface(UsbDeviceHandle* handle, int interfaceNumber) {
    std::lock_guard lock(state_->mutex);
    HandleRecord* h = nullptr;
    if (int r = state_->CheckInterface(handle, interfaceNumber, &h)) return r;
    const HandleRecord*& owner = h->device->claimedBy[size_t(interfaceNumber)];
    // An interface held by another handle gets the same answer as an unclaimed one. Releasing does
    // not bind the kernel driver again.
    if (owner != h) return kUsbErrorNotFound;
    owner = nullptr;
    return kUsbSuccess;
}

// The firmware answers at once, so the timeout never expires; a request to an
// interface the device lacks reaches nobody and stalls.
int VirtualUsbHost::ControlTransfer(UsbDeviceHandle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                                    uint16_t index, unsigned char* data, uint16_t length, unsigned int timeoutMs) {
    // Shared ownership keeps the firmware alive for the call below, after the lock is gone.
    std::shared_ptr<PellanFirmware> firmware;
    {
        std::lock_guard lock(state_->mutex);
        HandleRecord* h = state_->FindHandle(handle);
        if (!h || (length > 0 && !data)) return kUsbErrorInvalidParam;
        if (!h->device->connected) return kUsbErrorNoDevice;
        // Taken before the recipient is examined, so a request that would have stalled still uses
        // up a fault. Requests with bad parameters or to an unplugged device do not.
        if (int fault = state_->TakeFault(h->device->slot)) return fault;
        if ((requestType & kRecipientMask) == kRecipientInterface) {
            // For interface requests the low byte of the index is the interface number; 0x0109
            // means interface 9.
            const int interfaceNumber = index & 0xFF;
            if (interfaceNumber >= kInterfaceCount) return kUsbErrorPipe;
            // Claims the interface implicitly and leaves it claimed after the transfer. It fails
            // with busy while the kernel driver is bound or another handle owns the interface.
            if (int r = State::Claim(*h, interfaceNumber)) return r;
        }
        firmware = h->device->firmware;
    }
    // Runs without the host's lock; the firmware guards its state with its own mutex.
    return firmware->HandleControl({requestType, request, value, index}, std::span<uint8_t>(data, length));
}

// ---- hot-plug ---------------------------------------------------------------------

int VirtualUsbHost::HotplugRegisterCallback(UsbContext* ctx, int events, int flags, int vendorId, int productId,
                                            int deviceClass, UsbHotplugCallback callback, void* userData) {
    return NoMemOnThrow([&]() -> int {
        std::unique_lock lock(state_->mutex);
        auto context = state_->FindContext(ctx);
        const int allEvents = kUsbHotplugArrived | kUsbHotplugLeft;
        // Needs at least one known event bit and no unknown ones, and refuses unknown flags.
        if (!context || !callback || events <= 0 || (events & ~allEvents) != 0 || (flags & ~kHotplugEnumerate) != 0 ||
            !InFilterRange(vendorId, 0xFFFF) || !InFilterRange(productId, 0xFFFF) || !InFilterRange(deviceClass, 0xFF)) {
            return kUsbErrorInvalidParam;
        }
        const Registration registration{context->nextRegistrationId++, events, vendorId, productId, deviceClass,
                                        callback, userData};
        // Registered before the present devices are reported, so one plugged in during those
        // callbacks is queued as an event and not lost.
        context->registrations.push_back(registration);
        if ((flags & kHotplugEnumerate) == 0) return kUsbSuccess;

        // Devices already present arrive now, on the caller's thread.
        std::vector<PendingEvent> present;
        // Takes a referenced snapshot, because slots may change and devices may leave while the
        // callback runs unlocked.
        for (const Slot& s : state_->slots) {
            if (s.present && registration.Matches(*s.present, kUsbHotplugArrived)) {
                ++s.present->refs;
                present.push_back({s.present, kUsbHotplugArrived});
            }
        }
        bool keep = true;
        for (const PendingEvent& e : present) {
            // After a refusal or an exit the loop goes on without calling back, because the
            // remaining references must still be returned.
            if (keep && !context->exited) {
                lock.unlock();
                keep = callback(ctx, AsDevice(e.device), e.event, userData) == 0;
                lock.lock();
                if (!keep) State::Deregister(*context, registration.id);
            }
            state_->Unref(e.device);
        }
        return kUsbSuccess;
    });
}

int VirtualUsbHost::HandleEventsTimeoutCompleted(UsbContext* ctx, long timeoutUs, int* completed) {
    return NoMemOnThrow([&]() -> int {
        std::unique_lock lock(state_->mutex);
        auto context = state_->FindContext(ctx);
        if (!context || timeoutUs < 0) return kUsbErrorInvalidParam;
        // The flag is read once, before waiting, so setting it later does not wake this call.
        if (completed && *completed) return kUsbSuccess;
        // Ends on a deliverable event, on Exit or at the timeout; a timeout of 0 just polls.
        context->wake.wait_for(lock, std::chrono::microseconds(std::min(timeoutUs, kMaxWaitUs)),
                               [&] { return (!state_->hotplugHeld && !context->events.empty()) || context->exited; });
        // Leaves the events queued for a call made after the hold ends.
        if (state_->hotplugHeld) return kUsbSuccess;
        std::deque<PendingEvent> batch;
        // Takes the whole queue at once, so events that arrive during callbacks wait for the next
        // call. After a plain timeout the batch is empty and the result is still success.
        batch.swap(context->events);
        for (const PendingEvent& event : batch) {
            state_->Deliver(lock, context, event);
            // Done even when Deliver stopped early, since each event in the batch owns a
            // reference.
            state_->Unref(event.device);
        }
        return kUsbSuccess;
    });
}

// ---- factory ----------------------------------------------------------------------

std::unique_ptr<UsbHost> MakeVirtualUsbHost(int pellanDevices) {
    auto host = std::make_unique<VirtualUsbHost>();
    // A negative count gives a host without devices, and more than 64 are cut to 64.
    const int count = std::clamp(pellanDevices, 0, kMaxDefaultDevices);
    for (int i = 0; i < count; ++i) host->AddDevice(VirtualUsbHost::DefaultConfig(i));
    return host;
}

}  // namespace zq
