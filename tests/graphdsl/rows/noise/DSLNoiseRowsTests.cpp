// The noise rows build the generator the same call builds in C++: a row seeds from the clock, so the C++
// twin is given the seed that reproduces the row's starting state.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/noise/ColouredNoises.hpp"
#include "QuenmoorSynth/generators/noise/DistributionNoises.hpp"
#include "QuenmoorSynth/generators/noise/ImpulseNoises.hpp"
#include "QuenmoorSynth/generators/noise/LFNoises.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::graphOf;
using QuenmoorDSLTest::render;

namespace {

/// The seed that makes a generator of class constant S start from `state`.
uint64_t seedFor(uint64_t state, uint64_t classConstant) {
    // XOR undoes itself, so if a constructor forms its state as seed ^ classConstant, this gives
    // back the seed. For example state 5 with constant 3 gives seed 6, and 6 ^ 3 is 5 again. The
    // constant must belong to the exact class being built.
    return state ^ classConstant;
}

} // namespace

TEST(DSLNoiseRows, WhiteNoiseRendersAsTheSameGeneratorBuiltInCpp) {
    struct Case {
        std::string program;
        bool control;
        double mul;
        double add;
    };
    for (const Case& c : std::vector<Case>{{"WhiteNoise()", false, 1, 0},
                                           {"WhiteNoise(0.25, add: 0.5)", false, 0.25, 0.5},
                                           {"WhiteNoise.Control(mul: 2)", true, 2, 0},
                                           {"WhiteNoise.Control(0.5, -1)", true, 0.5, -1}}) {
        SCOPED_TRACE(c.program);
        const ValidGeneratorInput typed = graphOf(c.program);
        // Just a starting value, as ValidGeneratorInput is given a constant here; both branches
        // below replace it.
        ValidGeneratorInput built(0.0);
        if (c.control) {
            // The cast doubles as a check of the rate: it gives null if the program built the
            // other class. The state is read before either graph is rendered, while it is still
            // the one from construction.
            auto row = std::dynamic_pointer_cast<WhiteNoise::Control>(typed.generatorPointer());
            ASSERT_TRUE(row);
            built = make<WhiteNoise::Control>(seedFor(row->rngState, WhiteNoise::Control::seedConstant),
                                              c.mul, c.add);
        } else {
            auto row = std::dynamic_pointer_cast<WhiteNoise::Audio>(typed.generatorPointer());
            ASSERT_TRUE(row);
            built = make<WhiteNoise::Audio>(seedFor(row->rngState, WhiteNoise::Audio::seedConstant), c.mul,
                                            c.add);
        }
        const auto a = render(typed);
        const auto b = render(built);
        ASSERT_EQ(b.size(), 1u);
        // Checking the shape first keeps two empty renders from passing as equal.
        ASSERT_EQ(b[0].size(), 1223u);
        EXPECT_EQ(a, b);
    }
}

TEST(DSLNoiseRows, WhiteNoiseTakesNoOtherArguments) {
    try {
        // The two arguments accepted are mul and add. A seed can't be passed in a program, which
        // is why the other tests recover it from the row's state.
        DSLInterpreter::evaluate("WhiteNoise(1, 2, 3)", DSLEmptyResources());
        // Reached when evaluate doesn't throw. An exception of another type isn't caught here and
        // fails the test through the framework.
        FAIL();
    } catch (const DSLBuildError& error) {
        EXPECT_EQ(error.description(), "'WhiteNoise' takes at most 2 argument(s)");
    }
}

namespace {

/// The row's generator of family `Family` at the class `Generator` against the same call built in C++,
/// seeded to the row's starting state.
template <class Family, class Generator>
void expectRowRendersAsCpp(const std::string& program, typename Family::Parameters parameters, double mul,
                           double add) {
    // Keeps the program's text in the message of a failure, which would otherwise show just a line
    // of this shared helper.
    SCOPED_TRACE(program);
    const ValidGeneratorInput typed = graphOf(program);
    auto row = std::dynamic_pointer_cast<Generator>(typed.generatorPointer());
    // A fatal assertion leaves this helper but not the calling test, so the programs after it
    // still run.
    ASSERT_TRUE(row);
    // The twin gets a default-constructed law, so a row matches when its law behaves like the
    // default one. The seed is taken from the row before any rendering, because drawing samples
    // may move the state on.
    const ValidGeneratorInput built =
        make<Generator>(std::move(parameters), typename Family::LawType{},
                        seedFor(row->rngState, Generator::seedConstant), mul, add);
    const auto a = render(typed);
    const auto b = render(built);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(b[0].size(), 1223u);
    EXPECT_EQ(a, b);
}

} // namespace

