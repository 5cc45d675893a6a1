// One bad sample must not silence a synthesizer for good: every generator with recursive or accumulated
// state, fed a NaN or an infinity at frame 1000, gives finite (and, where it sounds at all, audible) output
// again within two blocks. Graph text makes such a sample easily: x / (1 - Impulse(0.5, initPhase: 0.5)).

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/delays/CombFilters.hpp"
#include "QuenmoorSynth/generators/delays/DelayLines.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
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
#include "QuenmoorSynth/generators/neural/LSTMAmp.hpp"
#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/generators/spatial/DistancePanners.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Puts a non-finite value into the middle of a render and checks what comes out afterwards. The
// input helpers build signals or parameters of one common length, and a table of factories turns
// them into fresh generators, so no state leaks from one case to the next. The first test walks
// that table and looks only at the frames after a recovery margin. The second holds the resonators
// to a stricter rule, checking their output from the first frame on and also with a frequency that
// is never finite.
constexpr size_t badFrame = 1000;
constexpr size_t blockSize = 512;
// Six blocks are 3072 frames. The bad frame 1000 lies in the second block (512 to 1023), and the
// checks after recovery cover the last three blocks, 1536 to 3071.
constexpr size_t renderedFrames = 6 * blockSize;
/// Two blocks after the bad frame's own block began: from here on every frame must be finite again.
constexpr size_t recoveredFrom = 3 * blockSize;

/// `values` with `bad` from frame 1000 up to and including the first frame of the next block, so that a
/// parameter read once per block (its block's first sample) sees it too.
std::vector<double> withBadSample(std::vector<double> values, double bad) {
    // Overwrites frames 1000 to 1024, 25 in all. A parameter read only at block starts sees frames
    // 512 and 1024, so without the last one it would miss the fault. The vector must hold more
    // than 1024 values, as nothing here checks its length.
    for (size_t n = badFrame; n <= 2 * blockSize; ++n)
        values[n] = bad;
    return values;
}

// As long as the whole render, so withBadSample can write into it and the parameter is back at its
// normal value for every frame after 1024.
std::vector<double> constant(double value) {
    return std::vector<double>(renderedFrames, value);
}

// Three rows with 400, 800 and 1200 in the first column and equal values in the other two. Each
// call returns a new buffer, so generators built from it share nothing.
std::shared_ptr<QuenmoorBuffer> bankSpec() {
    auto buffer = std::make_shared<QuenmoorBuffer>(3, 3);
    for (int64_t k = 0; k < 3; ++k) {
        buffer->setValue(400.0 * static_cast<double>(k + 1), k, 0);
        buffer->setValue(0.3, k, 1);
        buffer->setValue(0.2, k, 2);
    }
    return buffer;
}

NeuralAmpModel smallModel() {
    // A sine of the index gives varied but repeatable weights within 0.8 of zero, so the model
    // needs no file and is the same on every run.
    const auto weight = [](int64_t n) { return std::sin(double(n) * 1.7 + 0.3) * 0.8; };
    const int64_t h = 3;
    std::vector<double> weightIH, weightHH, biasIH, biasHH, denseWeight;
    // Four rows per hidden unit, one for each gate of an LSTM. With h = 3 this gives 12 input
    // weights, 12 of each bias and 36 recurrent weights. The offsets 100, 200, 300 and 500 keep
    // the index ranges apart: the recurrent weights use 300 to 335, so no two arrays repeat the
    // same numbers.
    for (int64_t r = 0; r < 4 * h; ++r) {
        weightIH.push_back(weight(r));
        biasIH.push_back(weight(r + 100) * 0.3);
        biasHH.push_back(weight(r + 200) * 0.2);
        for (int64_t j = 0; j < h; ++j)
            weightHH.push_back(weight(r * h + j + 300) * 0.6);
    }
    for (int64_t k = 0; k < h; ++k)
        denseWeight.push_back(weight(k + 500));
    return NeuralAmpModel(h, false, weightIH, weightHH, biasIH, biasHH, denseWeight, 0.0);
}

struct Case {
    std::string name;
    /// Builds the generator with `bad` (the value at frame 1000) placed where it hurts: the signal of a
    /// filter, the frequency, rate or period of a source.
    std::function<std::shared_ptr<GeneratorBase>(double bad)> make;
    /// Whether the generator sounds after recovering (a source that must not stay silent).
    bool sounds = true;
};

