/*
 * Clears the magnitudes of bins whose phase movement between frames is steady, or of those where
 * it is not, depending on a flag set at construction. Each call measures every interior bin's
 * movement, stores it in a ring of the last numFrames values and compares the newest with the
 * ring's mean. Nothing is cleared until the ring has filled, and the stored phases make the result
 * depend on the order of the frames.
 */
#include "QuenmoorSynth/generators/spectral/PartialFilters.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr double exactTwoPi = 6.283185307179586;

int64_t checkedHistory(const char* owner, int64_t fftSize, int64_t numFrames, int64_t hopSize,
                       double sampleRate) {
    requireSpectralFFTSize(owner, fftSize);
    requireHopBelowFFTSize(owner, hopSize, fftSize);
    requirePositiveSampleRate(owner, sampleRate);
    if (numFrames < 2)
        throw SpectralError::parameter(owner, "numFrames", static_cast<double>(numFrames), "of at least 2");
    // Dividing the limit avoids overflowing the product: at fftSize 1024, at most 262144 frames
    // pass.
    if (numFrames > (int64_t{1} << 28) / fftSize)
        throw SpectralError::parameter(owner, "numFrames", static_cast<double>(numFrames),
                                       "whose history fits in memory");
    return numFrames;
}

} // namespace

SpectralBinClassifier::SpectralBinClassifier(const char* owner, bool removesSteadyBins, int64_t fftSize,
                                             int64_t numFrames, ClassifierMode mode, int64_t hopSize,
                                             double sampleRate, double threshold)
    : _removesSteadyBins(removesSteadyBins)
    , _halfSize(fftSize / 2)
    , _numFrames(checkedHistory(owner, fftSize, numFrames, hopSize, sampleRate))
    , _mode(mode)
    , _expectedDeltaPerBin(
          static_cast<float>(exactTwoPi * static_cast<double>(hopSize) / static_cast<double>(fftSize)))
    , _hzPerRadianDelta(static_cast<float>(sampleRate / (exactTwoPi * static_cast<double>(hopSize))))
    , _threshold(static_cast<float>(threshold))
    , _prevPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _history(static_cast<size_t>(numFrames * (fftSize / 2)), 0.0f)
    , _warmupRemaining(numFrames) {}

void SpectralBinClassifier::process(SpectralBuffer& spectral, SynthesisEngine&) {
    if (spectral.fftSize() != 2 * _halfSize || !spectral.isValid() || _halfSize - 1 <= 0) return;
    const float t = _threshold.load(std::memory_order_relaxed);
    const int64_t c = _curFrame;
    const int64_t m = _numFrames;
    const float* phase = spectral.phaseData();
    for (int64_t k = 1; k < _halfSize; ++k) {
        const auto b = static_cast<size_t>(k);
        const float d = wrapPhaseOnce(phase[k] - _prevPhase[b]);
        _prevPhase[b] = phase[k];
        float v = d;
        if (_mode == ClassifierMode::frequency) {
            // Centres the deviation from the bin's own advance, then restores that advance and
            // converts to Hz. At N = 1024, hop 256 and 48000 Hz, bin 10 expects 5 pi, so no
            // deviation gives 468.75 Hz.
            const float expected = static_cast<float>(k) * _expectedDeltaPerBin;
            v = (std::remainder(d - expected, spectralTwoPi) + expected) * _hzPerRadianDelta;
        }
        _history[static_cast<size_t>(k * m + c)] = v;
    }
    // With m = 4 the first four frames pass unfiltered; the fifth overwrites the first entry,
    // which was measured against the initial zero phases.
    if (_warmupRemaining <= 0) {
        float* mag = spectral.magnitudeData();
        for (int64_t k = 1; k < _halfSize; ++k) {
            const float* values = _history.data() + k * m;
            float sum = 0.0f;
            for (int64_t slot = 0; slot < m; ++slot)
                sum += values[slot];
            const float mean = sum / static_cast<float>(m);
            const float dev = std::fabs(values[c] - mean);
            // Values of 100, 100, 100 and a newest 108 have mean 102 and dev 6, so t = 5 clears
            // the bin only when _removesSteadyBins is false. A dev equal to t clears nothing in
            // either direction.
            const bool clear = _removesSteadyBins ? t > dev : dev > t;
            if (clear) mag[k] = 0.0f;
        }
    }
    // Advanced last, since values[c] above must be the slot just written.
    _curFrame = (c + 1) % m;
    if (_warmupRemaining > 0) --_warmupRemaining;
}

} // namespace QuenmoorSynth
