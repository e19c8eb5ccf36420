// Constructors of the platform implementations.
#pragma once

#include <memory>

#include "DriverHost.h"
#include "UsbHost.h"

namespace zq {

std::unique_ptr<UsbHost> MakeLibusbHost();
std::unique_ptr<DriverHost> MakeLinuxDriverHost();

}  // namespace zq
