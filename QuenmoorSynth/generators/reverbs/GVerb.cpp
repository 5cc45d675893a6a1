/*
 * Builds a stereo reverb from a mono source with a tapped delay line and a network of four
 * cross-fed delay lines. Each frame is low-passed, smeared by one all-pass and written to the tap
 * line; four delayed taps feed the network and also serve as the early part. Taps, network outputs
 * and direct signal are summed to mono, and three all-passes per side turn that sum into left and
 * right. Diffuser lengths are fixed at construction, while network lengths, tap delays and gains
 * are recomputed in each block from the room size and reverb time.
 */
#include "QuenmoorSynth/generators/reverbs/GVerb.hpp"

#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

double checkedRate(double sampleRate) {
    if (!isReverbSampleRate(sampleRate)) throw ReverbError::sampleRate("GVerb", sampleRate);
    return sampleRate;
}

/// Room size clamped to 1 … 300; NaN gives 300.
double clampedRoom(double room) noexcept {
    // Written as a negated comparison so that NaN takes this branch too.
    if (!(room < 300.0)) return 300.0;
    return room < 1.0 ? 1.0 : room;
}

/// Nearest integer, halves away from zero, of a value already known to be finite and bounded.
double nearest(double value) noexcept {
    return std::round(value);
}

/// The diffuser lengths of one side, in double, before the bound is checked.
std::array<double, 3> diffuserLengths(double r1, double r2, double spread, double diffScale) {
    // The two offsets shift length between the three diffusers and cancel in the sum. For r1 =
    // 0.125541, r2 = 0.854046 and spread 15, a1 is 1 and a2 is 38, giving 160, 599 and 372 before
    // scaling, which total 1131 just as 159, 562 and 410 do.
    const double a1 = std::trunc(r1 * spread);
    const double a2 = std::trunc(r2 * (3.0 * spread));
    return {std::max(1.0, nearest(std::max(1.0, 159.0 + a1) * diffScale)),
            std::max(1.0, nearest(std::max(1.0, 562.0 + a2 - a1) * diffScale)),
            std::max(1.0, nearest(std::max(1.0, 410.0 - a2) * diffScale))};
}

// Converts to integers, so the lengths must already have passed the bound in checkedSizes.
std::array<ReverbLine, 3> makeDiffusers(const std::array<double, 3>& lengths) {
    return {ReverbLine(static_cast<int64_t>(lengths[0])), ReverbLine(static_cast<int64_t>(lengths[1])),
            ReverbLine(static_cast<int64_t>(lengths[2]))};
}

struct Sizes {
    double diffScale;
    std::array<double, 3> left;
    std::array<double, 3> right;
};

// Diffusers cannot change size later, so a room size driven by a generator is sized here as if it
// were 30. The constructor and gverbMemoryBytes both come through this function and therefore
// agree on lengths and errors.
Sizes checkedSizes(const ValidGeneratorInput& roomSize, double spread, double sampleRate) {
    checkedRate(sampleRate);
    const std::optional<double> scalar = extractScalar(roomSize);
    const double room = scalar ? clampedRoom(*scalar) : 30.0;
    // The factor 0.63245 is also that of the shortest network line. Room 30 at 44100 Hz gives 2460
    // / 1341 = 1.834, which makes the input diffuser 385 samples long.
    const double diffScale = std::max(1.0, std::trunc(sampleRate * room / 340.0 * 0.63245)) / 1341.0;
    // NaN has to be caught here: std::max(1.0, NaN) returns 1.0, so it would pass the length test
    // below as an ordinary short line.
    if (!std::isfinite(spread)) throw ReverbError::lineLength("GVerb", "spread", spread, "that is finite");
    Sizes sizes{diffScale, diffuserLengths(0.125541, 0.854046, spread, diffScale),
                diffuserLengths(-0.568366, -0.126815, spread, diffScale)};
    for (const auto& side : {sizes.left, sizes.right})
        for (double length : side)
            if (!(length <= static_cast<double>(reverbMaxLineSamples)))
                throw ReverbError::lineLength("GVerb", "spread", spread,
                                              "that keeps every diffuser within 10 s at 192 kHz");
    return sizes;
}

/// The network lines' length: the longest line at the largest room, 300 m, and 1000 more.
int64_t fdnMaxSizeFor(double sampleRate) noexcept {
    // At 44100 Hz this is 38911 + 1000 = 39911 samples, allocated whatever the room size, so that
    // the room can grow while playing without a new allocation.
    return std::max<int64_t>(1, static_cast<int64_t>(sampleRate * 0.8823529411764706) + 1000);
}

