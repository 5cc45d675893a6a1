/*
 * Produces a train of ones from a phase accumulator that fires on reaching 1. Both rates share the
 * phase and the restart value set up by the base constructor, and both carry the phase from one
 * call to the next. The audio form tests, writes and then advances for each sample; the control
 * form advances by the whole segment first, then tests once and ramps to the outcome. The
 * multiply-add comes last in both.
 */
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

Impulse::Base::Base(GeneratorConformance conformance, ValidGeneratorInput freq, double initPhase,
                    ValidGeneratorInput mul, ValidGeneratorInput add)
    : OscillatorBase(conformance, std::move(freq), 0.0, std::move(mul), std::move(add)) {
    // OscillatorBase is given a phase of 0, which is replaced here. With initPhase 0.25 the phase
    // starts at 0.75, so an increment of 0.25 reaches 1 and fires on the second sample.
    _phase = 1.0 - initPhase;
    _startPhase = _phase;
}

Impulse::Audio::Audio(ValidGeneratorInput freq, double initPhase, ValidGeneratorInput mul,
                      ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(freq), initPhase, std::move(mul), std::move(add)) {
}

BlockView Impulse::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    double* out = _result.channel(0);
    double p = _phase;
    // A frequency that is not finite holds the train where it is, silent (a due impulse waits), until the
    // frequency is finite again.
    if (_freqIsGenerator) {
        const ChannelView frequency = _freqInput.calculatedSamples(graph, count).firstChannel();
        for (int64_t k = 0; k < count; ++k) {
            const double increment = (frequency && k < frequency.length ? frequency.data[k] : 0.0) / sr;
            if (!std::isfinite(increment)) {
                out[k] = 0.0;
                continue;
            }
            if (p >= 1.0) {
                out[k] = 1.0;
                // Subtracting 1 instead of resetting to 0 keeps the overshoot, so the average rate
                // stays exact: from phase 0 an increment of 0.3 fires at 1.2, keeps 0.2, and next
                // fires three samples later instead of four.
                p -= 1.0;
            } else {
                out[k] = 0.0;
            }
            p += increment;
        }
    } else {
        const double increment = _freqInput.floatValue(graph) / sr;
        if (!std::isfinite(increment)) {
            std::fill(out, out + count, 0.0);
        } else {
            for (int64_t k = 0; k < count; ++k) {
                if (p >= 1.0) {
                    out[k] = 1.0;
                    p -= 1.0;
                } else {
                    out[k] = 0.0;
                }
                p += increment;
            }
        }
    }
    _phase = std::isfinite(p) ? p : _startPhase;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Impulse::Control::Control(ValidGeneratorInput freq, double initPhase, ValidGeneratorInput mul,
                          ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(freq), initPhase, std::move(mul),
           std::move(add)) {}

BlockView Impulse::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double v = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    const double advance = (v * static_cast<double>(count)) / sr;
    const double e = advance + _phase;
    double y = 0.0;
    // A frequency that is not finite holds the phase, silent, as at audio rate.
    if (std::isfinite(advance)) {
        if (e >= 1.0) {
            // Drops every whole cycle at once, where the audio form drops one per sample. At 1950
            // Hz, 48 kHz and 64 samples the advance is 2.6: from phase 0 the segment ramps to a
            // single 1 and 0.6 is kept.
            _phase = e - std::trunc(e);
            y = 1.0;
        } else {
            _phase = e;
        }
    }
    // An e that overflows to infinity becomes NaN in the subtraction above, so the phase has to be
    // restored before the next segment reads it.
    if (!std::isfinite(_phase)) _phase = _startPhase;
    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
