// Runs the GUI thread's event loop until a condition holds, within a bound.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace zq::app::test {

// False when `done` still does not hold after `timeoutMs`.
inline bool ProcessEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace zq::app::test
