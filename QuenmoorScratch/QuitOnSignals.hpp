#pragma once

// SIGTERM and SIGINT (Ctrl+C in the terminal that started the program) end the program as its Quit item
// does: through the quit path, which asks about unsaved text where a quit from the menu would, stops the
// engine and ends the running compiles with their work folders. The handler only writes the signal's number
// into a pipe, which is async-signal-safe; the event loop reads it and quits. A further signal while that
// quit is under way (its question open) adds nothing, so that a repeated Ctrl+C never opens a second
// question; a quit the user cancels leaves the program running, and the next signal asks again.
//
// Main thread; one object at a time, living until the process ends.

#include <QObject>

class QSocketNotifier;

namespace QuenmoorScratch {

class QuitOnSignals : public QObject {
    Q_OBJECT

public:
    /// Creates the pipe and installs the handlers of SIGTERM and SIGINT. Needs the application object.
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
    int endingSignal_ = 0;
    bool quitting_ = false;
};

} // namespace QuenmoorScratch
