/*
 * Converts blocks of four channels between the capsule signals and B-format, sample by sample and
 * without any state of its own. Both generators take their source's block through
 * fourChannelBlock, which either hands over a usable view or fills the result with zeros. The
 * constructors have already checked the source's declared channel count, so the check per block
 * concerns what the source really delivered.
 */
#include "QuenmoorSynth/generators/spatial/AmbisonicAFormat.hpp"

#include "QuenmoorSynth/generators/spatial/AmbisonicDecoders.hpp"

#include <algorithm>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// The source's four channels, or false (and four silent channels) when its block has another shape.
bool fourChannelBlock(GeneratorBase& source, SampleBlock& result, const SynthGraph& graph, int64_t count,
                      BlockView& block) {
    block = source.calculatedSamples(graph, count);
    // A block shorter than count is refused as well, because the loops read count samples from
    // each channel.
    if (block.channelCount == 4 && block.length >= count) return true;
    for (int64_t c = 0; c < 4; ++c)
        std::fill_n(result.channel(c), count, 0.0);
    return false;
}

} // namespace

std::optional<AmbiAFormatCapsule> ambiAFormatCapsule(int64_t rawValue) noexcept {
    // The range is checked before the cast, since a cast to the enum would accept values that name
    // no capsule.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<AmbiAFormatCapsule>(rawValue);
}

AmbiAToB::AmbiAToB(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _input(checkedSpatialSource("AmbiAToB", input, 4))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiAToB::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView block;
    // Returning here skips the multiply-add, so add is not heard over a refused block.
    if (!fourChannelBlock(*_input, _result, graph, count, block)) return _result.view();
    const double* __restrict a0 = block.channels[0];
    const double* __restrict a1 = block.channels[1];
    const double* __restrict a2 = block.channels[2];
    const double* __restrict a3 = block.channels[3];
    double* __restrict w = _result.channel(0);
    double* __restrict x = _result.channel(1);
    double* __restrict y = _result.channel(2);
    double* __restrict z = _result.channel(3);
    for (int64_t i = 0; i < count; ++i) {
        // A lone a0 of 1 gives 0.5 on W, X, Y and Z; AmbiBToA turns that into a0 = 1 and the other
        // three capsules 0.
        w[i] = (((a0[i] + a1[i]) + a2[i]) + a3[i]) * 0.5;
        x[i] = ((a0[i] + a1[i]) - a2[i] - a3[i]) * 0.5;
        y[i] = ((a0[i] - a1[i]) + a2[i] - a3[i]) * 0.5;
        z[i] = ((a0[i] - a1[i]) - a2[i] + a3[i]) * 0.5;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

AmbiBToA::AmbiBToA(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _input(checkedSpatialSource("AmbiBToA", input, 4))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiBToA::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView block;
    if (!fourChannelBlock(*_input, _result, graph, count, block)) return _result.view();
    // Result and source must not share memory: a0 is written while the same sample of W to Z is
    // still needed for the other three outputs.
    const double* __restrict w = block.channels[0];
    const double* __restrict x = block.channels[1];
    const double* __restrict y = block.channels[2];
    const double* __restrict z = block.channels[3];
    double* __restrict a0 = _result.channel(0);
    double* __restrict a1 = _result.channel(1);
    double* __restrict a2 = _result.channel(2);
    double* __restrict a3 = _result.channel(3);
    for (int64_t i = 0; i < count; ++i) {
        a0[i] = (((w[i] + x[i]) + y[i]) + z[i]) * 0.5;
        a1[i] = ((w[i] + x[i]) - y[i] - z[i]) * 0.5;
        a2[i] = ((w[i] - x[i]) + y[i] - z[i]) * 0.5;
        a3[i] = ((w[i] - x[i]) - y[i] + z[i]) * 0.5;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
