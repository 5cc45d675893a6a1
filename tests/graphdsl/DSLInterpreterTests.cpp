#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"
#include "graphdsl/DSLParser.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SmallStack.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorLiveCompile;
using QuenmoorSynth::BinaryOpGenerator;
using QuenmoorSynth::BinaryOpKind;
using QuenmoorSynth::ChannelSelect;
using QuenmoorSynth::QuenmoorBuffer;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

std::vector<DSLOutput> evaluate(const std::string& text) {
    return DSLInterpreter::evaluate(text, DSLEmptyResources());
}

/// The description of the error the program fails with, parse or build; empty when it builds.
std::string failureOf(const std::string& text, const DSLResourceResolver& resources = DSLEmptyResources()) {
    try {
        DSLInterpreter::evaluate(text, resources);
    } catch (const DSLParseError& error) {
        return error.description();
    } catch (const DSLBuildError& error) {
        return error.description();
    }
    return {};
}

template <class T>
std::shared_ptr<T> generatorOf(const ValidGeneratorInput& input) {
    return std::dynamic_pointer_cast<T>(input.generatorPointer());
}

// Runs `body` on a thread of its own whose stack holds `bytes`, as small as an audio thread's may be.
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// Exits with 0 when 40 MB of statements with a "$" on the last line, evaluated under an address-space limit
// of 1 GiB, fail with the located error; with 1 on any other outcome.
[[noreturn]] void evaluateFortyMegabytesWithinOneGibibyte() {
    const std::string program = repeated("1\n", 20000000) + "x = $";
    const rlim_t gibibyte = rlim_t{1} << 30;
    const rlimit limit{gibibyte, gibibyte};
    setrlimit(RLIMIT_AS, &limit);
    try {
        DSLInterpreter::evaluate(program, DSLEmptyResources());
    } catch (const DSLParseError& error) {
        if (error.kind() == DSLParseError::Kind::unexpectedCharacter &&
            error.span() == DSLSpan{40000004, 40000005})
            std::_Exit(0);
    } catch (...) {
    }
    std::_Exit(1);
}

/// Checks that `program` fails to build with `description` at `span`; returns where the span starts.
DSLTextLocation expectLocatedFailure(const std::string& program, DSLSpan span,
                                     const std::string& description) {
    const std::optional<DSLBuildError> error = QuenmoorDSLTest::failureOf(program);
    if (!error) {
        ADD_FAILURE() << "no build error";
        return {};
    }
    EXPECT_EQ(error->description(), description);
    if (!error->span()) {
        ADD_FAILURE() << "no place";
        return {};
    }
    EXPECT_EQ(*error->span(), span);
    return dslLocation(program, error->span()->start);
}

} // namespace

TEST(DSLInterpreter, NumbersAndSlots) {
    EXPECT_TRUE(evaluate("").empty());
    EXPECT_TRUE(evaluate("# nothing\n\n").empty());
    const auto bare = evaluate("440");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(bare[0].slot.has_value());
    EXPECT_EQ(bare[0].graph.kind(), ValidGeneratorInput::Kind::number);
    EXPECT_EQ(bare[0].graph.numberValue(), 440);
    const auto named = evaluate("x = 440\nx = 2 * 3");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].slot, "x");
    EXPECT_EQ(named[1].slot, "x") << "repeated slot names give one output each";
    EXPECT_EQ(named[1].graph.numberValue(), 6);
}

TEST(DSLInterpreter, ReportsTheWorkedFailures) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x = ChannelSelect(1, 0)\ny = x * 2", "unknown resource 'x'"},
        {"ChannelSelect",
         "'ChannelSelect' is a generator \xE2\x80\x94 did you mean 'ChannelSelect(\xE2\x80\xA6)'?"},
        {"Foo", "unknown resource 'Foo'"},
        {"Foo(1)", "unknown generator 'Foo'"},
        // Names are case-sensitive; the name in its right case is offered.
        {"channelselect(1, 0)", "unknown generator 'channelselect' \u2014 did you mean 'ChannelSelect'?"},
        {"Foo(Bar(1))", "unknown generator 'Foo'"},
        {"ChannelSelect(foo: Bar(1))", "unknown generator 'Bar'"},
        {"ChannelSelect(foo: 1)", "'ChannelSelect' has no parameter 'foo'"},
        {"ChannelSelect(1, 0, 2)", "'ChannelSelect' takes at most 2 argument(s)"},
        {"ChannelSelect(1, source: 2)", "'ChannelSelect' argument 'source' was given twice"},
        {"ChannelSelect(1)", "'ChannelSelect' requires 'channel'"},
        {"ChannelSelect()", "'ChannelSelect' requires 'source'"},
        {"ChannelSelect(1, ChannelSelect(1, 0))",
         "'ChannelSelect' parameter 'channel' needs a number literal"},
        {"ChannelSelect(1, 1 / 0)", "'ChannelSelect' parameter 'channel' needs a number literal"},
        {"ChannelSelect(1, 1e300)", "'ChannelSelect' parameter 'channel' number is out of range"},
        {"ChannelSelect(1, -1)", "'ChannelSelect' parameter 'channel' number is out of range"},
        {"ChannelSelect.Audio(1, 0) $", "unexpected character '$' (at 26)"},
        {"ChannelSelect(1, 0)\nChannelSelect(1, 0)\nFoo(1)", "unknown generator 'Foo'"},
        // A parse error anywhere stops the run before anything is built, even after a build error's line.
        {"Foo(1)\n(", "expected a number, name, or '(', found end of input (at 8)"},
    };
    for (const auto& [text, description] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf(text), description);
    }
}

