/*
 * Checks typed waveshaping and distortion patches against the same graphs built in code, sample by
 * sample, and then the limits on their arguments. The buffer names in the programs resolve through
 * one shared table, whose curve entry is the same buffer that the lambdas pass to the constructor.
 * Failures come back as an optional error, so a limit test compares it with an expected error, or
 * expects it empty when the value is allowed.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/shaping/Distortions.hpp"
#include "QuenmoorSynth/generators/shaping/TriodeStage.hpp"
#include "QuenmoorSynth/generators/shaping/Waveshaper.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::render;

namespace {

std::shared_ptr<QuenmoorBuffer> softClip() {
    static const std::shared_ptr<QuenmoorBuffer> table = [] {
        // One channel of 513 values, filled with the soft clip curve before it is shared.
        auto buffer = std::make_shared<QuenmoorBuffer>(513, 1);
        buffer->fillWaveshaper(WaveshapeKind::softClip());
        return buffer;
    }();
    return table;
}

// Only the curve is usable as a shaping table. The two-channel buffer and the one-frame buffer are
// there to be refused.
const DSLBufferTable& resources() {
    static const DSLBufferTable table({{"curve", softClip()},
                                       {"stereo", std::make_shared<QuenmoorBuffer>(16, 2)},
                                       {"single", std::make_shared<QuenmoorBuffer>(1, 1)}});
    return table;
}

ValidGeneratorInput graphOf(const std::string& text) {
    return QuenmoorDSLTest::graphOf(text, resources());
}

std::optional<DSLBuildError> failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureOf(text, resources());
}

ValidGeneratorInput saw() {
    return make<LFSawtooth::Audio>(110.0, 0.0, 1.0, 0.0);
}

} // namespace

TEST(DSLShapingRows, RowsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // The short TriodeStage program must match drive 1, bias 0 and oversample 4. The Disintegrator
    // is compared sample for sample at probability 0; the other extreme, 1, is tested further
    // down.
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"Waveshaper(curve, LFSawtooth(110, mul: 2))",
         [] {
             return make<Waveshaper::Audio>(softClip(), make<LFSawtooth::Audio>(110.0, 0.0, 2.0, 0.0), 1.0,
                                            0.0);
         }},
        {"Waveshaper.Control(curve, LFSawtooth(110), mul: 0.5)",
         [] { return make<Waveshaper::Control>(softClip(), saw(), 0.5, 0.0); }},
        {"TriodeStage(LFSawtooth(110))", [] { return make<TriodeStage>(saw(), 1.0, 0.0, 4); }},
        {"TriodeStage(LFSawtooth(110), drive: 4, bias: 0.3, oversample: 2)",
         [] { return make<TriodeStage>(saw(), 4.0, 0.3, 2); }},
        {"CrossoverDistortion(LFSawtooth(110))",
         [] { return make<CrossoverDistortion::Audio>(saw(), 0.5, 0.0, 1.0, 0.0); }},
        {"CrossoverDistortion.Control(LFSawtooth(110), amp: 0.2, smooth: 0.5)",
         [] { return make<CrossoverDistortion::Control>(saw(), 0.2, 0.5, 1.0, 0.0); }},
        {"Disintegrator(LFSawtooth(110), probability: 0)",
         [] { return make<Disintegrator::Audio>(saw(), 0.0, 0.0, 1, 1.0, 0.0); }},
    };
    QuenmoorDSLTest::expectSameSamples(cases, resources(), 2);
}

TEST(DSLShapingRows, LimitsAreBuildErrorsNamingTheRowAndLabel) {
    // Factors 3 and 1 are refused, while 2 renders in the test above and 4 builds below.
    EXPECT_EQ(failureOf("TriodeStage(1, oversample: 3)"),
              DSLBuildError::numberOutOfRange("TriodeStage", "oversample"));
    EXPECT_EQ(failureOf("TriodeStage(1, oversample: 1)"),
              DSLBuildError::numberOutOfRange("TriodeStage", "oversample"));
    // A buffer with the wrong shape gives the same error as a missing buffer would by its name:
    // two channels here, a single frame in the next check.
    EXPECT_EQ(failureOf("Waveshaper(stereo, 0.5)"), DSLBuildError::expectedBuffer("Waveshaper", "table"));
    EXPECT_EQ(failureOf("Waveshaper.Control(single, 0.5)"),
              DSLBuildError::expectedBuffer("Waveshaper", "table"));
    EXPECT_FALSE(failureOf("TriodeStage(1, oversample: 4)"));
    // Disintegrator with probability 1 and multiplier -1 inverts every sample.
    const auto inverted = render(graphOf("Disintegrator(0.25, probability: 1, multiplier: -1)"));
    // 0.25 times -1 is exact in binary floating point, so plain equality is enough.
    for (double value : inverted[0])
        ASSERT_EQ(value, -0.25);
}
