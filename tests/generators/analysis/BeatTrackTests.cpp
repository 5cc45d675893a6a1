#include "QuenmoorSynth/generators/analysis/BeatTrack.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "AnalysisTestSupport.hpp"
#include "SynthesisedPieces.hpp"
#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorAnalysisTest::median;
using QuenmoorTest::Channels;
using QuenmoorTest::GeneratorHarness;

namespace {

std::shared_ptr<BeatTrack::Control> trackerOf(ValidGeneratorInput feature, double minBPM = 60,
                                              double maxBPM = 200, double preferredBPM = 120,
                                              double windowSeconds = 6) {
    return make<BeatTrack::Control>(BeatTrackODF::feature(std::move(feature)), minBPM, maxBPM, preferredBPM,
                                    windowSeconds);
}

/// Renders whole blocks of 512 at 48 kHz and keeps one value per block per channel.
Channels perBlock(const std::shared_ptr<GeneratorBase>& tracker, int64_t blocks) {
    GeneratorHarness harness;
    Channels values(4);
    for (int64_t b = 0; b < blocks; ++b) {
        const auto block = harness.pull(tracker, 512);
        for (size_t c = 0; c < 4; ++c)
            values[c].push_back(block[c].back());
    }
    return values;
}

/// Times in seconds of the blocks whose beat channel is 1.
std::vector<double> beatTimes(const Channels& values) {
    std::vector<double> times;
    for (size_t b = 0; b < values[0].size(); ++b)
        if (values[0][b] == 1.0) times.push_back(static_cast<double>(b) * 512.0 / 48000.0);
    return times;
}

std::vector<double> clickTrain(double bpm, double seconds) {
    std::vector<double> clicks(static_cast<size_t>(seconds * 48000), 0.0);
    const double period = 60.0 / bpm * 48000.0;
    for (double t = 0; t < static_cast<double>(clicks.size()); t += period)
        clicks[static_cast<size_t>(t)] = 1.0;
    return clicks;
}

/// Each interval between the beats after `from` seconds: none may stray a quarter of a period from it. A
/// skipped beat shows as an interval near two periods, a doubled one as a short interval.
void expectEveryIntervalNearThePeriod(const std::vector<double>& times, double bpm, double from) {
    const double period = 60.0 / bpm;
    int skipped = 0;
    int doubled = 0;
    size_t counted = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i - 1] < from) continue;
        const double interval = times[i] - times[i - 1];
        ++counted;
        skipped += interval > 1.5 * period;
        doubled += interval < 0.5 * period;
        EXPECT_NEAR(interval, period, 0.25 * period) << "beat at " << times[i] << " s";
    }
    EXPECT_EQ(skipped, 0);
    EXPECT_EQ(doubled, 0);
    // Every beat of the stretch is there: the intervals span it, from its first beat to its last.
    const auto first = std::lower_bound(times.begin(), times.end(), from);
    const double span = first == times.end() ? 0.0 : times.back() - *first;
    EXPECT_NEAR(static_cast<double>(counted), span / period, 1.0);
}

/// A tracker's beats and tempo, rendered in blocks of one size.
struct Tracked {
    /// Seconds of the samples on which the beat channel rises.
    std::vector<double> beats;
    /// Those samples.
    std::vector<int64_t> beatSamples;
    /// The tempo channel at the end of each block, with the block's end in seconds.
    std::vector<std::pair<double, double>> tempi;
};

Tracked track(const std::shared_ptr<GeneratorBase>& tracker, double seconds, int64_t block,
              double sampleRate = 48000) {
    GeneratorHarness harness({.sampleRate = sampleRate});
    Tracked tracked;
    double previous = 0.0;
    const auto blocks = static_cast<int64_t>(seconds * sampleRate) / block;
    for (int64_t b = 0; b < blocks; ++b) {
        const auto out = harness.pull(tracker, block);
        for (size_t i = 0; i < out[0].size(); ++i) {
            if (out[0][i] > 0 && previous <= 0) {
                const int64_t sample = b * block + static_cast<int64_t>(i);
                tracked.beatSamples.push_back(sample);
                tracked.beats.push_back(static_cast<double>(sample) / sampleRate);
            }
            previous = out[0][i];
        }
        tracked.tempi.emplace_back(static_cast<double>((b + 1) * block) / sampleRate, out[3].back());
    }
    return tracked;
}

