// Volume of a channel's host audio device: the PCIe channel's input volume
// in hundredths of a decibel, and a USB audio node's per-channel volume as a
// 0-to-1 scalar on the node's side (input or output). Results: 0 done, 1 the
// device or one of its volume controls is missing.
#pragma once

#include <cstdint>

#include "ZQCaptureDevice.h"

int32_t zq_get_orvik_volume(const char* path, ZQCAP_AUDIO_VOLUME* volume);
int32_t zq_set_orvik_volume(const char* path, const ZQCAP_AUDIO_VOLUME* volume);
int32_t zq_set_usb_volume(const char* path, ZQCAP_USB_AUDIO_NODE node, const ZQCAP_AUDIO_VOLUME* volume);
