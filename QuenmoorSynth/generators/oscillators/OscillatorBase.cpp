#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// The remainder step of the wrap, for phases still outside [0, 1) after one subtraction or addition:
/// the fractional part with the sign kept, plus 1 when negative; 0 for a phase that is not finite.
[[gnu::noinline, gnu::cold]] double remainderCycle(double p) noexcept {
    if (!std::isfinite(p)) return 0.0;
    double r = p - std::trunc(p);
    if (r < 0.0) r += 1.0;
    return r;
}

/// p after one increment has been added to it.
inline double wrapCycle(double p) noexcept {
    if (p >= 1.0)
        p -= 1.0;
    else if (p < 0.0)
        p += 1.0;
    if (p >= 0.0 && p < 1.0) [[likely]]
        return p;
    return remainderCycle(p);
}

inline double clampedDutyCycle(double d) noexcept {
    if (d <= 0.0) return 0.0;
    if (d > 1.0) return 1.0;
    return d;
}

inline double naiveSawtooth(double t) noexcept {
    return (t + t) - 1.0;
}

inline double naiveSquare(double t) noexcept {
    return 0.5 > t ? 1.0 : -1.0;
}

inline double naiveTriangle(double t) noexcept {
    return 0.5 > t ? 4.0 * t - 1.0 : 3.0 - 4.0 * t;
}

inline double naivePulse(double t, double d) noexcept {
    return d > t ? 1.0 : -1.0;
}

/// The two-sample polynomial band-limited step (PolyBLEP) for a step of 2 at phase 0: what to add to the
/// naive waveform at a phase s that lies within one increment dt > 0 of the step. From -1 just after the
/// step to 0 one increment later; from 0 one increment before it to +1 at it.
inline double stepResidual(double s, double dt) noexcept {
    if (s < dt) {
        const double x = s / dt;
        return (x + x) - x * x + (-1.0);
    }
    if (s > 1.0 - dt) {
        const double x = (s - 1.0) / dt;
        return x * x + x + x + 1.0;
    }
    return 0.0;
}

/// The integrated PolyBLEP (PolyBLAMP) for a corner at phase 0 where the slope rises by 1 per sample: the
/// band-limited ramp minus the naive one, in units of dt. Symmetric about the corner: (1 - |x|)^3 / 6 for
/// x = distance from the corner in samples, within one sample of it, so it rounds a corner off rather than
/// sharpening it.
inline double cornerResidual(double s, double dt) noexcept {
    if (s < dt) {
        const double y = 1.0 - s / dt;
        return y * y * y * dt * (1.0 / 6.0);
    }
    if (s > 1.0 - dt) {
        const double y = 1.0 + (s - 1.0) / dt;
        return y * y * y * dt * (1.0 / 6.0);
    }
    return 0.0;
}

/// Whether a sample is corrected at all: only for a finite, positive increment (an infinite one would make
/// the corner residual infinite).
inline bool corrects(double dt) noexcept {
    return dt > 0.0 && dt < std::numeric_limits<double>::infinity();
}

/// The phase measured from the square's and the triangle's half-cycle point.
inline double halfCycleAway(double t) noexcept {
    return 0.5 > t ? t + 0.5 : t - 0.5;
}

template <bool checkIncrement = true>
inline double bandLimitedSawtooth(double t, double dt) noexcept {
    const double n = naiveSawtooth(t);
    if (checkIncrement && !corrects(dt)) return n;
    return n - stepResidual(t, dt);
}

template <bool checkIncrement = true>
inline double bandLimitedSquare(double t, double dt) noexcept {
    const double n = naiveSquare(t);
    if (checkIncrement && !corrects(dt)) return n;
    return (n + stepResidual(t, dt)) - stepResidual(halfCycleAway(t), dt);
}

template <bool checkIncrement = true>
inline double bandLimitedPulse(double t, double dt, double d) noexcept {
    const double n = naivePulse(t, d);
    if (checkIncrement && !corrects(dt)) return n;
    const double fromFall = d > t ? t + (1.0 - d) : t - d;
    return (n + stepResidual(t, dt)) - stepResidual(fromFall, dt);
}

/// The slope turns from -4 to +4 per cycle at phase 0 and back at 0.5: a change of 8 * dt per sample.
template <bool checkIncrement = true>
inline double bandLimitedTriangle(double t, double dt) noexcept {
    const double n = naiveTriangle(t);
    if (checkIncrement && !corrects(dt)) return n;
    return n + (cornerResidual(t, dt) - cornerResidual(halfCycleAway(t), dt)) * 8.0;
}

