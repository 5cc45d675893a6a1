#include "QuenmoorSynth/generators/analysis/OnsetDetector.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"

#include "AnalysisTestSupport.hpp"
#include "tests/generators/spectral/SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorSpectralTest::fillFrame;
using QuenmoorTest::GeneratorHarness;

namespace {

/// Feeds frames whose every interior bin has magnitude levels[i] (phase 0) to the detector, one per hop.
std::vector<uint64_t> serialsAfter(OnsetDetector& detector, const std::vector<double>& levels,
                                   std::vector<double>* odf = nullptr) {
    GeneratorHarness harness;
    SpectralBuffer frame(64);
    std::vector<uint64_t> serials;
    for (const double level : levels) {
        fillFrame(
            frame, [&](int64_t) { return level; }, [](int64_t) { return 0.0; });
        detector.process(frame, harness.engine());
        serials.push_back(detector.onsetSerial());
        if (odf != nullptr) odf->push_back(detector.lastODF());
    }
    return serials;
}

std::shared_ptr<SpectralChain::Audio> analysingChain(ValidGeneratorInput input, int64_t n, int64_t hop,
                                                     std::vector<SpectralStage> stages) {
    return make<SpectralChain::Audio>(std::move(input), n, hop, std::nullopt, std::nullopt, std::move(stages),
                                      nullptr, true, 1.0, 0.0);
}

/// A stage placed before a detector: logs each frame as N/2 + 1 magnitudes (DC and Nyquist as 0, as the
/// detector ignores them) and N/2 + 1 phases, and the detector's value of the previous hop.
class FrameLog final : public SpectralProcessor {
public:
    explicit FrameLog(const OnsetDetector* detector)
        : detector_(detector) {}
    void process(SpectralBuffer& frame, SynthesisEngine&) override {
        if (seen_++ > 0) takeLastODF();
        const int64_t half = frame.halfSize();
        for (int64_t k = 0; k <= half; ++k)
            values.push_back(k == 0 || k == half ? 0.0f : frame.magnitudeBin(k));
        for (int64_t k = 0; k <= half; ++k)
            values.push_back(k == 0 || k == half ? 0.0f : frame.phaseBin(k));
    }
    void takeLastODF() { odf.push_back(detector_->lastODF()); }

    std::vector<float> values;
    std::vector<double> odf;

private:
    const OnsetDetector* detector_;
    int64_t seen_ = 0;
};

} // namespace

TEST(OnsetDetector, WarmUpMedianAndTheSilenceFloor) {
    // M = 5: the first 5 hops only fill the ring, whatever they hold; on silence the median is 0 and any
    // value above 1e-6 × threshold is an onset.
    OnsetDetector detector(64, 32, OnsetDetectionMethod::spectralFlux, 1.5, 5, 0);
    std::vector<double> odf;
    const auto serials = serialsAfter(detector, {0, 1, 0, 2, 0, 0, 3, 0}, &odf);
    EXPECT_EQ(serials, (std::vector<uint64_t>{0, 0, 0, 0, 0, 0, 1, 1}));
    // A rise gives sqrt(31 × rise²); a fall gives 0.
    EXPECT_EQ(odf[0], 0.0);
    EXPECT_NEAR(odf[1], std::sqrt(31.0), 1e-5);
    EXPECT_EQ(odf[2], 0.0);
    EXPECT_NEAR(odf[6], 3.0 * std::sqrt(31.0), 1e-5);
    EXPECT_EQ(detector.lastMedian(), 0.0);
}

