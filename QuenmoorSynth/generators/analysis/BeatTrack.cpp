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

/// The largest of `count` feature samples, from 0: negative, NaN and infinite samples never count.
double largestFeature(const double* samples, int64_t count) noexcept {
    double largest = 0.0;
    for (int64_t i = 0; i < count; ++i)
        if (samples[i] > largest && std::isfinite(samples[i])) largest = samples[i];
    return largest;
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

    correlation.assign(static_cast<size_t>(lagMax + 2), 0.0);
    preferredLag = perMinute / std::max(preferredBPM, 1.0);
    period = preferredLag;
    tempoBPM = std::max(lo, std::min(preferredBPM, hi));
    meanAdaptCoeff = 1.0 - std::exp(-1.0 / featureRate);
}

void BeatTrackerCore::beginComputation() noexcept {
    beatTriggered = false;
    eighthTriggered = false;
    sixteenthTriggered = false;
    for (int64_t& sample : firstTriggerSample)
        sample = -1;
}

void BeatTrackerCore::pushFeature(double x, int64_t sample) noexcept {
    meanODF += (x - meanODF) * meanAdaptCoeff;
    double stored = x - meanODF;
    if (!(stored > 0) || std::fabs(stored) < 1e-30) stored = 0.0;
    ring[static_cast<size_t>(writeIndex & ringMask)] = stored;
    ++writeIndex;
    ++featureCount;
    --analysisCountdown;
    if (analysisCountdown <= 0 && featureCount >= lagMin + lagMax) {
        analysisCountdown = analysisHop;
        estimateTempo(sample);
    }
}

void BeatTrackerCore::advance(int64_t samples, int64_t firstSample) noexcept {
    if (samples <= 0) return;
    // The phase runs at one beat per period × featureHop samples; sample j of the stretch ends at
    // phase + (j + 1) × step, and a boundary fires on the sample whose end first reaches it.
    const double step = 1.0 / (std::max(period, 1.0) * static_cast<double>(std::max<int64_t>(featureHop, 1)));
    moveTo(phase + static_cast<double>(samples) * step, firstSample, step);
}

