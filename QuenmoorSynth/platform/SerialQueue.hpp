#pragma once

// A serial queue: one thread that runs posted tasks one at a time in posting order, and repeating timers
// whose handlers run on the same thread between tasks. The engine's release worker ("quenmoor.free"), its
// auto-free poll ("quenmoor.autofree") and the control-input handlers run on such queues.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace QuenmoorSynth {

/// How urgent a queue's work is. Lower classes run their thread at a higher nice value (background 10,
/// utility 5); the others keep the process's priority, which an unprivileged process cannot raise.
/// `standard` is the default class.
enum class QualityOfService { background, utility, standard, userInitiated, userInteractive, unspecified };

class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;
    using TimerID = uint64_t;

    /// Starts the queue's thread. The full label stays on the queue; the thread's OS name is a short form of
    /// it (threadNameForLabel).
    SerialQueue(std::string label, QualityOfService qos);

    /// Stops the queue: timers are cancelled and fire no more, tasks posted before destruction began still
    /// run (in order), tasks posted after it began are dropped, then the thread ends. Destroying the queue
    /// from one of its own tasks is allowed: the thread then finishes on its own, without being joined.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    QualityOfService qos() const noexcept { return qos_; }
    /// The name the OS shows for the queue's thread (at most 15 bytes).
    const std::string& threadName() const noexcept { return threadName_; }

    /// Queues `task` and returns at once.
    void async(std::function<void()> task);

    /// Runs `task` on the queue after everything posted before it and waits for it; runs it in place when
    /// called from the queue's own thread. Exceptions of `task` reach the caller.
    void sync(const std::function<void()>& task);

    /// True when called from the queue's thread.
    bool isCurrent() const noexcept;

    /// Schedules `handler` at `firstDeadline` and then every `interval` (> 0) after it. Deadlines follow the
    /// grid firstDeadline + k * interval; fires missed while the queue was busy are coalesced into one.
    TimerID scheduleRepeatingTimer(Clock::time_point firstDeadline, Clock::duration interval,
                                   std::function<void()> handler);

    /// Stops a timer. Once this returns the handler is not started again; a call made from another thread
    /// while the handler runs does not wait for it to end. Unknown or already cancelled timers are ignored.
    void cancelTimer(TimerID timer);

    /// A thread name of at most 15 bytes for `label`: the label itself when it fits, else the longest tail of
    /// its dot-separated parts that fits ("quenmoor.autofree" gives "autofree"), else its first 15 bytes.
    static std::string threadNameForLabel(const std::string& label);

private:
    struct State;
    const std::string label_;
    const QualityOfService qos_;
    const std::string threadName_;
    std::shared_ptr<State> state_;
};

} // namespace QuenmoorSynth
