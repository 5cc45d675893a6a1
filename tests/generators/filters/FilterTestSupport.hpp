#pragma once

// Sources and comparisons for the filter tests.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/OutsideTools.hpp"
#include "tests/support/SequenceSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorFilterTest {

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

inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values));
}

/// Uniform white noise in [-amplitude, amplitude) from a fixed seed.
std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed = 12345);

/// A sine of `frequency` Hz at `sampleRate`.
std::vector<double> sine(size_t count, double frequency, double sampleRate, double amplitude = 1.0);

/// The peak magnitude of samples [from, end).
double peakFrom(const std::vector<double>& samples, size_t from);

/// Writes samples as raw native float64, the form the checking scripts in tools/ read.
inline void writeDoubles(const std::filesystem::path& path, const std::vector<double>& samples) {
    std::vector<unsigned char> bytes(samples.size() * sizeof(double));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    QuenmoorTest::writeFileBytes(path, bytes);
}

/// Runs one of the checking scripts in tools/ on a list of cases (tools/reference_cases.py describes the
/// lines), written to cases.txt in `folder`, and prints what it says; skips the test when the script's
/// Python modules are missing, fails it when any case does.
inline void runReferenceScript(const QuenmoorTest::TemporaryFolder& folder, const std::string& script,
                               const std::string& lines) {
    const auto list = folder / "cases.txt";
    QuenmoorTest::writeFileBytes(list, std::vector<unsigned char>(lines.begin(), lines.end()));
    const auto result = QuenmoorTest::runTool(
        {"/usr/bin/python3", std::string(QUENMOOR_SOURCE_DIR) + "/tools/" + script, list.string()},
        std::chrono::seconds(300));
    if (result.exitCode == 3) GTEST_SKIP() << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::printf("%s", result.output.c_str());
}

} // namespace QuenmoorFilterTest
