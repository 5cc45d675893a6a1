#pragma once

// Shared helpers of the source generator tests: rendering into vectors and sox's figures.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/AubioPitch.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"
#include "tests/support/SequenceSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace QuenmoorSourceTest {

/// Segment lengths of n samples in whole blocks of `block`.
inline std::vector<int64_t> blocksOf(int64_t n, int64_t block = 512) {
    std::vector<int64_t> segments(static_cast<size_t>(n / block), block);
    if (n % block != 0) segments.push_back(n % block);
    return segments;
}

/// The number after `label` in sox's stat output; NaN when it is missing.
inline double soxStat(const std::string& output, const std::string& label) {
    const size_t at = output.find(label);
    if (at == std::string::npos) return NAN;
    std::istringstream rest(output.substr(at + label.size()));
    double value = NAN;
    rest >> value;
    return value;
}

using QuenmoorTest::aubioMedianPitch;

using QuenmoorTest::SequenceSource;

/// Plays `values`, holding the last one at the end; channel c plays them raised by 1000 c, so that a
/// mixed-up channel shows.
inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values, int64_t channels = 1) {
    std::vector<std::vector<double>> perChannel(static_cast<size_t>(channels), values);
    for (size_t c = 1; c < perChannel.size(); ++c)
        for (double& value : perChannel[c])
            value += static_cast<double>(c) * 1000.0;
    return QuenmoorSynth::make<SequenceSource>(std::move(perChannel), QuenmoorTest::SequenceEnd::holdLast);
}

} // namespace QuenmoorSourceTest
