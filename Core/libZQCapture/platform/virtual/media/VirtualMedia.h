// The media side of the simulated hardware: the channels' video and audio
// devices and the USB device walk, read from the hosts at every call. The
// hosts must outlive what this returns.
#pragma once

#include "Platform.h"
#include "VirtualDriverHost.h"
#include "VirtualUsbHost.h"

namespace zq {

MediaHosts MakeVirtualMedia(VirtualUsbHost& usb, VirtualDriverHost& driver);

}  // namespace zq
