#pragma once

// Shared helpers of the modulation effect tests: a source that plays a fixed sequence, test signals and
// renders handed to numpy.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/SequenceSource.hpp"

#include "tests/support/OutsideTools.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

namespace QuenmoorEffectTest {

using QuenmoorTest::SequenceSource;

inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values));
}

/// A sine of `frequency` Hz at `sampleRate`.
inline std::vector<double> sine(size_t count, double frequency, double sampleRate, double amplitude = 1.0) {
    std::vector<double> values(count);
    for (size_t n = 0; n < count; ++n)
        values[n] =
            amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / sampleRate);
    return values;
}

/// Segment lengths of n samples in whole blocks of `block`.
inline std::vector<int64_t> blocksOf(int64_t n, int64_t block = 512) {
    std::vector<int64_t> segments(static_cast<size_t>(n / block), block);
    if (n % block != 0) segments.push_back(n % block);
    return segments;
}

/// Samples as native doubles, for numpy.fromfile.
inline void writeDoubles(const std::filesystem::path& path, const std::vector<double>& samples) {
    std::vector<unsigned char> bytes(samples.size() * sizeof(double));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    QuenmoorTest::writeFileBytes(path, bytes);
}

} // namespace QuenmoorEffectTest
