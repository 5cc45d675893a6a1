#include "QuenmoorSynth/generators/analysis/BeatTrack.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

constexpr const char* trackerName = "BeatTrack.Control";
/// Largest ring the window may ask for.
constexpr double maxRingFeatures = 16777216.0;

double checkedBPM(const char* name, double bpm) {
    if (!std::isfinite(bpm)) throw SpectralError::parameter(trackerName, name, bpm, "that is finite");
    return bpm;
}

/// The fractional part, in 0 ... 1.
double fractionalPart(double x) noexcept {
    double f = x - std::floor(x);
    if (f >= 1.0) f = 0.0;
    return f;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// BeatTrackODF

BeatTrackODF BeatTrackODF::spectralFlux(std::shared_ptr<SpectralChain::Audio> analysis) {
    if (analysis == nullptr) throw SpectralError::mismatch(trackerName, "an analysing chain is needed");
    BeatTrackODF odf;
    odf.analysis_ = std::move(analysis);
    return odf;
}

BeatTrackODF BeatTrackODF::feature(ValidGeneratorInput input) {
    BeatTrackODF odf;
    odf.feature_ = input._resolvedInput();
    return odf;
}

// ---------------------------------------------------------------------------------------------------------
// BeatTrackerCore

BeatTrackerCore::BeatTrackerCore(double minBPM, double maxBPM, double preferredBPM, double windowSeconds,
                                 double featureRateIn) {
    checkedBPM("minBPM", minBPM);
    checkedBPM("maxBPM", maxBPM);
    checkedBPM("preferredBPM", preferredBPM);
    if (!std::isfinite(windowSeconds))
        throw SpectralError::parameter(trackerName, "windowSeconds", windowSeconds, "that is finite");
    featureRate = std::max(featureRateIn, 1.0);
    const double perMinute = 60.0 * featureRate;
    const double lo = std::max(std::min(minBPM, maxBPM), 1.0);
    const double hi = std::max(std::max(minBPM, maxBPM), lo + 1.0);
    lagMin = std::max<int64_t>(1, static_cast<int64_t>(std::floor(perMinute / hi)));
    lagMax = std::max<int64_t>(lagMin + 1, static_cast<int64_t>(std::ceil(perMinute / lo)));
    minPeriod = perMinute / hi;
    maxPeriod = perMinute / lo;

    const double windowFeatures = std::ceil(std::max(windowSeconds, 0.1) * featureRate);
    if (windowFeatures > maxRingFeatures)
        throw SpectralError::parameter(trackerName, "windowSeconds", windowSeconds,
                                       "whose ring stays within 2^24 features");
    const int64_t wanted = std::max(static_cast<int64_t>(windowFeatures), 2 * lagMax);
    int64_t length = 1;
    while (length < std::max<int64_t>(wanted, 2))
        length <<= 1;
    ringMask = length - 1;
    windowLen = std::max(lagMin + 1, std::min(length - lagMax, wanted));
    ring.assign(static_cast<size_t>(length), 0.0);

    preferredLag = perMinute / std::max(preferredBPM, 1.0);
    period = preferredLag;
    tempoBPM = std::max(lo, std::min(preferredBPM, hi));
    meanAdaptCoeff = 1.0 - std::exp(-1.0 / featureRate);
}

void BeatTrackerCore::pushFeature(double x) noexcept {
    meanODF += (x - meanODF) * meanAdaptCoeff;
    double stored = x - meanODF;
    if (!(stored > 0) || std::fabs(stored) < 1e-30) stored = 0.0;
    ring[static_cast<size_t>(writeIndex & ringMask)] = stored;
    ++writeIndex;
    ++featureCount;
    advancePhase();
    --analysisCountdown;
    if (analysisCountdown <= 0 && featureCount >= lagMin + lagMax) {
        analysisCountdown = analysisHop;
        estimateTempo();
    }
}

void BeatTrackerCore::advancePhase() noexcept {
    moveTo(phase + 1.0 / std::max(period, 1.0));
}

void BeatTrackerCore::moveTo(double next) noexcept {
    // The whole beats and the phase agree even where next - ⌊next⌋ rounds up to 1 (next just below 0).
    double wholeBeats = std::floor(next);
    double fraction = next - wholeBeats;
    if (fraction >= 1.0) {
        wholeBeats += 1.0;
        fraction = 0.0;
    }
    const double position = static_cast<double>(beatsElapsed) + next;
    bool* const flags[3] = {&beatTriggered, &eighthTriggered, &sixteenthTriggered};
    for (size_t d = 0; d < 3; ++d) {
        // Boundary j of this division lies at position j / parts (1 beat, 2 eighths, 4 sixteenths); each
        // fires once, the first time the position passes it.
        const auto boundary =
            static_cast<int64_t>(std::floor(position * static_cast<double>(int64_t{1} << d)));
        if (boundary > lastTriggered[d]) {
            *flags[d] = true;
            lastTriggered[d] = boundary;
        }
    }
    beatsElapsed += static_cast<int64_t>(wholeBeats);
    phase = fraction;
}

double BeatTrackerCore::autocorrelation(int64_t lag, int64_t count) const noexcept {
    const int64_t overlap = count - lag;
    if (overlap <= 0) return 0.0;
    double sum = 0.0;
    for (int64_t j = 0; j < overlap; ++j)
        sum += ringAt(writeIndex - 1 - j) * ringAt(writeIndex - 1 - j - lag);
    return sum / static_cast<double>(overlap);
}

double BeatTrackerCore::refinedLag(int64_t lag, int64_t count) const noexcept {
    if (lag - 1 < lagMin || lag + 1 > lagMax) return static_cast<double>(lag);
    const double c = autocorrelation(lag - 1, count);
    const double e = autocorrelation(lag, count);
    const double f = autocorrelation(lag + 1, count);
    const double d = c - 2.0 * e + f;
    if (std::fabs(d) < 1e-12) return static_cast<double>(lag);
    double offset = 0.5 * (c - f) / d;
    if (std::fabs(offset) > 1.0) offset = 0.0;
    return static_cast<double>(lag) + offset;
}

void BeatTrackerCore::estimateTempo() noexcept {
    const int64_t n = std::min(windowLen, featureCount);
    if (n <= lagMax) return;
    int64_t bestLag = -1;
    double bestScore = 0.0;
    double bestCorrelation = 0.0;
    for (int64_t lag = lagMin; lag <= lagMax; ++lag) {
        const double a = autocorrelation(lag, n);
        const double octaves = std::log2(static_cast<double>(lag) / preferredLag) / preferenceWidth;
        const double score = std::exp(-0.5 * octaves * octaves) * a;
        if (score > bestScore) {
            bestScore = score;
            bestLag = lag;
            bestCorrelation = a;
        }
    }
    if (bestLag < 0 || !(bestCorrelation > beatTrackMinPeakStrength)) return;
    const double g = std::clamp(refinedLag(bestLag, n), minPeriod, maxPeriod);
    period = std::max(1.0, tempoSmoothing * period + (1.0 - tempoSmoothing) * g);
    tempoBPM = featureRate * 60.0 / period;
    alignPhase(g);
}

void BeatTrackerCore::alignPhase(double g) noexcept {
    const int64_t beat = std::max<int64_t>(1, static_cast<int64_t>(std::round(g)));
    const int64_t n = std::min(windowLen, featureCount);
    if (n < beat) return;
    int64_t best = 0;
    double bestSum = -1.0;
    for (int64_t i = 0; i < beat; ++i) {
        double sum = 0.0;
        for (int64_t k = i; k < n; k += beat)
            sum += ringAt(writeIndex - 1 - k);
        if (sum > bestSum) {
            bestSum = sum;
            best = i;
        }
    }
    // The comb puts the last beat `best` features ago. The phase moves there the short way round: a beat
    // (or eighth, or sixteenth) boundary it moves forward over fires now; one it moves back over has fired
    // and does not fire again when the phase passes it once more.
    const double aligned = fractionalPart(static_cast<double>(best) / std::max(period, 1.0));
    double shift = aligned - phase;
    if (shift >= 0.5) shift -= 1.0;
    if (shift < -0.5) shift += 1.0;
    moveTo(phase + shift);
}

// ---------------------------------------------------------------------------------------------------------
// BeatTrack::Control

BeatTrack::Control::Control(BeatTrackODF odf, double minBPM, double maxBPM, double preferredBPM,
                            double windowSeconds)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 4)
    , _analysis(odf.analysis())
    , _spectral(_analysis != nullptr ? _analysis->spectralBufferPointer() : nullptr)
    , _feature(odf.featureInput())
    , _featureIsGenerator(_analysis == nullptr && _feature.isGenerator())
    , _prevMag(_spectral != nullptr ? static_cast<size_t>(_spectral->binCount()) : 0, 0.0f)
    , _core(minBPM, maxBPM, preferredBPM, windowSeconds, beatTrackFeatureRateHz) {}

