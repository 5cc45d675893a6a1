/*
 * Reduces the current spectral frame to one number per segment and ramps the output from the
 * previous number to the new one. The shared base does the sequencing: it pulls the chain if it
 * has one, asks the subclass for its value through computeFeature, then fills the segment with mul
 * and add applied. Subclasses differ only in that calculation and read the frame without changing
 * it. Most keep no memory between calls, but flux stores the magnitudes it last saw, so its result
 * depends on how often it is asked. Silent frames give 0 throughout instead of dividing by zero.
 */
#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"

#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QuenmoorSynth {

namespace {

// Checks inside the initializer list, because the base constructor dereferences the chain in the
// very next initializer to fetch its frame. The owner string puts the concrete generator's name in
// the error.
std::shared_ptr<SpectralChain::Audio> requiredChain(const char* owner,
                                                    std::shared_ptr<SpectralChain::Audio> analysis) {
    if (analysis == nullptr) throw SpectralError::mismatch(owner, "an analysing chain is needed");
    return analysis;
}

std::shared_ptr<SpectralBuffer> requiredFrame(const char* owner, std::shared_ptr<SpectralBuffer> spectral) {
    if (spectral == nullptr) throw SpectralError::mismatch(owner, "a spectral frame is needed");
    return spectral;
}

/// Σ m_k and Σ k m_k over all bins, in double precision.
struct MagnitudeSums {
    double total = 0.0;
    double weighted = 0.0;
};

// One pass gives both sums needed for a mean bin: magnitudes 1, 0, 3 give total 4 and weighted 6,
// so the mean bin is 1.5. The upper bound is inclusive, so bin halfSize counts as well.
MagnitudeSums magnitudeSums(const SpectralBuffer& frame) noexcept {
    MagnitudeSums sums;
    for (int64_t k = 0; k <= frame.halfSize(); ++k) {
        const auto m = static_cast<double>(frameBinMagnitude(frame, k));
        sums.total += m;
        sums.weighted += static_cast<double>(k) * m;
    }
    return sums;
}

} // namespace

// Root mean square change per bin since the last call. Falls count as much as rises, unlike the
// flux in OnsetDetector: differences of 3, -4, 0 and 0 over four bins give sqrt(25 / 4) = 2.5. The
// caller owns the state, and previousMagnitudes must already hold at least binCount entries
// because nothing here resizes it.
double spectralFlux(const SpectralBuffer& frame, std::vector<float>& previousMagnitudes,
                    bool& isFirstFrame) noexcept {
    const int64_t bins = frame.binCount();
    // With nothing to compare against, the first frame only fills the history; measuring it
    // against zeros would report a false jump.
    if (isFirstFrame) {
        for (int64_t k = 0; k < bins; ++k)
            previousMagnitudes[static_cast<size_t>(k)] = frameBinMagnitude(frame, k);
        isFirstFrame = false;
        return 0.0;
    }
    double sum = 0.0;
    for (int64_t k = 0; k < bins; ++k) {
        const float m = frameBinMagnitude(frame, k);
        const double difference =
            static_cast<double>(m) - static_cast<double>(previousMagnitudes[static_cast<size_t>(k)]);
        sum += difference * difference;
        // Overwritten only after the difference is taken, which lets one buffer serve as both
        // input and output of the pass.
        previousMagnitudes[static_cast<size_t>(k)] = m;
    }
    return std::sqrt(sum / static_cast<double>(bins));
}

// ---------------------------------------------------------------------------------------------------------
// The shared base

