// Chaotic maps: the worked seeds, every map's step against an independent Python model, the step frequency's
// bounds (with the frequencies that are not numbers), the three readings, the control ramp, the restart of
// a state that is no longer finite, the same samples over odd segments, and no allocation on the audio
// thread.

#include "QuenmoorSynth/generators/chaos/ChaoticMaps.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/generators/sampling/SourceTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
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
using QuenmoorSourceTest::blocksOf;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double sr = 48000.0;
constexpr double twoPi = 6.283185307179586;
constexpr auto none = TableInterpolation::none;
constexpr auto linear = TableInterpolation::linear;
constexpr auto cubic = TableInterpolation::cubic;

std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

/// Distance in units in the last place between two finite doubles of one sign (or both zero).
uint64_t ulpDistance(double a, double b) {
    if (a == b) return 0;
    if (std::signbit(a) != std::signbit(b)) return std::numeric_limits<uint64_t>::max();
    const auto ia = std::bit_cast<uint64_t>(std::fabs(a));
    const auto ib = std::bit_cast<uint64_t>(std::fabs(b));
    return ia > ib ? ia - ib : ib - ia;
}

/// A parameter input that plays one value per segment from a list (its last value after the end).
class SegmentValues final : public GeneratorBase {
public:
    explicit SegmentValues(std::vector<double> values)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , values_(std::move(values)) {}

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        const double v = values_[next_ < values_.size() ? next_ : values_.size() - 1];
        ++next_;
        for (int64_t i = 0; i < count; ++i)
            _result.channel(0)[i] = v;
        return _result.view();
    }

private:
    std::vector<double> values_;
    size_t next_ = 0;
};

} // namespace

TEST(ChaoticMaps, WorkedSeedsFillTheHistory) {
    auto gbman = make<GbmanStepped::Audio>(sr, 1.2, 2.1, none, 1.0, 0.0);
    EXPECT_FALSE(gbman->_seeded);
    const auto first = render(gbman, {1});
    EXPECT_TRUE(gbman->_seeded);
    // 0.1, -0.1, 1.0, 2.1 as the step computes them; the second iterate is heard first.
    EXPECT_EQ(first[0], -0.10000000000000009);
    EXPECT_EQ(gbman->_h0, 1.0000000000000002); // one step further after the first sample
    auto gbmanHeld = make<GbmanStepped::Audio>(0.0, 1.2, 2.1, none, 1.0, 0.0);
    render(gbmanHeld, {1});
    EXPECT_EQ(gbmanHeld->_hM1, 0.09999999999999987);
    EXPECT_EQ(gbmanHeld->_h0, -0.10000000000000009);
    EXPECT_EQ(gbmanHeld->_h1, 1.0000000000000002);
    EXPECT_EQ(gbmanHeld->_h2, 2.1000000000000005);
    EXPECT_NEAR(gbmanHeld->_hM1, 0.1, 1e-15);
    EXPECT_NEAR(gbmanHeld->_h2, 2.1, 1e-15);

    auto henon = make<HenonStepped::Control>(0.0, 1.4, 0.3, 0.0, 0.0, none, 1.0, 0.0);
    render(henon, {64});
    EXPECT_EQ(henon->_hM1, 1.0);
    EXPECT_EQ(henon->_h0, -0.3999999999999999);
    EXPECT_EQ(henon->_h1, 1.076);
    EXPECT_EQ(henon->_h2, -0.7408864000000001);
    EXPECT_EQ(render(make<HenonStepped::Audio>(sr, 1.4, 0.3, 0.0, 0.0, none, 1.0, 0.0), {1})[0],
              -0.3999999999999999);

    auto linCong = make<LinCongStepped::Audio>(0.0, 1.1, 0.13, 1.0, 0.0, none, 1.0, 0.0);
    render(linCong, {1});
    EXPECT_EQ(linCong->_hM1, 0.13);
    EXPECT_EQ(linCong->_h0, 0.273);
    EXPECT_EQ(linCong->_h1, 0.43030000000000007);
    EXPECT_EQ(linCong->_h2, 0.6033300000000001);
}