std::vector<Case> statefulClasses() {
    // Makes a new source at each call, because a source that had already been played by one
    // generator could not serve the next from its start.
    const auto noise = [](double bad) {
        return sequence(withBadSample(whiteNoise(renderedFrames, 0.5), bad));
    };
    const auto noisy = [&](auto build) {
        // The returned function copies both noise and build. It is called after statefulClasses
        // has returned, when a reference to either local would dangle.
        return [noise, build](double bad) -> std::shared_ptr<GeneratorBase> { return build(noise(bad)); };
    };
    using In = std::shared_ptr<SequenceSource>;
    // The processors come first and get the bad value in their signal through noisy. The five
    // sources at the end have no signal to spoil, so each builds its own parameter sequence. A new
    // class with memory between samples belongs in this list, as the test reaches only what is
    // named here.
    return {
        {"MoogLadder", noisy([](In s) { return make<MoogLadder::Audio>(s, 2000.0, 0.5, 1.0, 0.0); })},
        {"ToneStack", noisy([](In s) { return make<ToneStack>(s, 0.3, 0.6, 0.9, ToneStackModel::fender); })},
        {"FirstOrderSection",
         noisy([](In s) { return make<FirstOrderSection>(s, 0.5, 0.5, 0.9, 1.0, 0.0); })},
        {"SecondOrderSection",
         noisy([](In s) { return make<SecondOrderSection>(s, 0.2, 0.4, 0.2, -1.2, 0.5, 1.0, 0.0); })},
        {"ResonatingFilter", noisy([](In s) { return make<ResonatingFilter>(s, 800.0, 0.2, 1.0, 0.0); })},
        {"RingingFilter", noisy([](In s) { return make<RingingFilter>(s, 2000.0, 50.0, 1.0, 0.0); })},
        {"Formlet", noisy([](In s) { return make<Formlet::Audio>(s, 600.0, 0.002, 0.05, 1.0, 0.0); })},
        {"Klank", noisy([](In s) { return make<Klank::Audio>(s, bankSpec(), 1.0, 0.0, 1.0, 1.0, 0.0); })},
        {"ResonatorBank", noisy([](In s) { return make<ResonatorBank::Audio>(s, bankSpec(), 1.0, 0.0); })},
        {"CombFilter", noisy([](In s) {
             // 2.1 ms is 100.8 samples at 48 kHz; the fraction makes the interpolation do real
             // work. The delays of the next entries are fractional too.
             return make<CombFilter>(s, 0.01, 2.1e-3, 0.3, 48000.0, DelayInterpolation::linear, 1.0, 0.0);
         })},
        {"AllpassFilter", noisy([](In s) {
             return make<AllpassFilter>(s, 0.01, 1.7e-3, 0.3, 48000.0, DelayInterpolation::allpass, 1.0, 0.0);
         })},
        {"DelayLine cubic", noisy([](In s) {
             return make<DelayLine>(s, 0.01, 3.3e-3, 48000.0, DelayInterpolation::cubic, 1.0, 0.0);
         })},
        {"DelayLine allpass", noisy([](In s) {
             // Allpass interpolation feeds its own output back, so even a delay line without a
             // feedback path can hold on to a NaN. The delay is 158.4 samples, so the bad value of
             // frame 1024 comes out near frame 1183, well before the checks start at 1536.
             return make<DelayLine>(s, 0.01, 3.3e-3, 48000.0, DelayInterpolation::allpass, 1.0, 0.0);
         })},
        {"DelayLineFeedback", noisy([](In s) {
             return make<DelayLineFeedback>(s, 0.01, 2.2e-3, 0.5, 0.001, 48000.0, DelayInterpolation::cubic,
                                            1.0, 0.0);
         })},
        {"Lag", noisy([](In s) { return make<Lag::Audio>(s, 0.01, 1.0, 0.0); })},
        {"Lag2UpDown", noisy([](In s) { return make<Lag2UpDown::Audio>(s, 0.01, 0.02, 1.0, 0.0); })},
        {"Slew", noisy([](In s) { return make<Slew::Audio>(s, 900.0, 900.0, 1.0, 0.0); })},
        {"Decay2", noisy([](In s) { return make<Decay2::Audio>(s, 1e-3, 0.01, 1.0, 0.0); })},
        {"LeakDC", noisy([](In s) { return make<LeakDC::Audio>(s, 0.995, 1.0, 0.0); })},
        {"RBJLowPass", noisy([](In s) { return make<RBJLowPass::Audio>(s, 1500.0, 3.0, 1.0, 0.0); })},
        {"ButterworthBandPass",
         noisy([](In s) { return make<ButterworthBandPass::Audio>(s, 200.0, 3000.0, 3, 1.0, 0.0); })},
        {"SVF", noisy([](In s) { return make<SVF::Audio>(s, 2000.0, 0.5, 1.0, 0.0); })},
        {"Hilbert", noisy([](In s) { return make<Hilbert::Audio>(s, 1.0, 0.0); })},
        {"MuTronIII", noisy([](In s) {
             return make<MuTronIII::Audio>(s, MuTronIIIMode::bandpass, MuTronIIISweep::up, 3.0, 6.0, 100.0,
                                           4000.0, 0.002, 0.05, 1.0, 0.0);
         })},
        {"LSTMAmp", noisy([](In s) { return make<LSTMAmp>(s, smallModel()); })},
        {"PanAzDistance", noisy([](In s) {
             return make<PanAzDistance>(s, 0.3, 2.0, 0.0, 8000.0, 343.0, 48000.0, 0.1, 1.0, 0.0);
         })},
        {"PanXYDistance", noisy([](In s) {
             return make<PanXYDistance>(s, 1.0, 1.5, 3.0, 8000.0, 343.0, 48000.0, 0.1, 1.0, 0.0);
         })},
        {"Impulse",
         [](double bad) {
             // Here the fault enters through the frequency. A running sum that takes in one NaN
             // stays NaN whatever is added later, so a good frequency afterwards does not repair
             // it by itself.
             return make<Impulse::Audio>(sequence(withBadSample(constant(440.0), bad)), 0.0, 1.0, 0.0);
         }},
        {"LFGauss",
         [](double bad) {
             return make<LFGauss::Audio>(sequence(withBadSample(constant(0.005), bad)), 0.3, 0.0, 1.0, 0.0);
         }},
        {"Phasor",
         [](double bad) {
             return make<Phasor::Audio>(0.0, sequence(withBadSample(constant(0.01), bad)), 0.0, 1.0, 0.0, 1.0,
                                        0.0);
         }},
        {"Crackle",
         [](double bad) {
             return make<Crackle::Audio>(sequence(withBadSample(constant(1.5), bad)), 1.0, 0.0);
         }},
        {"RateRamp",
         [](double bad) {
             // Runs at control rate, unlike the other entries, so the bad value has to be present
             // at a block start to reach it.
             return make<RateRamp::Control>(0.0, sequence(withBadSample(constant(0.5), bad)), 0.25, 1.0, 0.0);
         }},
    };
}

} // namespace

