/*
 * Sizes a plate reverb's lines from the sample rate at construction, then renders stereo blocks
 * from a mono source. The memory estimate and the constructor take their lengths from the same
 * helpers, so the two agree as long as both change together. In each frame the source goes through
 * the pre-delay, bandwidth filter and diffusers, both tank halves advance once, and the signed
 * taps are read last. Lines, filter states and oscillator phases carry over between blocks, while
 * the parameters stay fixed within one. A non-finite state is acted on only after the loop, by
 * resetting the whole state.
 */
#include "QuenmoorSynth/generators/reverbs/PlateReverb.hpp"

#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double twoPi = 6.283185307179586;

/// The pre-delay line's length: one second and one frame, or the constant pre-delay's frames and one.
int64_t preDelayLineLength(const ValidGeneratorInput& preDelay, double sampleRate) {
    // The rate is checked before the casts below, which need a finite product; NaN fails this
    // check too.
    if (!isReverbSampleRate(sampleRate)) throw ReverbError::sampleRate("PlateReverb", sampleRate);
    const std::optional<double> scalar = extractScalar(preDelay);
    double seconds = scalar ? *scalar : 0.0;
    if (!(std::isfinite(seconds) && seconds <= plateReverbMaxPreDelay))
        throw ReverbError::lineLength("PlateReverb", "preDelay", seconds, "of at most 10 s");
    if (seconds < 0.0) seconds = 0.0;
    const int64_t oneSecond = static_cast<int64_t>(sampleRate) + 1;
    // The extra frame lets a read reach the full delay, since a line looks back at most size − 1
    // places. At 48000 Hz, 2.5 s gives 120001, while 0.5 s gives 24001 and the one-second minimum
    // of 48001 wins.
    const int64_t requested = static_cast<int64_t>(seconds * sampleRate) + 1;
    return std::max<int64_t>(1, std::max(oneSecond, requested));
}

// Truncates: 142 at 48000 Hz (ratio about 1.6128) becomes 229. The minimum of 1 matters because a
// line of size 0 has no cell to read and its index would never wrap.
int64_t scaledLength(double reference, double ratio) noexcept {
    return std::max<int64_t>(1, static_cast<int64_t>(reference * ratio));
}

int64_t scaledTap(double reference, double ratio) noexcept {
    return std::max<int64_t>(0, static_cast<int64_t>(reference * ratio));
}

/// The lengths at the reference rate: the input diffusers, and per half the modulated all-pass's centre, the
/// first delay, the second all-pass and the second delay.
constexpr std::array<double, 4> diffuserTunings = {142, 107, 379, 277};
constexpr std::array<double, 4> leftHalfTunings = {672, 4453, 1800, 3720};
constexpr std::array<double, 4> rightHalfTunings = {908, 4217, 2656, 3163};

/// The four lines of a half, scaled: the modulated all-pass holds its centre plus the largest excursion.
std::array<int64_t, 4> halfLengths(const std::array<double, 4>& tunings, double ratio) noexcept {
    // At ratio 1 the left line holds 672 + 8 + 4 = 684 samples; the deepest sweep reads places 680
    // and 681, within the last valid place, 683.
    return {scaledLength(tunings[0], ratio) + static_cast<int64_t>(8.0 * ratio) + 4,
            scaledLength(tunings[1], ratio), scaledLength(tunings[2], ratio),
            scaledLength(tunings[3], ratio)};
}

PlateReverb::TankHalf makeHalf(const std::array<double, 4>& tunings, double ratio, double phase) {
    const std::array<int64_t, 4> lengths = halfLengths(tunings, ratio);
    // A default-built line has size 1 but an empty buffer, so all four must be replaced before the
    // half is run.
    PlateReverb::TankHalf half;
    half.centreLength = scaledLength(tunings[0], ratio);
    half.modulatedAllpass = ReverbLine(lengths[0]);
    half.delay1 = ReverbLine(lengths[1]);
    half.allpass2 = ReverbLine(lengths[2]);
    half.delay2 = ReverbLine(lengths[3]);
    half.lfoPhase = phase;
    return half;
}

