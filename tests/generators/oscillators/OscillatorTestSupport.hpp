#pragma once

// Sources, comparisons and outside programs for the oscillator and panner tests.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/OutsideTools.hpp"
#include "tests/support/SequenceSource.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorOscillatorTest {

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

/// Every sample the same as expected (bit for bit, NaNs alike), reporting the first difference.
inline testing::AssertionResult sameSamples(const std::vector<double>& actual,
                                            const std::vector<double>& expected) {
    if (actual.size() < expected.size())
        return testing::AssertionFailure() << actual.size() << " samples, expected " << expected.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto same = sameDouble(actual[i], expected[i]);
        if (!same) return testing::AssertionFailure() << "sample " << i << ": " << same.message();
    }
    return testing::AssertionSuccess();
}

using QuenmoorTest::SequenceSource;

inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values));
}

inline std::shared_ptr<SequenceSource> withoutChannels() {
    return QuenmoorSynth::make<SequenceSource>(std::vector<double>{0.0}, true);
}

/// Uniform values in [low, high) from a fixed seed.
std::vector<double> uniformNoise(size_t count, double low, double high, uint32_t seed = 12345);

// Outside programs run, and scratch folders made, as in every other test.
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;
using QuenmoorTest::ToolResult;

/// Writes samples as raw little-endian 64-bit floats.
void writeRawDoubles(const std::filesystem::path& path, const std::vector<double>& samples);

} // namespace QuenmoorOscillatorTest
