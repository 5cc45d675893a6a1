/*
 * Checks the cookbook biquad filters at three levels: the coefficient designs through their
 * frequency response, the block kernels that run a coefficient set over samples, and the audio
 * generators that join both inside a rendering engine. Expected values come either from closed
 * forms, such as a gain of Q at the corner, or from calling a design and a kernel by hand and
 * comparing the result with the rendered output. Where exact equality is asked, the reference has
 * to repeat the generator's block division and starting memory, because the filters carry their
 * memory from one block to the next.
 */
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include "FilterTestSupport.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// The harness has to render at this rate too, since designs made here by hand are compared with
// rendered sound. The one test that changes the engine's rate designs with the new rate
// explicitly.
constexpr double sampleRate = 48000.0;

/// |H(e^jω)| of a coefficient set at `freq`.
double magnitude(const BiquadCoeffs& k, double freq) {
    // One sample of delay is a turn by -2πf/sampleRate: about -0.131 rad at 1000 Hz, none at 0 Hz
    // (z1 = 1) and half a turn at 24000 Hz (z1 = -1).
    const std::complex<double> z1 = std::polar(1.0, -6.283185307179586 * freq / sampleRate);
    const std::complex<double> z2 = z1 * z1;
    // The leading denominator term is fixed at 1, so the coefficients must already be normalised.
    // na1 and na2 are added here, which means that the recursion subtracts them: a negative na1
    // feeds the last output back with a positive sign.
    return std::abs((k.nb0 + k.nb1 * z1 + k.nb2 * z2) / (1.0 + k.na1 * z1 + k.na2 * z2));
}

double decibels(double gain) {
    return 20.0 * std::log10(gain);
}

// The lengths add up to exactly `total`, which callers rely on when they index the output: 24000
// gives 46 blocks of 512 and a last one of 448.
std::vector<int64_t> blocks(int64_t total, int64_t size = 512) {
    std::vector<int64_t> lengths(static_cast<size_t>(total / size), size);
    if (total % size) lengths.push_back(total % size);
    return lengths;
}

using FilterOfInput = std::function<std::shared_ptr<GeneratorBase>(ValidGeneratorInput input)>;

/// The steady-state gain in dB of the filter for a sine at `freq`: RMS over the last whole periods of 0.5 s.
double renderedGainDB(const FilterOfInput& filter, double freq) {
    GeneratorHarness harness;
    const size_t length = 24000;
    const auto out = harness.renderChannel(filter(sequence(sine(length, freq, sampleRate))), blocks(length));
    // The RMS is unbiased only over whole periods, so `freq` should divide the sample rate: 1000
    // Hz gives 48 samples and 16000 Hz gives 3. Otherwise the rounded period drifts against the
    // sine.
    const size_t period = static_cast<size_t>(std::llround(sampleRate / freq));
    // At 1000 Hz this is 12000 / 48 = 250 periods. Below 4 Hz a period is longer than the half
    // that is measured, the count becomes 0 and the result is NaN.
    const size_t periods = (length / 2) / period;
    double sum = 0.0;
    // Starting at 12000 or later leaves the filter at least 0.25 s to settle, so the starting
    // transient does not count towards the level.
    for (size_t n = length - periods * period; n < length; ++n)
        sum += out[n] * out[n];
    const double rms = std::sqrt(sum / static_cast<double>(periods * period));
    // A sine of amplitude 1 has an RMS of 1/√2, so the factor √2 makes a filter of unity gain read
    // 0 dB.
    return decibels(rms * std::sqrt(2.0));
}

} // namespace

