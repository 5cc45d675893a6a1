#pragma once

// BeatTrack::Control: the tempo and beat phase of a signal, as four block-rate control channels: a beat
// trigger (0), an eighth-note trigger (1, two per beat), a sixteenth-note trigger (2, four per beat) and the
// tempo in BPM (3). Each channel holds one value over the computed block. No multiply-add.
//
// Feature. About 86 times a second (every featureHop = round(sampleRate / 86) samples, fixed at the first
// computation) one onset strength goes into a ring: the largest value seen since the previous one, taken
// once per computation from either the spectral flux of a chain's frame against the frame seen at the
// previous computation (sqrt of the mean squared difference over the N/2 + 1 bins), or a caller's feature
// signal (its largest sample in the block, or its value; negative, NaN and infinite values count as 0).
// Features arrive in whole computations: a computation spanning several feature hops stores the value for
// the first and 0 for the others.
//
// Tracking (BeatTrackerCore). Each feature minus its running mean (time constant 1 s), floored at 0, enters
// the ring and advances the beat phase by 1 / period; crossing 1, ½ and ¼ boundaries raises the beat, eighth
// and sixteenth flags. Every 8 features, once lagMin + lagMax features are stored, the autocorrelation of the
// newest window at each lag of the BPM range is weighted by a log-Gaussian of 0.9 octaves around the
// preferred tempo; the best lag, refined by a parabola and clamped to the range, moves the period by a tenth
// of the way (smoothing 0.9), and a comb over the window realigns the phase so that the strongest column of
// features is the last beat. Until then the tracker runs freely at the preferred tempo.
//
// Alignment keeps every beat. The realigned phase is reached the short way round (a shift of at most half a
// beat either way): a beat, eighth or sixteenth boundary it moves forward over fires at once, and one it
// moves back over, which has fired, does not fire again when the phase passes it once more. So no beat is
// lost and none fires twice, and two beats are never less than half a period apart. Setting the phase
// outright lost the beat about to fire whenever the comb put it at 0 (a metronome lost a beat every few
// seconds) and fired one twice when it put it back before the boundary.
//
// Ranges: lo = max(min(minBPM, maxBPM), 1), hi = max(max(minBPM, maxBPM), lo + 1); the window is at least
// 0.1 s and widened towards 2 × lagMax within the ring. The tempo channel starts at the preferred tempo
// clamped to lo ... hi. Construction throws SpectralError for BPMs or a window that are not finite, or a
// window whose ring would exceed 2^24 features (about 54 hours).
//
// Cost: a tempo analysis is below (lagMax - lagMin + 1) × windowLen multiply-adds (about 30 000 with the
// defaults) at most once per 8 features; nothing is allocated after construction.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

inline constexpr double beatTrackMinBPM = 60;
inline constexpr double beatTrackMaxBPM = 200;
inline constexpr double beatTrackPreferredBPM = 120;
inline constexpr double beatTrackMaxWindowSeconds = 6;
inline constexpr double beatTrackFeatureRateHz = 86;
inline constexpr double beatTrackPreferenceWidthOctaves = 0.9;
inline constexpr double beatTrackTempoSmoothing = 0.9;
inline constexpr int64_t beatTrackAnalysisHopFeatures = 8;
inline constexpr double beatTrackMeanAdaptSeconds = 1;
inline constexpr double beatTrackMinPeakStrength = 1e-9;
inline constexpr int64_t beatTrackOutputRowCount = 4;

/// The onset feature a beat tracker follows: the spectral flux of a chain's frames, or a caller's signal.
class BeatTrackODF {
public:
    static BeatTrackODF spectralFlux(std::shared_ptr<SpectralChain::Audio> analysis);
    static BeatTrackODF feature(ValidGeneratorInput input);

    /// The chain of the spectralFlux form; none for the feature form.
    const std::shared_ptr<SpectralChain::Audio>& analysis() const noexcept { return analysis_; }
    const ValidGeneratorInput& featureInput() const noexcept { return feature_; }

private:
    BeatTrackODF() = default;
    std::shared_ptr<SpectralChain::Audio> analysis_;
    ValidGeneratorInput feature_{0.0};
};

/// The tracking state of a beat tracker: the feature ring, the tempo analysis and the free-running phase.
/// Library-internal; readable for inspection.
class BeatTrackerCore {
public:
    BeatTrackerCore(double minBPM, double maxBPM, double preferredBPM, double windowSeconds,
                    double featureRate);

    /// Stores one feature and runs the phase advance and, when due, the tempo analysis.
    void pushFeature(double x) noexcept;

    int64_t featureHop = 0;
    int64_t ringMask;
    int64_t windowLen;
    int64_t lagMin;
    int64_t lagMax;
    int64_t analysisHop = 8;
    double preferredLag;
    double preferenceWidth = 0.9;
    double tempoSmoothing = 0.9;
    double meanAdaptCoeff;
    double featureRate;
    double minPeriod;
    double maxPeriod;
    std::vector<double> ring;
    int64_t sampleAccum = 0;
    double odfAccum = 0.0;
    int64_t writeIndex = 0;
    int64_t featureCount = 0;
    double meanODF = 0.0;
    double period;
    double phase = 0.0;
    int64_t analysisCountdown = 8;
    bool beatTriggered = false;
    bool eighthTriggered = false;
    bool sixteenthTriggered = false;
    double tempoBPM;
    /// Whole beats the phase has run through: with the phase, the tracker's position in beats.
    int64_t beatsElapsed = 0;
    /// The last beat, eighth and sixteenth boundary fired, counted in its own division from the start.
    int64_t lastTriggered[3] = {0, 0, 0};

private:
    void advancePhase() noexcept;
    /// Moves the phase to `next` (which may pass 1 or fall below 0 by less than one beat) and raises the
    /// triggers of the boundaries it passes for the first time.
    void moveTo(double next) noexcept;
    void estimateTempo() noexcept;
    double refinedLag(int64_t lag, int64_t count) const noexcept;
    double autocorrelation(int64_t lag, int64_t count) const noexcept;
    void alignPhase(double g) noexcept;
    double ringAt(int64_t index) const noexcept { return ring[static_cast<size_t>(index & ringMask)]; }
};

/// `BeatTrack::Control(odf | analysis | feature | spectral, minBPM, maxBPM, preferredBPM, windowSeconds)`.
struct BeatTrack {
    class Control;
};

class BeatTrack::Control final : public GeneratorBase {
public:
    Control(BeatTrackODF odf, double minBPM, double maxBPM, double preferredBPM, double windowSeconds);
    Control(std::shared_ptr<SpectralChain::Audio> analysis, double minBPM, double maxBPM, double preferredBPM,
            double windowSeconds);
    /// A caller's feature signal (a chain given here is its flux, as in the form above).
    Control(ValidGeneratorInput feature, double minBPM, double maxBPM, double preferredBPM,
            double windowSeconds);
    /// The frame alone: something else must keep it up to date.
    Control(std::shared_ptr<SpectralBuffer> spectral, double minBPM, double maxBPM, double preferredBPM,
            double windowSeconds);

    int64_t outputChannelCount() const override { return 4; }
    const BeatTrackerCore& core() const noexcept { return _core; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    double frameFlux() noexcept;

    const std::shared_ptr<SpectralChain::Audio> _analysis;
    const std::shared_ptr<SpectralBuffer> _spectral;
    const ValidGeneratorInput _feature;
    const bool _featureIsGenerator;
    std::vector<float> _prevMag;
    bool _isFirstFrame = true;
    BeatTrackerCore _core;
};

} // namespace QuenmoorSynth
