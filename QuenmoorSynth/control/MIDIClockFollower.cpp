/*
 * Turns the arrival times of timing clocks into a tempo and passes it to the beat clock. handle()
 * sorts the messages: a clock goes to tick(), while start, continue and stop go to restart(),
 * which switches following on or off and empties the history. tick() reads the time before taking
 * the lock, estimates under it, and calls the beat clock after releasing it.
 */
#include "QuenmoorSynth/control/MIDIClockFollower.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

MIDIClockFollower::MIDIClockFollower(std::shared_ptr<SynthesisEngine> engine,
                                     std::shared_ptr<QuenmoorClock> clock, int64_t smoothingWindowTicks,
                                     double minBPM, double maxBPM)
    : clock_(std::move(clock))
    , smoothingWindowTicks_(smoothingWindowTicks)
    , minBPM_(minBPM)
    , maxBPM_(maxBPM) {
    QM_PRECONDITION(engine != nullptr && clock_ != nullptr, "a clock follower needs an engine and a clock");
    QM_PRECONDITION(smoothingWindowTicks > 1, "smoothingWindowTicks must be greater than 1");
    QM_PRECONDITION(minBPM > 0, "minBPM must be greater than 0");
    QM_PRECONDITION(minBPM <= maxBPM, "minBPM must not be above maxBPM");
    sampleRate_ = engine->sampleRate();
    // The closure takes over the shared pointer and so keeps the engine alive as long as the
    // follower. The sample rate has to be read before this move.
    timeProvider_ = [engine = std::move(engine)] { return engine->currentTime(); };
    // A window of N intervals needs N + 1 stamps, and tick() adds one before it trims: a window of
    // 24 holds 25 stamps and briefly 26.
    tickHistory_.reserve(static_cast<size_t>(smoothingWindowTicks) + 2);
}

void MIDIClockFollower::handle(const MIDIMessage& message) {
    switch (message.kind()) {
    case MIDIMessage::Kind::clock:
        tick();
        break;
    case MIDIMessage::Kind::start:
    case MIDIMessage::Kind::continue_:
        restart(true);
        break;
    case MIDIMessage::Kind::stop:
        restart(false);
        break;
    default:
        break;
    }
}

void MIDIClockFollower::restart(bool running) {
    std::lock_guard guard(lock_);
    isRunning_ = running;
    tickHistory_.clear();
    estimatedBPM_ = 0;
    // With the last pushed tempo at 0, the first new estimate above the update threshold is sent
    // even if it equals the tempo from before.
    lastPushedBPM_ = 0;
}

void MIDIClockFollower::reset() {
    std::lock_guard guard(lock_);
    tickHistory_.clear();
    estimatedBPM_ = 0;
    lastPushedBPM_ = 0;
}

void MIDIClockFollower::tick() {
    const int64_t now = timeProvider_();
    double push = 0;
    {
        std::lock_guard guard(lock_);
        if (!isRunning_) return;
        tickHistory_.push_back(now);
        if (static_cast<int64_t>(tickHistory_.size()) > smoothingWindowTicks_ + 1)
            tickHistory_.erase(tickHistory_.begin());
        const size_t entries = tickHistory_.size();
        // A single stamp spans no interval, so the second clock after a restart gives the first
        // estimate.
        if (entries < 2) return;
        // In double: two stamps far apart must not overflow the subtraction.
        const double interval =
            (static_cast<double>(tickHistory_.back()) - static_cast<double>(tickHistory_.front())) /
            static_cast<double>(entries - 1);
        // Ticks stamped within one rendered block give 0 here, which would divide by zero below.
        // The negated test also turns away negative values and NaN.
        if (!(interval > 0)) return;
        // At 48000 Hz an average of 1000 samples per tick makes 24 ticks last half a second, which
        // is 120 BPM.
        const double bpm =
            secondsPerMinute / ((interval / sampleRate_) * static_cast<double>(ticksPerQuarterNote));
        if (!std::isfinite(bpm)) return;
        const double clamped = std::min(bpm <= minBPM_ ? minBPM_ : bpm, maxBPM_);
        estimatedBPM_ = clamped;
        // Compared with the last tempo sent, not the last estimate, so a slow drift adds up until
        // it passes the threshold.
        if (!(std::fabs(clamped - lastPushedBPM_) > bpmUpdateEpsilon)) return;
        lastPushedBPM_ = clamped;
        push = clamped;
    }
    clock_->setBpm(push);
}

double MIDIClockFollower::estimatedBPM() const {
    std::lock_guard guard(lock_);
    return estimatedBPM_;
}

bool MIDIClockFollower::isRunning() const {
    std::lock_guard guard(lock_);
    return isRunning_;
}

} // namespace QuenmoorSynth
