#pragma once

// An audio-rate source that plays fixed sequences, one per channel, carrying on from segment to segment, for
// the generator tests: what a sequence plays once it runs out is chosen by the test (start over, zeros or its
// last value), and a source may deliver a block with no channel to show how a generator treats a missing
// input.

#include "QuenmoorSynth/graph/Generator.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace QuenmoorTest {

/// What a sequence plays after its last value.
enum class SequenceEnd { startOver, zeros, holdLast };

class SequenceSource final : public QuenmoorSynth::GeneratorBase {
public:
    /// One channel per sequence; no sequence at all delivers blocks with no channel.
    explicit SequenceSource(std::vector<std::vector<double>> channels,
                            SequenceEnd end = SequenceEnd::startOver)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator,
                        static_cast<int64_t>(channels.size()))
        , channels_(std::move(channels))
        , end_(end) {}

    /// One channel that starts over at its end; or, `withoutChannels`, blocks with no channel.
    explicit SequenceSource(std::vector<double> values, bool withoutChannels = false)
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1)
        , channels_{std::move(values)}
        , end_(SequenceEnd::startOver)
        , withoutChannels_(withoutChannels) {}

    int64_t outputChannelCount() const override { return static_cast<int64_t>(channels_.size()); }

    /// From the next block on, delivers no channel (or channels again).
    void setWithoutChannels(bool withoutChannels) { withoutChannels_ = withoutChannels; }

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        if (withoutChannels_ || channels_.empty()) return {};
        for (size_t ch = 0; ch < channels_.size(); ++ch) {
            const std::vector<double>& values = channels_[ch];
            double* out = _result.channel(static_cast<int64_t>(ch));
            for (int64_t i = 0; i < count; ++i)
                out[i] = valueAt(values, position_ + static_cast<size_t>(i));
        }
        position_ += static_cast<size_t>(count);
        return _result.view(count);
    }

private:
    double valueAt(const std::vector<double>& values, size_t at) const {
        if (values.empty()) return 0.0;
        switch (end_) {
        case SequenceEnd::startOver:
            return values[at % values.size()];
        case SequenceEnd::zeros:
            return at < values.size() ? values[at] : 0.0;
        case SequenceEnd::holdLast:
            return values[std::min(at, values.size() - 1)];
        }
        return 0.0;
    }

    std::vector<std::vector<double>> channels_;
    SequenceEnd end_;
    bool withoutChannels_ = false;
    size_t position_ = 0;
};

} // namespace QuenmoorTest
