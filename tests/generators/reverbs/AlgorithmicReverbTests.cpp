// The four algorithmic reverbs: the line lengths their tables give, exact silence after a sound, the first
// frames of FreeVerb's impulse response, the dry and wet edges of the mix, GVerb's decay time measured by a
// Schroeder integration in numpy, recovery from a non-finite input, what construction refuses, and the audio
// thread's allocations.

#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/GVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/PlateReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"
#include "QuenmoorSynth/generators/reverbs/SpringReverb.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

template <size_t N>
std::vector<int64_t> sizes(const std::array<ReverbLine, N>& lines) {
    std::vector<int64_t> result;
    for (const ReverbLine& line : lines)
        result.push_back(line.size);
    return result;
}

/// Each reverb at 48 kHz around one input, with decays that reach 1e-30 well within 30 s.
std::vector<std::pair<std::string, std::function<std::shared_ptr<GeneratorBase>(ValidGeneratorInput)>>>
reverbs() {
    return {
        {"FreeVerb",
         [](ValidGeneratorInput in) {
             return make<FreeVerb::Audio>(in, 0.5, 0.5, 1.0, 23, 48000.0, 1.0, 0.0);
         }},
        {"GVerb",
         [](ValidGeneratorInput in) {
             return make<GVerb::Audio>(in, 30.0, 1.0, 0.5, 0.75, 15.0, 0.4, 0.5, 0.0, 48000.0, 1.0, 0.0);
         }},
        {"PlateReverb",
         [](ValidGeneratorInput in) {
             return make<PlateReverb::Audio>(in, 0.5, 0.9995, 0.0005, 0.5, 1.0, 0.01, 1.0, 48000.0, 1.0, 0.0);
         }},
        {"SpringReverb",
         [](ValidGeneratorInput in) {
             return make<SpringReverb::Audio>(in, 1.0, 0.5, 0.3, 1.0, 0.005, 48000.0, true, 1.0, 0.0);
         }},
    };
}

} // namespace

TEST(FreeVerb, LineLengthsFollowTheTunings) {
    const auto at48k = make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.33, 23, 48000.0, 1.0, 0.0);
    EXPECT_EQ(sizes(at48k->_combL), (std::vector<int64_t>{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760}));
    EXPECT_EQ(sizes(at48k->_apL), (std::vector<int64_t>{605, 480, 371, 244}));
    EXPECT_EQ(sizes(at48k->_combR), (std::vector<int64_t>{1237, 1316, 1412, 1498, 1570, 1645, 1717, 1783}));
    EXPECT_EQ(sizes(at48k->_apR), (std::vector<int64_t>{628, 503, 394, 267}));
    const auto at44k = make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.33, 0, 44100.0, 1.0, 0.0);
    EXPECT_EQ(sizes(at44k->_combL), (std::vector<int64_t>{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617}));
    EXPECT_EQ(sizes(at44k->_combR), sizes(at44k->_combL));
    const auto slow = make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.33, -1'000'000'000'000LL, 100.0, 1.0, 0.0);
    EXPECT_EQ(sizes(slow->_combL), (std::vector<int64_t>{2, 2, 2, 3, 3, 3, 3, 3}));
    EXPECT_EQ(sizes(slow->_combR), (std::vector<int64_t>(8, 1)));
}

// mix 1: the impulse reaches the output through the shortest comb, 1116 frames late at 44.1 kHz (1214 at
// 48 kHz), the right channel `spread` frames later.
TEST(FreeVerb, FirstNonZeroFramesOfTheImpulseResponse) {
    struct Case {
        double sampleRate;
        size_t left;
    };
    for (const Case& c : std::vector<Case>{{44100.0, 1116}, {48000.0, 1214}}) {
        const auto reverb =
            make<FreeVerb::Audio>(sequence(impulse(1)), 0.5, 0.5, 1.0, 23, c.sampleRate, 1.0, 0.0);
        QuenmoorTest::GeneratorHarness harness({.sampleRate = c.sampleRate});
        const auto out = harness.render(reverb, blocksOf(4096, 300));
        size_t firstL = 0, firstR = 0;
        while (out[0][firstL] == 0.0)
            ++firstL;
        while (out[1][firstR] == 0.0)
            ++firstR;
        EXPECT_EQ(firstL, c.left) << c.sampleRate;
        EXPECT_EQ(firstR, c.left + 23) << c.sampleRate;
        EXPECT_DOUBLE_EQ(out[0][firstL], 0.015);
    }
}