// At one step per sample the output is the map's sequence from its second iterate on; an independent model
// in Python gives the same values for all nine maps.
TEST(ChaoticMaps, EveryMapFollowsItsStepByAPythonModel) {
    struct Map {
        std::string name;
        std::function<ValidGeneratorInput(TableInterpolation)> build;
    };
    const std::vector<Map> maps = {
        {"cusp", [](auto i) { return make<CuspStepped::Audio>(sr, 1.0, 1.9, 0.0, i, 1.0, 0.0); }},
        {"fbsine",
         [](auto i) { return make<FBSineStepped::Audio>(sr, 1.0, 0.1, 1.1, 0.5, 0.1, 0.1, i, 1.0, 0.0); }},
        {"gbman", [](auto i) { return make<GbmanStepped::Audio>(sr, 1.2, 2.1, i, 1.0, 0.0); }},
        {"henon", [](auto i) { return make<HenonStepped::Audio>(sr, 1.4, 0.3, 0.0, 0.0, i, 1.0, 0.0); }},
        {"latoocarfian",
         [](auto i) {
             return make<LatoocarfianStepped::Audio>(sr, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, i, 1.0, 0.0);
         }},
        {"lincong", [](auto i) { return make<LinCongStepped::Audio>(sr, 1.1, 0.13, 1.0, 0.0, i, 1.0, 0.0); }},
        {"lorenz",
         [](auto i) {
             return make<LorenzLinear::Audio>(sr, 10.0, 28.0, 2.667, 0.02, 0.1, 0.0, 0.0, i, 1.0, 0.0);
         }},
        {"quad", [](auto i) { return make<QuadStepped::Audio>(sr, 1.0, -1.0, -0.75, 0.0, i, 1.0, 0.0); }},
        {"standard", [](auto i) { return make<StandardStepped::Audio>(sr, 1.0, 0.5, 0.0, i, 1.0, 0.0); }},
    };
    const std::string script = R"(
import math
W = 6.283185307179586
def wrap(v): return v - W * math.floor(v / W)
def run(step, state, n=300):
    out = []
    for _ in range(n):
        state, value = step(state)
        out.append(value)
    return out
def cusp(s): x = 1.0 - 1.9 * math.sqrt(abs(s)); return x, x
def fbsine(s):
    x, y = s; nx = math.sin(1.0 * y + 0.1 * x); ny = wrap(1.1 * y + 0.5); return (nx, ny), nx
def gbman(s): x, y = s; nx = 1.0 - y + abs(x); return (nx, x), nx
def henon(s): xn, xm = s; v = 1.0 - 1.4 * (xn * xn) + 0.3 * xm; return (v, xn), v
def latoo(s):
    x, y = s; nx = math.sin(3.0 * y) + 0.5 * math.sin(3.0 * x); ny = math.sin(1.0 * x) + 0.5 * math.sin(1.0 * y)
    return (nx, ny), nx
def lincong(s): v = 1.1 * s + 0.13; v = v - 1.0 * math.floor(v / 1.0); return v, v
def lorenz(s):
    x, y, z = s; h = 0.02
    nx = x + h * 10.0 * (y - x); ny = y + h * (x * (28.0 - z) - y); nz = z + h * (x * y - 2.667 * z)
    return (nx, ny, nz), nx
def quad(s): x = 1.0 * (s * s) + -1.0 * s + -0.75; return x, x
def standard(s): x, y = s; ny = wrap(y + 1.0 * math.sin(x)); nx = wrap(x + ny); return (nx, ny), nx
for name, step, state in [('cusp', cusp, 0.0), ('fbsine', fbsine, (0.1, 0.1)), ('gbman', gbman, (1.2, 2.1)),
        ('henon', henon, (0.0, 0.0)), ('latoocarfian', latoo, (0.5, 0.5)), ('lincong', lincong, 0.0),
        ('lorenz', lorenz, (0.1, 0.0, 0.0)), ('quad', quad, 0.0), ('standard', standard, (0.5, 0.0))]:
    print(name, ' '.join(repr(v) for v in run(step, state)))
)";
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    size_t checked = 0;
    for (const Map& map : maps) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream words(line);
        std::string name;
        words >> name;
        ASSERT_EQ(name, map.name);
        std::vector<double> iterates;
        for (double v; words >> v;)
            iterates.push_back(v);
        ASSERT_EQ(iterates.size(), 300u);
        for (TableInterpolation interpolation : {none, linear}) {
            const auto out = render(map.build(interpolation), {1, 7, 63, 64, 65});
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_LE(ulpDistance(out[i], iterates[i + 1]), 4u)
                    << map.name << " sample " << i << ": " << out[i] << " vs " << iterates[i + 1];
        }
        ++checked;
    }
    EXPECT_EQ(checked, maps.size());
}

