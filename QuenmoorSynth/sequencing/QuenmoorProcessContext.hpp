#pragma once

// What a process's body receives when the process starts: the engine, the process's group and route bus, its
// clocks and the few engine operations a body needs. A body is a coroutine (QuenmoorProcessBody) that runs on
// the main thread; `co_await ctx->wait(seconds)` suspends it without blocking that thread. Waits follow one
// schedule from the start (the targets are the start plus the sum of all waits), so a body does not drift.
// The context's engine operations are posted to the main thread and run in the order they were posted.
// Sources meant to pass through the process's envelope are added at `head` (or before the route synthesizer):
// the route synthesizer sits at the tail of the group and would not hear what runs after it.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace QuenmoorSynth {

class Group;
class QuenmoorProcess;
class SynthesisEngine;
class Synthesizer;

namespace detail {
/// One running body: its coroutine frame and the wait it is suspended in. Shared by the process and by a
/// pending wait's timer, so the frame lives until the body has ended or nothing can resume it.
struct ProcessBodyState {
    std::coroutine_handle<> handle;
    std::mutex lock;
    bool suspended = false;
    std::optional<SerialQueue::TimerID> timer;
    std::atomic<bool> cancelled{false};
    bool finished = false;

    ~ProcessBodyState();
    /// Main thread: runs the body on until its next wait or its end.
    void resume();
    /// Ends the current wait early and makes every further wait return at once.
    void cancel(const std::shared_ptr<ProcessBodyState>& self);
};

/// The queue of the processes' end watchers and of the timers of body waits.
SerialQueue& processTimerQueue();
} // namespace detail

/// The coroutine type of a process body.
class QuenmoorProcessBody {
public:
    struct promise_type {
        std::weak_ptr<detail::ProcessBodyState> state;
        QuenmoorProcessBody get_return_object() {
            return QuenmoorProcessBody(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        /// A body's error is printed; the process plays on until released or killed.
        void unhandled_exception() noexcept;
    };

    QuenmoorProcessBody(QuenmoorProcessBody&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)) {}
    QuenmoorProcessBody& operator=(QuenmoorProcessBody&&) = delete;
    ~QuenmoorProcessBody() {
        if (handle_) handle_.destroy();
    }
    /// Hands the frame over to the one who resumes and destroys it.
    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(handle_, nullptr); }

private:
    explicit QuenmoorProcessBody(std::coroutine_handle<promise_type> handle)
        : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

class QuenmoorProcessContext {
public:
    /// Where `add` puts a synthesizer.
    struct Position {
        enum class Kind { before, after, head, tail, mainHead, mainTail, beforeMain, afterMain };
        Kind kind = Kind::head;
        std::shared_ptr<Synthesizer> synth;

        static Position before(std::shared_ptr<Synthesizer> synth) {
            return {Kind::before, std::move(synth)};
        }
        static Position after(std::shared_ptr<Synthesizer> synth) { return {Kind::after, std::move(synth)}; }
        static Position head() { return {Kind::head, nullptr}; }
        static Position tail() { return {Kind::tail, nullptr}; }
        static Position mainHead() { return {Kind::mainHead, nullptr}; }
        static Position mainTail() { return {Kind::mainTail, nullptr}; }
        static Position beforeMain() { return {Kind::beforeMain, nullptr}; }
        static Position afterMain() { return {Kind::afterMain, nullptr}; }
    };

    using Clock = std::chrono::steady_clock;

    QuenmoorProcessContext(std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<Group> group,
                           AudioBus routeBus, Clock::time_point playTime,
                           std::chrono::system_clock::time_point playDate,
                           std::optional<std::chrono::system_clock::time_point> eventListStart,
                           std::weak_ptr<QuenmoorProcess> process);

    const AudioBus& routeBus() const noexcept { return routeBus_; }
    int64_t numChannels() const noexcept { return routeBus_.channelCount; }
    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    const std::shared_ptr<Group>& group() const noexcept { return group_; }
    /// Seconds since the start.
    double now() const;
    /// Seconds since the owning list's start, when the list was running at the process's start.
    std::optional<double> eventListNow() const;
    /// The start in seconds since 1970.
    double startStamp() const;
    /// The process still exists and runs or releases.
    bool isRunning() const;
    bool isReleasing() const;

    /// Posts one add per synthesizer, in order, each at the same position (failures are printed).
    void add(std::shared_ptr<Synthesizer> synth, Position position = Position::head());
    void add(const std::vector<std::shared_ptr<Synthesizer>>& synths, Position position = Position::head());
    /// Posts a release; a synthesizer that cannot be released (a plain SynthesizerBase) is freed instead.
    void release(std::shared_ptr<Synthesizer> synth);
    /// Posts a free.
    void free(std::shared_ptr<Synthesizer> synth);

    /// Awaitable: moves the schedule on by `seconds` and suspends the body until then; at once when the
    /// target has passed or the body was cancelled (its process torn down).
    struct WaitAwaiter {
        QuenmoorProcessContext& context;
        Clock::time_point target;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<QuenmoorProcessBody::promise_type> handle);
        void await_resume() const noexcept {}
    };
    WaitAwaiter wait(double seconds);

private:
    std::shared_ptr<SynthesisEngine> engine_;
    std::shared_ptr<Group> group_;
    AudioBus routeBus_;
    Clock::time_point playTime_;
    Clock::time_point nextWake_;
    std::chrono::system_clock::time_point playDate_;
    std::optional<std::chrono::system_clock::time_point> eventListStart_;
    std::weak_ptr<QuenmoorProcess> process_;
};

} // namespace QuenmoorSynth
