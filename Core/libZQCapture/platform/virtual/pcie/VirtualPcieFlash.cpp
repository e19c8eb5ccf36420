/*
 * Models the flash as a byte vector under a mutex, with a factory header at its start. Arguments
 * are checked before the lock is taken, so a refused call changes nothing.
 */
#include "VirtualPcieFlash.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zq::virt {

VirtualPcieFlash::VirtualPcieFlash(uint32_t boardIndex) : bytes_(kSize, 0xFF) {
    // Factory image header: magic, version, board index.
    const uint8_t magic[4] = {'Z', 'Q', 'F', 'W'};
    std::memcpy(bytes_.data(), magic, sizeof magic);
    std::memcpy(bytes_.data() + 4, &kFirmwareVersion, sizeof kFirmwareVersion);
    std::memcpy(bytes_.data() + 8, &boardIndex, sizeof boardIndex);
    // Bytes 12 to 63 are zeroed; from 64 on the 0xFF fill stays, so that area can be written
    // without an erase.
    std::fill(bytes_.begin() + 12, bytes_.begin() + kImageSize, 0);
}

FirmwareStorageRecord VirtualPcieFlash::Describe() const {
    return FirmwareStorageRecord{kSize, kSectorSize, kPageSize, 0, kImageSize, kFirmwareVersion, 1};
}

int VirtualPcieFlash::Erase(uint32_t address, uint32_t size) {
    if (size == 0 || address % kSectorSize != 0 || size % kSectorSize != 0 || !InRange(address, size))
        return EINVAL;
    std::lock_guard lock(mutex_);
    std::fill_n(bytes_.begin() + address, size, 0xFF);
    return 0;
}

int VirtualPcieFlash::Write(uint32_t address, const uint8_t* data, uint32_t size) {
    if (!InRange(address, size)) return EINVAL;
    if (size == 0) return 0;
    if (data == nullptr) return EFAULT;
    std::lock_guard lock(mutex_);
    // Writing 0xF0 over 0x3C leaves 0x30; a cleared bit returns only through Erase.
    for (uint32_t i = 0; i < size; ++i) bytes_[address + i] &= data[i];
    return 0;
}

int VirtualPcieFlash::Read(uint32_t address, uint8_t* data, uint32_t* size) {
    if (address >= kSize) return EINVAL;
    // Reading 64 bytes at 0xFFFF0 returns 16. The check above keeps the subtraction from wrapping.
    const uint32_t count = std::min(*size, kSize - address);
    if (count > 0 && data == nullptr) return EFAULT;
    std::lock_guard lock(mutex_);
    if (count > 0) std::memcpy(data, bytes_.data() + address, count);
    *size = count;
    return 0;
}

}  // namespace zq::virt
