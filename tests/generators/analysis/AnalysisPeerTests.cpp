// The onset detector and the beat tracker on a plucked-note train at 120 BPM made by sox, against its note
// starts and against aubioonset; the spectral features against aubio's descriptors and scipy on the same
// frames.

#include "QuenmoorSynth/generators/analysis/BeatTrack.hpp"
#include "QuenmoorSynth/generators/analysis/OnsetDetector.hpp"
#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"

#include "AnalysisTestSupport.hpp"
#include "SynthesisedPieces.hpp"
#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorAnalysisTest::median;
using QuenmoorTest::GeneratorHarness;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

std::shared_ptr<SpectralChain::Audio> analysingChain(const std::vector<double>& signal,
                                                     std::vector<SpectralStage> stages = {}) {
    return make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 1024, 512,
                                      std::nullopt, std::nullopt, std::move(stages), nullptr, true, 1.0, 0.0);
}

/// Times in seconds of the samples holding 1.
std::vector<double> pulseTimes(const std::vector<double>& pulses) {
    std::vector<double> times;
    for (size_t i = 0; i < pulses.size(); ++i)
        if (pulses[i] == 1.0) times.push_back(static_cast<double>(i) / 48000.0);
    return times;
}

double nearestDistance(const std::vector<double>& times, double t) {
    double best = 1e9;
    for (const double other : times)
        best = std::min(best, std::fabs(other - t));
    return best;
}

/// A beat tracker at the defaults following the flux of a chain of 2048-point frames (hop 512) over a signal
/// (see BeatTrack.hpp).
std::shared_ptr<BeatTrack::Control> fluxTracker(const std::vector<double>& signal) {
    auto chain =
        make<SpectralChain::Audio>(make<QuenmoorSpectralTest::SignalSource>(signal), 2048, 512, std::nullopt,
                                   std::nullopt, std::vector<SpectralStage>{}, nullptr, true, 1.0, 0.0);
    return make<BeatTrack::Control>(chain, 60.0, 200.0, 120.0, 6.0);
}

/// Seconds of the samples on which the beat channel of a fluxTracker rises over `seconds` of the signal, in
/// blocks of 512.
std::vector<double> beatsThroughAChainsFlux(const std::vector<double>& signal, int64_t seconds) {
    auto tracker = fluxTracker(signal);
    GeneratorHarness harness;
    std::vector<double> beats;
    for (int64_t b = 0; b < seconds * 48000 / 512; ++b) {
        const auto block = harness.pull(tracker, 512);
        for (size_t i = 0; i < block[0].size(); ++i)
            if (block[0][i] == 1.0 && (i > 0 ? block[0][i - 1] : 0.0) == 0.0)
                beats.push_back(static_cast<double>(b * 512 + static_cast<int64_t>(i)) / 48000.0);
    }
    return beats;
}

