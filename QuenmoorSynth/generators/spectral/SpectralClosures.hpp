#pragma once

// Stages that hand each frame to a closure of the caller's: SpectralComplexClosure in the packed
// split-complex form of the real FFT, SpectralPolarClosure as the frame's own magnitudes and phases.
//
// Complex: the frame is converted to real/imag (real[0] = DC, imag[0] = Nyquist, re = m cos φ and
// im = m sin φ for the interior bins) into buffers of the stage's own, the body runs once, and the result
// is converted back (magnitude sqrt(re² + im²), phase atan2(im, re)); its magnitudes are never negative.
// Polar: the body sees views of the frame's magnitude and phase storage from bin 1 (no copy) and two
// cells holding DC and Nyquist, which are copied back after it; what it writes stays as written.
//
// Both skip a frame of another fftSize or one marked invalid, without calling the body; frameIndex counts
// the frames a stage actually processed, from 0. The sample rate and hop size are only passed on to the
// body. The body runs on the audio thread: it must not allocate, lock or throw.
//
// Construction throws SpectralError unless fftSize is a power of two of at least 4 and hopSize > 0.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace QuenmoorSynth {

/// What a complex closure's body receives.
struct SpectralComplexContext {
    /// N / 2 values: DC in element 0, then the real parts of bins 1 ... N/2 - 1.
    float* real;
    /// N / 2 values: Nyquist in element 0, then the imaginary parts.
    float* imag;
    /// N / 2, the element count of real and imag.
    int64_t binCount;
    double sampleRate;
    int64_t fftSize;
    int64_t hopSize;
    /// Frames this stage processed before this one.
    int64_t frameIndex;
};

/// What a polar closure's body receives.
struct SpectralPolarContext {
    /// N/2 - 1 values: element j is bin j + 1 of the frame itself.
    float* magnitudes;
    float* phases;
    /// Copied back into the frame after the body.
    float* dcValue;
    float* nyquistValue;
    /// N/2 - 1.
    int64_t binCount;
    double sampleRate;
    int64_t fftSize;
    int64_t hopSize;
    int64_t frameIndex;
};

class SpectralComplexClosure final : public SpectralProcessor {
public:
    using Body = std::function<void(const SpectralComplexContext&)>;

    SpectralComplexClosure(int64_t fftSize, int64_t hopSize, double sampleRate, Body body);

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const Body _body;
    const int64_t _fftSize;
    const int64_t _hopSize;
    const double _sampleRate;
    const int64_t _halfSize;
    int64_t _frameIndex = 0;
    std::vector<float> _real;
    std::vector<float> _imag;
};

class SpectralPolarClosure final : public SpectralProcessor {
public:
    using Body = std::function<void(const SpectralPolarContext&)>;

    SpectralPolarClosure(int64_t fftSize, int64_t hopSize, double sampleRate, Body body);

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    const Body _body;
    const int64_t _fftSize;
    const int64_t _hopSize;
    const double _sampleRate;
    const int64_t _binCount;
    int64_t _frameIndex = 0;
    float _dc = 0.0f;
    float _nyquist = 0.0f;
};

} // namespace QuenmoorSynth
