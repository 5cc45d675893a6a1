// Dynamic stochastic synthesis: the sampler's laws against an independent Python model, the tables drawn at
// construction and the sizes refused, straight segments and the Catmull-Rom curve, knum, the duration bounds,
// Gendy3's segment length, seeds, the range sox measures over 30 s, the degenerate values on a thread that
// flushes denormals, and the audio thread's allocations.

#include "QuenmoorSynth/audiofiles/WavFile.hpp"
#include "QuenmoorSynth/generators/chaos/Gendy.hpp"
#include "QuenmoorSynth/generators/granular/GranularErrors.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/granular/GranularTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/FlushToZero.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorGranularTest::blocksOf;
using QuenmoorTest::GeneratorHarness;

namespace {

// Checks the Gendy generators from the single random step up to whole rendered files. The sampler
// tests call gendySample directly with an explicit state word, so they can compare both the value
// and the number of draws used. The generator tests render through GeneratorHarness and then read
// the public tables and position fields, because a walk step only shows there once its segment has
// ended. Expected segment lengths are written as sr divided by a frequency, so sr has to be the
// rate the harness runs at: 480 Hz stands for 100 samples throughout.
constexpr double sr = 48000.0;
const double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr auto gauss = DistributionKind::gauss;

// The harness is new for each call but the generator is not: rendering one generator twice
// continues its walk, so tests that compare renders build a generator for each.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    return GeneratorHarness().renderChannel(generator, segments);
}

// Doubles of one sign sort like their bit patterns, so subtracting the patterns counts the
// representable steps between them: 1.0 and the next double above it are 1 apart. Equality is
// tested first so that 0.0 and -0.0 count as 0 apart. Otherwise values of opposite sign, or one
// NaN against a number, give the largest distance and fail any tolerance.
uint64_t ulpDistance(double a, double b) {
    if (a == b || (std::isnan(a) && std::isnan(b))) return 0;
    if (std::signbit(a) != std::signbit(b) || std::isnan(a) || std::isnan(b))
        return std::numeric_limits<uint64_t>::max();
    const auto ia = std::bit_cast<uint64_t>(std::fabs(a));
    const auto ib = std::bit_cast<uint64_t>(std::fabs(b));
    return ia > ib ? ia - ib : ib - ia;
}

/// An audio-rate input whose value the test sets between segments.
class SettableValue final : public GeneratorBase {
public:
    // Declared as an audio-rate generator so that the generator under test pulls a fresh block
    // from it at each call instead of holding a constant.
    explicit SettableValue(double initial)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , value(initial) {}
    double value;

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        // The value is read once the block is asked for, so an assignment between two pulls
        // applies from the first sample of the next one.
        for (int64_t i = 0; i < count; ++i)
            _result.channel(0)[i] = value;
        return _result.view();
    }
};

// Fixes the two laws, their parameters and the duration scale, so that a test names only what it
// varies. The default seed makes every table repeatable.
std::shared_ptr<Gendy1::Audio> gendy1(ValidGeneratorInput minfreq, ValidGeneratorInput maxfreq,
                                      ValidGeneratorInput ampscale, int64_t initCPs, ValidGeneratorInput knum,
                                      uint64_t seed = 7) {
    return make<Gendy1::Audio>(gauss, gauss, 1.0, 1.0, std::move(minfreq), std::move(maxfreq),
                               std::move(ampscale), 0.5, initCPs, std::move(knum), 1.0, 0.0, seed);
}

/// Samples between successive control points passed, from the changes of the index over single samples.
std::vector<int64_t> segmentLengths(const std::shared_ptr<GeneratorBase>& generator, const int64_t& cpIndex,
                                    int64_t samples) {
    // cpIndex must refer to the generator's own field, since it is read again after each pull.
    // Pulling single samples is what gives exact lengths; a larger block could pass several points
    // and show one change. The unfinished run at the end is dropped, and a generator with one
    // active point never changes its index and yields an empty list.
    GeneratorHarness harness;
    std::vector<int64_t> lengths;
    int64_t last = cpIndex, run = 0;
    for (int64_t i = 0; i < samples; ++i) {
        harness.pull(generator, 1);
        ++run;
        if (cpIndex != last) {
            lengths.push_back(run);
            run = 0;
            last = cpIndex;
        }
    }
    return lengths;
}

} // namespace

// MARK: - The sampler

