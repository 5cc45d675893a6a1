#pragma once

// Waiting in the scratchpad window's tests (and its benchmark): the event loop is served (timers, posted
// work, paint and input events) until a condition holds or a generous deadline passes, so that a loaded
// machine slows the tests down without failing them; and a count of a widget's paints to wait for.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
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

/// Counts the paint events of a widget it filters the events of.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

} // namespace ScratchWindowTest
