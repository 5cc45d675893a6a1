/*
 * Runs a process's body, a coroutine that works on the main thread and sleeps by means of a timer
 * queue. A wait works out its deadline, marks the body suspended and sets a timer; the timer or a
 * cancel then ends the suspension and posts one resume. The context also gives the body its clocks
 * and passes its synths to the engine.
 */
#include "QuenmoorSynth/sequencing/QuenmoorProcessContext.hpp"

#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcess.hpp"

#include <cmath>
#include <exception>
#include <iostream>

namespace QuenmoorSynth {

namespace detail {

// Created on first use and shared by the watchers and the waits of every process.
SerialQueue& processTimerQueue() {
    static SerialQueue queue("quenmoor.process.watch", QualityOfService::utility);
    return queue;
}

ProcessBodyState::~ProcessBodyState() {
    if (handle) handle.destroy();
}

// Does nothing once the body has ended. A finished frame is destroyed here and the handle cleared,
// so the destructor does not destroy it twice.
void ProcessBodyState::resume() {
    if (!handle || finished) return;
    handle.resume();
    if (handle.done()) {
        finished = true;
        handle.destroy();
        handle = nullptr;
    }
}

namespace {
/// Whoever ends the suspension first posts the one resume.
void postResume(const std::shared_ptr<ProcessBodyState>& state) {
    {
        // The timer and a cancel may arrive together. The flag is tested and cleared under the
        // lock, so the later one finds it false and leaves.
        std::lock_guard guard(state->lock);
        if (!state->suspended) return;
        state->suspended = false;
        if (state->timer) processTimerQueue().cancelTimer(*state->timer);
        state->timer.reset();
    }
    // Posted after the lock is dropped, because the resumed body takes the same lock at its next
    // wait.
    if (auto executor = currentMainExecutor()) executor->post([state] { state->resume(); });
}
} // namespace

// A suspended body is resumed early. One that is running is not touched by postResume; its next
// suspension sees the flag and resumes without a timer.
void ProcessBodyState::cancel(const std::shared_ptr<ProcessBodyState>& self) {
    cancelled = true;
    postResume(self);
}

} // namespace detail

// An exception ends the body alone: it is printed here, and the process's state and group stay as
// they are.
void QuenmoorProcessBody::promise_type::unhandled_exception() noexcept {
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& error) {
        std::cout << "[QuenmoorProcess] body failed: " << error.what() << std::endl;
    } catch (...) {
        std::cout << "[QuenmoorProcess] body failed" << std::endl;
    }
}

QuenmoorProcessContext::QuenmoorProcessContext(
    std::shared_ptr<SynthesisEngine> engine, std::shared_ptr<Group> group, AudioBus routeBus,
    Clock::time_point playTime, std::chrono::system_clock::time_point playDate,
    std::optional<std::chrono::system_clock::time_point> eventListStart,
    std::weak_ptr<QuenmoorProcess> process)
    : engine_(std::move(engine))
    , group_(std::move(group))
    , routeBus_(routeBus)
    , playTime_(playTime)
    , nextWake_(playTime)
    , playDate_(playDate)
    , eventListStart_(eventListStart)
    , process_(std::move(process)) {}

double QuenmoorProcessContext::now() const {
    return std::chrono::duration<double>(Clock::now() - playTime_).count();
}

// Uses the system clock because the list's start is a date, whereas now() counts on the steady
// clock.
std::optional<double> QuenmoorProcessContext::eventListNow() const {
    if (!eventListStart_) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::system_clock::now() - *eventListStart_).count();
}

double QuenmoorProcessContext::startStamp() const {
    return std::chrono::duration<double>(playDate_.time_since_epoch()).count();
}

bool QuenmoorProcessContext::isRunning() const {
    auto process = process_.lock();
    return process && process->isRunning();
}

bool QuenmoorProcessContext::isReleasing() const {
    auto process = process_.lock();
    return process && process->isReleasing();
}