TEST(DSLInterpreter, ChoosesTheRowByRate) {
    EXPECT_EQ(DSLGraphBuilder::resolveBuiltin("ChannelSelect", std::nullopt).rate, DSLRate::audio);
    EXPECT_EQ(DSLGraphBuilder::resolveBuiltin("ChannelSelect", DSLRate::control).rate, DSLRate::control);
    const auto outputs =
        evaluate("ChannelSelect(1, 0)\nChannelSelect.Control(1, 0)\nChannelSelect.Audio(1, 0)");
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_NE(generatorOf<ChannelSelect::Audio>(outputs[0].graph), nullptr);
    EXPECT_NE(generatorOf<ChannelSelect::Control>(outputs[1].graph), nullptr);
    EXPECT_NE(generatorOf<ChannelSelect::Audio>(outputs[2].graph), nullptr);
}

TEST(DSLInterpreter, LabelledArgumentsInAnyOrderBindToTheirParameters) {
    for (const std::string text :
         {"ChannelSelect(channel: 3, source: 0.5)", "ChannelSelect(source: 0.5, channel: 3)",
          "ChannelSelect(channel: 3, 0.5)", "ChannelSelect(0.5, channel: 3)", "ChannelSelect(0.5, 3.9)"}) {
        SCOPED_TRACE(text);
        const auto outputs = evaluate(text);
        ASSERT_EQ(outputs.size(), 1u);
        const auto view = generatorOf<ChannelSelect::Audio>(outputs[0].graph);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->_channel(), 3);
        EXPECT_EQ(view->_source().numberValue(), 0.5);
    }
}

TEST(DSLInterpreter, BindsPositionalArgumentsPastLabelledOnes) {
    const DSLBuiltin& row = DSLBuiltinRegistry::lookup("ChannelSelect", DSLRate::audio);
    const DSLExpr call = DSLParser::parse("f(channel: 2, 7)").statements[0].value;
    const DSLArgumentTable table = DSLGraphBuilder::bindArguments(call.arguments(), row, DSLEmptyResources());
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("source").signalValue().numberValue(), 7);
    EXPECT_EQ(table.at("channel").signalValue().numberValue(), 2);
}

TEST(DSLInterpreter, ArithmeticBuildsBinaryOperationGenerators) {
    const auto sum = evaluate("ChannelSelect(1, 0) * 0.1 + ChannelSelect(2, 0) * 0.1");
    ASSERT_EQ(sum.size(), 1u);
    const auto add = generatorOf<BinaryOpGenerator>(sum[0].graph);
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->kind(), BinaryOpKind::add);
    for (const ValidGeneratorInput* operand : {&add->lhs(), &add->rhs()}) {
        const auto product = generatorOf<BinaryOpGenerator>(*operand);
        ASSERT_NE(product, nullptr);
        EXPECT_EQ(product->kind(), BinaryOpKind::multiply);
        EXPECT_NE(generatorOf<ChannelSelect::Audio>(product->lhs()), nullptr);
        EXPECT_EQ(product->rhs().numberValue(), 0.1);
    }
    // A division by a literal zero is left to the engine: a division generator of two constants.
    const auto division = generatorOf<BinaryOpGenerator>(evaluate("1 / 0")[0].graph);
    ASSERT_NE(division, nullptr);
    EXPECT_EQ(division->kind(), BinaryOpKind::divide);
    EXPECT_EQ(division->lhs().numberValue(), 1);
    EXPECT_EQ(division->rhs().numberValue(), 0);
    // Unary minus on a generator is 0 minus it.
    const auto negation = generatorOf<BinaryOpGenerator>(evaluate("-ChannelSelect(1, 0)")[0].graph);
    ASSERT_NE(negation, nullptr);
    EXPECT_EQ(negation->kind(), BinaryOpKind::subtract);
    EXPECT_EQ(negation->lhs().numberValue(), 0);
}

TEST(DSLGraphBuilder, OperandsOfUnequalChannelCountsAreRefusedBeforeTheOperator) {
    const auto array = [](int count) {
        QuenmoorSynth::GeneratorArray::Members members;
        for (int i = 0; i < count; ++i)
            members.push_back(QuenmoorSynth::make<ChannelSelect::Audio>(ValidGeneratorInput(1.0), 0));
        return ValidGeneratorInput(QuenmoorSynth::make<QuenmoorSynth::GeneratorArray>(members, 1.0, 0.0));
    };
    try {
        DSLGraphBuilder::combine(DSLExpr::BinaryOp::add, array(2), array(4));
        FAIL() << "combined two and four channels";
    } catch (const DSLBuildError& error) {
        EXPECT_EQ(error, DSLBuildError::channelCountMismatch(2, 4));
        EXPECT_EQ(error.description(), "cannot combine signals of 2 and 4 channels");
    }
    // Equal counts, or one channel on either side, are combined.
    EXPECT_EQ(DSLGraphBuilder::combine(DSLExpr::BinaryOp::multiply, array(2), array(2))
                  .generator()
                  ->outputChannelCount(),
              2);
    EXPECT_EQ(DSLGraphBuilder::combine(DSLExpr::BinaryOp::subtract, array(1), array(3))
                  .generator()
                  ->outputChannelCount(),
              3);
    EXPECT_EQ(DSLGraphBuilder::combine(DSLExpr::BinaryOp::divide, array(3), ValidGeneratorInput(2.0))
                  .generator()
                  ->outputChannelCount(),
              3);
}

