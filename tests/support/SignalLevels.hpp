#pragma once

// Levels of a rendered signal: its peak, and its spread about its mean for tests that ask whether a generator
// sounds rather than sits on a constant.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace QuenmoorTest {

/// The RMS of the samples from `from` on about their own mean: a signal settled on a constant offset reads 0.
inline double rmsAboutMean(const std::vector<double>& samples, size_t from = 0) {
    if (from >= samples.size()) return 0.0;
    const double count = static_cast<double>(samples.size() - from);
    double sum = 0.0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += samples[i];
    const double mean = sum / count;
    double squares = 0.0;
    for (size_t i = from; i < samples.size(); ++i)
        squares += (samples[i] - mean) * (samples[i] - mean);
    return std::sqrt(squares / count);
}

/// The largest magnitude among the samples; 0 for none.
inline double peakOf(const std::vector<double>& samples) {
    double peak = 0.0;
    for (const double sample : samples)
        peak = std::max(peak, std::abs(sample));
    return peak;
}

} // namespace QuenmoorTest
