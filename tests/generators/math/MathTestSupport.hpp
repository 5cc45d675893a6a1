#pragma once

// Comparisons for the math generator tests: results must match bit for bit, so NaN matches NaN and +0 and -0
// are told apart.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace QuenmoorMathTest {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline const double notANumber = std::numeric_limits<double>::quiet_NaN();

/// Same value, same sign of zero; any NaN matches any NaN.
inline testing::AssertionResult sameDouble(double actual, double expected) {
    if (std::isnan(expected) && std::isnan(actual)) return testing::AssertionSuccess();
    if (actual == expected && std::signbit(actual) == std::signbit(expected))
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got " << testing::PrintToString(actual) << ", expected " << testing::PrintToString(expected);
}

/// An audio-rate source that plays fixed sequences, one per channel, carrying on from segment to segment and
/// starting over at the end. Without channels it delivers a block that has none.
class SequenceSource final : public QuenmoorSynth::GeneratorBase {
public:
    explicit SequenceSource(std::vector<std::vector<double>> channels)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator,
                        static_cast<int64_t>(channels.size()))
        , sequences_(std::move(channels)) {}

    int64_t outputChannelCount() const override { return static_cast<int64_t>(sequences_.size()); }

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        if (sequences_.empty()) return {};
        for (size_t ch = 0; ch < sequences_.size(); ++ch) {
            const std::vector<double>& sequence = sequences_[ch];
            for (int64_t i = 0; i < count; ++i)
                _result.channel(static_cast<int64_t>(ch))[i] = sequence[(position_ + i) % sequence.size()];
        }
        position_ += static_cast<size_t>(count);
        return _result.view();
    }

private:
    std::vector<std::vector<double>> sequences_;
    size_t position_ = 0;
};

} // namespace QuenmoorMathTest
