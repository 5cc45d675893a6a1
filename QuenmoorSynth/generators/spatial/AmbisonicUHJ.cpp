/*
 * Converts between horizontal B-format and a UHJ stereo pair by mixing in-phase and
 * quarter-period-shifted copies of the channels with fixed weights. Each constructor checks the
 * source width and then builds one Hilbert transformer for each channel it uses. Each block pulls
 * those transformers, falls back to silence if one has the wrong shape, and otherwise mixes them
 * sample by sample before the multiply-add.
 */
#include "QuenmoorSynth/generators/spatial/AmbisonicUHJ.hpp"

#include "QuenmoorSynth/generators/spatial/AmbisonicDecoders.hpp"

#include <algorithm>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// A transformer over one channel of `source`, without multiply-add.
std::shared_ptr<Hilbert::Audio> quadraturePair(const std::shared_ptr<GeneratorBase>& source,
                                               int64_t channel) {
    return make<Hilbert::Audio>(make<ChannelSelect::Audio>(source, channel), 1.0, 0.0);
}

/// The transformer's block, or false when it does not have exactly its two channels.
bool pairBlock(Hilbert::Audio& hilbert, const SynthGraph& graph, int64_t count, BlockView& block) {
    // The view is assigned even when the check fails, so callers must test the result before they
    // index it. The length check matters because the mixing loops read count samples without a
    // bounds test.
    block = hilbert.calculatedSamples(graph, count);
    return block.channelCount == 2 && block.length >= count;
}

void silence(SampleBlock& result, int64_t channels, int64_t count) noexcept {
    for (int64_t c = 0; c < channels; ++c)
        std::fill_n(result.channel(c), count, 0.0);
}

} // namespace

// Members are initialised in declaration order, so the width check inside the _hilbertW
// initialiser runs before the other two use input. Moving _hilbertW below them would wrap a source
// that has not been checked. The pointer is copied, not moved, because all three need it.
AmbiEncoderUHJ::AmbiEncoderUHJ(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul,
                               ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _hilbertW(quadraturePair(checkedSpatialSource("AmbiEncoderUHJ", input, 4), 0))
    , _hilbertX(quadraturePair(input, 1))
    , _hilbertY(quadraturePair(input, 2))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiEncoderUHJ::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView w, x, y;
    // The tests short-circuit: when one transformer fails, those after it are not run for this
    // block.
    if (!pairBlock(*_hilbertW, graph, count, w) || !pairBlock(*_hilbertX, graph, count, x) ||
        !pairBlock(*_hilbertY, graph, count, y)) {
        silence(_result, 2, count);
        return _result.view();
    }
    const double* __restrict wr = w.channels[0];
    const double* __restrict wi = w.channels[1];
    const double* __restrict xr = x.channels[0];
    const double* __restrict xi = x.channels[1];
    const double* __restrict yr = y.channels[0];
    double* __restrict left = _result.channel(0);
    double* __restrict right = _result.channel(1);
    for (int64_t i = 0; i < count; ++i) {
        // s and t hold the in-phase parts and q the shifted part. The imag output of Y is not
        // needed, so only four shifted and unshifted W and X signals and yr are read.
        const double s = 0.9397 * wr[i] + 0.1856 * xr[i];
        const double q = 0.342 * wi[i] + -0.5099 * xi[i];
        const double t = 0.655 * yr[i];
        // q and t enter the two sides with opposite signs. With only yr = 1, t is 0.655 and the
        // pair is 0.3275 and -0.3275; with only wr = 1, both sides are 0.46985.
        left[i] = ((s - q) + t) * 0.5;
        right[i] = ((s + q) - t) * 0.5;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// As in the encoder, the check sits in the initialiser of the first declared transformer, here for
// a width of 2, and guards the second as well.
AmbiDecoderUHJ::AmbiDecoderUHJ(std::shared_ptr<GeneratorBase> input, ValidGeneratorInput mul,
                               ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _hilbertL(quadraturePair(checkedSpatialSource("AmbiDecoderUHJ", input, 2), 0))
    , _hilbertR(quadraturePair(input, 1))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView AmbiDecoderUHJ::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    BlockView l, r;
    if (!pairBlock(*_hilbertL, graph, count, l) || !pairBlock(*_hilbertR, graph, count, r)) {
        silence(_result, 4, count);
        return _result.view();
    }
    const double* __restrict lr = l.channels[0];
    const double* __restrict li = l.channels[1];
    const double* __restrict rr = r.channels[0];
    const double* __restrict ri = r.channels[1];
    double* __restrict w = _result.channel(0);
    double* __restrict x = _result.channel(1);
    double* __restrict y = _result.channel(2);
    double* __restrict z = _result.channel(3);
    for (int64_t i = 0; i < count; ++i) {
        // In-phase signals common to both sides feed W and X, and their difference feeds Y; the
        // shifted signals do the reverse. With lr = rr = 1 and li = ri = 0, W is 0.982, X 0.419
        // and Y 0.
        w[i] = ((0.982 * rr[i] + 0.982 * lr[i]) + 0.164 * li[i] - 0.164 * ri[i]) * 0.5;
        x[i] = (((0.419 * rr[i] + 0.419 * lr[i]) - 0.828 * li[i]) + 0.828 * ri[i]) * 0.5;
        y[i] = ((0.763 * lr[i] - 0.763 * rr[i]) + 0.385 * li[i] + 0.385 * ri[i]) * 0.5;
        z[i] = 0.0;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
