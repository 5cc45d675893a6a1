// What every oscillator and panner class promises alike: the same samples however the stream is cut into
// segments, and no allocation on the audio thread.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"
#include "QuenmoorSynth/generators/oscillators/WavetableMorph.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicAFormat.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicDecoders.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicUHJ.hpp"
#include "QuenmoorSynth/generators/spatial/DistancePanners.hpp"
#include "QuenmoorSynth/generators/spatial/FourChannelPanners.hpp"
#include "QuenmoorSynth/generators/spatial/Panners.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Pairs a generator with the label that failure messages print. One class can appear several times
// in a list, as with "Pan2" and "Pan2 constant", so the label has to tell its variants apart, not
// just name the class.
struct Named {
    std::string name;
    // Holding the generator here keeps it alive for the whole test, so nothing is torn down
    // between two blocks of a render.
    std::shared_ptr<GeneratorBase> generator;
};

/// A one-channel table of 1001 points, a length that is no power of two.
std::shared_ptr<QuenmoorBuffer> oddTable() {
    auto table = std::make_shared<QuenmoorBuffer>(1001, 1);
    // The same four arguments are used on every call. Tests that compare two separately built
    // lists depend on this giving the same values each time, otherwise the tables themselves would
    // differ.
    const std::vector<double> values = uniformNoise(1001, -1.0, 1.0, 26);
    // Index 1000 is the last one written. Every point is filled, so no interpolation between
    // neighbours meets an unset value.
    for (int64_t i = 0; i < 1001; ++i)
        table->setValue(values[static_cast<size_t>(i)], i, 0);
    return table;
}

/// Five partials, one of them backwards.
std::shared_ptr<QuenmoorBuffer> klangPartials() {
    auto buffer = std::make_shared<QuenmoorBuffer>(5, klangSpecChannelCount);
    for (int64_t j = 0; j < 5; ++j) {
        // The frequencies come out as 220, 440, 660, -700 and 1100: the partial at j = 3 would be
        // 880 without the exception.
        buffer->setValue(j == 3 ? -700.0 : 220.0 * static_cast<double>(j + 1), j, klangFreqChannel);
        // Amplitudes fall as 1, 1/2, 1/3, 1/4 and 1/5, and phases rise in steps of 0.1. The
        // partials therefore differ in all three channels, and mixing up two rows or two channels
        // changes the sound.
        buffer->setValue(1.0 / static_cast<double>(j + 1), j, klangAmpChannel);
        buffer->setValue(0.1 * static_cast<double>(j), j, klangPhaseChannel);
    }
    return buffer;
}

