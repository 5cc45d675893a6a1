#include "QuenmoorSynth/generators/physical/WaveguideInstruments.hpp"

#include "QuenmoorSynth/generators/physical/LoopFilterDelay.hpp"
#include "QuenmoorSynth/generators/physical/OutputDCBlocker.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

std::optional<int64_t> waveguideLengthSamples(double sampleRate, double maxDelayTime) noexcept {
    if (!(sampleRate > 0.0 && sampleRate <= quenmoorMaxSupportedSampleRate)) return std::nullopt;
    const double n = std::ceil(sampleRate * maxDelayTime);
    if (!(n >= 2.0 && n <= static_cast<double>(waveguideMaxLengthSamples))) return std::nullopt;
    return static_cast<int64_t>(n);
}

namespace {

size_t checkedLength(const char* generator, double sampleRate, double maxDelayTime) {
    if (!(sampleRate > 0.0 && sampleRate <= quenmoorMaxSupportedSampleRate))
        throw PhysicalModelError::sampleRate(generator, sampleRate);
    const std::optional<int64_t> n = waveguideLengthSamples(sampleRate, maxDelayTime);
    if (!n) throw PhysicalModelError::delayLength(generator, maxDelayTime, sampleRate);
    return static_cast<size_t>(*n);
}

/// The breath noise's first state from the host clock and the class's pair of constants.
uint64_t clockNoiseState(uint64_t k, uint64_t c0) noexcept {
    const uint64_t t = QuenmoorRandom::clockReading();
    if (t == 0) return c0;
    if (t == k) return k;
    return t ^ k;
}

/// One xorshift64 step (13, 7, 17) and the noise value 2u − 1 of the new state.
double breathNoise(uint64_t& state) noexcept {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state) * 0x1p-64;
    return 2.0 * u - 1.0;
}

/// An input as read for one block: per sample from a generator's channel 0, or a value held for the block.
struct BlockInput {
    GeneratorOrScalar reading;

    BlockInput(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count)
        : reading(resolveGeneratorOrScalar(input, isGenerator, graph, count)) {}

    double at(int64_t i) const noexcept {
        return reading.samples ? sampleOrZero(reading.samples.data, i, reading.samples.length)
                               : reading.scalar;
    }
};

/// A delay line of S samples written at one position and read at fractional lengths behind it.
struct Waveguide {
    std::vector<double>& line;
    int64_t& writePos;

    int64_t size() const noexcept { return static_cast<int64_t>(line.size()); }

    /// The value ℓ samples back (1 ≤ ℓ ≤ S − 1), between the samples written ⌊ℓ⌋ and ⌊ℓ⌋ + 1 steps ago.
    double read(double length) const noexcept {
        const int64_t S = size();
        const int64_t L = static_cast<int64_t>(length);
        const double phi = length - static_cast<double>(L);
        const double a = line[static_cast<size_t>((writePos - L + 2 * S) % S)];
        const double b = line[static_cast<size_t>((writePos - L - 1 + 2 * S) % S)];
        return (1.0 - phi) * a + phi * b;
    }

    void write(double value, double& finiteWatch) noexcept {
        finiteWatch += value - value;
        line[static_cast<size_t>(writePos)] = denormalsToZero(value);
        writePos = writePos + 1 == size() ? 0 : writePos + 1;
    }
};

/// ℓ limited to 1 … S − 1: every read stays inside what the line holds.
double lineLength(double length, int64_t size) noexcept {
    const double longest = static_cast<double>(size - 1);
    if (!(length <= longest)) length = longest;
    return length >= 1.0 ? length : 1.0;
}

/// A loop filter's pole and phase delay for the loop's period. Both move slowly with the period, so they are
/// worked out again only when the period has moved by more than 0.1% since (a vibrato or a glide pays a few
/// times per cycle, not every sample; the error stays below 0.001 samples).
class LoopTuning {
public:
    using PoleOfPeriod = double (*)(double period) noexcept;

    explicit LoopTuning(PoleOfPeriod poleOfPeriod) noexcept
        : _poleOfPeriod(poleOfPeriod) {}

    void follow(double period) noexcept {
        if (_delay.holds(period)) return;
        _pole = _poleOfPeriod(period);
        _delay(period, _pole);
    }

