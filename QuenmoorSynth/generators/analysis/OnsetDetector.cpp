/*
 * Turns each spectral frame into one novelty value, tests it against the recent median, and
 * publishes detections through an atomic serial that a control generator polls. The path of a hop
 * is process, then detectionFunction, then the ring, then median, then the serial. Those steps
 * share unsynchronised history, so process calls on one detector must not overlap; only the
 * atomics cross threads. The control pulls the chain before it reads the serial, which lets hops
 * finished in that pull show in the same segment.
 */
#include "QuenmoorSynth/generators/analysis/OnsetDetector.hpp"

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace QuenmoorSynth {

namespace {

constexpr const char* detectorName = "OnsetDetector";
// Start value and ceiling of the hop counter. It lets the first candidate pass any minimum up to
// this size, and stopping here keeps the increment from ever overflowing.
constexpr int64_t hopsSaturation = (int64_t(1) << 62) - 1;
/// The median below which the input counts as silence, and the floor of the test then.
constexpr float silentMedian = 1e-6f;

// Returns its argument so that it can run inside the initializer of the first member, ahead of
// everything sized from fftSize.
int64_t checkedFFTSize(int64_t fftSize, int64_t hopSize) {
    requireSpectralFFTSize(detectorName, fftSize);
    requireHopBelowFFTSize(detectorName, hopSize, fftSize);
    return fftSize;
}

double checkedThreshold(double threshold) {
    // The negated comparison also rejects NaN, which `threshold <= 0` would let through.
    if (!(threshold > 0)) throw SpectralError::parameter(detectorName, "threshold", threshold, "above 0");
    return threshold;
}

int64_t checkedMedianWindow(int64_t frames) {
    if (frames < 2 || frames > 64)
        throw SpectralError::parameter(detectorName, "medianWindowFrames", static_cast<double>(frames),
                                       "of 2 to 64");
    return frames;
}

int64_t checkedMinHops(int64_t hops) {
    if (hops < 0)
        throw SpectralError::parameter(detectorName, "minHopsBetweenOnsets", static_cast<double>(hops),
                                       "of at least 0");
    return hops;
}

} // namespace

// Members initialise in the header's declaration order, so all four checks run before any vector
// is allocated; a negative window cast to size_t would otherwise ask for a huge ring. For fftSize
// 1024 there are 511 interior bins and histories of 512 entries, with entry 0 unused so that bin k
// sits at index k.
OnsetDetector::OnsetDetector(int64_t fftSize, int64_t hopSize, OnsetDetectionMethod method, double threshold,
                             int64_t medianWindowFrames, int64_t minHopsBetweenOnsets)
    : _fftSize(checkedFFTSize(fftSize, hopSize))
    , _binCount(fftSize / 2 - 1)
    , _method(method)
    , _medianWindowFrames(checkedMedianWindow(medianWindowFrames))
    , _thresholdAtomic(static_cast<float>(checkedThreshold(threshold)))
    , _minHopsBetweenOnsetsAtomic(checkedMinHops(minHopsBetweenOnsets))
    , _prevMag(static_cast<size_t>(fftSize / 2), 0.0f)
    , _prevPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _prevPrevPhase(static_cast<size_t>(fftSize / 2), 0.0f)
    , _odfRing(static_cast<size_t>(medianWindowFrames), 0.0f)
    , _medianScratch(static_cast<size_t>(medianWindowFrames), 0.0f)
    , _warmupRemaining(medianWindowFrames)
    , _hopsSinceLastOnset(hopsSaturation) {}

void OnsetDetector::process(SpectralBuffer& spectral, SynthesisEngine&) {
    // The history buffers hold this detector's bins only.
    if (spectral.fftSize() != _fftSize) return;
    // Runs during warm-up too, because it also moves the frame history forward.
    const float d = detectionFunction(spectral);
    _lastODFAtomic.store(d, std::memory_order_relaxed);
    // The new value enters the ring before the median is taken, so it counts towards its own
    // threshold.
    _odfRing[static_cast<size_t>(_odfRingIndex)] = d;
    _odfRingIndex = (_odfRingIndex + 1) % _medianWindowFrames;
    // Counted before the test: after an onset at hop 10 with a minimum of 3, hop 13 is the first
    // that can fire. Minimums of 0 and 1 both allow onsets on adjacent hops.
    if (_hopsSinceLastOnset < hopsSaturation) ++_hopsSinceLastOnset;

    // With M = 4, hops 1 to 4 return here and hop 5 is the first one tested, against a ring
    // holding hops 2 to 5.
    if (_warmupRemaining > 0) {
        --_warmupRemaining;
        _lastMedianAtomic.store(0.0f, std::memory_order_relaxed);
        return;
    }
    const float m = median();
    _lastMedianAtomic.store(m, std::memory_order_relaxed);
    const float t = _thresholdAtomic.load(std::memory_order_relaxed);
    // With t = 1.5, a median of 0.2 asks for d above 0.3. A median of 0 would let any tiny
    // positive d through, so the floor asks for d above 1.5e-6 instead.
    const bool candidate = m <= silentMedian ? d > silentMedian * t : d > m * t;
    if (candidate && _hopsSinceLastOnset >= _minHopsBetweenOnsetsAtomic.load(std::memory_order_relaxed)) {
        // Raised after the ODF and median are stored, so a thread that sees the new serial also
        // sees values at least as recent as this hop's.
        _onsetSerial.fetch_add(1, std::memory_order_seq_cst);
        _hopsSinceLastOnset = 0;
    }
}

float OnsetDetector::detectionFunction(const SpectralBuffer& spectral) noexcept {
    const float* mag = spectral.magnitudeData();
    const float* phase = spectral.phaseData();
    const int64_t last = _binCount; // interior bins 1 ... N/2 - 1
    float* prevMag = _prevMag.data();
    float* prevPhase = _prevPhase.data();
    float* prevPrevPhase = _prevPrevPhase.data();

    if (_method == OnsetDetectionMethod::spectralFlux) {
        if (!_havePrevMag) {
            std::copy(mag + 1, mag + last + 1, prevMag + 1);
            _havePrevMag = true;
            return 0.0f;
        }
        float sum = 0.0f;
        for (int64_t k = 1; k <= last; ++k) {
            const float rise = mag[k] - prevMag[k];
            // Rises of 0.3 and 0.4 beside a fall of 0.5 give sqrt(0.09 + 0.16) = 0.5. A NaN
            // difference fails the comparison and is left out of the sum.
            if (rise > 0) sum += rise * rise;
            prevMag[k] = mag[k];
        }
        return sum > 0 ? std::sqrt(sum) : 0.0f;
    }

    float d = 0.0f;
    // One flag is set per frame below, so the fourth frame is the first to be measured.
    if (_havePrevMag && _havePrevPhase && _havePrevPrevPhase) {
        for (int64_t k = 1; k <= last; ++k) {
            // Assumes the last phase advance repeats: phases 1 then 3 predict 5, which wraps to
            // about -1.28.
            const float predicted = std::remainder(2.0f * prevPhase[k] - prevPrevPhase[k], spectralTwoPi);
            // Real and imaginary parts of the gap between the actual and the predicted bin. Equal
            // phases with magnitudes 1 and 0.6 give 0.4, while opposite phases with magnitude 1
            // give 2.
            const float re = mag[k] * std::cos(phase[k]) - prevMag[k] * std::cos(predicted);
            const float im = mag[k] * std::sin(phase[k]) - prevMag[k] * std::sin(predicted);
            d += std::sqrt(re * re + im * im);
        }
    }
    // Oldest history first: copying the current phase into prevPhase before this line would leave
    // both histories equal and lose the previous frame.
    std::copy(prevPhase + 1, prevPhase + last + 1, prevPrevPhase + 1);
    std::copy(phase + 1, phase + last + 1, prevPhase + 1);
    std::copy(mag + 1, mag + last + 1, prevMag + 1);
    if (!_havePrevMag)
        _havePrevMag = true;
    else if (!_havePrevPhase)
        _havePrevPhase = true;
    else if (!_havePrevPrevPhase)
        _havePrevPrevPhase = true;
    return d;
}

// Works on a copy because the ring must stay in time order for the next overwrite to hit the
// oldest value. For {0.3, 0.1, 0.4, 0.2} the rank is 2, and three passes bring 0.1, 0.2 and 0.3 to
// the front, so 0.3 is returned.
float OnsetDetector::median() noexcept {
    float* values = _medianScratch.data();
    std::copy(_odfRing.begin(), _odfRing.end(), values);
    const int64_t count = _medianWindowFrames;
    const int64_t rank = count / 2;
    // Successive minima up to the wanted rank: M <= 64 keeps this cheap and allocation-free.
    for (int64_t i = 0; i <= rank; ++i) {
        int64_t smallest = i;
        for (int64_t j = i + 1; j < count; ++j)
            if (values[j] < values[smallest]) smallest = j;
        std::swap(values[i], values[smallest]);
    }
    return values[rank];
}

// ---------------------------------------------------------------------------------------------------------
// OnsetDetector::Control

namespace {

std::shared_ptr<OnsetDetector> requiredDetector(std::shared_ptr<OnsetDetector> detector) {
    if (detector == nullptr) throw SpectralError::mismatch("OnsetDetector.Control", "a detector is needed");
    return detector;
}

// Matches by address, so an equally configured detector does not count. A null chain skips the
// search and ends in the same error.
std::shared_ptr<SpectralChain::Audio> chainHolding(const OnsetDetector& detector,
                                                   std::shared_ptr<SpectralChain::Audio> analysis) {
    if (analysis != nullptr)
        for (const SpectralStage& stage : analysis->stages())
            if (!stage.isDual() && stage.monoProcessor() == &detector) return analysis;
    throw SpectralError::mismatch("OnsetDetector.Control",
                                  "the chain must hold the detector as a mono stage");
}

} // namespace

// The detector is checked first, since both the chain search and the starting serial dereference
// it.
OnsetDetector::Control::Control(std::shared_ptr<OnsetDetector> detector,
                                std::shared_ptr<SpectralChain::Audio> analysis)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _detector(requiredDetector(std::move(detector)))
    , _analysis(chainHolding(*_detector, std::move(analysis)))
    , _lastSeenOnsetSerial(_detector->onsetSerial()) {}

OnsetDetector::Control::Control(std::shared_ptr<OnsetDetector> detector)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 1)
    , _detector(requiredDetector(std::move(detector)))
    , _lastSeenOnsetSerial(_detector->onsetSerial()) {}

BlockView OnsetDetector::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (_analysis != nullptr) _analysis->calculatedSamples(graph, count);
    const uint64_t serial = _detector->onsetSerial();
    const uint64_t previous = _lastSeenOnsetSerial;
    // Stored before the empty return, so a change seen by a call with count 0 is used up and makes
    // no later pulse.
    _lastSeenOnsetSerial = serial;
    if (count < 1) return _result.view(0);
    double* out = _result.channel(0);
    std::fill_n(out, count, 0.0);
    // A serial going from 7 to 9 within one segment still gives a single pulse.
    if (serial != previous) out[0] = 1.0;
    previousOutputValue = count > 1 ? out[count - 1] : 0.0;
    return _result.view(count);
}

} // namespace QuenmoorSynth
