#pragma once

// Stages that move energy between bins.
//
// SpectralPitchShift, a phase vocoder: each hop measures every bin's true frequency from its phase advance,
// f[k] = remainder(wrap(φ[k] - φprev[k]) - w·k, 2π) / w + k bins (w = 2π·hop / N, the expected advance of
// bin 1), moves magnitude k to bin round(k·r) (targets outside 1 ... N/2 - 1 are dropped, targets that
// coincide add), and gives output bin k the phase it had plus f[s]·r·w with s = round(k / r) (k / r when s
// is outside 1 ... N/2 - 1), kept in -π ... π with remainderf. Duration stays, pitch moves by r. DC and
// Nyquist are silenced. A ratio of 0, one that is not finite, or one so small or large that k·r or k / r
// leaves the 64-bit range leaves the frame silent and the phases as they were (the stage still tracks the
// analysis phases, so a sane ratio later starts cleanly). A negative ratio drops every magnitude. A phase
// that stops being finite (a NaN input) is kept as 0, so the bin starts again from rest at the next hop.
//
// SpectralHarmonicEnhance adds, for each source bin b from the top down with magnitude o ≠ 0, o·s/i at bin
// round(b·i·q) for i = 1 ... P (stopping at the first target at or above N/2), so added energy is not
// harmonised again in the same hop. Nothing happens for q <= 1 or P < 1 (P is numPartials truncated; a
// value that is not finite counts as no partials, a huge one as every partial that fits).
//
// Both act only on valid frames of their own size. Construction throws SpectralError for an fftSize that
// is not a power of two of at least 4 or, for the shifter, a hopSize outside 1 ... fftSize - 1. Nothing is
// allocated per hop: the shifter is two passes over the bins, the enhancer at most (N/2 - 1)·P additions.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

class SpectralPitchShift final : public SpectralProcessor {
public:
    /// hopSize must be the hop of the chain the stage runs in.
    SpectralPitchShift(int64_t fftSize, int64_t hopSize, double pitchRatio);

    double pitchRatio() const noexcept { return _pitchRatio.load(std::memory_order_relaxed); }
    void setPitchRatio(double ratio) noexcept {
        _pitchRatio.store(static_cast<float>(ratio), std::memory_order_relaxed);
    }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _halfSize;
    const float _twoPiHopOverFFT;
    const float _fftOverTwoPiHop;
    std::atomic<float> _pitchRatio;
    std::vector<float> _prevPhase;
    std::vector<float> _synthPhase;
    std::vector<float> _shiftedMag;
    std::vector<float> _trueFreqBin;
};

class SpectralHarmonicEnhance final : public SpectralProcessor {
public:
    SpectralHarmonicEnhance(int64_t fftSize, double numPartials, double ratio, double strength);

    double numPartials() const noexcept { return _numPartials.load(std::memory_order_relaxed); }
    void setNumPartials(double value) noexcept {
        _numPartials.store(static_cast<float>(value), std::memory_order_relaxed);
    }
    double ratio() const noexcept { return _ratio.load(std::memory_order_relaxed); }
    void setRatio(double value) noexcept {
        _ratio.store(static_cast<float>(value), std::memory_order_relaxed);
    }
    double strength() const noexcept { return _strength.load(std::memory_order_relaxed); }
    void setStrength(double value) noexcept {
        _strength.store(static_cast<float>(value), std::memory_order_relaxed);
    }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _halfSize;
    std::atomic<float> _numPartials;
    std::atomic<float> _ratio;
    std::atomic<float> _strength;
};

} // namespace QuenmoorSynth
