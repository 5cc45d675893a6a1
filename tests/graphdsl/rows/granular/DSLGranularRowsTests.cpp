/*
 * Checks the granular rows of the DSL from two sides: a typed program must render the very samples
 * of a generator constructed directly in C++, and a malformed program must be refused with the
 * right row name, label and error kind. Both sides draw on the same two buffers, which programs
 * reach through a name table and the C++ builders through the functions that create them. With the
 * buffer data shared, a mismatch points at how a row fills in its arguments.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/granular/BufferGrain.hpp"
#include "QuenmoorSynth/generators/granular/FormantGrain.hpp"
#include "QuenmoorSynth/generators/granular/InputGrain.hpp"
#include "QuenmoorSynth/generators/granular/OscillatorGrains.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

// The static is filled once by the lambda, so each call hands out the same buffer, and the table
// and the C++ builders play identical data. The engine seed is fixed, but the distribution's
// algorithm is left to the standard library, so no expected sample should be hard-coded from this
// noise.
std::shared_ptr<QuenmoorBuffer> noiseBuffer() {
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(24000, 1);
        std::mt19937 engine(99);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (int64_t i = 0; i < made->count(); ++i)
            made->setValue(uniform(engine), i);
        return made;
    }();
    return buffer;
}

// Rises from 0 at frame 0 to 1 at frame 500 and falls to 0.002 at frame 999, as 1 - |999 / 500 -
// 1| = 1 - 0.998. The cast to double matters: in integers, i / 500 would yield nothing but 0 and
// 1.
std::shared_ptr<QuenmoorBuffer> triangleWindow() {
    static const std::shared_ptr<QuenmoorBuffer> window = [] {
        auto made = std::make_shared<QuenmoorBuffer>(1000, 1);
        for (int64_t i = 0; i < 1000; ++i)
            made->setValue(1.0 - std::abs(static_cast<double>(i) / 500.0 - 1.0), i);
        return made;
    }();
    return window;
}

// Built on first use, which also creates both buffers, so no initialisation order between globals
// is involved. The keys are the names a program must write for its buffer arguments.
const DSLBufferTable& resources() {
    static const DSLBufferTable table({{"noise", noiseBuffer()}, {"tri", triangleWindow()}});
    return table;
}

ValidGeneratorInput graphOf(const std::string& text) {
    return QuenmoorDSLTest::graphOf(text, resources());
}

// The optional is empty when the text builds, so this serves to check acceptance as well as
// refusal.
std::optional<DSLBuildError> failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureOf(text, resources());
}

QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 20);
}

} // namespace

// The rows seed from the clock, so the programs keep every spread at 0: then the draws change nothing and
// the samples must equal those of the generator built in code with any seed.
TEST(DSLGranularRows, TypedCloudsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // The builder has to spell out each constructor argument that the program leaves to its row.
    // Being a function, it creates its generator when the case runs, not when the table is filled.
    struct SameGraph {
        std::string program;
        std::function<ValidGeneratorInput()> build;
    };
    // Leaving arguments out pins a row's defaults, and mixing positions with labels pins the
    // binding. In the third program 0.99, 0, 0.05, 1, 1, -2 must land on position, the slot after
    // it, duration, amp, pan and pitchRatio. The 3 that the cloud builders pass is the arbitrary
    // seed; the FormantGrain builders pass none.
    const std::vector<SameGraph> cases = {
        {"BufferGrain(noise)",
         [] {
             return make<BufferGrain>(noiseBuffer(), 0.5, 0.0, 0.1, 1.0, 0.0, 1.0, 0.0, std::nullopt, nullptr,
                                      true, TableInterpolation::linear, 3, 1.0, 0.0);
         }},
        {"BufferGrain(noise, position: OscSawtooth(3, mul: 0.5, add: 0.5), duration: 0.02, amp: 0.7, pan: "
         "-0.5, "
         "pitchRatio: 1.5, window: tri, mul: 0.5, add: 0.1)",
         [] {
             return make<BufferGrain>(noiseBuffer(), make<OscSawtooth::Audio>(3.0, 0.0, 0.5, 0.5), 0.0, 0.02,
                                      0.7, -0.5, 1.5, 0.0, std::nullopt, triangleWindow(), true,
                                      TableInterpolation::linear, 3, 0.5, 0.1);
         }},
        {"BufferGrain(noise, 0.99, 0, 0.05, 1, 1, -2)",
         [] {
             return make<BufferGrain>(noiseBuffer(), 0.99, 0.0, 0.05, 1.0, 1.0, -2.0, 0.0, std::nullopt,
                                      nullptr, true, TableInterpolation::linear, 3, 1.0, 0.0);
         }},
        {"SineGrain()",
         [] { return make<SineGrain>(440.0, 0.5, 0.1, 0.0, std::nullopt, nullptr, 3, 1.0, 0.0); }},
        {"SineGrain(OscSawtooth(2, mul: 100, add: 300), 0.3, 0.05, pan: 0.5, window: tri, mul: 2, add: -0.1)",
         [] {
             return make<SineGrain>(make<OscSawtooth::Audio>(2.0, 0.0, 100.0, 300.0), 0.3, 0.05, 0.5,
                                    std::nullopt, triangleWindow(), 3, 2.0, -0.1);
         }},
        {"FMGrain()",
         [] { return make<FMGrain>(440.0, 440.0, 1.0, 0.5, 0.1, 0.0, std::nullopt, nullptr, 3, 1.0, 0.0); }},
        {"FMGrain(300, 75, modIndex: 4, amp: 0.2, duration: 0.03, pan: -1, window: tri, add: 0.2)",
         [] {
             return make<FMGrain>(300.0, 75.0, 4.0, 0.2, 0.03, -1.0, std::nullopt, triangleWindow(), 3, 1.0,
                                  0.2);
         }},
        {"InputGrain(OscSawtooth(220))",
         [] {
             return make<InputGrain>(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0), 0.0, 0.0, 0.1, 1.0, 0.0,
                                     1.0, 0.0, std::nullopt, nullptr, 131072, TableInterpolation::linear, 3,
                                     1.0, 0.0);
         }},
        {"InputGrain(OscSawtooth(220), 0.02, duration: 0.03, amp: 0.5, pan: 0.25, pitchRatio: 0.75, window: "
         "tri, "
         "captureSize: 4096.7, mul: 2)",
         [] {
             // A captureSize of 4096.7 must arrive as 4096: the fraction is dropped, where
             // rounding would give 4097.
             return make<InputGrain>(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0), 0.02, 0.0, 0.03, 0.5,
                                     0.25, 0.75, 0.0, std::nullopt, triangleWindow(), 4096,
                                     TableInterpolation::linear, 3, 2.0, 0.0);
         }},
        {"FormantGrain()", [] { return make<FormantGrain::Audio>(100.0, 700.0, 200.0, 0.0, 0.5, 1.0, 0.0); }},
        {"FormantGrain(OscSawtooth(2, mul: 20, add: 120), 1200, 90, octaviation: 1, amp: 0.8, add: 0.05)",
         [] {
             return make<FormantGrain::Audio>(make<OscSawtooth::Audio>(2.0, 0.0, 20.0, 120.0), 1200.0, 90.0,
                                              1.0, 0.8, 1.0, 0.05);
         }},
    };
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const auto typed = render(graphOf(c.program));
        const auto built = render(c.build());
        // FormantGrain renders one channel and the other rows two. The assertion is fatal, so a
        // wrong channel count ends the test at that case, with the trace naming the program.
        ASSERT_EQ(built.size(), c.program.starts_with("FormantGrain") ? 1u : 2u);
        // No tolerance is given: both sides should do the same arithmetic on the same inputs, so
        // even a difference in the last bit fails the case.
        EXPECT_EQ(typed, built);
        // Two silent renders would compare equal, so the peak over the channels has to show that
        // the case makes sound. Measuring the built side is enough, as the typed side was just
        // compared with it.
        double peak = 0.0;
        for (const auto& channel : built)
            for (double value : channel)
                peak = std::max(peak, std::abs(value));
        EXPECT_GT(peak, 0.05);
    }
}

TEST(DSLGranularRows, RefusalsNameTheRowAndTheLabel) {
    // An entry holds the program, the row name, the label and the error kind. For captureSize, 3
    // and 16777217 lie just outside the accepted range. The values of magnitude 1e300 fit no
    // built-in integer type, and converting such a double to one is undefined in C++, so they have
    // to be refused while still floating-point.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"BufferGrain()", "BufferGrain", "buffer", DSLBuildError::Kind::missingArgument},
        {"BufferGrain(1)", "BufferGrain", "buffer", DSLBuildError::Kind::expectedBuffer},
        {"BufferGrain(noise, window: 1)", "BufferGrain", "window", DSLBuildError::Kind::expectedBuffer},
        {"BufferGrain(noise, seed: 1)", "BufferGrain", "seed", DSLBuildError::Kind::unknownArgument},
        {"BufferGrain(noise, density: 20)", "BufferGrain", "density", DSLBuildError::Kind::unknownArgument},
        {"SineGrain(window: 1)", "SineGrain", "window", DSLBuildError::Kind::expectedBuffer},
        {"SineGrain(density: 20)", "SineGrain", "density", DSLBuildError::Kind::unknownArgument},
        {"FMGrain(window: OscSawtooth(2))", "FMGrain", "window", DSLBuildError::Kind::expectedBuffer},
        {"FMGrain(seed: 3)", "FMGrain", "seed", DSLBuildError::Kind::unknownArgument},
        {"InputGrain()", "InputGrain", "input", DSLBuildError::Kind::missingArgument},
        {"InputGrain(1, window: 2)", "InputGrain", "window", DSLBuildError::Kind::expectedBuffer},
        {"InputGrain(1, captureSize: 3)", "InputGrain", "captureSize", DSLBuildError::Kind::numberOutOfRange},
        {"InputGrain(1, captureSize: -5)", "InputGrain", "captureSize",
         DSLBuildError::Kind::numberOutOfRange},
        {"InputGrain(1, captureSize: 16777217)", "InputGrain", "captureSize",
         DSLBuildError::Kind::numberOutOfRange},
        {"InputGrain(1, captureSize: 1e300)", "InputGrain", "captureSize",
         DSLBuildError::Kind::numberOutOfRange},
        {"InputGrain(1, captureSize: -1e300)", "InputGrain", "captureSize",
         DSLBuildError::Kind::numberOutOfRange},
        {"InputGrain(1, captureSize: OscSawtooth(2))", "InputGrain", "captureSize",
         DSLBuildError::Kind::expectedNumber},
        {"InputGrain(1, interpolation: 2)", "InputGrain", "interpolation",
         DSLBuildError::Kind::unknownArgument},
        {"FormantGrain(density: 3)", "FormantGrain", "density", DSLBuildError::Kind::unknownArgument},
    };
    QuenmoorDSLTest::expectRefusals(rows, resources());
    // BufferGrain and InputGrain receive their required first argument here, so that a missing
    // argument can't be the reason for the refusal and the rate is what gets reported.
    for (const char* program : {"SineGrain.Control()", "FMGrain.Control()", "BufferGrain.Control(noise)",
                                "InputGrain.Control(1)", "FormantGrain.Control()"}) {
        const auto control = failureOf(program);
        // Fatal because the next check dereferences the optional.
        ASSERT_TRUE(control) << program;
        EXPECT_EQ(control->kind(), DSLBuildError::Kind::rateUnavailable) << program;
    }
    // Together with the refusals of 3 and 16777217, these two acceptances fix both limits as
    // inclusive.
    EXPECT_FALSE(failureOf("InputGrain(1, captureSize: 4)"));
    EXPECT_FALSE(failureOf("InputGrain(1, captureSize: 16777216)"));
}