/// Every audio-rate class, frequencies and positions read per sample from generators where they can be.
std::vector<Named> audioClasses() {
    // A lambda rather than one shared generator: each call makes a fresh input, so no two entries
    // read the same one. The entries are rendered one after another by different harnesses, and a
    // shared input would carry state from one entry into the next. The range reaches below zero so
    // that phases also run backwards.
    const auto freqs = [] { return sequence(uniformNoise(331, -2000.0, 9000.0, 11)); };
    // The range goes a little past 0 and 1 on both sides, so duty cycles outside the usual span
    // are part of the comparison too.
    const auto duties = [] { return sequence(uniformNoise(173, -0.1, 1.1, 12)); };
    const auto signal = [] { return sequence(uniformNoise(257, -1.0, 1.0, 13)); };
    // Used as angles as well as plain positions. The span of -7 to 7 is wider than one full turn
    // either way (about 6.28), so wrapping is exercised.
    const auto positions = [] { return sequence(uniformNoise(199, -7.0, 7.0, 14)); };
    // Many classes stand here twice, once with inputs that change and once with plain numbers,
    // since a constant input may be computed along a different path. A new class belongs in this
    // list to be covered by both the segment test and the allocation test.
    return {
        {"LFSawtooth", make<LFSawtooth::Audio>(freqs(), 0.1, 1.0, 0.0)},
        {"LFSquare", make<LFSquare::Audio>(440.0, 0.2, 0.5, 0.25)},
        {"LFTriangle", make<LFTriangle::Audio>(freqs(), 0.3, signal(), 0.0)},
        {"LFDutyCycle", make<LFDutyCycle::Audio>(freqs(), duties(), 0.4, 1.0, 0.0)},
        {"OscSawtooth", make<OscSawtooth::Audio>(freqs(), 0.5, 1.0, 0.0)},
        {"OscSquare", make<OscSquare::Audio>(5123.4, 0.6, 1.0, 0.0)},
        {"OscTriangle", make<OscTriangle::Audio>(freqs(), 0.7, 1.0, signal())},
        {"OscDutyCycle", make<OscDutyCycle::Audio>(freqs(), duties(), 0.8, 1.0, 0.0)},
        {"OscSin none", make<OscSin::Audio>(freqs(), 0.1, TableInterpolation::none, nullptr, 1.0, 0.0)},
        {"OscSin linear", make<OscSin::Audio>(440.0, 0.2, TableInterpolation::linear, nullptr, 0.5, 0.0)},
        {"OscSin cubic", make<OscSin::Audio>(freqs(), 0.3, TableInterpolation::cubic, nullptr, 1.0, 0.0)},
        {"Pan2", make<Pan2>(signal(), sequence(uniformNoise(101, -1.2, 1.2, 15)), 1.0, 0.0)},
        {"Pan2 constant", make<Pan2>(signal(), -0.4, 2.0, 0.0)},
        {"PanN", make<PanN>(signal(), 5, positions(), 1.0, 0.0)},
        {"PanN constant", make<PanN>(signal(), 3, 1.7, 1.0, 0.5)},
        {"PanAz", make<PanAz>(signal(), 1.0, 0.0)},
        {"PanXY", make<PanXY>(signal(), 0.5, 0.1)},
        {"PanAzDistance",
         make<PanAzDistance>(signal(), positions(), sequence(uniformNoise(97, -3.0, 3.0, 16)),
                             sequence(uniformNoise(89, -800.0, 800.0, 17)), 2000.0, 343.0, 48000.0, 0.05, 1.0,
                             0.0)},
        {"PanXYDistance", make<PanXYDistance>(signal(), 0.3, sequence(uniformNoise(97, -3.0, 3.0, 18)), 10.0,
                                              2000.0, 343.0, 48000.0, 0.05, 1.0, 0.0)},
        {"AmbiEncoder1", make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0)},
        {"AmbiEncoderStereo", make<AmbiEncoderStereo>(signal(), signal(), positions(), 1.0, 0.0)},
        {"AmbiDecoder1", make<AmbiDecoder1>(make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0),
                                            AmbiSpeakerLayout::doubleHexagon(0.3, 0.1), 1.0, 0.0)},
        {"AmbiDecoderMono",
         make<AmbiDecoderMono>(make<AmbiEncoder1>(signal(), 0.4, 0.2, 1.0, 0.0), 0.1, 0.2, 1.5, 1.0, 0.0)},
        {"AmbiDecoderStereo",
         make<AmbiDecoderStereo>(make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0), 1.0, 0.0)},
        {"AmbiAToB", make<AmbiAToB>(make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0), 1.0, 0.0)},
        {"AmbiEncoderUHJ",
         make<AmbiEncoderUHJ>(make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0), 1.0, 0.0)},
        {"AmbiDecoderUHJ", make<AmbiDecoderUHJ>(make<Pan2>(signal(), 0.3, 1.0, 0.0), 0.5, 0.0)},
        {"AmbiBToA", make<AmbiBToA>(make<AmbiEncoder1>(signal(), positions(), 0.2, 1.0, 0.0), 1.0, 0.0)},
        {"OscTable none",
         make<OscTable::Audio>(oddTable(), freqs(), 0.1, TableInterpolation::none, 1.0, 0.0)},
        {"OscTable linear",
         make<OscTable::Audio>(oddTable(), 441.0, 0.2, TableInterpolation::linear, 0.5, 0.0)},
        {"OscTable cubic",
         make<OscTable::Audio>(oddTable(), freqs(), 0.3, TableInterpolation::cubic, 1.0, 0.0)},
        // The bank reads its scale and offset once per block, so only constants give the same samples
        // however the stream is cut.
        {"Klang",
         make<Klang::Audio>(klangPartials(), 1.5, -20.0, TableInterpolation::cubic, nullptr, 1.0, signal())},
        {"Klang constant",
         make<Klang::Audio>(klangPartials(), 1.0, 3.0, TableInterpolation::linear, nullptr, 0.5, 0.0)},
        {"VectorOscillator",
         make<VectorOscillator::Audio>(oddTable(), oddTable(), oddTable(), oddTable(), freqs(), signal(),
                                       signal(), positions(), TableInterpolation::cubic, 1.0, 0.0)},
        {"WavetableMorph", make<WavetableMorph::Audio>(std::vector{oddTable(), oddTable(), oddTable()},
                                                       freqs(), sequence(uniformNoise(113, -1.0, 3.0, 27)),
                                                       positions(), TableInterpolation::cubic, 1.0, 0.0)},
        {"WavetableMorph constant",
         make<WavetableMorph::Audio>(std::vector{oddTable(), oddTable()}, 441.0, 0.3, 0.25,
                                     TableInterpolation::linear, 0.5, 0.0)},
        {"Impulse", make<Impulse::Audio>(freqs(), 0.3, 1.0, 0.0)},
        {"Impulse constant", make<Impulse::Audio>(3000.0, -0.5, 0.5, 0.5)},
        {"Phasor", make<Phasor::Audio>(signal(), sequence(uniformNoise(71, -0.2, 0.3, 19)), -0.5,
                                       sequence(uniformNoise(67, 0.0, 2.0, 20)), 0.25, 1.0, 0.0)},
        {"Phasor constant", make<Phasor::Audio>(0.0, 0.013, 0.0, 1.0, 0.0, 2.0, -1.0)},
        {"LFGauss", make<LFGauss::Audio>(sequence(uniformNoise(61, -0.001, 0.01, 23)),
                                         sequence(uniformNoise(59, 0.0, 0.5, 24)), 0.1, 1.0, 0.0)},
        {"LFGauss constant", make<LFGauss::Audio>(0.004, 0.2, 0.7, 1.0, 0.0)},
    };
}

