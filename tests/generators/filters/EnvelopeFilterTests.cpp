// The envelope-controlled filter: its settings at the worked figures and edge values; at rest (sensitivity 0)
// it is the two-integrator state-variable filter at one end of its sweep, which scipy's lfilter of that
// filter's transfer functions confirms; swept by loud noise it matches a reference written from its formulas
// (tools/envelope_filter_check.py) and stays finite under sox's stats; inputs that stop delivering, inputs
// that are not finite and the control rate's ramps.

#include "QuenmoorSynth/generators/filters/EnvelopeFilter.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double sr = 48000.0;

std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

/// Whole blocks of 512 and the rest.
std::vector<int64_t> blocksOf(size_t length) {
    std::vector<int64_t> segments(length / 512, 512);
    if (length % 512 != 0) segments.push_back(static_cast<int64_t>(length % 512));
    return segments;
}

const char* modeName(MuTronIIIMode mode) {
    switch (mode) {
    case MuTronIIIMode::lowpass:
        return "lowpass";
    case MuTronIIIMode::bandpass:
        return "bandpass";
    case MuTronIIIMode::highpass:
        return "highpass";
    }
    return "?";
}

/// An audio-rate source whose segments are scripted: each entry says whether the segment delivers a block
/// (its first channel holding `value`, 1) or a block without a channel (-1); the last entry repeats.
class ScriptedSource final : public GeneratorBase {
public:
    ScriptedSource(std::vector<int64_t> script, double value)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , script_(std::move(script))
        , value_(value) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        const int64_t delivers = script_[segment_ < script_.size() ? segment_ : script_.size() - 1];
        ++segment_;
        if (delivers < 0) return {};
        for (int64_t i = 0; i < count; ++i)
            _result.channel(0)[i] = value_;
        return _result.view(count);
    }

private:
    std::vector<int64_t> script_;
    double value_;
    size_t segment_ = 0;
};

std::shared_ptr<MuTronIII::Audio> filter(ValidGeneratorInput input, MuTronIIIMode mode, MuTronIIISweep sweep,
                                         ValidGeneratorInput sensitivity, double peak, double lo, double hi,
                                         double attack = 0.005, double release = 0.15) {
    return make<MuTronIII::Audio>(std::move(input), mode, sweep, std::move(sensitivity), peak, lo, hi, attack,
                                  release, 1.0, 0.0);
}

} // namespace

TEST(MuTronIII, SettingsAtTheWorkedFigures) {
    const auto settings = MuTronIIISettings::make(1.0, 4.0, 200.0, 2000.0, 0.01, 0.2, sr);
    EXPECT_EQ(settings.frequencyCoefficient(0.0), 2.0 * std::sin(200.0 * (std::numbers::pi / sr)));
    EXPECT_NEAR(settings.frequencyCoefficient(0.0), 0.026179191142688883, 1e-16);
    EXPECT_NEAR(settings.cutoff(0.5), 632.4555320336759, 1e-10);
    EXPECT_NEAR(settings.frequencyCoefficient(0.5), 0.08276459500623068, 1e-15);
    EXPECT_NEAR(settings.cutoff(1.0), 2000.0, 1e-10);
    EXPECT_NEAR(settings.frequencyCoefficient(1.0), 0.26105238444010315, 1e-15);
    EXPECT_NEAR(settings.attackCoefficient, 0.9979188352992993, 1e-15);
    EXPECT_NEAR(settings.releaseCoefficient, 0.9998958387584922, 1e-15);
    EXPECT_EQ(settings.damping, 0.25);
}

