// VirtualDriverHost: a simulated PCIe driver with cards, channels and events,
// behind the DriverHost interface.
//
// Registry: one event service of class "com_tervane_OrvikEvent" at
//   /sys/devices/virtual/zq-pcie/events
// and one channel service of class "com_tervane_OrvikDriver" per channel at
//   /sys/devices/virtual/zq-pcie/card<B>/channel<C>
// (B the board index over all cards, C the channel on the card). Orvik cards
// come first, then Sudra cards. Every lookup hands out a new reference.
//
// Calls: the code must be one of the driver's (else ENOTTY) and the size its
// payload size (else EINVAL); a null payload with a size is EFAULT; 'E' codes
// go to the event connection and 'X' codes to channel connections (the other
// way round is ENOTTY). Connection 0, unknown or closed connections are EBADF;
// connections to an unplugged card are ENODEV until closed, even after the
// card comes back.
//
// Close and unplugging release a channel connection's state only after its
// calls in flight have returned, so no handler records state for a
// connection already released; a connection being closed answers EBADF to
// new calls. Calls on the event connection are not counted: they can block
// for as long as an event wait lasts, and the event connection owns no
// state to release (events belong to the host), so its Close never waits. The handler works on a copy of the payload; a reply is
// copied back only for codes with the out bit and only on success.
//
// Event handles are valid on every connection. Event, timer and time
// semantics are in VirtualPcieEvents.h, VirtualPcieTimers.h and
// VirtualPcieClock.h; channel behaviour in VirtualPcieChannel.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DriverHost.h"
#include "VirtualPcieCard.h"
#include "VirtualPcieChannel.h"
#include "VirtualPcieEvents.h"
#include "VirtualPcieRecords.h"
#include "VirtualPcieSignal.h"
#include "VirtualPcieTimers.h"

namespace zq {

class VirtualDriverHost final : public DriverHost {
public:
    static constexpr int kMaxCardsPerFamily = 16;
    static constexpr const char* kEventServicePath = "/sys/devices/virtual/zq-pcie/events";

    // Counts outside 0 to 16 are clamped into it.
    VirtualDriverHost(int orvikCards, int sudraCards);
    ~VirtualDriverHost() override;

    int GetMatchingServices(const char* className, std::vector<DriverService>* services) override;
    int GetPath(DriverService service, char* path) override;
    DriverService ServiceFromPath(const char* path) override;
    void Release(DriverService service) override;
    int Open(DriverService service, DriverConnection* connection) override;
    void Close(DriverConnection connection) override;
    int Call(DriverConnection connection, uint32_t code, void* payload, size_t size) override;

    // ---- control of the simulated hardware (tests and demonstrations) ----
    size_t CardCount() const { return cards_.size(); }
    size_t ChannelCount() const { return channels_.size(); }
    // The card at `card` (Orvik cards first, as the services), null if none.
    std::shared_ptr<const virt::VirtualPcieCard> Card(size_t card) const {
        return card < cards_.size() ? cards_[card] : nullptr;
    }
    // The registry path of channel `channel` (service order), "" if none.
    std::string ChannelPath(size_t channel) const;
    // Puts `signal` on one video input of a channel; EINVAL for an unknown
    // channel or an input the channel does not have.
    int SetInputSignal(size_t channel, uint32_t videoSource, const virt::VirtualSignal& signal);
    // Removes a card from the bus: its services vanish and its connections
    // fail with ENODEV. Replugging brings the services back (state kept).
    void UnplugCard(size_t card);
    void ReplugCard(size_t card);
    // The next call with `code` (0: any code) on any connection fails with
    // `status` before it is looked at.
    void FailNextCall(uint32_t code, int status);
    // Every call on connections to `channel` (service order) fails with
    // `status` before it is looked at, until `status` 0 ends it: a channel
    // whose driver stopped answering. EINVAL for an unknown channel.
    int FailChannelCalls(size_t channel, int status);
    // Threads blocked in an event wait.
    int EventWaiters() { return events_.Waiters(); }
    // Runs on the calling thread once a call's connection has been resolved,
    // before the call is handled: lets a test hold a call in flight. Empty to
    // remove.
    void SetCallHook(std::function<void(DriverConnection, uint32_t code)> hook);
    void SetTemperature(size_t card, uint32_t tenthsCelsius);
    // The bytes last uploaded into an image slot of a channel.
    std::vector<uint8_t> UploadedImage(size_t channel, uint64_t image) const;

private:
    struct Service {
        std::string path;
        const char* className;
        std::shared_ptr<virt::VirtualPcieChannel> channel;  // null for the event service
        std::shared_ptr<virt::VirtualPcieCard> card;        // null for the event service
    };
    struct Connection {
        size_t service;
        uint32_t generation;  // of the card when opened
        int inFlight = 0;     // channel calls past ResolveConnection and not yet returned
        bool closing = false;
    };
    struct InjectedFailure {
        uint32_t code;
        int status;
    };

    bool ServicePresent(const Service& service) const;
    DriverService NewReference(size_t service);
    // Resolves a connection for a call; 0 or the status to fail with. On
    // success a channel connection's call is counted in flight until
    // EndChannelCall.
    int ResolveConnection(DriverConnection connection, uint32_t code, size_t* service);
    void EndChannelCall(DriverConnection connection);
    // Waits, with `lock` held on mutex_, until no channel call is in flight
    // on `connection`.
    void DrainCalls(std::unique_lock<std::mutex>& lock, DriverConnection connection);
    int HandleEventCall(uint32_t code, std::span<uint8_t> payload);

    // Destroyed in reverse: timers (their thread signals events) before events.
    virt::VirtualPcieEvents events_;
    virt::VirtualPcieTimers timers_{events_};
    std::vector<std::shared_ptr<virt::VirtualPcieCard>> cards_;
    std::vector<std::shared_ptr<virt::VirtualPcieChannel>> channels_;
    std::vector<Service> services_;  // the event service first

    mutable std::mutex mutex_;
    std::condition_variable callEnded_;
    std::map<DriverService, size_t> references_;
    std::map<DriverConnection, Connection> connections_;
    DriverService nextReference_ = 1;
    DriverConnection nextConnection_ = 1;
    std::optional<InjectedFailure> failure_;
    std::map<size_t, int> failingServices_;  // service index -> status
    std::function<void(DriverConnection, uint32_t)> callHook_;
};

}  // namespace zq