TEST(GVerb, DiffuserLengthsOfTheWorkedExample) {
    const auto reverb = make<GVerb::Audio>(0.0, 30.0, 5.0, 0.5, 0.75, 15.0, 0.4, 0.5, 0.0, 44100.0, 1.0, 0.0);
    EXPECT_EQ(reverb->_dif0.size, 385);
    EXPECT_EQ(sizes(reverb->_ldif), (std::vector<int64_t>{294, 1099, 682}));
    EXPECT_EQ(sizes(reverb->_rdif), (std::vector<int64_t>{277, 1036, 761}));
    EXPECT_EQ(reverb->_fdnMaxSize, 39911);
    const auto noSpread =
        make<GVerb::Audio>(0.0, 30.0, 5.0, 0.5, 0.75, 0.0, 0.4, 0.5, 0.0, 44100.0, 1.0, 0.0);
    EXPECT_EQ(sizes(noSpread->_ldif), (std::vector<int64_t>{292, 1031, 752}));
    EXPECT_EQ(sizes(noSpread->_rdif), (std::vector<int64_t>{292, 1031, 752}));
    // At 192 kHz and room size 300 the first two taps stop at 43999.
    const auto large = make<GVerb::Audio>(sequence(impulse(1)), 1000.0, 0.0, 0.5, 0.75, 15.0, 0.4, 0.5, 0.0,
                                          192000.0, 1.0, 0.0);
    renderSamples(large, 64);
    EXPECT_EQ(large->_tapDelays, (std::array<int64_t, 4>{43999, 43999, 26263, 5}));
}

TEST(PlateReverb, LineLengthsAt44100) {
    const auto reverb =
        make<PlateReverb::Audio>(0.0, 0.7, 0.9995, 0.0005, 0.5, 1.0, 2.0, 0.3, 44100.0, 1.0, 0.0);
    EXPECT_EQ(sizes(reverb->_diffusers), (std::vector<int64_t>{210, 158, 561, 410}));
    EXPECT_EQ(reverb->_leftHalf.centreLength, 995);
    EXPECT_EQ(reverb->_leftHalf.modulatedAllpass.size, 1010);
    EXPECT_EQ(reverb->_rightHalf.centreLength, 1345);
    EXPECT_EQ(reverb->_rightHalf.modulatedAllpass.size, 1360);
    EXPECT_EQ(reverb->_leftHalf.delay1.size, 6598);
    EXPECT_EQ(reverb->_leftHalf.allpass2.size, 2667);
    EXPECT_EQ(reverb->_rightHalf.delay2.size, 4686);
    EXPECT_EQ(reverb->_preDelayLine.size, 2 * 44100 + 1);
    const auto modulated =
        make<PlateReverb::Audio>(0.0, 0.7, 0.9995, 0.0005, 0.5, 1.0, sequence({0.5}), 0.3, 48000.0, 1.0, 0.0);
    EXPECT_EQ(modulated->_preDelayLine.size, 48001);
}

TEST(SpringReverb, LineLengthsAt48000) {
    const auto reverb = make<SpringReverb::Audio>(0.0, 2.0, 0.5, 0.3, 0.3, 0.0, 48000.0, true, 1.0, 0.0);
    EXPECT_EQ(sizes(reverb->_left.allpasses), (std::vector<int64_t>{40, 45, 51, 58, 64, 73, 79, 86}));
    EXPECT_EQ(sizes(reverb->_right.allpasses), (std::vector<int64_t>{47, 52, 58, 65, 71, 80, 86, 93}));
    EXPECT_EQ(reverb->_left.main.size, 2400);
    EXPECT_EQ(reverb->_totalLoopSamples, 2896.0);
    EXPECT_EQ(reverb->_preDelayLine.size, 2);
    const auto at44k = make<SpringReverb::Audio>(0.0, 2.0, 0.5, 0.3, 0.3, 0.005, 44100.0, false, 1.0, 0.0);
    EXPECT_EQ(at44k->_totalLoopSamples, 2661.0);
    EXPECT_EQ(at44k->_preDelayLine.size, 222);
    EXPECT_EQ(at44k->outputChannelCount(), 1);
}