// The level at the cutoff and the slope beyond it, from the sound itself.
TEST(CookbookFilters, LowAndHighPassLevelAtTheCutoffAndSlope) {
    // The gain of these designs at the corner is Q itself, so this Q gives 20·log10(0.7071) =
    // -3.0103 dB there.
    const double q = 1.0 / std::sqrt(2.0);
    const FilterOfInput lowPass = [q](ValidGeneratorInput in) {
        // The last two arguments are the multiply and add applied to the output. 1 and 0 leave the
        // filter's own level to be measured.
        return make<RBJLowPass::Audio>(in, 1000.0, q, 1.0, 0.0);
    };
    const FilterOfInput highPass = [q](ValidGeneratorInput in) {
        return make<RBJHighPass::Audio>(in, 1000.0, q, 1.0, 0.0);
    };
    EXPECT_NEAR(renderedGainDB(lowPass, 1000.0), -3.0103, 0.01);
    EXPECT_NEAR(renderedGainDB(highPass, 1000.0), -3.0103, 0.01);
    EXPECT_NEAR(renderedGainDB(lowPass, 100.0), 0.0, 0.01);
    EXPECT_NEAR(renderedGainDB(highPass, 12000.0), 0.0, 0.3);
    // two poles: 12 dB per octave well past the corner
    EXPECT_NEAR(renderedGainDB(lowPass, 6000.0) - renderedGainDB(lowPass, 3000.0), -12.0, 0.8);
    // Far below the corner the bilinear transform hardly warps the frequency axis, so 0.2 dB is
    // enough here. The low-pass pair above needs more room: tan(π·6000/48000) / tan(π·3000/48000)
    // is 2.08 rather than 2, which makes the step about -12.7 dB.
    EXPECT_NEAR(renderedGainDB(highPass, 250.0) - renderedGainDB(highPass, 125.0), 12.0, 0.2);
}

TEST(CookbookFilters, ResonantLowPassPeaksNearQ) {
    const FilterOfInput resonant = [](ValidGeneratorInput in) {
        return make<RBJLowPass::Audio>(in, 1000.0, 10.0, 1.0, 0.0);
    };
    // Q 10 must read 20 dB at the corner. The true maximum lies slightly below 1000 Hz and is a
    // little higher, so the test measures at the corner and does not search for the peak.
    EXPECT_NEAR(renderedGainDB(resonant, 1000.0), decibels(10.0), 0.05);
}

TEST(CookbookFilters, BandPassNotchAndAllPassMagnitudes) {
    // one octave at 1000 Hz: α = s' sinh(ω0 · ln2/2 / s'), peak gain 1
    const BiquadCoeffs band = BiquadDesign::bandPass(1000.0, 1.0, true, sampleRate);
    const double w0 = 1000.0 * 6.283185307179586 / sampleRate;
    // With w0 about 0.1309 this comes to roughly 0.0463, so nb0 is near 0.0442 and the equivalent
    // Q, sin(w0) / (2α), is about 1.41.
    const double alpha = std::sin(w0) * std::sinh(w0 * 0.34657359027997264 / std::sin(w0));
    EXPECT_NEAR(band.nb0, alpha / (1.0 + alpha), 1e-16);
    EXPECT_NEAR(magnitude(band, 1000.0), 1.0, 1e-12);
    EXPECT_LT(magnitude(band, 100.0), 0.1);
    // The flag says how the second argument is read: true for a bandwidth in octaves, false for Q.
    // This design keeps its peak at 1 for either, while the skirt design below peaks at Q.
    EXPECT_NEAR(magnitude(BiquadDesign::bandPass(1000.0, 5.0, false, sampleRate), 1000.0), 1.0, 1e-12);
    EXPECT_NEAR(magnitude(BiquadDesign::bandPassSkirt(1000.0, 5.0, false, sampleRate), 1000.0), 5.0, 1e-9);
    EXPECT_NEAR(magnitude(BiquadDesign::bandPassSkirt(1000.0, 1.0, true, sampleRate), 1000.0),
                std::sin(w0) / (2.0 * alpha), 1e-9); // peak gain Q = s / (2α)
    const FilterOfInput skirt = [](ValidGeneratorInput in) {
        // The generator chooses between Q and bandwidth by WidthMode where the design function
        // takes a bool, so this render also covers that translation.
        return make<RBJBandPassSkirt::Audio>(in, 1000.0, RBJBandPassSkirt::WidthMode::q, 5.0, 1.0, 0.0);
    };
    EXPECT_NEAR(renderedGainDB(skirt, 1000.0), decibels(5.0), 0.01);

    // The numerator's zeros lie on the unit circle at the notch frequency, so the gain there
    // vanishes up to rounding whatever the Q.
    EXPECT_LT(magnitude(BiquadDesign::notch(1000.0, 2.0, sampleRate), 1000.0), 1e-12);
    EXPECT_NEAR(magnitude(BiquadDesign::notch(1000.0, 2.0, sampleRate), 50.0), 1.0, 1e-3);
    for (double f : {10.0, 500.0, 1000.0, 5000.0, 20000.0})
        EXPECT_NEAR(magnitude(BiquadDesign::allPass(1000.0, 0.7, sampleRate), f), 1.0, 1e-12) << f;
}