/// One half of the tank for one frame: `in` is the tank input plus the cross-feed, `modulation` the
/// oscillator's value.
void runHalf(PlateReverb::TankHalf& half, double in, double modulation, double excursion, double decay,
             double damping, FiniteWatch& watch) noexcept {
    ReverbLine& ap = half.modulatedAllpass;
    double o = modulation * excursion + static_cast<double>(half.centreLength);
    const double longest = static_cast<double>(ap.size - 2);
    // The negated comparisons also catch NaN, which lands on the longest delay. Stopping at size −
    // 2 keeps the neighbour n + 1 inside the line, and place 0 is excluded because it still holds
    // the oldest sample.
    if (!(o <= longest)) o = longest;
    if (!(o >= 1.0)) o = 1.0;
    const int64_t n = static_cast<int64_t>(o);
    const double f = o - static_cast<double>(n);
    const double a = ap.behind(n);
    const double a1 = ap.behind(n + 1);
    // Linear interpolation between neighbours: o = 674.25 gives n = 674 and f = 0.25, so z takes
    // 0.75 of a and 0.25 of a1.
    const double z = f * a1 + (1.0 - f) * a;
    const double w = in - 0.7 * z;
    ap.current() = flushed(w, watch);
    ap.advance();
    const double y = z + 0.7 * w;

    half.delay1.current() = flushed(y, watch);
    half.delay1.advance();
    // Read after the write and the advance, this is the oldest sample, written size − 1 frames
    // earlier: 4452 for a line of 4453.
    const double q = half.delay1.current();

    half.lowpassState = flushed(half.lowpassState * damping + q * (1.0 - damping), watch);

    const double b = half.allpass2.current();
    // Decay acts here and again on the cross-feed, so a trip through both halves applies it four
    // times: 0.5 leaves 0.0625.
    const double w2 = b * 0.5 + half.lowpassState * decay;
    half.allpass2.current() = flushed(w2, watch);
    half.allpass2.advance();
    const double y2 = b - 0.5 * w2;

    half.delay2.current() = flushed(y2, watch);
    half.delay2.advance();
}

double tapValue(const PlateReverb::TankHalf& left, const PlateReverb::TankHalf& right,
                const PlateReverb::Tap& tap) noexcept {
    const PlateReverb::TankHalf& half = tap.leftHalf ? left : right;
    const ReverbLine& line = tap.which == 1 ? half.delay1 : tap.which == 2 ? half.allpass2 : half.delay2;
    // The limit matters at tiny ratios: at 15.5 Hz the reference tap 1996 scales to 1 while its
    // line of 3720 also scales to 1, so place 0 is read instead.
    return tap.sign * (line.behind(std::min(tap.back, line.size - 1)) * 0.6);
}

void clearHalf(PlateReverb::TankHalf& half) noexcept {
    half.modulatedAllpass.clear();
    half.delay1.clear();
    half.allpass2.clear();
    half.delay2.clear();
    half.lowpassState = 0.0;
}

} // namespace

int64_t plateReverbMemoryBytes(const ValidGeneratorInput& preDelay, double sampleRate) {
    // Computed first so that a bad rate or pre-delay throws before the ratio is used. At 29761 Hz
    // without a numeric pre-delay the sum is 29762 + 905 + 10657 + 10956 = 52280 samples.
    int64_t samples = preDelayLineLength(preDelay._resolvedInput(), sampleRate);
    const double r = sampleRate / plateReverbReferenceSampleRate;
    for (const double tuning : diffuserTunings)
        samples += scaledLength(tuning, r);
    for (const auto& tunings : {leftHalfTunings, rightHalfTunings})
        for (const int64_t length : halfLengths(tunings, r))
            samples += length;
    return samples * static_cast<int64_t>(sizeof(double));
}

