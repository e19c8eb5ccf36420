// Media device lists drawn from the fuzzer's input: the host's capture
// devices (unique IDs and names, often near the forms the mapping rules look
// for, NULs and all) and the USB walk (serial descriptors of any length,
// locations present or not). FuzzMediaRegistry draws a fresh list on every
// query, as a host whose devices come and go would answer.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "MediaRegistry.h"

namespace zqfuzz {

// A text near one of the forms the rules match (family names, serial-based
// IDs, the USB engine form, location prefixes), mutated, or arbitrary bytes.
std::string DrawMediaText(FuzzedDataProvider& data, std::string_view serial);

std::vector<zq::MediaDevice> DrawMediaDevices(FuzzedDataProvider& data, std::string_view serial);
std::vector<zq::UsbRegistryDevice> DrawUsbRegistry(FuzzedDataProvider& data, std::string_view serial);

class FuzzMediaRegistry final : public zq::MediaRegistry {
public:
    void Reset(FuzzedDataProvider* data) { data_ = data; }

    std::vector<zq::MediaDevice> Devices(zq::MediaType type) override;
    std::vector<zq::UsbRegistryDevice> UsbDevices() override;

private:
    FuzzedDataProvider* data_ = nullptr;
};

}  // namespace zqfuzz