TEST(DSLInterpreter, AMulOrAddThatCannotScaleItsGeneratorIsABuildError) {
    struct Case {
        const char* program;
        DSLBuildError error;
        const char* description;
    };
    const std::vector<Case> cases = {
        {"OscSin(440, mul: Pan2(1))", DSLBuildError::wrongChannelCount("OscSin", "mul", 2, 1),
         "'OscSin' parameter 'mul' has 2 channels; 'OscSin' makes 1, so it takes 1"},
        {"Abs(1, add: PanN(1, channels: 3))", DSLBuildError::wrongChannelCount("Abs", "add", 3, 1),
         "'Abs' parameter 'add' has 3 channels; 'Abs' makes 1, so it takes 1"},
        {"PanN(1, channels: 4, mul: 1, add: Pan2(1))", DSLBuildError::wrongChannelCount("PanN", "add", 2, 4),
         "'PanN' parameter 'add' has 2 channels; 'PanN' makes 4, so it takes 1 or 4"},
        // A positional mul is the same parameter.
        {"x = Abs(1, Pan2(1))", DSLBuildError::wrongChannelCount("Abs", "mul", 2, 1),
         "'Abs' parameter 'mul' has 2 channels; 'Abs' makes 1, so it takes 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            evaluate(c.program);
            ADD_FAILURE() << "built";
        } catch (const DSLBuildError& error) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(error.description(), c.description);
        }
    }
    // One channel, or as many as the generator makes, scale it; the graphs render.
    for (const char* program : {"Pan2(1, mul: OscSin(1))", "PanN(1, channels: 3, add: PanN(1, channels: 3))",
                                "Pan2(1, -1, mul: Pan2(2, 1), add: Pan2(0.5, 1))"}) {
        SCOPED_TRACE(program);
        const auto outputs = evaluate(program);
        ASSERT_EQ(outputs.size(), 1u);
        QuenmoorTest::GeneratorHarness harness;
        EXPECT_EQ(harness.render(outputs[0].graph, {64}).size(),
                  static_cast<size_t>(outputs[0].graph.generator()->outputChannelCount()));
    }
    // Left: 1 (pan -1) times the left of Pan2(2, 1), 2 cos(pi/2), plus the left of Pan2(0.5, -1), 0.5.
    QuenmoorTest::GeneratorHarness harness;
    const auto scaled = evaluate("Pan2(1, -1, mul: Pan2(2, 1), add: Pan2(0.5, -1))")[0].graph;
    const auto channels = harness.render(scaled, {8});
    EXPECT_NEAR(channels[0][7], 2 * std::cos(M_PI / 2) + 0.5, 1e-12);
}

TEST(DSLInterpreter, ResourcesAreBuffersThatOnlyBufferParametersTake) {
    const DSLBufferTable resources({{"buf", std::make_shared<QuenmoorBuffer>(8, 1)}});
    EXPECT_EQ(failureOf("buf", resources), "a resource cannot be played on its own");
    EXPECT_EQ(failureOf("buf * 2", resources), "operators apply to signals, not resources");
    EXPECT_EQ(failureOf("2 - buf", resources), "operators apply to signals, not resources");
    EXPECT_EQ(failureOf("ChannelSelect(buf, 0)", resources),
              "'ChannelSelect' parameter 'source' needs a signal, not a buffer");
    EXPECT_EQ(failureOf("ChannelSelect(1, buf)", resources),
              "'ChannelSelect' parameter 'channel' needs a number literal");
    EXPECT_EQ(failureOf("bug", resources), "unknown resource 'bug'");
    EXPECT_EQ(resources.buffer("buf"), resources.buffers().at("buf"));
    EXPECT_EQ(DSLEmptyResources().buffer("buf"), nullptr);
    // A resource named like a generator is the resource.
    const DSLBufferTable shadowing({{"ChannelSelect", std::make_shared<QuenmoorBuffer>(8, 1)}});
    EXPECT_EQ(failureOf("ChannelSelect", shadowing), "a resource cannot be played on its own");
}

TEST(DSLInterpreter, WhatAProgramBuildsIsBoundedByItsChannels) {
    const std::string tooMany = DSLBuildError::tooManyChannels(dslMaxChannelsPerProgram).description();
    EXPECT_EQ(tooMany, "the program's signals need more than 32768 channels");
    // A thousand calls of 4096 channels would hold 16 GiB of blocks; the ninth is refused.
    EXPECT_EQ(failureOf(repeated("PanN(1, channels: 4096)\n", 1000)), tooMany);
    EXPECT_EQ(evaluate(repeated("PanN(1, channels: 4096)\n", 7)).size(), 7u);
    // Every operation on a wide signal is as wide.
    EXPECT_EQ(failureOf("PanN(1, channels: 4096)" + repeated(" * ChannelSelect(1, 0)", 1000)), tooMany);
    // Every distinct number holds a block; repeated ones share theirs.
    std::string distinct;
    for (int i = 0; i < 40000; ++i)
        distinct += std::to_string(i) + "\n";
    EXPECT_EQ(failureOf(distinct), tooMany);
    EXPECT_EQ(evaluate(repeated("1\n", 40000)).size(), 40000u);
}

