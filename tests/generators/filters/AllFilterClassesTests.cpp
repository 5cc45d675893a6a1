// What every filter class promises alike: the same samples however the stream is cut into segments, and no
// allocation on the audio thread.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/EnvelopeFilter.hpp"
#include "QuenmoorSynth/generators/filters/Hilbert.hpp"
#include "QuenmoorSynth/generators/filters/LadderFilter.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/filters/ResonatorBanks.hpp"
#include "QuenmoorSynth/generators/filters/Resonators.hpp"
#include "QuenmoorSynth/generators/filters/Sections.hpp"
#include "QuenmoorSynth/generators/filters/Slew.hpp"
#include "QuenmoorSynth/generators/filters/StateVariableFilter.hpp"
#include "QuenmoorSynth/generators/filters/ToneStack.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// The name goes into failure messages, as all generators run through the same loops. The shared
// pointer keeps each generator alive for the length of the test.
struct Named {
    std::string name;
    std::shared_ptr<GeneratorBase> generator;
};

/// Four resonators: frequency, then 0.2 and 0.05 in the two other channels (amplitude and decay time in
/// one order or the other).
std::shared_ptr<QuenmoorBuffer> bankSpec() {
    // Four frames, one per resonator, by three channels.
    auto buffer = std::make_shared<QuenmoorBuffer>(4, 3);
    for (int64_t k = 0; k < 4; ++k) {
        buffer->setValue(300.0 * static_cast<double>(k + 1), k, 0);
        buffer->setValue(0.2, k, 1);
        // Unlike channel 1, this channel grows with k: 0.05, 0.1, 0.15 and 0.2, next to
        // frequencies of 300, 600, 900 and 1200. The last resonator thus reads 1200, 0.2 and 0.2.
        buffer->setValue(0.05 * static_cast<double>(k + 1), k, 2);
    }
    return buffer;
}

/// Every audio-rate class over `signal`, times and rates read per sample from generators, cookbook
/// parameters constant.
std::vector<Named> audioClasses(const std::vector<double>& signal) {
    // Builds a new source on each call, so every filter in the list reads its own copy of the
    // signal and pulling one can't move another's input. `signal` is captured by reference, which
    // holds because the lambda is used only inside this function.
    const auto s = [&] { return sequence(signal); };
    // The list contains a time of 0, so the smoothers and decays also meet the case where a
    // coefficient can't come from dividing by the time.
    const auto times = [] { return sequence({1e-3, 2e-4, 5e-3, 0.0, 1e-2}); };
    // Ordinary delays are mixed with 0, with a negative one and with 2e-2, which is longer than
    // the 0.01 the delay classes are given just before it. Such values must also give the same
    // samples however the stream is cut.
    const auto delays = [] { return sequence({1e-3, 2.5e-4, 5e-3, 0.0, 2e-2, -1.0}); };
    return {
        {"Lag", make<Lag::Audio>(s(), times(), 1.0, 0.0)},
        {"Lag2", make<Lag2::Audio>(s(), times(), 2.0, 0.5)},
        {"LagUpDown", make<LagUpDown::Audio>(s(), times(), 3e-3, 1.0, 0.0)},
        {"Lag2UpDown", make<Lag2UpDown::Audio>(s(), 1e-3, times(), 1.0, 0.0)},
        {"Slew", make<Slew::Audio>(s(), sequence({900.0, 40.0, 4000.0}), 2000.0, 1.0, 0.0)},
        {"Decay", make<Decay::Audio>(s(), times(), 1.0, 0.0)},
        {"Decay2", make<Decay2::Audio>(s(), 1e-3, times(), 1.0, 0.0)},
        {"LeakDC", make<LeakDC::Audio>(s(), sequence({0.995, 0.9, 0.5}), 1.0, 0.0)},
        {"RBJLowPass", make<RBJLowPass::Audio>(s(), 1500.0, 3.0, 1.0, 0.0)},
        {"RBJHighPass", make<RBJHighPass::Audio>(s(), 800.0, 0.7, 1.0, 0.0)},
        {"RBJBandPass",
         make<RBJBandPass::Audio>(s(), 900.0, RBJBandPass::WidthMode::bandwidth, 0.5, 1.0, 0.0)},
        {"RBJBandPassSkirt",
         make<RBJBandPassSkirt::Audio>(s(), 900.0, RBJBandPassSkirt::WidthMode::q, 4.0, 1.0, 0.0)},
        {"RBJNotch", make<RBJNotch::Audio>(s(), 3000.0, 1.0, 1.0, 0.0)},
        {"RBJAllPass", make<RBJAllPass::Audio>(s(), 3000.0, 1.0, 1.0, 0.0)},
        {"RBJPeakingEQ", make<RBJPeakingEQ::Audio>(s(), 2000.0, -6.0, 2.0, 1.0, 0.0)},
        {"RBJLowShelf", make<RBJLowShelf::Audio>(s(), 200.0, 6.0, 1.0, 1.0, 0.0)},
        {"RBJHighShelf", make<RBJHighShelf::Audio>(s(), 5000.0, 6.0, 1.0, 1.0, 0.0)},
        {"Hilbert", make<Hilbert::Audio>(s(), 1.0, 0.0)},
        {"DelayLine linear",
         make<DelayLine>(s(), 0.01, delays(), 48000.0, DelayInterpolation::linear, 1.0, 0.0)},
        {"DelayLine cubic",
         make<DelayLine>(s(), 0.01, delays(), 48000.0, DelayInterpolation::cubic, 1.0, 0.0)},
        {"DelayLine allpass",
         make<DelayLine>(s(), 0.01, 3.3e-3, 48000.0, DelayInterpolation::allpass, 1.0, 0.0)},
        {"DelayLineFeedback", make<DelayLineFeedback>(s(), 0.01, 2.2e-3, 0.5, 0.001, 48000.0,
                                                      DelayInterpolation::cubic, 1.0, 0.0)},
        {"CombFilter",
         make<CombFilter>(s(), 0.01, delays(), 0.3, 48000.0, DelayInterpolation::linear, 1.0, 0.0)},
        {"CombFilter constant",
         make<CombFilter>(s(), 0.01, 2.1e-3, -0.3, 48000.0, DelayInterpolation::none, 1.0, 0.0)},
        {"AllpassFilter",
         make<AllpassFilter>(s(), 0.01, delays(), 0.3, 48000.0, DelayInterpolation::allpass, 1.0, 0.0)},
        {"FirstOrderSection", make<FirstOrderSection>(s(), 0.5, sequence({0.5, -0.2}), 0.3, 1.0, 0.0)},
        {"FirstOrderSection constant", make<FirstOrderSection>(s(), 0.5, 0.5, 0.9, 1.0, 0.0)},
        {"SecondOrderSection",
         make<SecondOrderSection>(s(), 0.2, 0.4, 0.2, sequence({-1.2, -1.1}), 0.5, 1.0, 0.0)},
        {"SecondOrderSection constant", make<SecondOrderSection>(s(), 0.2, 0.4, 0.2, -1.2, 0.5, 1.0, 0.0)},
        {"ResonatingFilter", make<ResonatingFilter>(s(), 800.0, 0.2, 1.0, 0.0)},
        {"RingingFilter", make<RingingFilter>(s(), 2000.0, 50.0, 1.0, 0.0)},
        {"Klank", make<Klank::Audio>(s(), bankSpec(), 1.5, 20.0, 0.5, 1.0, 0.0)},
        {"ResonatorBank", make<ResonatorBank::Audio>(s(), bankSpec(), 0.5, 0.0)},
        {"Formlet", make<Formlet::Audio>(s(), 600.0, 0.002, 0.05, 1.0, 0.0)},
        {"SVF", make<SVF::Audio>(s(), 9000.0, sequence({0.3, 4.0, 0.0}), 1.0, 0.0)},
        {"SVF constant", make<SVF::Audio>(s(), 2000.0, 0.5, 1.0, 0.0)},
        {"MoogLadder",
         make<MoogLadder::Audio>(s(), sequence({300.0, 9000.0, 2000.0}), sequence({0.3, 1.2}), 1.0, 0.0)},
        {"MoogLadder constant", make<MoogLadder::Audio>(s(), 2000.0, 0.5, 1.0, 0.0)},
        {"ToneStack", make<ToneStack>(s(), 0.3, 0.6, 0.9, ToneStackModel::soldano)},
        // The envelope filter reads its parameters once per block, so only constants give the same samples
        // however the stream is cut.
        {"MuTronIII constant", make<MuTronIII::Audio>(s(), MuTronIIIMode::bandpass, MuTronIIISweep::up, 3.0,
                                                      6.0, 100.0, 4000.0, 0.002, 0.05, 1.0, 0.0)},
        {"MuTronIII down", make<MuTronIII::Audio>(s(), MuTronIIIMode::highpass, MuTronIIISweep::down, 1.0,
                                                  2.0, 300.0, 9000.0, 0.0, 0.01, 0.5, 0.1)},
        {"AllpassFilter constant",
         make<AllpassFilter>(s(), 0.01, 1.7e-3, 0.3, 48000.0, DelayInterpolation::cubic, 1.0, 0.0)},
        {"ButterworthLowPass", make<ButterworthLowPass::Audio>(s(), 1200.0, 4, 1.0, 0.0)},
        {"ButterworthHighPass", make<ButterworthHighPass::Audio>(s(), 300.0, 5, 0.5, 0.1)},
        {"ButterworthBandPass", make<ButterworthBandPass::Audio>(s(), 200.0, 3000.0, 3, 1.0, 0.0)},
        {"ButterworthBandReject", make<ButterworthBandReject::Audio>(s(), 500.0, 4000.0, 8, 1.0, 0.0)},
    };
}

} // namespace