TEST(OnsetDetector, MedianThresholdAndMinimumSpacing) {
    // Steady flux of 1 per bin (levels rising by 1 each hop) makes a median of sqrt(31); jumps of 3 per bin
    // exceed twice that.
    std::vector<double> levels;
    double level = 0;
    const std::vector<double> steps = {0, 1, 1, 1, 1, 1, 1, 3, 3, 1, 3, 1, 1, 1, 3};
    for (const double step : steps)
        levels.push_back(level += step);
    OnsetDetector spaced(64, 32, OnsetDetectionMethod::spectralFlux, 2.0, 5, 3);
    const auto serials = serialsAfter(spaced, levels);
    EXPECT_NEAR(spaced.lastMedian(), std::sqrt(31.0), 1e-5);
    // Candidates at hops 7, 8 and 14 (at hop 10 the ring's median has risen to the jumps): 7 counts (the
    // first is never blocked), 8 falls within 3 hops of it, 14 counts.
    EXPECT_EQ(serials[6], 0u);
    EXPECT_EQ(serials[7], 1u);
    EXPECT_EQ(serials[10], 1u);
    EXPECT_EQ(serials[14], 2u);
    OnsetDetector unspaced(64, 32, OnsetDetectionMethod::spectralFlux, 2.0, 5, 0);
    EXPECT_EQ(serialsAfter(unspaced, levels).back(), 3u);
    unspaced.setMinHopsBetweenOnsets(-2);
    EXPECT_EQ(unspaced.minHopsBetweenOnsets(), 0);
    unspaced.setThreshold(0.1);
    EXPECT_NEAR(unspaced.threshold(), 0.1, 1e-8);
}

TEST(OnsetDetector, ComplexDomainStartsAtTheFourthFrameAndFramesOfAnotherSizeAreNotExamined) {
    OnsetDetector detector(64, 32, OnsetDetectionMethod::complexDomain, 1.0, 2, 0);
    GeneratorHarness harness;
    SpectralBuffer frame(64);
    std::vector<double> odf;
    // Bin k turns by 0.1 k per hop at magnitude 1: perfectly predicted from the fourth frame on, until the
    // magnitude doubles.
    for (int hop = 0; hop < 6; ++hop) {
        fillFrame(
            frame, [&](int64_t) { return hop == 5 ? 2.0 : 1.0; },
            [&](int64_t k) { return std::remainder(0.1 * static_cast<double>(k * hop), 2 * M_PI); });
        detector.process(frame, harness.engine());
        odf.push_back(detector.lastODF());
    }
    EXPECT_EQ(odf[0], 0.0);
    EXPECT_EQ(odf[1], 0.0);
    EXPECT_EQ(odf[2], 0.0);
    EXPECT_LT(odf[3], 1e-3);
    EXPECT_NEAR(odf[5], 31.0, 1e-3);
    SpectralBuffer larger(128);
    fillFrame(
        larger, [](int64_t) { return 100.0; }, [](int64_t) { return 1.0; });
    detector.process(larger, harness.engine());
    EXPECT_EQ(detector.lastODF(), odf[5]);
}

TEST(OnsetDetector, RefusesValuesItCannotUse) {
    const auto refused = [](int64_t n, int64_t hop, double threshold, int64_t median, int64_t minHops) {
        try {
            OnsetDetector(n, hop, OnsetDetectionMethod::spectralFlux, threshold, median, minHops);
        } catch (const SpectralError& error) {
            return error.kind() == SpectralError::Kind::parameter;
        }
        return false;
    };
    EXPECT_TRUE(refused(1024, 512, 2, 1, 0));
    EXPECT_TRUE(refused(1024, 512, 2, 65, 0));
    EXPECT_TRUE(refused(1024, 512, 0, 11, 0));
    EXPECT_TRUE(refused(1024, 512, NAN, 11, 0));
    EXPECT_TRUE(refused(1024, 1024, 2, 11, 0));
    EXPECT_TRUE(refused(1000, 500, 2, 11, 0));
    EXPECT_TRUE(refused(1024, 512, 2, 11, -1));
    EXPECT_FALSE(refused(1024, 512, 2, 64, 0));
    // The control's chain must hold this very detector as a mono stage.
    auto detector = std::make_shared<OnsetDetector>(64, 32, OnsetDetectionMethod::spectralFlux, 2.0, 5, 0);
    auto other = std::make_shared<OnsetDetector>(64, 32, OnsetDetectionMethod::spectralFlux, 2.0, 5, 0);
    auto chain = analysingChain(0.0, 64, 32, {SpectralStage::mono(other)});
    EXPECT_THROW(make<OnsetDetector::Control>(detector, chain), SpectralError);
    EXPECT_NO_THROW(make<OnsetDetector::Control>(other, chain));
}

