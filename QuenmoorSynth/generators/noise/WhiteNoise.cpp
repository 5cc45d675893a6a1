/*
 * Produces white noise one generator at a time, for several generators in one pass, or as one
 * ramped draw per segment. The group pass collects the members that qualify, draws their raw
 * samples together, then applies each one's multiply-add and records the result as that member's
 * output for the segment. In the scalar kernel every voice steps its own state exactly as it would
 * alone, so grouping does not change its values. The segment serial keeps a member from being
 * drawn twice in one segment.
 */
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoiseKernels.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/ProcessorFeatures.hpp"

#include <utility>

namespace QuenmoorSynth {

WhiteNoise::Audio::Audio(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, noiseSeedState(seed, seedConstant), std::move(mul),
           std::move(add)) {}

BlockView WhiteNoise::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double* __restrict out = _result.channel(0);
    uint64_t state = rngState;
    for (int64_t i = 0; i < count; ++i)
        out[i] = xorshift64Next(state);
    rngState = state;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

namespace {

/// Several noises side by side: each state's steps wait on each other, the states' do not.
template <int voices>
void drawScalar(double* const* out, uint64_t* const* states, int64_t count) noexcept {
    // The states are worked on as local copies and written back at the end. Each voice needs its
    // own state and its own output: a state passed twice would give two identical noises, and the
    // restrict pointers promise the compiler that outputs do not overlap.
    uint64_t state[voices];
    double* __restrict o[voices];
    for (int j = 0; j < voices; ++j) {
        state[j] = *states[j];
        o[j] = out[j];
    }
    // The inner loop runs across voices, so steps that do not depend on each other sit side by
    // side. The unroll count of 8 covers the largest group.
    for (int64_t i = 0; i < count; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < voices; ++j)
            o[j][i] = xorshift64Next(state[j]);
    }
    for (int j = 0; j < voices; ++j)
        *states[j] = state[j];
}

} // namespace

void WhiteNoiseKernels::drawTogetherScalar(double* const* out, uint64_t* const* states, int64_t voices,
                                           int64_t count) noexcept {
    // Raising maxVoices stops the build here until cases for the new sizes are added.
    static_assert(maxVoices == 8, "the cases below draw up to eight");
    // Each case turns the runtime count into a template argument, which fixes the array sizes and
    // the inner loop's length at compile time. A count outside 1 to 8 draws nothing.
    switch (voices) {
    case 1:
        drawScalar<1>(out, states, count);
        break;
    case 2:
        drawScalar<2>(out, states, count);
        break;
    case 3:
        drawScalar<3>(out, states, count);
        break;
    case 4:
        drawScalar<4>(out, states, count);
        break;
    case 5:
        drawScalar<5>(out, states, count);
        break;
    case 6:
        drawScalar<6>(out, states, count);
        break;
    case 7:
        drawScalar<7>(out, states, count);
        break;
    case 8:
        drawScalar<8>(out, states, count);
        break;
    default:
        break;
    }
}

void WhiteNoise::Audio::_computeInterleaved(const SynthGraph& graph, int64_t count,
                                            GeneratorBase* const* members, int64_t memberCount) {
    static_assert(InterleavedGenerator::maxMembers <= WhiteNoiseKernels::maxVoices,
                  "a group draws in one call");
    if (count < 1) return;
    const uint64_t serial = graph.timing->segmentSerial();
    Audio* together[InterleavedGenerator::maxMembers];
    double* outputs[InterleavedGenerator::maxMembers];
    uint64_t* states[InterleavedGenerator::maxMembers];
    int64_t n = 0;
    for (int64_t m = 0; m < memberCount && m < InterleavedGenerator::maxMembers; ++m) {
        // The cast is unchecked, so every member must be a WhiteNoise::Audio. A repeated member,
        // or one already marked with this segment's serial, is passed over, since drawing again
        // would advance its state a second time.
        auto* noise = static_cast<Audio*>(members[m]);
        // Plain numbers only: reading a factor ahead of another member's draw is then invisible.
        if (isAmong(together, n, noise) || noise->_segmentSerial == serial ||
            !isPlainNumber(noise->_mulAdd.mulInput) || !isPlainNumber(noise->_mulAdd.addInput))
            continue;
        noise->_checkCount(count);
        together[n] = noise;
        outputs[n] = noise->_result.channel(0);
        states[n] = &noise->rngState;
        ++n;
    }
    // A lone candidate gains nothing from grouping. It has been neither drawn nor marked at this
    // point, so its state is untouched.
    if (n < 2) return;
    // Tested at run time because a processor without AVX2 cannot execute that kernel's
    // instructions.
    if (processorHasAvx2())
        WhiteNoiseKernels::drawTogetherAvx2(outputs, states, n, count);
    else
        WhiteNoiseKernels::drawTogetherScalar(outputs, states, n, count);
    for (int64_t i = 0; i < n; ++i) {
        Audio& noise = *together[i];
        noise._mulAdd.applyIfNeeded(noise._result, graph, count);
        // Marked only once the multiply-add is done, together with the cached view, so the serial
        // stands for a finished block.
        noise._segmentSerial = serial;
        noise._cachedResult = noise._result.view();
    }
}

// Reports own state only when both factors are plain numbers, the same condition the group pass
// sets; any other factor may have to be computed from elsewhere in the graph.
ComputationReads WhiteNoise::Audio::_computationReads() const noexcept {
    return isPlainNumber(_mulAdd.mulInput) && isPlainNumber(_mulAdd.addInput) ? ComputationReads::ownState()
                                                                              : ComputationReads::anything();
}

WhiteNoise::Control::Control(std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::blockRateControlGenerator, noiseSeedState(seed, seedConstant),
           std::move(mul), std::move(add)) {}

BlockView WhiteNoise::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // One draw per call, whatever the count, so the sequence advances by segments and not by
    // samples.
    const double target = nextSample();
    rampFromLastTarget(_result, _rampTarget, target, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
