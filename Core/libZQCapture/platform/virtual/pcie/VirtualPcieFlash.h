// A card's firmware flash: 1 MiB in 4 KiB sectors. Erasing works on whole
// sectors and sets their bytes to 0xFF; writing only clears bits (new = old
// AND data), as NOR flash does, so rewriting without an erase shows. Reads
// stop at the end of the storage and report how many bytes they returned.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "VirtualPcieRecords.h"

namespace zq::virt {

class VirtualPcieFlash {
public:
    static constexpr uint32_t kSize = 1u << 20;
    static constexpr uint32_t kSectorSize = 4096;
    static constexpr uint32_t kPageSize = 256;
    static constexpr uint32_t kImageSize = 64;  // the header written at the factory
    static constexpr uint32_t kFirmwareVersion = 0x00030003;

    explicit VirtualPcieFlash(uint32_t boardIndex);

    FirmwareStorageRecord Describe() const;
    int Erase(uint32_t address, uint32_t size);
    // `data` is the caller's buffer of `size` bytes; it is read only.
    int Write(uint32_t address, const uint8_t* data, uint32_t size);
    // Copies at most `*size` bytes to `data` and sets `*size` to the count.
    int Read(uint32_t address, uint8_t* data, uint32_t* size);

private:
    bool InRange(uint32_t address, uint32_t size) const {
        return address <= kSize && size <= kSize - address;
    }

    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
};

}  // namespace zq::virt