TEST(CookbookFilters, PeakingAndShelvingLevels) {
    // Q sets only the width of the bell; the gain at its centre stays 10^(6/20) = 10^0.3, about
    // 1.995.
    for (double q : {0.1, 1.0, 10.0})
        EXPECT_NEAR(magnitude(BiquadDesign::peakingEQ(1000.0, 6.0, q, sampleRate), 1000.0),
                    std::pow(10.0, 0.3), 1e-9)
            << q;
    // α divides by Q, so 0 cannot be used as it stands. The design answers with the same set as
    // for Q 1e-6 and is not silent.
    EXPECT_EQ(BiquadDesign::peakingEQ(1000.0, 6.0, 0.0, sampleRate),
              BiquadDesign::peakingEQ(1000.0, 6.0, 1e-6, sampleRate));
    const BiquadCoeffs low = BiquadDesign::lowShelf(1000.0, 12.0, 1.0, sampleRate);
    // A shelf reaches its full gain at one end of the band and unity at the other, so 0 Hz and
    // half the sample rate give exact targets: 10^(12/20) is about 3.98.
    EXPECT_NEAR(magnitude(low, 0.0), std::pow(10.0, 12.0 / 20.0), 1e-9);
    EXPECT_NEAR(magnitude(low, sampleRate / 2), 1.0, 1e-9);
    const BiquadCoeffs high = BiquadDesign::highShelf(1000.0, 12.0, 1.0, sampleRate);
    EXPECT_NEAR(magnitude(high, 0.0), 1.0, 1e-9);
    EXPECT_NEAR(magnitude(high, sampleRate / 2), std::pow(10.0, 12.0 / 20.0), 1e-9);
    const FilterOfInput lowShelf = [](ValidGeneratorInput in) {
        return make<RBJLowShelf::Audio>(in, 1000.0, -12.0, 1.0, 1.0, 0.0);
    };
    EXPECT_NEAR(renderedGainDB(lowShelf, 50.0), -12.0, 0.1);
    EXPECT_NEAR(renderedGainDB(lowShelf, 16000.0), 0.0, 0.1);
}

// A gain of 0 dB makes the numerator equal the denominator: the signal passes.
TEST(CookbookFilters, ZeroGainPassesTheSignal) {
    const auto noise = whiteNoise(2000, 0.5);
    using Maker = std::shared_ptr<GeneratorBase> (*)(ValidGeneratorInput);
    // A lambda without captures converts to a function pointer only if the return type matches
    // exactly, hence the spelled-out shared_ptr<GeneratorBase> on each one.
    const Maker makers[] = {
        [](ValidGeneratorInput in) -> std::shared_ptr<GeneratorBase> {
            return make<RBJPeakingEQ::Audio>(in, 1000.0, 0.0, 3.0, 1.0, 0.0);
        },
        [](ValidGeneratorInput in) -> std::shared_ptr<GeneratorBase> {
            return make<RBJLowShelf::Audio>(in, 1000.0, 0.0, 0.5, 1.0, 0.0);
        },
        [](ValidGeneratorInput in) -> std::shared_ptr<GeneratorBase> {
            return make<RBJHighShelf::Audio>(in, 1000.0, 0.0, 1.0, 1.0, 0.0);
        },
    };
    for (const Maker maker : makers) {
        GeneratorHarness harness;
        const auto out = harness.renderChannel(maker(sequence(noise)), blocks(2000));
        // Compared with a tolerance because the recursion still runs and rounds, even though its
        // numerator and denominator cancel on paper.
        for (size_t n = 0; n < noise.size(); ++n)
            ASSERT_NEAR(out[n], noise[n], 1e-12) << n;
    }
}

