/*
 * Checks the wording, stored values and equality of the errors that the DSLBuildError factories
 * build. A table pairs each error with its expected sentence, and one loop compares that sentence
 * with what both text accessors return. The assertions after the loop cover what the wording can't
 * show.
 */
#include "graphdsl/DSLBuildError.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorLiveCompile;

TEST(DSLBuildError, Descriptions) {
    // Each row spells out its sentence in full, so a changed message needs the same change here.
    // Numbers follow the order of the factory's arguments: in wrongChannelCount("Pan2", "mul", 3,
    // 2) the 3 is the count that was given and the 2 is what the generator makes, hence "takes 1
    // or 2".
    const std::vector<std::pair<DSLBuildError, std::string>> cases = {
        {DSLBuildError::unknownBuiltin("Foo"), "unknown generator 'Foo'"},
        {DSLBuildError::rateUnavailable("Pan2", "control"), "'Pan2' has no control-rate variant"},
        {DSLBuildError::unknownArgument("OscSin", "foo"), "'OscSin' has no parameter 'foo'"},
        {DSLBuildError::tooManyArguments("OscSin", 5), "'OscSin' takes at most 5 argument(s)"},
        {DSLBuildError::tooManyArguments("Abs", 3), "'Abs' takes at most 3 argument(s)"},
        {DSLBuildError::duplicateArgument("OscSin", "freq"), "'OscSin' argument 'freq' was given twice"},
        {DSLBuildError::missingArgument("OscSin", "freq"), "'OscSin' requires 'freq'"},
        {DSLBuildError::expectedNumber("Line", "dur"), "'Line' parameter 'dur' needs a number literal"},
        {DSLBuildError::expectedSignal("OscSin", "freq"),
         "'OscSin' parameter 'freq' needs a signal, not a buffer"},
        {DSLBuildError::referenceIsGenerator("OscSin"),
         "'OscSin' is a generator \xE2\x80\x94 did you mean 'OscSin(\xE2\x80\xA6)'?"},
        {DSLBuildError::numberOutOfRange("Stepper", "max"),
         "'Stepper' parameter 'max' number is out of range"},
        {DSLBuildError::expectedBuffer("OscTable", "table"),
         "'OscTable' parameter 'table' needs a buffer, not a signal"},
        {DSLBuildError::wrongBufferShape("Klang", "table",
                                         "a one-channel table whose length is a power of two"),
         "'Klang' parameter 'table' needs a one-channel table whose length is a power of two"},
        {DSLBuildError::unknownReference("x"), "unknown resource 'x'"},
        {DSLBuildError::operatorRequiresSignal(), "operators apply to signals, not resources"},
        {DSLBuildError::cannotPlayResource(), "a resource cannot be played on its own"},
        {DSLBuildError::channelCountMismatch(2, 4), "cannot combine signals of 2 and 4 channels"},
        {DSLBuildError::wrongChannelCount("Pan2", "mul", 3, 2),
         "'Pan2' parameter 'mul' has 3 channels; 'Pan2' makes 2, so it takes 1 or 2"},
    };
    for (const auto& [error, description] : cases) {
        EXPECT_EQ(error.description(), description);
        // STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(error.what(), description.c_str());
    }
    EXPECT_EQ(DSLBuildError::rateUnavailable("Pan2", "control").rate(), "control");
    EXPECT_EQ(DSLBuildError::tooManyArguments("Abs", 3).max(), 3);
    // Two errors built separately are equal, so equality goes by value; the next line keeps the
    // same "A" and "b" but changes the factory, which must make them differ.
    EXPECT_EQ(DSLBuildError::missingArgument("A", "b"), DSLBuildError::missingArgument("A", "b"));
    EXPECT_FALSE(DSLBuildError::missingArgument("A", "b") == DSLBuildError::expectedNumber("A", "b"));
}