TEST(GendySampler, LawsFollowAPythonModel) {
    // Gamma, Poisson and beta are absent here and are checked against the shared random functions
    // in the next test. The order of this list is also the order in which the script's output is
    // read back.
    const std::vector<DistributionKind> modelled = {
        DistributionKind::uniform,  DistributionKind::lpRand,   DistributionKind::hpRand,
        DistributionKind::meanRand, DistributionKind::expRand,  DistributionKind::exponential,
        DistributionKind::laplace,  DistributionKind::alaplace, DistributionKind::hcos,
        DistributionKind::logistic, DistributionKind::arcsin,   DistributionKind::cauchy,
        DistributionKind::gauss};
    // Values below, at and above 1 matter to expRand, which spans from the smaller to the larger
    // of h and 1/h: 2.5 gives magnitudes from 0.4 to 2.5, while 1.0 gives exactly 1. The negative
    // value shows that only the magnitude counts.
    const std::vector<double> parameters = {0.3, 1.0, 2.5, -0.7};
    // The start must not be 0, because a xorshift state of 0 stays 0 for ever.
    const uint64_t start = 0x9E3779B97F4A7C15ULL;
    const int draws = 200;
    // Python integers do not wrap, so the left shifts are masked to 64 bits to match uint64_t. The
    // branches test the numeric values of DistributionKind, so renumbering that enumeration breaks
    // the model. An unknown kind makes draw return None, which the reader below cannot parse as a
    // number. Each printed line holds the kind, the parameter, all draws and the final state, in
    // that order.
    const std::string script = R"(
import math, sys
M = (1 << 64) - 1
def step(x):
    x ^= (x << 13) & M; x ^= x >> 7; x ^= (x << 17) & M; return x
pi = 3.141592653589793
tiny = 5e-324
class R:
    def __init__(self, s): self.s = s
    def u(self): self.s = step(self.s); return float(self.s) * 5.421010862427522e-20
    def sign(self): self.s = step(self.s); return self.s >> 63
def draw(kind, p, r):
    h = max(abs(p), tiny)
    if kind == 0: return 2 * h * r.u() - h
    if kind == 1: u = r.u(); return 2 * h * (u * u) - h
    if kind == 2: u = r.u(); return h - 2 * h * (u * u)
    if kind == 3: u1 = r.u(); u2 = r.u(); return 2 * h * ((u1 + u2) * 0.5) - h
    if kind == 4:
        neg = r.sign(); lo = max(min(h, 1 / h), tiny); hi = max(max(h, 1 / h), tiny)
        v = ((hi / lo) ** max(r.u(), tiny)) * lo; return -v if neg else v
    if kind == 5:
        neg = r.sign(); v = -math.log(max(r.u(), tiny)) / max(1 / h, tiny); return -v if neg else v
    if kind == 7:
        u = r.u()
        return h * math.log(2 * max(u, tiny)) if u < 0.5 else -h * math.log(2 * max(1 - u, tiny))
    if kind == 8:
        u = r.u()
        if u < 0.7: return (h / 0.7) * math.log(max(u / 0.7, tiny))
        return (h / -(1 - 0.7)) * math.log(max((1 - u) / (1 - 0.7), tiny))
    if kind == 9: return (abs(p) / pi) * math.asin(2 * r.u() - 1)
    if kind == 10: c = max(r.u(), tiny); return h * math.log(c / (1 - c))
    if kind == 12: return h * math.sin(pi * r.u() - pi / 2)
    if kind == 14: return h * math.tan((max(r.u(), tiny) - 0.5) * pi)
    if kind == 15: u1 = r.u(); u2 = r.u(); return h * math.sqrt(-2 * math.log(max(u1, tiny))) * math.cos(2 * pi * u2)
start, draws = int(sys.argv[1]), int(sys.argv[2])
for kind in map(int, sys.argv[3].split(',')):
    for p in map(float, sys.argv[4].split(',')):
        r = R(start)
        print(kind, repr(p), ' '.join(repr(draw(kind, p, r)) for _ in range(draws)), r.s)
)";
    std::string kinds, params;
    for (DistributionKind kind : modelled)
        kinds += (kinds.empty() ? "" : ",") + std::to_string(static_cast<int>(kind));
    for (double p : parameters) {
        std::ostringstream text;
        // Seventeen significant digits bring a double back unchanged through text, which the exact
        // comparison of modelP with p relies on.
        text.precision(17);
        text << p;
        params += (params.empty() ? "" : ",") + text.str();
    }
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool(
        {"/usr/bin/python3", "-c", script, std::to_string(start), std::to_string(draws), kinds, params});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    int cases = 0;
    for (DistributionKind kind : modelled) {
        for (double p : parameters) {
            int modelKind = -1;
            double modelP = 0;
            ASSERT_TRUE(lines >> modelKind >> modelP);
            ASSERT_EQ(modelKind, static_cast<int>(kind));
            ASSERT_EQ(modelP, p);
            // Each pair of law and parameter restarts from the same state, as the script does with
            // a new R, so one failing pair cannot shift the draws of the next.
            uint64_t state = start;
            for (int i = 0; i < draws; ++i) {
                double expected = 0;
                ASSERT_TRUE(lines >> expected);
                const double value = gendySample(kind, p, state);
                // A few units in the last place are allowed because logarithms, powers and
                // trigonometric functions need not round alike in Python and here. A wrong formula
                // or a shifted draw lies far outside this.
                ASSERT_LE(ulpDistance(value, expected), 4u) << "kind " << modelKind << " p " << p << " draw "
                                                            << i << ": " << value << " vs " << expected;
            }
            uint64_t modelState = 0;
            ASSERT_TRUE(lines >> modelState);
            EXPECT_EQ(state, modelState) << "kind " << modelKind; // the same draws are consumed
            ++cases;
        }
    }
    EXPECT_EQ(cases, static_cast<int>(modelled.size() * parameters.size()));
}

// Rebuilds each law from the shared random functions on a second state, reference, that must stay
// in step with the sampler's. All comparisons are exact, since both sides run the same functions
// in the same order.
TEST(GendySampler, GammaPoissonAndBetaUseTheSharedDraws) {
    for (double p : {0.5, 2.0, -3.0}) {
        const double h = std::fabs(p);
        uint64_t state = 0x1234567ULL, reference = state;
        for (int i = 0; i < 100; ++i) {
            // The sign takes a draw of its own, ahead of the magnitude: the top bit of the next
            // state decides it. This line only looks at that state; the next one advances to it.
            const bool negative = (QuenmoorRandom::step(reference) >> 63) != 0;
            reference = QuenmoorRandom::step(reference);
            const double g = QuenmoorRandom::gamma(h, reference);
            ASSERT_EQ(gendySample(DistributionKind::gamma, p, state), negative ? -g : g);
            ASSERT_EQ(state, reference);
        }
        for (int i = 0; i < 100; ++i) {
            const bool negative = (QuenmoorRandom::step(reference) >> 63) != 0;
            reference = QuenmoorRandom::step(reference);
            // Dividing by the mean, once it exceeds 1, keeps the average size of a step near 1.
            // For p = -3 a count of 6 gives a step of 2 in magnitude; for p = 0.5 the count is
            // used as it is.
            const double n = QuenmoorRandom::poisson(h, reference) / std::max(1.0, h);
            ASSERT_EQ(gendySample(DistributionKind::poisson, p, state), negative ? -n : n);
        }
        for (int i = 0; i < 100; ++i) {
            // The two gamma draws stand in separate statements because their order decides which
            // one is the numerator. The quotient g1 / (g1 + g2) lies between 0 and 1 and is
            // stretched to -h to h. The floor of 1e-6 has no effect at the parameters used here,
            // the smallest being 0.5.
            const double g1 = QuenmoorRandom::gamma(std::max(h, 1e-6), reference);
            const double g2 = QuenmoorRandom::gamma(std::max(h, 1e-6), reference);
            ASSERT_EQ(gendySample(DistributionKind::betaRand, p, state), (2.0 * g1 / (g1 + g2) - 1.0) * h);
            ASSERT_EQ(state, reference);
        }
    }
}

