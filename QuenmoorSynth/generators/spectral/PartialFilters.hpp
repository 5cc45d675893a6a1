#pragma once

// Twin stages that separate a sound's steady partials from its noise by how each bin's phase advance
// behaves over the last numFrames M hops. Each hop every interior bin yields one value: its raw phase
// advance d = wrap(φ[k] - φprev[k]) (ClassifierMode::phase, radians) or its instantaneous frequency
// (remainder(d - k·w, 2π) + k·w) · sampleRate / (2π·hop) (ClassifierMode::frequency, Hz; w = 2π·hop / N).
// The values rotate through a history of M slots per bin; a bin is steady when its current value lies
// within the threshold of the mean of its M values (dev = |v - mean| < threshold).
//
// SpectralNoiseFilter clears the magnitudes of steady bins (threshold > dev), leaving the noise;
// SpectralPartialFilter clears the unsteady ones (dev > threshold), leaving the partials. A bin exactly at
// the threshold is kept by both; a NaN threshold removes nothing. The first M hops only fill the history
// (the first measures against zero phases) and pass the frame unchanged. Phases, DC and Nyquist never
// change. A frame of another size or an invalid one changes nothing, not even the history.
//
// Construction throws SpectralError for an fftSize that is not a power of two of at least 4, a hopSize
// outside 1 ... fftSize - 1, numFrames below 2 or a sampleRate that is not above 0. The history (M × N/2
// values) is allocated then; a hop is one pass over the bins plus M additions per bin.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

enum class ClassifierMode : uint8_t { frequency, phase };

/// What the two filters share; `removesSteadyBins` picks the direction of the final test.
class SpectralBinClassifier : public SpectralProcessor {
public:
    double threshold() const noexcept { return _threshold.load(std::memory_order_relaxed); }
    void setThreshold(double threshold) noexcept {
        _threshold.store(static_cast<float>(threshold), std::memory_order_relaxed);
    }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

protected:
    SpectralBinClassifier(const char* owner, bool removesSteadyBins, int64_t fftSize, int64_t numFrames,
                          ClassifierMode mode, int64_t hopSize, double sampleRate, double threshold);

private:
    const bool _removesSteadyBins;
    const int64_t _halfSize;
    const int64_t _numFrames;
    const ClassifierMode _mode;
    const float _expectedDeltaPerBin;
    const float _hzPerRadianDelta;
    std::atomic<float> _threshold;
    std::vector<float> _prevPhase;
    std::vector<float> _history;
    int64_t _curFrame = 0;
    int64_t _warmupRemaining;
};

class SpectralNoiseFilter final : public SpectralBinClassifier {
public:
    SpectralNoiseFilter(int64_t fftSize, int64_t numFrames, ClassifierMode mode, int64_t hopSize,
                        double sampleRate, double threshold)
        : SpectralBinClassifier("SpectralNoiseFilter", true, fftSize, numFrames, mode, hopSize, sampleRate,
                                threshold) {}
};

class SpectralPartialFilter final : public SpectralBinClassifier {
public:
    SpectralPartialFilter(int64_t fftSize, int64_t numFrames, ClassifierMode mode, int64_t hopSize,
                          double sampleRate, double threshold)
        : SpectralBinClassifier("SpectralPartialFilter", false, fftSize, numFrames, mode, hopSize, sampleRate,
                                threshold) {}
};

} // namespace QuenmoorSynth