double naiveValue(OscillatorWaveform waveform, double t, double d) noexcept {
    switch (waveform) {
    case OscillatorWaveform::sawtooth:
        return naiveSawtooth(t);
    case OscillatorWaveform::square:
        return naiveSquare(t);
    case OscillatorWaveform::triangle:
        return naiveTriangle(t);
    case OscillatorWaveform::pulse:
        return naivePulse(t, d);
    }
    return 0.0;
}

/// A frequency or duty cycle for one call: per sample from a block (0 past its length), or one value.
struct FrameInput {
    const double* samples = nullptr;
    int64_t length = 0;
    double value = 0.0;

    bool perSample() const noexcept { return samples != nullptr; }
    double at(int64_t k) const noexcept { return k < length ? samples[k] : 0.0; }
};

/// out[k] = shape(phase, increment, duty cycle), then the phase advances by the frame's increment.
/// `smallStep`: a constant increment of at most half a cycle from a phase in [0, 1], after which one
/// subtraction always brings the phase back into [0, 1) (p + dt <= 1.5); the wrap's other tests can never
/// act and are left out.
template <bool incrementPerSample, bool dutyPerSample, bool smallStep = false, class Shape>
void oscillate(double* __restrict out, double& phase, int64_t count, const FrameInput& frequency, double sr,
               const FrameInput& dutyCycle, Shape shape) noexcept {
    double p = phase;
    for (int64_t k = 0; k < count; ++k) {
        const double dt = incrementPerSample ? frequency.at(k) / sr : frequency.value;
        const double d = dutyPerSample ? clampedDutyCycle(dutyCycle.at(k)) : dutyCycle.value;
        out[k] = shape(p, dt, d);
        if constexpr (smallStep) {
            p += dt;
            if (p >= 1.0) p -= 1.0;
        } else {
            p = wrapCycle(p + dt);
        }
    }
    phase = p;
}

template <class Shape>
void oscillateWith(double* out, double& phase, int64_t count, const FrameInput& frequency, double sr,
                   const FrameInput& dutyCycle, Shape shape) noexcept {
    if (frequency.perSample()) {
        if (dutyCycle.perSample())
            oscillate<true, true>(out, phase, count, frequency, sr, dutyCycle, shape);
        else
            oscillate<true, false>(out, phase, count, frequency, sr, dutyCycle, shape);
    } else if (frequency.value >= 0.0 && frequency.value <= 0.5 && phase >= 0.0 && phase <= 1.0) {
        if (dutyCycle.perSample())
            oscillate<false, true, true>(out, phase, count, frequency, sr, dutyCycle, shape);
        else
            oscillate<false, false, true>(out, phase, count, frequency, sr, dutyCycle, shape);
    } else {
        if (dutyCycle.perSample())
            oscillate<false, true>(out, phase, count, frequency, sr, dutyCycle, shape);
        else
            oscillate<false, false>(out, phase, count, frequency, sr, dutyCycle, shape);
    }
}

/// Several oscillators side by side, each into its own block: oscillate<false, false, true> for each.
template <int voices, class Shape>
void oscillateTogether(double* const* out, double* const* phase, const double* increment, int64_t count,
                       Shape shape) noexcept {
    double p[voices];
    double dt[voices];
    double* __restrict o[voices];
    for (int j = 0; j < voices; ++j) {
        p[j] = *phase[j];
        dt[j] = increment[j];
        o[j] = out[j];
    }
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 4
        for (int j = 0; j < voices; ++j) {
            o[j][k] = shape(p[j], dt[j], 0.0);
            p[j] += dt[j];
            if (p[j] >= 1.0) p[j] -= 1.0;
        }
    }
    for (int j = 0; j < voices; ++j)
        *phase[j] = p[j];
}

/// The voices in runs of four: more would not fit the registers the shapes need.
template <class Shape>
void oscillateTogether(double* const* out, double* const* phase, const double* increment, int64_t count,
                       int64_t voices, Shape shape) noexcept {
    for (int64_t first = 0; first < voices; first += 4) {
        double* const* o = out + first;
        double* const* p = phase + first;
        const double* dt = increment + first;
        switch (voices - first) {
        case 1:
            oscillateTogether<1>(o, p, dt, count, shape);
            break;
        case 2:
            oscillateTogether<2>(o, p, dt, count, shape);
            break;
        case 3:
            oscillateTogether<3>(o, p, dt, count, shape);
            break;
        default:
            oscillateTogether<4>(o, p, dt, count, shape);
            break;
        }
    }
}

} // namespace

