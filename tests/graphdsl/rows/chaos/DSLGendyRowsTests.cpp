// The Gendy rows build the generator the same call builds in C++: a row seeds itself from the clock, so the
// C++ twin takes over the row generator's tables and random state before either renders.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/chaos/Gendy.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::failureOf;
using QuenmoorDSLTest::graphOf;

namespace {

QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 3);
}

constexpr auto gauss = DistributionKind::gauss;

/// The twin takes over the row generator's starting state.
template <class Generator>
void copyState(const Generator& from, Generator& to) {
    to._amps = from._amps;
    to.rngState = from.rngState;
    to._curAmp = from._curAmp;
    to._nextAmp = from._nextAmp;
    to._segLen = from._segLen;
    if constexpr (requires { to._durs; }) to._durs = from._durs;
}

template <class Generator>
void expectSameSamples(const std::string& program, const std::function<std::shared_ptr<Generator>()>& build) {
    SCOPED_TRACE(program);
    // One fixed starting state, so that a failure repeats.
    const QuenmoorRandom::FixedClockSeed seed(0x6E0D7A11u);
    const ValidGeneratorInput typed = graphOf(program);
    auto row = std::dynamic_pointer_cast<Generator>(typed.generatorPointer());
    ASSERT_TRUE(row);
    auto twin = build();
    ASSERT_EQ(twin->initCPs, row->initCPs);
    copyState(*row, *twin);
    const auto a = render(typed);
    const auto b = render(twin);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a, b);
    // It moves: two given samples may both sit at a clipped peak, so count the distinct values.
    EXPECT_GT(std::set<double>(b[0].begin(), b[0].end()).size(), 10u);
}

} // namespace

TEST(DSLGendyRows, TypedRowsRenderTheSamplesOfTheSameGeneratorBuiltInCode) {
    expectSameSamples<Gendy1::Audio>("Gendy1()", [] {
        return make<Gendy1::Audio>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 12.0, 1.0, 0.0,
                                   uint64_t{1});
    });
    expectSameSamples<Gendy1::Control>(
        "Gendy1.Control(0.5, 2, maxfreq: 900, initCPs: 20, knum: 9.5, mul: 0.5)", [] {
            return make<Gendy1::Control>(gauss, gauss, 0.5, 2.0, 440.0, 900.0, 0.5, 0.5, 20, 9.5, 0.5, 0.0,
                                         uint64_t{1});
        });
    expectSameSamples<Gendy2::Audio>("Gendy2(minfreq: OscSawtooth(1, mul: 50, add: 300), initCPs: 7.9)", [] {
        return make<Gendy2::Audio>(gauss, gauss, 1.0, 1.0, make<OscSawtooth::Audio>(1.0, 0.0, 50.0, 300.0),
                                   660.0, 0.5, 0.5, 7, 12.0, 1.0, 0.0, uint64_t{1});
    });
    // Gendy2 at control rate with only knum: 12 control points and Gaussian steps.
    expectSameSamples<Gendy2::Control>("Gendy2.Control(knum: 8)", [] {
        return make<Gendy2::Control>(gauss, gauss, 1.0, 1.0, 440.0, 660.0, 0.5, 0.5, 12, 8.0, 1.0, 0.0,
                                     uint64_t{1});
    });
    expectSameSamples<Gendy3::Audio>("Gendy3()", [] {
        return make<Gendy3::Audio>(gauss, 1.0, 440.0, 0.5, 12, 12.0, 1.0, 0.0, uint64_t{1});
    });
    expectSameSamples<Gendy3::Control>("Gendy3.Control(0.3, 220, 0.9, 5, add: 0.25)", [] {
        return make<Gendy3::Control>(gauss, 0.3, 220.0, 0.9, 5, 12.0, 1.0, 0.25, uint64_t{1});
    });
}

// Table sizes from graph text are bounded: refused with the row and the label, never a stop or a huge table.
TEST(DSLGendyRows, UnusableControlPointCountsAreBuildErrorsNamingRowAndLabel) {
    struct Row {
        std::string program, builtin;
    };
    const std::vector<Row> rows = {
        {"Gendy1(initCPs: 1)", "Gendy1"},
        {"Gendy2.Control(initCPs: 0)", "Gendy2"},
        {"Gendy2(initCPs: 65537)", "Gendy2"},
        {"Gendy3(initCPs: -12)", "Gendy3"},
        {"Gendy3.Control(initCPs: 1e15)", "Gendy3"},
        {"Gendy1.Control(initCPs: 1e300)", "Gendy1"},
        {"Gendy2(initCPs: 1e300 * 1e300)", "Gendy2"},
    };
    for (const Row& row : rows) {
        const auto error = failureOf(row.program);
        ASSERT_TRUE(error) << row.program;
        EXPECT_EQ(error->kind(), DSLBuildError::Kind::numberOutOfRange)
            << row.program << ": " << error->description();
        EXPECT_EQ(error->builtin(), row.builtin) << row.program;
        EXPECT_EQ(error->label(), "initCPs") << row.program;
    }
    const auto generator = failureOf("Gendy1(initCPs: OscSawtooth(3))");
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->kind(), DSLBuildError::Kind::expectedNumber);
    EXPECT_FALSE(failureOf("Gendy1(initCPs: 2)"));
    EXPECT_FALSE(failureOf("Gendy3.Control(initCPs: 65536)"));
}
