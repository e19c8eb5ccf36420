// The driver call convention and the process-wide channel list.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ZQDriverCalls.h"

ZQCAP_PCIE_DEVICE_LIST g_devices = {0, 0, nullptr};

int32_t zq_call_method(ZQ_DRIVER_CONNECTION connection, uint32_t code, void* buffer, uint32_t size) {
    const auto decoded = zq::pcie::DecodeControlCode(code);
    if (size != decoded.size) return EINVAL;
    auto& driver = zq::pcie::Driver();
    // Out and in-out codes: the driver reads the buffer and writes its reply
    // back into it. A null buffer goes on as null: the driver refuses it.
    if (decoded.DriverWrites() || buffer == nullptr || size == 0) return driver.Call(connection, code, buffer, size);
    // In-only codes: the driver gets a copy, so whatever it does with the
    // payload can never reach the caller's buffer.
    uint8_t copy[zq::pcie::kMaxPayloadSize];
    std::memcpy(copy, buffer, size);
    return driver.Call(connection, code, copy, size);
}

void zq_clear_devices() {
    g_devices.nCount = 0;
    std::free(g_devices.pDevices);
    g_devices.pDevices = nullptr;
    g_devices.nCapacity = 0;
}
