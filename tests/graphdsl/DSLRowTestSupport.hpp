#pragma once

// What the graph-language row tests share: a one-output program evaluated without resources, and the build
// error a program is refused with.

#include "graphdsl/DSLGraphBuilder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace QuenmoorDSLTest {

/// The graph of a program that must evaluate to exactly one output.
inline QuenmoorSynth::ValidGeneratorInput graphOf(const std::string& text) {
    std::vector<QuenmoorLiveCompile::DSLOutput> outputs =
        QuenmoorLiveCompile::DSLInterpreter::evaluate(text, QuenmoorLiveCompile::DSLEmptyResources());
    EXPECT_EQ(outputs.size(), 1u) << text;
    return outputs.empty() ? QuenmoorSynth::ValidGeneratorInput(0.0) : std::move(outputs[0].graph);
}

/// The build error the program is refused with; nothing when it builds.
inline std::optional<QuenmoorLiveCompile::DSLBuildError> failureOf(const std::string& text) {
    try {
        QuenmoorLiveCompile::DSLInterpreter::evaluate(text, QuenmoorLiveCompile::DSLEmptyResources());
    } catch (const QuenmoorLiveCompile::DSLBuildError& error) {
        return error;
    }
    return std::nullopt;
}

} // namespace QuenmoorDSLTest