std::shared_ptr<BeatTrack::Control> impulseTracker(double bpm) {
    return trackerOf(make<Impulse::Audio>(bpm / 60.0, 0.0, 1.0, 0.0));
}

} // namespace

TEST(BeatTrack, TheCoreIsSizedFromTheTempoRangeAndWindow) {
    const BeatTrackerCore defaults(60, 200, 120, 6, 86);
    EXPECT_EQ(defaults.lagMin, 25);
    EXPECT_EQ(defaults.lagMax, 86);
    EXPECT_DOUBLE_EQ(defaults.minPeriod, 25.8);
    EXPECT_DOUBLE_EQ(defaults.maxPeriod, 86.0);
    EXPECT_EQ(defaults.ringMask + 1, 1024);
    EXPECT_EQ(defaults.windowLen, 516);
    EXPECT_DOUBLE_EQ(defaults.preferredLag, 43.0);
    EXPECT_NEAR(defaults.meanAdaptCoeff, 0.0115606, 1e-7);
    const BeatTrackerCore shortWindow(60, 200, 120, 0.1, 86);
    EXPECT_EQ(shortWindow.ringMask + 1, 256);
    EXPECT_EQ(shortWindow.windowLen, 170);
    // A swapped range is the same tracker; an empty one widens by one BPM.
    const BeatTrackerCore swapped(200, 60, 120, 6, 86);
    EXPECT_EQ(swapped.lagMin, defaults.lagMin);
    EXPECT_EQ(swapped.lagMax, defaults.lagMax);
    const BeatTrackerCore single(100, 100, 100, 6, 86);
    EXPECT_DOUBLE_EQ(single.minPeriod, 5160.0 / 101.0);
    EXPECT_DOUBLE_EQ(single.maxPeriod, 51.6);
    // A preferred tempo outside the range shows the nearer bound, the preference stays where it was asked.
    const BeatTrackerCore fast(60, 100, 150, 6, 86);
    EXPECT_EQ(fast.tempoBPM, 100.0);
    EXPECT_DOUBLE_EQ(fast.preferredLag, 5160.0 / 150.0);
    EXPECT_THROW(BeatTrackerCore(60, 200, 120, INFINITY, 86), SpectralError);
    EXPECT_THROW(BeatTrackerCore(60, 200, 120, 1e9, 86), SpectralError);
    EXPECT_THROW(BeatTrackerCore(NAN, 200, 120, 6, 86), SpectralError);
}

// In silence the tracker runs freely: the preferred tempo, a beat every 43 features (featureHop 558 at
// 48 kHz, so at most one feature per block of 512), eighths twice and sixteenths four times as often, each
// beat also an eighth and a sixteenth.
TEST(BeatTrack, SilenceRunsFreelyAtThePreferredTempo) {
    auto tracker = trackerOf(make<QuenmoorSpectralTest::SignalSource>(std::vector<double>{}));
    const Channels values = perBlock(tracker, 4000);
    EXPECT_EQ(tracker->core().featureHop, 558);
    const int64_t features = tracker->core().featureCount;
    EXPECT_EQ(features, 4000 * 512 / 558);
    int beats = 0;
    int eighths = 0;
    int sixteenths = 0;
    for (size_t b = 0; b < values[0].size(); ++b) {
        ASSERT_EQ(values[3][b], 120.0);
        beats += values[0][b] == 1.0;
        eighths += values[1][b] == 1.0;
        sixteenths += values[2][b] == 1.0;
        if (values[0][b] == 1.0) {
            ASSERT_TRUE(values[1][b] == 1.0 && values[2][b] == 1.0);
        }
    }
    EXPECT_EQ(beats, features / 43);
    EXPECT_NEAR(eighths, 2 * features / 43, 1);
    EXPECT_NEAR(sixteenths, 4 * features / 43, 1);
}

TEST(BeatTrack, ClickTrainsThroughTheFeatureInputSettleOnTheirTempo) {
    for (const double bpm : {120.0, 100.0}) {
        SCOPED_TRACE(bpm);
        auto tracker = trackerOf(make<QuenmoorSpectralTest::SignalSource>(clickTrain(bpm, 20)));
        const Channels values = perBlock(tracker, 20 * 48000 / 512);
        const size_t tenSeconds = 10 * 48000 / 512;
        for (size_t b = tenSeconds; b < values[3].size(); ++b)
            ASSERT_NEAR(values[3][b], bpm, bpm == 120.0 ? 0.1 : 1.0) << b;
        std::vector<double> intervals;
        const auto times = beatTimes(values);
        for (size_t i = 1; i < times.size(); ++i)
            if (times[i] >= 10.0) intervals.push_back(times[i] - times[i - 1]);
        EXPECT_NEAR(median(intervals), 60.0 / bpm, 0.02 * 60.0 / bpm);
    }
}

