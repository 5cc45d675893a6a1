/*
 * Generates low-frequency noise by driving a small shape kernel that holds the drawn values and
 * interpolates between them. The audio class passes the kernel a period for every sample, and the
 * kernel itself counts samples and decides when to draw. The control class keeps the phase
 * instead, gives the kernel one draw per elapsed period and then asks for the shape at what
 * remains. Both take their draws from the one random state, which the kernel's starting draws have
 * already advanced.
 */
#include "QuenmoorSynth/generators/noise/LFNoises.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <concepts>
#include <utility>

namespace QuenmoorSynth {

// freqIsGenerator reads freqInput, so freqInput must stay declared first in the class: members are
// initialized in declaration order.
LFNoiseBase::LFNoiseBase(GeneratorConformance conformance, uint64_t state, ValidGeneratorInput freq,
                         ValidGeneratorInput mul, ValidGeneratorInput add)
    : NoiseBase(conformance, state, std::move(mul), std::move(add))
    , freqInput(freq._resolvedInput())
    , freqIsGenerator(freqInput.isGenerator()) {}

namespace {

/// The seed rule, then the kernel's starting draws; the state after them.
template <class Kernel>
uint64_t startingState(Kernel& kernel, std::optional<uint64_t> seed, uint64_t classConstant) {
    uint64_t state = noiseSeedState(seed, classConstant);
    // Step and Line draw once here and Curve three times. Returning the state after these draws
    // keeps the running noise from repeating them.
    kernel.start(state);
    return state;
}

// The comparison is false for not a number, which therefore counts as a frequency of 0. An
// infinite frequency gives a period of 0.
double periodOf(double sr, double freq) noexcept {
    return freq > 0.0 ? sr / freq : std::numeric_limits<double>::infinity();
}

} // namespace

// startingState writes into the Kernel part of this object while the arguments for LFNoiseBase are
// being evaluated. That works because Kernel is the first base and is already constructed; with
// the bases swapped, its member initializers would later wipe the starting draws.
template <class Kernel>
LFNoise<Kernel>::Base::Base(GeneratorConformance conformance, uint64_t classConstant,
                            ValidGeneratorInput freq, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                            ValidGeneratorInput add)
    : LFNoiseBase(conformance, startingState<Kernel>(*this, seed, classConstant), std::move(freq),
                  std::move(mul), std::move(add)) {}

template <class Kernel>
LFNoise<Kernel>::Audio::Audio(ValidGeneratorInput freq, std::optional<uint64_t> seed, ValidGeneratorInput mul,
                              ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, seedConstant, std::move(freq), seed, std::move(mul),
           std::move(add)) {}

template <class Kernel>
double LFNoise<Kernel>::Audio::floatValue(const SynthGraph& graph) {
    // Step and Line have current(), Curve does not, so Curve takes the second branch and the call
    // to current() is never compiled for it.
    if constexpr (requires(const Kernel& k) { k.current(); })
        return Kernel::current();
    else
        return GeneratorBase::floatValue(graph);
}

template <class Kernel>
BlockView LFNoise<Kernel>::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    const double sr = graph.engine->sampleRate();
    const double* perSample = nullptr;
    double freq = 0.0;
    if (this->freqIsGenerator) {
        const BlockView block = this->freqInput.calculatedSamples(graph, count);
        if (block.hasChannel()) {
            // The loop below reads perSample up to count - 1, so a shorter block would be read
            // past its end.
            QM_PRECONDITION(block.length >= count, "a frequency block holds fewer samples than asked for");
            perSample = block.channel(0);
        } else {
            freq = this->freqInput.floatValue(graph);
        }
    } else {
        freq = this->freqInput.floatValue(graph);
    }
    this->_checkCount(count);
    double* __restrict out = this->_result.channel(0);
    Kernel& kernel = *this;
    uint64_t state = this->rngState;
    const double blockPeriod = periodOf(sr, freq);
    // Fractional periods even out over time: at 48000 samples a second and 19200 Hz the period is
    // 2.5, and a fresh Step draws at samples 0, 3, 5 and 8.
    for (int64_t i = 0; i < count; ++i)
        out[i] = kernel.audioSample(perSample ? periodOf(sr, perSample[i]) : blockPeriod, state);
    this->rngState = state;
    this->_mulAdd.applyIfNeeded(this->_result, graph, count);
    return this->_result.view();
}

template <class Kernel>
LFNoise<Kernel>::Control::Control(ValidGeneratorInput freq, std::optional<uint64_t> seed,
                                  ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, seedConstant, std::move(freq), seed, std::move(mul),
           std::move(add)) {
    // One target per control block, not per segment: a segment longer than a control block is computed in
    // control-block chunks into this buffer.
    this->_setupSubBlockBuffer(1);
}

template <class Kernel>
BlockView LFNoise<Kernel>::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    this->_checkCount(count);
    const double sr = graph.engine->sampleRate();
    double freq = firstGeneratorSampleOrFloat(this->freqInput, this->freqIsGenerator, graph, count);
    // Written as a negated test so that not a number becomes 0 as well.
    if (!(freq >= 0.0)) freq = 0.0;
    Kernel& kernel = *this;
    if (count > 0) {
        // At 1000 Hz, 64 samples and 48000 samples a second the phase grows by about 1.333: one
        // draw, with 0.333 left over. An empty segment skips this, as an infinite frequency times
        // 0 would be not a number.
        phase = freq * static_cast<double>(count) / sr + phase;
        // The limit is one above the maximum because a phase just below 4097 still holds only 4096
        // whole periods, which the loop further down can take.
        if (phase >= static_cast<double>(LFNoiseBase::maximumPeriodsPerBlock) + 1.0 ||
            !std::isfinite(phase)) {
            // Too many periods to take one by one: take the most a block may, keep only the fraction.
            for (int64_t k = 0; k < LFNoiseBase::maximumPeriodsPerBlock; ++k)
                kernel.period(xorshift64Next(this->rngState));
            // Infinity minus its floor is not a number and would stay in the phase for good, hence
            // the 0. Either way the phase ends below 1 and the next loop has nothing to take.
            phase = std::isfinite(phase) ? phase - std::floor(phase) : 0.0;
        }
        while (phase >= 1.0) {
            phase -= 1.0;
            kernel.period(xorshift64Next(this->rngState));
        }
    }
    // Line and Curve reach their newest value at phase 1 and start from that same value at phase 0
    // after the next draw, so no jump appears between periods.
    const double target = kernel.at(phase);
    rampFromLastTarget(this->_result, _rampTarget, target, this->previousOutputValue, this->_mulAdd, graph,
                       count);
    return this->_result.view();
}

// A further kernel must supply audioSeed, controlSeed, start, audioSample, period and at, with
// current optional, plus its extern line in the header.
template struct LFNoise<LFNoiseKernels::Step>;
template struct LFNoise<LFNoiseKernels::Line>;
template struct LFNoise<LFNoiseKernels::Curve>;

} // namespace QuenmoorSynth