// Renders two separately built sets of the same filters, one in odd segments and one in large
// ones, and compares them frame by frame. State that is carried wrongly across a segment boundary,
// or a parameter read at the wrong sample, shows up as a difference.
TEST(AllFilterClasses, AudioRateIsTheSameOverOddSegmentLengths) {
    // The lengths lie on both sides of 64 and 512 and include a single frame: 1 + 7 + 63 + 64 + 65
    // + 511 + 512 = 1223.
    const std::vector<int64_t> odd = {1, 7, 63, 64, 65, 511, 512};
    // 512 + 512 + 199 is also 1223. The two totals must stay equal to each other, to the length of
    // the noise below and to the frame count checked in the loop, so a change to one list means
    // changing them all.
    const std::vector<int64_t> whole = {512, 512, 199};
    const auto signal = whiteNoise(1223, 1.0, 99);
    // Two calls give two sets with separate filter memories and sources. Rendering one set twice
    // would start the second run from the state the first one left behind. Both sets come from the
    // same function, so index g names the same class in each.
    const auto cut = audioClasses(signal);
    const auto uncut = audioClasses(signal);
    for (size_t g = 0; g < cut.size(); ++g) {
        // New harnesses for each pair start both renders from the same point in time, whatever the
        // earlier filters rendered.
        GeneratorHarness oddHarness, wholeHarness;
        const auto a = oddHarness.render(cut[g].generator, odd);
        const auto b = wholeHarness.render(uncut[g].generator, whole);
        ASSERT_EQ(a.size(), b.size());
        for (size_t c = 0; c < a.size(); ++c) {
            // Checks the length before any frame is read, so the indexing into `b` below stays in
            // range as long as both renders return equally long channels.
            ASSERT_EQ(a[c].size(), 1223u);
            for (size_t n = 0; n < a[c].size(); ++n)
                ASSERT_TRUE(sameDouble(a[c][n], b[c][n]))
                    << cut[g].name << " channel " << c << " frame " << n;
        }
    }
}

