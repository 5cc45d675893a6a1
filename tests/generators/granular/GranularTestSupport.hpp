#pragma once

// Shared helpers of the granular and string tests: sources that play a fixed sequence and renders measured
// by outside programs.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/GeneratorHarness.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuenmoorGranularTest {

/// An audio-rate source that plays one sequence, carrying on from segment to segment and starting over at
/// its end; or, `withoutChannels`, one that delivers a block with no channel.
class SequenceSource final : public QuenmoorSynth::GeneratorBase {
public:
    explicit SequenceSource(std::vector<double> values, bool withoutChannels = false)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1)
        , values_(std::move(values))
        , withoutChannels_(withoutChannels) {}

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        if (withoutChannels_) return {};
        for (int64_t i = 0; i < count; ++i)
            _result.channel(0)[i] = values_[(position_ + static_cast<size_t>(i)) % values_.size()];
        position_ += static_cast<size_t>(count);
        return _result.view(count);
    }

private:
    std::vector<double> values_;
    bool withoutChannels_;
    size_t position_ = 0;
};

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
