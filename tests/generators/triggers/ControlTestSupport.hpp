#pragma once

// What the trigger, routing and shaping tests share: a source that plays a fixed sequence once across
// segments (then zeros), and edge tables rendered over segments of 512, 64 and 37 frames, so that block
// boundaries fall everywhere in the table.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace QuenmoorControlTest {

/// Same value (NaN matches NaN).
inline testing::AssertionResult sameSample(double actual, double expected) {
    if ((std::isnan(expected) && std::isnan(actual)) || actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got " << testing::PrintToString(actual) << ", expected " << testing::PrintToString(expected);
}

/// An audio-rate source that plays its values once, carrying on from segment to segment, then zeros.
/// Without values it delivers a block that has no channel.
class Sequence final : public QuenmoorSynth::GeneratorBase {
public:
    explicit Sequence(std::vector<double> values, bool hasChannel = true)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1)
        , values_(std::move(values))
        , hasChannel_(hasChannel) {}

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        if (!hasChannel_) return {};
        for (int64_t i = 0; i < count; ++i) {
            const size_t at = position_ + static_cast<size_t>(i);
            _result.channel(0)[i] = at < values_.size() ? values_[at] : 0.0;
        }
        position_ += static_cast<size_t>(count);
        return _result.channelBlock(0, count);
    }

private:
    std::vector<double> values_;
    bool hasChannel_;
    size_t position_ = 0;
};

inline std::shared_ptr<Sequence> sequence(std::vector<double> values) {
    return QuenmoorSynth::make<Sequence>(std::move(values));
}

/// A source whose block has no channel.
inline std::shared_ptr<Sequence> noChannel() {
    return QuenmoorSynth::make<Sequence>(std::vector<double>{}, false);
}

/// `frames` samples of channel 0 of a fresh generator, pulled in segments of `segment` frames (the last one
/// shorter), at 48000 Hz.
inline std::vector<double> renderInSegments(const std::function<QuenmoorSynth::ValidGeneratorInput()>& make,
                                            int64_t frames, int64_t segment,
                                            QuenmoorTest::HarnessSettings settings = {}) {
    QuenmoorTest::GeneratorHarness harness(settings);
    std::vector<int64_t> segments;
    for (int64_t done = 0; done < frames; done += segment)
        segments.push_back(std::min(segment, frames - done));
    return harness.renderChannel(make(), segments);
}

/// The segment lengths every edge table runs at.
inline const std::vector<int64_t>& tableSegments() {
    static const std::vector<int64_t> lengths = {512, 64, 37};
    return lengths;
}

/// Renders a fresh generator at every table segment length and compares with `expected` sample by sample.
inline void expectSamples(const std::function<QuenmoorSynth::ValidGeneratorInput()>& make,
                          const std::vector<double>& expected, QuenmoorTest::HarnessSettings settings = {}) {
    for (int64_t segment : tableSegments()) {
        SCOPED_TRACE("segments of " + std::to_string(segment));
        const std::vector<double> got =
            renderInSegments(make, static_cast<int64_t>(expected.size()), segment, settings);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(sameSample(got[i], expected[i])) << "sample " << i;
    }
}

/// `values` followed by zeros up to `frames`.
inline std::vector<double> padded(std::vector<double> values, size_t frames) {
    values.resize(frames, 0.0);
    return values;
}

} // namespace QuenmoorControlTest

namespace QuenmoorControlTest {

/// Builds a sequence source whose values come after a lead-in of zeros.
using LeadIn = std::function<std::shared_ptr<Sequence>(std::vector<double>)>;

/// An edge table placed across a block boundary: for each table segment length S the inputs (built through
/// the LeadIn the factory is given) start with S - 2 zeros, during which the generator must output
/// `leadOutput`; the table's own samples then straddle the boundary between the first two segments.
inline void expectTable(const std::function<QuenmoorSynth::ValidGeneratorInput(const LeadIn&)>& make,
                        const std::vector<double>& expected, double leadOutput = 0.0,
                        QuenmoorTest::HarnessSettings settings = {}) {
    for (int64_t segment : tableSegments()) {
        const size_t lead = static_cast<size_t>(segment - 2);
        SCOPED_TRACE("segments of " + std::to_string(segment) + ", table from sample " +
                     std::to_string(lead));
        const LeadIn leadIn = [lead](std::vector<double> values) {
            values.insert(values.begin(), lead, 0.0);
            return sequence(std::move(values));
        };
        std::vector<double> full(lead, leadOutput);
        full.insert(full.end(), expected.begin(), expected.end());
        const std::vector<double> got = renderInSegments(
            [&] { return make(leadIn); }, static_cast<int64_t>(full.size()), segment, settings);
        ASSERT_EQ(got.size(), full.size());
        for (size_t i = 0; i < full.size(); ++i)
            EXPECT_TRUE(sameSample(got[i], full[i])) << "sample " << i;
    }
}

} // namespace QuenmoorControlTest
