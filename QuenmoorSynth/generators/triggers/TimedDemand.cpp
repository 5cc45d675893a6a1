/*
 * Supplies two timed value sources, a bounded random walk and a distribution sampler, and the
 * generator core that queries one of them on trigger edges. The core reads trigger and reset
 * inputs sample by sample, turns the distance from the first trigger into seconds, and passes that
 * time to the source, whose parameters are resolved at it. A source answers with a value or with
 * nothing once its repeats are used up, and the core holds the last answer. Edge memory, time
 * base, counter and held value live in the object, so segments must be processed in time order.
 */
#include "QuenmoorSynth/generators/triggers/TimedDemand.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"
#include "QuenmoorSynth/generators/triggers/TriggerFrame.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

// Starts from the source's present state: it neither resets first nor restores afterwards, so a
// second call continues where the first stopped.
std::vector<double> TimedDemandGenerator::samples(int64_t count, double timespan) {
    if (count < 0 || count > demandMaxSampleCount)
        throw PatternError::countOutOfRange("TimedDemandGenerator.samples", count, 0, demandMaxSampleCount);
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) {
        // Both ends of the span are included: count 5 over 2 seconds asks at 0, 0.5, 1, 1.5 and 2.
        // The test for a count of 1 also keeps the divisor from being zero.
        const double time = count != 1 && timespan > 0.0
                                ? static_cast<double>(i) * timespan / static_cast<double>(count - 1)
                                : 0.0;
        const std::optional<double> value = nextValue(time, i);
        if (!value) break;
        values.push_back(*value);
    }
    return values;
}

// The pointer decides which kind of parameter this is. The envelope factory stores 0.0 in value_,
// which is read only when envelope_ is null.
double RTTemporalParameter::resolve(double elapsed, int64_t) const noexcept {
    return envelope_ ? envelope_->valueAtTime(elapsed) : value_;
}

// Zero is replaced whichever way it arose, so an explicit seed of 0 and a clock reading of 0 lead
// to the same state.
uint64_t timedDemandSeedState(std::optional<uint64_t> seed) noexcept {
    const uint64_t raw = seed ? *seed : QuenmoorRandom::clockSeed();
    return raw == 0 ? quenmoorGranularDefaultSeed : raw;
}

// Whether a start was given is kept in _initialised, so an explicit start of 0 differs from none.
// The 0.0 stored for a missing start never reaches the output, because the first request replaces
// it with the middle of the band.
DemandTemporalBrownian::DemandTemporalBrownian(RTTemporalParameter lo, RTTemporalParameter hi,
                                               RTTemporalParameter stepSize, std::optional<double> start,
                                               int64_t repeats, std::optional<uint64_t> seed)
    : _lo(std::move(lo))
    , _hi(std::move(hi))
    , _stepSize(std::move(stepSize))
    , _repeats(repeats)
    , _current(start.value_or(0.0))
    , _initialised(start.has_value())
    , _rng(timedDemandSeedState(seed)) {}

// Exhaustion is tested before anything else, so a refused request draws no random number and
// leaves the walk where it was.
std::optional<double> DemandTemporalBrownian::nextValue(double elapsedSeconds, int64_t counter) {
    if (isExhausted()) return std::nullopt;
    const double lo = _lo.resolve(elapsedSeconds, counter);
    const double hi = _hi.resolve(elapsedSeconds, counter);
    // A negative step size acts like its positive counterpart.
    const double step = std::fabs(_stepSize.resolve(elapsedSeconds, counter));
    double position = _current;
    if (!_initialised) {
        // The middle is taken from the bounds at this request's time, so with envelopes the
        // starting point depends on when the first trigger arrives.
        position = (lo + hi) * 0.5;
        _initialised = true;
    }
    const double u = QuenmoorRandom::unit(_rng);
    // Maps u from 0..1 to an offset of -step..step. With step 2, position 10 and u 0.75 the offset
    // is 1 and the candidate 11.
    const double candidate = (2.0 * step * u - step) + position;
    // Clamped into the band between the bounds, whichever is larger.
    const double bottom = std::min(lo, hi);
    const double top = std::max(lo, hi);
    // Crossed bounds still form a band: lo 5 and hi 3 clamp a candidate of 6 to 5. With ordinary
    // bounds a NaN candidate comes out as top, which follows from the argument order of these two
    // calls.
    const double result = std::min(top, std::max(candidate, bottom));
    // The clamped value is stored, so the next move starts from what was output and not from a
    // point outside the band.
    _current = result;
    ++_callCount;
    return result;
}