TEST(ChaoticMaps, StepFrequencyBounds) {
    const auto henon = [](ValidGeneratorInput freq, TableInterpolation i = linear) {
        return make<HenonStepped::Audio>(std::move(freq), 1.4, 0.3, 0.0, 0.0, i, 1.0, 0.0);
    };
    // At or below 0 the output holds the value it is at.
    for (double freq : {0.0, -100.0}) {
        const auto held = render(henon(freq), {512, 512});
        for (double x : held)
            ASSERT_EQ(x, -0.3999999999999999);
    }
    // Above 64 steps per sample it is 64 steps per sample.
    EXPECT_EQ(render(henon(1e12), {512}), render(henon(64 * sr), {512}));
    EXPECT_EQ(ChaoticBase::increment(1e300, sr), 64.0);
    EXPECT_EQ(ChaoticBase::increment(sr / 4, sr), 0.25);
    // A frequency that is not a number, or infinite, steps nothing; the map carries on afterwards exactly
    // as one held by a frequency of 0 for those segments.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        const auto poisoned =
            render(henon(make<SegmentValues>(std::vector<double>{1000.0, bad, bad, 7000.0})),
                   {512, 512, 512, 512, 512});
        const auto paused = render(henon(make<SegmentValues>(std::vector<double>{1000.0, 0.0, 0.0, 7000.0})),
                                   {512, 512, 512, 512, 512});
        EXPECT_EQ(poisoned, paused);
        for (double x : poisoned)
            ASSERT_TRUE(std::isfinite(x));
        EXPECT_NE(poisoned.back(), poisoned[512]); // it moves again
    }
}

TEST(ChaoticMaps, UninterpolatedOutputIsAStaircaseOfTheSteps) {
    // A quarter of the sample rate: every value is held for exactly four samples, whatever the segments.
    const auto out =
        render(make<LatoocarfianStepped::Audio>(sr / 4, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, none, 1.0, 0.0),
               {1, 7, 63, 64, 65, 511, 512});
    for (size_t i = 0; i + 4 < out.size(); i += 4) {
        for (size_t j = 1; j < 4; ++j)
            ASSERT_EQ(out[i + j], out[i]) << i;
        ASSERT_NE(out[i + 4], out[i]) << i;
    }
    // Linear reading at a quarter step meets the staircase at every step and lies between neighbours.
    const auto lin = render(
        make<LatoocarfianStepped::Audio>(sr / 4, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, linear, 1.0, 0.0), {512});
    for (size_t i = 0; i + 4 < lin.size(); i += 4) {
        ASSERT_EQ(lin[i], out[i]);
        const double mid = lin[i + 2];
        ASSERT_NEAR(mid, (out[i] + out[i + 4]) / 2, 1e-12);
    }
}

TEST(ChaoticMaps, SameSamplesOverAnySegmentLengths) {
    const auto build = [] { return make<StandardStepped::Audio>(10000.0, 1.3, 0.5, 0.0, cubic, 0.5, 0.1); };
    const auto whole = render(build(), {512, 512, 512, 512, 512, 512});
    const auto odd = render(build(), {1, 7, 63, 64, 65, 511, 512, 512, 512, 512, 313});
    ASSERT_EQ(whole.size(), odd.size());
    EXPECT_EQ(whole, odd);
}

TEST(ChaoticMaps, CubicReadingOfEqualValuesIsThatValue) {
    // x = 0 x^2 + 0 x + 0.5 is 0.5 at every step.
    for (double x : render(make<QuadStepped::Audio>(3000.0, 0.0, 0.0, 0.5, 0.0, cubic, 1.0, 0.0), {512, 512}))
        ASSERT_EQ(x, 0.5);
    // On a moving map the cubic reading passes through every step value.
    const auto stairs = render(make<CuspStepped::Audio>(sr / 8, 1.0, 1.9, 0.0, none, 1.0, 0.0), {512});
    const auto curve = render(make<CuspStepped::Audio>(sr / 8, 1.0, 1.9, 0.0, cubic, 1.0, 0.0), {512});
    for (size_t i = 0; i < stairs.size(); i += 8)
        ASSERT_EQ(curve[i], stairs[i]);
}