// The state runs on through all laws and parameters, so each combination meets different draws.
// The unbounded laws, such as Cauchy and Gauss, are left out.
TEST(GendySampler, BoundedLawsStayInTheirRanges) {
    uint64_t state = 99;
    for (double p : {0.01, 0.4, 1.0, 3.0}) {
        for (auto kind : {DistributionKind::uniform, DistributionKind::lpRand, DistributionKind::hpRand,
                          DistributionKind::meanRand, DistributionKind::arcsin, DistributionKind::betaRand}) {
            for (int i = 0; i < 2000; ++i) {
                const double v = gendySample(kind, p, state);
                ASSERT_TRUE(v >= -p && v <= p) << static_cast<int>(kind) << " " << v;
            }
        }
        // The hyperbolic cosine law scales an arcsine by h / pi, and an arcsine reaches only pi /
        // 2, hence half the parameter at most. It is called with -p to show that the sign of the
        // parameter does not alter the range.
        for (int i = 0; i < 2000; ++i) {
            const double v = gendySample(DistributionKind::hcos, -p, state);
            ASSERT_TRUE(v >= -p / 2 && v <= p / 2) << v;
        }
    }
    // A parameter that is not a number gives steps that are not numbers (a Poisson step of such a mean is 0);
    // a parameter of 0 never does.
    for (int kind = 0; kind < 16; ++kind) {
        // The zero-parameter draws below go on from the state that the NaN draw leaves behind.
        uint64_t s = 5;
        const double v = gendySample(static_cast<DistributionKind>(kind), notANumber, s);
        if (kind == static_cast<int>(DistributionKind::poisson))
            EXPECT_EQ(v, 0.0);
        else
            EXPECT_TRUE(std::isnan(v)) << kind;
        for (int i = 0; i < 200; ++i)
            ASSERT_FALSE(std::isnan(gendySample(static_cast<DistributionKind>(kind), 0.0, s))) << kind;
    }
}

// Every law gives on a thread that flushes denormals what it gives without flushing (a denormal value
// flushed), with the parameters at which its floors at tiny decide: 0, beyond 2^1022 and infinite.
TEST(GendySampler, LawsGiveTheSameStepsUnderFlushToZero) {
    const std::vector<double> parameters = {0.0, -0.0, 1e-300, 0.5, 3.0, 1e300, inf, -inf};
    // The layout is fixed: for each kind and each parameter, 300 steps followed by the final
    // state, 301 values in all. The index arithmetic in the comparison depends on it.
    const auto drawAll = [&] {
        std::vector<double> values;
        for (int kind = 0; kind < 16; ++kind)
            for (double p : parameters) {
                uint64_t state = 0x2545F4914F6CDD1DULL;
                for (int i = 0; i < 300; ++i)
                    values.push_back(gendySample(static_cast<DistributionKind>(kind), p, state));
                // Recording the state catches a law that uses a different number of draws when
                // flushing, even where the steps themselves happen to agree.
                values.push_back(static_cast<double>(state));
            }
        return values;
    };
    const auto plain = drawAll();
    std::vector<double> flushed;
    QuenmoorTest::onFlushToZeroThread([&] { flushed = drawAll(); });
    ASSERT_EQ(flushed.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // Turns a flat index back into a case for the message. With 8 parameters a kind takes 2408
        // values, so index 5000 is kind 2, remainder 184, which falls in the first parameter.
        const size_t perKind = parameters.size() * 301;
        // NaN never equals itself, so it needs its own branch; the comparison below would reject
        // two matching NaNs.
        if (std::isnan(plain[i])) {
            EXPECT_TRUE(std::isnan(flushed[i])) << "kind " << i / perKind << " index " << i;
            continue;
        }
        ASSERT_TRUE(flushed[i] == plain[i] || flushed[i] == QuenmoorTest::flushedDenormal(plain[i]))
            << "kind " << i / perKind << " parameter " << parameters[(i % perKind) / 301] << ": "
            << flushed[i] << " for " << plain[i];
    }
}