SpectralFeatureControlBase::SpectralFeatureControlBase(const char* owner,
                                                       std::shared_ptr<SpectralChain::Audio> analysis,
                                                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _mulAdd(std::move(mul), std::move(add))
    , _analysis(requiredChain(owner, std::move(analysis)))
    , _spectral(_analysis->spectralBufferPointer()) {}

// Leaves the chain pointer null, so _computeSamples pulls nothing and reads the frame as it
// stands. Something else has to keep that frame up to date.
SpectralFeatureControlBase::SpectralFeatureControlBase(const char* owner,
                                                       std::shared_ptr<SpectralBuffer> spectral,
                                                       ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _mulAdd(std::move(mul), std::move(add))
    , _spectral(requiredFrame(owner, std::move(spectral))) {}

BlockView SpectralFeatureControlBase::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Must come before computeFeature, which reads the frame this pull may refresh.
    if (_analysis != nullptr) _analysis->calculatedSamples(graph, count);
    // Evaluated even when count is 0, so a feature with memory moves on during an empty call too.
    const double value = computeFeature(graph, count);
    // The last segment's target, held before mul and add, is where this ramp begins. A segment
    // that computed 200 followed by one that computes 300 ramps from 200 to 300 without a step.
    const double previous = _rampTarget;
    // A frame holding NaN gives a value that is not a number for its segment; the next ramp starts from rest.
    _rampTarget = std::isfinite(value) ? value : 0.0;
    if (count < 1) return _result.view(0);
    previousOutputValue = fillRampedResult(_result, previous, value, _mulAdd, graph, count);
    return _result.view(count);
}

// ---------------------------------------------------------------------------------------------------------
// Centroid and spread

SpectralCentroid::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate,
                                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralCentroid.Control", std::move(analysis), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate) {}

SpectralCentroid::Control::Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate,
                                   ValidGeneratorInput mul, ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralCentroid.Control", std::move(spectral), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate) {}

// The magnitude-weighted mean bin times the bin width. At a sample rate of 48000 and fftSize 1024
// a bin is 46.875 wide, so a mean bin of 10 gives 468.75.
double SpectralCentroid::Control::computeFeature(const SynthGraph&, int64_t) {
    const SpectralBuffer& frame = spectral();
    const MagnitudeSums sums = magnitudeSums(frame);
    // Written as a negation so that a NaN total returns 0 as well, not just a silent frame.
    if (!(sums.total > 0)) return 0.0;
    return sums.weighted / sums.total * (_sampleRate / static_cast<double>(frame.fftSize()));
}

SpectralSpread::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralSpread.Control", std::move(analysis), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate) {}

SpectralSpread::Control::Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralSpread.Control", std::move(spectral), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate) {}

// Standard deviation around the centroid, weighted by magnitude rather than power. It needs two
// passes, since the centroid must be known before distances can be measured. Equal magnitudes at
// bins 10 and 12 with a bin width of 50 put the centroid at 11, each distance at 50, and the
// result at 50.
double SpectralSpread::Control::computeFeature(const SynthGraph&, int64_t) {
    const SpectralBuffer& frame = spectral();
    const MagnitudeSums sums = magnitudeSums(frame);
    if (sums.total == 0) return 0.0;
    const double centroid = sums.weighted / sums.total;
    const double binWidth = _sampleRate / static_cast<double>(frame.fftSize());
    double variance = 0.0;
    for (int64_t k = 0; k <= frame.halfSize(); ++k) {
        // The centroid is still in bins here, so the difference is scaled to frequency before it
        // is squared.
        const double distance = (static_cast<double>(k) - centroid) * binWidth;
        variance += distance * distance * static_cast<double>(frameBinMagnitude(frame, k));
    }
    return std::sqrt(variance / sums.total);
}

// ---------------------------------------------------------------------------------------------------------
// Roll-off

SpectralRolloff::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, double sampleRate,
                                  ValidGeneratorInput rolloffPercent, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralRolloff.Control", std::move(analysis), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate)
    , _rolloffInput(rolloffPercent._resolvedInput()) {}

SpectralRolloff::Control::Control(std::shared_ptr<SpectralBuffer> spectral, double sampleRate,
                                  ValidGeneratorInput rolloffPercent, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralRolloff.Control", std::move(spectral), std::move(mul),
                                 std::move(add))
    , _sampleRate(sampleRate)
    , _rolloffInput(rolloffPercent._resolvedInput()) {}

// Finds the lowest bin at which the energy summed from bin 0 reaches the wanted share of the
// whole. The first pass measures the total and the second stops at the target. The share is read
// on every call, so it can be modulated.
double SpectralRolloff::Control::computeFeature(const SynthGraph& graph, int64_t) {
    const double read = _rolloffInput.floatValue(graph);
    // The input is a fraction despite its name: 0.85 means 85 percent, and 85 clamps to 1. NaN is
    // handled apart because clamp would pass it through.
    const double fraction = std::isnan(read) ? 1.0 : std::clamp(read, 0.0, 1.0);
    const SpectralBuffer& frame = spectral();
    const int64_t last = frame.halfSize();
    double energy = 0.0;
    for (int64_t k = 0; k <= last; ++k) {
        const auto m = static_cast<double>(frameBinMagnitude(frame, k));
        energy += m * m;
    }
    if (energy == 0) return 0.0;
    const double target = fraction * energy;
    // Stays at the top bin if the target is never reached, as when a NaN magnitude makes every
    // comparison false.
    int64_t bin = last;
    double running = 0.0;
    for (int64_t k = 0; k <= last; ++k) {
        const auto m = static_cast<double>(frameBinMagnitude(frame, k));
        running += m * m;
        // Magnitudes 1, 2, 2, 1 hold energy 10, so a fraction of 0.85 targets 8.5; the running
        // sums 1, 5, 9 stop at bin 2. A fraction of 0 stops at bin 0.
        if (running >= target) {
            bin = k;
            break;
        }
    }
    // There is no interpolation between bins, so the result moves in steps of one bin width.
    return static_cast<double>(bin) * (_sampleRate / static_cast<double>(frame.fftSize()));
}

// ---------------------------------------------------------------------------------------------------------
// Entropy and flatness

SpectralEntropy::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralEntropy.Control", std::move(analysis), std::move(mul),
                                 std::move(add)) {}

