/*
 * Carries work to the Qt application's thread through queued calls on the application object, and
 * lets that thread wait for a condition while its events are still served. The application object
 * must exist before the executor is made.
 */
#include "QuenmoorLiveCompileUI/QtMainExecutor.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <thread>

namespace QuenmoorLiveCompileUI {

QtMainExecutor::QtMainExecutor() {
    QM_PRECONDITION(QCoreApplication::instance() != nullptr,
                    "QtMainExecutor needs the application object; make it first");
}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const noexcept {
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && QThread::currentThread() == application->thread();
}

bool QtMainExecutor::runUntil(QuenmoorSynth::FunctionRef<bool()> done, std::chrono::milliseconds timeout) {
    if (!isMainThread()) return MainExecutor::runUntil(done, timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The condition gets one last look at the deadline; a zero time-out therefore asks twice
        // and serves no events.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        // Pauses between rounds so that the wait doesn't keep a core busy.
        if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void postToMainThread(QPointer<QObject> context, std::function<void()> work) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [guard = std::move(context), work = std::move(work)] {
            // Tested when the queued call runs, not when it is posted, so an object destroyed in
            // between cancels the work.
            if (guard) work();
        },
        Qt::QueuedConnection);
}

} // namespace QuenmoorLiveCompileUI
