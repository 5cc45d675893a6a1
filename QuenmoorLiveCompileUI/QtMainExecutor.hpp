#pragma once

// The main executor of a Qt program: work posted from any thread runs on the application's thread through
// its event loop, in posting order. The scratchpad installs one (setCurrentMainExecutor) right after making
// the application object, so that the live session's hops (snippet entries, removals) reach the thread that
// owns the window and the engine.

#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include <QObject>
#include <QPointer>

namespace QuenmoorLiveCompileUI {

class QtMainExecutor final : public QuenmoorSynth::MainExecutor {
public:
    /// Needs the application object (QCoreApplication or a subclass); its thread is the main thread.
    QtMainExecutor();
    ~QtMainExecutor() override;

    /// Queued to the application object; dropped once the application object is gone.
    void post(std::function<void()> work) override;
    bool isMainThread() const noexcept override;
    /// On the main thread: serves the event loop (posted work, timers, input) until `done()` or the time-out.
    /// Elsewhere: waits, re-checking `done()` every millisecond.
    bool runUntil(QuenmoorSynth::FunctionRef<bool()> done, std::chrono::milliseconds timeout) override;
};

/// Runs `work` on the application's thread after the current event has been handled, and only while the
/// object `context` points to still exists. Make the pointer on the main thread (before handing work to a
/// worker); the call itself is safe from any thread.
void postToMainThread(QPointer<QObject> context, std::function<void()> work);

} // namespace QuenmoorLiveCompileUI
