// The application's delegate: the process ends when its last window closes.
// It holds no state.
#pragma once

namespace zq::app {

class AppDelegate {
public:
    void applicationDidFinishLaunching() {}
    void applicationWillTerminate() {}
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
};

}  // namespace zq::app