TEST(OnsetDetector, OnePulseAtTheStartOfEverySegmentWithOnsets) {
    // Two clicks in every other segment of 512 from the fifth on, in silence: each click makes onsets (the
    // median of silence is 0), several fall in one segment, which still pulses once, at its first sample.
    std::vector<double> clicks(8192, 0.0);
    for (size_t segment = 4; segment < 16; segment += 2) {
        clicks[segment * 512 + 100] = 1.0;
        clicks[segment * 512 + 300] = 1.0;
    }
    auto detector = std::make_shared<OnsetDetector>(64, 32, OnsetDetectionMethod::spectralFlux, 1.5, 4, 0);
    auto chain = analysingChain(make<QuenmoorSpectralTest::SignalSource>(clicks), 64, 32,
                                {SpectralStage::mono(detector)});
    auto pulses = make<OnsetDetector::Control>(detector, chain);
    GeneratorHarness harness;
    const auto out = harness.renderChannel(pulses, std::vector<int64_t>(16, 512));
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], (i % 1024 == 0 && i >= 2048) ? 1.0 : 0.0) << i;
    EXPECT_EQ(detector->onsetSerial(), 12u); // one onset per click, two per pulse
}

// The complex-domain function equals aubio's "complex" descriptor fed the same frames, from the fourth hop
// on (aubio has no warm-up and sums DC and Nyquist too, which are zeroed here); aubio's law-of-cosines form
// loses precision on small values, so only values of at least 1 % of the largest are compared.
TEST(OnsetDetectorPeers, ComplexDomainMatchesAubioSpecdesc) {
    if (!QuenmoorAnalysisTest::haveDebianPythonModules("aubio, numpy"))
        GTEST_SKIP() << "python3-aubio or python3-numpy is not installed";
    constexpr int64_t n = 1024;
    constexpr int64_t hop = 512;
    auto signal = QuenmoorSpectralTest::noise(48000, 0.05);
    for (size_t i = 0; i < signal.size(); ++i)
        if ((i / 4800) % 2 == 1)
            signal[i] += 0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
    auto detector = std::make_shared<OnsetDetector>(n, hop, OnsetDetectionMethod::complexDomain, 2.0, 11, 0);
    auto frames = std::make_shared<FrameLog>(detector.get());
    auto chain = analysingChain(make<QuenmoorSpectralTest::SignalSource>(signal), n, hop,
                                {SpectralStage::mono(frames), SpectralStage::mono(detector)});
    GeneratorHarness harness;
    harness.render(chain, std::vector<int64_t>(90, 512));
    frames->takeLastODF(); // the detector's value of the last hop, after it ran
    QuenmoorTest::TemporaryFolder folder;
    const auto path = folder / "frames.f32";
    std::vector<unsigned char> bytes(frames->values.size() * sizeof(float));
    std::memcpy(bytes.data(), frames->values.data(), bytes.size());
    QuenmoorTest::writeFileBytes(path, bytes);
    const std::string script = "import sys, numpy, aubio\n"
                               "n = 1024\n"
                               "data = numpy.fromfile(sys.argv[1], dtype=numpy.float32).reshape(-1, n + 2)\n"
                               "d = aubio.specdesc('complex', n)\n"
                               "for row in data:\n"
                               "    c = aubio.cvec(n)\n"
                               "    c.norm = row[:n // 2 + 1].copy()\n"
                               "    c.phas = row[n // 2 + 1:].copy()\n"
                               "    print(repr(float(d(c)[0])))\n";
    const auto result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script, path.string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<double> theirs;
    std::istringstream lines(result.output);
    for (double value = 0; lines >> value;)
        theirs.push_back(value);
    ASSERT_EQ(theirs.size(), frames->odf.size());
    ASSERT_GT(theirs.size(), 80u);
    double largest = 0.0;
    for (const double value : frames->odf)
        largest = std::max(largest, value);
    int compared = 0;
    for (size_t hop = 3; hop < theirs.size(); ++hop) {
        if (frames->odf[hop] < 0.01 * largest) continue;
        EXPECT_NEAR(theirs[hop], frames->odf[hop], 1e-4 * frames->odf[hop]) << "hop " << hop;
        ++compared;
    }
    EXPECT_GT(compared, 40);
}
