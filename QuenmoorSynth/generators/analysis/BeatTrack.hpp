#pragma once

// BeatTrack::Control: the tempo and beat phase of a signal, as four block-rate control channels: a beat
// trigger (0), an eighth-note trigger (1, two per beat), a sixteenth-note trigger (2, four per beat) and the
// tempo in BPM (3). The tempo holds one value over the computed block; a trigger rises on its sample (see
// Triggers). No multiply-add.
//
// Feature. Every featureHop = round(sampleRate / 86) samples (fixed at the first computation; about 86 a
// second) one onset strength goes into a ring: the largest value seen over those samples. A caller's feature
// signal counts sample by sample, each sample towards the feature it falls in, so the features do not depend
// on the block; a value of a whole computation (the spectral flux of a chain's frame against the frame seen
// at the previous computation, sqrt of the mean squared difference over the N/2 + 1 bins, or a constant
// input's value) counts towards one feature: for a chain the tracker holds, the feature holding the sample
// on which the chain's newest frame was analysed (its hops fall on every hopSize-th sample from the first it
// computed, which the tracker counts from its own first), otherwise the first feature that ends in the
// computation. A computation spanning several feature hops stores 0 for the others. Negative, NaN and
// infinite values count as 0.
//
// The chain's size. Through a chain's flux, give the tracker a chain of 2048-point frames (hop 512 or
// less), analyzeOnly: on band music, waltzes, swung piano and piano with bass, 1024-point frames had the
// tracker halve the tempo or wander where 2048-point frames follow it; the hop makes no difference.
//
// Tracking (BeatTrackerCore). Each feature minus its running mean (time constant 1 s), floored at 0, enters
// the ring. Every 8 features, once lagMin + lagMax features are stored, the autocorrelation of the newest
// window is taken at each lag of the BPM range; each lag is scored with its two neighbours (the positive
// correlation of the three together, weighted by a log-Gaussian of 0.9 octaves around the preferred tempo at
// their centre of mass), since a period that is not a whole number of features splits its peak between two
// lags; from the best lag the estimate climbs the unweighted correlation to the top of its peak (the weight
// would lean it towards the preferred tempo across a broad peak) and takes the centre of mass of the top and
// its neighbours, clamped to the range. The first estimate replaces the
// preferred tempo; later ones within 8 % of the period move it a tenth of the way (smoothing 0.9), and four
// of those in a row lock it. Before the lock an estimate further off moves the period only when the next
// estimate agrees, then at once. Once locked, the metrical level holds: while the correlation keeps a peak
// within 8 % of the period that scores at least half the best peak's score, that peak is the estimate (so
// the period follows the music at its level); a far estimate moves the period only when every estimate has
// agreed with it over half a window of fresh features (3 s with the defaults), then at once. Consecutive
// analyses share all but 8 features, so asking only the next one to agree had an ambiguous piece (a ballad
// whose eighths are struck as its beats) read 66 and 132 BPM by turns. A comb whose teeth stand a whole
// number of estimated periods apart realigns the phase so that the strongest column of features is the last
// beat, taken at the middle of its feature and, through a chain's flux, half a frame further back (a frame's
// flux rises as an onset reaches its middle: N/2 samples after it; without that the beats fired 18 to 54 ms
// late on music at N = 2048). A caller's feature signal is taken to have no delay of its own. Until the
// first estimate the tracker runs freely at the preferred tempo.
//
// The preferred tempo P decides between a tempo and its half or double, which the correlation of most music
// shows alike: the weights of T and 2T are equal where T × 2T = P², so the tracker reads tempi from P / √2
// to P × √2 as they are (85 to 170 BPM at the default P of 120), faster ones at half and slower ones at
// double when the music allows either. For fast music (punk, drum and bass) give P about 150 (106 to 212
// BPM); for slow music about 85 (60 to 120 BPM).
//
// Triggers. The phase runs sample by sample at one beat per period × featureHop samples; crossing 1, ½ and
// ¼ boundaries raises the beat, eighth and sixteenth channels on the sample the boundary falls on (the
// predicted beat, with the chain's half frame taken out: the trigger rises on the beat itself), and the
// channel holds 1 from there to the end of the computation, 0 before. So the same feature signal, or a chain
// the tracker pulls from its first sample, gives the same beat samples at every block size up to the chain's
// hop.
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

    /// Clears the triggers of the computation before.
    void beginComputation() noexcept;
    /// Runs the phase over `samples` samples, the first of which is sample `firstSample` of the computation.
    void advance(int64_t samples, int64_t firstSample) noexcept;
    /// Stores one feature, which ends on sample `sample` of the computation, and runs the tempo analysis
    /// when it is due (a realignment moves the phase on that sample).
    void pushFeature(double x, int64_t sample) noexcept;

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
    /// The sample of the current computation on which the beat, eighth and sixteenth first fired; -1 for
    /// none.
    int64_t firstTriggerSample[3] = {-1, -1, -1};
    /// The autocorrelation of the last analysis at lags 0 ... lagMax + 1 (negative values as 0).
    std::vector<double> correlation;
    /// An estimate has replaced the preferred tempo.
    bool hasEstimate = false;
    /// An estimate far from the period, waiting for the next ones to agree; 0 for none.
    double pendingPeriod = 0.0;
    /// The feature count at which the pending estimate first came.
    int64_t pendingSince = 0;
    /// Estimates in a row near the period.
    int64_t confirmations = 0;
    /// lockConfirmations estimates in a row came near the period: a change of level now needs
    /// agreement over fresh features, and the current level holds while its peak stands.
    bool locked = false;
    /// Samples from an onset to the feature that shows it: half a frame through a chain's flux, 0 for a
    /// caller's feature signal.
    double latencySamples = 0.0;
    /// How far (as a fraction of the period) an estimate may lie from the period and still be smoothed in.
    static constexpr double tempoJumpTolerance = 0.08;
    /// Estimates in a row near the period that lock it.
    static constexpr int64_t lockConfirmations = 4;
    /// A locked level holds while its peak scores at least this share of the best peak's score.
    static constexpr double levelHoldRatio = 0.5;
    /// Features over which every estimate must agree before a locked tracker changes its period: half a
    /// window, so that the estimate rests on data the period was not locked on.
    int64_t freshFeatures() const noexcept { return windowLen / 2; }

private:
    /// Moves the phase to `next` (which may pass 1 or fall below 0 by less than one beat) from sample
    /// `firstSample` on, at `step` beats a sample (0: at once), and raises the triggers of the boundaries it
    /// passes for the first time, on the sample each falls on.
    void moveTo(double next, int64_t firstSample, double step) noexcept;
    void estimateTempo(int64_t sample) noexcept;
    /// The positive correlation of lags lag - 1 ... lag + 1 together, and its centre of mass.
    void neighbourhood(int64_t lag, double& mass, double& centre) const noexcept;
    /// Moves the period towards an estimate g (see estimateTempo).
    void followEstimate(double g) noexcept;
    /// Whether the peak at the current period scores at least levelHoldRatio of `bestScore`; its centre
    /// in `estimate` when it does.
    bool currentLevelHolds(double bestScore, double& estimate) const noexcept;
    double autocorrelation(int64_t lag, int64_t count) const noexcept;
    void alignPhase(double g, int64_t sample) noexcept;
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
    /// No frame has been seen: the first one's flux is 0. Never for a chain the tracker holds (see the
    /// constructor).
    bool _isFirstFrame = true;
    /// Samples computed so far: where the held chain's hops fall.
    int64_t _samplesComputed = 0;
    BeatTrackerCore _core;
};

} // namespace QuenmoorSynth