// The count is rounded to the nearest integer, halves upwards, and held between 1 and the table
// size. There is always at least one active point, which keeps every index into the tables valid.
// Infinite and huge inputs matter because converting such a double to an integer is undefined in
// C++, so the limits have to act before the conversion.
TEST(GendySampler, ActiveCountRoundsAndHolds) {
    EXPECT_EQ(gendyActiveCount(12.0, 12), 12);
    EXPECT_EQ(gendyActiveCount(13.0, 12), 12);
    EXPECT_EQ(gendyActiveCount(inf, 12), 12);
    EXPECT_EQ(gendyActiveCount(1e300, 12), 12);
    EXPECT_EQ(gendyActiveCount(4.5, 12), 5);
    EXPECT_EQ(gendyActiveCount(4.4999, 12), 4);
    EXPECT_EQ(gendyActiveCount(1.5, 12), 2);
    EXPECT_EQ(gendyActiveCount(1.4, 12), 1);
    EXPECT_EQ(gendyActiveCount(0.0, 12), 1);
    EXPECT_EQ(gendyActiveCount(-7.0, 12), 1);
    EXPECT_EQ(gendyActiveCount(-inf, 12), 1);
    EXPECT_EQ(gendyActiveCount(notANumber, 12), 1);
}

// MARK: - Construction

TEST(Gendy, ConstructionDrawsTheTablesAndRefusesUnusableSizes) {
    const auto g = gendy1(440.0, 660.0, 0.5, 12, 12.0, 3);
    // Replays the constructor's draws from the same seed and class constant. The comparisons are
    // exact, so the order is part of the contract: for each point first its amplitude, then its
    // duration.
    uint64_t state = noiseSeedState(uint64_t{3}, Gendy1::Audio::seedConstant);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(g->_amps[i], 2.0 * QuenmoorRandom::unit(state) - 1.0);
        // The first durations ignore the frequency bounds and centre on 100 samples: a unit draw
        // of 0 gives 50, one of 0.5 gives 100 and one of 0.75 gives 125.
        EXPECT_EQ(g->_durs[i], 50.0 * (2.0 * QuenmoorRandom::unit(state) - 1.0) + 100.0);
        EXPECT_TRUE(g->_durs[i] >= 50.0 && g->_durs[i] <= 150.0);
    }
    // Equal states mean the constructor drew twice per point and nothing more.
    EXPECT_EQ(g->rngState, state);
    // The first segment is ready before any rendering: it runs from point 0 to point 1 and lasts
    // the duration of point 0. This needs two points in the table, and a size of 1 is refused
    // below.
    EXPECT_EQ(g->_curAmp, g->_amps[0]);
    EXPECT_EQ(g->_nextAmp, g->_amps[1]);
    EXPECT_EQ(g->_segLen, g->_durs[0]);
    // Gendy3 has no duration table, so it draws once per point, and its segment length starts at a
    // fixed 100.
    const auto g3 = make<Gendy3::Control>(gauss, 1.0, 440.0, 0.5, 5, 5.0, 1.0, 0.0, uint64_t{3});
    uint64_t state3 = noiseSeedState(uint64_t{3}, Gendy3::Control::seedConstant);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(g3->_amps[i], 2.0 * QuenmoorRandom::unit(state3) - 1.0);
    EXPECT_EQ(g3->rngState, state3);
    EXPECT_EQ(g3->_segLen, 100.0);

    for (int64_t size : {int64_t{1}, int64_t{0}, int64_t{-4}, gendyMaxControlPoints + 1,
                         std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(size);
        EXPECT_THROW(gendy1(440.0, 660.0, 0.5, size, 12.0), GranularError);
        EXPECT_THROW(make<Gendy2::Control>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, size, 12.0, 1.0,
                                           0.0, std::nullopt),
                     GranularError);
        EXPECT_THROW(make<Gendy3::Audio>(gauss, 1.0, 440.0, 0.5, size, 12.0, 1.0, 0.0, std::nullopt),
                     GranularError);
    }
    // Besides the type of the error, the text must name the class, the parameter and the upper
    // limit, so that a caller can tell what to change.
    try {
        make<Gendy2::Audio>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 70000, 12.0, 1.0, 0.0,
                            std::nullopt);
        FAIL();
    } catch (const GranularError& error) {
        EXPECT_EQ(error.kind(), GranularError::Kind::parameter);
        EXPECT_NE(std::string(error.what()).find("Gendy2"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("initCPs"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("65536"), std::string::npos) << error.what();
    }
    // Both ends of the permitted range, 65536 and 2, must still construct.
    EXPECT_EQ(gendy1(440.0, 660.0, 0.5, gendyMaxControlPoints, 12.0)->_amps.size(), 65536u);
    EXPECT_EQ(gendy1(440.0, 660.0, 0.5, 2, 12.0)->_amps.size(), 2u);
}

TEST(Gendy, SeedsReproduceWithinAClassOnly) {
    const auto build = [](uint64_t seed) {
        return make<Gendy2::Audio>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0, seed);
    };
    const auto blocks = blocksOf(48000);
    EXPECT_EQ(render(build(11), blocks), render(build(11), blocks));
    EXPECT_NE(render(build(11), blocks), render(build(12), blocks));
    // A seed of 0 and a seed equal to the class constant must give different streams. Mixing by a
    // plain exclusive or would turn the second into a state of 0, which a xorshift generator
    // cannot leave.
    EXPECT_NE(render(build(0), blocks), render(build(Gendy2::Audio::seedConstant), blocks));
    // Every class has its own constant: Gendy1 and Gendy2 draw different tables from one seed.
    const auto one = gendy1(440.0, 660.0, 0.5, 12, 12.0, 11);
    const auto two = build(11);
    EXPECT_NE(one->_amps, two->_amps);
    const auto control = make<Gendy2::Control>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0,
                                               0.0, uint64_t{11});
    // The audio and control forms of one class differ in their constants too, so the same seed
    // does not make them play the same tables.
    EXPECT_NE(control->_amps, two->_amps);
}

// MARK: - Gendy1