/// Every control-rate class.
std::vector<Named> controlClasses() {
    // These lists are only pulled by the allocation test, which looks at no sample values. What
    // matters here is that the inputs reach varied paths, including negative frequencies and
    // duties outside 0 to 1.
    const auto freqs = [] { return sequence(uniformNoise(331, -20.0, 900.0, 21)); };
    const auto duties = [] { return sequence(uniformNoise(173, -0.1, 1.1, 22)); };
    return {
        {"LFSawtooth.Control", make<LFSawtooth::Control>(freqs(), 0.1, 1.0, 0.0)},
        {"LFSquare.Control", make<LFSquare::Control>(freqs(), 0.2, 1.0, 0.0)},
        {"LFTriangle.Control", make<LFTriangle::Control>(freqs(), 0.3, 2.0, 1.0)},
        {"LFDutyCycle.Control", make<LFDutyCycle::Control>(freqs(), duties(), 0.4, 1.0, 0.0)},
        {"OscSawtooth.Control", make<OscSawtooth::Control>(freqs(), 0.5, 1.0, 0.0)},
        {"OscSquare.Control", make<OscSquare::Control>(300.0, 0.6, 1.0, 0.0)},
        {"OscTriangle.Control", make<OscTriangle::Control>(freqs(), 0.7, 1.0, 0.0)},
        {"OscDutyCycle.Control", make<OscDutyCycle::Control>(freqs(), 0.3, 0.8, 1.0, 0.0)},
        {"OscSin.Control", make<OscSin::Control>(freqs(), 0.1, TableInterpolation::cubic, nullptr, 1.0, 0.0)},
        {"OscTable.Control",
         make<OscTable::Control>(oddTable(), freqs(), 0.1, TableInterpolation::cubic, 1.0, 0.0)},
        {"VectorOscillator.Control",
         make<VectorOscillator::Control>(oddTable(), oddTable(), oddTable(), oddTable(), freqs(), 0.3, 0.7,
                                         0.1, TableInterpolation::linear, 1.0, 0.0)},
        {"WavetableMorph.Control",
         make<WavetableMorph::Control>(std::vector{oddTable(), oddTable(), oddTable(), oddTable()}, freqs(),
                                       sequence(uniformNoise(89, -1.0, 4.0, 28)), 0.1,
                                       TableInterpolation::cubic, 1.0, 0.0)},
        {"Impulse.Control", make<Impulse::Control>(freqs(), 0.0, 1.0, 0.0)},
        {"Phasor.Control",
         make<Phasor::Control>(sequence(uniformNoise(53, -1.0, 1.0, 25)), 0.001, 0.0, 1.0, 0.5, 1.0, 0.0)},
        {"LFGauss.Control", make<LFGauss::Control>(0.05, 0.3, 0.0, 2.0, 0.0)},
    };
}

} // namespace

