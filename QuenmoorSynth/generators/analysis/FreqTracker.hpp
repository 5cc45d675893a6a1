#pragma once

// FreqTracker: the fundamental frequency of a signal by the YIN method, with a confidence. Two audio-rate
// channels: `freq` (Hz) and `confidence` (0 ... 1), both held between analyses. No multiply-add.
//
// Method. The input (channel 0, read per sample; silence when its block has no channel) is decimated by
// keeping every `decimation`-th sample into a ring of N = fftSize samples; with a decimation above 1 it is
// low-passed first (below). Every `hopSize` kept samples the analysis runs at once, over the analysis rate
// R = sampleRate / decimation and the integration window W = N/2:
//   d(τ) = Σ over the newest W samples of (x[t] - x[t - τ])², τ = 1 ... W - 1;
//   d'(0) = 1, d'(τ) = d(τ) · τ / Σ_{j ≤ τ} d(j) (1 when that sum is 0);
//   τ* = the first dip below 0.1 within τmin = max(1, ⌊R / maxFreq⌋) ... τmax = min(W - 1, ⌊R / minFreq⌋):
//   the first lag below 0.1, moved on to the bottom of its dip, or a local minimum before it whose dip
//   bottoms out below 0.1 (a period between two lags leaves both above the threshold): the bottom of the
//   cosine through d(τ - 1), d(τ), d(τ + 1) that the refinement fits, at d's scale at τ, or of the
//   parabola through d' where that is lower (a parabola alone left the dip of a bright 2.6 kHz note, 4.6
//   samples a period at 12 kHz, above 0.1 at the least vibrato, and the note read an octave low); the
//   smallest d' there when nothing dips below 0.1;
//   τ' = τ* refined by the dip of a cosine through d(τ* - 1), d(τ*), d(τ* + 1) (the shape of the
//   difference of a tone with few partials, which a parabola fits ever worse the fewer samples a period
//   has: it read 2 kHz 20 cents sharp at R = 12 kHz); not at τ* = W - 1, and by the parabola through d'
//   where d has no dip there;
//   f = R / τ'; inside minFreq ... maxFreq the outputs become f and 1 - the dip's bottom at τ* (as above,
//   and never above d'(τ*); clamped to 0 ... 1), outside both become 0. An empty lag range
//   (τmin ≥ τmax) leaves the outputs as they are.
// The outputs are 0 until the first analysis, after hopSize × decimation input samples; the ring's unfilled
// part still holds zeros then. The sample rate is the engine's, read once per block.
//
// Low-pass. Kept samples without a filter first alias every partial above R / 2 onto others, so that the
// decimated tone is no longer periodic at its fundamental and the search finds a multiple of its period at
// full confidence (a 1 kHz sawtooth read 334 Hz at 96 kHz, decimation 7). With a decimation above 1 the
// input first runs through an eighth-order Butterworth low-pass at 0.3 R (four sections, the design the
// Butterworth filters use, made again when the rate or the decimation changes): 3.6 kHz at 48 kHz, above the
// default maxFreq of 3 kHz, and 63 dB down at R - 3 kHz, where a partial would fold onto 3 kHz.
//
// Decimation. The longest lag is W - 1 analysis samples, so without decimation at 48 kHz and N = 512 nothing
// below 188 Hz can be found. Given no decimation, the tracker takes the smallest that brings a period of
// minFreq within the window with a lag to spare for the parabola, ⌈sampleRate / (minFreq × (W - 2))⌉
// (decimationFor), from the engine's rate of each block: minFreq is then always reachable, at the highest
// analysis rate that reaches it. For N = 512 and minFreq 60 that is 3 at 44.1 kHz, 4 at 48 kHz, 7 at
// 96 kHz and 13 at 192 kHz (analysis rates of 12 to 15 kHz). A decimation given is kept as it is.
//
// Cost: an analysis is about W(W - 1) multiply-adds (65 280 at N = 512) once per hop; between hops four
// second-order sections (when decimating), a counter, a ring write and two output writes per sample. A hop of
// 1 at N = 512 analyses every kept sample, far more than a live block can afford: the sound drops out,
// nothing breaks.
//
// Construction throws AnalysisError unless fftSize is a power of two from 64 to 512, 0 < minFreq < maxFreq
// (both finite), decimation (when given) > 0 and 1 <= hopSize <= fftSize (hopSize absent: fftSize / 2).