TEST(Gendy, Gendy1DrawsStraightSegmentsOfTheWalkedDurations) {
    // A fixed duration range (minfreq = maxfreq = sr / 100) and no amplitude steps: the first cycle plays the
    // initial durations rounded up, every later segment lasts 100 samples.
    const auto g = gendy1(480.0, 480.0, 0.0, 5, 5.0);
    // Copied before rendering, because passing a point overwrites its duration. The first cycle
    // has to be predicted from the values drawn at construction.
    const std::vector<double> amps = g->_amps;
    const std::vector<double> durs = g->_durs;
    std::vector<double> expected;
    for (int cycle = 0; cycle < 3; ++cycle)
        for (size_t i = 0; i < 5; ++i) {
            const double length = cycle == 0 ? durs[i] : 100.0;
            // The last point leads back to point 0, so the five points form a closed cycle.
            const double from = amps[i], to = amps[(i + 1) % 5];
            // Each segment starts again at position 0 and plays while the position is below its
            // length, so a length of 73.2 gives the positions 0 to 73, which is 74 samples. The
            // expression is compared bit for bit below, so its order of operations matters.
            for (double position = 0; position < length; position += 1)
                expected.push_back((to - from) * (position / length) + from);
        }
    // Uneven block sizes make segments straddle block borders, where a position that was not
    // carried over would show. They add up to 2759 samples, more than the 1750 that the three
    // cycles can need at most.
    const auto out = render(g, {1, 7, 63, 64, 65, 511, 512, 512, 512, 512});
    ASSERT_GT(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(g->_amps, amps); // ampscale 0: the amplitudes never move, though every pass draws
    for (double d : g->_durs)
        EXPECT_EQ(d, 100.0);
}

TEST(Gendy, FractionalSegmentsRoundUpAtAudioRateAndCarryAtControlRate) {
    const double freq = sr / 100.4;
    const auto audio = gendy1(freq, freq, 0.5, 4, 4.0);
    const auto audioLengths = segmentLengths(audio, audio->_cpIndex, 4000);
    // The first four segments still play the durations drawn at construction; the walked length
    // holds from the fifth on.
    for (size_t i = 4; i < audioLengths.size(); ++i)
        ASSERT_EQ(audioLengths[i], 101) << i; // 100.4 lasts 101 samples
    const auto control =
        make<Gendy1::Control>(gauss, gauss, 1.0, 1.0, freq, freq, 0.5, 0.5, 4, 4.0, 1.0, 0.0, uint64_t{7});
    const auto controlLengths = segmentLengths(control, control->_cpIndex, 4000);
    ASSERT_GT(controlLengths.size(), 30u);
    int64_t total = 0;
    for (size_t i = 5; i < 30; ++i) {
        ASSERT_TRUE(controlLengths[i] == 100 || controlLengths[i] == 101) << i;
        total += controlLengths[i];
    }
    // Twenty-five segments of 100.4 make 2510 samples. The tolerance allows about one sample in
    // that total, whereas always rounding up would give a mean of 101 and always dropping the
    // fraction a mean of 100.
    EXPECT_NEAR(static_cast<double>(total) / 25.0, 100.4, 0.05); // fractions carried, not dropped
}

TEST(Gendy, KnumOfOneIsARandomStaircase) {
    for (bool spline : {false, true}) {
        // With a single active point each segment leads from the point to itself, so the output
        // holds one level and moves only when the walk moves the point. This is checked for the
        // straight segments and for the curve.
        SCOPED_TRACE(spline);
        const ValidGeneratorInput g =
            spline ? ValidGeneratorInput(make<Gendy2::Audio>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5,
                                                             12, 1.0, 1.0, 0.0, uint64_t{5}))
                   : ValidGeneratorInput(gendy1(440.0, 660.0, 0.5, 12, 1.0, 5));
        const auto out = render(g, blocksOf(4800));
        int changes = 0;
        // From the end of the first segment (at most 150 samples), which still runs to the constructed
        // second point.
        for (size_t i = 151; i < out.size(); ++i)
            if (std::fabs(out[i] - out[i - 1]) > 1e-15) ++changes;
        EXPECT_GT(changes, 20);  // a jump at most segment ends (segments last at most sr / 440 samples)
        EXPECT_LT(changes, 120); // and nothing in between
    }
}

TEST(Gendy, LoweringKnumFinishesTheSegmentThenWalksPointZero) {
    auto knum = make<SettableValue>(12.0);
    const auto g = gendy1(440.0, 660.0, 0.5, 12, knum);
    GeneratorHarness harness;
    // Moves the index to 4 or beyond, so that a count of 3 leaves it outside the active points 0
    // to 2.
    while (g->_cpIndex < 4)
        harness.pull(g, 1);
    // One more sample places the position inside the segment before its ends and length are noted.
    harness.pull(g, 1);
    ASSERT_GE(g->_cpIndex, 4);
    const double cur = g->_curAmp, next = g->_nextAmp, len = g->_segLen;
    const int64_t under = g->_cpIndex;
    const std::vector<double> amps = g->_amps;
    knum->value = 3.0;
    // Writing to the table does not disturb the segment under way, which plays from its own copies
    // of the two amplitudes.
    g->_amps[0] = 0.0; // so that the step at point 0 shows, whatever its sign
    harness.pull(g, 1);
    EXPECT_EQ(g->_cpIndex, 0); // brought inside at once, the segment under way carries on
    EXPECT_EQ(g->_curAmp, cur);
    EXPECT_EQ(g->_nextAmp, next);
    EXPECT_EQ(g->_segLen, len);
    while (g->_cpIndex == 0)
        harness.pull(g, 1);
    EXPECT_EQ(g->_cpIndex, 1);
    EXPECT_NE(g->_amps[0], 0.0); // the walk step went to point 0
    // The point at which the old segment began gets no step, because the index has already moved
    // to 0 by the time the segment ends.
    EXPECT_EQ(g->_amps[static_cast<size_t>(under)], amps[static_cast<size_t>(under)]);
    EXPECT_EQ(g->_curAmp, g->_amps[1]);
    EXPECT_EQ(g->_nextAmp, g->_amps[2]);
    // Points beyond the count keep their values and walk again when it grows.
    for (int i = 0; i < 2000; ++i)
        harness.pull(g, 64);
    // After 128000 further samples the active points have been walked many times, yet the nine
    // points outside the count must still hold exactly their earlier values.
    for (size_t i = 3; i < 12; ++i)
        EXPECT_EQ(g->_amps[i], amps[i]);
}

