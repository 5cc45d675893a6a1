#pragma once

// OnsetDetector: note onsets in the frames of a spectral chain. A stage (SpectralStage::mono) of a chain,
// usually an analyzeOnly one: once per hop it computes an onset detection function (ODF) value d from the
// frame, compares it with the threshold times the running median of the last M values, and on an onset
// raises its atomic onset serial. OnsetDetector::Control turns changes of the serial into one-sample pulses.
//
// ODF, over the interior bins 1 ... N/2 - 1 in single precision:
//   spectralFlux   sqrt(Σ max(m - m_prev, 0)²): rises count, falls do not; 0 on the first frame.
//   complexDomain  Σ |m e^{iφ} - m_prev e^{iφ̂}| with the predicted phase φ̂ = remainder(2 φ_prev -
//                  φ_prevprev, 2π): the distance from the frame the last two predicted; 0 for the first
//                  three frames, whose history is still filling.
// Detection: the first M hops only fill the ring (lastMedian 0). From then on the median is the value of
// rank ⌊M / 2⌋ of the ring in ascending order (the upper middle for an even M); an onset is d > median × t,
// or d > 1e-6 × t while the median is at most 1e-6 (silence), provided at least minHopsBetweenOnsets hops
// passed since the last onset (the first candidate is never blocked).
//
// A frame of another fftSize than the detector's is not examined: the hop leaves every state as it was.
//
// Threads: `threshold` and `minHopsBetweenOnsets` may be set from any thread (taken at the next hop);
// `lastODF`, `lastMedian` and `onsetSerial` may be read from any thread. The serial is raised with a
// sequentially consistent increment.
//
// OnsetDetector::Control, a block-rate control generator: pulls its chain (when it has one) and writes one
// pulse of 1 at the first sample of every segment in which the serial changed, whatever the number of
// onsets; 0 elsewhere. It starts from the serial current when it was made. No multiply-add.
//
// Cost per hop: O(N/2) for the ODF (a remainder and two sine-cosine pairs per bin for the complex domain)
// and at most O(M²) for the median, M <= 64. Construction throws SpectralError unless fftSize is a power of
// two of at least 4, 0 < hopSize < fftSize, threshold > 0, 2 <= medianWindowFrames <= 64 and
// minHopsBetweenOnsets >= 0; the control's chain form throws unless the chain holds this detector as a mono
// stage.

#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

enum class OnsetDetectionMethod { spectralFlux = 0, complexDomain = 1 };

/// `OnsetDetector(fftSize, hopSize, method, threshold, medianWindowFrames, minHopsBetweenOnsets)`.
class OnsetDetector final : public SpectralProcessor {
public:
    class Control;

    OnsetDetector(int64_t fftSize, int64_t hopSize, OnsetDetectionMethod method, double threshold,
                  int64_t medianWindowFrames, int64_t minHopsBetweenOnsets);

    OnsetDetectionMethod method() const noexcept { return _method; }
    int64_t fftSize() const noexcept { return _fftSize; }
    int64_t medianWindowFrames() const noexcept { return _medianWindowFrames; }

    /// The threshold factor, kept in single precision; any value is taken. Any thread.
    double threshold() const noexcept { return _thresholdAtomic.load(std::memory_order_relaxed); }
    void setThreshold(double threshold) noexcept {
        _thresholdAtomic.store(static_cast<float>(threshold), std::memory_order_relaxed);
    }
    /// Least hops from one onset to the next; a negative value is stored as 0. Any thread.
    int64_t minHopsBetweenOnsets() const noexcept {
        return _minHopsBetweenOnsetsAtomic.load(std::memory_order_relaxed);
    }
    void setMinHopsBetweenOnsets(int64_t hops) noexcept {
        _minHopsBetweenOnsetsAtomic.store(hops < 0 ? 0 : hops, std::memory_order_relaxed);
    }
    /// The latest ODF value and median (0 while warming up). Any thread.
    double lastODF() const noexcept { return _lastODFAtomic.load(std::memory_order_relaxed); }
    double lastMedian() const noexcept { return _lastMedianAtomic.load(std::memory_order_relaxed); }
    /// Onsets detected so far. Any thread.
    uint64_t onsetSerial() const noexcept { return _onsetSerial.load(std::memory_order_seq_cst); }

    void process(SpectralBuffer& spectral, SynthesisEngine& engine) override;

private:
    float detectionFunction(const SpectralBuffer& spectral) noexcept;
    float median() noexcept;

    const int64_t _fftSize;
    const int64_t _binCount;
    const OnsetDetectionMethod _method;
    const int64_t _medianWindowFrames;
    std::atomic<float> _thresholdAtomic;
    std::atomic<int64_t> _minHopsBetweenOnsetsAtomic;
    std::atomic<float> _lastODFAtomic{0.0f};
    std::atomic<float> _lastMedianAtomic{0.0f};
    std::atomic<uint64_t> _onsetSerial{0};
    std::vector<float> _prevMag;
    std::vector<float> _prevPhase;
    std::vector<float> _prevPrevPhase;
    std::vector<float> _odfRing;
    std::vector<float> _medianScratch;
    int64_t _odfRingIndex = 0;
    int64_t _warmupRemaining;
    int64_t _hopsSinceLastOnset;
    bool _havePrevMag = false;
    bool _havePrevPhase = false;
    bool _havePrevPrevPhase = false;
};

/// `OnsetDetector::Control(detector, analysis)` and `OnsetDetector::Control(detector)`: pulses of 1 where
/// onsets were found. Without a chain, something else must pull the detector's chain.
class OnsetDetector::Control final : public GeneratorBase {
public:
    Control(std::shared_ptr<OnsetDetector> detector, std::shared_ptr<SpectralChain::Audio> analysis);
    explicit Control(std::shared_ptr<OnsetDetector> detector);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const std::shared_ptr<OnsetDetector> _detector;
    const std::shared_ptr<SpectralChain::Audio> _analysis;
    uint64_t _lastSeenOnsetSerial;
};

} // namespace QuenmoorSynth
