// Every analysis generator renders on the audio thread without allocating or freeing, over segments that
// cut hops and features at every kind of place, with settings changed from the owner thread between blocks.

#include "QuenmoorSynth/generators/analysis/AdditiveSynthesizer.hpp"
#include "QuenmoorSynth/generators/analysis/BeatTrack.hpp"
#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"
#include "QuenmoorSynth/generators/analysis/Loudness.hpp"
#include "QuenmoorSynth/generators/analysis/OnsetDetector.hpp"
#include "QuenmoorSynth/generators/analysis/SpectralFeatures.hpp"

#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

// Builds one spectral chain with two onset detectors as stages, hangs the analysis generators on
// it, on its source or on a frame buffer, and pulls them all through one harness in two counted
// passes. Between the passes it changes detector and frame-buffer settings through the shared
// pointers it kept, so the second pass meets the new values in generators that are already
// running. Allocations and frees must total zero, and the output is checked for finite values only
// afterwards.
TEST(AnalysisRealTime, NothingIsAllocatedOrFreedWhileRendering) {
    auto signal = QuenmoorSpectralTest::noise(96000, 0.3);
    const auto tone = QuenmoorSpectralTest::sine(96000, 440.0);
    // Even stretches of 4800 samples are silent and odd ones carry noise plus tone: samples 0 to
    // 4799 are 0, 4800 to 9599 sound, and so on.
    for (size_t i = 0; i < signal.size(); ++i) // bursts of 0.1 s, so that onsets happen
        signal[i] = (i / 4800) % 2 == 1 ? signal[i] + tone[i] : 0.0;
    auto source = make<QuenmoorSpectralTest::SignalSource>(signal);
    auto flux = std::make_shared<OnsetDetector>(1024, 256, OnsetDetectionMethod::spectralFlux, 1.5, 11, 2);
    auto complex =
        std::make_shared<OnsetDetector>(1024, 256, OnsetDetectionMethod::complexDomain, 1.5, 11, 2);
    auto chain = make<SpectralChain::Audio>(
        source, 1024, 256, std::nullopt, std::nullopt,
        std::vector<SpectralStage>{SpectralStage::mono(flux), SpectralStage::mono(complex)}, nullptr, true,
        1.0, 0.0);
    auto frames = std::make_shared<SpectralFrameBuffer>(1024, 256, 8, 48000.0);
    SpectralBuffer frame(1024);
    // Bins 0, 7, 14 and so on get 0.01 and the rest 0; the same spectrum fills all eight frames.
    QuenmoorSpectralTest::fillFrame(
        frame, [](int64_t k) { return k % 7 == 0 ? 0.01 : 0.0; }, [](int64_t) { return 0.0; });
    for (int64_t f = 0; f < 8; ++f)
        frames->writeFrame(frame, f);
    // The second onset control is handed only its detector, which runs as a stage of the chain, so
    // the chain has to stay in this list.
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        chain,
        make<SpectralCentroid::Control>(chain, 48000.0, 1.0, 0.0),
        make<SpectralSpread::Control>(chain, 48000.0, 2.0, 0.0),
        make<SpectralRolloff::Control>(chain, 48000.0, 0.85, 1.0, 0.0),
        make<SpectralEntropy::Control>(chain, 1.0, 0.0),
        make<SpectralFlatness::Control>(chain, 1.0, 0.0),
        make<SpectralFlux::Control>(chain, 1.0, 0.5),
        make<OnsetDetector::Control>(flux, chain),
        make<OnsetDetector::Control>(complex),
        make<BeatTrack::Control>(chain, 60.0, 200.0, 120.0, 6.0),
        make<BeatTrack::Control>(BeatTrackODF::feature(source), 60.0, 200.0, 120.0, 1.0),
        make<Loudness::Control>(LoudnessModel::iso532b(LoudnessField::diffuse), chain, 48000.0, 90.0, 1.0,
                                0.0),
        make<Loudness::Control>(LoudnessModel::realtimeZwicker(0.25, 1.0), chain, 48000.0, 90.0, 1.0, 0.0),
        make<Loudness::Control>(LoudnessModel::barkEstimate(), chain, 48000.0, 90.0, 1.0, 0.0),
        make<AdditiveSynthesizer::Audio>(
            frames, make<QuenmoorSpectralTest::SignalSource>(std::vector<double>(4096, 0.5)), 0, 1.0, 0.0),
        make<FreqTracker>(source, 512, 128, 80.0, 2000.0, 1),
        make<FreqTracker>(source, 512, 128, 60.0, 3000.0, std::nullopt), // low-passed before it decimates
    };
    GeneratorHarness harness;
    const auto first = harness.allocationsWhilePulling(generators, QuenmoorSpectralTest::oddSegments);
    // These setters run between the two counted calls, so whatever they allocate themselves
    // belongs to neither count.
    flux->setThreshold(3.0);
    complex->setMinHopsBetweenOnsets(5);
    // Eight frames were written; the synthesizer now has to go on with three.
    frames->setFramesWritten(3);
    const auto second = harness.allocationsWhilePulling(generators, QuenmoorSpectralTest::oddSegments);
    EXPECT_EQ(first.allocations + second.allocations, 0);
    EXPECT_EQ(first.frees + second.frees, 0);
    // Without an onset the zero counts would say nothing about the code that reports one; a single
    // onset from either detector is enough.
    EXPECT_GT(flux->onsetSerial() + complex->onsetSerial(), 0u);
    for (const auto& generator : generators)
        for (const auto& channel : harness.render(generator, {512}))
            for (const double x : channel)
                ASSERT_TRUE(std::isfinite(x));
}