void OscillatorBase::_audioSamplesTogether(const SynthGraph& graph, int64_t count,
                                           OscillatorWaveform waveform, OscillatorBandLimit bandLimit,
                                           GeneratorBase* const* members, int64_t memberCount) {
    if (count < 1 || waveform == OscillatorWaveform::pulse) return;
    const uint64_t serial = graph.timing->segmentSerial();
    const double sr = graph.engine->sampleRate();
    // Only plain numbers are read, so reading them ahead of the other members' computations changes nothing
    // that anybody could see.
    OscillatorBase* together[InterleavedGenerator::maxMembers];
    double* outputs[InterleavedGenerator::maxMembers];
    double* phases[InterleavedGenerator::maxMembers];
    double increments[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && m < InterleavedGenerator::maxMembers; ++m) {
        auto* oscillator = static_cast<OscillatorBase*>(members[m]);
        if (isAmong(together, n, oscillator) || oscillator->_segmentSerial == serial ||
            !isPlainNumber(oscillator->_freqInput) || !isPlainNumber(oscillator->_mulAdd.mulInput) ||
            !isPlainNumber(oscillator->_mulAdd.addInput))
            continue;
        const double dt = oscillator->_freqInput.floatValue(graph) / sr;
        const double p = oscillator->_phase;
        // The small-step kernel with its corrections applied throughout, as _audioSamples chooses it.
        if (!(corrects(dt) && dt <= 0.5 && p >= 0.0 && p <= 1.0)) continue;
        oscillator->_checkCount(count);
        together[n] = oscillator;
        outputs[n] = oscillator->_result.channel(0);
        phases[n] = &oscillator->_phase;
        increments[n] = dt;
        ++n;
    }
    if (n < 2) return;

    if (bandLimit == OscillatorBandLimit::naive) {
        switch (waveform) {
        case OscillatorWaveform::sawtooth:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double, double) { return naiveSawtooth(t); });
            break;
        case OscillatorWaveform::square:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double, double) { return naiveSquare(t); });
            break;
        case OscillatorWaveform::triangle:
        case OscillatorWaveform::pulse:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double, double) { return naiveTriangle(t); });
            break;
        }
    } else {
        switch (waveform) {
        case OscillatorWaveform::sawtooth:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double dt, double) { return bandLimitedSawtooth<false>(t, dt); });
            break;
        case OscillatorWaveform::square:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double dt, double) { return bandLimitedSquare<false>(t, dt); });
            break;
        case OscillatorWaveform::triangle:
        case OscillatorWaveform::pulse:
            oscillateTogether(outputs, phases, increments, count, n,
                              [](double t, double dt, double) { return bandLimitedTriangle<false>(t, dt); });
            break;
        }
    }

    for (int64_t i = 0; i < n; ++i) {
        OscillatorBase& oscillator = *together[i];
        oscillator._mulAdd.applyIfNeeded(oscillator._result, graph, count);
        oscillator._segmentSerial = serial;
        oscillator._cachedResult = oscillator._result.view();
    }
}

ComputationReads OscillatorBase::_plainInputReads() const noexcept {
    return isPlainNumber(_freqInput) && isPlainNumber(_mulAdd.mulInput) && isPlainNumber(_mulAdd.addInput)
               ? ComputationReads::ownState()
               : ComputationReads::anything();
}

double OscillatorBase::startPhase(double phase) noexcept {
    return remainderCycle(phase);
}