/// The beats `aubio beat` finds in a signal written to `file`, in seconds; none when it fails.
std::vector<double> aubiosBeats(const std::vector<double>& signal, const std::filesystem::path& file) {
    QuenmoorAnalysisTest::writeWav(signal, file);
    const auto result = runTool({"aubio", "beat", file.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<double> beats;
    std::istringstream lines(result.output);
    for (double t = 0; lines >> t;)
        beats.push_back(t);
    return beats;
}

} // namespace

TEST(AnalysisPeers, OnsetsOfAPluckedTrainFallOnItsNotesAndOnAubioonsetsOnsets) {
    if (!QuenmoorAnalysisTest::havePrograms({"sox", "aubioonset"}))
        GTEST_SKIP() << "sox or aubioonset is not installed";
    TemporaryFolder folder;
    const auto plucks = QuenmoorAnalysisTest::plucks120(folder);
    ASSERT_EQ(plucks.size(), 960000u);
    const auto result = runTool({"aubioonset", "-i", (folder / "plucks120.wav").string(), "-O", "complex",
                                 "-B", "1024", "-H", "512"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<double> theirs;
    std::istringstream lines(result.output);
    for (double t = 0; lines >> t;)
        theirs.push_back(t);
    ASSERT_GE(theirs.size(), 39u);
    for (const auto method : {OnsetDetectionMethod::spectralFlux, OnsetDetectionMethod::complexDomain}) {
        SCOPED_TRACE(static_cast<int>(method));
        auto detector = std::make_shared<OnsetDetector>(1024, 512, method, 2.0, 11, 8);
        auto pulses =
            make<OnsetDetector::Control>(detector, analysingChain(plucks, {SpectralStage::mono(detector)}));
        const auto out = GeneratorHarness().renderChannel(pulses, std::vector<int64_t>(1875, 512));
        const auto times = pulseTimes(out);
        // The note at 0 falls into the warm-up; every later note start has one pulse within 25 ms.
        ASSERT_EQ(times.size(), 39u);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(times[i], 0.5 * static_cast<double>(i + 1), 0.025) << i;
            EXPECT_LE(nearestDistance(theirs, times[i]), 0.030) << times[i];
        }
    }
}

TEST(AnalysisPeers, BeatTrackerFollowsAPluckedTrainThroughAChainsFlux) {
    if (!QuenmoorAnalysisTest::havePrograms({"sox"})) GTEST_SKIP() << "sox is not installed";
    TemporaryFolder folder;
    const auto plucks = QuenmoorAnalysisTest::plucks120(folder);
    auto tracker = fluxTracker(plucks);
    GeneratorHarness harness;
    std::vector<double> beats;
    for (int64_t b = 0; b < 1875; ++b) {
        const auto block = harness.pull(tracker, 512);
        const double t = static_cast<double>(b) * 512.0 / 48000.0;
        if (t >= 10.0) {
            ASSERT_NEAR(block[3].back(), 120.0, 0.5) << t;
        }
        if (block[0].back() == 1.0) beats.push_back(t);
    }
    std::vector<double> intervals;
    for (size_t i = 1; i < beats.size(); ++i)
        intervals.push_back(beats[i] - beats[i - 1]);
    EXPECT_NEAR(median(intervals), 0.5, 0.01);
}

// Clicks of 5 ms of decaying noise over a faint floor at 137, 145 and 163 BPM, through a chain's flux of
// 2048-point frames, against aubio's beat tracker on the same file (impulse trains through the feature
// input fell to half tempo at 145 BPM after 18 s and never locked at 163). The tracker locks before aubio
// does (aubio's first beat comes at about 3 s), and from 5 s on both give every beat, each interval within a
// quarter of a period, ours the nearer to the click train's tempo.
TEST(AnalysisPeers, BeatTrackerHoldsClickTrainsThatAubioFollows) {
    if (!QuenmoorAnalysisTest::havePrograms({"aubio"})) GTEST_SKIP() << "aubio is not installed";
    TemporaryFolder folder;
    for (const double bpm : {137.0, 145.0, 163.0}) {
        SCOPED_TRACE(bpm);
        const double period = 60.0 / bpm;
        std::vector<double> signal = QuenmoorSpectralTest::noise(30 * 48000, 0.001);
        const auto burst = QuenmoorSpectralTest::noise(240, 0.5, 7);
        for (double at = 0; at + 240 < static_cast<double>(signal.size()); at += period * 48000.0)
            for (size_t i = 0; i < burst.size(); ++i)
                signal[static_cast<size_t>(at) + i] += burst[i] * std::exp(-static_cast<double>(i) / 40.0);
        const std::vector<double> theirs = aubiosBeats(signal, folder / "clicks.wav");

        const std::vector<double> ours = beatsThroughAChainsFlux(signal, 30);
        ASSERT_FALSE(theirs.empty());
        ASSERT_FALSE(ours.empty());
        EXPECT_LT(ours.front(), theirs.front());
        const auto intervalsFrom = [](const std::vector<double>& beats) {
            std::vector<double> intervals;
            for (size_t i = 1; i < beats.size(); ++i)
                if (beats[i - 1] >= 5.0) intervals.push_back(beats[i] - beats[i - 1]);
            return intervals;
        };
        for (const auto* beats : {&ours, &theirs}) {
            const auto intervals = intervalsFrom(*beats);
            ASSERT_GT(intervals.size(), 50u);
            for (const double interval : intervals)
                EXPECT_NEAR(interval, period, 0.25 * period) << (beats == &ours ? "ours" : "aubio's");
        }
        EXPECT_LE(std::fabs(median(intervalsFrom(ours)) - period),
                  std::fabs(median(intervalsFrom(theirs)) - period) + 0.001);
    }
}

// The ambiguous ballad at 66 BPM (eighths on the beat struck twice as hard as those between), against aubio's
// beat tracker on the same file: both follow one metrical level of the piece (its beat or its eighth), and
// from 10 s on our beats sit on that level's grid at least as closely as aubio's, within 15 ms at the median
// (they fired half a frame late, 18 ms and more).
TEST(AnalysisPeers, BeatTrackerSitsOnTheBeatOfABalladAsCloseAsAubio) {
    if (!QuenmoorAnalysisTest::havePrograms({"aubio"})) GTEST_SKIP() << "aubio is not installed";
    TemporaryFolder folder;
    const auto piece = QuenmoorAnalysisTest::pianoBallad66();
    const std::vector<double> theirs = aubiosBeats(piece.samples, folder / "ballad.wav");

    const std::vector<double> ours = beatsThroughAChainsFlux(piece.samples, 58);
    // Each tracker's level from its median interval after 10 s, and its beats' signed offsets from that
    // level's grid through the piece's first beat.
    const auto medianOffset = [&](const std::vector<double>& beats, const char* whose) {
        std::vector<double> intervals;
        for (size_t i = 1; i < beats.size(); ++i)
            if (beats[i - 1] >= 10.0) intervals.push_back(beats[i] - beats[i - 1]);
        const double beat = 60.0 / piece.bpm;
        const double spacing = std::fabs(median(intervals) - beat) < 0.1 * beat ? beat : beat / 2;
        EXPECT_NEAR(median(intervals), spacing, 0.04 * spacing) << whose;
        std::vector<double> offsets;
        for (const double t : beats) {
            if (t < 10.0) continue;
            const double steps = std::round((t - piece.beats.front()) / spacing);
            offsets.push_back(t - piece.beats.front() - steps * spacing);
        }
        EXPECT_GT(offsets.size(), 40u) << whose;
        return median(offsets);
    };
    const double aubios = medianOffset(theirs, "aubio's");
    const double ourOffset = medianOffset(ours, "ours");
    EXPECT_LT(std::fabs(aubios), 0.05);
    EXPECT_LT(std::fabs(ourOffset), 0.015);
    EXPECT_LE(std::fabs(ourOffset), std::fabs(aubios) + 0.002);
}

// Centroid, spread and roll-off against aubio's descriptors (which work in bins: the spread as a variance,
// the roll-off at 95 % and one bin past it in this aubio), entropy and flatness against scipy, on the frames
// of a chain over noise and sines.
TEST(AnalysisPeers, FeaturesMatchAubioAndScipyOnTheSameFrames) {
    if (!QuenmoorAnalysisTest::haveDebianPythonModules("aubio, numpy, scipy.stats"))
        GTEST_SKIP() << "python3-aubio, python3-numpy or python3-scipy is not installed";
    std::vector<double> signal = QuenmoorSpectralTest::noise(24000, 0.2);
    const auto tone = QuenmoorSpectralTest::sine(24000, 1500.0);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] += (i / 4000) % 2 == 0 ? tone[i] : 0.0;
    auto chain = analysingChain(signal);
    const auto& frame = chain->spectralBufferPointer();
    std::vector<std::shared_ptr<GeneratorBase>> features = {
        make<SpectralCentroid::Control>(chain, 48000.0, 1.0, 0.0),
        make<SpectralSpread::Control>(chain, 48000.0, 1.0, 0.0),
        make<SpectralRolloff::Control>(chain, 48000.0, 0.95, 1.0, 0.0),
        make<SpectralEntropy::Control>(chain, 1.0, 0.0), make<SpectralFlatness::Control>(chain, 1.0, 0.0)};
    GeneratorHarness harness;
    std::vector<float> magnitudes;
    std::vector<std::vector<double>> ours(features.size());
    for (int block = 0; block < 46; ++block) {
        const SynthGraph graph = harness.beginSegment(512);
        for (size_t f = 0; f < features.size(); ++f)
            ours[f].push_back(features[f]->calculatedSamples(graph, 512).channel(0)[511]);
        for (int64_t k = 0; k <= 512; ++k)
            magnitudes.push_back(frameBinMagnitude(*frame, k));
    }
    TemporaryFolder folder;
    std::vector<unsigned char> bytes(magnitudes.size() * sizeof(float));
    std::memcpy(bytes.data(), magnitudes.data(), bytes.size());
    QuenmoorTest::writeFileBytes(folder / "mags.f32", bytes);
    const std::string script =
        "import sys, numpy, aubio, scipy.stats\n"
        "n, sr = 1024, 48000.0\n"
        "rows = numpy.fromfile(sys.argv[1], dtype=numpy.float32).reshape(-1, n // 2 + 1)\n"
        "descs = [aubio.specdesc(name, n) for name in ('centroid', 'spread', 'rolloff')]\n"
        "for m in rows:\n"
        "    c = aubio.cvec(n)\n"
        "    c.norm = m.copy()\n"
        "    cen, spr, rol = (float(d(c)[0]) for d in descs)\n"
        "    md = m.astype(numpy.float64)\n"
        "    ent = scipy.stats.entropy(md / md.sum(), base=2) / numpy.log2(len(md))\n"
        "    flat = scipy.stats.gmean(md) / md.mean()\n"
        "    print(repr(cen * sr / n), repr(numpy.sqrt(spr) * sr / n), repr((rol - 1) * sr / n), repr(ent), "
        "repr(flat))\n";
    const auto result = runTool({"/usr/bin/python3", "-c", script, (folder / "mags.f32").string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    for (size_t row = 0; row < 46; ++row) {
        std::vector<double> theirs(5);
        for (double& value : theirs)
            ASSERT_TRUE(lines >> value) << result.output;
        if (row == 0) continue; // the first segment's frame is still all zeros
        SCOPED_TRACE(row);
        EXPECT_NEAR(ours[0][row], theirs[0], 1e-6 * theirs[0]); // aubio sums in single precision
        EXPECT_NEAR(ours[1][row], theirs[1], 1e-6 * theirs[1]);
        EXPECT_NEAR(ours[2][row], theirs[2], 1e-9);
        EXPECT_NEAR(ours[3][row], theirs[3], 1e-6);
        EXPECT_NEAR(ours[4][row], theirs[4], 1e-6);
    }
}