void QuenmoorProcessContext::add(std::shared_ptr<Synthesizer> synth, Position position) {
    add(std::vector<std::shared_ptr<Synthesizer>>{std::move(synth)}, std::move(position));
}

void QuenmoorProcessContext::add(const std::vector<std::shared_ptr<Synthesizer>>& synths, Position position) {
    NodePosition target;
    switch (position.kind) {
    case Position::Kind::before:
        target = NodePosition::before(position.synth);
        break;
    case Position::Kind::after:
        target = NodePosition::after(position.synth);
        break;
    case Position::Kind::head:
        target = NodePosition::head(group_);
        break;
    case Position::Kind::tail:
        target = NodePosition::tail(group_);
        break;
    case Position::Kind::mainHead:
        target = NodePosition::head(engine_->mainGroup());
        break;
    case Position::Kind::mainTail:
        target = NodePosition::tail(engine_->mainGroup());
        break;
    case Position::Kind::beforeMain:
        target = NodePosition::before(engine_->mainGroup());
        break;
    case Position::Kind::afterMain:
        target = NodePosition::after(engine_->mainGroup());
        break;
    }
    for (const auto& synth : synths)
        dispatchToMainActor("ProcessContext.add",
                            [engine = engine_, synth, target] { engine->add(synth, target); });
}

void QuenmoorProcessContext::release(std::shared_ptr<Synthesizer> synth) {
    // A SynthesizerError from the release falls back to freeing the synth at once; other standard
    // exceptions leave it attached and print a warning.
    currentMainExecutor()->post([engine = engine_, synth = std::move(synth)] {
        try {
            synth->release(*engine);
        } catch (const SynthesizerError&) {
            synth->free(*engine);
        } catch (const std::exception& error) {
            std::cout << "[Quenmoor] Warning: ctx.release threw " << error.what()
                      << "; synth left attached. Call ctx.free(_:) to force removal." << std::endl;
        }
    });
}

void QuenmoorProcessContext::free(std::shared_ptr<Synthesizer> synth) {
    dispatchToMainActor("ProcessContext.free",
                        [engine = engine_, synth = std::move(synth)] { synth->free(*engine); });
}

// Deadlines add up from the start, so the body's own work causes no drift: two waits of 0.5 with
// 0.1 of work between them end at 0.5 and 1.0, not 1.1. A deadline already past does not suspend.
// An infinite or NaN time leaves the deadline unchanged.
QuenmoorProcessContext::WaitAwaiter QuenmoorProcessContext::wait(double seconds) {
    if (std::isfinite(seconds))
        nextWake_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return WaitAwaiter{*this, nextWake_};
}

bool QuenmoorProcessContext::WaitAwaiter::await_ready() const noexcept {
    return target <= Clock::now();
}

void QuenmoorProcessContext::WaitAwaiter::await_suspend(
    std::coroutine_handle<QuenmoorProcessBody::promise_type> handle) {
    auto state = handle.promise().state.lock();
    if (!state) return; // nothing owns the body any more
    // Held until the timer is stored, so a timer that fires at once waits in postResume and then
    // finds both the flag and the timer set.
    std::lock_guard guard(state->lock);
    state->suspended = true;
    // Covers a cancel that came while the body was running. The flag is cleared first, so no one
    // else posts another resume.
    if (state->cancelled) {
        state->suspended = false;
        currentMainExecutor()->post([state] { state->resume(); });
        return;
    }
    // A one-shot timer: its first firing ends the wait and cancels it.
    // The timer holds the body weakly: the process (and, once cancelled, the posted resume) owns it, so the
    // frame always ends on the main thread, never on the timer's.
    std::weak_ptr<detail::ProcessBodyState> weak = state;
    state->timer = detail::processTimerQueue().scheduleRepeatingTimer(target, std::chrono::hours(24), [weak] {
        if (auto held = weak.lock()) detail::postResume(held);
    });
}

} // namespace QuenmoorSynth
