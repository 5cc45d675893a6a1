// The sampling rows build what the same call builds in C++, and refuse values the generators cannot take.

#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/envelopes/Lines.hpp"
#include "QuenmoorSynth/generators/sampling/BufferRead.hpp"
#include "QuenmoorSynth/generators/sampling/PlayBuffer.hpp"
#include "QuenmoorSynth/generators/sampling/RecordBuffer.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::SameGraph;

namespace {

// Declared ahead because the helpers below need the resolver, while its class needs the buffer
// functions that come after them.
const DSLResourceResolver& resources();

// Gives the error as text, and an empty string for a program that builds, which is what the
// accepted cases below expect.
std::string failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureDescriptionOf(text, resources());
}

// Both sides of a comparison must go through this wrapper, since the fixed block count of 3 sets
// how many samples there are to compare.
QuenmoorTest::Channels render(const ValidGeneratorInput& graph) {
    return QuenmoorDSLTest::render(graph, 3);
}

ValidGeneratorInput graphOf(const std::string& text) {
    return QuenmoorDSLTest::graphOf(text, resources());
}

/// A two-channel buffer of 3000 frames with a slow rise on channel 0 and a fall on channel 1.
std::shared_ptr<QuenmoorBuffer> stereo() {
    // Built on the first call and then shared, so the typed patch and the graph built in code read
    // the very same frames.
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(3000, 2);
        for (int64_t f = 0; f < 3000; ++f) {
            // The arguments are value, frame, channel. Dividing by a double keeps the fraction:
            // frame 1500 gives 0.5 here and 0 on channel 1, where whole-number division would give
            // 0 for all frames.
            made->setValue(f / 3000.0, f, 0);
            // Falls from 1 to just above -1, crossing 0 at frame 1500, so swapped channels would
            // show up in the samples.
            made->setValue(1.0 - f / 1500.0, f, 1);
        }
        return made;
    }();
    return buffer;
}

// A sine of 0.05 radians per frame, which repeats about every 126 frames and so makes nearly eight
// cycles in the 1000 frames. Shared between calls like the stereo buffer.
std::shared_ptr<QuenmoorBuffer> mono() {
    static const std::shared_ptr<QuenmoorBuffer> buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(1000, 1);
        for (int64_t f = 0; f < 1000; ++f)
            made->setValue(std::sin(f * 0.05), f, 0);
        return made;
    }();
    return buffer;
}

/// Recording targets: "rec1" of one channel and "rec2" of two, fresh for each test that asks.
std::shared_ptr<QuenmoorBuffer>& recordTarget(int channels) {
    // Both slots are null until a test assigns them. The reference returned lets the test put a
    // new buffer in the slot that the resolver reads.
    static std::shared_ptr<QuenmoorBuffer> targets[2];
    // One channel maps to slot 0 and two to slot 1; another count would index outside the array.
    return targets[channels - 1];
}

// Resolves the buffer names used in the programs. The recording slots are read at each lookup, so
// one long-lived resolver still hands out the buffer a test has just assigned.
class TestResources final : public DSLResourceResolver {
public:
    std::shared_ptr<QuenmoorBuffer> buffer(std::string_view name) const override {
        if (name == "stereo") return stereo();
        if (name == "mono") return mono();
        if (name == "rec1") return recordTarget(1);
        if (name == "rec2") return recordTarget(2);
        // A name outside the table gives null.
        return nullptr;
    }
};

const DSLResourceResolver& resources() {
    static const TestResources table;
    return table;
}

/// Three whole blocks after the awkward segments, so the slower shapes run past their ends.
void expectSameSamples(const std::vector<SameGraph>& cases) {
    QuenmoorDSLTest::expectSameSamples(cases, resources(), 3);
}

} // namespace

// The lambdas write out what the typed calls leave to defaults: linear interpolation, position 0,
// rate 1, mul 1 and add 0. The two stereo cases end in a 2 for the buffer's two channels, and the
// mono ones leave that field out.
TEST(DSLSamplingRows, BufferRowsRenderAsInCpp) {
    using TI = TableInterpolation;
    expectSameSamples({
        {"BufferRead(stereo, Line(0, 1, 0.04))",
         [] {
             return make<BufferRead::Audio>(
                 stereo(), make<Line::Control>(0.0, 1.0, 0.04, DoneAction::nothing, 1.0, 0.0), TI::linear,
                 1.0, 0.0);
         },
         2},
        {"BufferRead.Control(mono, 0.37, 2, 0.5)",
         [] { return make<BufferRead::Control>(mono(), 0.37, TI::linear, 2.0, 0.5); }},
        {"BufferRead(mono)", [] { return make<BufferRead::Audio>(mono(), 0.0, TI::linear, 1.0, 0.0); }},
        {"PlayBuffer(stereo)",
         [] {
             // The flag, the interpolation and the done action sit between the buffer and the
             // start position in C++, but are not typed in these programs.
             return make<PlayBuffer::Audio>(stereo(), true, TI::linear, DoneAction::nothing, 0.0, 1.0, 0.0,
                                            1.0, 0.0);
         },
         2},
        {"PlayBuffer(mono, 10.5, rate: -0.75, trigger: Line(-1, 1, 0.01), mul: 3)",
         [] {
             // The typed 10.5 comes second in the program yet fifth in this call. The negative
             // rate reads backwards from there, and the trigger line climbs from -1 to 1, passing
             // zero halfway, so it changes sign during its run.
             return make<PlayBuffer::Audio>(
                 mono(), true, TI::linear, DoneAction::nothing, 10.5, -0.75,
                 make<Line::Control>(-1.0, 1.0, 0.01, DoneAction::nothing, 1.0, 0.0), 3.0, 0.0);
         }},
        {"PlayBuffer.Control(mono, 3, 2.5)",
         [] {
             return make<PlayBuffer::Control>(mono(), true, TI::linear, DoneAction::nothing, 3.0, 2.5, 0.0,
                                              1.0, 0.0);
         }},
    });
}