TEST(DSLInterpreter, ABigProgramReportsTheErrorOnItsLastLine) {
    const std::string lines = repeated("1\n", 500000);
    const int64_t end = static_cast<int64_t>(lines.size());
    struct Case {
        std::string program;
        DSLParseError error;
    };
    const std::vector<Case> cases = {
        {lines + "x = $", DSLParseError(DSLParseError::Kind::unexpectedCharacter, {end + 4, end + 5}, "$")},
        {lines + "x = 1 +", DSLParseError(DSLParseError::Kind::expected, DSLSpan::point(end + 7),
                                          "a number, name, or '('", "end of input")},
        // A lexer error anywhere is reported in preference to a syntax error before it.
        {"a b\n" + lines + "$",
         DSLParseError(DSLParseError::Kind::unexpectedCharacter, {end + 4, end + 5}, "$")},
    };
    for (const Case& c : cases) {
        try {
            evaluate(c.program);
            ADD_FAILURE() << "evaluated";
        } catch (const DSLParseError& error) {
            EXPECT_EQ(error, c.error) << error.description();
        }
    }
    // Without the error the half million statements evaluate.
    EXPECT_EQ(evaluate(lines).size(), 500000u);
}

TEST(DSLInterpreterDeathTest, AProgramOfFortyMegabytesIsReadInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit below";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Under an address-space limit of 1 GiB, 40 MB of statements with a "$" on the last line report the
    // located error: neither the tokens nor the characters of the whole text are ever held.
    EXPECT_EXIT(evaluateFortyMegabytesWithinOneGibibyte(), testing::ExitedWithCode(0), "");
}

TEST(DSLInterpreter, ChainsOfGeneratorsBuildUpToTheProgramLimit) {
    // One generator per operator and one for the call: the longest chain a program may build. Building,
    // rendering and releasing it stay within a stack as small as an audio thread's may be.
    QuenmoorTest::onSmallStack(256 * 1024, [] {
        const std::string longest =
            "ChannelSelect(1, 0)" + repeated(" + 1", static_cast<int>(dslMaxGeneratorsPerProgram) - 1);
        auto outputs = evaluate(longest);
        ASSERT_EQ(outputs.size(), 1u);
        QuenmoorTest::GeneratorHarness harness;
        const std::vector<double> samples = harness.renderChannel(outputs[0].graph, {64, 64});
        ASSERT_EQ(samples.size(), 128u);
        EXPECT_EQ(samples[127], static_cast<double>(dslMaxGeneratorsPerProgram));
        outputs.clear();
        // One more is refused, the program's earlier statements counting too.
        const DSLBuildError tooMany = DSLBuildError::tooManyGenerators(dslMaxGeneratorsPerProgram);
        EXPECT_EQ(failureOf(longest + " + 1"), tooMany.description());
        EXPECT_EQ(failureOf("ChannelSelect(1, 0) - 1\n" + longest), tooMany.description());
        EXPECT_EQ(tooMany.description(), "the program builds more than 16384 generators");
    });
    // A chain of numbers folds into one number, however long.
    const auto folded = evaluate("1" + repeated(" + 1", 200000));
    EXPECT_EQ(folded[0].graph.numberValue(), 200001);
    // A chain of 100 000 generators is refused, not a crash.
    EXPECT_EQ(failureOf("ChannelSelect(1, 0)" + repeated(" * ChannelSelect(1, 0)", 50000)),
              "the program builds more than 16384 generators");
}

TEST(DSLInterpreter, DelayMemoryIsBoundedPerProgram) {
    // One all-pass of 60 s at 192 kHz (two rings of 128 MiB) builds; six of them, one per statement, would
    // hold 1.5 GiB and are refused at the ring that crosses the bound, naming its row and label.
    const std::string allpass = "AllpassFilter(1, 60, 0.1, 1, sampleRate: 192000)\n";
    EXPECT_EQ(evaluate(allpass).size(), 1u);
    const std::optional<DSLBuildError> refused = QuenmoorDSLTest::failureOf(repeated(allpass, 6));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), DSLBuildError::Kind::programTooLarge);
    EXPECT_EQ(refused->builtin(), "AllpassFilter");
    EXPECT_EQ(refused->label(), "maxDelay");
    EXPECT_EQ(refused->max(), dslMaxDelayMemoryBytesPerProgram);
    EXPECT_EQ(refused->description(),
              "'AllpassFilter' parameter 'maxDelay' asks for more delay memory than the program's 512 MiB");
}

