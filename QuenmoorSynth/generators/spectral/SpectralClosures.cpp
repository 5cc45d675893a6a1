/*
 * Adapts a caller's function into a stage that edits one spectral frame per call. Each process
 * call checks the frame, hands its bins to the body through a context built on the spot, and
 * stores the outcome back in the same frame. What lasts between calls is the frame count and the
 * work storage held by the stage.
 */
#include "QuenmoorSynth/generators/spectral/SpectralClosures.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

// Returns fftSize so that the check can sit in the initialiser of _fftSize, a member declared
// before the work vectors: a bad size throws before any vector is sized from it.
int64_t checkedClosureSizes(const char* owner, int64_t fftSize, int64_t hopSize) {
    requireSpectralFFTSize(owner, fftSize);
    if (hopSize <= 0)
        throw SpectralError::parameter(owner, "hopSize", static_cast<double>(hopSize), "above 0");
    return fftSize;
}

} // namespace

SpectralComplexClosure::SpectralComplexClosure(int64_t fftSize, int64_t hopSize, double sampleRate, Body body)
    : _body(std::move(body))
    , _fftSize(checkedClosureSizes("SpectralComplexClosure", fftSize, hopSize))
    , _hopSize(hopSize)
    , _sampleRate(sampleRate)
    , _halfSize(fftSize / 2)
    , _real(static_cast<size_t>(fftSize / 2), 0.0f)
    , _imag(static_cast<size_t>(fftSize / 2), 0.0f) {}

void SpectralComplexClosure::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    spectral.toSplitComplex(_real.data(), _imag.data());
    if (_body)
        _body(SpectralComplexContext{_real.data(), _imag.data(), _halfSize, _sampleRate, _fftSize, _hopSize,
                                     _frameIndex});
    // Runs even when the body is empty, so such a frame still goes through both conversions and
    // still advances the frame count.
    spectral.setFromSplitComplex(_real.data(), _imag.data());
    ++_frameIndex;
}

SpectralPolarClosure::SpectralPolarClosure(int64_t fftSize, int64_t hopSize, double sampleRate, Body body)
    : _body(std::move(body))
    , _fftSize(checkedClosureSizes("SpectralPolarClosure", fftSize, hopSize))
    , _hopSize(hopSize)
    , _sampleRate(sampleRate)
    , _binCount(fftSize / 2 - 1) {}

void SpectralPolarClosure::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != _fftSize || !spectral.isValid()) return;
    _dc = spectral.dcValue();
    _nyquist = spectral.nyquistValue();
    // Adding 1 steps over element 0, which is not an interior bin. With fftSize 8, binCount is 3
    // and the body's elements 0 to 2 are bins 1 to 3.
    if (_body)
        _body(SpectralPolarContext{spectral.magnitudeData() + 1, spectral.phaseData() + 1, &_dc, &_nyquist,
                                   _binCount, _sampleRate, _fftSize, _hopSize, _frameIndex});
    spectral.dcValue() = _dc;
    spectral.nyquistValue() = _nyquist;
    ++_frameIndex;
}

} // namespace QuenmoorSynth