// Compares two results for each combination: the recorder's own output and the contents left in
// the target buffer.
TEST(DSLSamplingRows, RecordBufferRowsRecordAsInCpp) {
    for (int channels : {1, 2}) {
        for (bool control : {false, true}) {
            // Control rate is tried with one channel only.
            if (control && channels == 2) continue;
            SCOPED_TRACE(std::to_string(channels) + (control ? " control" : " audio"));
            // Must come before the program is evaluated, because the name rec1 or rec2 is resolved
            // to whatever buffer the slot holds at that time.
            recordTarget(channels) = std::make_shared<QuenmoorBuffer>(700, channels);
            // For one channel at control rate this gives RecordBuffer.Control(BufferRead(mono,
            // Line(0, 1, 0.02)), rec1).
            const std::string program =
                std::string("RecordBuffer") + (control ? ".Control" : "") + "(" +
                (channels == 2 ? "PlayBuffer(stereo, 5)" : "BufferRead(mono, Line(0, 1, 0.02))") + ", rec" +
                std::to_string(channels) + ")";
            const auto typed = render(graphOf(program));
            const auto typedTarget = recordTarget(channels);
            // The graph built in code records into a buffer of its own; with a shared target the
            // comparison below would test a buffer against itself.
            auto builtTarget = std::make_shared<QuenmoorBuffer>(700, channels);
            // Both arms are wrapped in ValidGeneratorInput because a conditional expression needs
            // one common type, and the two generators are of different classes.
            ValidGeneratorInput input =
                channels == 2
                    ? ValidGeneratorInput(make<PlayBuffer::Audio>(stereo(), true, TableInterpolation::linear,
                                                                  DoneAction::nothing, 5.0, 1.0, 0.0, 1.0,
                                                                  0.0))
                    : ValidGeneratorInput(make<BufferRead::Audio>(
                          mono(), make<Line::Control>(0.0, 1.0, 0.02, DoneAction::nothing, 1.0, 0.0),
                          TableInterpolation::linear, 1.0, 0.0));
            ValidGeneratorInput recorder =
                control ? ValidGeneratorInput(
                              make<RecordBuffer::Control>(input, builtTarget, true, DoneAction::nothing))
                        : ValidGeneratorInput(
                              make<RecordBuffer::Audio>(input, builtTarget, true, DoneAction::nothing));
            // The second render happens inside this line and is what fills builtTarget, so the
            // buffer loop has to come after it.
            EXPECT_EQ(typed, render(recorder));
            // Walks the flat storage over all channels, 1400 values for the two-channel target,
            // and stops at the first difference.
            for (int64_t i = 0; i < 700 * channels; ++i)
                ASSERT_EQ((*typedTarget)[i], (*builtTarget)[i]) << i;
        }
    }
}

// An empty message marks a program that must build; the others must fail with exactly the text
// given.
TEST(DSLSamplingRows, BufferRowsRefuseWhatTheGeneratorsCannotTake) {
    // The slots may be null or hold another test's buffers, so both are filled here to make rec1
    // and rec2 resolve in whatever order the tests run.
    recordTarget(1) = std::make_shared<QuenmoorBuffer>(10, 1);
    recordTarget(2) = std::make_shared<QuenmoorBuffer>(10, 2);
    struct Case {
        std::string program;
        std::string message;
    };
    // The mono buffer has 1000 frames, so a start of 999.5 is accepted while 1000 and -1 are
    // refused. The channel count a recorder needs comes from its input: the constant 0.5 counts as
    // one channel and a stereo player as two.
    const std::vector<Case> cases = {
        {"PlayBuffer(3)", "'PlayBuffer' parameter 'buffer' needs a buffer, not a signal"},
        {"PlayBuffer(mono, -1)", "'PlayBuffer' parameter 'startPos' number is out of range"},
        {"PlayBuffer(mono, 1000)", "'PlayBuffer' parameter 'startPos' number is out of range"},
        {"PlayBuffer(mono, 999.5)", ""},
        {"BufferRead()", "'BufferRead' requires 'buffer'"},
        {"BufferRead(position: 0.5)", "'BufferRead' requires 'buffer'"},
        {"RecordBuffer(mono, mono)", "'RecordBuffer' parameter 'input' needs a signal, not a buffer"},
        {"RecordBuffer(PlayBuffer(stereo), rec1)",
         "'RecordBuffer' parameter 'buffer' needs a buffer of 2 channel(s), one per input channel"},
        {"RecordBuffer(0.5, rec2)",
         "'RecordBuffer' parameter 'buffer' needs a buffer of 1 channel(s), one per input channel"},
        {"RecordBuffer.Control(PlayBuffer(mono), rec2)",
         "'RecordBuffer' parameter 'buffer' needs a buffer of 1 channel(s), one per input channel"},
        {"RecordBuffer(PlayBuffer(stereo), rec2)", ""},
        {"RecordBuffer(0.5)", "'RecordBuffer' requires 'buffer'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.program), c.message) << c.program;
}