// Each row that allocates memory sized by its arguments reserves what its generator then holds: built alone,
// the reservation matches the bytes the build left allocated, up to the result blocks of the generator and
// of its arguments' numbers (4 KiB each) and what FFTW's planner keeps for the process on meeting a new
// size. The bytes are the C library's, so what FFTW allocates for a transform counts beside operator new.
// (The reverbs, the limiter and the normalizer reserved nothing or the wrong amount, the all-pass one of its
// two rings, and the convolution nothing for its transform.)
TEST(DSLInterpreter, EveryRowReservesWhatItsGeneratorAllocates) {
    const auto ir = std::make_shared<QuenmoorBuffer>(96000, 2);
    const auto shortIR = std::make_shared<QuenmoorBuffer>(4096, 2);
    const DSLBufferTable resources({{"ir", ir}, {"shortIR", shortIR}});
    const std::vector<std::string> calls = {
        "GVerb(1, sampleRate: 192000)",
        "GVerb(1, roomSize: 300, spread: 1000, sampleRate: 192000)",
        "FreeVerb(1, sampleRate: 192000)",
        "FreeVerb(1, spread: 192000, sampleRate: 192000)",
        "PlateReverb(1, sampleRate: 192000)",
        "PlateReverb(1, preDelay: 5, sampleRate: 192000)",
        "PlateReverb(1, preDelay: ChannelSelect(1, 0), sampleRate: 192000)",
        "SpringReverb(1, preDelay: 5, sampleRate: 192000)",
        "SpringReverb(1, sampleRate: 192000)",
        "ConvolutionReverb(1, ir, partitionSize: 8192)",
        "ConvolutionReverb(1, ir, partitionSize: 64)",
        "ConvolutionReverb(1, shortIR, partitionSize: 8192)",
        "ConvolutionReverb(1, shortIR, partitionSize: 4096)",
        "LookAheadLimiter(1, lookAheadTime: 10, sampleRate: 192000)",
        "Normalizer(1, dur: 10, sampleRate: 192000)",
        "AllpassFilter(1, 10, 0.1, 1, sampleRate: 192000)",
        "CombFilter(1, 10, 0.1, 1, sampleRate: 192000)",
        "DelayLine(1, 10, 0.1, sampleRate: 192000)",
        "KarplusStrong(1, 1, sampleRate: 192000, maxDelayTime: 10)",
        "GatedKarplusStrong(1, 1, sampleRate: 192000, maxDelayTime: 10)",
    };
    // The builtin table, the shared tables and FFTW's planner (about 180 KB, on the process's first
    // transform) are made on first use, once for the process, not counted here.
    DSLGraphBuilder::build(DSLParser::parse(calls[0]).statements.at(0).value, resources);
    DSLGraphBuilder::build(
        DSLParser::parse("ConvolutionReverb(1, shortIR, partitionSize: 4)").statements.at(0).value,
        resources);
    for (const std::string& call : calls) {
        const DSLExpr expression = DSLParser::parse(call).statements.at(0).value;
        const DSLBuildContext context;
        const int64_t before = QuenmoorTest::AllocationTrap::bytesHeldByTheProcess();
        const DSLValue built = DSLGraphBuilder::build(expression, resources, context);
        const int64_t held = QuenmoorTest::AllocationTrap::bytesHeldByTheProcess() - before;
        EXPECT_GT(held, int64_t{200000}) << call;
        EXPECT_NEAR(static_cast<double>(context.delayMemoryBytes), static_cast<double>(held), 65536.0)
            << call;
    }
}

// The memory of the whole program is counted before anything is built: a program over the bound is refused
// before its first large allocation (here any single allocation above 1 MiB fails, which is how building
// its first rows used to end), naming the row and label that pass the bound.
TEST(DSLInterpreter, AProgramOverItsMemoryBoundIsRefusedBeforeItsFirstLargeAllocation) {
    const auto ir = std::make_shared<QuenmoorBuffer>(96000, 2);
    const auto shortIR = std::make_shared<QuenmoorBuffer>(4096, 2);
    const DSLBufferTable resources({{"ir", ir}, {"shortIR", shortIR}});
    struct Case {
        std::string statement;
        int copies;
        std::string builtin;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"AllpassFilter(OscSin(440), 60, 0.1, 1, sampleRate: 192000)", 6, "AllpassFilter", "maxDelay"},
        {"GVerb(OscSin(440), sampleRate: 192000)", 200, "GVerb", "sampleRate"},
        {"FreeVerb(1, sampleRate: 192000)", 1000, "FreeVerb", "sampleRate"},
        {"PlateReverb(1, sampleRate: 192000)", 400, "PlateReverb", "preDelay"},
        {"ConvolutionReverb(1, ir, partitionSize: 8192)", 300, "ConvolutionReverb", "ir"},
        // One partition each: the transform's set-up is a third of what they hold.
        {"ConvolutionReverb(1, shortIR, partitionSize: 8192)", 1000, "ConvolutionReverb", "ir"},
        {"ConvolutionReverb(1, shortIR, partitionSize: 4096)", 2048, "ConvolutionReverb", "ir"},
        {"LookAheadLimiter(1, lookAheadTime: 10, sampleRate: 192000)", 12, "LookAheadLimiter",
         "lookAheadTime"},
        {"Normalizer(1, dur: 10, sampleRate: 192000)", 12, "Normalizer", "dur"},
        // Nested in another row's arguments and in arithmetic, the rows are counted all the same.
        {"Pan2(DelayLine(1, 60, 0.1, sampleRate: 192000) * 0.5)", 5, "DelayLine", "maxDelay"},
        {"KarplusStrong(1, 1, sampleRate: 192000, maxDelayTime: 60)", 6, "KarplusStrong", "maxDelayTime"},
    };
    for (const Case& c : cases) {
        std::optional<DSLBuildError> refused;
        std::size_t largest = 0;
        {
            const QuenmoorTest::AllocationCeilingScope ceiling(std::size_t{1} << 20);
            refused = QuenmoorDSLTest::failureOf(repeated(c.statement + "\n", c.copies), resources);
            largest = ceiling.largestRequest();
        }
        ASSERT_TRUE(refused) << c.statement;
        EXPECT_EQ(refused->kind(), DSLBuildError::Kind::programTooLarge) << c.statement;
        EXPECT_EQ(refused->builtin(), c.builtin) << c.statement << ": " << refused->description();
        EXPECT_EQ(refused->label(), c.label) << c.statement;
        EXPECT_LE(largest, std::size_t{1} << 20) << c.statement;
    }
    // Under the bound the same statements build: a plate whose pre-delay varies holds a line of one second,
    // not ten, so 140 of them at 44.1 kHz fit.
    EXPECT_FALSE(QuenmoorDSLTest::failureOf(repeated("PlateReverb(1, preDelay: OscSin(1))\n", 140)));
}

