/*
 * Runs one mono source through two independent banks of recirculating delay lines, one per output
 * channel, and blends each with the source. Line lengths are fixed at construction by the same
 * helper that the memory estimate uses. Each block reads its controls once, then channelFrame
 * advances one channel's combs and all-passes by a single frame, left before right. The lines and
 * comb states carry the tail from block to block, and a block that stored a non-finite value ends
 * by clearing all of them.
 */
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"

#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

// Only the upper bound of the spread is checked; negative spreads are accepted and shorten the
// right-hand lines, down to one sample in lineLengths.
double checkedRate(double sampleRate, int64_t spread) {
    if (!isReverbSampleRate(sampleRate)) throw ReverbError::sampleRate("FreeVerb", sampleRate);
    if (spread > freeVerbMaxSpread)
        throw ReverbError::lineLength("FreeVerb", "spread", static_cast<double>(spread),
                                      "of at most 192000 samples");
    return sampleRate;
}

int64_t atLeastOne(int64_t length) noexcept {
    return length < 1 ? 1 : length;
}

/// The left and right lengths of the line tuned to `tuning` samples at the reference rate.
std::pair<int64_t, int64_t> lineLengths(int64_t tuning, double ratio, int64_t spread) noexcept {
    const int64_t length = atLeastOne(static_cast<int64_t>(static_cast<double>(tuning) * ratio));
    // A spread far below the length makes the sum negative, never overflowing (it is bounded above).
    return {length, spread < -length ? 1 : atLeastOne(length + spread)};
}

template <size_t N>
void makeLines(std::array<ReverbLine, N>& left, std::array<ReverbLine, N>& right,
               const std::array<int64_t, N>& tunings, double ratio, int64_t spread) {
    for (size_t k = 0; k < N; ++k) {
        const auto [leftLength, rightLength] = lineLengths(tunings[k], ratio, spread);
        left[k] = ReverbLine(leftLength);
        right[k] = ReverbLine(rightLength);
    }
}

// Uses lineLengths as makeLines does, so the estimate follows the real allocation. At 44100 Hz
// with spread 23 the combs take 11024 + 11208 = 22232 samples, or 177856 bytes.
template <size_t N>
int64_t linesBytes(const std::array<int64_t, N>& tunings, double ratio, int64_t spread) noexcept {
    int64_t samples = 0;
    for (const int64_t tuning : tunings) {
        const auto [leftLength, rightLength] = lineLengths(tuning, ratio, spread);
        samples += leftLength + rightLength;
    }
    return samples * static_cast<int64_t>(sizeof(double));
}

/// One watch per line, so that watching adds no chain of its own through the whole frame: a single watch
/// would wait for every one of the frame's 40 stores in turn.
struct LineWatches {
    // Watch k serves line k of both channels, so a hit does not tell which side went wrong.
    std::array<FiniteWatch, 8> combs;
    std::array<FiniteWatch, 4> allPasses;

    bool sawNonFinite() const noexcept {
        bool seen = false;
        for (const FiniteWatch& watch : combs)
            seen = seen || watch.sawNonFinite();
        for (const FiniteWatch& watch : allPasses)
            seen = seen || watch.sawNonFinite();
        return seen;
    }
};

/// One channel's combs and all-passes for one frame.
double channelFrame(std::array<ReverbLine, 8>& combs, std::array<double, 8>& states,
                    std::array<ReverbLine, 4>& aps, double g, double feedback, double damp,
                    LineWatches& watches) noexcept {
    double sum = 0.0;
    for (size_t k = 0; k < 8; ++k) {
        ReverbLine& line = combs[k];
        // The old value must be read before the slot is overwritten below. The sum takes this
        // undamped value, so new input is heard only after a trip through the line.
        const double y = line.current();
        // The state is updated first and the feedback then uses the new state. The two weights add
        // up to 1, so damping darkens the loop without adding gain.
        states[k] = flushed(y * (1.0 - damp) + states[k] * damp, watches.combs[k]);
        line.current() = flushed(states[k] * feedback + g, watches.combs[k]);
        line.advance();
        sum += y;
    }
    double v = sum;
    for (size_t k = 0; k < 4; ++k) {
        ReverbLine& line = aps[k];
        // The stored value needs the incoming v, so v may be replaced only after the store. With b
        // = 0.2 and v = 0.3 the line receives 0.4 and −0.1 goes on to the next all-pass.
        const double b = line.current();
        line.current() = flushed(b * 0.5 + v, watches.allPasses[k]);
        v = b - v;
        line.advance();
    }
    return v;
}

} // namespace

int64_t freeVerbMemoryBytes(int64_t spread, double sampleRate) {
    checkedRate(sampleRate, spread);
    const double ratio = sampleRate / freeVerbReferenceSampleRate;
    return linesBytes(freeVerbCombTunings, ratio, spread) + linesBytes(freeVerbAllpassTunings, ratio, spread);
}

// The rate and spread are checked in the base initializer, ahead of the line allocations in the
// body.
FreeVerb::Audio::Audio(ValidGeneratorInput source, ValidGeneratorInput roomSize, ValidGeneratorInput damping,
                       ValidGeneratorInput mix, int64_t spread, double sampleRate, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, (checkedRate(sampleRate, spread), 2))
    , _source(source._resolvedInput())
    , _roomSize(roomSize._resolvedInput())
    , _damping(damping._resolvedInput())
    , _mix(mix._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {
    const double ratio = sampleRate / freeVerbReferenceSampleRate;
    makeLines(_combL, _combR, freeVerbCombTunings, ratio, spread);
    makeLines(_apL, _apR, freeVerbAllpassTunings, ratio, spread);
}

std::shared_ptr<ChannelSelect::Audio> FreeVerb::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> FreeVerb::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView FreeVerb::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView source = _source.calculatedSamples(graph, count).firstChannel();
    const double room = unitOrOne(_roomSize.floatValue(graph));
    const double damping = unitOrOne(_damping.floatValue(graph));
    const double mix = unitOrOne(_mix.floatValue(graph));
    // The clamped room keeps the feedback between 0.7 and 0.98, below 1, so the combs decay; room
    // 0.5 gives 0.84.
    const double feedback = room * 0.28 + 0.7;
    const double damp = damping * 0.4;
    const double wet = mix;
    const double dry = 1.0 - mix;
    double* outL = _result.channel(0);
    double* outR = _result.channel(1);
    LineWatches watch;
    for (int64_t i = 0; i < count; ++i) {
        const double x = source ? sampleOrZero(source.data, i, source.length) : 0.0;
        const double g = x * 0.015;
        const double vL = channelFrame(_combL, _combStateL, _apL, g, feedback, damp, watch);
        const double vR = channelFrame(_combR, _combStateR, _apR, g, feedback, damp, watch);
        outL[i] = vL * wet + x * dry;
        outR[i] = vR * wet + x * dry;
    }
    // Tested once after the loop, so this block's output stands as computed. Lines and states must
    // be cleared together: a NaN left in any of them would feed back into the combs or circulate
    // in an all-pass for good.
    if (watch.sawNonFinite()) {
        for (size_t k = 0; k < 8; ++k) {
            _combL[k].clear();
            _combR[k].clear();
        }
        for (size_t k = 0; k < 4; ++k) {
            _apL[k].clear();
            _apR[k].clear();
        }
        _combStateL.fill(0.0);
        _combStateR.fill(0.0);
    }
    // Applied to the output only, after the state is settled, so mul and add never enter the
    // feedback.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
