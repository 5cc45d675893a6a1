/*
 * Alters the phases of spectral frames, either by one fixed angle or by a random pull. Both random
 * stages rest on the same helpers: keyedState turns a seed into a starting state, randomPhase
 * advances it by one draw, and diffused moves a phase part of the way to the drawn target. The
 * state stays in the stage between calls, so the result for a frame depends on how many draws came
 * before it. Angles and amounts are relaxed atomics read once per process call, so a change made
 * during a call takes effect at the next one.
 */
#include "QuenmoorSynth/generators/spectral/PhaseStages.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr uint64_t diffuseKey = 0x9e3779b97f4a7c15ull;
constexpr uint64_t diffuseZeroState = 0x409ac756b5b46f22ull;
constexpr uint64_t stereoKey = 0x243f6a8885a308d3ull;
constexpr uint64_t stereoZeroState = 0xfa92d4674f5d1be4ull;
constexpr uint64_t secondChannelKey = 0x5a82799abb55cd3full;

// An xorshift state of 0 stays 0 for good, so a seed equal to the key is returned as it is rather
// than XORed to 0. Seed 0 would XOR to the key itself and share that seed's sequence; zeroState
// keeps the two apart.
uint64_t keyedState(std::optional<uint64_t> seed, uint64_t key, uint64_t zeroState) noexcept {
    const uint64_t s = seed ? *seed : QuenmoorRandom::clockSeed();
    if (s == 0) return zeroState;
    if (s == key) return key;
    return s ^ key;
}

// NaN fails the comparison and becomes 1; -0.5 becomes 0, 0.3 stays and 2 becomes 1.
float limitedAmount(double amount) noexcept {
    return amount < 1 ? static_cast<float>(std::max(amount, 0.0)) : 1.0f;
}

/// The next random target phase, (2u - 1) · π.
float randomPhase(uint64_t& state) noexcept {
    state = QuenmoorRandom::step(state);
    // Scales the 64-bit state to 0 ... 1: a state of 2^62 gives u = 0.25 and so a target of -π/2.
    const double u = static_cast<double>(state) * 0x1.0p-64;
    return static_cast<float>((2.0 * u - 1.0) * 3.141592653589793);
}

// Wrapping the difference sends the phase the shorter way round: from 3.0 to -3.0 the raw
// difference is -6.0, wrapped 0.283, so an amount of 0.25 gives 3.07 and not 1.5.
float diffused(float phase, float target, float amount) noexcept {
    const float d = wrapPhaseOnce(target - phase);
    return wrapPhaseOnce(phase + d * amount);
}

} // namespace

float PhaseShiftAmount::shift() const noexcept {
    switch (kind_) {
    case Kind::radians:
        return static_cast<float>(angle_);
    case Kind::deg90:
        return 1.5707964f;
    case Kind::deg180:
        return spectralPi;
    case Kind::deg270:
        // Three quarters of a turn forward equals one quarter back, which keeps the value within
        // ±π.
        return -1.5707964f;
    }
    return 0.0f;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralPhaseShift

SpectralPhaseShift::SpectralPhaseShift(int64_t fftSize, PhaseShiftAmount shift)
    : _fftSize((requireSpectralFFTSize("SpectralPhaseShift", fftSize), fftSize))
    , _halfSize(fftSize / 2)
    , _radians(shift.shift())
    , _flipsRealPart(shift.kind() == PhaseShiftAmount::Kind::deg180) {}

void SpectralPhaseShift::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    // fmod comes first because a single wrap removes at most one turn: 20.0 becomes 1.150, while
    // 5.0 passes fmod and then wraps to -1.283.
    const float s = wrapPhaseOnce(std::fmod(_radians.load(std::memory_order_relaxed), spectralTwoPi));
    float* phase = spectral.phaseData();
    for (int64_t k = 1; k < _halfSize; ++k)
        phase[k] = wrapPhaseOnce(phase[k] + s);
    if (_flipsRealPart) {
        spectral.dcValue() = -spectral.dcValue();
        spectral.nyquistValue() = -spectral.nyquistValue();
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralDiffuse

SpectralDiffuse::SpectralDiffuse(int64_t fftSize, double amount, std::optional<uint64_t> seed)
    : _fftSize((requireSpectralFFTSize("SpectralDiffuse", fftSize), fftSize))
    , _halfSize(fftSize / 2)
    , _amount(limitedAmount(amount))
    , _rngState(keyedState(seed, diffuseKey, diffuseZeroState)) {}

void SpectralDiffuse::setAmount(double amount) noexcept {
    _amount.store(limitedAmount(amount), std::memory_order_relaxed);
}

void SpectralDiffuse::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    const float a = _amount.load(std::memory_order_relaxed);
    if (a == 0.0f) return;
    // Each interior bin takes one draw whatever its magnitude, so a frame of fftSize 8 uses three.
    // The loop works on a copy, stored back afterwards for the next hop to continue from.
    uint64_t state = _rngState;
    float* phase = spectral.phaseData();
    for (int64_t k = 1; k < _halfSize; ++k)
        phase[k] = diffused(phase[k], randomPhase(state), a);
    _rngState = state;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralStereoDiffuse

SpectralStereoDiffuse::SpectralStereoDiffuse(double amount, std::optional<uint64_t> seed)
    : _amount(limitedAmount(amount))
    , _rngState0(keyedState(seed, stereoKey, stereoZeroState))
    , _rngState1(_rngState0 ^ secondChannelKey) {}

void SpectralStereoDiffuse::setAmount(double amount) noexcept {
    _amount.store(limitedAmount(amount), std::memory_order_relaxed);
}

void SpectralStereoDiffuse::process(const SpectralBuffer& source, SpectralBuffer& into, int64_t channel) {
    if (into.fftSize() != source.fftSize() || !source.isValid()) return;
    into.dcValue() = source.dcValue();
    into.nyquistValue() = source.nyquistValue();
    const int64_t half = source.halfSize();
    std::copy(source.magnitudeData() + 1, source.magnitudeData() + half, into.magnitudeData() + 1);
    const float a = _amount.load(std::memory_order_relaxed);
    const float* from = source.phaseData();
    float* to = into.phaseData();
    if (a == 0.0f) {
        std::copy(from + 1, from + half, to + 1);
        return;
    }
    // Channels are filled by separate calls from the same source; a state of their own for channel
    // 0 and the rest is what makes their phases differ.
    uint64_t& state = channel == 0 ? _rngState0 : _rngState1;
    uint64_t s = state;
    for (int64_t k = 1; k < half; ++k)
        to[k] = diffused(from[k], randomPhase(s), a);
    state = s;
}

} // namespace QuenmoorSynth