TEST(DSLInterpreter, EveryRowWithADelayMemoryCountsItAgainstTheProgram) {
    // A program that has used all but 64 KiB of its delay memory: each row's ring of a second or so no longer
    // fits and is refused before it is allocated; a short delay line still does.
    struct Case {
        std::string call;
        std::string builtin;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"AllpassFilter(1, 1, 0.1, 1)", "AllpassFilter", "maxDelay"},
        {"CombFilter(1, 1, 0.1, 1)", "CombFilter", "maxDelay"},
        {"DelayLine(1, 1, 0.1)", "DelayLine", "maxDelay"},
        {"DelayLineFeedback(1, 1, 0.1, 1, 0.001)", "DelayLineFeedback", "maxDelay"},
        {"SpatialDistance(1, maxDelayTime: 1)", "SpatialDistance", "maxDelayTime"},
        {"InputGrain(1)", "InputGrain", "captureSize"},
        {"PitchShift(1)", "PitchShift", "captureSize"},
        {"TuneablePitchShift(1)", "TuneablePitchShift", "captureSize"},
        {"BowedString(sampleRate: 44100, maxDelayTime: 1)", "BowedString", "maxDelayTime"},
        {"Chorus(1, maxDelayTime: 1)", "Chorus", "maxDelayTime"},
        {"PlateReverb(1, preDelay: 1)", "PlateReverb", "preDelay"},
        {"SpringReverb(1, preDelay: 1)", "SpringReverb", "preDelay"},
        {"FreeVerb(1, spread: 100000)", "FreeVerb", "sampleRate"},
        {"FreeVerb(1, sampleRate: 192000)", "FreeVerb", "sampleRate"},
        {"GVerb(1)", "GVerb", "sampleRate"},
        {"PlateReverb(1)", "PlateReverb", "preDelay"},
        {"LookAheadLimiter(1, lookAheadTime: 1, sampleRate: 44100)", "LookAheadLimiter", "lookAheadTime"},
        {"Normalizer(1, dur: 1, sampleRate: 44100)", "Normalizer", "dur"},
    };
    const auto nearlyFull = [] {
        DSLBuildContext context;
        context.delayMemoryBytes = dslMaxDelayMemoryBytesPerProgram - 65536;
        return context;
    };
    for (const Case& c : cases) {
        const DSLBuildContext context = nearlyFull();
        try {
            DSLGraphBuilder::build(DSLParser::parse(c.call).statements.at(0).value, DSLEmptyResources(),
                                   context);
            ADD_FAILURE() << c.call << " built";
        } catch (const DSLBuildError& error) {
            EXPECT_EQ(error.kind(), DSLBuildError::Kind::programTooLarge) << c.call << ": " << error.what();
            EXPECT_EQ(error.builtin(), c.builtin) << c.call;
            EXPECT_EQ(error.label(), c.label) << c.call;
        }
        EXPECT_EQ(context.delayMemoryBytes, dslMaxDelayMemoryBytesPerProgram - 65536) << c.call;
    }
    const DSLBuildContext context = nearlyFull();
    const DSLValue shortLine = DSLGraphBuilder::build(
        DSLParser::parse("DelayLine(1, 0.01, 0.001)").statements.at(0).value, DSLEmptyResources(), context);
    EXPECT_FALSE(shortLine.isBuffer());
    EXPECT_GT(context.delayMemoryBytes, dslMaxDelayMemoryBytesPerProgram - 65536);
}