TEST(Gendy, EqualFrequencyBoundsGiveSegmentsOfOneLength) {
    // minfreq above maxfreq: maxf is minf, the range 0, every walked duration sr / minf.
    const auto g = gendy1(600.0, 200.0, 0.5, 6, 6.0);
    // The first cycle lasts at most 6 times 150 samples, so 4000 samples are enough to replace
    // every drawn duration by a walked one, here 48000 / 600 = 80.
    render(g, blocksOf(4000));
    for (double d : g->_durs)
        EXPECT_EQ(d, sr / 600.0);
    // Walked durations stay between sr / maxfreq and sr / minfreq.
    const auto wide = make<Gendy1::Audio>(DistributionKind::cauchy, DistributionKind::cauchy, 1.0, 5.0, 100.0,
                                          4000.0, 0.5, 3.0, 16, 16.0, 1.0, 0.0, uint64_t{9});
    // Cauchy steps are now and then far larger than the whole range of 12 to 480 samples, so this
    // tests that the walk is brought back inside from any distance. The first cycle ends within
    // 2400 samples, after which every duration is a walked one.
    render(wide, blocksOf(48000));
    for (double d : wide->_durs)
        EXPECT_TRUE(d >= sr / 4000.0 && d <= sr / 100.0) << d;
}

// MARK: - Gendy2 and Gendy3

TEST(Gendy, Gendy2CurvePassesThroughThePointsAndOvershootsToOneAndAQuarter) {
    // The arguments are the previous, current, next and next but one amplitude, then the position.
    // Halfway, the curve weighs them by -1, 9, 9 and -1 sixteenths, so these points give (1 + 9 +
    // 9 + 1) / 16 = 1.25, the largest value that amplitudes within -1 to 1 can produce.
    EXPECT_EQ(gendyCurve(-1.0, 1.0, 1.0, -1.0, 0.5), 1.25);
    // At position 0 the current point must come back exactly, or neighbouring segments would not
    // join.
    EXPECT_EQ(gendyCurve(0.3, -0.7, 0.2, 0.9, 0.0), -0.7);
    const auto g =
        make<Gendy2::Audio>(gauss, gauss, 1.0, 1.0, 480.0, 480.0, 0.5, 0.5, 4, 4.0, 1.0, 0.0, uint64_t{1});
    g->_amps = {1.0, 1.0, -1.0, -1.0}; // previous (point 3) -1, current 1, next 1, next but one -1
    // Replaces the random first length, so that sample 50 falls exactly halfway through the
    // segment.
    g->_segLen = 100.0;
    const auto out = render(g, {64, 64});
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[50], 1.25);
    for (double x : out)
        EXPECT_LE(x, 1.25);
}

TEST(Gendy, Gendy3SegmentsMakeOnePeriodOfFreq) {
    // freq 480, k 12: L = 100 / 12 samples. The audio class rounds each up to 9 after a first segment of 100.
    const auto audio = make<Gendy3::Audio>(gauss, 1.0, 480.0, 0.5, 12, 12.0, 1.0, 0.0, uint64_t{2});
    // Rounding up makes twelve segments last 108 samples instead of 100, so the audio form sounds
    // lower than freq, at about 444 Hz for 480.
    const auto audioLengths = segmentLengths(audio, audio->_cpIndex, 2000);
    ASSERT_GT(audioLengths.size(), 100u);
    EXPECT_EQ(audioLengths[0], 100);
    for (size_t i = 1; i < audioLengths.size(); ++i)
        ASSERT_EQ(audioLengths[i], 9) << i;
    // The control class takes L in its first call and carries fractions: 12 segments last 100 samples.
    const auto control = make<Gendy3::Control>(gauss, 1.0, 480.0, 0.5, 12, 12.0, 1.0, 0.0, uint64_t{2});
    const auto controlLengths = segmentLengths(control, control->_cpIndex, 2000);
    ASSERT_GT(controlLengths.size(), 200u);
    int64_t total = 0;
    // Lengths of 8.33 carried from segment to segment fall into the pattern 9, 8, 8, so their sum
    // stays on the true period even though no single segment has the exact length.
    for (size_t i = 0; i < 120; ++i) {
        ASSERT_TRUE(controlLengths[i] == 8 || controlLengths[i] == 9) << i;
        total += controlLengths[i];
    }
    EXPECT_NEAR(static_cast<double>(total), 1000.0, 1.0); // ten periods of 100 samples
    // A frequency so high that L is below 1: one sample per segment.
    const auto fast = make<Gendy3::Audio>(gauss, 1.0, 20000.0, 0.5, 12, 12.0, 1.0, 0.0, uint64_t{2});
    // Here L is 48000 / 20000 / 12 = 0.2. The audio form moves on by one point per sample and does
    // not skip points to catch up.
    const auto fastLengths = segmentLengths(fast, fast->_cpIndex, 300);
    for (size_t i = 1; i < fastLengths.size(); ++i)
        ASSERT_EQ(fastLengths[i], 1) << i;
}