TEST(NonFiniteRecovery, EveryStatefulClassIsFiniteAgainWithinTwoBlocksOfANaNOrAnInfinity) {
    // All three values are needed because they fail differently: a NaN passes through arithmetic
    // and makes ordinary comparisons false, while an infinity can pass a NaN test and turn into
    // NaN only later, as in inf - inf or 0 * inf.
    for (const double bad : {notANumber, inf, -inf}) {
        for (const Case& c : statefulClasses()) {
            GeneratorHarness harness;
            const auto channels = harness.render(c.make(bad), std::vector<int64_t>(6, blockSize));
            // Without this check a generator that returned no channels would skip the loops below
            // and never have its samples tested.
            ASSERT_FALSE(channels.empty()) << c.name;
            bool sounding = false;
            for (size_t channel = 0; channel < channels.size(); ++channel) {
                const std::vector<double>& samples = channels[channel];
                ASSERT_EQ(samples.size(), renderedFrames) << c.name;
                // Starts at 1536, so non-finite output in the blocks that contain the fault is
                // tolerated here.
                for (size_t n = recoveredFrom; n < renderedFrames; ++n) {
                    ASSERT_TRUE(std::isfinite(samples[n]))
                        << c.name << " with " << bad << ": channel " << channel << " frame " << n << " is "
                        << samples[n];
                    // Gathered over all channels: one nonzero sample in any of them is enough, so
                    // a panner may leave a channel silent. This catches a filter that gets finite
                    // again only by sticking at zero.
                    sounding |= samples[n] != 0.0;
                }
            }
            if (c.sounds) {
                EXPECT_TRUE(sounding) << c.name << " with " << bad << " stays silent after recovering";
            }
        }
    }
}