OscillatorBase::OscillatorBase(GeneratorConformance conformance, ValidGeneratorInput freq, double phase,
                               ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _freqInput(freq._resolvedInput())
    , _freqIsGenerator(_freqInput.isGenerator())
    , _phase(startPhase(phase))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView OscillatorBase::_audioSamples(const SynthGraph& graph, int64_t count, OscillatorWaveform waveform,
                                        OscillatorBandLimit bandLimit, const ValidGeneratorInput* dutyCycle,
                                        bool dutyCycleIsGenerator) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();

    FrameInput frequency;
    if (_freqIsGenerator) {
        const ChannelView samples = _freqInput.calculatedSamples(graph, count).firstChannel();
        if (samples) frequency = {samples.data, samples.length, 0.0};
    } else {
        frequency.value = _freqInput.floatValue(graph) / sr;
    }

    FrameInput duty;
    if (dutyCycle != nullptr) {
        if (dutyCycleIsGenerator) {
            const ChannelView samples = dutyCycle->calculatedSamples(graph, count).firstChannel();
            if (samples) duty = {samples.data, samples.length, 0.0};
        } else {
            duty.value = clampedDutyCycle(dutyCycle->floatValue(graph));
        }
    }

    double* out = _result.channel(0);
    const auto run = [&](auto shape) { oscillateWith(out, _phase, count, frequency, sr, duty, shape); };
    if (bandLimit == OscillatorBandLimit::naive) {
        switch (waveform) {
        case OscillatorWaveform::sawtooth:
            run([](double t, double, double) { return naiveSawtooth(t); });
            break;
        case OscillatorWaveform::square:
            run([](double t, double, double) { return naiveSquare(t); });
            break;
        case OscillatorWaveform::triangle:
            run([](double t, double, double) { return naiveTriangle(t); });
            break;
        case OscillatorWaveform::pulse:
            run([](double t, double, double d) { return naivePulse(t, d); });
            break;
        }
    } else {
        // With one increment for the whole block, whether the corrections apply is decided once here rather
        // than in every sample: the check in the loop costs about a third of a sawtooth's time.
        const auto runBandLimited = [&](auto checkIncrement) {
            constexpr bool check = decltype(checkIncrement)::value;
            switch (waveform) {
            case OscillatorWaveform::sawtooth:
                run([](double t, double dt, double) { return bandLimitedSawtooth<check>(t, dt); });
                break;
            case OscillatorWaveform::square:
                run([](double t, double dt, double) { return bandLimitedSquare<check>(t, dt); });
                break;
            case OscillatorWaveform::triangle:
                run([](double t, double dt, double) { return bandLimitedTriangle<check>(t, dt); });
                break;
            case OscillatorWaveform::pulse:
                run([](double t, double dt, double d) { return bandLimitedPulse<check>(t, dt, d); });
                break;
            }
        };
        if (frequency.perSample() || !corrects(frequency.value))
            runBandLimited(std::true_type{});
        else
            runBandLimited(std::false_type{});
    }

    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

BlockView OscillatorBase::_controlSamples(const SynthGraph& graph, int64_t count, OscillatorWaveform waveform,
                                          const ValidGeneratorInput* dutyCycle, bool dutyCycleIsGenerator,
                                          double& rampTarget) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double frequency = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    const double d =
        dutyCycle != nullptr
            ? clampedDutyCycle(firstGeneratorSampleOrFloat(*dutyCycle, dutyCycleIsGenerator, graph, count))
            : 0.0;

    const double e = (frequency / sr) * static_cast<double>(count) + _phase;
    double p = e >= 1.0 ? e - 1.0 : e;
    if (!(p >= 0.0 && p < 1.0)) p = remainderCycle(p);
    _phase = p;

    const double y = naiveValue(waveform, p, d);
    rampFromLastTarget(_result, rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

DutyCycleOscillatorBase::DutyCycleOscillatorBase(GeneratorConformance conformance, ValidGeneratorInput freq,
                                                 ValidGeneratorInput dutyCycle, double phase,
                                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : DutyCycleOscillatorBase(dutyCycle._resolvedInput(), conformance, std::move(freq), phase, std::move(mul),
                              std::move(add)) {}

DutyCycleOscillatorBase::DutyCycleOscillatorBase(ValidGeneratorInput resolvedDutyCycle,
                                                 GeneratorConformance conformance, ValidGeneratorInput freq,
                                                 double phase, ValidGeneratorInput mul,
                                                 ValidGeneratorInput add)
    : OscillatorBase(conformance, std::move(freq), phase, std::move(mul), std::move(add))
    , _dutyCycleInput(std::move(resolvedDutyCycle))
    , _dutyCycleIsGenerator(_dutyCycleInput.isGenerator()) {}

// The instantiations the header declares extern.
template struct PhaseOscillatorFamily<OscillatorWaveform::sawtooth, OscillatorBandLimit::naive>;
template struct PhaseOscillatorFamily<OscillatorWaveform::square, OscillatorBandLimit::naive>;
template struct PhaseOscillatorFamily<OscillatorWaveform::triangle, OscillatorBandLimit::naive>;
template struct PulseOscillatorFamily<OscillatorBandLimit::naive>;

} // namespace QuenmoorSynth
