/*
 * Simulates the driver side of the capture cards: a registry of services, connections opened on
 * them, and control calls routed to the event service or to a channel. A caller looks up a
 * service, opens its reference and makes calls on the connection until it closes it. One mutex
 * guards the tables but is let go before a call is carried out, so calls can run side by side.
 * Channel calls are counted per connection instead, and closing or unplugging waits for that count
 * to reach zero before the channel's and timers' resources are released.
 */
#include "VirtualDriverHost.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "PlatformFactories.h"
#include "VirtualPciePayload.h"
#include "ZQControlCodes.h"
#include "ZQDriverRequests.h"

namespace zq {
namespace {

using namespace zq::pcie;

bool IsDriverCode(uint32_t code) {
    return std::any_of(std::begin(kControlCodes), std::end(kControlCodes),
                       [code](const ControlCodeEntry& entry) { return entry.code == code; });
}

std::string ChannelServicePath(uint8_t board, int channel) {
    return "/sys/devices/virtual/zq-pcie/card" + std::to_string(board) + "/channel" + std::to_string(channel);
}

}  // namespace

VirtualDriverHost::VirtualDriverHost(int orvikCards, int sudraCards) {
    orvikCards = std::clamp(orvikCards, 0, kMaxCardsPerFamily);
    sudraCards = std::clamp(sudraCards, 0, kMaxCardsPerFamily);
    // The event service must stay first: channel n is found at services_[n + 1] elsewhere. Its
    // null card makes it present at all times, and its null channel is how Call tells it from the
    // others.
    services_.push_back(Service{kEventServicePath, pcie::kEventServiceClass, nullptr, nullptr});
    // Card numbers run on across the families: with 2 and 1 cards, 0 and 1 are Orvik and 2 is
    // Sudra.
    for (int i = 0; i < orvikCards + sudraCards; ++i) {
        const auto family = i < orvikCards ? virt::CardFamily::kOrvik : virt::CardFamily::kSudra;
        auto card = std::make_shared<virt::VirtualPcieCard>(static_cast<uint8_t>(i), family);
        for (int c = 0; c < card->channelCount; ++c) {
            auto channel = std::make_shared<virt::VirtualPcieChannel>(card, static_cast<uint8_t>(c),
                                                                      static_cast<uint32_t>(channels_.size()));
            channels_.push_back(channel);
            services_.push_back(Service{ChannelServicePath(card->index, c), pcie::kChannelServiceClass, channel, card});
        }
        cards_.push_back(std::move(card));
    }
}

VirtualDriverHost::~VirtualDriverHost() = default;

bool VirtualDriverHost::ServicePresent(const Service& service) const { return !service.card || service.card->present; }

// Call with mutex_ held. Each lookup gets a number of its own, even for the same service, and each
// has to be released.
DriverService VirtualDriverHost::NewReference(size_t service) {
    const DriverService reference = nextReference_++;
    references_[reference] = service;
    return reference;
}

// ---- registry ----------------------------------------------------------------

int VirtualDriverHost::GetMatchingServices(const char* className, std::vector<DriverService>* services) {
    if (className == nullptr || services == nullptr) return EINVAL;
    std::lock_guard lock(mutex_);
    // Finding no match is not an error: the list is then empty and the result 0.
    services->clear();
    for (size_t i = 0; i < services_.size(); ++i) {
        if (std::strcmp(services_[i].className, className) == 0 && ServicePresent(services_[i]))
            services->push_back(NewReference(i));
    }
    return 0;
}

int VirtualDriverHost::GetPath(DriverService service, char* path) {
    if (path == nullptr) return EINVAL;
    std::lock_guard lock(mutex_);
    auto it = references_.find(service);
    if (it == references_.end()) return ENOENT;
    const Service& entry = services_[it->second];
    if (!ServicePresent(entry)) return ENODEV;
    // The buffer must hold kDriverPathSize bytes. A longer path is cut to leave room for the
    // terminator.
    const size_t length = std::min(entry.path.size(), kDriverPathSize - 1);
    std::memcpy(path, entry.path.data(), length);
    path[length] = '\0';
    return 0;
}

DriverService VirtualDriverHost::ServiceFromPath(const char* path) {
    if (path == nullptr) return 0;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < services_.size(); ++i) {
        if (services_[i].path == path && ServicePresent(services_[i])) return NewReference(i);
    }
    return 0;
}

// Connections opened through the reference live on, as they store the service index themselves. An
// unknown reference is ignored.
void VirtualDriverHost::Release(DriverService service) {
    std::lock_guard lock(mutex_);
    references_.erase(service);
}

// ---- connections ---------------------------------------------------------------

int VirtualDriverHost::Open(DriverService service, DriverConnection* connection) {
    if (connection == nullptr) return EINVAL;
    std::lock_guard lock(mutex_);
    auto it = references_.find(service);
    if (it == references_.end()) return ENOENT;
    const Service& entry = services_[it->second];
    if (!ServicePresent(entry)) return ENODEV;
    // Remembered so that a connection from before a re-plug stays dead although the card is back.
    const uint32_t generation = entry.card ? entry.card->generation.load() : 0;
    *connection = nextConnection_++;
    connections_[*connection] = Connection{it->second, generation};
    return 0;
}

