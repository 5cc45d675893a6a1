/*
 * Places a mono signal on four channels with the square law. Each subclass pulls its input and
 * steering blocks through the graph, turns the steering into a point for every frame, has
 * writeSquareLaw fill the four result channels, and applies the multiply-add last. Without an
 * input or steering channel it hands back silentBlock instead.
 */
#include "QuenmoorSynth/generators/spatial/FourChannelPanners.hpp"

#include <algorithm>
#include <utility>

namespace QuenmoorSynth {

Pan4::Pan4(ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 4)
    , _mulAdd(std::move(mul), std::move(add)) {}

// The four accessors differ just in the channel index, which has to match the order in which
// writeSquareLaw writes. They use shared_from_this, so the panner must already be owned by a
// shared pointer.
std::shared_ptr<ChannelSelect::Audio> Pan4::frontLeft() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> Pan4::frontRight() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

std::shared_ptr<ChannelSelect::Audio> Pan4::rearRight() {
    return make<ChannelSelect::Audio>(shared_from_this(), 2);
}

std::shared_ptr<ChannelSelect::Audio> Pan4::rearLeft() {
    return make<ChannelSelect::Audio>(shared_from_this(), 3);
}

BlockView Pan4::_computeSamples(const SynthGraph&, int64_t count) {
    return silentBlock(count);
}

BlockView Pan4::silentBlock(int64_t count) noexcept {
    _checkCount(count);
    for (int64_t c = 0; c < 4; ++c)
        std::fill_n(_result.channel(c), count, 0.0);
    return _result.view();
}

PanAz::PanAz(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Pan4(std::move(mul), std::move(add))
    , _azimuth(make<ParameterNode>(0.0))
    , _input(input._resolvedInput()) {}

BlockView PanAz::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    // Returning here means the azimuth node is not pulled for a block without a signal.
    if (!signal) return silentBlock(count);
    const ChannelView azimuth = _azimuth->calculatedSamples(graph, count).firstChannel();
    if (!azimuth) return silentBlock(count);
    double* const* out = _result.channels();
    for (int64_t i = 0; i < count; ++i) {
        // Blocks may be shorter than count: with count 64 and 48 delivered samples, frames 48 to
        // 63 are written as 0 rather than read past the end.
        const double s = i < signal.length ? signal.data[i] : 0.0;
        double x, y;
        // An azimuth of pi/2 gives (1, 0) up to rounding, so frontRight and rearRight each get
        // about 0.707 of the sample. Past the end of its block the azimuth counts as 0, straight
        // ahead.
        azimuthToSquareEdge(i < azimuth.length ? azimuth.data[i] : 0.0, x, y);
        writeSquareLaw(out, i, x, y, s);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

PanXY::PanXY(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Pan4(std::move(mul), std::move(add))
    , _x(make<ParameterNode>(0.0))
    , _y(make<ParameterNode>(0.0))
    , _input(input._resolvedInput()) {}

BlockView PanXY::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    if (!signal) return silentBlock(count);
    const ChannelView x = _x->calculatedSamples(graph, count).firstChannel();
    const ChannelView y = _y->calculatedSamples(graph, count).firstChannel();
    if (!x || !y) return silentBlock(count);
    double* const* out = _result.channels();
    for (int64_t i = 0; i < count; ++i) {
        const double s = i < signal.length ? signal.data[i] : 0.0;
        // A coordinate past the end of its block counts as 0, the middle of its axis; with both at
        // 0 each loudspeaker gets 0.5 of the sample.
        writeSquareLaw(out, i, i < x.length ? x.data[i] : 0.0, i < y.length ? y.data[i] : 0.0, s);
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
