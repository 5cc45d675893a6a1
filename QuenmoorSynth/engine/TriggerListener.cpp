/*
 * Turns rings from the audio thread into handler calls elsewhere. A ring wakes the waiter thread,
 * which queues one drain on the handler queue; that drain takes events off the engine's ring and
 * calls the matching handlers. Two locks split the state: one guards the doorbell source, the
 * other the handler list, and neither is held while a handler runs. Stopping cancels the source,
 * and a later start builds a fresh one.
 */
#include "QuenmoorSynth/engine/TriggerListener.hpp"

#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace QuenmoorSynth {

/// The started listener's doorbell: a bell the audio thread rings and a thread that waits on it and has the
/// handler queue drain the ring. A drain is queued only when none is waiting, so rings that arrive before
/// it runs are served by it; a ring during a drain queues the next one.
struct TriggerListener::DoorbellSource {
    std::shared_ptr<Doorbell> bell = std::make_shared<Doorbell>();
    // Set once by stop() and not cleared again, so a waiter or queued drain of an old source
    // cannot come back to life after a restart.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> drainQueued{false};
    std::thread waiter;
};

namespace {

void printDrainFailure(const char* description) {
    // The line is built whole and written in one call, then flushed so that it shows even where
    // stdout is buffered.
    const std::string line = std::string("[Quenmoor] TriggerListener.drain failed: ") + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

TriggerListener::TriggerListener(std::shared_ptr<SynthesisEngine> engine)
    : engine_(std::move(engine))
    , handlerQueue_(std::make_shared<SerialQueue>("quenmoor.trigger", QualityOfService::userInteractive)) {}

std::shared_ptr<TriggerListener> TriggerListener::make(std::shared_ptr<SynthesisEngine> engine) {
    // The constructor is private, out of reach of std::make_shared. The shared_ptr must exist
    // before start(), which relies on weak_from_this().
    std::shared_ptr<TriggerListener> listener(new TriggerListener(std::move(engine)));
    listener->engine_->_setTriggerListener(listener);
    return listener;
}

TriggerListener::~TriggerListener() {
    stop();
}

void TriggerListener::start() {
    std::lock_guard guard(sourceLock_);
    if (source_) return;
    auto source = std::make_shared<DoorbellSource>();
    // Weak references only: a strong one held by the waiter would keep the listener alive, and its
    // destructor, which stops the waiter, would not run.
    std::weak_ptr<TriggerListener> weakListener = weak_from_this();
    std::weak_ptr<SerialQueue> weakQueue = handlerQueue_;
    DoorbellSource* raw = source.get();
    source->waiter = std::thread([raw, weakListener, weakQueue] {
        while (!raw->cancelled.load(std::memory_order_acquire)) {
            // The timeout bounds how long the loop goes without looking at the cancel flag.
            if (raw->bell->waitFor(std::chrono::milliseconds(200)) == 0) continue;
            if (raw->cancelled.load(std::memory_order_acquire)) break;
            // True already means a drain is queued that has not begun, and it will pick up this
            // ring's event too.
            if (raw->drainQueued.exchange(true, std::memory_order_acq_rel)) continue;
            std::shared_ptr<SerialQueue> queue = weakQueue.lock();
            if (!queue) break;
            queue->async([raw, weakListener] {
                // Cleared before draining: an event pushed from here on rings for a drain of its own.
                raw->drainQueued.store(false, std::memory_order_release);
                if (raw->cancelled.load(std::memory_order_acquire)) return;
                std::shared_ptr<TriggerListener> listener = weakListener.lock();
                if (!listener) return;
                try {
                    listener->drain(QuenmoorMessageContext(listener->engine()));
                } catch (const std::exception& error) {
                    printDrainFailure(error.what());
                } catch (...) {
                    printDrainFailure("unknown error");
                }
            });
        }
    });
    source_ = std::move(source);
}

void TriggerListener::stop() {
    std::shared_ptr<DoorbellSource> source;
    {
        std::lock_guard guard(sourceLock_);
        // Moving the source out under the lock makes a second stop() find null, and leaves the
        // join below outside the lock.
        source = std::move(source_);
    }
    if (!source) return;
    source->cancelled.store(true, std::memory_order_release);
    // Rung after the flag is set, so the woken waiter sees the cancellation instead of sleeping
    // out its 200 ms.
    source->bell->ring();
    if (source->waiter.joinable()) source->waiter.join();
    // A drain already queued finds the source cancelled; the source stays alive in that task until then.
    handlerQueue_->async([source] {});
}

void TriggerListener::detach() {
    stop();
    // A listener registered later in this one's place is left alone.
    if (engine_->_triggerListener().get() == this) engine_->_setTriggerListener({});
}

bool TriggerListener::isStarted() const {
    std::lock_guard guard(sourceLock_);
    return source_ != nullptr;
}

std::shared_ptr<Doorbell> TriggerListener::_doorbell() const {
    std::lock_guard guard(sourceLock_);
    return source_ ? source_->bell : nullptr;
}

TriggerHandlerToken TriggerListener::addHandler(std::optional<int32_t> id, Handler handler) {
    uint64_t current = nextTokenID_.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so concurrent callers get different numbers. The first
    // call moves the counter from 0 to 1 and returns token 1; a default token, 0, matches no early
    // entry.
    while (!nextTokenID_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
    }
    const TriggerHandlerToken token{current + 1};
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard guard(handlersLock_);
    handlers_.push_back(Entry{token, id, std::move(shared)});
    return token;
}

void TriggerListener::removeHandler(TriggerHandlerToken token) {
    std::lock_guard guard(handlersLock_);
    std::erase_if(handlers_, [&](const Entry& entry) { return entry.token == token; });
}

void TriggerListener::drain(const QuenmoorMessageContext& context) {
    std::vector<Entry> handlers;
    {
        std::lock_guard guard(handlersLock_);
        // Copied so that handlers may add or remove handlers without locking the mutex twice; such
        // changes count from the next drain. The copy shares the callables rather than duplicating
        // them.
        handlers = handlers_;
    }
    SPSCQueue<TriggerEvent>& ring = engine_->triggerQueue();
    while (std::optional<TriggerEvent> event = ring.dequeue()) {
        for (const Entry& entry : handlers)
            if (!entry.id || *entry.id == event->id()) (*entry.onEvent)(*event, context);
    }
}

} // namespace QuenmoorSynth