TEST(MuTronIII, SettingsHoldOutOfRangeParameters) {
    struct Row {
        const char* what;
        double sensitivity, peak, lo, hi, attack, release;
        double expectSensitivity, expectDamping, expectLo, expectHi, expectAttack, expectRelease;
    };
    const double ca = std::exp(-1.0 / (0.01 * sr));
    const std::vector<Row> rows = {
        {"plain", 2, 4, 200, 2000, 0.01, 0.01, 2, 0.25, 200, 2000, ca, ca},
        {"hi below lo", 1, 4, 500, 100, 0.01, 0.01, 1, 0.25, 500, 500, ca, ca},
        {"lo 0", 1, 4, 0, 100, 0.01, 0.01, 1, 0.25, 0.001, 100, ca, ca},
        {"lo negative", 1, 4, -5, 100, 0.01, 0.01, 1, 0.25, 0.001, 100, ca, ca},
        {"lo NaN, hi NaN", 1, 4, notANumber, notANumber, 0.01, 0.01, 1, 0.25, 0.001, 0.001, ca, ca},
        {"lo above nyquist", 1, 4, 30000, 40000, 0.01, 0.01, 1, 0.25, 24000, 24000, ca, ca},
        {"hi above nyquist", 1, 4, 100, inf, 0.01, 0.01, 1, 0.25, 100, 24000, ca, ca},
        {"peak 0.5", 1, 0.5, 100, 200, 0.01, 0.01, 1, 1, 100, 200, ca, ca},
        {"peak NaN", 1, notANumber, 100, 200, 0.01, 0.01, 1, 1, 100, 200, ca, ca},
        {"peak infinite", 1, inf, 100, 200, 0.01, 0.01, 1, 1.0 / muTronIIIMaxPeak, 100, 200, ca, ca},
        {"sensitivity negative", -1, 4, 100, 200, 0.01, 0.01, 0, 0.25, 100, 200, ca, ca},
        {"sensitivity NaN", notANumber, 4, 100, 200, 0.01, 0.01, 0, 0.25, 100, 200, ca, ca},
        {"times 0 and negative", 1, 4, 100, 200, 0, -1, 1, 0.25, 100, 200, 0, 0},
        {"times NaN and infinite", 1, 4, 100, 200, notANumber, inf, 1, 0.25, 100, 200, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto s =
            MuTronIIISettings::make(row.sensitivity, row.peak, row.lo, row.hi, row.attack, row.release, sr);
        EXPECT_TRUE(sameDouble(s.sensitivity, row.expectSensitivity));
        EXPECT_TRUE(sameDouble(s.damping, row.expectDamping));
        EXPECT_TRUE(sameDouble(s.low, row.expectLo));
        EXPECT_TRUE(sameDouble(s.high, row.expectHi));
        EXPECT_TRUE(sameDouble(s.attackCoefficient, row.expectAttack));
        EXPECT_TRUE(sameDouble(s.releaseCoefficient, row.expectRelease));
        // Never outside the region where the recursion is stable.
        for (double e : {0.0, 0.5, 1.0}) {
            const double f = s.frequencyCoefficient(e);
            EXPECT_TRUE(f > 0.0 && f <= 1.0) << f;
            EXPECT_GT(f * s.damping, 0.0);
            EXPECT_LT(f * f + 2.0 * f * s.damping, 4.0);
        }
    }
}

// At rest the filter sits at one end of its sweep: lo sweeping up, hi sweeping down. Its responses are then
//   low-pass f²·z⁻¹/D,  band-pass f·(1 − z⁻¹)/D,  high-pass (1 − z⁻¹)²/D,
//   D = 1 + (f² + d·f − 2)·z⁻¹ + (1 − d·f)·z⁻²
TEST(MuTronIII, AtRestItIsTheStateVariableFilterAtOneEndByLfilter) {
    constexpr size_t length = 96000;
    const std::vector<double> noise = whiteNoise(length, 1.0, 41);
    QuenmoorTest::TemporaryFolder folder;
    writeDoubles(folder / "noise.f64", noise);
    std::string lines;
    struct Case {
        MuTronIIIMode mode;
        MuTronIIISweep sweep;
        double peak;
    };
    for (const Case& c : std::vector<Case>{{MuTronIIIMode::lowpass, MuTronIIISweep::up, 4.0},
                                           {MuTronIIIMode::bandpass, MuTronIIISweep::up, 10.0},
                                           {MuTronIIIMode::highpass, MuTronIIISweep::up, 1.0},
                                           {MuTronIIIMode::lowpass, MuTronIIISweep::down, 2.0},
                                           {MuTronIIIMode::bandpass, MuTronIIISweep::down, 4.0},
                                           {MuTronIIIMode::highpass, MuTronIIISweep::down, 0.5}}) {
        const double lo = 700.0, hi = 5000.0;
        GeneratorHarness harness;
        const auto out = harness.renderChannel(filter(sequence(noise), c.mode, c.sweep, 0.0, c.peak, lo, hi),
                                               blocksOf(length));
        const std::string name =
            std::string(modeName(c.mode)) + (c.sweep == MuTronIIISweep::up ? "-up" : "-down");
        writeDoubles(folder / (name + ".f64"), out);
        const double f = 2.0 * std::sin((c.sweep == MuTronIIISweep::up ? lo : hi) * std::numbers::pi / sr);
        const double d = 1.0 / std::max(c.peak, 1.0);
        const std::string a = "1," + exact(f * f + d * f - 2.0) + "," + exact(1.0 - d * f);
        const std::string b = c.mode == MuTronIIIMode::lowpass    ? "0," + exact(f * f)
                              : c.mode == MuTronIIIMode::bandpass ? exact(f) + "," + exact(-f)
                                                                  : std::string("1,-2,1");
        lines += name + " " + (folder / "noise.f64").string() + " " + (folder / (name + ".f64")).string() +
                 " 1e-9 " + b + " " + a + "\n";
    }
    runReferenceScript(folder, "lfilter_check.py", lines);
}

// Noise bursts of changing level sweep the cutoff through its range; every mode and direction follows the
// formulas to rounding, and the driven render stays finite.
TEST(MuTronIII, SweptByNoiseBurstsItFollowsTheFormulas) {
    constexpr size_t length = 48000;
    std::vector<double> input = whiteNoise(length, 1.0, 43);
    for (size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / sr;
        input[n] *= 0.8 * std::pow(std::sin(std::numbers::pi * 3.0 * t), 8.0);
    }
    QuenmoorTest::TemporaryFolder folder;
    writeDoubles(folder / "bursts.f64", input);
    std::string lines;
    struct Case {
        MuTronIIIMode mode;
        MuTronIIISweep sweep;
        double sensitivity, peak, lo, hi, attack, release;
    };
    for (const Case& c : std::vector<Case>{
             {MuTronIIIMode::bandpass, MuTronIIISweep::up, 1.0, 4.0, 80.0, 3200.0, 0.005, 0.15},
             {MuTronIIIMode::lowpass, MuTronIIISweep::up, 3.0, 8.0, 100.0, 8000.0, 0.001, 0.05},
             {MuTronIIIMode::highpass, MuTronIIISweep::down, 2.0, 2.0, 200.0, 6000.0, 0.02, 0.3},
             {MuTronIIIMode::bandpass, MuTronIIISweep::down, 10.0, 20.0, 50.0, 24000.0, 0.0, 0.0},
         }) {
        GeneratorHarness harness;
        const auto out = harness.renderChannel(
            filter(sequence(input), c.mode, c.sweep, c.sensitivity, c.peak, c.lo, c.hi, c.attack, c.release),
            blocksOf(length));
        for (double v : out)
            ASSERT_TRUE(std::isfinite(v));
        const std::string name =
            std::string(modeName(c.mode)) + (c.sweep == MuTronIIISweep::up ? "-up" : "-down");
        writeDoubles(folder / (name + ".f64"), out);
        lines += name + " " + (folder / "bursts.f64").string() + " " + (folder / (name + ".f64")).string() +
                 " 1e-9 " + modeName(c.mode) + " " + (c.sweep == MuTronIIISweep::up ? "up" : "down") + " " +
                 exact(c.sensitivity) + " " + exact(c.peak) + " " + exact(c.lo) + " " + exact(c.hi) + " " +
                 exact(c.attack) + " " + exact(c.release) + " " + exact(sr) + "\n";
    }
    runReferenceScript(folder, "envelope_filter_check.py", lines);
}

// Driven hard (loud noise bursts, a peak beyond the highest, a sweep over the whole band, the parameters
// changing from block to block) it stays finite and bounded, as sox's stats of the render confirm: sox sees
// the peak level we measure (the render scaled by 1e-9 so that it stays below full scale).
TEST(MuTronIII, DrivenToExtremesStaysFiniteBySoxStats) {
    constexpr size_t length = 48000 * 2;
    std::vector<double> input = whiteNoise(length, 1.0, 47);
    for (size_t n = 0; n < length; ++n)
        input[n] *= n % 9600 < 4800 ? 100.0 : 0.001;
    // Read at each block's last frame: a peak of 1e9 (held at the largest) every other block, 0 otherwise;
    // the top of the sweep stepping through 20 Hz to 24 kHz from block to block.
    std::vector<double> peaks(length), his(length);
    for (size_t n = 0; n < length; ++n) {
        peaks[n] = (n / 512) % 2 == 0 ? 1e9 : 0.0;
        his[n] = 20.0 * std::pow(1200.0, static_cast<double>((n / 512) % 11) / 10.0);
    }
    QuenmoorTest::TemporaryFolder folder;
    for (MuTronIIIMode mode : {MuTronIIIMode::lowpass, MuTronIIIMode::bandpass, MuTronIIIMode::highpass}) {
        GeneratorHarness harness;
        const auto out = harness.renderChannel(
            make<MuTronIII::Audio>(sequence(input), mode, MuTronIIISweep::up, 50.0, sequence(peaks), 20.0,
                                   sequence(his), 0.0, 0.001, 1.0, 0.0),
            blocksOf(length));
        for (double v : out)
            ASSERT_TRUE(std::isfinite(v)) << modeName(mode);
        const double peak = peakFrom(out, 0);
        EXPECT_LT(peak, 1e8) << modeName(mode);
        std::vector<double> scaled(out);
        for (double& v : scaled)
            v *= 1e-9;
        const auto path = folder / (std::string(modeName(mode)) + ".f64");
        writeDoubles(path, scaled);
        const auto result = QuenmoorTest::runTool({"sox", "-t", "raw", "-r", "48000", "-e", "floating-point",
                                                   "-b", "64", "-c", "1", path.string(), "-n", "stats"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::istringstream text(result.output);
        std::string line;
        double peakDb = std::nan("");
        while (std::getline(text, line))
            if (line.rfind("Pk lev dB", 0) == 0) peakDb = std::stod(line.substr(line.find_last_of(' ') + 1));
        EXPECT_NEAR(peakDb, 20.0 * std::log10(peak * 1e-9), 0.05) << modeName(mode) << "\n" << result.output;
    }
}

// A plain input is a constant at every frame: the low-pass answers with the step response and settles at
// the constant, the high-pass starts at it and dies away.
TEST(MuTronIII, AConstantInputIsFilteredAsAStep) {
    GeneratorHarness low, high;
    const auto lowOut =
        low.renderChannel(filter(0.5, MuTronIIIMode::lowpass, MuTronIIISweep::up, 1.0, 1.0, 500.0, 2000.0),
                          std::vector<int64_t>(20, 512));
    const auto highOut = high.renderChannel(
        filter(0.5, MuTronIIIMode::highpass, MuTronIIISweep::up, 1.0, 1.0, 500.0, 2000.0), {512});
    EXPECT_EQ(highOut[0], 0.5);
    EXPECT_LT(std::fabs(highOut.back()), 1e-3);
    EXPECT_NEAR(lowOut.back(), 0.5, 1e-9);
}

// Sensitivity 0 keeps the envelope at 0, so the cutoff rests at lo sweeping up and at hi sweeping down,
// whatever the input's level; with hi below lo the cutoff cannot move at all.
TEST(MuTronIII, CutoffRestsAtTheEndTheSweepStartsFrom) {
    const std::vector<double> loud = whiteNoise(4096, 5.0, 3);
    const auto render = [&](MuTronIIISweep sweep, double sensitivity, double lo, double hi) {
        GeneratorHarness harness;
        return harness.renderChannel(
            filter(sequence(loud), MuTronIIIMode::bandpass, sweep, sensitivity, 4.0, lo, hi),
            std::vector<int64_t>(8, 512));
    };
    EXPECT_EQ(render(MuTronIIISweep::up, 0.0, 300.0, 3000.0), render(MuTronIIISweep::up, 5.0, 300.0, 300.0));
    EXPECT_EQ(render(MuTronIIISweep::down, 0.0, 300.0, 3000.0),
              render(MuTronIIISweep::up, 5.0, 3000.0, 3000.0));
    EXPECT_EQ(render(MuTronIIISweep::up, 5.0, 3000.0, 300.0),
              render(MuTronIIISweep::down, 0.0, 3000.0, 300.0));
    EXPECT_NE(render(MuTronIIISweep::up, 5.0, 300.0, 3000.0), render(MuTronIIISweep::up, 0.0, 300.0, 3000.0));
}

// A non-finite input sample outputs 0 and restarts the filter and the follower from rest; the next finite
// samples are filtered normally.
TEST(MuTronIII, NonFiniteInputRestartsFromRest) {
    std::vector<double> input(2048, 0.5);
    input[10] = notANumber;
    input[700] = inf;
    input[701] = -inf;
    GeneratorHarness harness, clean;
    const auto out = harness.renderChannel(
        filter(sequence(input), MuTronIIIMode::lowpass, MuTronIIISweep::up, 1.0, 4.0, 400.0, 4000.0),
        {512, 512, 512, 512});
    EXPECT_EQ(out[10], 0.0);
    EXPECT_EQ(out[700], 0.0);
    EXPECT_EQ(out[701], 0.0);
    for (double v : out)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(out.back(), 0.5, 1e-6);
    // From rest again: the frames after the last bad one repeat the start of a fresh filter on the constant.
    const auto fresh = clean.renderChannel(
        filter(0.5, MuTronIIIMode::lowpass, MuTronIIISweep::up, 1.0, 4.0, 400.0, 4000.0), {100});
    for (size_t n = 0; n < 100; ++n)
        ASSERT_TRUE(sameDouble(out[702 + n], fresh[n])) << n;
}

// A sensitivity without bound makes |x|·s infinite (or NaN for silence): the follower restarts from 0
// instead of keeping a non-finite level, and the output stays finite.
TEST(MuTronIII, InfiniteSensitivityStaysFinite) {
    std::vector<double> input = whiteNoise(2048, 1.0, 5);
    for (size_t n = 0; n < 2048; n += 3)
        input[n] = 0.0;
    GeneratorHarness harness;
    const auto f =
        filter(sequence(input), MuTronIIIMode::bandpass, MuTronIIISweep::up, inf, 4.0, 100.0, 5000.0);
    const auto out = harness.renderChannel(f, {512, 512, 512, 512});
    for (double v : out)
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(f->_prevAmp));
}

// An input generator that stops delivering channels reads as silence: the filter rings out from where it
// was rather than replaying a block or going quiet at once.
TEST(MuTronIII, InputThatStopsDeliveringReadsAsSilence) {
    GeneratorHarness harness, reference;
    const auto out =
        harness.renderChannel(filter(make<ScriptedSource>(std::vector<int64_t>{1, -1}, 0.7),
                                     MuTronIIIMode::bandpass, MuTronIIISweep::up, 1.0, 4.0, 300.0, 3000.0),
                              {512, 512});
    std::vector<double> explicitInput(1024, 0.0);
    std::fill_n(explicitInput.begin(), 512, 0.7);
    const auto expected = reference.renderChannel(
        filter(sequence(explicitInput), MuTronIIIMode::bandpass, MuTronIIISweep::up, 1.0, 4.0, 300.0, 3000.0),
        {512, 512});
    EXPECT_EQ(out, expected);
    EXPECT_NE(out[600], 0.0); // ringing out, not silenced
}

// Parameters are read once per block at the block's last frame; a generator without a channel gives its
// single value.
TEST(MuTronIII, ParametersAreReadAtTheLastFrameWithinTheBlock) {
    const std::vector<double> noise = whiteNoise(512, 1.0, 8);
    const auto render = [&](ValidGeneratorInput freqHi) {
        GeneratorHarness harness;
        return harness.renderChannel(make<MuTronIII::Audio>(sequence(noise), MuTronIIIMode::bandpass,
                                                            MuTronIIISweep::up, 2.0, 4.0, 100.0,
                                                            std::move(freqHi), 0.005, 0.15, 1.0, 0.0),
                                     {512});
    };
    std::vector<double> ramp(512);
    for (size_t n = 0; n < 512; ++n)
        ramp[n] = 10.0 * static_cast<double>(n);
    EXPECT_EQ(render(sequence(ramp)), render(5110.0));
    EXPECT_EQ(render(make<ScriptedSource>(std::vector<int64_t>{1}, 2500.0)), render(2500.0));
    // floatValue of an audio-rate generator without a channel is 0, so hi falls to lo.
    EXPECT_EQ(render(make<ScriptedSource>(std::vector<int64_t>{-1}, 2500.0)), render(100.0));
}

// The control rate runs the same filter over every frame and draws each segment as a straight line from the
// previous segment's last filter value to this one's.
TEST(MuTronIII, ControlRampsBetweenTheFilterValuesAtSegmentEnds) {
    const std::vector<double> noise = whiteNoise(4096, 1.0, 9);
    const std::vector<int64_t> segments = {64, 1, 100, 512, 37, 300};
    GeneratorHarness audioHarness, controlHarness, scaledHarness;
    const auto audio = audioHarness.renderChannel(
        make<MuTronIII::Audio>(sequence(noise), MuTronIIIMode::lowpass, MuTronIIISweep::up, 2.0, 3.0, 200.0,
                               4000.0, 0.002, 0.05, 1.0, 0.0),
        segments);
    const auto control = make<MuTronIII::Control>(sequence(noise), MuTronIIIMode::lowpass, MuTronIIISweep::up,
                                                  2.0, 3.0, 200.0, 4000.0, 0.002, 0.05, 1.0, 0.0);
    const auto ramps = controlHarness.renderChannel(control, segments);
    const auto scaled = make<MuTronIII::Control>(sequence(noise), MuTronIIIMode::lowpass, MuTronIIISweep::up,
                                                 2.0, 3.0, 200.0, 4000.0, 0.002, 0.05, 2.0, 1.0);
    const auto scaledRamps = scaledHarness.renderChannel(scaled, segments);
    ASSERT_EQ(ramps.size(), audio.size());
    double from = 0.0;
    size_t start = 0;
    for (int64_t count : segments) {
        const size_t end = start + static_cast<size_t>(count);
        const double to = audio[end - 1];
        EXPECT_EQ(ramps[end - 1], to);
        for (size_t n = start; n < end; ++n) {
            const double expected = from + static_cast<double>(n - start + 1) * (to - from) / count;
            ASSERT_NEAR(ramps[n], expected, 1e-12) << n;
            ASSERT_NEAR(scaledRamps[n], 2.0 * ramps[n] + 1.0, 1e-12) << n;
        }
        from = to;
        start = end;
    }
    EXPECT_EQ(control->previousOutputValue, audio.back());
    EXPECT_EQ(control->_rampTarget, audio.back());
    EXPECT_EQ(scaled->previousOutputValue, scaledRamps.back());
    EXPECT_EQ(scaled->_rampTarget, audio.back());
}
