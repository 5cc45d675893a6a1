#include "QuenmoorScratch/QuitOnSignals.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace QuenmoorScratch {

namespace {

/// The pipe from the handler to the event loop; both ends non-blocking, so that a handler never waits (a
/// full pipe already holds a quit request), and close-on-exec, so that no child holds them.
int signalPipe[2] = {-1, -1};

constexpr int quitSignals[] = {SIGTERM, SIGINT};

extern "C" void writeSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject* parent)
    : QObject(parent) {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("[QuenmoorScratch] no pipe for quitting on signals");
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { readSignals(); });
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    // Restarted, the system calls of other threads that the signal interrupts do not fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : quitSignals)
        sigaction(number, &action, nullptr);
}

QuitOnSignals::~QuitOnSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int number : quitSignals)
        sigaction(number, &action, nullptr);
    delete notifier_;
    for (int& descriptor : signalPipe) {
        if (descriptor >= 0) close(descriptor);
        descriptor = -1;
    }
}

void QuitOnSignals::readSignals() {
    int number = 0;
    unsigned char bytes[64];
    ssize_t got = 0;
    while ((got = read(signalPipe[0], bytes, sizeof bytes)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) number = bytes[got - 1];
    if (number == 0 || quitting_) return;
    // The quit the menu's Quit item asks for (QCoreApplication::quit), sent here so that its answer is
    // seen: refused when a window stays open (the user cancelled the question about unsaved text).
    quitting_ = true;
    QEvent quit(QEvent::Quit);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    quitting_ = false;
    if (quit.isAccepted()) endingSignal_ = number;
}

void QuitOnSignals::endBySignal() const {
    if (endingSignal_ == 0) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(endingSignal_, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, endingSignal_);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(endingSignal_);
    // Not reached: the default action of both signals ends the process.
    std::_Exit(128 + endingSignal_);
}

} // namespace QuenmoorScratch
