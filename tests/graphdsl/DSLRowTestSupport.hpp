#pragma once

// What the graph-language row tests share: a one-output program evaluated (without resources unless a test
// names its own), the build error a program is refused with, and a render over segments of awkward lengths.

#include "graphdsl/DSLGraphBuilder.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorDSLTest {

/// The graph of a program that must evaluate to exactly one output.
inline QuenmoorSynth::ValidGeneratorInput graphOf(
    const std::string& text,
    const QuenmoorLiveCompile::DSLResourceResolver& resources = QuenmoorLiveCompile::DSLEmptyResources()) {
    std::vector<QuenmoorLiveCompile::DSLOutput> outputs =
        QuenmoorLiveCompile::DSLInterpreter::evaluate(text, resources);
    EXPECT_EQ(outputs.size(), 1u) << text;
    return outputs.empty() ? QuenmoorSynth::ValidGeneratorInput(0.0) : std::move(outputs[0].graph);
}

/// The build error the program is refused with; nothing when it builds.
inline std::optional<QuenmoorLiveCompile::DSLBuildError> failureOf(
    const std::string& text,
    const QuenmoorLiveCompile::DSLResourceResolver& resources = QuenmoorLiveCompile::DSLEmptyResources()) {
    try {
        QuenmoorLiveCompile::DSLInterpreter::evaluate(text, resources);
    } catch (const QuenmoorLiveCompile::DSLBuildError& error) {
        return error;
    }
    return std::nullopt;
}

/// Every channel of the graph over segments of awkward lengths (1, 7, 63, 64, 65, 511) and then `fullBlocks`
/// whole blocks of 512, with control blocks of 64, so block splits and control steps show.
inline QuenmoorTest::Channels render(const QuenmoorSynth::ValidGeneratorInput& graph,
                                     int64_t fullBlocks = 1) {
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    std::vector<int64_t> segments = {1, 7, 63, 64, 65, 511};
    segments.insert(segments.end(), static_cast<size_t>(fullBlocks), 512);
    return harness.render(graph, segments);
}

} // namespace QuenmoorDSLTest