BeatTrack::Control::Control(std::shared_ptr<SpectralChain::Audio> analysis, double minBPM, double maxBPM,
                            double preferredBPM, double windowSeconds)
    : Control(BeatTrackODF::spectralFlux(std::move(analysis)), minBPM, maxBPM, preferredBPM, windowSeconds) {}

BeatTrack::Control::Control(ValidGeneratorInput feature, double minBPM, double maxBPM, double preferredBPM,
                            double windowSeconds)
    : Control(BeatTrackODF::feature(std::move(feature)), minBPM, maxBPM, preferredBPM, windowSeconds) {}

BeatTrack::Control::Control(std::shared_ptr<SpectralBuffer> spectral, double minBPM, double maxBPM,
                            double preferredBPM, double windowSeconds)
    : GeneratorBase(GeneratorConformance::blockRateControlGenerator, 4)
    , _spectral(spectral != nullptr
                    ? std::move(spectral)
                    : throw SpectralError::mismatch(trackerName, "a spectral frame is needed"))
    , _feature(0.0)
    , _featureIsGenerator(false)
    , _prevMag(static_cast<size_t>(_spectral->binCount()), 0.0f)
    , _core(minBPM, maxBPM, preferredBPM, windowSeconds, beatTrackFeatureRateHz) {}

