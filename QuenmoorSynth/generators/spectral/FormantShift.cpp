/*
 * Reshapes the magnitudes of one spectral frame per call by splitting them into a smooth envelope
 * and a residual, stretching the envelope along the bin axis and multiplying the two again.
 * Construction settles the envelope source: a cepstral estimator object, or none, in which case
 * process averages neighbouring bins itself. process first copies the frame into a scratch array,
 * so later passes read the original values. The scratch arrays carry nothing from one call to the
 * next.
 */
#include "QuenmoorSynth/generators/spectral/FormantShift.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace QuenmoorSynth {

namespace {

// Both the constructor and the setter store through this clamp, so process never divides by zero
// or by a negative ratio: 0 and -3 become 0.25, and 9 becomes 4.
float limitedShiftRatio(double ratio) noexcept {
    const auto r = static_cast<float>(ratio);
    if (r <= 0.25f) return 0.25f;
    if (r > 4.0f) return 4.0f;
    return r; // NaN stays NaN, and passes frames through
}

// Runs in the initialiser list, where _fft is declared ahead of the work arrays, so a refused size
// or a failed setup throws before those arrays are allocated.
std::unique_ptr<RealFFT> estimatorTransform(int64_t fftSize) {
    requireSpectralFFTSize("CepstralEnvelopeEstimator", fftSize);
    auto fft = RealFFT::make(fftSize);
    if (fft == nullptr)
        throw SpectralError::fftSetup("CepstralEnvelopeEstimator: failed to create FFT setup for fftSize " +
                                      std::to_string(fftSize));
    return fft;
}

// A null result is meaningful: process takes it as the sign to use the moving average. The cutoff
// is checked for the cepstral method only, so a cutoff of 0 is accepted with magnitude smoothing.
std::unique_ptr<CepstralEnvelopeEstimator> makeEstimator(int64_t fftSize, FormantShiftMethod method,
                                                         int64_t cutoff) {
    requireSpectralFFTSize("SpectralFormantShift", fftSize);
    if (method.kind() == FormantShiftMethod::Kind::magnitudeSmoothing) {
        if (method.radiusBins() < 0)
            throw SpectralError::parameter("SpectralFormantShift", "smoothing radius",
                                           static_cast<double>(method.radiusBins()), "of at least 0");
        return nullptr;
    }
    if (cutoff <= 0)
        throw SpectralError::parameter("SpectralFormantShift", "cepstral cutoff quefrency",
                                       static_cast<double>(cutoff), "above 0");
    return std::make_unique<CepstralEnvelopeEstimator>(fftSize, cutoff);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// CepstralEnvelopeEstimator

CepstralEnvelopeEstimator::CepstralEnvelopeEstimator(int64_t fftSize, int64_t cutoffQuefrency)
    : _fftSize(fftSize)
    , _halfSize(fftSize / 2)
    , _cutoffQuefrency(std::max<int64_t>(1, std::min(cutoffQuefrency, fftSize / 2)))
    , _fft(estimatorTransform(fftSize))
    , _logMag(static_cast<size_t>(fftSize / 2 + 1), 0.0f)
    , _realp(static_cast<size_t>(fftSize / 2), 0.0f)
    , _imagp(static_cast<size_t>(fftSize / 2), 0.0f)
    , _cepstrum(static_cast<size_t>(fftSize), 0.0f) {}

void CepstralEnvelopeEstimator::estimateEnvelope(const float* magnitudes, float* envelope) noexcept {
    const int64_t h = _halfSize;
    for (int64_t i = 0; i <= h; ++i) {
        const float m = magnitudes[i];
        _logMag[static_cast<size_t>(i)] = std::log(m >= 1e-12f ? m : 1e-12f); // NaN counts as the floor
    }
    // In the packed layout the purely real DC and Nyquist terms share slot 0, DC in the real array
    // and Nyquist in the imaginary one; the result is unpacked the same way.
    _realp[0] = _logMag[0];
    _imagp[0] = _logMag[static_cast<size_t>(h)];
    for (int64_t k = 1; k < h; ++k) {
        _realp[static_cast<size_t>(k)] = _logMag[static_cast<size_t>(k)];
        _imagp[static_cast<size_t>(k)] = 0.0f;
    }
    _fft->inverse(_realp.data(), _imagp.data(), _cepstrum.data());
    const int64_t c = _cutoffQuefrency;
    // The cepstrum of a real, even log spectrum is mirrored, so both ends stay and the middle
    // goes: with N = 8 and c = 2, indices 2 to 6 are cleared and 0, 1 and 7 remain. This symmetry
    // keeps the forward transform real, which is why its interior imaginary parts are ignored.
    if (c < _fftSize - c) std::fill(_cepstrum.begin() + c, _cepstrum.begin() + (_fftSize - c) + 1, 0.0f);
    _fft->forward(_cepstrum.data(), _realp.data(), _imagp.data());
    const auto scale = static_cast<float>(1.0 / (2.0 * static_cast<double>(_fftSize)));
    envelope[0] = std::exp(_realp[0] * scale);
    envelope[h] = std::exp(_imagp[0] * scale);
    for (int64_t k = 1; k < h; ++k)
        envelope[k] = std::exp(_realp[static_cast<size_t>(k)] * scale);
}

// ---------------------------------------------------------------------------------------------------------
// SpectralFormantShift

SpectralFormantShift::SpectralFormantShift(int64_t fftSize, double shiftRatio, FormantShiftMethod method,
                                           int64_t cepstralCutoffQuefrency)
    : _fftSize(fftSize)
    , _halfSize(fftSize / 2)
    , _shiftRatio(limitedShiftRatio(shiftRatio))
    , _estimator(makeEstimator(fftSize, method, cepstralCutoffQuefrency))
    , _smoothingRadius(method.kind() == FormantShiftMethod::Kind::magnitudeSmoothing
                           ? std::min(method.radiusBins(), fftSize / 2)
                           : 0)
    , _magSource(static_cast<size_t>(fftSize / 2 + 1), 0.0f)
    , _envelope(static_cast<size_t>(fftSize / 2 + 1), 0.0f)
    , _residual(static_cast<size_t>(fftSize / 2 + 1), 0.0f)
    , _newEnvelope(static_cast<size_t>(fftSize / 2 + 1), 0.0f) {}

void SpectralFormantShift::setShiftRatio(double ratio) noexcept {
    _shiftRatio.store(limitedShiftRatio(ratio), std::memory_order_relaxed);
}

void SpectralFormantShift::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    const float r = _shiftRatio.load(std::memory_order_relaxed);
    if (r == 1.0f || std::isnan(r)) return;
    const int64_t h = _halfSize;
    float* mag = spectral.magnitudeData();
    float* source = _magSource.data();
    float* envelope = _envelope.data();
    source[0] = std::fabs(spectral.dcValue());
    source[h] = std::fabs(spectral.nyquistValue());
    for (int64_t k = 1; k < h; ++k)
        source[k] = mag[k];

    if (_estimator != nullptr) {
        _estimator->estimateEnvelope(source, envelope);
    } else if (_smoothingRadius > 0) {
        const int64_t radius = _smoothingRadius;
        float sum = 0.0f;
        int64_t lo = 0;
        int64_t hi = -1;
        for (int64_t i = 0; i <= h; ++i) {
            const int64_t wantHi = std::min(h, i + radius);
            const int64_t wantLo = std::max<int64_t>(0, i - radius);
            while (hi < wantHi)
                sum += source[++hi];
            while (lo < wantLo)
                sum -= source[lo++];
            // With h = 4 and radius 1, bin 0 averages bins 0 and 1, bin 2 averages 1 to 3, and bin
            // 4 averages 3 and 4.
            envelope[i] = sum / static_cast<float>(hi - lo + 1);
        }
    } else {
        std::copy(source, source + h + 1, envelope);
    }

    // The small addend makes a bin with zero magnitude and zero envelope give 0 instead of 0 / 0.
    for (int64_t i = 0; i <= h; ++i)
        _residual[static_cast<size_t>(i)] = source[i] / (envelope[i] + 1e-9f);
    for (int64_t k = 0; k <= h; ++k) {
        // Reading at k / r moves the envelope by r: with r = 2, bin 100 takes the envelope of bin
        // 50. With h = 512, position 512.5 lies halfway between the last bin and zero, and r = 0.5
        // silences bins from 257 up, since 257 / 0.5 = 514.
        const float x = static_cast<float>(k) / r;
        float value;
        if (x <= 0.0f) {
            value = envelope[0];
        } else if (x >= static_cast<float>(h + 1)) {
            value = 0.0f;
        } else {
            const auto j = static_cast<int64_t>(x);
            const float a = j > h ? 0.0f : envelope[j];
            const float b = j + 1 > h ? 0.0f : envelope[j + 1];
            value = a + (b - a) * (x - static_cast<float>(j));
        }
        _newEnvelope[static_cast<size_t>(k)] = value;
    }

    for (int64_t k = 1; k < h; ++k)
        mag[k] = _residual[static_cast<size_t>(k)] * _newEnvelope[static_cast<size_t>(k)];
    const float dc = _residual[0] * _newEnvelope[0];
    const float nyquist = _residual[static_cast<size_t>(h)] * _newEnvelope[static_cast<size_t>(h)];
    // The products are built from absolute values, so the signs must be read from the frame before
    // it is overwritten.
    const float oldDC = spectral.dcValue();
    const float oldNyquist = spectral.nyquistValue();
    spectral.dcValue() = oldDC < 0 || std::isnan(oldDC) ? -dc : dc;
    spectral.nyquistValue() = oldNyquist < 0 || std::isnan(oldNyquist) ? -nyquist : nyquist;
}

} // namespace QuenmoorSynth