TEST(BeatTrack, AFeatureComputationSpanningSeveralHopsStoresZeroAfterTheFirst) {
    // At 8 kHz a feature is 93 samples: one computation of 512 stores five features, 1 and then four 0s.
    GeneratorHarness harness({.sampleRate = 8000});
    auto tracker = make<BeatTrack::Control>(1.0, 60.0, 200.0, 120.0, 6.0); // the feature form
    harness.render(tracker, {512});
    const BeatTrackerCore& core = tracker->core();
    EXPECT_EQ(core.featureHop, 93);
    EXPECT_EQ(core.featureCount, 5);
    const double c = core.meanAdaptCoeff;
    EXPECT_DOUBLE_EQ(core.ring[0], 1.0 - c);
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(core.ring[i], 0.0) << i;
    EXPECT_NEAR(core.meanODF, c * std::pow(1.0 - c, 4), 1e-15);
    EXPECT_EQ(core.sampleAccum, 512 - 5 * 93);
}

// The phase alignment once set the beat phase outright every eight features, so a beat it moved the phase
// past never fired (0.947 to 0.000: no beat) and one it moved back before fired twice: a plain impulse train
// lost 4 beats at 120 BPM, 3 (and doubled 2) at 100 and 5 at 137 while the tempo read right. Once the tracker
// has locked, every beat falls one period after the last, within a quarter of it.
TEST(BeatTrack, ImpulseTrainsGiveEveryBeatOnceAfterLocking) {
    for (const double bpm : {100.0, 120.0, 137.0}) {
        SCOPED_TRACE(bpm);
        auto tracker = trackerOf(make<QuenmoorSpectralTest::SignalSource>(clickTrain(bpm, 60)));
        const Channels values = perBlock(tracker, 60 * 48000 / 512);
        EXPECT_NEAR(values[3].back(), bpm, 1.0);
        expectEveryIntervalNearThePeriod(beatTimes(values), bpm, 10.0);
        // Between two beats after locking come two eighths and four sixteenths, the beat's own included.
        int eighths = 0;
        int sixteenths = 0;
        int beats = 0;
        for (size_t b = 10 * 48000 / 512; b < values[0].size(); ++b) {
            if (values[0][b] == 1.0) {
                if (beats > 0) {
                    EXPECT_EQ(eighths, 2) << "beat at block " << b;
                    EXPECT_EQ(sixteenths, 4) << "beat at block " << b;
                }
                ++beats;
                eighths = 0;
                sixteenths = 0;
            }
            eighths += values[1][b] == 1.0;
            sixteenths += values[2][b] == 1.0;
        }
    }
}

// A click with a faint noise floor through a chain's flux lost 6 beats and doubled 2 at 100 BPM, and lost 7
// at 120 (a gap of 1003 ms in place of 501 about every 4 s), where aubiotrack misses none.
TEST(BeatTrack, ClicksOverANoiseFloorThroughAChainsFluxGiveEveryBeatOnce) {
    for (const double bpm : {100.0, 120.0}) {
        SCOPED_TRACE(bpm);
        std::vector<double> signal = QuenmoorSpectralTest::noise(60 * 48000, 0.001);
        const auto clicks = clickTrain(bpm, 60);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] += 0.5 * clicks[i];
        auto chain = make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 2048, 512,
                                                std::nullopt, std::nullopt, std::vector<SpectralStage>{},
                                                nullptr, true, 1.0, 0.0);
        auto tracker = make<BeatTrack::Control>(chain, 60.0, 200.0, 120.0, 6.0);
        const Channels values = perBlock(tracker, 60 * 48000 / 512);
        EXPECT_NEAR(values[3].back(), bpm, 1.0);
        expectEveryIntervalNearThePeriod(beatTimes(values), bpm, 10.0);
    }
}

