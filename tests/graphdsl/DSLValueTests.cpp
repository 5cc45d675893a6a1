/*
 * Checks how argument values written in graph text become C++ numbers, inputs and buffers. The
 * first tests call the DSLArgument readers directly: each takes an optional value plus a row name
 * and a label, and a refusal carries both names back in a DSLBuildError. The later tests go one
 * level up and call make on small hand-built rows, which passes the given arguments, the defaults
 * and the engine's sample rate to the row's function through DSLRowArguments. Bad user values
 * throw, while a row that breaks the reading order stops the process.
 */
#include "graphdsl/DSLBuiltin.hpp"
#include "graphdsl/DSLValue.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace QuenmoorLiveCompile;
using QuenmoorSynth::QuenmoorBuffer;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

using K = DSLBuildError::Kind;

std::optional<DSLValue> number(double value) {
    return DSLValue::signal(ValidGeneratorInput(value));
}

// Each call makes a new buffer, so a test that compares identity has to keep one result and reuse
// it.
std::optional<DSLValue> aBuffer() {
    return DSLValue::buffer(std::make_shared<QuenmoorBuffer>(4, 1));
}

// Returns the build error that read throws; an exception of another type passes through. If
// nothing is thrown, the test is marked failed and a placeholder is returned that no expectation
// in these tests asks for.
template <class Read>
DSLBuildError errorOf(Read read) {
    try {
        read();
    } catch (const DSLBuildError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return DSLBuildError::cannotPlayResource();
}

} // namespace

TEST(DSLArgument, IntegerReaderTruncatesAndBoundsItsRange) {
    // Truncation goes toward zero: flooring would give -1 for -0.5 and -3 for -2.9.
    EXPECT_EQ(DSLArgument::intValue(number(3.99), "R", "n"), 3);
    EXPECT_EQ(DSLArgument::intValue(number(-0.5), "R", "n"), 0);
    EXPECT_EQ(DSLArgument::intValue(number(-2.9), "R", "n"), -2);
    // -2^63 is exact as a double and is the smallest int64_t, so the lower bound is inclusive.
    EXPECT_EQ(DSLArgument::intValue(number(-9223372036854775808.0), "R", "n"),
              std::numeric_limits<int64_t>::min());
    EXPECT_EQ(DSLArgument::intValue(DSLValue::signal(ValidGeneratorInput(int64_t{12})), "R", "n"), 12);
    // The largest int64_t, 2^63 - 1, has no double of its own and rounds up to 2^63, so the upper
    // bound must be exclusive. NaN compares false with both bounds and needs a check that still
    // catches it.
    for (double outside : std::vector<double>{9223372036854775807.0 /* is 2^63 */, -9223372036854775808.0 * 2,
                                              INFINITY, -INFINITY, std::nan("")}) {
        SCOPED_TRACE(outside);
        EXPECT_EQ(errorOf([&] { DSLArgument::intValue(number(outside), "Stepper", "max"); }),
                  DSLBuildError::numberOutOfRange("Stepper", "max"));
    }
}