// Marks the connection as closing, which turns new calls away with EBADF, then waits for the
// running ones. The entry stays in the table meanwhile because EndChannelCall counts down in it. A
// second Close during the wait returns at once. A call hook must not close the channel connection
// it was called for: that call is still counted, so the wait would not end.
void VirtualDriverHost::Close(DriverConnection connection) {
    std::shared_ptr<virt::VirtualPcieChannel> channel;
    {
        std::unique_lock lock(mutex_);
        auto it = connections_.find(connection);
        if (it == connections_.end() || it->second.closing) return;
        channel = services_[it->second.service].channel;
        it->second.closing = true;
        DrainCalls(lock, connection);
        connections_.erase(connection);
    }
    if (!channel) return;
    // No call of this connection can reach the channel any more, and mutex_ is free again.
    channel->ReleaseConnection(connection);
    timers_.ReleaseOwner(connection);
}

// Decides whether a call may go ahead and, for a channel, counts it as in flight under the same
// lock, so no close or unplug can slip in between. Every success on a channel must be paired with
// one EndChannelCall.
int VirtualDriverHost::ResolveConnection(DriverConnection connection, uint32_t code, size_t* service) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    if (connection == 0 || it == connections_.end() || it->second.closing) return EBADF;
    const Service& entry = services_[it->second.service];
    if (entry.card && (!entry.card->present || entry.card->generation != it->second.generation)) return ENODEV;
    // Checked before the one-time failure, which therefore stays armed while the channel is
    // failing.
    if (const auto failing = failingServices_.find(it->second.service); failing != failingServices_.end()) {
        return failing->second;
    }
    // Code 0 matches any call. With another code set, calls with different codes pass and leave
    // the failure waiting for its own.
    if (failure_ && (failure_->code == 0 || failure_->code == code)) {
        const int status = failure_->status;
        failure_.reset();
        return status;
    }
    *service = it->second.service;
    // Event calls are not counted, so closing an event connection does not wait for a wait in
    // progress on it.
    if (entry.channel) ++it->second.inFlight;
    return 0;
}

void VirtualDriverHost::EndChannelCall(DriverConnection connection) {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);  // kept while its calls are in flight
    // Wakes all, since several drains may be waiting here, each for its own connection.
    if (it != connections_.end() && --it->second.inFlight == 0) callEnded_.notify_all();
}

// Waiting lets go of mutex_, so the table may change; the entry is looked up again each time. One
// that has vanished counts as drained, as Close may remove it while UnplugCard waits.
void VirtualDriverHost::DrainCalls(std::unique_lock<std::mutex>& lock, DriverConnection connection) {
    callEnded_.wait(lock, [&] {
        auto it = connections_.find(connection);
        return it == connections_.end() || it->second.inFlight == 0;
    });
}

// ---- calls -------------------------------------------------------------------------

int VirtualDriverHost::Call(DriverConnection connection, uint32_t code, void* payload, size_t size) {
    size_t serviceIndex = 0;
    if (const int status = ResolveConnection(connection, code, &serviceIndex); status != 0) return status;
    // Usable without mutex_: the list of services is filled in the constructor and not changed by
    // calls, closing or unplugging.
    const Service& service = services_[serviceIndex];
    const bool eventService = service.channel == nullptr;
    // Gives the in-flight count back on every way out below, the early error returns included.
    struct CallEnd {
        VirtualDriverHost* host;
        DriverConnection connection;
        ~CallEnd() {
            if (host) host->EndChannelCall(connection);
        }
    } end{eventService ? nullptr : this, connection};
    std::function<void(DriverConnection, uint32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without mutex_ and may use the host itself. It sees calls before
        // their code and size are checked, but not those refused above.
        hook = callHook_;
    }
    if (hook) hook(connection, code);

    if (!IsDriverCode(code)) return ENOTTY;
    const DecodedControlCode decoded = DecodeControlCode(code);
    if (size != decoded.size) return EINVAL;
    if (size > 0 && payload == nullptr) return EFAULT;
    // Event codes work on the event service alone, and all others on channels alone.
    if ((decoded.group == 'E') != eventService) return ENOTTY;

    // The handler works on a copy, so a failed call leaves the caller's payload as it was.
    std::vector<uint8_t> copy(size);
    if (size > 0) std::memcpy(copy.data(), payload, size);
    const int status = eventService
                           ? HandleEventCall(code, copy)
                           : service.channel->Handle({connection, events_, timers_}, code, copy);
    if (status == 0 && decoded.DriverWrites() && size > 0) std::memcpy(payload, copy.data(), size);
    return status;
}