// Out-of-range frequencies silence the block; the output memory is cleared and the input memory keeps
// following the signal, so the filter resumes cleanly.
TEST(CookbookFilters, OutOfRangeFrequencySilencesAndResumes) {
    // 23977 Hz is silent while 23976 Hz still gives a design below, which places the upper limit
    // just under half the sample rate.
    for (double freq : {0.0, -100.0, notANumber, 23977.0}) {
        GeneratorHarness harness;
        // Multiply and add still apply to a silent block: 0 · 2 + 0.25 leaves a constant 0.25.
        const auto lowPass = make<RBJLowPass::Audio>(sequence(whiteNoise(64, 1.0)), freq, 0.7, 2.0, 0.25);
        EXPECT_EQ(harness.renderChannel(lowPass, {64}), std::vector<double>(64, 0.25)) << freq;
        EXPECT_EQ(lowPass->state.y1, 0.0);
        EXPECT_NE(lowPass->state.x1, 0.0);
    }
    // A default-constructed set is how a design reports silence, so comparing with it tells
    // whether a design was made at all.
    EXPECT_NE(BiquadDesign::lowPass(23976.0, 0.7, sampleRate), BiquadCoeffs{});
    EXPECT_EQ(BiquadDesign::lowShelf(1000.0, 12.0, 0.0, sampleRate), BiquadCoeffs{});
    EXPECT_EQ(BiquadDesign::highShelf(1000.0, 12.0, -1.0, sampleRate), BiquadCoeffs{});

    GeneratorHarness harness;
    auto freq = make<SequenceSource>(std::vector<double>{1000.0});
    std::vector<double> freqs(64, -1.0);
    freqs.resize(128, 1000.0);
    const auto noise = whiteNoise(128, 1.0);
    const auto modulated = make<RBJLowPass::Audio>(sequence(noise), sequence(freqs), 0.7, 1.0, 0.0);
    // The division into 64 and 64 matters: each block takes its frequency from its own samples, so
    // the first sees only -1 and the second only 1000.
    const auto out = harness.renderChannel(modulated, {64, 64});
    EXPECT_EQ(peakFrom(std::vector<double>(out.begin(), out.begin() + 64), 0), 0.0);
    // the second block starts from cleared output memory and the true input memory
    BiquadState reference{noise[63], noise[62], 0.0, 0.0};
    std::vector<double> expected(64);
    runBiquad(BiquadDesign::lowPass(1000.0, 0.7, sampleRate), reference, ChannelView{noise.data() + 64, 64},
              expected.data(), 64);
    // Exact equality is possible because the second block starts and ends at 1000 Hz, so a ramp
    // between its two designs is flat.
    for (size_t n = 0; n < 64; ++n)
        EXPECT_EQ(out[64 + n], expected[n]) << n;
}

// A design that cannot come out finite (a NaN gain or Q, a gain so large it overflows) is the silent set, so
// a bad value for one block does not leave NaN in the filter memory for ever.
TEST(CookbookFilters, NonFiniteDesignsAreSilentAndRecover) {
    EXPECT_EQ(BiquadDesign::peakingEQ(1000.0, notANumber, 1.0, sampleRate), BiquadCoeffs{});
    // A gain of 1e6 dB means a power of ten far beyond the range of a double, so the overflow has
    // to be caught after computing, not by a check for NaN arguments.
    EXPECT_EQ(BiquadDesign::lowShelf(1000.0, 1e6, 1.0, sampleRate), BiquadCoeffs{});
    EXPECT_EQ(BiquadDesign::lowPass(1000.0, notANumber, sampleRate), BiquadCoeffs{});
    EXPECT_EQ(BiquadDesign::bandPass(1000.0, notANumber, true, sampleRate), BiquadCoeffs{});

    GeneratorHarness harness;
    std::vector<double> gains(64, notANumber);
    gains.resize(128, 6.0);
    const auto eq =
        make<RBJPeakingEQ::Audio>(sequence(whiteNoise(128, 1.0)), 1000.0, sequence(gains), 1.0, 1.0, 0.0);
    const auto out = harness.renderChannel(eq, {64, 64});
    for (double y : out)
        ASSERT_TRUE(std::isfinite(y));
    // Finite output alone would also hold for a filter that stayed silent; sound in the second
    // block shows that the good gain took effect.
    EXPECT_GT(peakFrom(out, 64), 0.0);
}