// The acceptance case of every reverb: 1 s of noise, then 30 s of silence, ends in exact zeros (the tails
// flush below 1e-30).
TEST(Reverbs, NoiseThenSilenceEndsInExactSilence) {
    const int64_t second = 48000;
    for (const auto& [name, build] : reverbs()) {
        const auto reverb = build(sequence(whiteNoise(static_cast<size_t>(second), 0.5)));
        QuenmoorTest::GeneratorHarness harness;
        const auto out = harness.render(reverb, blocksOf(31 * second));
        for (const auto& channel : out) {
            double early = 0.0;
            for (int64_t i = second; i < second + 4800; ++i)
                early = std::max(early, std::abs(channel[static_cast<size_t>(i)]));
            EXPECT_GT(early, 1e-3) << name;
            for (int64_t i = 29 * second; i < 31 * second; ++i)
                ASSERT_EQ(channel[static_cast<size_t>(i)], 0.0) << name << " frame " << i;
        }
    }
}

// mix 0 passes the input exactly (without pre-delay); mix 1 has no dry part.
TEST(Reverbs, DryAndWetEdgesOfTheMix) {
    const auto noise = whiteNoise(2048, 0.5);
    const std::vector<std::shared_ptr<GeneratorBase>> dry = {
        make<FreeVerb::Audio>(sequence(noise), 0.5, 0.5, 0.0, 23, 48000.0, 1.0, 0.0),
        make<PlateReverb::Audio>(sequence(noise), 0.7, 0.9995, 0.0005, 0.5, 1.0, 0.02, -1.0, 48000.0, 1.0,
                                 0.0),
        make<SpringReverb::Audio>(sequence(noise), 2.0, 0.5, 0.3, 0.0, 0.005, 48000.0, true, 1.0, 0.0),
        make<GVerb::Audio>(sequence(noise), 30.0, 2.0, 0.5, 0.75, 15.0, 0.0, 0.0, 1.0, 48000.0, 1.0, 0.0),
    };
    for (const auto& reverb : dry) {
        QuenmoorTest::GeneratorHarness harness;
        const auto out = harness.render(reverb, blocksOf(2048, 300));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], noise);
        EXPECT_EQ(out[1], noise);
    }
    // FreeVerb mix 1 and NaN: nothing of the input before the shortest comb has come round.
    for (const double mix : {1.0, 5.0, notANumber}) {
        const auto wet = make<FreeVerb::Audio>(sequence(noise), 0.5, 0.5, mix, 23, 48000.0, 1.0, 0.0);
        const auto out = renderSamples(wet, 1214);
        for (double value : out)
            ASSERT_EQ(value, 0.0) << mix;
    }
}

// GVerb with damping 0, early 0, tail 1 and a reverb time of 2 s: numpy's Schroeder integral of the impulse
// response gives T60 (twice the T30 fitted between −5 and −35 dB) within 15 % of 2 s.
TEST(GVerbPeers, DecayTimeMatchesTheReverbTime) {
    const double sampleRate = 44100.0;
    const auto reverb = make<GVerb::Audio>(sequence(impulse(1)), 30.0, 2.0, 0.0, 1.0, 15.0, 0.0, 1.0, 0.0,
                                           sampleRate, 1.0, 0.0);
    const auto out = renderSamples(reverb, static_cast<int64_t>(6 * sampleRate), 512, sampleRate);
    QuenmoorTest::TemporaryFolder folder;
    const std::string path = (folder / "gverb.wav").string();
    writeWav(out, sampleRate, path);
    const std::string script = R"(
import sys, numpy
import scipy.io.wavfile as wf
rate, x = wf.read(sys.argv[1])
x = x.astype(numpy.float64)
energy = numpy.cumsum((x ** 2)[::-1])[::-1]
keep = energy > 0
energy, x = energy[keep], x[keep]
db = 10 * numpy.log10(energy / energy[0])
t = numpy.arange(len(x)) / rate
sel = (db <= -5) & (db >= -35)
slope, _ = numpy.polyfit(t[sel], db[sel], 1)
print(-60.0 / slope)
)";
    const auto result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script, path});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // The last line holds the figure; numpy may warn before it.
    std::istringstream lines(result.output);
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    double t60 = notANumber;
    try {
        t60 = std::stod(last);
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(std::isfinite(t60)) << result.output;
    EXPECT_NEAR(t60, 2.0, 0.3) << result.output;
}