    double pole() const noexcept { return _pole; }
    double phaseDelay() const noexcept { return _delay.delay(); }

private:
    PoleOfPeriod _poleOfPeriod;
    double _pole = 0.0;
    LoopFilterDelay _delay;
};

/// A loop's loss pole: `ceiling` while the period is long, lighter once its corner (about −ln a radians per
/// sample) would fall below six times the fundamental, so that the fundamental keeps about 99% of its level
/// on every trip. With a fixed pole a short period loses a quarter of its fundamental and most of its
/// harmonics on every trip (0.6 at 14 samples, A7 at 48 kHz; 0.7 at 23, C7): the bow can then no longer keep
/// a Helmholtz motion going, and the string sticks (a constant) or slips twice a period (an octave up); the
/// flute's jet no longer gains enough to sound, and the bore settles on the constant of its operating point.
/// Above the corner the loss depends on the harmonic number, not on the sample rate.
double lighterForShortPeriods(double ceiling, double period) noexcept {
    return std::min(ceiling, std::exp(-6.0 * 2.0 * std::numbers::pi / period));
}

/// The string's bridge loss: 0.6, lighter for periods under about 74 samples.
double bridgeLossPole(double period) noexcept {
    return lighterForShortPeriods(0.6, period);
}

/// The flute's bore loss: 0.7, lighter for periods under about 106 samples.
double boreLossPole(double period) noexcept {
    return lighterForShortPeriods(0.7, period);
}

/// The clarinet's bore loss: 0.5, heavier for periods over about 54 samples, so that its corner stays six
/// times the fundamental there too. With 0.5 at every period a low note's twelfth (its third harmonic, which
/// a closed bore also holds) lost hardly more than its fundamental on a trip: slurred up a twelfth and back,
/// the clarinet stayed on the twelfth for good, its fundamental 38 dB down.
double clarinetLossPole(double period) noexcept {
    return std::max(0.5, std::exp(-6.0 * 2.0 * std::numbers::pi / period));
}

/// A breath pressure B with its noise n·g·B and its turbulence floor, which no noise gain takes away: a loop
/// brought to rest on its steady state (every sample of the line the same, as a jump to a note the bore
/// cannot sound leaves it) stays there for good, however unstable that state, unless something stirs it.
/// The floor is a sequence of its own from a fixed start, so that renders without breath noise repeat.
double breathWithNoise(double B, double gain, double n, uint64_t& floorState) noexcept {
    const double floor = breathNoise(floorState);
    return B + n * (gain * B) + floor * (waveguideBreathFloor * B);
}

/// The flute's end reflection, held within ±fluteMaxEndReflection: the bore alone closes a loop through it,
/// which past ±1 gains on every trip (the flute went to infinity within a block and stayed so for seconds)
/// and at ±1 loses nothing, keeping all the jet's push (24 dB louder than at 0). Up to ±0.75 that loop loses
/// a quarter a trip and the flute stays within 9 dB of its level at 0, its peaks below 0.75; from +0.8 a low
/// note jumps to full scale and more.
double endReflectionWithinLoss(double e) noexcept {
    return std::clamp(e, -fluteMaxEndReflection, fluteMaxEndReflection);
}

/// The output high-pass, with the watch on what it gives.
struct WatchedDCBlocker {
    OutputDCBlocker blocker;

    double operator()(double x, double& finiteWatch) noexcept {
        const double y = blocker(x);
        finiteWatch += y - y;
        return y;
    }
};

/// The force from which the bow holds the string with its whole grip.
constexpr double fullGripForce = bowedStringSpeakingForce;

