#pragma once

// Shared helpers of the source generator tests: rendering into vectors and sox's figures.

#include "QuenmoorSynth/graph/Generator.hpp"

#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace QuenmoorSourceTest {

/// Segment lengths of n samples in whole blocks of `block`.
inline std::vector<int64_t> blocksOf(int64_t n, int64_t block = 512) {
    std::vector<int64_t> segments(static_cast<size_t>(n / block), block);
    if (n % block != 0) segments.push_back(n % block);
    return segments;
}

/// The number after `label` in sox's stat output; NaN when it is missing.
inline double soxStat(const std::string& output, const std::string& label) {
    const size_t at = output.find(label);
    if (at == std::string::npos) return NAN;
    std::istringstream rest(output.substr(at + label.size()));
    double value = NAN;
    rest >> value;
    return value;
}

/// The median of aubiopitch's estimates for a file (0 when it gives none), with the YIN method: the default
/// method reads a pure 220 Hz sine made by sox as 222.4 Hz.
double aubioMedianPitch(const std::string& path);

/// An audio-rate source that plays one sequence, carrying on from segment to segment and holding its last
/// value at the end.
class SequenceSource final : public QuenmoorSynth::GeneratorBase {
public:
    explicit SequenceSource(std::vector<double> values, int64_t channels = 1)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, channels)
        , values_(std::move(values))
        , channels_(channels) {}
    int64_t outputChannelCount() const override { return channels_; }

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        for (int64_t i = 0; i < count; ++i) {
            const size_t at = std::min(position_ + static_cast<size_t>(i), values_.size() - 1);
            for (int64_t c = 0; c < channels_; ++c)
                _result.channel(c)[i] = values_[at] + static_cast<double>(c) * 1000.0;
        }
        position_ += static_cast<size_t>(count);
        return _result.view(count);
    }

private:
    std::vector<double> values_;
    int64_t channels_;
    size_t position_ = 0;
};

inline std::shared_ptr<SequenceSource> sequence(std::vector<double> values, int64_t channels = 1) {
    return QuenmoorSynth::make<SequenceSource>(std::move(values), channels);
}

} // namespace QuenmoorSourceTest