// A NaN or infinite input sample makes a tank's state non-finite; it starts again from silence after the
// block, and a usable input afterwards gives finite output again.
TEST(Reverbs, NonFiniteInputDoesNotPoisonTheTank) {
    for (const double bad : {notANumber, inf}) {
        std::vector<double> input = whiteNoise(48000, 0.5);
        input[100] = bad;
        for (const auto& [name, build] : reverbs()) {
            const auto reverb = build(sequence(input));
            QuenmoorTest::GeneratorHarness harness;
            const auto out = harness.render(reverb, blocksOf(48000));
            for (const auto& channel : out) {
                double peak = 0.0;
                for (size_t i = 1024; i < channel.size(); ++i) {
                    ASSERT_TRUE(std::isfinite(channel[i])) << name << " " << bad << " frame " << i;
                    peak = std::max(peak, std::abs(channel[i]));
                }
                EXPECT_GT(peak, 1e-3) << name;
            }
        }
    }
}

// Sizes from user numbers are bounded before anything is allocated.
TEST(Reverbs, UnusableSizesAreRefused) {
    const auto kindOf = [](const std::function<void()>& build) {
        try {
            build();
        } catch (const ReverbError& error) {
            return static_cast<int>(error.kind());
        }
        return -1;
    };
    const int rate = static_cast<int>(ReverbError::Kind::sampleRate);
    const int line = static_cast<int>(ReverbError::Kind::lineLength);
    for (const double sampleRate : {0.0, -44100.0, 192001.0, notANumber, inf}) {
        EXPECT_EQ(kindOf([&] { make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.3, 23, sampleRate, 1.0, 0.0); }), rate);
        EXPECT_EQ(kindOf([&] {
                      make<GVerb::Audio>(0.0, 30.0, 5.0, 0.5, 0.75, 15.0, 0.4, 0.5, 0.0, sampleRate, 1.0,
                                         0.0);
                  }),
                  rate);
        EXPECT_EQ(kindOf([&] {
                      make<PlateReverb::Audio>(0.0, 0.7, 0.9, 0.0, 0.5, 1.0, 0.0, 0.3, sampleRate, 1.0, 0.0);
                  }),
                  rate);
        EXPECT_EQ(kindOf([&] {
                      make<SpringReverb::Audio>(0.0, 2.0, 0.5, 0.3, 0.3, 0.0, sampleRate, false, 1.0, 0.0);
                  }),
                  rate);
    }
    EXPECT_EQ(kindOf([] { make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.3, 192001, 48000.0, 1.0, 0.0); }), line);
    EXPECT_EQ(kindOf([] { make<FreeVerb::Audio>(0.0, 0.5, 0.5, 0.3, 192000, 48000.0, 1.0, 0.0); }), -1);
    for (const double spread : {notANumber, inf, 1e6, -1e6})
        EXPECT_EQ(kindOf([&] {
                      make<GVerb::Audio>(0.0, 30.0, 5.0, 0.5, 0.75, spread, 0.4, 0.5, 0.0, 192000.0, 1.0,
                                         0.0);
                  }),
                  line)
            << spread;
    for (const double preDelay : {1e6, 10.5, notANumber, inf}) {
        EXPECT_EQ(kindOf([&] {
                      make<PlateReverb::Audio>(0.0, 0.7, 0.9, 0.0, 0.5, 1.0, preDelay, 0.3, 48000.0, 1.0,
                                               0.0);
                  }),
                  line)
            << preDelay;
        EXPECT_EQ(kindOf([&] {
                      make<SpringReverb::Audio>(0.0, 2.0, 0.5, 0.3, 0.3, preDelay, 48000.0, false, 1.0, 0.0);
                  }),
                  line)
            << preDelay;
    }
    EXPECT_EQ(
        kindOf([] { make<SpringReverb::Audio>(0.0, 2.0, 0.5, 0.3, 0.3, -3.0, 48000.0, false, 1.0, 0.0); }),
        -1);
}