/// The bow's friction table at the force F and the velocity difference Δv: (|F·Δv| + 0.75)^−4, at most
/// the bow's grip. A grip of 1 is a lossless stick, which a force that breaks it in time (the table falls
/// once |F·Δv| passes 0.25) can afford: the stick holds while Δv climbs towards 0.25/|F|, the bow's push
/// piling up in the lines by 2v a period. From a force of 0.25 that pile-up stays within the string's usual
/// swing and the string sings; towards 0 it grows without end (at a force of 0 for good, then out as a
/// burst of several hundred when the bow came down again). So the grip is whole from 0.25 up and falls with
/// the force below it, |F|/0.25: the pile-up stays below grip·v/(1 − grip), and a force near 0 (or not a
/// number: no bow to speak of) lets go of the string, which rings down through its loss filter. A grip that
/// followed the force up to 1 took the playing range below 1 with it: a force of 0.5 gave a decaying onset
/// 35 dB down. An infinite force slips at any Δv.
double bowReflection(double force, double dv) noexcept {
    const double grip = std::abs(force) < fullGripForce ? std::abs(force) / fullGripForce : 1.0;
    const double x = std::abs(force * dv);
    if (!(x < std::numeric_limits<double>::infinity())) return 0.0;
    return std::min(grip, std::pow(x + 0.75, -4.0));
}

/// v clamped to lo … hi; NaN gives lo.
double clampOrLow(double v, double lo, double hi) noexcept {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}

} // namespace

// BowedString

