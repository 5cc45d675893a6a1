/*
 * Turns a duration in seconds into a sample count and runs three countdown rules that start on
 * rising trigger edges. Each rule converts the duration once per call, then walks the segment,
 * comparing each trigger sample with the one before. The countdown and the last trigger sample
 * persist in the object, so a pulse or delay can span several calls, which therefore have to
 * follow signal order. A countdown already running keeps its count if the sample rate changes.
 */
#include "QuenmoorSynth/generators/triggers/TimedTriggers.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace QuenmoorSynth {

int64_t pulseDurationSamples(double sampleRate, double seconds) noexcept {
    const double product = sampleRate * seconds;
    // Written as a negated comparison so that NaN takes this branch too, along with zero, negative
    // and very short durations.
    if (!(product >= 1.0)) return 1;
    // As a double this literal is 2 to the 63rd, so whatever passes the test fits llround's 64-bit
    // result.
    if (product >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(std::llround(product));
}

TimedPulseBase::TimedPulseBase(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
                               ValidGeneratorInput mul, ValidGeneratorInput add, int64_t idle)
    : TriggerGeneratorBase(conformance, std::move(mul), std::move(add))
    , _input(input._resolvedInput())
    , _dur(dur)
    , _remaining(idle) {}

TrigBase::TrigBase(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : TimedPulseBase(conformance, std::move(input), dur, std::move(mul), std::move(add), 0) {}

// The edge sample itself belongs to the pulse: with d = 3 and an edge at sample 10, samples 10, 11
// and 12 carry the level.
void TrigBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const int64_t d = pulseDurationSamples(graph.engine->sampleRate(), _dur);
    const double* t = triggerInputSamples(_input, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        if (isRisingEdge(_prevTrig, t[i])) {
            _level = t[i];
            _remaining = d;
        }
        _prevTrig = t[i];
        if (_remaining >= 1) {
            out[i] = _level;
            --_remaining;
        } else {
            out[i] = 0.0;
        }
    }
}

Trig1Base::Trig1Base(GeneratorConformance conformance, ValidGeneratorInput input, double dur,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : TimedPulseBase(conformance, std::move(input), dur, std::move(mul), std::move(add), 0) {}

void Trig1Base::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const int64_t d = pulseDurationSamples(graph.engine->sampleRate(), _dur);
    const double* t = triggerInputSamples(_input, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        // Assigning and not adding means a retrigger restarts the pulse length from this sample
        // without accumulating time.
        if (isRisingEdge(_prevTrig, t[i])) _remaining = d;
        _prevTrig = t[i];
        if (_remaining >= 1) {
            out[i] = 1.0;
            --_remaining;
        } else {
            out[i] = 0.0;
        }
    }
}

TriggeredDelayBase::TriggeredDelayBase(GeneratorConformance conformance, ValidGeneratorInput input,
                                       double dur, ValidGeneratorInput mul, ValidGeneratorInput add)
    : TimedPulseBase(conformance, std::move(input), dur, std::move(mul), std::move(add), -1) {}

// With d = 3 an edge at sample 10 sets the counter to 3, samples 11 and 12 lower it to 1, and
// sample 13 brings it to 0 and outputs the 1.
void TriggeredDelayBase::_runRule(const SynthGraph& graph, int64_t count, double* out, bool) noexcept {
    const int64_t d = pulseDurationSamples(graph.engine->sampleRate(), _dur);
    const double* t = triggerInputSamples(_input, graph, count);
    for (int64_t i = 0; i < count; ++i) {
        const double trigger = t[i];
        const double previous = _prevTrig;
        // Stored before the early continue below, so the sample that emits the pulse is still
        // remembered for the next edge test.
        _prevTrig = trigger;
        if (_remaining > 0) {
            --_remaining;
            if (_remaining == 0) {
                out[i] = 1.0;
                // Idle is -1 and not 0.
                _remaining = -1;
                continue;
            }
        }
        out[i] = 0.0;
        // Arming comes after the countdown step, so the edge sample is not counted as part of the
        // delay.
        if (_remaining < 0 && isRisingEdge(previous, trigger)) _remaining = d;
    }
}

// The instantiations the header declares extern.
template struct TriggerFamily<TrigBase, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<Trig1Base, TriggerControlOutput::lastHeld>;
template struct TriggerFamily<TriggeredDelayBase, TriggerControlOutput::anyHeld>;

} // namespace QuenmoorSynth