TEST(ChaoticMaps, MapsStayInTheirRanges) {
    for (double x : render(make<StandardStepped::Audio>(sr, 7.5, 0.5, 0.0, none, 1.0, 0.0), blocksOf(48000)))
        ASSERT_TRUE(x >= 0.0 && x < twoPi) << x;
    for (double x :
         render(make<StandardStepped::Audio>(10000.0, 0.9, 6.2, 6.28, linear, 1.0, 0.0), blocksOf(48000)))
        ASSERT_TRUE(x >= 0.0 && x < twoPi) << x;
    for (double x : render(make<FBSineStepped::Audio>(sr, 41.0, -13.0, 3.3, 1e6, 0.1, 0.1, linear, 1.0, 0.0),
                           blocksOf(48000)))
        ASSERT_TRUE(x >= -1.0 && x <= 1.0) << x;
}

TEST(ChaoticMaps, ControlRampsFromWhereTheLastSegmentEnded) {
    auto gbman = make<GbmanStepped::Control>(sr, 1.2, 2.1, none, 1.0, 0.0);
    GeneratorHarness harness;
    // The first segment ramps from 0 to the value reached after 100 steps.
    auto audio = make<GbmanStepped::Audio>(sr, 1.2, 2.1, none, 1.0, 0.0);
    const auto sequence = harness.renderChannel(audio, {512, 512});
    const auto first = harness.pull(gbman, 100)[0];
    EXPECT_EQ(first[99], sequence[100]);
    EXPECT_NEAR(first[0], sequence[100] / 100, 1e-15);
    const auto second = harness.pull(gbman, 50)[0];
    EXPECT_EQ(second[49], sequence[150]);
    EXPECT_NEAR(second[0], sequence[100] + (sequence[150] - sequence[100]) / 50, 1e-14);
    EXPECT_EQ(gbman->previousOutputValue, sequence[150]);
    // With a multiply-add the stored value is the scaled last sample, the ramp target stays raw.
    auto scaled = make<GbmanStepped::Control>(sr, 1.2, 2.1, none, 2.0, 1.0);
    const auto s = harness.pull(scaled, 100)[0];
    EXPECT_EQ(s[99], sequence[100] * 2.0 + 1.0);
    EXPECT_EQ(scaled->previousOutputValue, s[99]);
    EXPECT_EQ(scaled->_rampTarget, sequence[100]);
}

TEST(ChaoticMaps, ParameterChangesTakeEffectFromTheNextStep) {
    // a changes from 1.4 to 1.0 after a first segment of 4 samples at one step per sample.
    auto henon = make<HenonStepped::Audio>(sr, make<SegmentValues>(std::vector<double>{1.4, 1.0}), 0.3, 0.0,
                                           0.0, none, 1.0, 0.0);
    GeneratorHarness harness;
    harness.pull(henon, 4);
    const double h0 = henon->_h0, h1 = henon->_h1, h2 = henon->_h2;
    const auto next = harness.pull(henon, 1)[0];
    // The history keeps its values; the one step that follows uses a = 1.0.
    EXPECT_EQ(next[0], h0);
    EXPECT_EQ(henon->_h1, h2);
    EXPECT_EQ(henon->_h2, 1.0 - 1.0 * (h2 * h2) + 0.3 * h1);
    EXPECT_NE(henon->_h2, 1.0 - 1.4 * (h2 * h2) + 0.3 * h1);
}