BowedString::Audio::Audio(ValidGeneratorInput freq, ValidGeneratorInput bowVelocity,
                          ValidGeneratorInput bowForce, ValidGeneratorInput bowPosition, double sampleRate,
                          double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedLength("BowedString", sampleRate, maxDelayTime), 1))
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _bowVelocitySource(bowVelocity._resolvedInput())
    , _bowVelocityIsGenerator(_bowVelocitySource.isGenerator())
    , _bowForceSource(bowForce._resolvedInput())
    , _bowForceIsGenerator(_bowForceSource.isGenerator())
    , _bowPositionSource(bowPosition._resolvedInput())
    , _bowPositionIsGenerator(_bowPositionSource.isGenerator())
    , _sampleRate(sampleRate)
    , _bridgeDelay(checkedLength("BowedString", sampleRate, maxDelayTime), 0.0)
    , _neckDelay(_bridgeDelay.size(), 0.0)
    , _dcPole(physicalModelDCPole(sampleRate))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView BowedString::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockInput freq(_freqSource, _freqIsGenerator, graph, count);
    const BlockInput velocity(_bowVelocitySource, _bowVelocityIsGenerator, graph, count);
    const BlockInput force(_bowForceSource, _bowForceIsGenerator, graph, count);
    const BlockInput position(_bowPositionSource, _bowPositionIsGenerator, graph, count);
    Waveguide bridge{_bridgeDelay, _bridgeWritePos};
    Waveguide neck{_neckDelay, _neckWritePos};
    const int64_t S = bridge.size();
    const double longestPeriod = static_cast<double>(2 * S - 2);
    LoopTuning loop(bridgeLossPole);
    double lp = _bridgeLpPrev;
    WatchedDCBlocker dcBlocker{{_dcPole, _dc}};
    double watch = 0.0;
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double f = freq.at(i);
        double N = f >= 1.0 ? _sampleRate / f : _sampleRate;
        if (N > longestPeriod) N = longestPeriod;
        if (N < 2.0) N = 2.0;
        const double beta = clampOrLow(position.at(i), 0.02, 0.5);
        loop.follow(N);
        // The loss filter sits between the bow and the bridge, so that stretch gives back its phase delay and
        // the neck keeps its (1 − β)·N; a bridge stretch under a sample takes the rest from the neck.
        const double bridgeLength = lineLength(beta * N - loop.phaseDelay(), S);
        const double bridgeOut = bridge.read(bridgeLength);
        const double neckOut = neck.read(lineLength(N - loop.phaseDelay() - bridgeLength, S));
        const double a = loop.pole();
        const double lpNext = a * lp + (1.0 - a) * bridgeOut;
        watch += lpNext - lpNext;
        lp = denormalsToZero(lpNext);
        const double dv = _heldBowVelocity(velocity.at(i)) + neckOut + lpNext;
        const double vNew = dv * bowReflection(force.at(i), dv);
        bridge.write(vNew - neckOut, watch);
        neck.write(vNew - lpNext, watch);
        // The bridge wave carries the bow's steady push as a constant; the high-pass takes it off.
        out[i] = dcBlocker(bridgeOut, watch);
    }
    _bridgeLpPrev = lp;
    if (watch != watch) {
        std::fill(_bridgeDelay.begin(), _bridgeDelay.end(), 0.0);
        std::fill(_neckDelay.begin(), _neckDelay.end(), 0.0);
        _bridgeLpPrev = 0.0;
        _dc = {};
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Clarinet

Clarinet::Audio::Audio(ValidGeneratorInput freq, ValidGeneratorInput breathPressure,
                       ValidGeneratorInput reedStiffness, ValidGeneratorInput noiseGain, double sampleRate,
                       double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedLength("Clarinet", sampleRate, maxDelayTime), 1))
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _breathPressureSource(breathPressure._resolvedInput())
    , _breathPressureIsGenerator(_breathPressureSource.isGenerator())
    , _reedStiffnessSource(reedStiffness._resolvedInput())
    , _reedStiffnessIsGenerator(_reedStiffnessSource.isGenerator())
    , _noiseGainSource(noiseGain._resolvedInput())
    , _noiseGainIsGenerator(_noiseGainSource.isGenerator())
    , _sampleRate(sampleRate)
    , _boreDelay(checkedLength("Clarinet", sampleRate, maxDelayTime), 0.0)
    , _dcPole(physicalModelDCPole(sampleRate))
    , _noiseState(clockNoiseState(0x2a3b4c5d6e7f8091ULL, 0xf496f2b2a48193a6ULL))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Clarinet::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockInput freq(_freqSource, _freqIsGenerator, graph, count);
    const BlockInput breath(_breathPressureSource, _breathPressureIsGenerator, graph, count);
    const BlockInput stiffness(_reedStiffnessSource, _reedStiffnessIsGenerator, graph, count);
    const BlockInput noiseGain(_noiseGainSource, _noiseGainIsGenerator, graph, count);
    Waveguide bore{_boreDelay, _boreWritePos};
    const int64_t S = bore.size();
    // The reed's reflection inverts the wave: one trip along the bore is half a period.
    LoopTuning loop(clarinetLossPole);
    double lp = _boreLpPrev;
    WatchedDCBlocker dcBlocker{{_dcPole, _dc}};
    double watch = 0.0;
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double f = freq.at(i);
        const double D = lineLength(_sampleRate / (2.0 * (f >= 1.0 ? f : 1.0)), S);
        loop.follow(2.0 * D);
        const double r = bore.read(lineLength(D - loop.phaseDelay(), S));
        const double n = breathNoise(_noiseState);
        const double a = loop.pole();
        const double lpNext = a * lp + (1.0 - a) * r;
        watch += lpNext - lpNext;
        lp = denormalsToZero(lpNext);
        const double P = breathWithNoise(_heldBreathPressure(breath.at(i)), _heldNoiseGain(noiseGain.at(i)),
                                         n, _floorState);
        const double x = P + lpNext;
        double rho = 0.7 + _heldReedStiffness(stiffness.at(i)) * x;
        rho = rho < -1.0 ? -1.0 : (rho > 1.0 ? 1.0 : rho);
        bore.write(x * rho - lpNext, watch);
        // The breath's pressure leaves a constant in the bore, larger the shorter the bore.
        out[i] = dcBlocker(0.3 * lpNext, watch);
    }
    _boreLpPrev = lp;
    if (watch != watch) {
        std::fill(_boreDelay.begin(), _boreDelay.end(), 0.0);
        _boreLpPrev = 0.0;
        _dc = {};
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

// Flute

Flute::Audio::Audio(ValidGeneratorInput freq, ValidGeneratorInput breathPressure,
                    ValidGeneratorInput noiseGain, ValidGeneratorInput jetRatio,
                    ValidGeneratorInput jetReflection, ValidGeneratorInput endReflection, double sampleRate,
                    double maxDelayTime, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedLength("Flute", sampleRate, maxDelayTime), 1))
    , _freqSource(freq._resolvedInput())
    , _freqIsGenerator(_freqSource.isGenerator())
    , _breathPressureSource(breathPressure._resolvedInput())
    , _breathPressureIsGenerator(_breathPressureSource.isGenerator())
    , _noiseGainSource(noiseGain._resolvedInput())
    , _noiseGainIsGenerator(_noiseGainSource.isGenerator())
    , _jetRatioSource(jetRatio._resolvedInput())
    , _jetRatioIsGenerator(_jetRatioSource.isGenerator())
    , _jetReflectionSource(jetReflection._resolvedInput())
    , _jetReflectionIsGenerator(_jetReflectionSource.isGenerator())
    , _endReflectionSource(endReflection._resolvedInput())
    , _endReflectionIsGenerator(_endReflectionSource.isGenerator())
    , _sampleRate(sampleRate)
    , _boreDelay(checkedLength("Flute", sampleRate, maxDelayTime), 0.0)
    , _jetDelay(_boreDelay.size(), 0.0)
    , _dcPole(physicalModelDCPole(sampleRate))
    , _noiseState(clockNoiseState(0x1f2e3d4c5b6a7988ULL, 0xc18383a391946abfULL))
    , _mulAdd(std::move(mul), std::move(add)) {}

