#include "GranularTestSupport.hpp"

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

namespace QuenmoorGranularTest {

std::vector<double> counting(size_t count) {
    std::vector<double> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = static_cast<double>(i);
    return values;
}

std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed) {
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
    buffer.write(path, QuenmoorSynth::AudioFileFormat::wavFloat32, sampleRate);
    const QuenmoorTest::ToolResult pitch = QuenmoorTest::runTool({"aubiopitch", "-i", path, "-p", "yin"});
    EXPECT_EQ(pitch.exitCode, 0) << pitch.output;
    std::istringstream lines(pitch.output);
    std::vector<double> estimates;
    double time = 0.0, hertz = 0.0;
    while (lines >> time >> hertz)
        estimates.push_back(hertz);
    if (estimates.empty()) return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2),
                     estimates.end());
    return estimates[estimates.size() / 2];
}

} // namespace QuenmoorGranularTest
