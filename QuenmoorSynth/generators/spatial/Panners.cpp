/*
 * Spreads a mono signal over two channels, or over two neighbouring channels of a ring, with
 * cosine and sine gains. Both generators pull the signal first, then take the position either per
 * frame from a generator's block or once per block as a single value, turn it into an angle
 * between 0 and pi/2, and apply the multiply-add to the finished block. The helpers at the top
 * hold the position arithmetic and the limits on counts and lengths.
 */
#include "QuenmoorSynth/generators/spatial/Panners.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double quarterPi = 0.7853981633974483;
constexpr double halfPi = 1.5707963267948966;

/// Pan2's angle: 0 fully left, pi/2 fully right (also for NaN).
inline double panAngle(double p) noexcept {
    // NaN needs its own test because every ordered comparison with it is false; without it the NaN
    // would pass through to both gains. In the line below, pan 0 gives pi/4 and so equal gains.
    if (p >= 1.0 || std::isnan(p)) return halfPi;
    return ((p < -1.0 ? -1.0 : p) + 1.0) * quarterPi;
}

/// Where PanN puts one frame: the lower channel, the upper one and the angle between them.
struct RingPlace {
    int64_t lower;
    int64_t upper;
    double angle;
};

/// False for a position that is not finite.
inline bool ringPlace(double q, int64_t n, double nF, RingPlace& place) noexcept {
    // The conversion to an integer further down is undefined for NaN, and fmod of an infinity is
    // NaN, so such positions are refused before any arithmetic.
    if (!std::isfinite(q)) return false;
    double p = std::fmod(q, nF);
    // fmod keeps the sign of q, so negative positions are shifted up by one turn. With four
    // channels, q = -0.5 becomes 3.5: lower is 3, upper wraps to 0 and the angle is pi/4.
    if (p < 0.0) p += nF;
    const int64_t k = static_cast<int64_t>(p);
    // A tiny negative q can round to exactly n after the shift, which makes k equal to n; the
    // remainder brings it back to channel 0.
    place.lower = k % n;
    place.upper = (place.lower + 1) % n;
    // The fraction is taken from k, not from place.lower, so it stays 0 when p has rounded up to
    // n.
    place.angle = (p - static_cast<double>(k)) * halfPi;
    return true;
}

// Limits reads to what the block holds and writes to count, whichever is smaller.
inline int64_t deliveredSamples(ChannelView signal, int64_t count) noexcept {
    return signal.length < count ? signal.length : count;
}

int64_t checkedChannelCount(int64_t channels) {
    // The minimum of 2 also keeps lower and upper distinct in ringPlace. On a single channel the
    // sine write would replace the cosine one.
    if (channels < 2 || channels > panNMaxChannels) throw PannerError::invalidChannelCount(channels);
    return channels;
}

} // namespace

PannerError PannerError::invalidChannelCount(int64_t channels) {
    return PannerError(Kind::invalidChannelCount, channels,
                       "PanN takes 2 to " + std::to_string(panNMaxChannels) + " channels, not " +
                           std::to_string(channels));
}

PannerError::PannerError(Kind kind, int64_t channels, std::string message)
    : Error(std::move(message))
    , kind_(kind)
    , channels_(channels) {}

// The generator flag is read from _pan, not from the parameter, so _pan has to stay declared
// before _panIsGenerator.
Pan2::Pan2(ValidGeneratorInput input, ValidGeneratorInput pan, ValidGeneratorInput mul,
           ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _input(input._resolvedInput())
    , _pan(pan._resolvedInput())
    , _panIsGenerator(_pan.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

std::shared_ptr<ChannelSelect::Audio> Pan2::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> Pan2::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView Pan2::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    if (!signal) return _result.view();
    const int64_t delivered = deliveredSamples(signal, count);
    // The restrict qualifiers promise that the input block and the two result channels do not
    // overlap.
    const double* __restrict x = signal.data;
    double* __restrict left = _result.channel(0);
    double* __restrict right = _result.channel(1);

    ChannelView pan;
    if (_panIsGenerator) pan = _pan.calculatedSamples(graph, count).firstChannel();
    // The view stays empty for a pan that is no generator and for a generator that delivers no
    // channel; both take the constant branch.
    if (pan) {
        const int64_t panDelivered = deliveredSamples(pan, count);
        for (int64_t i = 0; i < count; ++i) {
            const double angle = panAngle(i < panDelivered ? pan.data[i] : 0.0);
            const double in = i < delivered ? x[i] : 0.0;
            left[i] = in * std::cos(angle);
            right[i] = in * std::sin(angle);
        }
    } else {
        // One angle serves the whole block, so the sine and cosine are computed once, outside the
        // loop.
        const double angle = panAngle(_pan.floatValue(graph));
        const double leftGain = std::cos(angle);
        const double rightGain = std::sin(angle);
        for (int64_t i = 0; i < delivered; ++i) {
            left[i] = x[i] * leftGain;
            right[i] = x[i] * rightGain;
        }
        // The tail is written explicitly, otherwise values already in the result block would go
        // out as sound.
        for (int64_t i = delivered; i < count; ++i) {
            left[i] = 0.0;
            right[i] = 0.0;
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// checkedChannelCount runs while the base's arguments are evaluated, so a refused count throws
// before the base is constructed.
PanN::PanN(ValidGeneratorInput input, int64_t channels, ValidGeneratorInput position, ValidGeneratorInput mul,
           ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, checkedChannelCount(channels))
    , _input(input._resolvedInput())
    , _position(position._resolvedInput())
    , _positionIsGenerator(_position.isGenerator())
    , _numChannels(channels)
    , _numChannelsF(static_cast<double>(channels))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView PanN::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    if (!signal) return _result.view();
    const int64_t delivered = deliveredSamples(signal, count);
    const double* __restrict x = signal.data;
    // All channels are cleared first because the code below writes at most two of them per frame,
    // and skips frames past the delivered samples or without a valid position.
    for (int64_t c = 0; c < _numChannels; ++c) {
        double* __restrict out = _result.channel(c);
        for (int64_t i = 0; i < count; ++i)
            out[i] = 0.0;
    }

    ChannelView position;
    if (_positionIsGenerator) position = _position.calculatedSamples(graph, count).firstChannel();
    RingPlace place{};
    if (position) {
        const int64_t positionDelivered = deliveredSamples(position, count);
        for (int64_t i = 0; i < count; ++i) {
            // A skipped frame keeps the zeros from the clearing loop. Past the end of its block
            // the position is 0, which is channel 0 alone.
            if (!ringPlace(i < positionDelivered ? position.data[i] : 0.0, _numChannels, _numChannelsF,
                           place))
                continue;
            const double in = i < delivered ? x[i] : 0.0;
            _result.channel(place.lower)[i] = in * std::cos(place.angle);
            _result.channel(place.upper)[i] = in * std::sin(place.angle);
        }
    } else if (ringPlace(_position.floatValue(graph), _numChannels, _numChannelsF, place)) {
        const double lowerGain = std::cos(place.angle);
        const double upperGain = std::sin(place.angle);
        double* __restrict lower = _result.channel(place.lower);
        double* __restrict upper = _result.channel(place.upper);
        for (int64_t i = 0; i < delivered; ++i) {
            lower[i] = x[i] * lowerGain;
            upper[i] = x[i] * upperGain;
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
