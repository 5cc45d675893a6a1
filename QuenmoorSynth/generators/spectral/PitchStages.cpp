/*
 * Moves or adds spectral energy across bins, working on one frame per call. The pitch shifter
 * carries two phase arrays from hop to hop, the last analysis phases and the running output
 * phases, so it needs every frame in order; its magnitude and frequency arrays are scratch for one
 * call. The harmonic enhancer keeps nothing between calls and changes magnitudes in place.
 * Controls are relaxed atomics read once at the start of a call, so one frame sees one set of
 * values.
 */
#include "QuenmoorSynth/generators/spectral/PitchStages.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr double exactTwoPi = 6.283185307179586;
/// Bin positions beyond this cannot be bins of any frame and are well inside the 64-bit range.
constexpr double farBeyondAnyBin = 4.0e18;

// Runs in the initialiser list before the other factor divides by hopSize and before the arrays
// are sized, so bad sizes throw first. For fftSize 1024 and hopSize 256 the result is 2π · 0.25 =
// 1.5708.
float expectedAdvance(int64_t fftSize, int64_t hopSize) {
    requireSpectralFFTSize("SpectralPitchShift", fftSize);
    requireHopBelowFFTSize("SpectralPitchShift", hopSize, fftSize);
    return static_cast<float>(exactTwoPi * static_cast<double>(hopSize) / static_cast<double>(fftSize));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralPitchShift

SpectralPitchShift::SpectralPitchShift(int64_t fftSize, int64_t hopSize, double pitchRatio)
    : _halfSize(fftSize / 2)
    , _twoPiHopOverFFT(expectedAdvance(fftSize, hopSize))
    , _fftOverTwoPiHop(
          static_cast<float>(static_cast<double>(fftSize) / (exactTwoPi * static_cast<double>(hopSize))))
    , _pitchRatio(static_cast<float>(pitchRatio))
    , _prevPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _synthPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _shiftedMag(static_cast<size_t>(fftSize / 2), 0.0f)
    , _trueFreqBin(static_cast<size_t>(fftSize / 2), 0.0f) {}

void SpectralPitchShift::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != 2 * _halfSize || !spectral.isValid()) return;
    const float r = _pitchRatio.load(std::memory_order_relaxed);
    const float w = _twoPiHopOverFFT;
    float* mag = spectral.magnitudeData();
    float* phase = spectral.phaseData();
    const auto top = static_cast<double>(_halfSize);
    // Both k·r and k / r must be usable positions for every bin.
    const bool usable = std::isfinite(r) && r != 0.0f &&
                        std::fabs(static_cast<double>(r)) * top < farBeyondAnyBin &&
                        top / std::fabs(static_cast<double>(r)) < farBeyondAnyBin;

    // Magnitudes are summed into this array, so the last hop's values must go first.
    std::fill(_shiftedMag.begin(), _shiftedMag.end(), 0.0f);
    for (int64_t k = 1; k < _halfSize; ++k) {
        const auto b = static_cast<size_t>(k);
        const float kf = static_cast<float>(k);
        const float d = wrapPhaseOnce(phase[k] - _prevPhase[b]);
        // With fftSize 1024 and hop 256, w is 1.5708: bin 8 is expected to advance 4π, which is 0
        // modulo 2π, so a measured d of 0.3927 times 0.6366 puts the partial at bin 8.25.
        _trueFreqBin[b] = std::remainder(d - w * kf, spectralTwoPi) * _fftOverTwoPiHop + kf;
        // A phase that is not finite (a NaN input went through) is not kept: the bin starts again from rest.
        _prevPhase[b] = std::isfinite(phase[k]) ? phase[k] : 0.0f;
        if (!usable) continue;
        // With r = 1.5 and a half size of 512, bin 10 lands on 15, and bin 400 would land on 600
        // and is dropped.
        const int64_t t = roundedIndex(static_cast<double>(kf * r), -1, _halfSize, -1);
        if (t > 0 && t < _halfSize) _shiftedMag[static_cast<size_t>(t)] += mag[k];
    }
    // A second pass, because output bin k may read the frequency of any source bin, above or below
    // it. When skipped, the output phases stay as the last usable hop left them.
    if (usable) {
        for (int64_t k = 1; k < _halfSize; ++k) {
            const float kf = static_cast<float>(k);
            // Looks back from output to source, so every output bin's phase advances, even one
            // that received no magnitude. With r = 1.5, bin 15 reads source bin 10; a frequency of
            // 10.25 there advances it by 15.375 · w.
            const float position = kf / r;
            const int64_t s = roundedIndex(static_cast<double>(position), -1, _halfSize, -1);
            const float f = s > 0 && s < _halfSize ? _trueFreqBin[static_cast<size_t>(s)] : position;
            const float advanced =
                std::remainder(_synthPhase[static_cast<size_t>(k)] + f * r * w, spectralTwoPi);
            _synthPhase[static_cast<size_t>(k)] = std::isfinite(advanced) ? advanced : 0.0f;
        }
    }
    // The frame is overwritten only now, since both passes work from its original contents or from
    // values derived from them.
    std::copy(_shiftedMag.begin() + 1, _shiftedMag.end(), mag + 1);
    std::copy(_synthPhase.begin() + 1, _synthPhase.end(), phase + 1);
    spectral.dcValue() = 0.0f;
    spectral.nyquistValue() = 0.0f;
}

// ---------------------------------------------------------------------------------------------------------
// SpectralHarmonicEnhance

SpectralHarmonicEnhance::SpectralHarmonicEnhance(int64_t fftSize, double numPartials, double ratio,
                                                 double strength)
    : _halfSize((requireSpectralFFTSize("SpectralHarmonicEnhance", fftSize), fftSize / 2))
    , _numPartials(static_cast<float>(numPartials))
    , _ratio(static_cast<float>(ratio))
    , _strength(static_cast<float>(strength)) {}

void SpectralHarmonicEnhance::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != 2 * _halfSize || !spectral.isValid()) return;
    const float q = _ratio.load(std::memory_order_relaxed);
    const float s = _strength.load(std::memory_order_relaxed);
    const float count = _numPartials.load(std::memory_order_relaxed);
    const int64_t partials =
        std::isfinite(count) ? truncatedIndex(static_cast<double>(count), 0, int64_t{1} << 62, 0) : 0;
    if (!(q > 1.0f) || partials <= 0) return;
    // Bins above N/2 / q have even their first target past the top. With a half size of 512 and q
    // = 3 the highest source is 170, whose target is 510. An infinite q gives 0 here and ends the
    // call.
    const float topF = std::trunc(static_cast<float>(_halfSize) / q);
    if (!(topF > 0.0f)) return;
    const int64_t h = std::min<int64_t>(_halfSize - 1, static_cast<int64_t>(topF));
    float* mag = spectral.magnitudeData();
    // As q > 1, a target is never below its source, so going down reads each bin before anything
    // is added to it. For b = 10 and q = 2 the bins 20, 40 and 60 gain o·s, o·s/2 and o·s/3.
    for (int64_t b = h; b >= 1; --b) {
        const float o = mag[b];
        if (o == 0.0f) continue;
        for (int64_t i = 1; i <= partials; ++i) {
            const double target = static_cast<double>(b * i) * static_cast<double>(q);
            const int64_t t = roundedIndex(target, 0, _halfSize, _halfSize);
            // Targets grow with i, so all later ones are out of range too; this also bounds the
            // loop when partials is huge.
            if (t >= _halfSize) break;
            if (t > 0) mag[t] += o * s / static_cast<float>(i);
        }
    }
}

} // namespace QuenmoorSynth
