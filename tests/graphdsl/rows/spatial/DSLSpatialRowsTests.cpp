/*
 * Checks the ambisonic encoder rows by evaluating a typed program, rendering its graph and
 * comparing all channels with a graph built in code. A second test collects the errors of calls
 * that must be refused. The programs are evaluated against an empty buffer table, so they work
 * with numbers and oscillators alone.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/spatial/AmbisonicEncoders.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    // A new harness for each render starts both sides of a comparison from the same state. The
    // segments of 100, 412 and 7 samples make 519 in all, with uneven lengths so that state must
    // carry over between calls.
    QuenmoorTest::GeneratorHarness harness;
    return harness.render(graph, {100, 412, 7});
}

ValidGeneratorInput graphOf(const std::string& text) {
    std::vector<DSLOutput> outputs = DSLInterpreter::evaluate(text, DSLBufferTable({}));
    EXPECT_EQ(outputs.size(), 1u) << text;
    // The expectation above records a failure but does not stop, so an empty result falls back to
    // a constant 0 instead of indexing an empty vector.
    return outputs.empty() ? ValidGeneratorInput(0.0) : std::move(outputs[0].graph);
}

std::shared_ptr<OscSin::Audio> sine(double freq) {
    return make<OscSin::Audio>(freq, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
}

} // namespace

TEST(DSLSpatialRows, EncodersRenderWhatTheyBuildInCode) {
    EXPECT_EQ(render(graphOf("AmbiEncoder1(OscSin(440), azimuth: 0.5, elevation: -0.2, mul: 0.5)")),
              render(make<AmbiEncoder1>(sine(440), 0.5, -0.2, 0.5, 0.0)));
    EXPECT_EQ(render(graphOf("AmbiEncoder1(OscSin(330))")),
              render(make<AmbiEncoder1>(sine(330), 0.0, 0.0, 1.0, 0.0)));
    // The two inputs and the spread are three separate signals, each with its own frequency, so a
    // mix-up in their order would change the samples.
    EXPECT_EQ(render(graphOf("AmbiEncoderStereo(OscSin(220), OscSin(330), spread: OscSin(1))")),
              render(make<AmbiEncoderStereo>(sine(220), sine(330), sine(1), 1.0, 0.0)));
}

TEST(DSLSpatialRows, RefusedCalls) {
    // Turns a build error into a value and success into an empty optional. Any other exception
    // passes through and fails the test.
    const auto failure = [](const std::string& text) -> std::optional<DSLBuildError> {
        try {
            DSLInterpreter::evaluate(text, DSLBufferTable({}));
        } catch (const DSLBuildError& error) {
            return error;
        }
        return std::nullopt;
    };
    const auto pan4 = failure("Pan4()");
    // Ends the test if nothing was refused, because the optional is dereferenced next.
    ASSERT_TRUE(pan4);
    EXPECT_EQ(pan4->kind(), DSLBuildError::Kind::builtinMakesNoSound);
    EXPECT_EQ(pan4->builtin(), "Pan4");
    EXPECT_NE(pan4->description().find("Pan4"), std::string::npos);
    // Two inputs are given and the third argument has no default, so the error must name spread.
    const auto stereo = failure("AmbiEncoderStereo(1, 2)");
    ASSERT_TRUE(stereo);
    EXPECT_EQ(*stereo, DSLBuildError::missingArgument("AmbiEncoderStereo", "spread"));
    const auto control = failure("AmbiEncoder1.Control(1)");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->kind(), DSLBuildError::Kind::rateUnavailable);
}
