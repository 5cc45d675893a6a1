/*
 * Makes test signals, renders generators into plain sample vectors, and measures audio files by
 * running sox and reading what it prints. Samples from whiteNoise, impulse or renderSamples can go
 * through writeWav to a path that is then given to soxStat as an input, which lets a rendering be
 * checked by an outside program. The functions share no state, so the path is the only link
 * between writing and measuring.
 */
#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace QuenmoorDynamicsTest {

std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    std::vector<double> values(count);
    for (double& value : values)
        value = uniform(engine);
    return values;
}

std::vector<double> impulse(size_t count) {
    std::vector<double> values(count, 0.0);
    if (count > 0) values[0] = 1.0;
    return values;
}

// Whole blocks come first and the remainder follows as a shorter last one: n = 1000 with block =
// 512 gives {512, 488}. For n = 0 the result is empty. `block` must be positive, since it is a
// divisor.
std::vector<int64_t> blocksOf(int64_t n, int64_t block) {
    std::vector<int64_t> segments(static_cast<size_t>(n / block), block);
    if (n % block != 0) segments.push_back(n % block);
    return segments;
}

std::vector<double> renderSamples(const QuenmoorSynth::ValidGeneratorInput& generator, int64_t frames,
                                  int64_t block, double sampleRate, int64_t channel) {
    // The harness block size stays 512 whatever `block` is; `block` only sets the segment lengths
    // requested.
    QuenmoorTest::GeneratorHarness harness({.blockSize = 512, .sampleRate = sampleRate});
    return harness.renderChannel(generator, blocksOf(frames, block), channel);
}

void writeWav(const std::vector<double>& samples, double sampleRate, const std::string& path) {
    QuenmoorSynth::QuenmoorBuffer buffer(static_cast<int64_t>(samples.size()), 1);
    buffer.setRangeValues(samples, 0);
    buffer.write(path, QuenmoorSynth::AudioFileFormat::wavFloat32, sampleRate);
}

double soxStat(const std::vector<std::string>& inputs, const std::string& key,
               const std::vector<std::string>& effects) {
    std::vector<std::string> arguments = {"sox"};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    arguments.push_back("-n");
    arguments.insert(arguments.end(), effects.begin(), effects.end());
    arguments.push_back("stats");
    const QuenmoorTest::ToolResult result = QuenmoorTest::runTool(arguments);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failed run the output is still searched.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The first word after the key is the result: "Pk lev dB  -6.02" gives -6.02, and later
        // columns are ignored.
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream values(line.substr(key.size()));
        std::string value;
        values >> value;
        if (value == "-inf") return -std::numeric_limits<double>::infinity();
        return std::stod(value);
    }
    // NaN compares false with everything, so an ordinary equality or tolerance check on a missing
    // line fails.
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace QuenmoorDynamicsTest
