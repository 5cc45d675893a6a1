#pragma once

// Shared helpers of the granular and string tests: sources that play a fixed sequence and renders measured
// by outside programs.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SequenceSource.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorGranularTest {

using QuenmoorTest::SequenceSource;

inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values));
}

/// 0, 1, 2, … count − 1.
std::vector<double> counting(size_t count);

/// Uniform white noise in [-amplitude, amplitude) from a fixed seed.
std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed = 12345);

/// Segment lengths of n samples in whole blocks of `block`. Inline, so that tests in other binaries (the
/// dynamic stochastic synthesis tests) may use it without this folder's support source.
inline std::vector<int64_t> blocksOf(int64_t n, int64_t block = 512) {
    std::vector<int64_t> segments(static_cast<size_t>(n / block), block);
    if (n % block != 0) segments.push_back(n % block);
    return segments;
}

/// Writes one channel as a 32-bit float WAV file at `sampleRate` and returns the median of aubiopitch's
/// estimates (YIN method; 0 when it gives none).
double aubioMedianPitchOf(const std::vector<double>& samples, double sampleRate, const std::string& path);

} // namespace QuenmoorGranularTest