// Shelf slopes too steep for their gain used to leave no damping at all: both poles on the unit circle and a
// ring that never ended. The poles now stay inside and an impulse dies away.
TEST(CookbookFilters, OverSteepShelvesStayDamped) {
    for (bool low : {true, false}) {
        for (double gain : {12.0, -12.0, 24.0}) {
            const BiquadCoeffs k = low ? BiquadDesign::lowShelf(1000.0, gain, 50.0, sampleRate)
                                       : BiquadDesign::highShelf(1000.0, gain, 50.0, sampleRate);
            // Without this, a design that gave up and went silent could pass for a damped one.
            ASSERT_NE(k, BiquadCoeffs{});
            // complex poles: |p|² = na2
            EXPECT_LT(k.na2, 1.0) << low << " " << gain;
            // A negative discriminant means a complex conjugate pair. Only then is na2 the squared
            // radius of both poles, which the check above depends on.
            EXPECT_LT(k.na1 * k.na1, 4.0 * k.na2);

            GeneratorHarness harness;
            std::vector<double> impulse(96000, 0.0);
            impulse[0] = 1.0;
            // The two branches make different types, so one is converted to the base pointer to
            // give the conditional a common type.
            const auto shelf =
                low ? std::shared_ptr<GeneratorBase>(
                          make<RBJLowShelf::Audio>(sequence(impulse), 1000.0, gain, 50.0, 1.0, 0.0))
                    : make<RBJHighShelf::Audio>(sequence(impulse), 1000.0, gain, 50.0, 1.0, 0.0);
            const auto out = harness.renderChannel(shelf, blocks(96000));
            // The last half second of the two must stay under a millionth of the overall peak,
            // which is -120 dB.
            EXPECT_LT(peakFrom(out, 72000), 1e-6 * peakFrom(out, 0)) << low << " " << gain;
        }
    }
}

// With a generator parameter the coefficients move in a straight line from the design of the block's first
// parameter samples to that of its last; the samples between are not read.
TEST(CookbookFilters, GeneratorParametersRampTheCoefficients) {
    const auto noise = whiteNoise(64, 1.0);
    std::vector<double> freqs(64, 0.0); // 0 would silence the block if it were read
    freqs.front() = 500.0;
    freqs.back() = 4000.0;
    GeneratorHarness harness;
    const auto lowPass = make<RBJLowPass::Audio>(sequence(noise), sequence(freqs), 2.0, 1.0, 0.0);
    const auto out = harness.renderChannel(lowPass, {64});
    BiquadState state;
    std::vector<double> expected(64);
    runBiquadRamped(BiquadDesign::lowPass(500.0, 2.0, sampleRate),
                    BiquadDesign::lowPass(4000.0, 2.0, sampleRate), state, ChannelView{noise.data(), 64},
                    expected.data(), 64);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(lowPass->prevSampleRate, -1.0); // the cache is not touched on this path

    // the gain of a shelf ramps the same way
    std::vector<double> gains(64, notANumber);
    // The samples between the ends stay NaN, so reading any of them would spoil the match with the
    // finite reference.
    gains.front() = -6.0;
    gains.back() = 6.0;
    const auto shelf = make<RBJHighShelf::Audio>(sequence(noise), 2000.0, sequence(gains), 1.0, 1.0, 0.0);
    BiquadState shelfState;
    runBiquadRamped(BiquadDesign::highShelf(2000.0, -6.0, 1.0, sampleRate),
                    BiquadDesign::highShelf(2000.0, 6.0, 1.0, sampleRate), shelfState,
                    ChannelView{noise.data(), 64}, expected.data(), 64);
    EXPECT_EQ(harness.renderChannel(shelf, {64}), expected);
}

TEST(BiquadKernel, RampIsLinearAndAOneSampleBlockUsesTheStart) {
    // With only nb0 set, the output is the input times the current coefficient. Three samples have
    // two steps of (3 - 1) / 2 = 1, so the gains are 1, 2, 3 and the last sample reaches the end
    // set. A single sample has no step to divide by and takes the start set.
    const BiquadCoeffs start{1.0, 0.0, 0.0, 0.0, 0.0};
    const BiquadCoeffs end{3.0, 0.0, 0.0, 0.0, 0.0};
    const double impulses[] = {1.0, 1.0, 1.0};
    double out[3];
    BiquadState state;
    runBiquadRamped(start, end, state, ChannelView{impulses, 3}, out, 3);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], 2.0);
    EXPECT_EQ(out[2], 3.0);
    BiquadState single;
    runBiquadRamped(start, end, single, ChannelView{impulses, 1}, out, 1);
    EXPECT_EQ(out[0], 1.0);
}

