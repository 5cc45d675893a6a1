/*
 * Makes repeatable input signals for the filter tests and measures peaks in sample vectors.
 */
#include "FilterTestSupport.hpp"

#include <random>

namespace QuenmoorFilterTest {

std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed) {
    // The engine is local, so equal arguments give equal samples on each call.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    std::vector<double> samples(count);
    for (double& sample : samples)
        sample = uniform(random);
    return samples;
}

std::vector<double> sine(size_t count, double frequency, double sampleRate, double amplitude) {
    std::vector<double> samples(count);
    // Phase comes from n, not a running sum, so rounding does not build up; 1000 Hz at 48000
    // crests at n = 12.
    for (size_t n = 0; n < count; ++n)
        samples[n] =
            amplitude * std::sin(6.283185307179586 * frequency * static_cast<double>(n) / sampleRate);
    return samples;
}

double peakFrom(const std::vector<double>& samples, size_t from) {
    double peak = 0.0;
    // A NaN sample compares false in std::max and is passed over; `from` past the end gives 0.
    for (size_t n = from; n < samples.size(); ++n)
        peak = std::max(peak, std::fabs(samples[n]));
    return peak;
}

} // namespace QuenmoorFilterTest