void BeatTrackerCore::moveTo(double next, int64_t firstSample, double step) noexcept {
    // The whole beats and the phase agree even where next - ⌊next⌋ rounds up to 1 (next just below 0).
    double wholeBeats = std::floor(next);
    double fraction = next - wholeBeats;
    if (fraction >= 1.0) {
        wholeBeats += 1.0;
        fraction = 0.0;
    }
    const double start = static_cast<double>(beatsElapsed) + phase;
    const double position = static_cast<double>(beatsElapsed) + next;
    bool* const flags[3] = {&beatTriggered, &eighthTriggered, &sixteenthTriggered};
    for (size_t d = 0; d < 3; ++d) {
        // Boundary j of this division lies at position j / parts (1 beat, 2 eighths, 4 sixteenths); each
        // fires once, the first time the position passes it.
        const auto parts = static_cast<double>(int64_t{1} << d);
        const auto boundary = static_cast<int64_t>(std::floor(position * parts));
        if (boundary > lastTriggered[d]) {
            *flags[d] = true;
            if (firstTriggerSample[d] < 0) {
                int64_t at = firstSample;
                if (step > 0) {
                    const double due = static_cast<double>(lastTriggered[d] + 1) / parts;
                    const double samplesIn = std::ceil((due - start) / step) - 1.0;
                    if (samplesIn > 0) at += static_cast<int64_t>(samplesIn);
                }
                firstTriggerSample[d] = at;
            }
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

void BeatTrackerCore::estimateTempo(int64_t sample) noexcept {
    const int64_t n = std::min(windowLen, featureCount);
    if (n <= lagMax) return;
    // A period that is not a whole number of features splits its autocorrelation peak between the two
    // lags around it (35.6 features at 145 BPM: four tenths at 35, six at 36), while the peak at twice the
    // period splits less evenly and its larger half could outweigh either half here despite its lower
    // preference weight: the tracker fell to half tempo. So each lag is scored with its neighbours: the
    // positive correlation of lags L - 1 ... L + 1 together, weighted at its centre, which is also the
    // refined period (a split peak's centre of mass is where the period lies).
    for (int64_t lag = lagMin - 1; lag <= lagMax + 1; ++lag)
        correlation[static_cast<size_t>(lag)] = lag >= 1 ? std::max(0.0, autocorrelation(lag, n)) : 0.0;
    double bestScore = 0.0;
    double bestMass = 0.0;
    int64_t bestLag = -1;
    for (int64_t lag = lagMin; lag <= lagMax; ++lag) {
        double mass = 0.0;
        double centre = 0.0;
        neighbourhood(lag, mass, centre);
        if (!(mass > 0)) continue;
        const double octaves = std::log2(centre / preferredLag) / preferenceWidth;
        const double score = std::exp(-0.5 * octaves * octaves) * mass;
        if (score > bestScore) {
            bestScore = score;
            bestMass = mass;
            bestLag = lag;
        }
    }
    if (bestLag < 0 || !(bestMass > beatTrackMinPeakStrength)) return;
    // The weight leans the choice towards the preferred tempo across a broad peak (the flux of a long frame
    // spreads an onset over several features): the estimate is the centre of the peak's own top, reached by
    // climbing the unweighted correlation from the chosen lag.
    int64_t peak = bestLag;
    while (peak < lagMax &&
           correlation[static_cast<size_t>(peak + 1)] > correlation[static_cast<size_t>(peak)])
        ++peak;
    while (peak > lagMin &&
           correlation[static_cast<size_t>(peak - 1)] > correlation[static_cast<size_t>(peak)])
        --peak;
    double mass = 0.0;
    double centre = 0.0;
    neighbourhood(peak, mass, centre);
    double g = std::clamp(centre, minPeriod, maxPeriod);
    // Once locked, the current metrical level holds while its own peak stands beside the best one: the
    // estimate is then that peak, so the period follows the music's tempo at the level it has.
    if (locked && std::fabs(g - period) > tempoJumpTolerance * period) {
        double held = 0.0;
        if (currentLevelHolds(bestScore, held)) g = held;
    }
    followEstimate(g);
    tempoBPM = featureRate * 60.0 / period;
    alignPhase(g, sample);
}

bool BeatTrackerCore::currentLevelHolds(double bestScore, double& estimate) const noexcept {
    // The highest correlation within the tolerance of the period, if it is a peak of its own (not the
    // flank of a neighbouring one), scored as every lag is.
    const auto low =
        std::max<int64_t>(lagMin, static_cast<int64_t>(std::ceil(period * (1.0 - tempoJumpTolerance))));
    const auto high =
        std::min<int64_t>(lagMax, static_cast<int64_t>(std::floor(period * (1.0 + tempoJumpTolerance))));
    int64_t top = -1;
    for (int64_t lag = low; lag <= high; ++lag)
        if (top < 0 || correlation[static_cast<size_t>(lag)] > correlation[static_cast<size_t>(top)])
            top = lag;
    if (top < 0) return false;
    const double here = correlation[static_cast<size_t>(top)];
    if (!(here > 0) || correlation[static_cast<size_t>(top - 1)] > here ||
        correlation[static_cast<size_t>(top + 1)] > here)
        return false;
    double mass = 0.0;
    double centre = 0.0;
    neighbourhood(top, mass, centre);
    const double octaves = std::log2(centre / preferredLag) / preferenceWidth;
    const double score = std::exp(-0.5 * octaves * octaves) * mass;
    if (!(score >= levelHoldRatio * bestScore)) return false;
    estimate = std::clamp(centre, minPeriod, maxPeriod);
    return true;
}

void BeatTrackerCore::neighbourhood(int64_t lag, double& mass, double& centre) const noexcept {
    double moment = 0.0;
    mass = 0.0;
    for (int64_t k = lag - 1; k <= lag + 1; ++k) {
        mass += correlation[static_cast<size_t>(k)];
        moment += correlation[static_cast<size_t>(k)] * static_cast<double>(k);
    }
    centre = mass > 0 ? moment / mass : static_cast<double>(lag);
}

void BeatTrackerCore::followEstimate(double g) noexcept {
    // The first estimate replaces the preferred tempo outright: that was a guess, and smoothing away from
    // it took seconds (a 137 BPM train read 84, 73 and 103 BPM over its first 6 s). Afterwards an estimate
    // near the period moves it by a tenth of the way, and lockConfirmations of them in a row lock it. One
    // far from it moves nothing at first. Before the lock the period goes there at once when the next
    // estimate agrees. Once locked it goes there only when every estimate has agreed over a stretch of
    // fresh features (freshFeatures): consecutive analyses share all but 8 features of their window, so the
    // next one nearly always agrees, and an ambiguous piece jumped between its beat and its eighths with
    // every few analyses (a ballad at 66 BPM read 66 and 132 by turns, 39 to 57 jumps in a minute).
    if (!hasEstimate) {
        hasEstimate = true;
        period = std::max(1.0, g);
        return;
    }
    if (std::fabs(g - period) <= tempoJumpTolerance * period) {
        pendingPeriod = 0.0;
        period = std::max(1.0, tempoSmoothing * period + (1.0 - tempoSmoothing) * g);
        if (++confirmations >= lockConfirmations) locked = true;
        return;
    }
    confirmations = 0;
    if (pendingPeriod > 0 && std::fabs(g - pendingPeriod) <= 0.5 * tempoJumpTolerance * pendingPeriod) {
        pendingPeriod = g;
        if (!locked || featureCount - pendingSince >= freshFeatures()) {
            pendingPeriod = 0.0;
            period = std::max(1.0, g);
        }
        return;
    }
    pendingPeriod = g;
    pendingSince = featureCount;
}

void BeatTrackerCore::alignPhase(double g, int64_t sample) noexcept {
    const int64_t beat = std::max<int64_t>(1, static_cast<int64_t>(std::round(g)));
    const int64_t n = std::min(windowLen, featureCount);
    if (n < beat) return;
    // The comb's teeth stand a whole number of periods apart, each rounded on its own: teeth a rounded
    // period apart drift off a fractional period by a feature every few beats and smear the columns.
    int64_t best = 0;
    double bestSum = -1.0;
    for (int64_t i = 0; i < beat; ++i) {
        double sum = 0.0;
        for (int64_t m = 0;; ++m) {
            const int64_t k = i + static_cast<int64_t>(std::round(static_cast<double>(m) * g));
            if (k >= n) break;
            sum += ringAt(writeIndex - 1 - k);
        }
        if (sum > bestSum) {
            bestSum = sum;
            best = i;
        }
    }
    // The comb puts the last beat in the feature `best` features before the newest, which ends now: at
    // its middle, best + ½ features ago, where an onset inside it lies on average. The phase moves there
    // the short way round: a beat (or eighth, or sixteenth) boundary it moves forward over fires now; one
    // it moves back over has fired and does not fire again when the phase passes it once more.
    // A frame's flux rises as an onset reaches the middle of the frame, half a frame after the onset: the
    // beat lies that much further back (a feature signal brings no latency of its own).
    const double lag = static_cast<double>(best) + 0.5 +
                       latencySamples / static_cast<double>(std::max<int64_t>(featureHop, 1));
    const double aligned = fractionalPart(lag / std::max(period, 1.0));
    double shift = aligned - phase;
    if (shift >= 0.5) shift -= 1.0;
    if (shift < -0.5) shift += 1.0;
    moveTo(phase + shift, sample, 0.0);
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
    // A chain held here is pulled from its first sample, so the frame before its first analysis is silence,
    // as _prevMag starts: its first frame's flux counts, whichever computation first sees it.
    , _isFirstFrame(_analysis == nullptr)
    , _core(minBPM, maxBPM, preferredBPM, windowSeconds, beatTrackFeatureRateHz) {
    if (_spectral != nullptr) _core.latencySamples = static_cast<double>(_spectral->fftSize()) / 2.0;
}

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
    , _core(minBPM, maxBPM, preferredBPM, windowSeconds, beatTrackFeatureRateHz) {
    _core.latencySamples = static_cast<double>(_spectral->fftSize()) / 2.0;
}

double BeatTrack::Control::frameFlux() noexcept {
    return spectralFlux(*_spectral, _prevMag, _isFirstFrame);
}

BlockView BeatTrack::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double f = 0.0;
    const double* featureSamples = nullptr;
    // The sample of this computation to which a whole-computation value belongs; none: the first feature
    // that ends in it.
    int64_t valueSample = -1;
    if (_spectral != nullptr) {
        if (_analysis != nullptr) {
            _analysis->calculatedSamples(graph, count);
            // The chain analyses on its hop-th sample and every hop-th after; the newest frame is that of
            // the last such sample in this computation. Attributed there, the flux goes to the same feature
            // whatever the block, where it went to the first feature ending in the block (up to a feature
            // early at blocks of 512 against 64).
            const int64_t hop = std::max<int64_t>(1, _analysis->hopSize());
            const int64_t lastAnalysed = (_samplesComputed + count) / hop * hop - 1;
            if (lastAnalysed >= _samplesComputed) valueSample = lastAnalysed - _samplesComputed;
        }
        f = frameFlux();
    } else if (_featureIsGenerator) {
        const BlockView block = _feature.calculatedSamples(graph, count);
        if (block.hasChannel() && block.length >= count) {
            featureSamples = block.channel(0);
        } else if (block.hasChannel()) {
            // A short block: its samples count as one value, as a chain's flux does.
            f = largestFeature(block.channel(0), block.length);
        }
    } else {
        const double value = _feature.floatValue(graph);
        f = value > 0 ? value : 0.0;
    }

    BeatTrackerCore& core = _core;
    core.beginComputation();
    if (core.featureHop == 0) {
        const double hop = std::round(std::max(graph.engine->sampleRate(), 1.0) / core.featureRate);
        core.featureHop = std::max<int64_t>(1, static_cast<int64_t>(std::min(hop, 1e15)));
    }
    if (!(std::isfinite(f) && f >= 0)) f = 0.0;
    // The block goes in stretches that end where a feature does, so that the phase runs sample by sample
    // and a new tempo or alignment takes effect on the sample its feature ends on, whatever the block.
    // A feature signal's samples go to the feature they fall in; a value of the whole computation (a
    // chain's flux, a constant) to the feature of its sample, or else to the first feature it ends, and
    // never to a further one.
    bool pushed = false;
    for (int64_t done = 0; done < count;) {
        const int64_t stretch = std::min(count - done, core.featureHop - core.sampleAccum);
        if (featureSamples != nullptr)
            core.odfAccum = std::max(core.odfAccum, largestFeature(featureSamples + done, stretch));
        else if (valueSample >= 0 ? valueSample >= done && valueSample < done + stretch : !pushed)
            core.odfAccum = std::max(core.odfAccum, f);
        core.advance(stretch, done);
        core.sampleAccum += stretch;
        done += stretch;
        if (core.sampleAccum >= core.featureHop) {
            core.sampleAccum = 0;
            core.pushFeature(core.odfAccum, done - 1);
            core.odfAccum = 0.0;
            pushed = true;
        }
    }

    // A trigger rises on the sample its boundary falls on and holds to the end of the computation.
    for (int64_t c = 0; c < 3; ++c) {
        double* out = _result.channel(c);
        const int64_t at = core.firstTriggerSample[c];
        const int64_t rise = at < 0 ? count : std::min(at, count);
        std::fill_n(out, rise, 0.0);
        std::fill_n(out + rise, count - rise, 1.0);
    }
    std::fill_n(_result.channel(3), count, core.tempoBPM);
    _samplesComputed += count;
    previousOutputValue = core.beatTriggered ? 1.0 : 0.0;
    return _result.view(count);
}

} // namespace QuenmoorSynth
