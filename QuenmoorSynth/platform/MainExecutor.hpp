#pragma once

// The main thread as the library sees it. Engine mutations, graph building and observers of engine state
// belong to one thread; the library reaches it through the process-wide current MainExecutor, which the
// application (a Qt event loop) or a test (ManualMainExecutor, pumped by hand) installs before the library
// hands it work.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/FunctionRef.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace QuenmoorSynth {

/// Thrown by MainExecutor::runSync when the executor was destroyed with the work still queued.
class MainExecutorError : public Error {
public:
    MainExecutorError()
        : Error("the main executor was destroyed before it ran the work") {}
};

/// Thrown where the library needs the main thread and no main executor is installed: by posting work to it
/// (dispatchToMainActor, a posted message context) and by starting an engine whose driver renders live.
class MainExecutorMissingError : public Error {
public:
    /// `what` names what needed the main thread.
    explicit MainExecutorMissingError(const std::string& what)
        : Error(what + " needs a main executor, and none is installed: install one with "
                       "setCurrentMainExecutor (a QtMainExecutor, or a ManualMainExecutor the host pumps)") {}
};

class MainExecutor {
public:
    virtual ~MainExecutor();

    /// Queues `work` to run on the main thread and returns at once, also when called on the main thread:
    /// work never runs in place. Work posted from one thread runs in the order it was posted.
    virtual void post(std::function<void()> work) = 0;

    /// True when the calling thread is this executor's main thread.
    virtual bool isMainThread() const noexcept = 0;

    /// Serves main-thread work on the calling thread, which becomes (or is) the main thread, until `done()`
    /// is true or `timeout` passed; returns `done()`. A main thread that waits for a worker which hops to it
    /// synchronously waits through this, so the two cannot block each other. An executor that cannot serve
    /// from inside a call (the default) only waits, re-checking `done()` every millisecond.
    virtual bool runUntil(FunctionRef<bool()> done, std::chrono::milliseconds timeout);

    /// Runs `work` on the main thread and returns what it returns (or throws what it throws). On the main
    /// thread it runs in place, so a main-thread caller never waits for itself; elsewhere it is posted and
    /// the caller waits until it ran. Never call it from the audio thread (it waits).
    template <class Work>
    std::invoke_result_t<Work&> runSync(Work&& work) {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            runSyncImpl(work);
        } else {
            std::optional<Result> result;
            runSyncImpl([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

protected:
    MainExecutor() = default;

private:
    void runSyncImpl(FunctionRef<void()> work);
};

/// The executor the library posts main-thread work to; null until one is installed.
std::shared_ptr<MainExecutor> currentMainExecutor();

/// Installs `executor` as the current one (null uninstalls). Work already posted stays with the executor it
/// was posted to.
void setCurrentMainExecutor(std::shared_ptr<MainExecutor> executor);

/// True when an executor is installed and the calling thread is its main thread.
bool isOnMainThread();

} // namespace QuenmoorSynth