// A period that is not a whole number of features splits its autocorrelation peak between two lags, and the
// peak at twice the period won: 145 BPM locked at 144.5 and fell to 76-102 from 18 s, 149 dropped to 110.8
// and lost a beat, 163 never locked; a 137 BPM train read 84, 73 and 103 BPM over its first 6 s. From 5 s
// on, every interval lies within a quarter of the period and the tempo within 2 % of the train's.
TEST(BeatTrack, ImpulseTrainsHoldTheirTempoFromFiveSeconds) {
    std::vector<double> tempi = {100.0, 120.0, 137.0};
    for (double bpm = 141.0; bpm <= 163.0; bpm += 2.0)
        tempi.push_back(bpm);
    for (const double bpm : tempi) {
        SCOPED_TRACE(bpm);
        const Tracked tracked = track(impulseTracker(bpm), 30.0, 512);
        expectEveryIntervalNearThePeriod(tracked.beats, bpm, 5.0);
        double worst = 0.0;
        for (const auto& [time, tempo] : tracked.tempi)
            if (time >= 5.0) worst = std::max(worst, std::fabs(tempo / bpm - 1.0));
        EXPECT_LE(worst, 0.02);
    }
}

// A trigger rises on the sample of the predicted beat, whatever the block: the beats came at the start of
// the block holding their feature, up to a block late and later the smaller the block (+56 ms at blocks of
// 512 against +71 at 64 on a 137 BPM piece). The same train at blocks of 64 and 512 gives the same beats
// within a sample (0.021 ms), each within a feature (11.6 ms) of its impulse once locked.
TEST(BeatTrack, BeatsFallOnTheSameSamplesAtEveryBlockSize) {
    for (const double bpm : {120.0, 137.0}) {
        SCOPED_TRACE(bpm);
        const Tracked small = track(impulseTracker(bpm), 20.0, 64);
        const Tracked large = track(impulseTracker(bpm), 20.0, 512);
        ASSERT_EQ(small.beatSamples.size(), large.beatSamples.size());
        for (size_t i = 0; i < small.beatSamples.size(); ++i)
            EXPECT_LE(std::abs(small.beatSamples[i] - large.beatSamples[i]), 1) << "beat " << i;
        const double period = 60.0 / bpm;
        for (const double beat : large.beats) {
            if (beat < 5.0) continue;
            const double impulse = std::round(beat / period) * period;
            EXPECT_NEAR(beat, impulse, 0.0116) << "beat at " << beat << " s";
        }
    }
}

// Through a chain's flux too: the flux of a frame counts for the feature holding the sample the chain
// analysed it on, where it counted for the first feature ending in the block (beats 10 to 20 ms apart at
// blocks of 64 and 512): the same beats within a sample.
TEST(BeatTrack, BeatsThroughAChainsFluxFallOnTheSameSamplesAtEveryBlockSize) {
    std::vector<double> signal = QuenmoorSpectralTest::noise(20 * 48000, 0.001);
    const auto clicks = clickTrain(137.0, 20);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] += 0.5 * clicks[i];
    const auto trackerOfChain = [&] {
        auto chain = make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 2048, 512,
                                                std::nullopt, std::nullopt, std::vector<SpectralStage>{},
                                                nullptr, true, 1.0, 0.0);
        return make<BeatTrack::Control>(chain, 60.0, 200.0, 120.0, 6.0);
    };
    const Tracked small = track(trackerOfChain(), 20.0, 64);
    const Tracked large = track(trackerOfChain(), 20.0, 512);
    ASSERT_EQ(small.beatSamples.size(), large.beatSamples.size());
    ASSERT_GT(small.beatSamples.size(), 40u);
    for (size_t i = 0; i < small.beatSamples.size(); ++i)
        EXPECT_LE(std::abs(small.beatSamples[i] - large.beatSamples[i]), 1) << "beat " << i;
}

namespace {

std::shared_ptr<BeatTrack::Control> chainTracker(const std::vector<double>& signal,
                                                 double preferredBPM = 120) {
    auto chain =
        make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 2048, 512, std::nullopt,
                                   std::nullopt, std::vector<SpectralStage>{}, nullptr, true, 1.0, 0.0);
    return make<BeatTrack::Control>(chain, 60.0, 200.0, preferredBPM, 6.0);
}

/// The signed distance in seconds from a beat to the nearest point of a grid of `spacing` through `origin`.
double offsetFromGrid(double beat, double origin, double spacing) {
    const double steps = std::round((beat - origin) / spacing);
    return beat - (origin + steps * spacing);
}