// _current keeps its old value, which is ignored while _initialised is false. Clearing the call
// count lets an exhausted walk deliver its repeats again.
void DemandTemporalBrownian::reset() {
    _callCount = 0;
    _initialised = false;
}

DemandTemporalTendency::DemandTemporalTendency(DistributionKind distribution, RTTemporalParameter parX,
                                               RTTemporalParameter parY,
                                               std::optional<RTTemporalParameter> parA,
                                               std::optional<RTTemporalParameter> parB, int64_t repeats,
                                               std::optional<uint64_t> seed)
    : _distribution(distribution)
    , _parX(std::move(parX))
    , _parY(std::move(parY))
    , _parA(std::move(parA))
    , _parB(std::move(parB))
    , _repeats(repeats)
    , _rng(timedDemandSeedState(seed)) {}

std::optional<double> DemandTemporalTendency::nextValue(double elapsedSeconds, int64_t counter) {
    if (isExhausted()) return std::nullopt;
    const double x = _parX.resolve(elapsedSeconds, counter);
    const double y = _parY.resolve(elapsedSeconds, counter);
    // A missing optional parameter reaches sample() as nullopt and not as 0.
    const std::optional<double> a =
        _parA ? std::optional<double>(_parA->resolve(elapsedSeconds, counter)) : std::nullopt;
    const std::optional<double> b =
        _parB ? std::optional<double>(_parB->resolve(elapsedSeconds, counter)) : std::nullopt;
    const double value = sample(_distribution, x, y, a, b, _rng);
    ++_callCount;
    return value;
}

TimedDemandBase::TimedDemandBase(GeneratorConformance conformance, ValidGeneratorInput trig,
                                 ValidGeneratorInput reset, std::shared_ptr<TimedDemandGenerator> demand)
    : GeneratorBase(conformance, 1)
    , _trigInput(trig._resolvedInput())
    , _resetInput(reset._resolvedInput())
    , _demand(std::move(demand)) {
    // Tests the member, because the constructor's parameter has already been moved from.
    QM_PRECONDITION(_demand != nullptr, "TimedDemand needs a source");
}

BlockView TimedDemandBase::_demandSamples(const SynthGraph& graph, int64_t count, bool controlRate) {
    _checkCount(count);
    const double* trig = triggerInputSamples(_trigInput, graph, count);
    const double* reset = triggerInputSamples(_resetInput, graph, count);
    const SynthesisEngine& engine = *graph.engine;
    const double sampleRate = engine.sampleRate();
    // The sample time of this call's first sample: the block's start plus the segment's place in the block,
    // so a trigger in a segment after an event inside the block is not stamped early.
    const int64_t segmentStart = engine.currentTime() + graph.busOffset;
    // The ramp target is left alone here, so the next non-empty segment still ramps from where the
    // last ramp ended.
    if (controlRate && count == 0) {
        previousOutputValue = _heldValue;
        return _result.channelBlock(0, 0);
    }
    double* out = _result.channel(0);
    // Local to the call, so each new control segment may ask once again.
    bool armed = true;
    for (int64_t i = 0; i < count; ++i) {
        if (isRisingEdge(_prevReset, reset[i])) {
            _demand->reset();
            _heldValue = 0.0;
            // Makes the next trigger the new time zero, even when it falls on this same sample.
            _startSampleTime = -1;
            _counter = 0;
            armed = true;
        }
        _prevReset = reset[i];
        if (isRisingEdge(_prevTrig, trig[i]) && armed) {
            const int64_t now = segmentStart + i;
            if (_startSampleTime < 0) _startSampleTime = now;
            // With a first trigger at sample 100 and another at 580, a rate of 48000 gives 480 /
            // 48000 = 0.01 seconds.
            const double elapsed = static_cast<double>(now - _startSampleTime) / sampleRate;
            // An exhausted source leaves both the held value and the counter unchanged.
            if (const std::optional<double> value = _demand->nextValue(elapsed, _counter)) {
                _heldValue = *value;
                ++_counter;
            }
            // Stays true for audio. For control the request counts as used even if the source had
            // nothing to give.
            armed = !controlRate;
        }
        _prevTrig = trig[i];
        out[i] = _heldValue;
    }
    if (controlRate) {
        // The old target must be read before it is overwritten, or the ramp would start and end on
        // the same value.
        const double from = _rampTarget;
        _rampTarget = _heldValue;
        previousOutputValue =
            fillRampedResult(_result, from, _heldValue, MulAddSpec::identity(), graph, count);
    }
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
