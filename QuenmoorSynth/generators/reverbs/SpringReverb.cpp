/*
 * Turns a mono input into a decaying spring-like tail, one block at a time. The constructor checks
 * the rate and pre-delay, then builds one pre-delay line and two loops that differ only in their
 * all-pass lengths; springReverbMemoryBytes uses the same length helpers, so its figure follows
 * what the constructor builds. In _computeSamples the settings are fixed for the block, and each
 * frame passes through the pre-delay into runLoop, which keeps its state in the Loop between
 * frames and blocks.
 */
#include "QuenmoorSynth/generators/reverbs/SpringReverb.hpp"

#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr std::array<double, 8> allpassPrimes = {37, 41, 47, 53, 59, 67, 73, 79};

/// The nearest integer of a bounded value as the truncation of v + 0.5, at least 1.
int64_t nearestAtLeastOne(double value) noexcept {
    return std::max<int64_t>(1, static_cast<int64_t>(value + 0.5));
}

// The extra cell makes up for writing before reading: 0.01 s at 44100 Hz gives 442 cells, and the
// cell read after advancing was written 441 frames earlier. A pre-delay of 0 gives 2 cells, a
// delay of one frame.
int64_t preDelayLength(double preDelay, double sampleRate) {
    if (!isReverbSampleRate(sampleRate)) throw ReverbError::sampleRate("SpringReverb", sampleRate);
    if (!(std::isfinite(preDelay) && preDelay <= springReverbMaxPreDelay))
        throw ReverbError::lineLength("SpringReverb", "preDelay", preDelay, "of at most 10 s");
    // A negative pre-delay gives the shortest line; clamped first so the conversion is defined.
    return nearestAtLeastOne(std::max(preDelay * sampleRate, 0.0)) + 1;
}

/// A loop's lines: the main line, then its eight all-passes, `extra` samples longer for the right loop.
std::array<int64_t, 9> loopLengths(double sampleRate, int64_t extra) noexcept {
    // Scales the all-pass delays to keep their duration at other rates: at 48000 Hz the first is
    // 37 x 1.0884 = 40.27, so 40 samples, and 47 in the right loop.
    const double r = sampleRate / springReverbReferenceSampleRate;
    std::array<int64_t, 9> lengths{nearestAtLeastOne(0.05 * sampleRate)};
    for (size_t k = 0; k < 8; ++k)
        lengths[k + 1] = std::max<int64_t>(1, nearestAtLeastOne(allpassPrimes[k] * r) + extra);
    return lengths;
}

SpringReverb::Loop makeLoop(double sampleRate, int64_t extra) {
    const std::array<int64_t, 9> lengths = loopLengths(sampleRate, extra);
    SpringReverb::Loop loop;
    loop.main = ReverbLine(lengths[0]);
    for (size_t k = 0; k < 8; ++k)
        loop.allpasses[k] = ReverbLine(lengths[k + 1]);
    return loop;
}

// Counted in samples and not scaled with the rate.
constexpr int64_t rightLoopExtra = 7;

/// One frame of one loop fed by the pre-delayed input d; returns the all-pass chain's output.
double runLoop(SpringReverb::Loop& loop, double d, double g, double c, double a,
               FiniteWatch& watch) noexcept {
    // The feedback comes from the previous frame. That one-frame lag plus the main line's size - 1
    // makes its part of the loop exactly its size.
    const double s = loop.feedback * g + d;
    loop.main.current() = flushed(s, watch);
    loop.main.advance();
    double e = loop.main.current();
    for (ReverbLine& line : loop.allpasses) {
        // The old value must be read before the cell is overwritten. With c = 0.45, an input of 1
        // into an empty line gives y = -0.45 and stores 0.7975, which comes out one line length
        // later.
        const double b = line.current();
        const double y = b - c * e;
        line.current() = flushed(c * y + e, watch);
        line.advance();
        e = y;
    }
    // The two weights sum to 1, so a steady signal keeps its level and damping shortens mainly the
    // high frequencies. The caller gets e from before this filter.
    loop.lowpassState = flushed(loop.lowpassState * a + (1.0 - a) * e, watch);
    loop.feedback = loop.lowpassState;
    return e;
}

