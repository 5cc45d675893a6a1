/*
 * Makes repeatable noise for the tests and writes samples to disk for outside programs to read.
 */
#include "OscillatorTestSupport.hpp"

#include <fstream>
#include <random>

namespace QuenmoorOscillatorTest {

std::vector<double> uniformNoise(size_t count, double low, double high, uint32_t seed) {
    // Seeding a new generator on each call makes equal arguments give equal samples, whatever was
    // drawn before.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(low, high);
    std::vector<double> samples(count);
    for (double& s : samples)
        s = uniform(random);
    return samples;
}

void writeRawDoubles(const std::filesystem::path& path, const std::vector<double>& samples) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(double)));
}

} // namespace QuenmoorOscillatorTest