// The spring's loop gain: exp(ln 0.001 × 2661 / 44100) ≈ 0.6591 for a decay of 1 s, 0.8119 for 2 s, at most
// 0.999. Read through a single circulation: the impulse comes round the loop after the main line and
// returns scaled by g.
TEST(SpringReverb, LoopGainFollowsTheDecay) {
    EXPECT_NEAR(std::exp(reverbLnOneThousandth * 2661.0 / 44100.0), 0.6591, 1e-4);
    EXPECT_NEAR(std::exp(reverbLnOneThousandth * 2661.0 / 88200.0), 0.8119, 1e-4);
    // tension 0 makes the all-passes pure delays and damping 0 removes the low-pass: an impulse circulates
    // with gain g per pass of main length − 1 + the all-pass lengths, after a pre-delay of 1 frame.
    const auto reverb =
        make<SpringReverb::Audio>(sequence(impulse(1)), 1.0, 0.0, 0.0, 1.0, 0.0, 44100.0, false, 1.0, 0.0);
    const auto out = renderSamples(reverb, 7900, 512, 44100.0);
    const size_t first = 1 + 2204 + 456;
    const size_t second = first + 2661;
    for (size_t i = 0; i < out.size(); ++i)
        if (i != first && i != second) {
            ASSERT_EQ(out[i], 0.0) << i;
        }
    EXPECT_EQ(out[first], 1.0);
    EXPECT_DOUBLE_EQ(out[second], std::exp(reverbLnOneThousandth * 2661.0 / 44100.0));
}

TEST(Reverbs, RenderingAllocatesNothing) {
    QuenmoorTest::GeneratorHarness harness;
    const auto noise = looping(whiteNoise(4096, 0.5));
    std::vector<std::shared_ptr<GeneratorBase>> generators;
    for (const auto& [name, build] : reverbs())
        generators.push_back(build(noise));
    generators.push_back(make<PlateReverb::Audio>(
        noise, 0.5, 0.9, 0.1, 1.0, 3.0, sequence({0.5, 0.0, 3.0, notANumber}), 0.5, 48000.0, 1.0, 0.0));
    const auto counts = harness.allocationsWhilePulling(generators, {512, 300, 7, 1, 512, 512, 511});
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}

// Without modulation the plate is time-invariant, so a pre-delay only shifts the wet output: d = 1 passes the
// input undelayed as d = 0 does, d frames delay it by d − 1. A pre-delay generator's NaN counts as 0 and an
// infinite or huge value stops at the line (one second here), converted only after that clamp.
TEST(PlateReverb, PreDelayShiftsTheWetOutput) {
    const auto render = [](ValidGeneratorInput preDelay) {
        const auto reverb = make<PlateReverb::Audio>(sequence(impulse(1)), 0.5, 0.9, 0.2, 0.0, 1.0, preDelay,
                                                     1.0, 48000.0, 1.0, 0.0);
        return renderSamples(reverb, 60000, 300);
    };
    const auto reference = render(0.0);
    EXPECT_GT(QuenmoorTest::peakOf(reference), 0.01);
    EXPECT_EQ(render(1.0 / 48000.0), reference);
    EXPECT_EQ(render(looping({notANumber})), reference);
    EXPECT_EQ(render(looping({-5.0})), reference);
    const auto shifted = [&](const std::vector<double>& out, size_t by) {
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i < by ? 0.0 : reference[i - by]) << "shift " << by << " frame " << i;
    };
    shifted(render(100.0 / 48000.0), 99);
    for (const double huge : {inf, 1e300, 7.0})
        shifted(render(looping({huge})), 47999);
}