void clearLoop(SpringReverb::Loop& loop) noexcept {
    loop.main.clear();
    for (ReverbLine& line : loop.allpasses)
        line.clear();
    loop.lowpassState = 0.0;
    loop.feedback = 0.0;
}

} // namespace

int64_t springReverbMemoryBytes(double preDelay, double sampleRate) {
    int64_t samples = preDelayLength(preDelay, sampleRate);
    // At 44100 Hz without pre-delay this adds 2661 and 2717 samples to the 2 above: 5380 samples,
    // or 43040 bytes.
    for (const int64_t extra : {int64_t{0}, rightLoopExtra})
        for (const int64_t length : loopLengths(sampleRate, extra))
            samples += length;
    return samples * static_cast<int64_t>(sizeof(double));
}

// The base initializer calls preDelayLength only for its checks and drops the result, so a bad
// argument throws before the base or a line is built.
SpringReverb::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput decay, ValidGeneratorInput tension,
                           ValidGeneratorInput damping, ValidGeneratorInput mix, double preDelay,
                           double sampleRate, bool stereo, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (preDelayLength(preDelay, sampleRate), stereo ? 2 : 1))
    , _input(input._resolvedInput())
    , _decay(decay._resolvedInput())
    , _tension(tension._resolvedInput())
    , _damping(damping._resolvedInput())
    , _mix(mix._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _inputIsGenerator(_input.isGenerator())
    , _sampleRate(sampleRate)
    , _stereo(stereo)
    , _preDelayLine(preDelayLength(preDelay, sampleRate))
    , _left(makeLoop(sampleRate, 0))
    , _right(makeLoop(sampleRate, rightLoopExtra)) {
    // At 44100 Hz this is 2205 + 456 = 2661 samples.
    _totalLoopSamples = static_cast<double>(_left.main.size);
    for (const ReverbLine& line : _left.allpasses)
        _totalLoopSamples += static_cast<double>(line.size);
}

// shared_from_this needs a shared_ptr that already owns the reverb, so neither channel can be
// taken from a constructor.
std::shared_ptr<ChannelSelect::Audio> SpringReverb::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> SpringReverb::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView SpringReverb::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double decay = _decay.floatValue(graph);
    const double tension = unitOrOne(_tension.floatValue(graph));
    const double damping = unitOrOne(_damping.floatValue(graph));
    const double mix = unitOrOne(_mix.floatValue(graph));
    const double wet = mix;
    const double dry = 1.0 - wet;
    if (!(decay >= 0.001)) decay = 0.001;
    // One trip around the loop loses its share of the 60 dB: a 1 s decay at 44100 Hz gives
    // exp(-6.908 x 2661 / 44100), about 0.659. The cap keeps an infinite decay, whose exponential
    // is 1, from circulating forever.
    const double g =
        std::min(0.999, std::exp(reverbLnOneThousandth * _totalLoopSamples / (decay * _sampleRate)));
    const double c = 0.9 * tension;
    const double a = 0.95 * damping;
    GeneratorOrScalar input{};
    if (_inputIsGenerator)
        input.samples = _input.calculatedSamples(graph, count).firstChannel();
    else
        input.scalar = _input.floatValue(graph);

    double* outL = _result.channel(0);
    double* outR = _stereo ? _result.channel(1) : nullptr;
    FiniteWatch watch;
    for (int64_t i = 0; i < count; ++i) {
        const double x =
            _inputIsGenerator
                ? (input.samples ? sampleOrZero(input.samples.data, i, input.samples.length) : 0.0)
                : input.scalar;
        _preDelayLine.current() = x;
        _preDelayLine.advance();
        const double d = _preDelayLine.current();
        outL[i] = runLoop(_left, d, g, c, a, watch) * wet + x * dry;
        // In mono the right loop is allocated but never run.
        if (outR) outR[i] = runLoop(_right, d, g, c, a, watch) * wet + x * dry;
    }
    // The pre-delay is cleared too, because a non-finite input still waiting in it would spoil the
    // loops again in a later block.
    if (watch.sawNonFinite()) {
        _preDelayLine.clear();
        clearLoop(_left);
        clearLoop(_right);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
