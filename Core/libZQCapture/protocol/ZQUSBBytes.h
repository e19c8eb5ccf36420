// Little-endian fields of report payloads, shared by the USB backend and the
// simulated device; depends on nothing but the standard library.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace zq::usb {

template <std::integral T>
constexpr void PutLE(uint8_t* at, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

template <std::integral T>
constexpr T GetLE(const uint8_t* at) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
    return static_cast<T>(v);
}

inline void PutLE16(uint8_t* at, uint16_t v) { PutLE(at, v); }
inline void PutLE32(uint8_t* at, uint32_t v) { PutLE(at, v); }
inline uint16_t GetLE16(const uint8_t* at) { return GetLE<uint16_t>(at); }
inline uint32_t GetLE32(const uint8_t* at) { return GetLE<uint32_t>(at); }
inline uint64_t GetLE64(const uint8_t* at) { return GetLE<uint64_t>(at); }

}  // namespace zq::usb