int VirtualDriverHost::HandleEventCall(uint32_t code, std::span<uint8_t> payload) {
    using virt::Load;
    switch (code) {
        case kCodeCreateEvent: {
            uint64_t event = 0;
            const int status = events_.Create(&event);
            if (status == 0) virt::Store(payload, event);
            return status;
        }
        case kCodeCloseEvent: return events_.Close(Load<uint64_t>(payload));
        case kCodeSetEvent: return events_.Set(Load<uint64_t>(payload));
        case kCodeClearEvent: return events_.Clear(Load<uint64_t>(payload));
        case kCodeIsSetEvent: return events_.IsSet(Load<uint64_t>(payload));
        case kCodeTryWaitEvent: return events_.TryWait(Load<uint64_t>(payload));
        case kCodeWaitEvent: {
            const auto request = Load<EventWaitRequest>(payload);
            return events_.Wait(request.event, request.waitTime);
        }
        case kCodeMultiWaitEvent: {
            const auto request = Load<EventMultiWaitRequest>(payload);
            // Checked before count sizes the allocation below.
            if (request.count < 1 || request.count > virt::VirtualPcieEvents::kMaxMultiWait) return EINVAL;
            if (request.eventsAddress == 0) return EFAULT;
            std::vector<uint64_t> handles(static_cast<size_t>(request.count));
            // The request carries only the address of the handle array, which Call's copy of the
            // payload does not cover. The handles are taken over before the wait starts.
            std::memcpy(handles.data(), virt::UserBytes(request.eventsAddress), handles.size() * sizeof(uint64_t));
            return events_.MultiWait(handles, request.waitTime);
        }
        default: return ENOTTY;
    }
}

// ---- control of the simulated hardware -------------------------------------------

std::string VirtualDriverHost::ChannelPath(size_t channel) const {
    // The path is given for an unplugged card too.
    return channel < channels_.size() ? services_[channel + 1].path : std::string();
}

int VirtualDriverHost::SetInputSignal(size_t channel, uint32_t videoSource, const virt::VirtualSignal& signal) {
    if (channel >= channels_.size()) return EINVAL;
    return channels_[channel]->SetInputSignal(videoSource, signal, events_);
}

// Bars new calls first, then waits for the running ones, then releases what the connections held.
// The connections stay in the table and answer ENODEV until they are closed. Like Close, it must
// not be called from the hook of a channel call on this card.
void VirtualDriverHost::UnplugCard(size_t card) {
    if (card >= cards_.size()) return;
    std::vector<std::pair<DriverConnection, std::shared_ptr<virt::VirtualPcieChannel>>> orphans;
    {
        std::unique_lock lock(mutex_);
        cards_[card]->present = false;  // new calls on its connections fail with ENODEV
        // Collected before draining, because the wait lets go of mutex_ and the table may change
        // under a running loop.
        for (const auto& [id, connection] : connections_) {
            const Service& service = services_[connection.service];
            if (service.card == cards_[card]) orphans.emplace_back(id, service.channel);
        }
        for (const auto& orphan : orphans) DrainCalls(lock, orphan.first);
    }
    for (const auto& [id, channel] : orphans) {
        channel->ReleaseConnection(id);
        timers_.ReleaseOwner(id);
    }
}

void VirtualDriverHost::ReplugCard(size_t card) {
    if (card >= cards_.size()) return;
    std::lock_guard lock(mutex_);
    if (cards_[card]->present) return;
    // Raised before the card shows as present, so nobody sees it back under its old generation. A
    // connection opened at generation 3 keeps getting ENODEV once the card is at 4.
    ++cards_[card]->generation;
    cards_[card]->present = true;
}

void VirtualDriverHost::FailNextCall(uint32_t code, int status) {
    std::lock_guard lock(mutex_);
    // Replaces a failure that no call has met yet.
    failure_ = InjectedFailure{code, status};
}

// Fails the calls on all connections of the channel until status 0 lifts it. The key is the
// service index, so channel 2 is stored under 3.
int VirtualDriverHost::FailChannelCalls(size_t channel, int status) {
    if (channel >= channels_.size()) return EINVAL;
    std::lock_guard lock(mutex_);
    if (status == 0) {
        failingServices_.erase(channel + 1);
    } else {
        failingServices_[channel + 1] = status;
    }
    return 0;
}

// An empty function removes the hook. A call that has already copied the old one may still run it
// after this returns.
void VirtualDriverHost::SetCallHook(std::function<void(DriverConnection, uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    callHook_ = std::move(hook);
}

void VirtualDriverHost::SetTemperature(size_t card, uint32_t tenthsCelsius) {
    if (card < cards_.size()) cards_[card]->temperature = tenthsCelsius;
}

std::vector<uint8_t> VirtualDriverHost::UploadedImage(size_t channel, uint64_t image) const {
    return channel < channels_.size() ? channels_[channel]->UploadedImage(image) : std::vector<uint8_t>{};
}

std::unique_ptr<DriverHost> MakeVirtualDriverHost(int orvikCards, int sudraCards) {
    return std::make_unique<VirtualDriverHost>(orvikCards, sudraCards);
}

}  // namespace zq
