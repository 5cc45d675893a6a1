#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutine.hpp"

#include <cmath>
#include <limits>

namespace QuenmoorSynth {

namespace {
int64_t elapsedSince(int64_t now, int64_t anchor) {
    int64_t elapsed = 0;
    QM_PRECONDITION(!__builtin_sub_overflow(now, anchor, &elapsed),
                    "the engine's sample counter is out of reach of the clock's anchor");
    return elapsed;
}
} // namespace

QuenmoorClock::QuenmoorClock(std::shared_ptr<SynthesisEngine> engine, double bpm)
    : engine_(std::move(engine)) {
    QM_PRECONDITION(engine_ != nullptr, "a clock needs an engine");
    QM_PRECONDITION(bpm > 0, "a clock's tempo must be greater than 0");
    sampleRate_ = engine_->sampleRate();
    epoch_ = engine_->currentTime();
    state_ = State{bpm, 0.0, epoch_};
}

double QuenmoorClock::bpm() const {
    std::lock_guard guard(lock_);
    return state_.bpm;
}

void QuenmoorClock::setBpm(double bpm) {
    QM_PRECONDITION(bpm > 0, "a clock's tempo must be greater than 0");
    // From a routine on this engine's clock the change anchors at the routine's logical time (the bar line
    // it waited for), not where its thread woke ahead of it.
    const auto acting = detail::RoutineCore::actingRoutineSample(*engine_);
    std::lock_guard guard(lock_);
    // The counter is read under the lock, so that a reader never sees the mapping re-anchored behind it.
    const int64_t now = acting.value_or(engine_->currentTime());
    const double elapsed = static_cast<double>(elapsedSince(now, state_.tempoChangeSample));
    state_.beatOffset += elapsed / sampleRate_ * state_.bpm / 60.0;
    state_.tempoChangeSample = now;
    state_.bpm = bpm;
}

double QuenmoorClock::beatAt(int64_t sampleTime) const noexcept {
    const double elapsed = static_cast<double>(elapsedSince(sampleTime, state_.tempoChangeSample));
    return state_.beatOffset + state_.bpm * (elapsed / sampleRate_) / 60.0;
}

double QuenmoorClock::currentBeat() const {
    const auto acting = detail::RoutineCore::actingRoutineSample(*engine_);
    std::lock_guard guard(lock_);
    // The counter is read under the lock, so that a reader never sees the mapping re-anchored behind it.
    const int64_t now = acting.value_or(engine_->currentTime());
    return beatAt(now);
}

int64_t QuenmoorClock::sampleTimeLocked(double beat) const {
    const double samples = std::round((beat - state_.beatOffset) * 60.0 / state_.bpm * sampleRate_);
    // 2^63 is exact as a double; every whole double below it and at or above -2^63 converts.
    constexpr double limit = 9223372036854775808.0;
    int64_t result = 0;
    if (!std::isfinite(samples) || !(samples < limit) || !(samples >= -limit) ||
        __builtin_add_overflow(state_.tempoChangeSample, static_cast<int64_t>(samples), &result))
        throw EngineTimeError("beat " + doubleDescription(beat) + " at " + doubleDescription(state_.bpm) +
                              " bpm is not a representable sample time");
    return result;
}

int64_t QuenmoorClock::sampleTime(double beat) const {
    std::lock_guard guard(lock_);
    return sampleTimeLocked(beat);
}

int64_t QuenmoorClock::nextBeat(std::optional<double> beat) const {
    const auto acting = detail::RoutineCore::actingRoutineSample(*engine_);
    std::lock_guard guard(lock_);
    // The counter is read under the lock, so that a reader never sees the mapping re-anchored behind it.
    const int64_t now = acting.value_or(engine_->currentTime());
    const double from = beat ? *beat : beatAt(now);
    return sampleTimeLocked(std::floor(from) + 1.0);
}

QuenmoorClock::State QuenmoorClock::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

} // namespace QuenmoorSynth