TEST(BiquadKernel, OutputMemoryBelowTheGuardIsStoredAsZeroAndNotANumberFromRest) {
    // Each output is half the one before: 8e-30 gives 4e-30, 2e-30, 1e-30, 5e-31 and 2.5e-31. The
    // flush to zero applies to the memory kept after the block; doing it to the samples would
    // change out[4]. The empty view reads as silence.
    const BiquadCoeffs halving{0.0, 0.0, 0.0, -0.5, 0.0};
    BiquadState state{0.0, 0.0, 8e-30, 0.0};
    double out[5];
    runBiquad(halving, state, ChannelView{}, out, 5);
    EXPECT_EQ(out[4], 2.5e-31); // the samples keep their values
    EXPECT_EQ(state.y1, 0.0);
    EXPECT_EQ(state.y2, 0.0);
    // A memory that went NaN spoils the block it is in, then starts again from rest.
    BiquadState poisoned{0.0, 0.0, notANumber, 0.0};
    runBiquad(halving, poisoned, ChannelView{}, out, 1);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(poisoned.y1, 0.0);
    EXPECT_EQ(poisoned.y2, 0.0);
    const double input[3] = {1.0, notANumber, 1.0};
    BiquadState fed;
    runBiquad(BiquadDesign::lowPass(1000.0, 0.7, 48000.0), fed, ChannelView{input, 3}, out, 3);
    // After this block x1 would be the good last sample 1.0 and x2 the NaN. All four memories are
    // cleared together, because a NaN left in x2 would enter the next block's first output.
    EXPECT_EQ(fed.x1, 0.0);
    EXPECT_EQ(fed.x2, 0.0);
    EXPECT_EQ(fed.y1, 0.0);
    EXPECT_EQ(fed.y2, 0.0);
}

// Constant parameters design once and again only when a parameter or the sample rate changes.
TEST(CookbookFilters, ConstantParametersDesignOnlyOnChange) {
    GeneratorHarness harness;
    double freq = 1000.0;
    // The closure counts as a constant parameter, not a generator: its value is taken once per
    // block, so changing `freq` between renders is seen by the next one.
    const auto lowPass = make<RBJLowPass::Audio>(
        0.5, Closure([&freq](const SynthGraph&, int64_t) { return freq; }), 0.7, 1.0, 0.0);
    EXPECT_EQ(lowPass->prevSampleRate, -1.0);
    EXPECT_EQ(lowPass->previousParameters[0], -1.0);
    harness.renderChannel(lowPass, {64});
    EXPECT_EQ(lowPass->cachedCoeffs, BiquadDesign::lowPass(1000.0, 0.7, sampleRate));
    EXPECT_EQ(lowPass->previousParameters[0], 1000.0);
    EXPECT_EQ(lowPass->prevSampleRate, sampleRate);
    lowPass->cachedCoeffs.nb0 = 42.0; // shows whether the next block designs again
    harness.renderChannel(lowPass, {64});
    EXPECT_EQ(lowPass->cachedCoeffs.nb0, 42.0);
    freq = 2000.0;
    harness.renderChannel(lowPass, {64});
    EXPECT_EQ(lowPass->cachedCoeffs, BiquadDesign::lowPass(2000.0, 0.7, sampleRate));
    // The parameters stay the same here, so only the comparison of sample rates can trigger the
    // new design.
    harness.engine().setSampleRate(44100.0);
    harness.renderChannel(lowPass, {64});
    EXPECT_EQ(lowPass->cachedCoeffs, BiquadDesign::lowPass(2000.0, 0.7, 44100.0));

    const auto shelf = make<RBJLowShelf::Audio>(0.5, 1000.0, 3.0, 1.0, 1.0, 0.0);
    // NaN compares unequal to every number, so the first block always designs. A start of -1 would
    // not do for a shelf, where -1 dB is a valid gain.
    EXPECT_TRUE(std::isnan(shelf->previousParameters[0]));
    harness.renderChannel(shelf, {8});
    EXPECT_EQ(shelf->previousParameters[1], 3.0);
}

