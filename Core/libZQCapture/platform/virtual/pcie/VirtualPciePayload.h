// Reading and writing packed payload records, and reaching the caller's
// memory at the addresses payloads carry. The host has already checked that
// a payload has its code's size; the bounds checks here keep a mismatch from
// ever reading or writing past it.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace zq::virt {

template <typename T>
T Load(std::span<const uint8_t> payload) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (payload.size() >= sizeof(T)) std::memcpy(&value, payload.data(), sizeof(T));
    return value;
}

template <typename T>
void Store(std::span<uint8_t> payload, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (payload.size() >= sizeof(T)) std::memcpy(payload.data(), &value, sizeof(T));
}

// The caller's memory at a payload address (the caller shares our address space).
inline uint8_t* UserBytes(uint64_t address) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace zq::virt
