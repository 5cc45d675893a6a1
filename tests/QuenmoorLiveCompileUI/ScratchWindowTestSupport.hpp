#pragma once

// Waiting in the scratchpad window's tests: the event loop is served (timers, posted work, paint and input
// events) until a condition holds or a generous deadline passes, so that a loaded machine slows the tests
// down without failing them.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace ScratchWindowTest {

/// Serves the event loop until `condition()` is true or `timeoutMs` passed; returns `condition()`.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20'000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

/// Serves the event loop for `ms` milliseconds (to let something that must not happen have its chance).
inline void serveEvents(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

} // namespace ScratchWindowTest
