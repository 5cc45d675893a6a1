#pragma once

// SpectralFormantShift moves a frame's spectral envelope (its formants) by shiftRatio r while the partials
// stay where they are. Over the full magnitude spectrum M[0 ... N/2] (|DC|, the interior magnitudes,
// |Nyquist|) it takes an envelope E, the residual R = M / (E + 1e-9), resamples the envelope at k / r
// (linear interpolation, E[0] at or below 0, silence from N/2 + 1 on) and writes R · E'. r > 1 moves the
// formants up. DC and Nyquist keep their signs (a NaN one counts as negative); phases never change.
//
// The envelope: FormantShiftMethod::magnitudeSmoothing(radius) is a moving average over the bins within
// radius (fewer at the edges; radius 0 is M itself); FormantShiftMethod::cepstral is the exponential of the
// log spectrum liftered to its first `cutoffQuefrency` quefrencies (CepstralEnvelopeEstimator):
// ln(max(M, 1e-12)) as a packed real spectrum, inverse FFT, the quefrencies c ... N - c cleared (none when
// c = N/2), forward FFT, scaled by 1 / (2N), exp.
//
// shiftRatio is limited to 0.25 ... 4; a ratio of exactly 1 (or NaN) passes the frame unchanged, as do a
// frame of another size and an invalid one. Construction throws SpectralError for an fftSize that is not a
// power of two of at least 4, a cepstral cutoff below 1, a negative smoothing radius, or when FFTW cannot
// plan the estimator's transform. Per hop: one pass for smoothing, two real FFTs of N plus N/2 + 1 logs and
// exponentials for the cepstrum; nothing allocated.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"
#include "QuenmoorSynth/services/RealFFT.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class FormantShiftMethod {
public:
    enum class Kind : uint8_t { magnitudeSmoothing, cepstral };

    static constexpr FormantShiftMethod magnitudeSmoothing(int64_t radiusBins) noexcept {
        return {Kind::magnitudeSmoothing, radiusBins};
    }
    static constexpr FormantShiftMethod cepstral() noexcept { return {Kind::cepstral, 0}; }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr int64_t radiusBins() const noexcept { return radiusBins_; }

private:
    constexpr FormantShiftMethod(Kind kind, int64_t radiusBins) noexcept
        : kind_(kind)
        , radiusBins_(radiusBins) {}

    Kind kind_;
    int64_t radiusBins_;
};

/// The cepstral envelope of a magnitude spectrum.
class CepstralEnvelopeEstimator {
public:
    /// cutoffQuefrency is limited to 1 ... fftSize / 2.
    CepstralEnvelopeEstimator(int64_t fftSize, int64_t cutoffQuefrency);

    int64_t fftSize() const noexcept { return _fftSize; }
    int64_t cutoffQuefrency() const noexcept { return _cutoffQuefrency; }

    /// magnitudes and envelope hold N/2 + 1 values, bins 0 ... N/2. Audio thread; allocates nothing.
    void estimateEnvelope(const float* magnitudes, float* envelope) noexcept;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    const int64_t _cutoffQuefrency;
    const std::unique_ptr<RealFFT> _fft;
    std::vector<float> _logMag;
    std::vector<float> _realp;
    std::vector<float> _imagp;
    std::vector<float> _cepstrum;
};

class SpectralFormantShift final : public SpectralProcessor {
public:
    /// The cutoff offered to callers of the cepstral method.
    static constexpr int64_t defaultCepstralCutoffQuefrency = 32;

    /// cepstralCutoffQuefrency serves the cepstral method only.
    SpectralFormantShift(int64_t fftSize, double shiftRatio, FormantShiftMethod method,
                         int64_t cepstralCutoffQuefrency = defaultCepstralCutoffQuefrency);

    double shiftRatio() const noexcept { return _shiftRatio.load(std::memory_order_relaxed); }
    /// Limited to 0.25 ... 4; taken at the next hop.
    void setShiftRatio(double ratio) noexcept;

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const int64_t _fftSize;
    const int64_t _halfSize;
    std::atomic<float> _shiftRatio;
    const std::unique_ptr<CepstralEnvelopeEstimator> _estimator;
    const int64_t _smoothingRadius;
    std::vector<float> _magSource;
    std::vector<float> _envelope;
    std::vector<float> _residual;
    std::vector<float> _newEnvelope;
};

} // namespace QuenmoorSynth
