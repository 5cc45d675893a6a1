#pragma once

// Stages that change a frame's phases and leave its magnitudes alone.
//
// SpectralPhaseShift adds one angle to every interior phase: s = fmodf(radians, 2π) wrapped once, then each
// phase + s wrapped once. Built with PhaseShiftAmount::deg180 it also negates DC and Nyquist (a half turn of
// a real value) on every hop, whatever `radians` is set to later.
// SpectralDiffuse pulls each interior phase p towards a fresh random target t by `amount` a:
// d = wrap(t - p), p' = wrap(p + d · a), one xorshift draw per bin in increasing k, t = (2u - 1) · π with
// u = state · 2^-64. With a = 0 nothing happens and the generator does not advance.
// SpectralStereoDiffuse is a chain's fan-out to two channels: each destination takes the source's DC,
// Nyquist and magnitudes and its phases diffused with its own random sequence (channel 0 one state, every
// other channel a second), so a mono analysis resynthesises as a decorrelated pair. The source is not
// changed.
//
// Seeds: SpectralDiffuse's state is 0x409ac756b5b46f22 for seed 0, the seed itself for the constant
// 0x9e3779b97f4a7c15, else seed XOR that constant; the stereo pair uses 0x243f6a8885a308d3 likewise
// (0xfa92d4674f5d1be4 for seed 0) for channel 0 and that state XOR 0x5a82799abb55cd3f for channel 1. No
// seed: the monotonic clock.
//
// A frame of another fftSize or an invalid one passes unchanged (the fan-out: a destination of another
// size than its source, or an invalid source, is left alone). amount is limited to 0 ... 1 (NaN as 1).
// Construction throws SpectralError for an fftSize that is not a power of two of at least 4. One pass over
// the bins per hop (per channel for the fan-out), nothing allocated.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

namespace QuenmoorSynth {

/// A shift angle: any angle in radians, or a quarter, half or three-quarter turn.
class PhaseShiftAmount {
public:
    enum class Kind : uint8_t { radians, deg90, deg180, deg270 };

    static constexpr PhaseShiftAmount radians(double angle) noexcept { return {Kind::radians, angle}; }
    static constexpr PhaseShiftAmount deg90() noexcept { return {Kind::deg90, 0.0}; }
    static constexpr PhaseShiftAmount deg180() noexcept { return {Kind::deg180, 0.0}; }
    static constexpr PhaseShiftAmount deg270() noexcept { return {Kind::deg270, 0.0}; }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The shift in radians as a Float: the angle, ±1.5707964 for the quarter turns, 3.1415925 for deg180.
    float shift() const noexcept;

private:
    constexpr PhaseShiftAmount(Kind kind, double angle) noexcept
        : kind_(kind)
        , angle_(angle) {}

    Kind kind_;
    double angle_;
};

class SpectralPhaseShift final : public SpectralProcessor {
public:
    SpectralPhaseShift(int64_t fftSize, PhaseShiftAmount shift);

    double radians() const noexcept { return _radians.load(std::memory_order_relaxed); }
    /// Stored as given; DC and Nyquist keep flipping when the stage was built with deg180.
    void setRadians(double radians) noexcept {
        _radians.store(static_cast<float>(radians), std::memory_order_relaxed);
    }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    std::atomic<float> _radians;
    const bool _flipsRealPart;
};

class SpectralDiffuse final : public SpectralProcessor {
public:
    SpectralDiffuse(int64_t fftSize, double amount, std::optional<uint64_t> seed);

    double amount() const noexcept { return _amount.load(std::memory_order_relaxed); }
    void setAmount(double amount) noexcept;

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

    /// The generator state (for tests and for restarting a sequence).
    uint64_t rngState() const noexcept { return _rngState; }

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    std::atomic<float> _amount;
    uint64_t _rngState;
};

class SpectralStereoDiffuse final : public SpectralFanOutProcessor {
public:
    SpectralStereoDiffuse(double amount, std::optional<uint64_t> seed);

    int64_t outputChannelCount() const override { return 2; }
    double amount() const noexcept { return _amount.load(std::memory_order_relaxed); }
    void setAmount(double amount) noexcept;

    void process(const SpectralBuffer& source, SpectralBuffer& into, int64_t channel) override;

    uint64_t rngState(int64_t channel) const noexcept { return channel == 0 ? _rngState0 : _rngState1; }

private:
    std::atomic<float> _amount;
    uint64_t _rngState0;
    uint64_t _rngState1;
};

} // namespace QuenmoorSynth
