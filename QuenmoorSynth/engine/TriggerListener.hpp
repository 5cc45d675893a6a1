#pragma once

// TriggerListener: the user-side end of the engine's triggers. Trigger-sending generators push a
// TriggerEvent into the engine's trigger ring on the audio thread and ring the doorbell of the engine's
// registered listener; the listener drains the ring on its serial queue "quenmoor.trigger" and calls the
// handlers registered for each event's id, in registration order, with a message context through which
// they may start or stop synthesizers. The audio thread only pushes into a preallocated ring and rings.
//
// Order of start-up matters: the engine picks up its listener's doorbell when the engine starts. Create and
// start the listener before starting the engine; a listener started while the engine runs is rung only
// after the engine's next start.
//
// An offline render drains a listener that is not started itself, after every block, on the rendering
// thread (NRTDriver::triggerListener).

#include "QuenmoorSynth/engine/TriggerEvent.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

class Doorbell;
class QuenmoorMessageContext;
class SerialQueue;
class SynthesisEngine;

struct TriggerHandlerToken {
    uint64_t id = 0;
    bool operator==(const TriggerHandlerToken&) const = default;
};

class TriggerListener : public std::enable_shared_from_this<TriggerListener> {
public:
    using Handler = std::function<void(const TriggerEvent&, const QuenmoorMessageContext&)>;

    /// A listener registered as the engine's trigger listener, replacing any earlier one. Not started.
    static std::shared_ptr<TriggerListener> make(std::shared_ptr<SynthesisEngine> engine);
    /// Stops the doorbell if it still runs (its thread cannot outlive the listener).
    ~TriggerListener();
    TriggerListener(const TriggerListener&) = delete;
    TriggerListener& operator=(const TriggerListener&) = delete;

    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    /// "quenmoor.trigger", where the doorbell drains the ring and the handlers run.
    SerialQueue& handlerQueue() noexcept { return *handlerQueue_; }

    /// Creates the doorbell unless it exists: from then on every ring drains the ring on the handler queue
    /// with a posted message context. Rings that arrive before the drain runs are served by one drain.
    void start();
    /// Cancels the doorbell and forgets it; handlers stay registered. An engine still holding the old
    /// doorbell rings into nothing.
    void stop();
    /// stop(), then the engine forgets this listener if it is its registered one.
    void detach();
    bool isStarted() const;

    /// Registers a handler for one id, or for every id when `id` is empty. Any thread. Tokens count 1, 2,
    /// 3, ... across all ids.
    TriggerHandlerToken addHandler(std::optional<int32_t> id, Handler handler);
    /// Removes every entry with that token. Any thread; a drain under way still uses the list it copied.
    void removeHandler(TriggerHandlerToken token);

    /// Empties the engine's trigger ring on the calling thread and calls the matching handlers of each
    /// event, in event order, with `context`. The ring has one consumer: the doorbell's queue while started,
    /// else whoever calls this.
    void drain(const QuenmoorMessageContext& context);

    /// The doorbell while started, else null. The engine's start() makes ringing it its trigger signal.
    std::shared_ptr<Doorbell> _doorbell() const;

private:
    struct Entry {
        TriggerHandlerToken token;
        std::optional<int32_t> id;
        std::shared_ptr<const Handler> onEvent;
    };
    struct DoorbellSource;

    explicit TriggerListener(std::shared_ptr<SynthesisEngine> engine);

    std::shared_ptr<SynthesisEngine> engine_;
    std::atomic<uint64_t> nextTokenID_{0};
    std::shared_ptr<SerialQueue> handlerQueue_;
    mutable std::mutex handlersLock_;
    std::vector<Entry> handlers_;
    mutable std::mutex sourceLock_;
    std::shared_ptr<DoorbellSource> source_;
};

} // namespace QuenmoorSynth