#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// `FreqTracker(in, fftSize, hopSize, minFreq, maxFreq, decimation)`; an absent decimation follows the
/// engine's sample rate (see Decimation above).
class FreqTracker final : public GeneratorBase {
public:
    FreqTracker(ValidGeneratorInput in, int64_t fftSize, std::optional<int64_t> hopSize, double minFreq,
                double maxFreq, std::optional<int64_t> decimation);

    int64_t outputChannelCount() const override { return 2; }

    /// Channel 0: the frequency in Hz, 0 when no pitch in range was found.
    std::shared_ptr<ChannelSelect::Audio> freq();
    /// Channel 1: 1 - d' at the chosen lag, 0 when no pitch in range was found.
    std::shared_ptr<ChannelSelect::Audio> confidence();

    int64_t fftSize() const noexcept { return _fftSize; }
    int64_t hopSize() const noexcept { return _hopSize; }
    double minFreq() const noexcept { return _minFreq; }
    double maxFreq() const noexcept { return _maxFreq; }
    /// The decimation given; none when it follows the engine's sample rate.
    std::optional<int64_t> decimation() const noexcept { return _decimation; }

    /// The smallest decimation at which a period of minFreq fits the window of fftSize / 2 samples with a
    /// lag to spare: ⌈sampleRate / (minFreq × (fftSize / 2 − 2))⌉, at least 1 (and 1 for a rate that is not
    /// finite and above 0).
    static int64_t decimationFor(double sampleRate, int64_t fftSize, double minFreq) noexcept;

    /// What the constructor takes, for callers that refuse a value in their own words (the graph rows).
    static bool acceptsFFTSize(int64_t fftSize) noexcept {
        return fftSize >= 64 && fftSize <= 512 && (fftSize & (fftSize - 1)) == 0;
    }
    static bool acceptsHopSize(int64_t hopSize, int64_t fftSize) noexcept {
        return hopSize >= 1 && hopSize <= fftSize;
    }
    static bool acceptsMinFreq(double minFreq) noexcept { return std::isfinite(minFreq) && minFreq > 0; }
    static bool acceptsMaxFreq(double maxFreq, double minFreq) noexcept {
        return std::isfinite(maxFreq) && maxFreq > minFreq;
    }
    static bool acceptsDecimation(int64_t decimation) noexcept { return decimation >= 1; }

    /// The absolute threshold of the dip search.
    static constexpr double yinCMNDFThreshold = 0.1;
    /// The low-pass before a decimation: its cutoff as a fraction of the analysis rate, and its sections.
    static constexpr double antiAliasCutoff = 0.3;
    static constexpr int64_t antiAliasSections = 4;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    void analyse(double analysisRate) noexcept;
    /// The block low-passed for the decimation, in the scratch blocks.
    ChannelView antiAliased(ChannelView input, int64_t count, double sampleRate, int64_t decimation) noexcept;
    /// τ' for a chosen lag (see Method).
    double refinedLag(int64_t lag) const noexcept;
    /// d' at the bottom of the dip around a lag (see Method).
    double dipBottom(int64_t lag) const noexcept;

    const int64_t _fftSize;
    const int64_t _hopSize;
    const double _minFreq;
    const double _maxFreq;
    const std::optional<int64_t> _decimation;
    const ValidGeneratorInput _input;
    std::vector<double> _inputRing;
    std::vector<double> _yinBuffer;
    /// d(τ) of the last analysis, for the refinement.
    std::vector<double> _difference;
    int64_t _ringPos = 0;
    int64_t _samplesUntilHop;
    double _lastFreq = 0.0;
    double _lastConfidence = 0.0;
    int64_t _decimationCounter = 0;
    const std::vector<double> _antiAliasQs;
    std::array<BiquadCoeffs, antiAliasSections> _antiAlias{};
    std::array<BiquadState, antiAliasSections> _antiAliasState{};
    /// The rate and decimation the sections were designed for; none yet.
    double _designedRate = 0.0;
    int64_t _designedDecimation = 0;
    std::array<std::vector<double>, 2> _filtered;
};

} // namespace QuenmoorSynth
