/*
 * Shapes one spectrum by a second one, in place and once per hop. The cross map turns side-chain
 * magnitudes into a stored template, then derives a real gain for each interior bin from that
 * template, the floor and the mode. Its controls are atomics that process() loads once at the
 * start, so one frame is computed with one set of values. The convolver keeps shared ownership of
 * its other frame and multiplies by whatever that frame holds at the hop. Sizes are checked at
 * construction, and process() compares them again before it touches a bin.
 */
#include "QuenmoorSynth/generators/spectral/CrossSynthesis.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace QuenmoorSynth {

namespace {

// This also checks fftSize for the constructor, where it runs before _templateMag is sized.
// maxMagnitude returns before the window is looked at, so it accepts every window kind.
float windowScaler(int64_t fftSize, CrossMapNormalization normalization, WindowKind window) {
    requireSpectralFFTSize("SpectralCrossMap", fftSize);
    if (normalization == CrossMapNormalization::maxMagnitude) return 1.0f;
    const auto n = static_cast<double>(fftSize);
    switch (window.kind()) {
    case WindowKind::Kind::rectangular:
        return static_cast<float>(n);
    case WindowKind::Kind::hann:
        // For fftSize 1024 this is about 326.1, so a side-chain magnitude of 163 gives a template
        // value of about 0.5.
        return static_cast<float>(n * 0.6369426751592 * 0.5);
    case WindowKind::Kind::hamming:
        return static_cast<float>(n * 0.54 * 0.5);
    default:
        throw SpectralError::mismatch(
            "SpectralCrossMap",
            "windowScale normalization knows the rectangular, Hann and Hamming windows only");
    }
}

// This initialises the first member, while `other` is still set; it is moved into _other last. The
// null test must precede the size comparison, which dereferences the pointer.
int64_t convolutionSize(const SpectralBuffer& spectral, const std::shared_ptr<SpectralBuffer>& other) {
    if (other == nullptr)
        throw SpectralError::buffer("SpectralConvolve", "a frame to convolve with is needed");
    if (other->fftSize() != spectral.fftSize())
        throw SpectralError::mismatch("SpectralConvolve",
                                      "frames of fftSize " + std::to_string(spectral.fftSize()) + " and " +
                                          std::to_string(other->fftSize()) + " cannot be convolved");
    return spectral.fftSize();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralCrossMap

SpectralCrossMap::SpectralCrossMap(int64_t fftSize, CrossMapNormalization normalization,
                                   WindowKind windowKind, double floor, double mode)
    : _halfSize(fftSize / 2)
    , _normalization(normalization)
    , _windowScaler(windowScaler(fftSize, normalization, windowKind))
    , _floor(static_cast<float>(floor))
    , _mode(static_cast<float>(mode))
    , _templateMag(static_cast<size_t>(fftSize / 2), 0.0f) {}

void SpectralCrossMap::process(SpectralBuffer& spectral, const SpectralBuffer& sideChain, SynthesisEngine&) {
    const int64_t n = 2 * _halfSize;
    if (spectral.fftSize() != n || sideChain.fftSize() != n || !spectral.isValid() || !sideChain.isValid())
        return;
    if (_halfSize - 1 <= 0) return;
    const bool frozen = _freeze.load(std::memory_order_relaxed);
    const float f = _floor.load(std::memory_order_relaxed);
    const float c = _mode.load(std::memory_order_relaxed);
    float e;
    bool inverted;
    if (c <= -1.0f) {
        e = 1.0f;
        inverted = true;
    } else if (c > 1.0f) {
        e = 1.0f;
        inverted = false;
    } else if (std::isnan(c)) {
        // NaN fails both comparisons above and would otherwise pass through fabs into every gain.
        e = 0.0f; // no depth: the frame passes
        inverted = false;
    } else {
        e = std::fabs(c);
        inverted = c < 0.0f;
    }

    float* templ = _templateMag.data();
    // While frozen, the template of the last unfrozen hop is used again; if there was none, it is
    // still all 0.
    if (!frozen) {
        const float* side = sideChain.magnitudeData();
        if (_normalization == CrossMapNormalization::windowScale) {
            const float reciprocal = 1.0f / _windowScaler;
            for (int64_t k = 1; k < _halfSize; ++k)
                templ[k] = side[k] * reciprocal;
        } else {
            float m = 0.0f;
            for (int64_t k = 1; k < _halfSize; ++k) {
                templ[k] = side[k];
                m = std::max(m, side[k]);
            }
            // Without this threshold a nearly silent side chain would be scaled up until its
            // largest bin reached 1.
            if (m > 1e-8f) {
                const float reciprocal = 1.0f / m;
                for (int64_t k = 1; k < _halfSize; ++k)
                    templ[k] *= reciprocal;
            } else {
                std::fill(templ + 1, templ + _halfSize, 0.0f);
            }
        }
    }
    float* mag = spectral.magnitudeData();
    for (int64_t k = 1; k < _halfSize; ++k) {
        const float t = templ[k];
        // With e = 0.5 and f = 0.1, t = 0.8 gives 1 + 0.5 * (0.8 - 1) = 0.9, or 0.6 inverted, and
        // t = 0.05 gives 0.5 either way. A template value equal to the floor, or NaN, fails the
        // test and takes 1 - e.
        const float g = t > f ? 1.0f + e * ((inverted ? 1.0f - t : t) - 1.0f) : 1.0f - e;
        mag[k] *= g;
    }
}

// ---------------------------------------------------------------------------------------------------------
// SpectralConvolve

SpectralConvolve::SpectralConvolve(const SpectralBuffer& spectralBuffer,
                                   std::shared_ptr<SpectralBuffer> other)
    : _fftSize(convolutionSize(spectralBuffer, other))
    , _halfSize(spectralBuffer.fftSize() / 2)
    , _other(std::move(other)) {}

void SpectralConvolve::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize) return;
    float* mag = spectral.magnitudeData();
    // The other frame's validity is tested at every hop, as it can change after construction.
    // Phases are left as they are, since a bin of magnitude 0 is silent at any phase.
    if (!spectral.isValid() || !_other->isValid()) {
        spectral.dcValue() = 0.0f;
        spectral.nyquistValue() = 0.0f;
        std::fill(mag + 1, mag + _halfSize, 0.0f);
        return;
    }
    float* phase = spectral.phaseData();
    const float* otherMag = _other->magnitudeData();
    const float* otherPhase = _other->phaseData();
    // Magnitude 2 at phase 1.0 times magnitude 3 at phase 0.5 gives 6 at 1.5.
    for (int64_t k = 1; k < _halfSize; ++k) {
        mag[k] *= otherMag[k];
        phase[k] = wrapPhaseOnce(phase[k] + otherPhase[k]);
    }
    // DC and Nyquist are real, so a plain product is the complex product here and the sign takes
    // the place of a phase.
    spectral.dcValue() *= _other->dcValue();
    spectral.nyquistValue() *= _other->nyquistValue();
}

} // namespace QuenmoorSynth