/// The metrical level a tempo reads the piece at: 0.5, 1 or 2 times its tempo, or 0 for none of those.
double levelOf(double tempo, double bpm) {
    for (const double level : {0.5, 1.0, 2.0})
        if (std::fabs(tempo / (bpm * level) - 1.0) < 0.04) return level;
    return 0.0;
}

} // namespace

// A ballad at 66 BPM whose eighth notes on the beat are struck twice as hard as those between: the tempo and
// its double both fit. The tracker read 66 and 132 by turns, 62 jumps in 58 s (a far estimate was taken as
// soon as the next analysis, over a window sharing all but 8 of its features, agreed). It locks within a few
// seconds, and from the lock on it holds one level and its beats fall on that level's grid.
TEST(BeatTrack, AnAmbiguousBalladKeepsOneMetricalLevelAfterTheLock) {
    const auto piece = QuenmoorAnalysisTest::pianoBallad66();
    auto tracker = chainTracker(piece.samples);
    GeneratorHarness harness;
    double lockedAt = -1.0;
    std::vector<std::pair<double, double>> tempi;
    std::vector<double> beats;
    double previousBeat = 0.0;
    for (int64_t b = 0; b < 58 * 48000 / 512; ++b) {
        const auto out = harness.pull(tracker, 512);
        const double end = static_cast<double>((b + 1) * 512) / 48000.0;
        for (size_t i = 0; i < out[0].size(); ++i) {
            if (out[0][i] > 0 && previousBeat <= 0)
                beats.push_back(static_cast<double>(b * 512 + static_cast<int64_t>(i)) / 48000.0);
            previousBeat = out[0][i];
        }
        if (lockedAt < 0 && tracker->core().locked) lockedAt = end;
        if (lockedAt >= 0) tempi.emplace_back(end, out[3].back());
    }
    ASSERT_GE(lockedAt, 0.0) << "never locked";
    EXPECT_LT(lockedAt, 5.0);
    const double level = levelOf(tempi.front().second, piece.bpm);
    ASSERT_GT(level, 0.0) << "locked at " << tempi.front().second << " BPM";
    int jumps = 0;
    double previous = 0.0;
    for (const auto& [time, tempo] : tempi) {
        EXPECT_NEAR(tempo, piece.bpm * level, 0.04 * piece.bpm * level) << "at " << time << " s";
        if (previous > 0 && (tempo > 1.4 * previous || tempo < previous / 1.4)) ++jumps;
        previous = tempo;
    }
    EXPECT_EQ(jumps, 0);
    const double spacing = 60.0 / (piece.bpm * level);
    std::vector<double> offsets;
    for (const double beat : beats)
        if (beat >= lockedAt + 3.0) offsets.push_back(offsetFromGrid(beat, piece.beats.front(), spacing));
    ASSERT_GT(offsets.size(), 40u);
    for (const double offset : offsets)
        EXPECT_LT(std::fabs(offset), 0.25 * spacing);
}

// A trigger rises on the beat: the flux of a frame rises as an onset reaches its middle, half a frame
// (21 ms at 2048 points) after the onset, and beats fired 18 to 54 ms late on music. Once locked, the
// median beat lies within 15 ms of the piece's beat, at every block size.
TEST(BeatTrack, BeatsFireOnTheBeatOfMusic) {
    for (const auto& piece :
         {QuenmoorAnalysisTest::pianoBallad66(), QuenmoorAnalysisTest::houseGroove125()}) {
        SCOPED_TRACE(piece.bpm);
        for (const int64_t block : {64, 512}) {
            SCOPED_TRACE(block);
            const double seconds = static_cast<double>(piece.samples.size()) / 48000.0;
            const Tracked tracked = track(chainTracker(piece.samples), seconds, block);
            const double level = levelOf(tracked.tempi.back().second, piece.bpm);
            ASSERT_GT(level, 0.0) << tracked.tempi.back().second;
            const double spacing = 60.0 / (piece.bpm * level);
            std::vector<double> offsets;
            for (const double beat : tracked.beats)
                if (beat >= 10.0) offsets.push_back(offsetFromGrid(beat, piece.beats.front(), spacing));
            ASSERT_GT(offsets.size(), 20u);
            EXPECT_NEAR(median(offsets), 0.0, 0.015);
        }
    }
}