TEST(CookbookFilters, MultiplyAddScalesTheOutputNotTheMemory) {
    const auto noise = whiteNoise(256, 1.0);
    GeneratorHarness harness;
    const auto plain =
        make<RBJBandPass::Audio>(sequence(noise), 3000.0, RBJBandPass::WidthMode::q, 2.0, 1.0, 0.0);
    const auto scaled =
        make<RBJBandPass::Audio>(sequence(noise), 3000.0, RBJBandPass::WidthMode::q, 2.0, 3.0, -1.0);
    const auto a = harness.renderChannel(plain, {256});
    GeneratorHarness other;
    const auto b = other.renderChannel(scaled, {256});
    // Exact equality requires the same order of operations as the generator: multiply first, then
    // add.
    for (size_t n = 0; n < a.size(); ++n)
        ASSERT_EQ(b[n], a[n] * 3.0 + -1.0) << n;
    // The memory holds the output before scaling. Feeding the scaled value back would alter the
    // recursion and with it the filter's response.
    EXPECT_EQ(plain->state.y1, scaled->state.y1);
}

// Random per-sample modulation of every parameter never drives a filter unstable.
TEST(CookbookFilters, StayBoundedUnderRandomPerSampleModulation) {
    const size_t length = 48000 * 5;
    std::mt19937 random(7);
    // Drawing the logarithm and taking exp below gives each octave equal weight. The range ends
    // under the upper frequency limit, so no block falls silent and hides a growing filter.
    std::uniform_real_distribution<double> logFreq(std::log(20.0), std::log(23000.0));
    std::uniform_real_distribution<double> logQ(std::log(0.3), std::log(30.0));
    std::uniform_real_distribution<double> gain(-24.0, 24.0);
    std::uniform_real_distribution<double> slope(0.1, 3.0);
    std::vector<double> freqs(length), qs(length), gains(length), slopes(length);
    for (size_t n = 0; n < length; ++n) {
        freqs[n] = std::exp(logFreq(random));
        qs[n] = std::exp(logQ(random));
        gains[n] = gain(random);
        slopes[n] = slope(random);
    }
    const auto noise = whiteNoise(length, 0.5);
    const std::vector<std::function<std::shared_ptr<GeneratorBase>()>> makers = {
        [&] { return make<RBJLowPass::Audio>(sequence(noise), sequence(freqs), sequence(qs), 1.0, 0.0); },
        [&] { return make<RBJHighPass::Audio>(sequence(noise), sequence(freqs), sequence(qs), 1.0, 0.0); },
        [&] {
            return make<RBJBandPass::Audio>(sequence(noise), sequence(freqs),
                                            RBJBandPass::WidthMode::bandwidth, sequence(slopes), 1.0, 0.0);
        },
        [&] {
            return make<RBJBandPassSkirt::Audio>(sequence(noise), sequence(freqs),
                                                 RBJBandPassSkirt::WidthMode::q, sequence(qs), 1.0, 0.0);
        },
        [&] { return make<RBJNotch::Audio>(sequence(noise), sequence(freqs), sequence(qs), 1.0, 0.0); },
        [&] { return make<RBJAllPass::Audio>(sequence(noise), sequence(freqs), sequence(qs), 1.0, 0.0); },
        [&] {
            return make<RBJPeakingEQ::Audio>(sequence(noise), sequence(freqs), sequence(gains), sequence(qs),
                                             1.0, 0.0);
        },
        [&] {
            return make<RBJLowShelf::Audio>(sequence(noise), sequence(freqs), sequence(gains),
                                            sequence(slopes), 1.0, 0.0);
        },
        [&] {
            return make<RBJHighShelf::Audio>(sequence(noise), sequence(freqs), sequence(gains),
                                             sequence(slopes), 1.0, 0.0);
        },
    };
    for (size_t m = 0; m < makers.size(); ++m) {
        GeneratorHarness harness;
        // Parameters are read at the ends of a block, so blocks of 64 give 3750 ramps between
        // unrelated designs; longer blocks would test fewer jumps.
        const auto out = harness.renderChannel(makers[m](), blocks(static_cast<int64_t>(length), 64));
        double peak = 0.0;
        for (double y : out) {
            // This check has to come before the maximum: std::max(peak, NaN) returns peak, so a
            // NaN would go unnoticed in the bound below.
            ASSERT_TRUE(std::isfinite(y)) << "filter " << m;
            peak = std::max(peak, std::fabs(y));
        }
        // Jumps between random designs leave transients of up to a few thousand times the input; an unstable
        // section would grow without bound over these 5 s instead.
        EXPECT_LT(peak, 1e4) << "filter " << m;
    }
}
