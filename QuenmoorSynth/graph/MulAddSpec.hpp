#pragma once

// The multiply-add stage almost every generator ends with: output = x * mul + add, the multiply first.
// A stage of the numbers 1 and 0 is the identity and is skipped entirely. Scalar factors cost one pass per
// channel; a one-channel factor block scales every channel without being copied.
//
// Order of reads (closures can observe it): scalar stage: mul's value, then add's value. With a generator
// factor: mul's block first when mul is a generator, then add's block or value; when only add is a
// generator, add's block first, then mul's value.

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/platform/Error.hpp"

#include <cstdint>
#include <string>

namespace QuenmoorSynth {

/// A multiply-add stage that cannot scale the output of the generator it belongs to.
class MulAddError : public Error {
public:
    enum class Kind {
        /// The factor `label` ("mul" or "add") is a generator of `channels` channels, neither one nor the
        /// `outputChannels` of the generator it scales.
        factorChannelCount,
    };

    static MulAddError factorChannelCount(std::string label, int64_t channels, int64_t outputChannels);

    Kind kind() const noexcept { return kind_; }
    const std::string& label() const noexcept { return label_; }
    int64_t channels() const noexcept { return channels_; }
    int64_t outputChannels() const noexcept { return outputChannels_; }

private:
    MulAddError(Kind kind, std::string label, int64_t channels, int64_t outputChannels, std::string message);

    Kind kind_;
    std::string label_;
    int64_t channels_;
    int64_t outputChannels_;
};

class MulAddSpec {
public:
    /// Resolves mul, then add.
    MulAddSpec(ValidGeneratorInput mul, ValidGeneratorInput add);

    /// The stage of the numbers 1 and 0, made once.
    static const MulAddSpec& identity();

    /// Throws MulAddError unless each generator factor has one channel or `channelCount`: mul is checked
    /// first. make<T>() runs it on every generator with a `_mulAdd` stage, so that a factor that cannot
    /// scale the output is refused when the graph is built instead of stopping the audio thread.
    void checkChannelCount(int64_t channelCount) const;

    /// Scales the first `count` samples of every channel in place. A factor block must have one channel or
    /// channelCount channels.
    void apply(double* const* channels, int64_t channelCount, const SynthGraph& graph, int64_t count) const;
    void apply(SampleBlock& block, const SynthGraph& graph, int64_t count) const {
        apply(block.channels(), block.channelCount(), graph, count);
    }
    void applyIfNeeded(SampleBlock& block, const SynthGraph& graph, int64_t count) const {
        if (!isIdentity) apply(block, graph, count);
    }
    /// value * mul + add with both read through floatValue (mul first); the value itself for the identity.
    double applyScalar(double value, const SynthGraph& graph) const;

    ValidGeneratorInput mulInput;
    ValidGeneratorInput addInput;
    bool mulIsGenerator;
    bool addIsGenerator;
    /// Neither factor is a generator, mul is exactly 1 and add is +0 or -0. A closure or a
    /// ConstantGeneratorInput never counts as the identity.
    bool isIdentity;
};

/// Writes the ramp from `from` to `to` into channel 0 (sample i = (i + 1) * ((to - from) / count) + from),
/// applies the stage unless it is the identity, and returns the last output sample (`to` for the
/// identity). A non-identity stage needs count >= 1.
double fillRampedResult(SampleBlock& into, double from, double to, const MulAddSpec& mulAdd,
                        const SynthGraph& graph, int64_t count);

/// Holds `value` over the first count samples of channel 0, applies the stage unless it is the identity,
/// and stores the last output sample in previousOutputValue. count <= 0 changes nothing.
void fillHeldResult(SampleBlock& into, double value, double& previousOutputValue, const MulAddSpec& mulAdd,
                    const SynthGraph& graph, int64_t count);

} // namespace QuenmoorSynth
