// A PCIe driver emulated at the kernel interface: class entries under a fake
// /sys (nested /sys/devices/pci0000:00/... paths), their device nodes, and an
// ioctl handler per node that records each call and answers it from a table.
// Runs only under umockdev-wrapper.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zq::testing {

constexpr const char* kChannelClass = "com_tervane_OrvikDriver";
constexpr const char* kEventClass = "com_tervane_OrvikEvent";

struct RecordedCall {
    std::string devnode;
    uint32_t code;
    std::vector<uint8_t> input;  // the payload as the driver received it
};

// What an answer sees of one call. `payload` is written back to the caller
// only for codes with the out bit, as a driver would.
class CallContext {
public:
    CallContext(UMockdevIoctlData* block, std::vector<uint8_t>& bytes) : payload(bytes), block_(block) {}

    std::vector<uint8_t>& payload;

    // Writes `size` bytes to the caller memory whose address the payload
    // holds at `pointerOffset` (arrays, EDID bytes). False if unreachable.
    bool WriteThrough(size_t pointerOffset, const void* bytes, size_t size);

private:
    UMockdevIoctlData* block_;
};

// Returns 0 for success or the errno the caller's ioctl fails with.
using DriverAnswer = std::function<int(CallContext&)>;

class FakePcieDriver {
public:
    FakePcieDriver();
    ~FakePcieDriver();
    FakePcieDriver(const FakePcieDriver&) = delete;
    FakePcieDriver& operator=(const FakePcieDriver&) = delete;

    // False outside umockdev-wrapper.
    bool InMockEnvironment() const;

    // Adds a service of `className` named `name` below the sysfs directory
    // `parent` (for example "/devices/pci0000:00/0000:00:1c.0/0000:03:00.0"),
    // with node /dev/orvik/<name>. Returns the canonical /sys path.
    std::string AddService(const std::string& parent, const char* className, const std::string& name, int minor);
    // The same without DEVNAME in its uevent and without a node.
    std::string AddServiceWithoutNode(const std::string& parent, const char* className, const std::string& name);

    // The real directory that stands for /sys, for changes no record can make.
    std::string RealSysDir() const;

    static std::string NodeOf(const std::string& name) { return "/dev/orvik/" + name; }

    // Answers `code` on the node of `name`; unanswered codes fail with ENOTTY.
    void Answer(const std::string& name, uint32_t code, DriverAnswer answer);
    // Answers an out code with fixed reply bytes.
    void Reply(const std::string& name, uint32_t code, std::vector<uint8_t> reply);

    std::vector<RecordedCall> Calls() const;

private:
    struct Node;
    static gboolean OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer node);
    gboolean HandleIoctl(Node& node, UMockdevIoctlClient* client);
    bool AddFromString(const std::string& record);

    UMockdevTestbed* testbed_;
    std::vector<std::unique_ptr<Node>> nodes_;
    mutable std::mutex mutex_;  // the handlers run on umockdev's worker thread
    std::vector<RecordedCall> calls_;
};

}  // namespace zq::testing