BlockView Flute::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockInput freq(_freqSource, _freqIsGenerator, graph, count);
    const BlockInput breath(_breathPressureSource, _breathPressureIsGenerator, graph, count);
    const BlockInput noiseGain(_noiseGainSource, _noiseGainIsGenerator, graph, count);
    const BlockInput jetRatio(_jetRatioSource, _jetRatioIsGenerator, graph, count);
    const BlockInput jetReflection(_jetReflectionSource, _jetReflectionIsGenerator, graph, count);
    const BlockInput endReflection(_endReflectionSource, _endReflectionIsGenerator, graph, count);
    Waveguide bore{_boreDelay, _boreWritePos};
    Waveguide jet{_jetDelay, _jetWritePos};
    const int64_t S = bore.size();
    const double longestPeriod = static_cast<double>(S - 1);
    // Above x ≈ 0.58 the jet table falls, so the loop inverts and one trip through it is half a period.
    LoopTuning loop(boreLossPole);
    double lp = _boreLpPrev;
    WatchedDCBlocker dcBlocker{{_dcPole, _dc}};
    double watch = 0.0;
    double* out = _result.channel(0);
    for (int64_t i = 0; i < count; ++i) {
        const double f = freq.at(i);
        double N = f >= 1.0 ? _sampleRate / f : _sampleRate;
        if (N > longestPeriod) N = longestPeriod;
        if (N < 2.0) N = 2.0;
        const double rho = clampOrLow(jetRatio.at(i), 0.05, 0.95);
        loop.follow(N);
        const double trip = 0.5 * N - loop.phaseDelay();
        // A bore stretch under a sample (a high note blown with a long jet) takes the rest from the jet, so
        // that the loop keeps its length: read a sample back on its own, it made C7 63 cents flat.
        const double boreLength = std::max(trip - std::max(rho * trip, 1.0), 1.0);
        const double jetLength = std::max(trip - boreLength, 1.0);
        const double r = bore.read(lineLength(boreLength, S));
        const double delayedJet = jet.read(lineLength(jetLength, S));
        const double a = loop.pole();
        const double lpNext = a * lp + (1.0 - a) * r;
        watch += lpNext - lpNext;
        lp = denormalsToZero(lpNext);
        const double n = breathNoise(_noiseState);
        const double x = breathWithNoise(_heldBreathPressure(breath.at(i)), _heldNoiseGain(noiseGain.at(i)),
                                         n, _floorState) +
                         _heldJetReflection(jetReflection.at(i)) * lpNext;
        double y = delayedJet - delayedJet * delayedJet * delayedJet;
        y = y < -1.0 ? -1.0 : (y > 1.0 ? 1.0 : y);
        bore.write(endReflectionWithinLoss(_heldEndReflection(endReflection.at(i))) * lpNext + y, watch);
        jet.write(x, watch);
        // The jet's operating point on its table leaves a constant in the bore.
        out[i] = dcBlocker(0.3 * lpNext, watch);
    }
    _boreLpPrev = lp;
    if (watch != watch) {
        std::fill(_boreDelay.begin(), _boreDelay.end(), 0.0);
        std::fill(_jetDelay.begin(), _jetDelay.end(), 0.0);
        _boreLpPrev = 0.0;
        _dc = {};
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
