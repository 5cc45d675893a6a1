#include "QuenmoorSynth/platform/MainExecutor.hpp"

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace QuenmoorSynth {

namespace {
// The process-wide executor lives here, in the library, so that snippet libraries loaded later share it.
std::mutex currentExecutorLock;
std::shared_ptr<MainExecutor> currentExecutor;

// What a synchronous hop and the posted work share. The waiter owns one reference; the posted work owns
// the other through a Completion, whose destruction finishes the hop even when the work never ran (the
// executor was destroyed with it queued), so a waiting caller is never left hanging.
struct SyncHop {
    std::mutex lock;
    std::condition_variable finishedChanged;
    bool finished = false;
    bool ran = false;
    std::exception_ptr failure;
};

struct Completion {
    explicit Completion(std::shared_ptr<SyncHop> hop)
        : hop(std::move(hop)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() {
        std::lock_guard guard(hop->lock);
        hop->finished = true;
        hop->finishedChanged.notify_all();
    }
    std::shared_ptr<SyncHop> hop;
};
} // namespace

MainExecutor::~MainExecutor() = default;

bool MainExecutor::runUntil(FunctionRef<bool()> done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void MainExecutor::runSyncImpl(FunctionRef<void()> work) {
    if (isMainThread()) {
        work();
        return;
    }
    QM_PRECONDITION(!onAudioThread(), "the audio thread must not wait for the main thread");
    auto hop = std::make_shared<SyncHop>();
    {
        auto completion = std::make_shared<Completion>(hop);
        // The work is referenced, not copied: this frame outlives its run because it waits below.
        post([completion = std::move(completion), work] {
            std::exception_ptr failure;
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard guard(completion->hop->lock);
            completion->hop->ran = true;
            // Moved, so that the waiter ends up the exception's only owner and frees it on its own thread.
            completion->hop->failure = std::move(failure);
            completion->hop->finished = true;
            completion->hop->finishedChanged.notify_all();
        });
    }
    std::exception_ptr failure;
    {
        std::unique_lock guard(hop->lock);
        hop->finishedChanged.wait(guard, [&] { return hop->finished; });
        if (!hop->ran) throw MainExecutorError();
        failure = std::move(hop->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<MainExecutor> currentMainExecutor() {
    std::lock_guard guard(currentExecutorLock);
    return currentExecutor;
}

void setCurrentMainExecutor(std::shared_ptr<MainExecutor> executor) {
    std::shared_ptr<MainExecutor> previous;
    {
        std::lock_guard guard(currentExecutorLock);
        previous = std::exchange(currentExecutor, std::move(executor));
    }
    // `previous` is released outside the lock: its destructor may run queued work's destructors.
}

bool isOnMainThread() {
    auto executor = currentMainExecutor();
    return executor && executor->isMainThread();
}

} // namespace QuenmoorSynth