TEST(DSLArgument, ReadersRefuseAbsentValuesAndWrongKinds) {
    const std::optional<DSLValue> absent;
    EXPECT_EQ(errorOf([&] { DSLArgument::doubleValue(absent, "R", "x"); }),
              DSLBuildError::missingArgument("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::intValue(absent, "R", "x"); }),
              DSLBuildError::missingArgument("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::input(absent, "R", "x"); }),
              DSLBuildError::missingArgument("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::buffer(absent, "R", "x"); }),
              DSLBuildError::missingArgument("R", "x"));
    // A buffer where a number belongs is "needs a number", not "needs a buffer".
    EXPECT_EQ(errorOf([&] { DSLArgument::doubleValue(aBuffer(), "R", "x"); }),
              DSLBuildError::expectedNumber("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::floatValue(aBuffer(), "R", "x"); }),
              DSLBuildError::expectedNumber("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::input(aBuffer(), "R", "x"); }),
              DSLBuildError::expectedSignal("R", "x"));
    EXPECT_EQ(errorOf([&] { DSLArgument::buffer(number(1), "R", "x"); }),
              DSLBuildError::expectedBuffer("R", "x"));
    // Optional covers absence alone: a number in a buffer's place is still an error.
    EXPECT_EQ(errorOf([&] { DSLArgument::optionalBuffer(number(1), "R", "x"); }),
              DSLBuildError::expectedBuffer("R", "x"));
}

TEST(DSLArgument, ReadersReturnWhatTheyAccept) {
    const ValidGeneratorInput constant = DSLArgument::input(number(0.25), "R", "x");
    EXPECT_EQ(constant.kind(), ValidGeneratorInput::Kind::number);
    EXPECT_EQ(constant.numberValue(), 0.25);
    EXPECT_EQ(DSLArgument::doubleValue(DSLValue::signal(ValidGeneratorInput(int64_t{7})), "R", "x"), 7.0);
    EXPECT_EQ(DSLArgument::optionalBuffer(std::nullopt, "R", "x"), nullptr);
    const auto buffer = aBuffer();
    // These compare pointers, so the readers must hand back the very buffer they were given and
    // not a copy.
    EXPECT_EQ(DSLArgument::optionalBuffer(buffer, "R", "x"), buffer->bufferValue());
    EXPECT_EQ(DSLArgument::buffer(buffer, "R", "x"), buffer->bufferValue());
    // Unlike the integer reader, the float reader does not refuse large values: they become
    // infinity with the sign kept.
    EXPECT_EQ(DSLArgument::floatValue(number(1e300), "R", "x"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(DSLArgument::floatValue(number(-1e300), "R", "x"), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(DSLArgument::floatValue(number(0.1), "R", "x"), 0.1f);
    // 3.4028235e38 lies slightly above the largest float but rounds to it, so a plain "greater
    // than max" test must not turn it into infinity.
    EXPECT_EQ(DSLArgument::floatValue(number(3.4028235e38), "R", "x"), std::numeric_limits<float>::max());
}

namespace {

// A row built here only to exercise how rows read their arguments; it is not in the table.
ValidGeneratorInput echoSampleRate(DSLRowArguments& arguments) {
    // The reads follow the order in echoRow. The last three results are discarded, but the calls
    // must stay, because a row has to read all its parameters.
    const double sampleRate = arguments.number("sampleRate");
    const int64_t count = arguments.integer("count");
    if (count < 0) throw arguments.outOfRange("count");
    (void)arguments.optionalBuffer("window");
    (void)arguments.input("mul");
    (void)arguments.input("add");
    return ValidGeneratorInput(sampleRate + static_cast<double>(count));
}

DSLBuiltin echoRow() {
    return DSLBuiltin{"Echo",
                      DSLRate::audio,
                      {DSLParameter::engineSampleRate("sampleRate"), DSLParameter::integer("count", 2),
                       DSLParameter::optionalBuffer("window"), DSLParameter::mul(), DSLParameter::add()},
                      echoSampleRate};
}

// Starts with count although sampleRate is declared first.
ValidGeneratorInput readsOutOfOrder(DSLRowArguments& arguments) {
    (void)arguments.integer("count");
    return ValidGeneratorInput(0.0);
}

// Reads in the right order but stops after the first of five parameters.
ValidGeneratorInput leavesParametersUnread(DSLRowArguments& arguments) {
    (void)arguments.number("sampleRate");
    return ValidGeneratorInput(0.0);
}

} // namespace

TEST(DSLRowArguments, SampleRateDefaultsToTheEngineThatRunsTheGraph) {
    const DSLBuiltin row = echoRow();
    // The row returns rate plus count, so one number shows both: 48000 from the context plus the
    // default count of 2.
    EXPECT_EQ(row.make({}, DSLBuildContext{48000}).numberValue(), 48002);
    EXPECT_EQ(row.make({}).numberValue(), 44102) << "without an engine rate the default stays 44100";
    DSLArgumentTable given;
    given.emplace("sampleRate", DSLValue::signal(ValidGeneratorInput(96000.0)));
    given.emplace("count", DSLValue::signal(ValidGeneratorInput(5.7)));
    // A given rate wins over the engine's 48000, and 5.7 is read as 5.
    EXPECT_EQ(row.make(given, DSLBuildContext{48000}).numberValue(), 96005);
    DSLArgumentTable negative;
    negative.emplace("count", DSLValue::signal(ValidGeneratorInput(-1.0)));
    // -1 is a valid integer, so the reader accepts it and the row's own check throws.
    EXPECT_EQ(errorOf([&] { row.make(negative); }), DSLBuildError::numberOutOfRange("Echo", "count"));
    EXPECT_TRUE(row.parameters[0].hasDefault);
    EXPECT_TRUE(row.parameters[2].hasDefault);
}

// A misread parameter is a mistake in the row, not in the user's graph, so it ends the process
// instead of throwing. EXPECT_DEATH runs the statement in a child process and matches the text
// against its error output.
TEST(DSLRowArgumentsDeathTest, RowsMustReadEveryParameterInDeclaredOrder) {
    DSLBuiltin outOfOrder = echoRow();
    outOfOrder.makeFunction = readsOutOfOrder;
    EXPECT_DEATH(outOfOrder.make({}), "declared order");
    DSLBuiltin unread = echoRow();
    unread.makeFunction = leavesParametersUnread;
    EXPECT_DEATH(unread.make({}), "every one of its parameters");
}
