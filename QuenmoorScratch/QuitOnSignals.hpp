#pragma once

// SIGTERM, SIGINT (Ctrl+C in the terminal that started the program) and SIGHUP (that terminal closed) end
// the program as its Quit item does: through the quit path, which asks about unsaved text where a quit from
// the menu would, stops the engine and ends the running compiles with their work folders. The handler only
// writes the signal's number into a pipe, which is async-signal-safe; the event loop reads it and quits. A
// further signal while that quit is under way (its question open) adds nothing, so that a repeated Ctrl+C
// never opens a second question; a quit the user cancels leaves the program running, and the next signal
// asks again.
//
// A main thread that does not come back to its event loop (a snippet that never returns) cannot read the
// pipe: a watcher thread then ends the program as the signal would, once the signal has waited
// `answerLimit` unread or a second one comes while the first is unread, after ending the running compiles
// and removing their work folders. So a signal always ends a program that cannot ask.
//
// Main thread; one object at a time, living until the process ends.

#include <QObject>

#include <chrono>
#include <thread>

class QSocketNotifier;

namespace QuenmoorScratch {

class QuitOnSignals : public QObject {
    Q_OBJECT

public:
    /// How long a signal may wait for the event loop before the watcher ends the program.
    static constexpr std::chrono::seconds answerLimit{3};

    /// Creates the pipes, starts the watcher and installs the handlers of SIGTERM, SIGINT and SIGHUP. Needs
    /// the application object.
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

    /// The signal whose quit went through, so that the program ends by it; 0 when none did.
    int endingSignal() const noexcept { return endingSignal_; }
    /// For the program's last step, after its own end: when a signal's quit went through, ends the process
    /// by that signal at its default action, so that whoever sent it (a shell, a service manager) sees the
    /// program ended by it. Returns only when no signal's quit went through.
    void endBySignal() const;

private:
    void readSignals();

    QSocketNotifier* notifier_ = nullptr;
    std::thread watcher_;
    int endingSignal_ = 0;
    bool quitting_ = false;
};

} // namespace QuenmoorScratch