SpectralEntropy::Control::Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralEntropy.Control", std::move(spectral), std::move(mul),
                                 std::move(add)) {}

// Treats the magnitudes as a probability distribution and divides its entropy in bits by the
// largest possible value. One sounding bin gives 0 and a level spectrum gives 1; two equal bins
// out of 513 give 1 / log2(513), about 0.11.
double SpectralEntropy::Control::computeFeature(const SynthGraph&, int64_t) {
    const SpectralBuffer& frame = spectral();
    const double total = magnitudeSums(frame).total;
    if (total == 0) return 0.0;
    double entropy = 0.0;
    for (int64_t k = 0; k <= frame.halfSize(); ++k) {
        const double p = static_cast<double>(frameBinMagnitude(frame, k)) / total;
        // A zero share must be skipped because 0 times log2(0) is NaN. NaN shares fail the test
        // too, so a frame with a NaN total yields 0.
        if (p > 0) entropy -= p * std::log2(p);
    }
    // Rounding can push a level spectrum slightly above 1, hence the cap.
    return std::min(entropy / std::log2(static_cast<double>(frame.binCount())), 1.0);
}

SpectralFlatness::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul,
                                   ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralFlatness.Control", std::move(analysis), std::move(mul),
                                 std::move(add)) {}

SpectralFlatness::Control::Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul,
                                   ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralFlatness.Control", std::move(spectral), std::move(mul),
                                 std::move(add)) {}

// Geometric mean over arithmetic mean. Summing logarithms avoids the underflow that a direct
// product of many small magnitudes would cause. For magnitudes 1 and 4 the means are 2 and 2.5,
// giving 0.8.
double SpectralFlatness::Control::computeFeature(const SynthGraph&, int64_t) {
    const SpectralBuffer& frame = spectral();
    double total = 0.0;
    double logSum = 0.0;
    for (int64_t k = 0; k <= frame.halfSize(); ++k) {
        const auto m = static_cast<double>(frameBinMagnitude(frame, k));
        total += m;
        logSum += std::log(m); // -inf for a silent bin: the flatness becomes 0
    }
    // A wholly silent frame would otherwise end in 0 / 0.
    if (total == 0) return 0.0;
    const auto bins = static_cast<double>(frame.binCount());
    return std::exp(logSum / bins) / (total / bins);
}

// ---------------------------------------------------------------------------------------------------------
// Flux

SpectralFlux::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, ValidGeneratorInput mul,
                               ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralFlux.Control", std::move(analysis), std::move(mul), std::move(add))
    , _prevMag(static_cast<size_t>(spectral().binCount()), 0.0f) {}

// The constructor parameter hides the accessor of the same name and has already been moved from,
// so `this->` is needed to reach the frame held by the base, which is complete by now.
SpectralFlux::Control::Control(std::shared_ptr<SpectralBuffer> spectral, ValidGeneratorInput mul,
                               ValidGeneratorInput add)
    : SpectralFeatureControlBase("SpectralFlux.Control", std::move(spectral), std::move(mul), std::move(add))
    , _prevMag(static_cast<size_t>(this->spectral().binCount()), 0.0f) {}

// The history advances once per segment, not once per hop. If the frame has not changed since the
// last call the result is 0, and if several hops went by it measures their net change.
double SpectralFlux::Control::computeFeature(const SynthGraph&, int64_t) {
    return spectralFlux(spectral(), _prevMag, _isFirstFrame);
}

} // namespace QuenmoorSynth