PlateReverb::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput decay, ValidGeneratorInput bandwidth,
                          ValidGeneratorInput damping, ValidGeneratorInput modDepth,
                          ValidGeneratorInput modRate, ValidGeneratorInput preDelay, ValidGeneratorInput mix,
                          double sampleRate, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _input(input._resolvedInput())
    , _decay(decay._resolvedInput())
    , _bandwidth(bandwidth._resolvedInput())
    , _damping(damping._resolvedInput())
    , _modDepth(modDepth._resolvedInput())
    , _modRate(modRate._resolvedInput())
    , _preDelay(preDelay._resolvedInput())
    , _mix(mix._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _inputIsGenerator(_input.isGenerator())
    , _sampleRate(sampleRate)
    , _sampleRateRecip(1.0 / sampleRate)
    , _preDelayLine(preDelayLineLength(_preDelay, sampleRate)) {
    const double r = sampleRate / plateReverbReferenceSampleRate;
    for (size_t k = 0; k < 4; ++k)
        _diffusers[k] = ReverbLine(scaledLength(diffuserTunings[k], r));
    _leftHalf = makeHalf(leftHalfTunings, r, 0.0);
    // Phases count in cycles, so the right oscillator runs a quarter cycle ahead of the left.
    _rightHalf = makeHalf(rightHalfTunings, r, 0.25);
    _modMaxOffsetScaled = 8.0 * r;
    // Each output takes four taps from its own half and three, all negated, from the other.
    _leftTaps = {Tap{true, 1, scaledTap(2974, r), 1.0},   Tap{true, 1, scaledTap(266, r), 1.0},
                 Tap{true, 2, scaledTap(1913, r), -1.0},  Tap{true, 3, scaledTap(1996, r), 1.0},
                 Tap{false, 1, scaledTap(1990, r), -1.0}, Tap{false, 2, scaledTap(187, r), -1.0},
                 Tap{false, 3, scaledTap(1066, r), -1.0}};
    _rightTaps = {Tap{false, 1, scaledTap(353, r), 1.0},   Tap{false, 1, scaledTap(3627, r), 1.0},
                  Tap{false, 2, scaledTap(1228, r), -1.0}, Tap{false, 3, scaledTap(2673, r), 1.0},
                  Tap{true, 1, scaledTap(2111, r), -1.0},  Tap{true, 2, scaledTap(335, r), -1.0},
                  Tap{true, 3, scaledTap(121, r), -1.0}};
}

std::shared_ptr<ChannelSelect::Audio> PlateReverb::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> PlateReverb::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView PlateReverb::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double decay = _decay.floatValue(graph);
    if (!(decay < 0.99))
        decay = 0.99;
    else if (decay < 0.0)
        decay = 0.0;
    const double bandwidth = unitOrOne(_bandwidth.floatValue(graph));
    const double damping = unitOrOne(_damping.floatValue(graph));
    const double modDepth = unitOrOne(_modDepth.floatValue(graph));
    const double modRate = _modRate.floatValue(graph);
    const double mix = unitOrOne(_mix.floatValue(graph));
    const double preDelay = _preDelay.floatValue(graph);
    // Clamped before the conversion: a NaN, infinite or huge pre-delay is limited to the line.
    const double preDelayFrames = (preDelay > 0.0 ? preDelay : 0.0) * _sampleRate;
    const int64_t longestPreDelay = _preDelayLine.size - 1;
    const int64_t d = preDelayFrames < static_cast<double>(longestPreDelay)
                          ? static_cast<int64_t>(preDelayFrames)
                          : longestPreDelay;
    GeneratorOrScalar input{};
    if (_inputIsGenerator)
        input.samples = _input.calculatedSamples(graph, count).firstChannel();
    else
        input.scalar = _input.floatValue(graph);
    const double dry = 1.0 - mix;
    const double excursion = modDepth * _modMaxOffsetScaled;
    const double phaseStep = (modRate > 0.0 ? modRate : 0.0) * _sampleRateRecip;

    double* outL = _result.channel(0);
    double* outR = _result.channel(1);
    FiniteWatch watch;
    for (int64_t i = 0; i < count; ++i) {
        const double x =
            _inputIsGenerator
                ? (input.samples ? sampleOrZero(input.samples.data, i, input.samples.length) : 0.0)
                : input.scalar;
        _preDelayLine.current() = x;
        _preDelayLine.advance();
        // The index has already advanced, so place 1 is x itself and place 0 the oldest sample; a
        // delay below 1 must therefore bypass the line.
        const double p = d < 1 ? x : _preDelayLine.behind(d);

        double v = _bwState * (1.0 - bandwidth) + p * bandwidth;
        _bwState = flushed(v, watch);
        constexpr std::array<double, 4> g = {0.75, 0.75, 0.625, 0.625};
        for (size_t k = 0; k < 4; ++k) {
            ReverbLine& line = _diffusers[k];
            const double b = line.current();
            const double w = v + g[k] * b;
            line.current() = flushed(w, watch);
            line.advance();
            v = b - g[k] * w;
        }
        const double t = v;

        // Both cross-feeds are read before either half runs. Read later, the right half would get
        // the left's output from this frame, and the halves would no longer be treated alike.
        const double crossL = decay * _rightHalf.delay2.current();
        const double crossR = decay * _leftHalf.delay2.current();
        for (TankHalf* half : {&_leftHalf, &_rightHalf}) {
            half->lfoPhase += phaseStep;
            if (half->lfoPhase >= 1.0) half->lfoPhase -= 1.0;
        }
        const double mL = std::sin(twoPi * _leftHalf.lfoPhase);
        const double mR = std::sin(twoPi * _rightHalf.lfoPhase);
        runHalf(_leftHalf, crossL + t, mL, excursion, decay, damping, watch);
        runHalf(_rightHalf, crossR + t, mR, excursion, decay, damping, watch);

        double sumL = 0.0;
        double sumR = 0.0;
        for (const Tap& tap : _leftTaps)
            sumL += tapValue(_leftHalf, _rightHalf, tap);
        for (const Tap& tap : _rightTaps)
            sumR += tapValue(_leftHalf, _rightHalf, tap);
        outL[i] = sumL * mix + x * dry;
        outR[i] = sumR * mix + x * dry;
    }
    // The phases need their own test: an infinite rate makes the sine NaN, but runHalf clamps the
    // resulting delay, so the stored samples can stay finite and the watch sees nothing. Samples
    // already rendered in this block are not rewritten.
    if (watch.sawNonFinite() || !std::isfinite(_leftHalf.lfoPhase) || !std::isfinite(_rightHalf.lfoPhase)) {
        _preDelayLine.clear();
        _bwState = 0.0;
        for (ReverbLine& line : _diffusers)
            line.clear();
        clearHalf(_leftHalf);
        clearHalf(_rightHalf);
        _leftHalf.lfoPhase = 0.0;
        _rightHalf.lfoPhase = 0.25;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