TEST(AllOscillatorClasses, AudioRateIsTheSameOverOddSegmentLengths) {
    // The lengths add up to 1223 samples, with cuts after 1, 8, 71, 135, 200 and 711.
    const std::vector<int64_t> odd = {1, 7, 63, 64, 65, 511, 512};
    // Also 1223 samples, but cut after 512 and 1024. The two streams share no inner boundary, so
    // state carried wrongly across a cut in one of them has nothing to match it in the other.
    const std::vector<int64_t> whole = {512, 512, 199};
    // Two separate builds of the list, because rendering moves a generator's state on and the same
    // object could not start again from the beginning. Both come from one function, so index g
    // means the same class and settings in each.
    const auto cut = audioClasses();
    const auto uncut = audioClasses();
    for (size_t g = 0; g < cut.size(); ++g) {
        // New harnesses for each class, so every render starts at the beginning of its own stream.
        GeneratorHarness oddHarness, wholeHarness;
        const auto a = oddHarness.render(cut[g].generator, odd);
        const auto b = wholeHarness.render(uncut[g].generator, whole);
        // Must stop the test on a mismatch, because the loop below indexes b by the channels of a.
        ASSERT_EQ(a.size(), b.size());
        for (size_t c = 0; c < a.size(); ++c) {
            ASSERT_EQ(a[c].size(), 1223u);
            // An expectation, not an assertion: one differing channel is reported by name and the
            // remaining channels and classes are still checked.
            EXPECT_TRUE(sameSamples(a[c], b[c])) << cut[g].name << " channel " << c;
        }
    }
}

TEST(AllOscillatorClasses, ChunkedControlRateIsTheSameOverOddSegmentLengths) {
    // OscSin.Control computes per control block, so its values do not depend on how segments fall.
    const auto make1 = [] {
        // Called once for each side, so that both renders begin with an oscillator in its initial
        // state.
        return make<OscSin::Control>(437.0, 0.1, TableInterpolation::linear, nullptr, 1.0, 0.0);
    };
    // With a control block of one sample, every segment length is a whole number of control
    // blocks, which lets lengths such as 1 and 7 be used at control rate.
    GeneratorHarness oddHarness({.controlBlockSize = 1}), wholeHarness({.controlBlockSize = 1});
    EXPECT_TRUE(sameSamples(oddHarness.renderChannel(make1(), {1, 7, 63, 64, 65, 511, 512}),
                            wholeHarness.renderChannel(make1(), {512, 512, 199})));
}

TEST(AllOscillatorClasses, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    // Everything is built and gathered before the trap is set, since constructing the generators
    // and growing this vector allocate.
    std::vector<Named> generators = audioClasses();
    for (Named& named : controlClasses())
        generators.push_back(std::move(named));

    // Counting starts with the very first block, with no warm-up, so memory fetched lazily on a
    // first calculation would show up as well.
    QuenmoorTest::AllocationTrapScope trap;
    {
        // The inner braces end this scope before the counts are checked, so the expectations run
        // outside it.
        AudioThreadScope audioThread;
        // 1000 blocks of 512 are 512000 samples, far more than the longest input list of 331
        // values, so running past the end of an input is covered too.
        for (int block = 0; block < 1000; ++block) {
            // One graph serves all generators of a block, so they advance through the same segment
            // together. The call lies inside the trap, so the harness must not allocate here
            // either.
            const SynthGraph graph = harness.beginSegment(512);
            for (const Named& named : generators)
                named.generator->calculatedSamples(graph, 512);
        }
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    // Frees are checked on their own: giving back memory obtained during construction would leave
    // the allocation count at zero. Both totals cover all classes together, so a failure does not
    // say which one caused it.
    EXPECT_EQ(trap.counts().frees, 0);
}
