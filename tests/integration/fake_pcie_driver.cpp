/*
 * Emulates driver nodes on a umockdev testbed and lets a test script their ioctl answers by node
 * name and control code. AddService creates a node, Answer or Reply registers what it returns, and
 * HandleIoctl records each call it can read before running the matching answer. Answers work on a
 * copy of the caller's block, from which the changed bytes are written back on success. The
 * answers and the call log are shared with umockdev's worker and guarded by one mutex.
 */
#include "fake_pcie_driver.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "ZQControlCodes.h"

namespace zq::testing {

// The signal handler receives a raw pointer to this, so a node must keep its address for as long
// as its handler is connected.
struct FakePcieDriver::Node {
    FakePcieDriver* driver;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
    gulong signal = 0;
    std::map<uint32_t, DriverAnswer> answers;
};

// Writes to the memory whose 64-bit address is stored in the payload at pointerOffset. It returns
// false when that field does not fit, so offset 8 works in a 16-byte payload but 9 does not, or
// when the address cannot be resolved. A call without a block has an empty payload and stops at
// the first check.
bool CallContext::WriteThrough(size_t pointerOffset, const void* bytes, size_t size) {
    if (pointerOffset + sizeof(uint64_t) > payload.size()) return false;
    GError* error = nullptr;
    UMockdevIoctlData* target = umockdev_ioctl_data_resolve(block_, pointerOffset, size, &error);
    if (target == nullptr) {
        g_clear_error(&error);
        return false;
    }
    umockdev_ioctl_data_update(target, 0, static_cast<guint8*>(const_cast<void*>(bytes)), static_cast<gint>(size));
    g_object_unref(target);
    return true;
}

FakePcieDriver::FakePcieDriver() : testbed_(umockdev_testbed_new()) {}

FakePcieDriver::~FakePcieDriver() {
    // umockdev's worker can still run a handler during tear-down: cut the
    // handlers off before the testbed and this object go away.
    for (auto& node : nodes_) g_signal_handler_disconnect(node->handler, node->signal);
    g_object_unref(testbed_);
    for (auto& node : nodes_) g_object_unref(node->handler);
}

bool FakePcieDriver::InMockEnvironment() const { return umockdev_in_mock_environment(); }

std::string FakePcieDriver::RealSysDir() const {
    gchar* dir = umockdev_testbed_get_sys_dir(testbed_);
    std::string text = dir;
    g_free(dir);
    return text;
}

bool FakePcieDriver::AddFromString(const std::string& record) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed_, record.c_str(), &error);
    g_clear_error(&error);
    return added;
}

// The parent is a path without the /sys prefix, as the record needs it; the returned path has the
// prefix added.
std::string FakePcieDriver::AddService(const std::string& parent, const char* className, const std::string& name,
                                       int minor) {
    auto node = std::make_unique<Node>();
    node->driver = this;
    node->devnode = NodeOf(name);
    node->handler = umockdev_ioctl_base_new();
    node->signal = g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(OnIoctl), node.get());
    // The handler goes on before the device appears, so no call is missed.
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node->devnode.c_str(), node->handler, &error)) g_clear_error(&error);
    nodes_.push_back(std::move(node));

    const std::string devicePath = parent + "/" + className + "/" + name;
    AddFromString("P: " + devicePath + "\nN: orvik/" + name + "\nE: SUBSYSTEM=" + className +
                  "\nE: DEVNAME=/dev/orvik/" + name + "\nA: dev=240:" + std::to_string(minor) + "\\n\n");
    return "/sys" + devicePath;
}

// The device shows up in sysfs without a node name or an ioctl handler, so there is nothing to
// open.
std::string FakePcieDriver::AddServiceWithoutNode(const std::string& parent, const char* className,
                                                  const std::string& name) {
    const std::string devicePath = parent + "/" + className + "/" + name;
    AddFromString("P: " + devicePath + "\nE: SUBSYSTEM=" + className + "\n");
    return "/sys" + devicePath;
}

// A name without a node is ignored, so AddService must come first. A second answer for the same
// code replaces the first.
void FakePcieDriver::Answer(const std::string& name, uint32_t code, DriverAnswer answer) {
    std::lock_guard lock(mutex_);
    for (auto& node : nodes_) {
        if (node->devnode == NodeOf(name)) node->answers[code] = std::move(answer);
    }
}

// Copies as much as fits: a 4-byte reply to a 16-byte block leaves the last 12 bytes as the caller
// sent them.
void FakePcieDriver::Reply(const std::string& name, uint32_t code, std::vector<uint8_t> reply) {
    Answer(name, code, [reply = std::move(reply)](CallContext& call) {
        std::copy_n(reply.begin(), std::min(reply.size(), call.payload.size()), call.payload.begin());
        return 0;
    });
}

std::vector<RecordedCall> FakePcieDriver::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

gboolean FakePcieDriver::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node) {
    auto* self = static_cast<Node*>(node);
    return self->driver->HandleIoctl(*self, client);
}

// Writes back only the byte runs the answer changed, so address fields that
// umockdev has resolved stay as they are.
static void UpdateChangedRuns(UMockdevIoctlData* block, const std::vector<uint8_t>& before,
                              std::vector<uint8_t>& after) {
    // Both vectors must have the same length. With 01 02 03 04 before and 01 09 08 04 after, a
    // single update writes two bytes at offset 1.
    size_t i = 0;
    while (i < after.size()) {
        if (after[i] == before[i]) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < after.size() && after[end] != before[end]) ++end;
        umockdev_ioctl_data_update(block, i, after.data() + i, static_cast<gint>(end - i));
        i = end;
    }
}

gboolean FakePcieDriver::HandleIoctl(Node& node, UMockdevIoctlClient* client) {
    // The request reaches the handler truncated to 32 bits; the size and the
    // direction are read with the protocol's rule, not with _IOC_SIZE/_IOC_DIR.
    const auto code = static_cast<uint32_t>(umockdev_ioctl_client_get_request(client));
    const auto decoded = pcie::DecodeControlCode(code);

    UMockdevIoctlData* block = nullptr;
    std::vector<uint8_t> payload;
    // A code with size 0 carries no block, so its argument is not read and the answer sees an
    // empty payload.
    if (decoded.size != 0) {
        GError* error = nullptr;
        block = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, decoded.size, &error);
        if (block == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        payload.assign(block->data, block->data + decoded.size);
    }
    // Kept apart from payload, which the answer may change: the log needs the original input, and
    // so does the comparison on write-back.
    const std::vector<uint8_t> input = payload;

    // Stays in place when no answer is registered for the code, as for a driver that does not know
    // the request.
    int status = ENOTTY;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({node.devnode, code, input});
        if (auto it = node.answers.find(code); it != node.answers.end()) {
            CallContext call(block, payload);
            status = it->second(call);
        }
    }
    // A failed call, or a code whose direction has no driver output, leaves the caller's block
    // untouched even if the answer changed its copy.
    if (status == 0 && block != nullptr && decoded.DriverWrites()) UpdateChangedRuns(block, input, payload);
    if (block != nullptr) g_object_unref(block);
    // An answer returns 0 or a positive errno value; ENOTTY, for example, reaches the caller as
    // result -1 with that errno.
    umockdev_ioctl_client_complete(client, status == 0 ? 0 : -1, status);
    return TRUE;
}

}  // namespace zq::testing