TEST(Gendy, Gendy3WithoutAFrequencySettles) {
    // None of these values yields a usable segment length, since dividing by them gives an
    // infinite, negative or undefined one. The generator has to hold a level instead of looping or
    // producing NaN.
    for (double freq : {0.0, -5.0, notANumber}) {
        SCOPED_TRACE(freq);
        const auto audio = make<Gendy3::Audio>(gauss, 1.0, freq, 0.5, 8, 8.0, 1.0, 0.0, uint64_t{4});
        const auto out = render(audio, blocksOf(4800));
        for (size_t i = 101; i < out.size(); ++i)
            ASSERT_EQ(out[i], out[100]) << i; // once the first segment has ended
        // The constructed first segment of 100 samples still plays, so the audio form comes to
        // rest on point 1.
        EXPECT_EQ(out[100], audio->_amps[1]);
        const auto control = make<Gendy3::Control>(gauss, 1.0, freq, 0.5, 8, 8.0, 1.0, 0.0, uint64_t{4});
        const auto held = render(control, blocksOf(4800));
        // The control form takes its length from freq at once and so never leaves point 0. The
        // comparison starts at sample 1024.
        for (size_t i = 1024; i < held.size(); ++i)
            ASSERT_EQ(held[i], control->_amps[0]) << i;
    }
}

TEST(Gendy, Gendy3ControlRestartsASegmentThatAFasterFreqHasPassed) {
    auto freq = make<SettableValue>(48.0); // L = 1000 / 4 = 250
    const auto g = make<Gendy3::Control>(gauss, 1.0, freq, 0.5, 4, 4.0, 1.0, 0.0, uint64_t{8});
    GeneratorHarness harness;
    harness.pull(g, 200);
    EXPECT_EQ(g->_segPos, 200.0);
    const std::vector<double> amps = g->_amps;
    // The position of 200 now lies beyond the new length of 25. The segment starts again from 0,
    // so ten more samples leave the position at 10. Carrying the surplus over would instead pass
    // eight points at once, each with a walk step.
    freq->value = 480.0; // L = 25, below the position
    harness.pull(g, 10);
    EXPECT_EQ(g->_cpIndex, 0);
    EXPECT_EQ(g->_segPos, 10.0);
    EXPECT_EQ(g->_amps, amps); // no walk step
}

// MARK: - Ranges, renders and the outside world

namespace {

// The order of the list has to match the names and limits in the sox test below. The seed also
// goes to the noise inputs, so that one seed fixes the whole render and not only the walk.
std::vector<std::shared_ptr<GeneratorBase>> everyClassModulated(uint64_t seed) {
    // Parameters moving every block: noise on the distribution parameters and scales, a saw on knum.
    const auto noise = [seed](double mul, double add) { return make<WhiteNoise::Audio>(seed, mul, add); };
    // Every generator its own inputs: each is rendered on its own.
    const auto saw = [] { return make<OscSawtooth::Audio>(0.3, 0.0, 6.0, 7.0); };
    return {
        make<Gendy1::Audio>(DistributionKind::cauchy, DistributionKind::laplace, noise(2, 0), noise(1, 1),
                            80.0, noise(500, 1000), noise(1, 0.5), noise(0.5, 0.5), 12, saw(), 1.0, 0.0,
                            seed),
        make<Gendy1::Control>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0, seed),
        make<Gendy2::Audio>(DistributionKind::uniform, DistributionKind::expRand, noise(1, 1), noise(2, 0),
                            80.0, noise(500, 1000), 1.0, noise(0.5, 0.5), 12, saw(), 1.0, 0.0, seed),
        make<Gendy2::Control>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0, seed),
        make<Gendy3::Audio>(DistributionKind::logistic, noise(1, 1), noise(300, 400), noise(1, 0.5), 12,
                            saw(), 1.0, 0.0, seed),
        make<Gendy3::Control>(gauss, 1.0, 440.0, 0.5, 12, 12.0, 1.0, 0.0, seed),
    };
}

} // namespace

TEST(Gendy, ThirtySecondsStayInRangeBySoxAndOneSeedRendersIdenticalFiles) {
    QuenmoorTest::TemporaryFolder folder;
    // Thirty seconds give the walks and the slow saw time to reach their extremes, which a short
    // render could miss.
    const auto blocks = blocksOf(30 * 48000);
    const char* names[] = {"gendy1", "gendy1k", "gendy2", "gendy2k", "gendy3", "gendy3k"};
    // The curved class may overshoot its points by a quarter; the two classes with straight
    // segments cannot leave the range of their points.
    const double limits[] = {1.0, 1.0, 1.25, 1.25, 1.0, 1.0};
    const auto write = [&](const std::shared_ptr<GeneratorBase>& generator, const std::string& name) {
        const auto samples = render(generator, blocks);
        // Our own writer: its files hold no time stamp, so equal samples give equal bytes.
        const std::vector<float> narrow(samples.begin(), samples.end());
        WavFileWriter writer(folder / name, 1, sr, WavEncoding::float32);
        writer.write(narrow, static_cast<int64_t>(narrow.size()));
        // The file must be complete before sox and cmp open it.
        writer.finalize();
        return samples;
    };
    const auto first = everyClassModulated(21);
    // Separate instances are needed, since rendering the first set again would continue its walks.
    const auto second = everyClassModulated(21);
    for (size_t c = 0; c < first.size(); ++c) {
        SCOPED_TRACE(names[c]);
        const auto samples = write(first[c], std::string(names[c]) + "-a.wav");
        write(second[c], std::string(names[c]) + "-b.wav");
        const auto path = (folder / (std::string(names[c]) + "-a.wav")).string();
        // The null output makes sox measure without writing a file. It prints these figures to
        // standard error, so the captured output has to include that stream.
        const QuenmoorTest::ToolResult stat = QuenmoorTest::runTool({"sox", path, "-n", "stat"});
        ASSERT_EQ(stat.exitCode, 0) << stat.output;
        // Reads the number that follows a label. The labels carry the padding that sox prints, so
        // their spaces must stay as they are.
        const auto number = [&](const std::string& label) {
            const size_t at = stat.output.find(label);
            EXPECT_NE(at, std::string::npos) << stat.output;
            std::istringstream rest(stat.output.substr(at + label.size()));
            double value = notANumber;
            rest >> value;
            return value;
        };
        EXPECT_LE(number("Maximum amplitude:"), limits[c]) << stat.output;
        EXPECT_GE(number("Minimum amplitude:"), -limits[c]) << stat.output;
        EXPECT_GT(number("RMS     amplitude:"), 0.05) << stat.output; // it sounds
        // Checks the double samples as well, since sox sees them only after rounding to float.
        for (double x : samples)
            ASSERT_TRUE(x >= -limits[c] && x <= limits[c]) << x;
        const QuenmoorTest::ToolResult same =
            QuenmoorTest::runTool({"cmp", path, (folder / (std::string(names[c]) + "-b.wav")).string()});
        EXPECT_EQ(same.exitCode, 0) << same.output;
    }
    // A file of another seed differs.
    write(everyClassModulated(22)[0], "other.wav");
    // cmp returns 1 when files differ and 2 when it cannot read one. Asking for exactly 1 keeps a
    // file that was never written from passing as a difference.
    EXPECT_EQ(QuenmoorTest::runTool(
                  {"cmp", "-s", (folder / "gendy1-a.wav").string(), (folder / "other.wav").string()})
                  .exitCode,
              1);
}

