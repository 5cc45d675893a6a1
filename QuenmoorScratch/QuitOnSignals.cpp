#include "QuenmoorScratch/QuitOnSignals.hpp"

#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorSynth/platform/DescriptorWrite.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace QuenmoorScratch {

namespace {

/// The pipe from the handler to the event loop; both ends non-blocking, so that a handler never waits (a
/// full pipe already holds a quit request), and close-on-exec, so that no child holds them.
int signalPipe[2] = {-1, -1};
/// The same bytes for the watcher; a 0 byte asks it to end.
int watchPipe[2] = {-1, -1};

/// Signals the handler has seen, and how many of them the event loop had seen when it last read the pipe.
/// Lock-free, so the handler may touch them.
std::atomic<unsigned> signalsReceived{0};
std::atomic<unsigned> signalsAnswered{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void writeSignal(int number) {
    const int saved = errno;
    signalsReceived.fetch_add(1);
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    [[maybe_unused]] const ssize_t watched = write(watchPipe[1], &byte, 1);
    errno = saved;
}

/// Ends the process by `number` at its default action, from any thread.
[[noreturn]] void endBy(int number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), number);
    raise(number);
    // Not reached: the default action of these signals ends the process.
    std::_Exit(128 + number);
}

/// The watcher: waits for signals the event loop leaves unread, and ends the program when one has waited
/// answerLimit or a second one comes meanwhile.
void watchSignals() {
    sigset_t all;
    sigfillset(&all);
    // The handlers run on other threads; this one only reads its pipe.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> waitingSince;
    int waiting = 0;
    for (;;) {
        int timeout = -1;
        if (waitingSince) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *waitingSince + QuenmoorScratch::QuitOnSignals::answerLimit - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd watched{watchPipe[0], POLLIN, 0};
        const int ready = poll(&watched, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        unsigned char bytes[64];
        ssize_t got = 0;
        if (ready > 0) {
            got = read(watchPipe[0], bytes, sizeof bytes);
            if (got == 0) return;
            for (ssize_t i = 0; i < got; ++i)
                if (bytes[i] == 0) return;
        }
        const unsigned unread = signalsReceived.load() - signalsAnswered.load();
        if (unread == 0) {
            waitingSince.reset();
            continue;
        }
        if (got > 0) waiting = bytes[got - 1];
        if (!waitingSince) waitingSince = Clock::now();
        if (unread >= 2 || Clock::now() - *waitingSince >= QuenmoorScratch::QuitOnSignals::answerLimit) {
            // Said only when standard error takes it now: a full pipe nobody reads must not keep the
            // watcher from ending a stuck program.
            char line[256];
            if (unread >= 2)
                std::snprintf(line, sizeof line,
                              "[QuenmoorScratch] %s came again before the program answered it: ending it\n",
                              strsignal(waiting));
            else
                std::snprintf(
                    line, sizeof line,
                    "[QuenmoorScratch] %s went unanswered for %lld s: the program is stuck; ending it\n",
                    strsignal(waiting),
                    static_cast<long long>(QuenmoorScratch::QuitOnSignals::answerLimit.count()));
            QuenmoorSynth::writeIfReady(STDERR_FILENO, line);
            // What the quit path would have ended: the compilers, in process groups of their own, and their
            // work folders.
            QuenmoorLiveCompile::LiveCompiler::endRunningCompiles(std::chrono::seconds(2));
            // What the program's output still buffers goes out when the output has room for it.
            if (QuenmoorSynth::descriptorTakesOutput(STDOUT_FILENO)) std::fflush(stdout);
            endBy(waiting);
        }
    }
}

} // namespace

QuitOnSignals::QuitOnSignals(QObject* parent)
    : QObject(parent) {
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(watchPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("[QuenmoorScratch] no pipe for quitting on signals");
        return;
    }
    watcher_ = std::thread(watchSignals);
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
    if (watcher_.joinable()) {
        const unsigned char end = 0;
        while (write(watchPipe[1], &end, 1) < 0 && errno == EINTR) {
        }
        watcher_.join();
    }
    delete notifier_;
    for (int* pipe : {signalPipe, watchPipe})
        for (int i = 0; i < 2; ++i) {
            if (pipe[i] >= 0) close(pipe[i]);
            pipe[i] = -1;
        }
}

void QuitOnSignals::readSignals() {
    // Seen by the event loop: the watcher leaves these to the quit path.
    signalsAnswered.store(signalsReceived.load());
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
    endBy(endingSignal_);
}

} // namespace QuenmoorScratch
