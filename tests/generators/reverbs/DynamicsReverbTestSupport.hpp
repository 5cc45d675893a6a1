#pragma once

// What the dynamics, reverb and physical-model tests share: a source that plays a fixed sequence, fixtures of
// noise and impulses, files for the outside programs (sox, aubiopitch, Debian's python3) and the numbers
// those programs print.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/SequenceSource.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorDynamicsTest {

using QuenmoorTest::SequenceSource;

/// Plays `values` once, then zeros.
inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::vector<std::vector<double>>{std::move(values)},
                                               QuenmoorTest::SequenceEnd::zeros);
}
/// Plays `values` over and over.
inline std::shared_ptr<SequenceSource> looping(std::vector<double> values) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values));
}
/// Delivers no channel.
inline std::shared_ptr<SequenceSource> withoutChannels() {
    return QuenmoorSynth::make<SequenceSource>(std::vector<double>{0.0}, true);
}

/// Uniform white noise in [-amplitude, amplitude) from a fixed seed.
std::vector<double> whiteNoise(size_t count, double amplitude, uint32_t seed = 12345);
/// 1 at frame 0, then zeros.
std::vector<double> impulse(size_t count);
/// Segment lengths of n samples in whole blocks of `block`.
std::vector<int64_t> blocksOf(int64_t n, int64_t block = 512);

/// Renders channel `channel` of a generator over blocks of `block` samples.
std::vector<double> renderSamples(const QuenmoorSynth::ValidGeneratorInput& generator, int64_t frames,
                                  int64_t block = 512, double sampleRate = 48000.0, int64_t channel = 0);

/// Writes one channel as a 32-bit float WAV file.
void writeWav(const std::vector<double>& samples, double sampleRate, const std::string& path);

/// The value of one line of `sox FILE -n stats` ("Max level", "Pk lev dB", ...) for the file (or for the
/// extra arguments placed before `-n`, such as a mix of two files); NaN when sox does not print it.
double soxStat(const std::vector<std::string>& inputs, const std::string& key,
               const std::vector<std::string>& effects = {});

} // namespace QuenmoorDynamicsTest