// The floors at tiny read as 0 on a thread that flushes denormals; the degenerate parameters give what they
// give without flushing there (denormal values flushed), are finite and end.
TEST(Gendy, DegenerateValuesRenderTheSameUnderFlushToZero) {
    using Build = std::function<std::shared_ptr<GeneratorBase>()>;
    // Holds factories, not generators, because each case runs twice and must start both times from
    // the same fresh state. It also lets construction take place on the flushing thread. The loop
    // adds five cases per law, so trace number 37 means kind 7, third case, the Gendy3 audio form;
    // the two cases after the loop are 80 and 81.
    std::vector<Build> builds;
    for (int kind = 0; kind < 16; ++kind) {
        const auto law = static_cast<DistributionKind>(kind);
        builds.push_back([law] {
            return make<Gendy1::Audio>(law, law, 0.0, 0.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0,
                                       uint64_t{3});
        });
        builds.push_back([law] {
            return make<Gendy2::Control>(law, law, 0.0, -0.0, 440.0, 660.0, 1.0, 1.0, 12, 12.0, 1.0, 0.0,
                                         uint64_t{3});
        });
        builds.push_back(
            [law] { return make<Gendy3::Audio>(law, 0.0, 440.0, 1.0, 12, 12.0, 1.0, 0.0, uint64_t{3}); });
        // A lower frequency of 0 makes the upper bound on the duration a division by zero, so
        // segments may become extremely long.
        builds.push_back([law] {
            return make<Gendy1::Audio>(law, law, 1.0, 1.0, 0.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0,
                                       uint64_t{3});
        });
        // Combines huge and infinite law parameters with two zero frequencies and a NaN count,
        // which leaves one active point.
        builds.push_back([law] {
            return make<Gendy2::Audio>(law, law, 1e300, inf, 0.0, 0.0, 0.5, 0.5, 12, notANumber, 1.0, 0.0,
                                       uint64_t{3});
        });
    }
    // Every numeric input is NaN here, so the output stays finite only if each of them is stopped
    // before it reaches the tables.
    builds.push_back([] {
        return make<Gendy1::Control>(gauss, gauss, notANumber, notANumber, notANumber, notANumber, notANumber,
                                     notANumber, 12, notANumber, 1.0, 0.0, uint64_t{3});
    });
    builds.push_back(
        [] { return make<Gendy3::Control>(gauss, inf, 0.0, inf, 12, inf, 1.0, 0.0, uint64_t{3}); });
    const auto renderAll = [&] {
        std::vector<std::vector<double>> out;
        for (const Build& build : builds)
            out.push_back(render(build(), blocksOf(24000)));
        return out;
    };
    const auto plain = renderAll();
    std::vector<std::vector<double>> flushed;
    QuenmoorTest::onFlushToZeroThread([&] { flushed = renderAll(); });
    ASSERT_EQ(flushed.size(), plain.size());
    for (size_t b = 0; b < plain.size(); ++b) {
        SCOPED_TRACE(b);
        ASSERT_EQ(flushed[b].size(), plain[b].size());
        for (size_t i = 0; i < plain[b].size(); ++i) {
            // Tested on its own because two equal infinities would pass the comparison below.
            ASSERT_TRUE(std::isfinite(flushed[b][i])) << i;
            ASSERT_TRUE(flushed[b][i] == plain[b][i] ||
                        flushed[b][i] == QuenmoorTest::flushedDenormal(plain[b][i]))
                << i << ": " << flushed[b][i] << " for " << plain[b][i];
        }
    }
}

TEST(Gendy, RenderingAThousandBlocksOfEveryClassAllocatesNothing) {
    GeneratorHarness harness;
    const auto generators = everyClassModulated(5);
    // The generators and the list of 1000 block sizes exist before counting starts, so only the
    // pulls themselves are measured. The modulated inputs are pulled too and must not allocate
    // either.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    // Frees are counted as well, since releasing memory that was allocated earlier can also stall
    // an audio thread.
    EXPECT_EQ(counts.frees, 0);
}