// A build error names the text at fault: the argument of the label it names, the call or name it concerns,
// the operation whose operands do not fit, or, for what only the statement explains, the statement; lines and
// columns come from the span as the lexer counts characters.
TEST(DSLInterpreter, BuildErrorsAreLocatedAtTheTextAtFault) {
    struct Case {
        std::string program;
        DSLSpan span;
        int64_t line;
        int64_t column;
        std::string description;
    };
    const std::string threeLines =
        "x = OscSin(440, mul: 0.1)\ny = OscSin(220, mul: 0.1)\nz = OscSin(110, fase: 0.5)";
    const std::vector<Case> cases = {
        {threeLines, {68, 77}, 3, 17, "'OscSin' has no parameter 'fase'"},
        {"\n\nNoSuchThing.Audio(freq: 1)", {2, 28}, 3, 1, "unknown generator 'NoSuchThing'"},
        {"OscSin(foo: Bar(1))", {12, 18}, 1, 13, "unknown generator 'Bar'"},
        {"Pan2.Control(1)", {0, 15}, 1, 1, "'Pan2' has no control-rate variant"},
        {"OscSin(440, freq: 220)", {12, 21}, 1, 13, "'OscSin' argument 'freq' was given twice"},
        {"Abs(1, 2, 3, 4)", {13, 14}, 1, 14, "'Abs' takes at most 3 argument(s)"},
        {"  OscSin()", {2, 10}, 1, 3, "'OscSin' requires 'freq'"},
        {"DelayLine(1, maxDelay: -1, delay: 0)",
         {13, 25},
         1,
         14,
         "'DelayLine' parameter 'maxDelay' number is out of range"},
        // A positional argument is the text of the label it fills.
        {"DelayLine(1, -1, 0)", {13, 15}, 1, 14, "'DelayLine' parameter 'maxDelay' number is out of range"},
        {"OscSin(440, mul: Pan2(1))",
         {12, 24},
         1,
         13,
         "'OscSin' parameter 'mul' has 2 channels; 'OscSin' makes 1, so it takes 1"},
        {"1 +\tOscSin", {4, 10}, 1, 5, "'OscSin' is a generator \u2014 did you mean 'OscSin(\u2026)'?"},
        {"a = 1\nb = 2 * c", {14, 15}, 2, 9, "unknown resource 'c'"},
        {"Pan2(1) + PanN(1, channels: 3)", {0, 30}, 1, 1, "cannot combine signals of 2 and 3 channels"},
        {"1 + OscSin()", {4, 12}, 1, 5, "'OscSin' requires 'freq'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const DSLTextLocation location = expectLocatedFailure(c.program, c.span, c.description);
        EXPECT_EQ(location.line, c.line);
        EXPECT_EQ(location.column, c.column);
    }
    // What only the statement explains is placed at the statement; an error met in the sizing pass, before
    // anything is built, is placed at its argument like any other.
    const DSLBufferTable resources({{"buf", std::make_shared<QuenmoorBuffer>(8, 1)}});
    const std::optional<DSLBuildError> resource = QuenmoorDSLTest::failureOf("1\n  b = buf", resources);
    ASSERT_TRUE(resource && resource->span());
    EXPECT_EQ(*resource->span(), (DSLSpan{4, 11}));
    EXPECT_EQ(failureOf("buf * 2", resources), "operators apply to signals, not resources");
    EXPECT_EQ(QuenmoorDSLTest::failureOf("2 - buf", resources)->span(), (DSLSpan{4, 7}));
    const std::string allpass = "AllpassFilter(1, 60, 0.1, 1, sampleRate: 192000)\n";
    const std::optional<DSLBuildError> memory = QuenmoorDSLTest::failureOf(repeated(allpass, 3));
    ASSERT_TRUE(memory && memory->span());
    EXPECT_EQ(memory->kind(), DSLBuildError::Kind::programTooLarge);
    EXPECT_EQ(dslLocation(repeated(allpass, 3), memory->span()->start).line, 3);
    EXPECT_EQ(*memory->span(), (DSLSpan{2 * 49 + 17, 2 * 49 + 19}));
    // The location is not part of an error's identity.
    DSLBuildError located = DSLBuildError::unknownBuiltin("Foo");
    located.locate({3, 6});
    located.locate({0, 1});
    EXPECT_EQ(located.span(), (DSLSpan{3, 6}));
    EXPECT_EQ(located, DSLBuildError::unknownBuiltin("Foo"));
}

// The language expands no channels: a signal of two channels where a generator reads one would play its first
// channel alone, so it is refused where it stands, saying so; the parameters that take several still do.
TEST(DSLInterpreter, ASignalOfSeveralChannelsWhereOneIsTakenIsRefused) {
    const std::string program = "OscSin(Pan2(440, pan: 0) * 2, mul: 0.2)";
    const std::optional<DSLBuildError> error = QuenmoorDSLTest::failureOf(program);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DSLBuildError::Kind::wrongChannelCount);
    EXPECT_EQ(error->builtin(), "OscSin");
    EXPECT_EQ(error->label(), "freq");
    EXPECT_EQ(error->channels(), 2);
    EXPECT_EQ(error->description(),
              "'OscSin' parameter 'freq' has 2 channels; 'OscSin' takes 1, and the graph language does not "
              "expand channels: pick one with ChannelSelect or mix them with SumChannels");
    ASSERT_TRUE(error->span());
    EXPECT_EQ(*error->span(), (DSLSpan{7, 28}));
    const DSLBuildError::Kind wrongChannelCount = DSLBuildError::Kind::wrongChannelCount;
    const DSLBufferTable resources({{"buf", std::make_shared<QuenmoorBuffer>(8, 1)},
                                    {"stereo", std::make_shared<QuenmoorBuffer>(8, 2)}});
    QuenmoorDSLTest::expectRefusals(
        {
            {"Pan2(Pan2(1))", "Pan2", "input", wrongChannelCount},
            {"FreeVerb(Pan2(1))", "FreeVerb", "source", wrongChannelCount},
            {"OscSin.Control(PanN(1, channels: 3))", "OscSin", "freq", wrongChannelCount},
            {"DelayLine(1, 1, delay: Pan2(0.5))", "DelayLine", "delay", wrongChannelCount},
            {"FrequencyShifter(Pan2(1))", "FrequencyShifter", "input", wrongChannelCount},
            {"Hilbert(Pan2(1))", "Hilbert", "input", wrongChannelCount},
            {"RecordBuffer.Control(Pan2(1), buf)", "RecordBuffer", "input", wrongChannelCount},
        },
        resources);
    // Channel selection, mixing, recording at audio rate, "mul" and "add" and the operators take channels.
    const std::vector<std::pair<std::string, int64_t>> taken = {
        {"ChannelSelect(Pan2(1, pan: 1), 1)", 1},
        {"SumChannels(Pan2(1, pan: -0.5))", 1},
        {"RecordBuffer(Pan2(1), stereo)", 2},
        {"Pan2(1, mul: Pan2(1))", 2},
        {"Pan2(1) * OscSin(2)", 2},
    };
    for (const auto& [text, channels] : taken) {
        SCOPED_TRACE(text);
        const std::vector<DSLOutput> outputs = DSLInterpreter::evaluate(text, resources);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].graph.generator()->outputChannelCount(), channels);
    }
    // Both sides of a centred pair at once: what the mix gives is the sum of its two channels.
    QuenmoorTest::GeneratorHarness harness;
    const auto mixed = harness.render(QuenmoorDSLTest::graphOf("SumChannels(Pan2(1, pan: 0))"), {8});
    EXPECT_NEAR(mixed[0][7], 2 * std::cos(M_PI / 4), 1e-12);
}