int64_t inputDiffuserLength(double diffScale) noexcept {
    return static_cast<int64_t>(std::max(1.0, nearest(210.0 * diffScale)));
}

} // namespace

int64_t gverbMemoryBytes(const ValidGeneratorInput& roomSize, double spread, double sampleRate) {
    const Sizes sizes = checkedSizes(roomSize._resolvedInput(), spread, sampleRate);
    int64_t samples = gverbTapLineSize + 4 * fdnMaxSizeFor(sampleRate) + inputDiffuserLength(sizes.diffScale);
    for (const auto& side : {sizes.left, sizes.right})
        for (const double length : side)
            samples += static_cast<int64_t>(length);
    return samples * static_cast<int64_t>(sizeof(double));
}

GVerb::Audio::Audio(ValidGeneratorInput source, ValidGeneratorInput roomSize, ValidGeneratorInput reverbTime,
                    ValidGeneratorInput damping, ValidGeneratorInput inputBandwidth, double spread,
                    ValidGeneratorInput earlyLevel, ValidGeneratorInput tailLevel,
                    ValidGeneratorInput dryLevel, double sampleRate, ValidGeneratorInput mul,
                    ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, (checkedRate(sampleRate), 2))
    , _source(source._resolvedInput())
    , _roomSize(roomSize._resolvedInput())
    , _reverbTime(reverbTime._resolvedInput())
    , _damping(damping._resolvedInput())
    , _inputBandwidth(inputBandwidth._resolvedInput())
    , _earlyLevel(earlyLevel._resolvedInput())
    , _tailLevel(tailLevel._resolvedInput())
    , _dryLevel(dryLevel._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _sampleRate(sampleRate)
    , _tapBuf(static_cast<size_t>(gverbTapLineSize), 0.0)
    , _fdnMaxSize(fdnMaxSizeFor(sampleRate)) {
    // Uses the resolved member rather than the parameter, as gverbMemoryBytes does with its own
    // resolved input.
    const Sizes sizes = checkedSizes(_roomSize, spread, sampleRate);
    for (auto& line : _fdnBuf)
        line.assign(static_cast<size_t>(_fdnMaxSize), 0.0);
    _dif0 = ReverbLine(inputDiffuserLength(sizes.diffScale));
    _ldif = makeDiffusers(sizes.left);
    _rdif = makeDiffusers(sizes.right);
}

std::shared_ptr<ChannelSelect::Audio> GVerb::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> GVerb::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView GVerb::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const ChannelView source = _source.calculatedSamples(graph, count).firstChannel();
    const double room = clampedRoom(_roomSize.floatValue(graph));
    double reverbTime = _reverbTime.floatValue(graph);
    // NaN and long times become 300; the lower limit keeps the division for k away from zero.
    if (!(reverbTime < 300.0))
        reverbTime = 300.0;
    else if (reverbTime < 0.001)
        reverbTime = 0.001;
    const double damping = unitOrOne(_damping.floatValue(graph));
    const double bandwidth = unitOrOne(_inputBandwidth.floatValue(graph));
    const double E = _earlyLevel.floatValue(graph);
    const double T = _tailLevel.floatValue(graph);
    const double D = _dryLevel.floatValue(graph);

    // Room 30 at 44100 Hz gives L = 3891.18 and network lengths of 3891, 3177, 2751 and 2460.
    const double L = room * _sampleRate / 340.0;
    // A length below the buffer size means one added _fdnMaxSize is enough to wrap a negative read
    // index.
    const double longest = static_cast<double>(_fdnMaxSize - 1);
    const std::array<double, 4> lengths = {L + 0.5, 0.81649 * L, 0.7071 * L, 0.63245 * L};
    // A delay of n samples gets a gain of magnitude exp(n·k), so doubling the delay squares the
    // gain. Long and short paths thus fade at the same rate per second; the network gains are
    // negated, the tap gains are not.
    const double k = reverbLnOneThousandth / (reverbTime * _sampleRate);
    for (size_t n = 0; n < 4; ++n) {
        const double length = std::clamp(std::trunc(lengths[n]), 1.0, longest);
        _fdnLens[n] = static_cast<int64_t>(length);
        _fdnGains[n] = -std::exp(static_cast<double>(_fdnLens[n]) * k);
    }
    // With L = 3891.18 the delays are 1600, 1172 and 608, and the fourth is fixed at 5. The added
    // 5 keeps them at 5 or more, so a tap reads only samples stored in earlier frames.
    const std::array<double, 3> tapFactors = {0.41, 0.3, 0.155};
    for (size_t j = 0; j < 3; ++j)
        _tapDelays[j] = static_cast<int64_t>(std::min(43999.0, std::trunc(tapFactors[j] * L) + 5.0));
    _tapDelays[3] = 5;
    for (size_t j = 0; j < 4; ++j)
        _tapGains[j] = std::exp(static_cast<double>(_tapDelays[j]) * k);

    double* outL = _result.channel(0);
    double* outR = _result.channel(1);
    FiniteWatch watch;
    for (int64_t i = 0; i < count; ++i) {
        const double x = source ? sampleOrZero(source.data, i, source.length) : 0.0;
        const double v = _inputDampState * (1.0 - bandwidth) + bandwidth * x;
        _inputDampState = flushed(v, watch);
        const double b0 = _dif0.current();
        // An all-pass with coefficient 0.75: w0 is what the line stores, and z below combines it
        // with the old value b0. Later stages use the unflushed values; flushing affects only what
        // is stored.
        const double w0 = v - 0.75 * b0;
        _dif0.current() = flushed(w0, watch);
        _dif0.advance();
        const double z = b0 + 0.75 * w0;

        std::array<double, 4> u;
        for (size_t j = 0; j < 4; ++j) {
            const int64_t at = _tapPos - _tapDelays[j];
            u[j] = _tapGains[j] * _tapBuf[static_cast<size_t>(at < 0 ? at + gverbTapLineSize : at)];
        }
        _tapBuf[static_cast<size_t>(_tapPos)] = flushed(z, watch);
        _tapPos = _tapPos + 1 == gverbTapLineSize ? 0 : _tapPos + 1;

        std::array<double, 4> d;
        // All four outputs are collected before any line is written, since every line's new input
        // depends on all of them. At damping 0 the line output passes unchanged; at 1 the old
        // state is simply held.
        for (size_t n = 0; n < 4; ++n) {
            const int64_t at = _fdnPos[n] - _fdnLens[n];
            const double g = _fdnGains[n] * _fdnBuf[n][static_cast<size_t>(at < 0 ? at + _fdnMaxSize : at)];
            d[n] = g * (1.0 - damping) + _fdnDampState[n] * damping;
            _fdnDampState[n] = flushed(d[n], watch);
        }
        // The four sign patterns are mutually orthogonal and the factor 0.5 gives each unit
        // length, so the mixing itself neither adds nor removes energy. Decay comes from the line
        // gains and damping alone, and changing a single sign would upset that balance.
        const std::array<double, 4> f = {
            0.5 * (d[0] + d[1] - d[2] - d[3]) + u[0], 0.5 * (d[0] - d[1] - d[2] + d[3]) + u[1],
            0.5 * (d[1] - d[0] - d[2] + d[3]) + u[2], 0.5 * (d[0] + d[1] + d[2] + d[3]) + u[3]};
        for (size_t n = 0; n < 4; ++n) {
            _fdnBuf[n][static_cast<size_t>(_fdnPos[n])] = flushed(f[n], watch);
            _fdnPos[n] = _fdnPos[n] + 1 == _fdnMaxSize ? 0 : _fdnPos[n] + 1;
        }

        // Lines and taps enter with alternating signs, plus for 0 and 2 and minus for 1 and 3. E
        // scales the direct signal and taps, T the network.
        const double s = E * x + (E * u[0] + T * d[0]) - (E * u[1] + T * d[1]) + (E * u[2] + T * d[2]) -
                         (E * u[3] + T * d[3]);
        // Both sides start from the same sum and differ only through their diffuser lengths; with
        // spread 0 the lengths match and so do the outputs.
        double yL = s;
        double yR = s;
        for (size_t j = 0; j < 3; ++j) {
            const double c = _difCoef[j];
            const double bL = _ldif[j].current();
            const double wL = yL - c * bL;
            _ldif[j].current() = flushed(wL, watch);
            _ldif[j].advance();
            yL = bL + c * wL;
            const double bR = _rdif[j].current();
            const double wR = yR - c * bR;
            _rdif[j].current() = flushed(wR, watch);
            _rdif[j].advance();
            yR = bR + c * wR;
        }
        outL[i] = yL + x * D;
        outR[i] = yR + x * D;
    }
    // Clears every store that feeds later frames. The write positions stay as they are, since they
    // remain valid indices into the emptied lines.
    if (watch.sawNonFinite()) {
        _inputDampState = 0.0;
        _dif0.clear();
        std::fill(_tapBuf.begin(), _tapBuf.end(), 0.0);
        for (auto& line : _fdnBuf)
            std::fill(line.begin(), line.end(), 0.0);
        _fdnDampState.fill(0.0);
        for (size_t j = 0; j < 3; ++j) {
            _ldif[j].clear();
            _rdif[j].clear();
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