TEST(DSLNoiseRows, DistributionNoisesRenderAsTheSameGeneratorsBuiltInCpp) {
    // Defaults.
    expectRowRendersAsCpp<UniformNoise, UniformNoise::Audio>("UniformNoise()", {0.0, 1.0}, 1, 0);
    // The braces follow the order of the C++ parameters, which for GaussNoise is dev and then
    // mean, as the labelled case further down confirms.
    expectRowRendersAsCpp<GaussNoise, GaussNoise::Audio>("GaussNoise()", {0.5, 0.0}, 1, 0);
    expectRowRendersAsCpp<CauchyNoise, CauchyNoise::Audio>("CauchyNoise()", {0.0, 1.0}, 1, 0);
    expectRowRendersAsCpp<LaplaceNoise, LaplaceNoise::Audio>("LaplaceNoise()", {1.0}, 1, 0);
    expectRowRendersAsCpp<ALaplaceNoise, ALaplaceNoise::Control>("ALaplaceNoise.Control()", {1.0}, 1, 0);
    expectRowRendersAsCpp<LogisticNoise, LogisticNoise::Audio>("LogisticNoise()", {1.0}, 1, 0);
    expectRowRendersAsCpp<HcosNoise, HcosNoise::Audio>("HcosNoise()", {1.0}, 1, 0);
    expectRowRendersAsCpp<ArcsinNoise, ArcsinNoise::Control>("ArcsinNoise.Control()", {1.0}, 1, 0);
    expectRowRendersAsCpp<ExponentialNoise, ExponentialNoise::Audio>("ExponentialNoise()", {1.0}, 1, 0);
    expectRowRendersAsCpp<GammaNoise, GammaNoise::Audio>("GammaNoise()", {1.0}, 1, 0);
    // Four parameters come before mul and add here, so a positional mul would be the fifth
    // argument.
    expectRowRendersAsCpp<BetaRandNoise, BetaRandNoise::Audio>("BetaRandNoise()", {0.0, 1.0, 2.0, 2.0}, 1, 0);
    expectRowRendersAsCpp<PoissonNoise, PoissonNoise::Control>("PoissonNoise.Control()", {1.0}, 1, 0);
    // Every parameter given, by position and by label.
    expectRowRendersAsCpp<UniformNoise, UniformNoise::Control>("UniformNoise.Control(2, -1, 0.5, 1)",
                                                               {2.0, -1.0}, 0.5, 1);
    // The labels are written in the reverse of the C++ order, so a row that bound them by position
    // would give {3.0, 0.1} and fail.
    expectRowRendersAsCpp<GaussNoise, GaussNoise::Control>("GaussNoise.Control(mean: 3, dev: 0.1)",
                                                           {0.1, 3.0}, 1, 0);
    // The four positional values fill the parameters, and the label then reaches add while mul
    // keeps its default of 1.
    expectRowRendersAsCpp<BetaRandNoise, BetaRandNoise::Control>(
        "BetaRandNoise.Control(-1, 1, 0.5, 3, add: 2)", {-1.0, 1.0, 0.5, 3.0}, 1, 2);
    expectRowRendersAsCpp<PoissonNoise, PoissonNoise::Audio>("PoissonNoise(mean: 4, mul: -1)", {4.0}, -1, 0);
    expectRowRendersAsCpp<ExponentialNoise, ExponentialNoise::Control>("ExponentialNoise.Control(density: 3)",
                                                                       {3.0}, 1, 0);
}

// The twin comparison can't catch folding by itself, since a default law that folded would do so
// on both sides. This test therefore looks at the flag and at the samples.
TEST(DSLNoiseRows, CauchyNoiseRowsNeverFold) {
    const ValidGeneratorInput typed = graphOf("CauchyNoise(-5, 1)");
    auto row = std::dynamic_pointer_cast<CauchyNoise::Audio>(typed.generatorPointer());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->law.posOnly);
    const auto samples = render(typed)[0];
    // One negative sample is enough: folding by absolute value could not produce any. A centre of
    // -5 makes negative samples plentiful.
    EXPECT_TRUE(std::any_of(samples.begin(), samples.end(), [](double x) { return x < 0.0; }));
}

