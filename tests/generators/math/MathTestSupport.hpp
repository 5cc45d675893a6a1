#pragma once

// Comparisons for the math generator tests: results must match bit for bit, so NaN matches NaN and +0 and -0
// are told apart.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/SequenceSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace QuenmoorMathTest {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline const double notANumber = std::numeric_limits<double>::quiet_NaN();

/// Same value, same sign of zero; any NaN matches any NaN.
inline testing::AssertionResult sameDouble(double actual, double expected) {
    if (std::isnan(expected) && std::isnan(actual)) return testing::AssertionSuccess();
    if (actual == expected && std::signbit(actual) == std::signbit(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got " << testing::PrintToString(actual) << ", expected " << testing::PrintToString(expected);
}

using QuenmoorTest::SequenceSource;

} // namespace QuenmoorMathTest
