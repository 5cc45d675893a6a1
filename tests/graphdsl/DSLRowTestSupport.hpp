#pragma once

// What the graph-language row tests share: a one-output program evaluated (without resources unless a test
// names its own), the build error a program is refused with, a render over segments of awkward lengths, and
// the two table checks every row family makes: typed programs render their graphs built in code bit for bit,
// and unusable arguments are refused naming the row and the label at fault.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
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

/// A one-period triangle of 1024 frames to read as a table.
inline std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> triangleTable() {
    static const std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> table = [] {
        auto buffer = std::make_shared<QuenmoorSynth::QuenmoorBuffer>(1024, 1);
        for (int64_t i = 0; i < 1024; ++i)
            buffer->setValue(i < 512 ? i / 256.0 - 1 : 3 - i / 256.0, i, 0);
        return buffer;
    }();
    return table;
}

/// A graph built in code as an argument of another, whatever its family.
template <class Family>
QuenmoorSynth::ValidGeneratorInput input(std::shared_ptr<Family> generator) {
    return QuenmoorSynth::ValidGeneratorInput(std::move(generator));
}

/// A typed program and the graph it must build, written in code, with the channels it renders.
struct SameGraph {
    std::string program;
    std::function<QuenmoorSynth::ValidGeneratorInput()> build;
    int64_t channels = 1;
};

/// Each program renders every channel of its graph built in code, bit for bit, over the awkward segments and
/// then `fullBlocks` whole blocks.
inline void expectSameSamples(
    const std::vector<SameGraph>& cases,
    const QuenmoorLiveCompile::DSLResourceResolver& resources = QuenmoorLiveCompile::DSLEmptyResources(),
    int64_t fullBlocks = 1) {
    const size_t frames = static_cast<size_t>(1 + 7 + 63 + 64 + 65 + 511 + 512 * fullBlocks);
    for (const SameGraph& c : cases) {
        SCOPED_TRACE(c.program);
        const QuenmoorTest::Channels typed = render(graphOf(c.program, resources), fullBlocks);
        const QuenmoorTest::Channels built = render(c.build(), fullBlocks);
        ASSERT_EQ(built.size(), static_cast<size_t>(c.channels));
        ASSERT_EQ(built[0].size(), frames);
        EXPECT_EQ(typed, built);
    }
}

/// The description of the build error the program is refused with; empty when it builds.
inline std::string failureDescriptionOf(
    const std::string& text,
    const QuenmoorLiveCompile::DSLResourceResolver& resources = QuenmoorLiveCompile::DSLEmptyResources()) {
    const std::optional<QuenmoorLiveCompile::DSLBuildError> failure = failureOf(text, resources);
    return failure ? failure->description() : std::string();
}

/// A program that must be refused, the row it must name, the label at fault and the kind of error.
struct Refusal {
    std::string program, builtin, label;
    QuenmoorLiveCompile::DSLBuildError::Kind kind;
};

/// Each program is refused with a build error naming its row, label and kind, never a stop.
inline void expectRefusals(
    const std::vector<Refusal>& refusals,
    const QuenmoorLiveCompile::DSLResourceResolver& resources = QuenmoorLiveCompile::DSLEmptyResources()) {
    for (const Refusal& refusal : refusals) {
        const std::optional<QuenmoorLiveCompile::DSLBuildError> error = failureOf(refusal.program, resources);
        ASSERT_TRUE(error) << refusal.program;
        EXPECT_EQ(error->kind(), refusal.kind) << refusal.program << ": " << error->description();
        EXPECT_EQ(error->builtin(), refusal.builtin) << refusal.program;
        EXPECT_EQ(error->label(), refusal.label) << refusal.program;
    }
}

} // namespace QuenmoorDSLTest