namespace {

/// A row of a noise without parameters against `Generator(seed, mul, add)` seeded to the row's state.
template <class Generator>
void expectUnseededRowRendersAsCpp(const std::string& program, double mul, double add) {
    // Differs from expectRowRendersAsCpp in the constructor it calls, which takes neither
    // parameters nor a law ahead of the seed.
    SCOPED_TRACE(program);
    const ValidGeneratorInput typed = graphOf(program);
    auto row = std::dynamic_pointer_cast<Generator>(typed.generatorPointer());
    ASSERT_TRUE(row);
    // Built from the row's state before either graph is rendered, so both start from the same
    // point of the random sequence.
    const ValidGeneratorInput built =
        make<Generator>(seedFor(row->rngState, Generator::seedConstant), mul, add);
    const auto b = render(built);
    ASSERT_EQ(b[0].size(), 1223u);
    EXPECT_EQ(render(typed), b);
}

} // namespace

// Each noise is tried at audio and at control rate, because the two are separate classes, each
// naming its own seedConstant. Between them the programs set mul by position and by label, and add
// likewise.
TEST(DSLNoiseRows, ColouredNoisesRenderAsTheSameGeneratorsBuiltInCpp) {
    expectUnseededRowRendersAsCpp<BrownNoise::Audio>("BrownNoise()", 1, 0);
    expectUnseededRowRendersAsCpp<BrownNoise::Control>("BrownNoise.Control(0.5, 1)", 0.5, 1);
    expectUnseededRowRendersAsCpp<PinkNoise::Audio>("PinkNoise(add: 0.25)", 1, 0.25);
    expectUnseededRowRendersAsCpp<PinkNoise::Control>("PinkNoise.Control()", 1, 0);
    expectUnseededRowRendersAsCpp<GrayNoise::Audio>("GrayNoise(2)", 2, 0);
    expectUnseededRowRendersAsCpp<GrayNoise::Control>("GrayNoise.Control()", 1, 0);
    expectUnseededRowRendersAsCpp<ClipNoise::Audio>("ClipNoise()", 1, 0);
    expectUnseededRowRendersAsCpp<ClipNoise::Control>("ClipNoise.Control(mul: -1)", -1, 0);
}

TEST(DSLNoiseRows, ImpulseNoisesRenderAsTheSameGeneratorsBuiltInCpp) {
    // Dust has its density ahead of the seed, so neither helper above fits its constructor. The
    // binding refers into a temporary vector, which the range-based for keeps alive until the loop
    // ends.
    for (const auto& [program, control, density, mul] :
         std::vector<std::tuple<std::string, bool, double, double>>{
             {"Dust(4000)", false, 4000, 1}, {"Dust.Control(48000, 2)", true, 48000, 2}}) {
        SCOPED_TRACE(program);
        const ValidGeneratorInput typed = graphOf(program);
        // Overwritten in whichever branch runs; the control flag has to agree with the rate
        // written in the program, or the cast there gives null.
        ValidGeneratorInput built(0.0);
        if (control) {
            auto row = std::dynamic_pointer_cast<Dust::Control>(typed.generatorPointer());
            ASSERT_TRUE(row);
            built =
                make<Dust::Control>(density, seedFor(row->rngState, Dust::Control::seedConstant), mul, 0.0);
        } else {
            auto row = std::dynamic_pointer_cast<Dust::Audio>(typed.generatorPointer());
            ASSERT_TRUE(row);
            built = make<Dust::Audio>(density, seedFor(row->rngState, Dust::Audio::seedConstant), mul, 0.0);
        }
        EXPECT_EQ(render(typed), render(built));
    }
    // Mixes a label for density with one for add, so mul has to stay at its default of 1.
    const ValidGeneratorInput dust2 = graphOf("Dust2(density: 20000, add: 1)");
    auto row = std::dynamic_pointer_cast<Dust2::Audio>(dust2.generatorPointer());
    ASSERT_TRUE(row);
    EXPECT_EQ(render(dust2), render(make<Dust2::Audio>(
                                 20000.0, seedFor(row->rngState, Dust2::Audio::seedConstant), 1.0, 1.0)));
    // The Crackle constructor is called without a seed, so row and twin can be compared directly,
    // with no state to recover. The first program also pins the default of 1.5.
    EXPECT_EQ(render(graphOf("Crackle()")), render(make<Crackle::Audio>(1.5, 1.0, 0.0)));
    EXPECT_EQ(render(graphOf("Crackle.Control(1.9, 0.5)")), render(make<Crackle::Control>(1.9, 0.5, 0.0)));
}

