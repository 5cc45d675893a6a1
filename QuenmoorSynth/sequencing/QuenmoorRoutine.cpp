#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"

#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/MainThreadWait.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"
#include "QuenmoorSynth/sequencing/RoutineTimeSource.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <thread>

namespace QuenmoorSynth {

namespace {
constexpr uint8_t rawIdle = 0;
constexpr uint8_t rawRunning = 1;
constexpr uint8_t rawStopped = 2;
constexpr uint8_t rawPaused = 3;

void printUnexpected(const char* tag, const char* description) {
    const std::string line = std::string(tag) + "body threw unexpected error: " + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
} // namespace

QuenmoorRoutineError::QuenmoorRoutineError()
    : Error("stopped") {}

void RoutineControl::broadcastPause() {
    std::lock_guard guard(pauseMutex);
    pauseCondition.notify_all();
}

namespace detail {

void RoutineCore::start(std::shared_ptr<RoutineCore> self, std::shared_ptr<SynthesisEngine> engine,
                        std::optional<int64_t> startSample) {
    QM_PRECONDITION(engine != nullptr, "a routine needs an engine to run on");
    {
        std::lock_guard guard(control.pauseMutex);
        uint8_t expected = rawIdle;
        if (!stateRaw.compare_exchange_strong(expected, rawRunning)) return;
        this->engine = engine;
        hasEnded = false;
        control.pausedSeconds = 0.0;
        control.pausedSamples = 0;
        control.shouldStop = false;
        control.isPaused = false;
        control.threadActive = true;
    }
    // Entered here, on the starting thread, so that an offline render that begins next already waits for
    // the body's first events; it holds the render until the body's first wait.
    // Started by a routine on the same engine's clock: from that routine's logical time, not from where its
    // thread woke ahead of it.
    if (!startSample && onEngineClock)
        if (auto* starter = QuenmoorRoutineContext::_actingOnClockOf(*engine))
            startSample = starter->_logicalSample();
    std::shared_ptr<ScheduleHorizon::Keeper> keeper;
    if (onEngineClock) {
        static std::atomic<uint64_t> serials{0};
        std::string label = std::string(tag).substr(1, std::string(tag).find(']') - 1) + " #" +
                            std::to_string(++serials) + " (started at sample " +
                            std::to_string(startSample.value_or(engine->currentTime())) + ")";
        keeper = ScheduleHorizon::of(*engine)->enter(
            std::numeric_limits<int64_t>::min(),
            [weak = std::weak_ptr<RoutineCore>(self)] {
                if (auto core = weak.lock()) core->stop();
            },
            std::move(label));
        this->keeper = keeper;
    }
    auto context = std::make_shared<QuenmoorRoutineContext>(std::move(engine), self, time, std::move(keeper),
                                                            startSample);
    std::thread([core = std::move(self), context = std::move(context)]() mutable {
        try {
            QuenmoorRoutineContext::ActingScope acting(context.get());
            core->body(*context);
        } catch (const QuenmoorRoutineError&) {
        } catch (const std::exception& error) {
            printUnexpected(core->tag, error.what());
        } catch (...) {
            printUnexpected(core->tag, "unknown error");
        }
        // A routine that ended no longer holds an offline render. The engine is let go before the thread
        // reports itself done, so whoever waited for it (reset, a test's end) may drop the last reference on
        // its own terms.
        context->_settleSets();
        if (const auto end = context->_leaveHorizon()) core->endSample = *end;
        core->hasEnded = true;
        context.reset();
        core->stateRaw = rawStopped;
        core->control.threadActive = false;
    }).detach();
}

void RoutineCore::stop() {
    control.shouldStop = true;
    control.broadcastPause();
}

namespace {
int64_t sampleTimeOf(const std::weak_ptr<SynthesisEngine>& engine) {
    const auto running = engine.lock();
    return running ? RoutineCore::actingSampleOf(*running) : 0;
}
} // namespace

std::optional<int64_t> RoutineCore::actingRoutineSample(const SynthesisEngine& engine) {
    if (auto* routine = QuenmoorRoutineContext::_actingOnClockOf(engine)) {
        try {
            return routine->_logicalSample();
        } catch (const EngineTimeError&) {
        }
    }
    return std::nullopt;
}

int64_t RoutineCore::actingSampleOf(const SynthesisEngine& engine) {
    return actingRoutineSample(engine).value_or(engine.currentTime());
}

void RoutineCore::catchUpActingRoutine() const {
    const auto running = engine.lock();
    if (!running || !hasEnded) return;
    const int64_t end = endSample;
    if (auto* routine = QuenmoorRoutineContext::_actingOnClockOf(*running); routine && end >= 0)
        routine->_catchUpTo(end);
}

void RoutineCore::pause() {
    // The moment of the call, before anything else: the wait that notices the pause later counts it from
    // here.
    const double calledAt = time->now();
    std::lock_guard guard(control.pauseMutex);
    uint8_t expected = rawRunning;
    if (!stateRaw.compare_exchange_strong(expected, rawPaused)) return;
    pauseBeganAt = calledAt;
    pauseBeganSample = sampleTimeOf(engine);
    control.isPaused = true;
}

void RoutineCore::resume() {
    const double calledAt = time->now();
    std::lock_guard guard(control.pauseMutex);
    uint8_t expected = rawPaused;
    if (!stateRaw.compare_exchange_strong(expected, rawRunning)) return;
    // Called by a routine on the engine's clock: the pause ends at its logical time, so a pause lasts what
    // the body said, whatever the block.
    const int64_t resumedAt = sampleTimeOf(engine);
    control.pausedSeconds = control.pausedSeconds.load() + std::max(calledAt - pauseBeganAt, 0.0);
    control.pausedSamples = control.pausedSamples.load() + std::max<int64_t>(resumedAt - pauseBeganSample, 0);
    control.isPaused = false;
    // Holds an offline render from the resume on, before the thread has even woken: what it plays next is
    // not rendered past.
    if (auto held = keeper.lock()) {
        const auto running = engine.lock();
        held->publish(running ? std::min(resumedAt, running->currentTime()) : resumedAt);
    }
    control.pauseCondition.notify_all();
}

void RoutineCore::reset() {
    stop();
    while (control.threadActive)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stateRaw = rawIdle;
}

} // namespace detail

namespace {
std::shared_ptr<detail::RoutineCore> makeCore(RoutineBody body, std::shared_ptr<RoutineTimeSource> time,
                                              const char* tag) {
    auto core = std::make_shared<detail::RoutineCore>();
    core->body = std::move(body);
    core->onEngineClock = time == nullptr;
    core->time = time ? std::move(time) : steadyRoutineTime();
    core->tag = tag;
    return core;
}
} // namespace

QuenmoorRoutine::QuenmoorRoutine(RoutineBody body, std::shared_ptr<RoutineTimeSource> time)
    : core_(makeCore(std::move(body), std::move(time), "[QuenmoorRoutine] ")) {}

void QuenmoorRoutine::start(std::shared_ptr<SynthesisEngine> engine) {
    core_->start(core_, std::move(engine));
}

void QuenmoorRoutine::stop() {
    core_->stop();
}

void QuenmoorRoutine::reset() {
    core_->reset();
}

QuenmoorRoutine::State QuenmoorRoutine::state() const noexcept {
    switch (core_->stateRaw.load()) {
    case rawRunning:
        return State::running;
    case rawStopped:
        return State::stopped;
    default:
        return State::idle;
    }
}

QuenmoorTask::QuenmoorTask(RoutineBody body, std::shared_ptr<RoutineTimeSource> time)
    : core_(makeCore(std::move(body), std::move(time), "[QuenmoorTask] ")) {}

std::shared_ptr<QuenmoorTask> QuenmoorTask::run(std::shared_ptr<SynthesisEngine> engine, RoutineBody body) {
    auto task = std::make_shared<QuenmoorTask>(std::move(body));
    task->start(std::move(engine));
    task->waitUntilComplete();
    return task;
}

void QuenmoorTask::start(std::shared_ptr<SynthesisEngine> engine) {
    core_->start(core_, std::move(engine));
}

void QuenmoorTask::_startAt(std::shared_ptr<SynthesisEngine> engine, int64_t sampleTime) {
    core_->start(core_, std::move(engine), sampleTime);
}

void QuenmoorTask::stop() {
    core_->stop();
}

void QuenmoorTask::reset() {
    core_->reset();
}

void QuenmoorTask::pause() {
    core_->pause();
}

void QuenmoorTask::resume() {
    core_->resume();
}

void QuenmoorTask::waitUntilComplete() {
    auto& control = core_->control;
    if (control.threadActive) waitServingMainThread([&] { return !control.threadActive.load(); });
    core_->catchUpActingRoutine();
}

QuenmoorTask::State QuenmoorTask::state() const noexcept {
    switch (core_->stateRaw.load()) {
    case rawRunning:
        return State::running;
    case rawStopped:
        return State::stopped;
    case rawPaused:
        return State::paused;
    default:
        return State::idle;
    }
}

} // namespace QuenmoorSynth
