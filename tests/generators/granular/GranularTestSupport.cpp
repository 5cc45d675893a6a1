/*
 * Makes repeatable input signals in memory, and estimates a signal's pitch by handing it to an
 * outside program through a WAV file.
 */
#include "GranularTestSupport.hpp"

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include "tests/support/AubioPitch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace QuenmoorGranularTest {

std::vector<double> counting(size_t count) {
    std::vector<double> values(count);
    // Each value equals its index, exact in a double up to 2^53, so a sample read back tells its
    // source position.
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(i);
    return values;
}

std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed) {
    // A fresh engine per call: equal arguments repeat the same samples.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    std::vector<double> values(count);
    for (double& value : values)
        value = uniform(engine);
    return values;
}

double aubioMedianPitchOf(const std::vector<double>& samples, double sampleRate, const std::string& path) {
    QuenmoorSynth::QuenmoorBuffer buffer(static_cast<int64_t>(samples.size()), 1);
    buffer.setRangeValues(samples, 0);
    // Must come before the measurement, which gets only the path.
    buffer.write(path, QuenmoorSynth::AudioFileFormat::wavFloat32, sampleRate);
    return QuenmoorTest::aubioMedianPitch(path);
}

} // namespace QuenmoorGranularTest