TEST(DSLNoiseRows, DustRequiresADensity) {
    for (const char* program : {"Dust()", "Dust2.Control()"}) {
        try {
            DSLInterpreter::evaluate(program, DSLEmptyResources());
            // Non-fatal, unlike FAIL, so the second program is still tried when the first is
            // wrongly accepted.
            ADD_FAILURE() << program;
        } catch (const DSLBuildError& error) {
            EXPECT_EQ(error.kind(), DSLBuildError::Kind::missingArgument) << program;
            // The label tells the author of a program which argument is absent, so it is checked
            // along with the kind.
            EXPECT_EQ(error.label(), "density");
        }
    }
}

namespace {

/// A low-frequency row against the same call built in C++, given the row's state after its construction
/// draws (the random state and the shape's values).
template <class Family, class Generator>
void expectLowFrequencyRowRendersAsCpp(const std::string& program, double freq, double mul) {
    SCOPED_TRACE(program);
    const ValidGeneratorInput typed = graphOf(program);
    auto row = std::dynamic_pointer_cast<Generator>(typed.generatorPointer());
    ASSERT_TRUE(row);
    // The seed of 1 is a filler. By the time the row can be read, its constructor has already
    // drawn from the random state, so seedFor would not give back the original seed.
    auto built = make<Generator>(freq, uint64_t{1}, mul, 0.0);
    // Casting both sides to the kernel base limits the assignment to that part, leaving whatever
    // the generator holds outside it as built from freq and mul.
    static_cast<typename Family::KernelType&>(*built) = static_cast<typename Family::KernelType&>(*row);
    // The kernel copy supplies the values already drawn and this the state for the draws to come;
    // both must be in place before the first render, or the two sequences part.
    built->rngState = row->rngState;
    const auto b = render(built);
    ASSERT_EQ(b[0].size(), 1223u);
    EXPECT_EQ(render(typed), b);
}

} // namespace

// Each shape is run at both rates. The frequencies are high for such noises, which makes many new
// values fall within the 1223 samples compared.
TEST(DSLNoiseRows, LowFrequencyNoisesRenderAsTheSameGeneratorsBuiltInCpp) {
    expectLowFrequencyRowRendersAsCpp<LFStepNoise, LFStepNoise::Audio>("LFStepNoise(500)", 500, 1);
    expectLowFrequencyRowRendersAsCpp<LFStepNoise, LFStepNoise::Control>("LFStepNoise.Control(900, 2)", 900,
                                                                         2);
    expectLowFrequencyRowRendersAsCpp<LFLineNoise, LFLineNoise::Audio>("LFLineNoise(freq: 300)", 300, 1);
    expectLowFrequencyRowRendersAsCpp<LFLineNoise, LFLineNoise::Control>("LFLineNoise.Control(2000)", 2000,
                                                                         1);
    expectLowFrequencyRowRendersAsCpp<LFCurveNoise, LFCurveNoise::Audio>("LFCurveNoise(700, 0.5)", 700, 0.5);
    expectLowFrequencyRowRendersAsCpp<LFCurveNoise, LFCurveNoise::Control>("LFCurveNoise.Control(1500)", 1500,
                                                                           1);
}

TEST(DSLNoiseRows, LowFrequencyNoisesRequireAFrequency) {
    try {
        // Unlike the distribution noises, whose parameters have defaults, these rows can't be
        // built without a frequency.
        DSLInterpreter::evaluate("LFLineNoise()", DSLEmptyResources());
        ADD_FAILURE();
    } catch (const DSLBuildError& error) {
        EXPECT_EQ(error.kind(), DSLBuildError::Kind::missingArgument);
        EXPECT_EQ(error.label(), "freq");
    }
}

// Goes through the same helper as the distribution noises, with the two bounds as parameters.
TEST(DSLNoiseRows, RangeNoisesRenderAsTheSameGeneratorsBuiltInCpp) {
    expectRowRendersAsCpp<ExpRandNoise, ExpRandNoise::Audio>("ExpRandNoise()", {0.01, 1.0}, 1, 0);
    expectRowRendersAsCpp<HpRandNoise, HpRandNoise::Control>("HpRandNoise.Control()", {-1.0, 1.0}, 1, 0);
    // Giving just the upper bound by label must leave the lower one at its default, so the pair
    // becomes {-1, 3}.
    expectRowRendersAsCpp<LpRandNoise, LpRandNoise::Audio>("LpRandNoise(hi: 3)", {-1.0, 3.0}, 1, 0);
    // The two bounds take the first two places, so the third positional value, 0.5, is mul.
    expectRowRendersAsCpp<MeanRandNoise, MeanRandNoise::Audio>("MeanRandNoise(0, 2, 0.5)", {0.0, 2.0}, 0.5,
                                                               0);
}