// A newcomer's slips are refused where they stand, in words that say what to type instead.
TEST(DSLInterpreter, ANewcomersSlipsAreLocatedAndExplained) {
    struct Case {
        std::string program;
        DSLSpan span;
        std::string description;
    };
    const std::string decimalPoint =
        " is followed by a comma and another number: a comma separates arguments, "
        "so the second number would go to another parameter; write a decimal point";
    const std::vector<Case> cases = {
        // A decimal comma would give the fraction to the next free parameter and play silence.
        {"OscSin(440, mul: 0,2)",
         {17, 20},
         "'OscSin' parameter 'mul'" + decimalPoint + " (0.2), or a space after the comma for two arguments"},
        {"OscSin(440, mul: -0,05)",
         {17, 22},
         "'OscSin' parameter 'mul'" + decimalPoint +
             " (-0.05), or a space after the comma for two arguments"},
        {"Line(start: 1,5e3)",
         {12, 17},
         "'Line' parameter 'start'" + decimalPoint + ", or a space after the comma for two arguments"},
        // Misspelt names are offered the nearest known one.
        {"OscSine(440)", {0, 12}, "unknown generator 'OscSine' \u2014 did you mean 'OscSin'?"},
        {"1 + oscsin(440)", {4, 15}, "unknown generator 'oscsin' \u2014 did you mean 'OscSin'?"},
        {"Crakle.Control(1.5)", {0, 19}, "unknown generator 'Crakle' \u2014 did you mean 'Crackle'?"},
        {"Xyzzy(1)", {0, 8}, "unknown generator 'Xyzzy'"},
        {"OscSin(frq: 440)", {7, 15}, "'OscSin' has no parameter 'frq' \u2014 did you mean 'freq'?"},
        {"OscSin(440, Mul: 2)", {12, 18}, "'OscSin' has no parameter 'Mul' \u2014 did you mean 'mul'?"},
        {"Chorus(1, delaytime: 0.02)",
         {10, 25},
         "'Chorus' has no parameter 'delaytime' \u2014 did you mean 'delayTime'?"},
        {"x = OscSn", {4, 9}, "unknown resource 'OscSn' \u2014 did you mean 'OscSin(\u2026)'?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        expectLocatedFailure(c.program, c.span, c.description);
    }
    // Two arguments written apart keep their meaning: positional ones fill the parameters not yet labelled.
    const std::vector<DSLOutput> apart = evaluate("OscSin(440, mul: 0, 2)\nOscSin(phase: 0.25, 440)");
    ASSERT_EQ(apart.size(), 2U);
    EXPECT_EQ(QuenmoorDSLTest::failureOf("OscSin(440, mul: 0.2)"), std::nullopt);
}

// A rate too low for a default the user never wrote is said as the rate's fault, with the rate it needs.
TEST(DSLInterpreter, ARateTooLowForADefaultNamesTheRate) {
    try {
        DSLInterpreter::evaluate("SpatialDistance(OscSin(440))", DSLEmptyResources(), 32000.0);
        FAIL() << "no error";
    } catch (const DSLBuildError& error) {
        EXPECT_EQ(
            error.description(),
            "'SpatialDistance' needs a sample rate above 32000 Hz, and the engine runs at 32000 Hz: its air "
            "absorption filter at 'airAbsorptionCutoff' 16000 Hz must stay below half the rate; give a "
            "lower 'airAbsorptionCutoff'");
        EXPECT_EQ(error.label(), "sampleRate");
        EXPECT_EQ(error.span(), (DSLSpan{0, 28}));
    }
    EXPECT_NO_THROW(DSLInterpreter::evaluate("SpatialDistance(OscSin(440), airAbsorptionCutoff: 12000)",
                                             DSLEmptyResources(), 32000.0));
    EXPECT_NO_THROW(DSLInterpreter::evaluate("SpatialDistance(OscSin(440))", DSLEmptyResources(), 44100.0));
}

// A constant a row holds to its range is said once, at the argument, and still builds.
TEST(DSLInterpreter, AConstantARowClampsIsSaidOnceWhereItStands) {
    std::vector<DSLNotice> notices;
    const std::string program = "x = Chorus(OscSin(220), delayTime: 0.5, mix: 0.5)\n"
                                "Flanger(OscSin(220), feedback: 1.2, depth: OscSin(1))";
    const std::vector<DSLOutput> outputs =
        DSLInterpreter::evaluate(program, DSLEmptyResources(), 48000.0, &notices);
    EXPECT_EQ(outputs.size(), 2U);
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(
        notices[0].message,
        "'Chorus' parameter 'delayTime' is 0.5, above its largest value 0.1 (its 'maxDelayTime'): it plays "
        "as 0.1");
    EXPECT_EQ(notices[0].span, (DSLSpan{24, 38}));
    EXPECT_EQ(notices[1].message,
              "'Flanger' parameter 'feedback' is 1.2, above its largest value 0.9: it plays as 0.9");
    EXPECT_EQ(dslLocation(program, notices[1].span->start).line, 2);
    // Values in range, defaults and signals say nothing; a failed evaluation leaves the list as it was.
    std::vector<DSLNotice> none;
    DSLInterpreter::evaluate("Chorus(OscSin(220), delayTime: 0.05, depth: OscSin(1, mul: 9))",
                             DSLEmptyResources(), 48000.0, &none);
    EXPECT_TRUE(none.empty());
    EXPECT_THROW(DSLInterpreter::evaluate("Chorus(OscSin(220), delayTime: 0.5)\nFoo(1)", DSLEmptyResources(),
                                          48000.0, &none),
                 DSLBuildError);
    EXPECT_TRUE(none.empty());
}