// A state that is no longer finite starts again from the initial values, after the value itself has gone
// into the history: divergence is heard, and a map given a parameter that is not a number plays on.
TEST(ChaoticMaps, StateThatIsNoLongerFiniteStartsAgain) {
    // a = 1.1 without a modulus grows without bound, overflows, and starts again from xi.
    const auto growing =
        render(make<LinCongStepped::Audio>(sr, 1.1, 0.13, 0.0, 0.0, none, 1.0, 0.0), blocksOf(9000));
    size_t firstInfinite = 0;
    for (size_t i = 1; i < growing.size() && !firstInfinite; ++i) {
        if (std::isinf(growing[i]))
            firstInfinite = i;
        else
            ASSERT_GT(growing[i], growing[i - 1]) << i;
    }
    ASSERT_GT(firstInfinite, 7000u);
    EXPECT_EQ(growing[firstInfinite + 1], 0.13); // the first step from xi = 0 again
    EXPECT_EQ(growing[firstInfinite + 2], 0.273);

    // One segment with a = NaN: the NaN steps are heard, then the map restarts and is finite for good.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto cusp =
        render(make<CuspStepped::Audio>(sr, make<SegmentValues>(std::vector<double>{1.0, nan, 1.0}), 1.9, 0.0,
                                        linear, 1.0, 0.0),
               {512, 512, 512, 512});
    EXPECT_TRUE(std::isnan(cusp[600]));
    for (size_t i = 1024 + 4; i < cusp.size(); ++i)
        ASSERT_TRUE(std::isfinite(cusp[i])) << i;
    // Lorenz with too large a step diverges and starts again rather than staying not a number.
    const auto lorenz =
        render(make<LorenzLinear::Control>(sr, 10.0, 28.0, 2.667, 5.0, 0.1, 0.0, 0.0, linear, 1.0, 0.0),
               blocksOf(48000));
    size_t finiteCount = 0;
    for (size_t i = lorenz.size() - 512; i < lorenz.size(); ++i)
        finiteCount += std::isfinite(lorenz[i]);
    EXPECT_GT(finiteCount, 0u);
}

TEST(ChaoticMaps, RenderingAThousandBlocksOfEveryClassAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<CuspStepped::Audio>(22050.0, 1.0, 1.9, 0.0, none, 1.0, 0.0),
        make<CuspStepped::Control>(22050.0, 1.0, 1.9, 0.0, cubic, 0.5, 0.0),
        make<FBSineStepped::Audio>(22050.0, 1.0, 0.1, 1.1, 0.5, 0.1, 0.1, linear, 1.0, 0.0),
        make<FBSineStepped::Control>(22050.0, 1.0, 0.1, 1.1, 0.5, 0.1, 0.1, none, 1.0, 0.0),
        make<GbmanStepped::Audio>(1e9, 1.2, 2.1, cubic, 1.0, 0.0),
        make<GbmanStepped::Control>(22050.0, 1.2, 2.1, none, 1.0, 0.0),
        make<HenonStepped::Audio>(make<CuspStepped::Audio>(1000.0, 1.0, 1.9, 0.0, none, 9000.0, 10000.0), 1.4,
                                  0.3, 0.0, 0.0, none, 1.0, 0.0),
        make<HenonStepped::Control>(22050.0, 1.4, 0.3, 0.0, 0.0, linear, 1.0, 0.0),
        make<LatoocarfianStepped::Audio>(22050.0, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, none, 1.0, 0.0),
        make<LatoocarfianStepped::Control>(22050.0, 1.0, 3.0, 0.5, 0.5, 0.5, 0.5, none, 1.0, 0.0),
        make<LinCongStepped::Audio>(22050.0, 1.1, 0.13, 0.0, 0.0, none, 1.0, 0.0),
        make<LinCongStepped::Control>(22050.0, 1.1, 0.13, 1.0, 0.0, none, 1.0, 0.0),
        make<LorenzLinear::Audio>(22050.0, 10.0, 28.0, 2.667, 0.02, 0.1, 0.0, 0.0, linear, 1.0, 0.0),
        make<LorenzLinear::Control>(22050.0, 10.0, 28.0, 2.667, 0.02, 0.1, 0.0, 0.0, linear, 1.0, 0.0),
        make<QuadStepped::Audio>(22050.0, 1.0, -1.0, -0.75, 0.0, none, 1.0, 0.0),
        make<QuadStepped::Control>(22050.0, 1.0, -1.0, -0.75, 0.0, none, 1.0, 0.0),
        make<StandardStepped::Audio>(22050.0, 1.0, 0.5, 0.0, none, 1.0, 0.0),
        make<StandardStepped::Control>(22050.0, 1.0, 0.5, 0.0, none, 1.0, 0.0),
    };
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