double BeatTrack::Control::frameFlux() noexcept {
    return spectralFlux(*_spectral, _prevMag, _isFirstFrame);
}

BlockView BeatTrack::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double f = 0.0;
    if (_spectral != nullptr) {
        if (_analysis != nullptr) _analysis->calculatedSamples(graph, count);
        f = frameFlux();
    } else if (_featureIsGenerator) {
        const BlockView block = _feature.calculatedSamples(graph, count);
        if (block.hasChannel()) {
            const double* samples = block.channel(0);
            const int64_t n = std::min(count, block.length);
            for (int64_t i = 0; i < n; ++i)
                if (samples[i] > f) f = samples[i];
        }
    } else {
        const double value = _feature.floatValue(graph);
        f = value > 0 ? value : 0.0;
    }

    BeatTrackerCore& core = _core;
    core.beatTriggered = false;
    core.eighthTriggered = false;
    core.sixteenthTriggered = false;
    if (core.featureHop == 0) {
        const double hop = std::round(std::max(graph.engine->sampleRate(), 1.0) / core.featureRate);
        core.featureHop = std::max<int64_t>(1, static_cast<int64_t>(std::min(hop, 1e15)));
    }
    if (!(std::isfinite(f) && f >= 0)) f = 0.0;
    core.odfAccum = std::max(core.odfAccum, f);
    core.sampleAccum += count;
    while (core.sampleAccum >= core.featureHop) {
        core.sampleAccum -= core.featureHop;
        core.pushFeature(core.odfAccum);
        core.odfAccum = 0.0;
    }

    const double beat = core.beatTriggered ? 1.0 : 0.0;
    std::fill_n(_result.channel(0), count, beat);
    std::fill_n(_result.channel(1), count, core.eighthTriggered ? 1.0 : 0.0);
    std::fill_n(_result.channel(2), count, core.sixteenthTriggered ? 1.0 : 0.0);
    std::fill_n(_result.channel(3), count, core.tempoBPM);
    previousOutputValue = beat;
    return _result.view(count);
}

} // namespace QuenmoorSynth
