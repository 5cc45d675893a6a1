/*
 * Holds graph text and C++ construction side by side for filters that resonate, split or follow a
 * signal, several of which put out more than one channel. The renders are compared through the
 * shared helper, and errors are read back as objects so that kind, row and label can be tested
 * separately. Moving inputs come from slow sawtooths defined inside each test, because the ranges
 * they must cover differ.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/filters/EnvelopeFilter.hpp"
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"
#include "QuenmoorSynth/generators/filters/Resonators.hpp"
#include "QuenmoorSynth/generators/filters/Sections.hpp"
#include "QuenmoorSynth/generators/filters/StateVariableFilter.hpp"
#include "QuenmoorSynth/generators/filters/ToneStack.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/spatial/Panners.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::expectSameSamples;
using QuenmoorDSLTest::failureOf;

namespace {

// The source of the comparison cases, written OscSawtooth(220) in the texts. Each call makes
// another oscillator starting at phase 0, so both renders begin alike.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

} // namespace

TEST(DSLResonatorRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Hilbert turns one input channel into two, hence the 2 closing each case. The first pins mul
    // 1 and add 0 as defaults.
    expectSameSamples({
        {"Hilbert(OscSawtooth(220))", [] { return make<Hilbert::Audio>(saw(), 1.0, 0.0); }, 2},
        {"Hilbert(OscSawtooth(220), mul: 0.5, add: 0.1)",
         [] { return make<Hilbert::Audio>(saw(), 0.5, 0.1); }, 2},
    });
}

TEST(DSLResonatorRows, UnusableArgumentsAreBuildErrorsNamingRowAndLabel) {
    // Pan2 has two output channels, and Hilbert takes one. C++ users might expect the filter to be
    // copied per channel; the graph text refuses instead.
    const auto multichannel = failureOf("Hilbert(Pan2(OscSawtooth(220)))");
    // The result is an optional, so it must hold an error before the arrows below read from it.
    ASSERT_TRUE(multichannel);
    EXPECT_EQ(multichannel->kind(), DSLBuildError::Kind::wrongChannelCount);
    EXPECT_EQ(multichannel->builtin(), "Hilbert");
    EXPECT_EQ(multichannel->label(), "input");
    // Checks the full sentence because it carries the advice on how to get back to one channel,
    // which kind and label do not.
    EXPECT_EQ(
        multichannel->description(),
        "'Hilbert' parameter 'input' has 2 channels; 'Hilbert' takes 1, and the graph language does not "
        "expand channels: pick one with ChannelSelect or mix them with SumChannels");

    const auto missing = failureOf("Hilbert()");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), DSLBuildError::Kind::missingArgument);
    // The row exists but has no control-rate form, which is reported apart from a missing or wrong
    // argument; the argument 1 itself would be fine.
    const auto control = failureOf("Hilbert.Control(1)");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->kind(), DSLBuildError::Kind::rateUnavailable);
}

TEST(DSLResonatorRows, SectionsAndResonatorsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Swings around 700 by 100 either way, so from 600 to 800 twice a second, and is used as a
    // moving frequency.
    const auto wobble = [] { return ValidGeneratorInput(make<OscSawtooth::Audio>(2.0, 0.0, 100.0, 700.0)); };
    // The section filters, ResonatingFilter, RingingFilter and ToneStack have no Audio or Control
    // member type in C++, so their lambdas name the class directly. SVF puts out four channels at
    // both rates, and without a q it must use svfButterworthQ. In SVF.Control and Formlet.Control
    // an audio-rate source feeds a control-rate filter, and both sides have to read it in the same
    // way.
    expectSameSamples({
        {"FirstOrderSection(OscSawtooth(220), 0.5, 0.5, 0.9)",
         [] { return make<FirstOrderSection>(saw(), 0.5, 0.5, 0.9, 1.0, 0.0); }, 1},
        {"SecondOrderSection(OscSawtooth(220), 0.02, 0.04, 0.02, -1.6, 0.68, mul: 2)",
         [] { return make<SecondOrderSection>(saw(), 0.02, 0.04, 0.02, -1.6, 0.68, 2.0, 0.0); }, 1},
        {"ResonatingFilter(OscSawtooth(220), OscSawtooth(2, mul: 100, add: 700), 0.2)",
         [wobble] { return make<ResonatingFilter>(saw(), wobble(), 0.2, 1.0, 0.0); }, 1},
        {"RingingFilter(OscSawtooth(220), 1000, 40, add: 0.5)",
         [] { return make<RingingFilter>(saw(), 1000.0, 40.0, 1.0, 0.5); }, 1},
        {"Formlet(OscSawtooth(220), 800, 0.001, 0.02)",
         [] { return make<Formlet::Audio>(saw(), 800.0, 0.001, 0.02, 1.0, 0.0); }, 1},
        {"SVF(OscSawtooth(220), 1000)",
         [] { return make<SVF::Audio>(saw(), 1000.0, svfButterworthQ, 1.0, 0.0); }, 4},
        {"SVF(OscSawtooth(220), OscSawtooth(2, mul: 100, add: 700), q: 4, mul: 0.5)",
         [wobble] { return make<SVF::Audio>(saw(), wobble(), 4.0, 0.5, 0.0); }, 4},
        {"SVF.Control(OscSawtooth(220), 1000, 0.3)",
         [] { return make<SVF::Control>(saw(), 1000.0, 0.3, 1.0, 0.0); }, 4},
        {"MoogLadder(OscSawtooth(220), 1200)",
         [] { return make<MoogLadder::Audio>(saw(), 1200.0, 0.0, 1.0, 0.0); }, 1},
        {"MoogLadder(OscSawtooth(220), OscSawtooth(2, mul: 100, add: 700), resonance: 0.9, mul: 0.5)",
         [wobble] { return make<MoogLadder::Audio>(saw(), wobble(), 0.9, 0.5, 0.0); }, 1},
        {"ToneStack(OscSawtooth(220))",
         [] { return make<ToneStack>(saw(), 0.5, 0.5, 0.5, ToneStackModel::fender); }, 1},
        {"ToneStack(OscSawtooth(220), treble: 0.9, bass: OscSawtooth(2, mul: 0.5, add: 0.5))",
         [] {
             // The text names treble before bass, but the constructor takes bass first and treble
             // third, so the labels must be sorted into place. The value between them stays at
             // 0.5, and the model, which the text does not give, is the row's default. The moving
             // bass runs from 0 to 1.
             return make<ToneStack>(saw(), ValidGeneratorInput(make<OscSawtooth::Audio>(2.0, 0.0, 0.5, 0.5)),
                                    0.5, 0.9, ToneStackModel::fender);
         },
         1},
        {"Formlet.Control(OscSawtooth(220), 3, 0.1, 0.5)",
         [] { return make<Formlet::Control>(saw(), 3.0, 0.1, 0.5, 1.0, 0.0); }, 1},
    });
}

TEST(DSLResonatorRows, EnvelopeFilterRendersTheSamplesOfTheSameGraphBuiltInCode) {
    // Runs from 0 to 1, three times a second, unlike the frequency sweep of the test before.
    const auto wobble = [] { return ValidGeneratorInput(make<OscSawtooth::Audio>(3.0, 0.0, 0.5, 0.5)); };
    expectSameSamples({
        {"MuTronIII(OscSawtooth(220))",
         [] {
             // Mode and sweep direction stand right after the input in C++ but are absent from the
             // text. The row sets them to bandpass and up, and the numbers from 1.0 on are its
             // other defaults.
             return make<MuTronIII::Audio>(saw(), MuTronIIIMode::bandpass, MuTronIIISweep::up, 1.0, 4.0, 80.0,
                                           3200.0, 0.005, 0.15, 1.0, 0.0);
         },
         1},
        {"MuTronIII(OscSawtooth(220), OscSawtooth(3, mul: 0.5, add: 0.5), peak: 8, freqHi: 5000, mul: 0.5)",
         [wobble] {
             // The second argument of the text lands after mode and sweep in the constructor, at
             // the slot whose default is 1.0. Of the four numbers behind it, peak and freqHi are
             // replaced and the 80.0 between them is kept.
             return make<MuTronIII::Audio>(saw(), MuTronIIIMode::bandpass, MuTronIIISweep::up, wobble(), 8.0,
                                           80.0, 5000.0, 0.005, 0.15, 0.5, 0.0);
         },
         1},
        {"MuTronIII.Control(OscSawtooth(220), 2, 3, 100, 2000, 0.01, 0.2, add: 1)",
         [] {
             // All seven numbers are given by position, so the 2 must skip mode and sweep. Naming
             // add leaves mul at 1.0 in between.
             return make<MuTronIII::Control>(saw(), MuTronIIIMode::bandpass, MuTronIIISweep::up, 2.0, 3.0,
                                             100.0, 2000.0, 0.01, 0.2, 1.0, 1.0);
         },
         1},
    });
    // With nothing given, the input is what is reported: it has no default, while the first case
    // shows that the remaining parameters do.
    const auto missing = failureOf("MuTronIII()");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), DSLBuildError::Kind::missingArgument);
    EXPECT_EQ(missing->label(), "input");
}