// The resonators go further than recovering: no sample they give is ever non-finite. While the frequency is
// not finite (freq: Exp(1000) or Log(-1) in graph text) they are silent where they gave NaN on every sample,
// and a single infinite input sample no longer costs the rest of its block (1280 samples once); after
// either they ring again from rest.
TEST(NonFiniteRecovery, ResonatorsGiveOnlyFiniteSamplesAndRingAgainFromRest) {
    struct Resonator {
        std::string name;
        /// The frequency that sounds: Klank's is the factor of its spec's frequencies.
        double frequency;
        // Both inputs use the general input type, so the same factory accepts a sequence or, as at
        // the end of this test, a plain number.
        std::function<std::shared_ptr<GeneratorBase>(ValidGeneratorInput signal, ValidGeneratorInput freq)>
            make;
    };
    using In = ValidGeneratorInput;
    const std::vector<Resonator> resonators = {
        {"RingingFilter", 800.0, [](In s, In f) { return make<RingingFilter>(s, f, 50.0, 1.0, 0.0); }},
        {"ResonatingFilter", 800.0, [](In s, In f) { return make<ResonatingFilter>(s, f, 0.2, 1.0, 0.0); }},
        {"Formlet", 800.0, [](In s, In f) { return make<Formlet::Audio>(s, f, 0.002, 0.05, 1.0, 0.0); }},
        {"Klank", 1.0, [](In s, In f) { return make<Klank::Audio>(s, bankSpec(), f, 0.0, 1.0, 1.0, 0.0); }},
    };
    // Three bad values, four resonators and two places for the fault give 24 renders, each with
    // its own harness and sources.
    for (const double bad : {notANumber, inf, -inf})
        for (const Resonator& r : resonators)
            for (const bool badFrequency : {true, false}) {
                const std::string name =
                    r.name + (badFrequency ? " with a frequency of " : " with an input sample of ") +
                    std::to_string(bad);
                std::vector<double> signal = whiteNoise(renderedFrames, 0.5);
                std::vector<double> freq = constant(r.frequency);
                // A bad frequency lasts for frames 1000 to 1024, so that a reading at a block
                // start meets it. In the signal a single sample is enough, and the input is good
                // again from frame 1001.
                if (badFrequency) {
                    freq = withBadSample(freq, bad);
                } else {
                    signal[badFrame] = bad;
                }
                GeneratorHarness harness;
                const auto out = harness.renderChannel(r.make(sequence(signal), sequence(freq)),
                                                       std::vector<int64_t>(6, blockSize));
                ASSERT_EQ(out.size(), renderedFrames) << name;
                // Runs over every frame, including the bad one and the rest of its block, where
                // the table test above would still allow a NaN.
                for (size_t n = 0; n < out.size(); ++n)
                    ASSERT_TRUE(std::isfinite(out[n])) << name << ": frame " << n << " is " << out[n];
                // The noise goes on after the fault, so a resonator that restarted from rest has
                // 1536 frames to build up again. Asking for more than 1e-3 rules out one left with
                // only a vanishing remainder.
                double after = 0.0;
                for (size_t n = recoveredFrom; n < renderedFrames; ++n)
                    after = std::max(after, std::abs(out[n]));
                EXPECT_GT(after, 1e-3) << name << " stays silent after the fault";
            }
    // A frequency that is never finite: silence throughout.
    for (const double bad : {notANumber, inf})
        for (const Resonator& r : resonators) {
            // The bad value is now a constant, so there is no good frequency to return to.
            // Comparing with zero also rejects NaN, which equals nothing, and so covers finiteness
            // as well.
            GeneratorHarness harness;
            const auto out = harness.renderChannel(r.make(sequence(whiteNoise(renderedFrames, 0.5)), bad),
                                                   std::vector<int64_t>(6, blockSize));
            for (size_t n = 0; n < out.size(); ++n)
                ASSERT_EQ(out[n], 0.0) << r.name << " at " << bad << ": frame " << n;
        }
}
