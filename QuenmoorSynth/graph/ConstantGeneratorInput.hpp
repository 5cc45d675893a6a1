#pragma once

// A constant that looks like a one-channel audio-rate generator: its result block is filled with the value
// once, at construction, and returned unchanged every segment.

#include "QuenmoorSynth/graph/Generator.hpp"

namespace QuenmoorSynth {

class ConstantGeneratorInput final : public GeneratorBase {
public:
    explicit ConstantGeneratorInput(double value);

    double value() const noexcept { return value_; }
    double floatValue(const SynthGraph&) override { return value_; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const double value_;
};

} // namespace QuenmoorSynth