// Builds every generator first, then pulls them all for a thousand blocks while allocations and
// frees are counted.
TEST(AllFilterClasses, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const auto signal = whiteNoise(4096, 1.0);
    std::vector<Named> generators = audioClasses(signal);
    // This one source is shared by the generators added below, unlike those in `audioClasses`,
    // which each have their own. It also serves as a parameter in several of them, so the noise
    // reaches scale, bias and width inputs and not just the signal input.
    const auto s = sequence(signal);
    // These frequencies change from sample to sample, so filters with frequency inputs have to
    // work out new coefficients while rendering, a path that the constant cases in `audioClasses`
    // don't take.
    const auto freqs = sequence({200.0, 2000.0, 8000.0});
    // every class with generator parameters too, and every control-rate class
    generators.push_back(
        {"RBJLowPass modulated", make<RBJLowPass::Audio>(s, freqs, sequence({1.0, 5.0}), 1.0, 0.0)});
    generators.push_back(
        {"RBJBandPass modulated",
         make<RBJBandPass::Audio>(s, freqs, RBJBandPass::WidthMode::q, sequence({1.0, 5.0}), 1.0, 0.0)});
    generators.push_back(
        {"RBJPeakingEQ modulated", make<RBJPeakingEQ::Audio>(s, freqs, sequence({-6.0, 6.0}), 2.0, s, 0.0)});
    generators.push_back({"RBJLowShelf modulated", make<RBJLowShelf::Audio>(s, freqs, 6.0, 1.0, 1.0, s)});
    generators.push_back({"ResonatingFilter modulated", make<ResonatingFilter>(s, freqs, s, 1.0, 0.0)});
    generators.push_back({"Klank modulated", make<Klank::Audio>(s, bankSpec(), sequence({0.5, 2.0}), s,
                                                                sequence({0.1, 1.0}), 1.0, 0.0)});
    generators.push_back({"RingingFilter modulated", make<RingingFilter>(s, 300.0, freqs, 1.0, 0.0)});
    generators.push_back({"Formlet modulated", make<Formlet::Audio>(s, freqs, 0.01, s, 1.0, 0.0)});
    // The control-rate classes are separate types from the audio-rate ones, so each has to be
    // pulled itself; passing at audio rate says nothing about them.
    generators.push_back({"Formlet.Control", make<Formlet::Control>(s, 2.0, 0.1, 1.0, 1.0, 0.0)});
    generators.push_back({"ToneStack modulated", make<ToneStack>(s, s, s, 0.5, ToneStackModel::fender)});
    generators.push_back({"SVF.Control", make<SVF::Control>(s, freqs, 2.0, 1.0, 0.0)});
    // Besides the signal, the five numeric inputs that shape the sweep and its timing come from
    // generators here, where `audioClasses` keeps them constant.
    generators.push_back(
        {"MuTronIII modulated", make<MuTronIII::Audio>(s, MuTronIIIMode::lowpass, MuTronIIISweep::up, s, s,
                                                       freqs, sequence({3000.0, 50.0}), s, s, 1.0, 0.0)});
    generators.push_back(
        {"MuTronIII.Control", make<MuTronIII::Control>(s, MuTronIIIMode::bandpass, MuTronIIISweep::down, 2.0,
                                                       4.0, freqs, 3200.0, 0.005, 0.15, 2.0, s)});
    generators.push_back({"Lag.Control", make<Lag::Control>(s, 0.1, 1.0, 0.0)});
    generators.push_back({"Lag2.Control", make<Lag2::Control>(s, 0.1, s, 0.0)});
    generators.push_back({"LagUpDown.Control", make<LagUpDown::Control>(s, 0.1, 0.2, 1.0, 0.0)});
    generators.push_back({"Lag2UpDown.Control", make<Lag2UpDown::Control>(s, 0.1, 0.2, 1.0, 0.0)});
    generators.push_back({"Slew.Control", make<Slew::Control>(s, 1.0, 1.0, 1.0, 0.0)});
    generators.push_back({"Decay.Control", make<Decay::Control>(s, 0.5, 1.0, 0.0)});
    generators.push_back({"Decay2.Control", make<Decay2::Control>(s, 0.1, 0.5, 1.0, 0.0)});
    // Takes the coefficient meant for control rate, since a coefficient applied once per block
    // acts at a different speed from one applied once per sample.
    generators.push_back({"LeakDC.Control", make<LeakDC::Control>(s, leakDCDefaultControlCoef, 1.0, 0.0)});
    generators.push_back(
        {"ButterworthLowPass modulated", make<ButterworthLowPass::Audio>(s, freqs, 7, 1.0, 0.0)});
    generators.push_back(
        {"ButterworthHighPass modulated", make<ButterworthHighPass::Audio>(s, freqs, 6, s, 0.0)});
    generators.push_back(
        {"ButterworthBandPass modulated", make<ButterworthBandPass::Audio>(s, freqs, 9000.0, 5, 1.0, 0.0)});
    generators.push_back({"ButterworthBandReject modulated",
                          make<ButterworthBandReject::Audio>(s, 100.0, freqs, 2, 1.0, 0.0)});

    // The trap has to come after the last `push_back`: building generators, growing the vector and
    // creating the name strings all allocate, and would be counted if it were opened earlier.
    QuenmoorTest::AllocationTrapScope trap;
    {
        // Marks this thread as the audio thread for the rendering alone. The inner block ends the
        // scope before the checks below, which are ordinary test code.
        AudioThreadScope audioThread;
        // No warm-up block is left out, so a buffer that a generator creates on its first pull
        // counts as an allocation too. The many repetitions, 512000 frames in all, also reach work
        // that happens only now and then.
        for (int block = 0; block < 1000; ++block) {
            // Starting a segment happens inside the trap as well, so the harness itself must not
            // allocate here. One graph serves all the generators of a block, as they belong to the
            // same segment.
            const SynthGraph graph = harness.beginSegment(512);
            // Iterates by reference: copying a `Named` would copy its string, which can allocate
            // and would be blamed on the generators.
            for (const Named& named : generators)
                named.generator->calculatedSamples(graph, 512);
        }
    }
    // Allocations and frees are checked separately, because giving memory back on the audio thread
    // can block just as taking it can, and a free may release something that was allocated before
    // the trap opened.
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}
