// What the entry points do not reach: the backends' own operations (picture
// controls, presets and options) through the installed class headers, and
// the USB hot-plug registration. A channel handle is the backend object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZQCapture.h"

class CZQCaptureBase;
class CZQUSBCaptureBase;

namespace zqctl {

CZQCaptureBase* AsPcie(HZQCHANNEL channel);
CZQUSBCaptureBase* AsUsb(HZQCHANNEL channel);

struct HotPlugEvent {
    bool arrived = false;
    std::string path;
};

// USB arrivals and departures while it lives; Active() is false where the
// platform offers no hot-plug (nothing is reported then).
class HotPlugWatch {
public:
    HotPlugWatch();
    ~HotPlugWatch();
    HotPlugWatch(const HotPlugWatch&) = delete;
    HotPlugWatch& operator=(const HotPlugWatch&) = delete;

    bool Active() const { return active_; }
    // The events so far; with a deadline, blocks until it for the first one.
    std::vector<HotPlugEvent> Take(std::chrono::steady_clock::time_point deadline = {});

private:
    static void OnEvent(int32_t event, const char* path, void* user);

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HotPlugEvent> events_;
    bool active_ = false;
};

}  // namespace zqctl
