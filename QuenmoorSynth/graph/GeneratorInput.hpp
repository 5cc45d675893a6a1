#pragma once

// What a generator can take as an input: a number, a closure of the sample index, a lazily built input, or
// another generator. Every generator constructor stores each input's `_resolvedInput()`, never the input as
// passed.
//
// How consumers read an input:
// - `calculatedSamples` gives a block for the current segment: a number reads its shared constant block, a
//   closure fills a buffer of its own (calling its body for indices 0, 1, ... in order, every time it is
//   asked), a generator goes through its result cache.
// - `floatValue` gives one current value: a number its value, a closure its body at index 0, an audio-rate
//   generator the first sample of its block, a control-rate generator its latest value.
//
// Constructing an input allocates (the constant block, the closure's buffer): do it while building a graph,
// never on the audio thread. Reading one never allocates.

#include "QuenmoorSynth/graph/SampleBlock.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class GeneratorBase;
class ValidGeneratorInput;
struct SynthGraph;

/// A per-sample signal given by a function of the graph and the sample index counted from the start of the
/// request. Copies share the body (and so whatever state it captured), as references to one closure do.
class Closure {
public:
    using Body = std::function<double(const SynthGraph&, int64_t)>;

    explicit Closure(Body body);

    const Body& body() const noexcept { return *body_; }

private:
    friend class ValidGeneratorInput;
    std::shared_ptr<const Body> body_;
};

/// An input built when a generator takes it: resolving calls `make` (every time). A number converts to a
/// provider of that number, so a literal can stand wherever a provider is expected. Nothing but
/// `_resolvedInput()` may be asked of an unresolved provider.
class GeneratorInputProvider {
public:
    using Make = std::function<ValidGeneratorInput()>;

    explicit GeneratorInputProvider(Make make);
    GeneratorInputProvider(double value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) GeneratorInputProvider(T value)
        : GeneratorInputProvider(static_cast<double>(value)) {}

    static GeneratorInputProvider scalar(double value) { return GeneratorInputProvider(value); }
    template <std::integral T>
    requires(!std::same_as<T, bool>) static GeneratorInputProvider scalar(T value) {
        return GeneratorInputProvider(static_cast<double>(value));
    }

    const Make& make() const noexcept { return *make_; }
    ValidGeneratorInput _resolvedInput() const;

private:
    friend class ValidGeneratorInput;
    std::shared_ptr<const Make> make_;
};

/// Any input of a generator. A small value type: copying it shares what it refers to.
class ValidGeneratorInput {
public:
    enum class Kind : uint8_t { number, integer, closure, provider, generator };

    ValidGeneratorInput(double value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) ValidGeneratorInput(T value)
        : ValidGeneratorInput(IntegerTag{}, static_cast<int64_t>(value)) {}
    ValidGeneratorInput(Closure closure);
    ValidGeneratorInput(GeneratorInputProvider provider);
    template <class G>
    requires std::derived_from<G, GeneratorBase> ValidGeneratorInput(std::shared_ptr<G> generator)
        : ValidGeneratorInput(GeneratorTag{}, std::shared_ptr<GeneratorBase>(std::move(generator))) {}

    /// The input's block for the current segment; at least `count` samples per channel.
    BlockView calculatedSamples(const SynthGraph& graph, int64_t count) const;
    /// One current value.
    double floatValue(const SynthGraph& graph) const {
        if (kind_ == Kind::number || kind_ == Kind::integer) return number_;
        return floatValueSlow(graph);
    }
    /// The current value as an integer: truncated toward zero; NaN gives 0 and values beyond the 64-bit
    /// range give the nearest end of it.
    int64_t intValue(const SynthGraph& graph) const;
    /// True for control-rate generators and closures: one value per control block or per sample index.
    bool needsInterpolation() const;
    /// One channel of `count` samples: the first channel of the block, or zeros when it has none.
    /// `previousValue` is accepted for callers that track one; nothing reads it.
    ChannelView sampleBlock(const SynthGraph& graph, int64_t count, double previousValue) const;
    /// What a generator stores: a provider's product, a closure with a buffer of its own, anything else
    /// itself.
    ValidGeneratorInput _resolvedInput() const;

    Kind kind() const noexcept { return kind_; }
    bool isGenerator() const noexcept { return kind_ == Kind::generator; }
    /// The generator, or null when the input is not one.
    GeneratorBase* generator() const noexcept { return generator_.get(); }
    const std::shared_ptr<GeneratorBase>& generatorPointer() const noexcept { return generator_; }
    /// The value of a number or integer input.
    double numberValue() const noexcept { return number_; }

private:
    struct IntegerTag {};
    struct GeneratorTag {};
    ValidGeneratorInput(IntegerTag, int64_t value);
    ValidGeneratorInput(GeneratorTag, std::shared_ptr<GeneratorBase> generator);
    double floatValueSlow(const SynthGraph& graph) const;

    Kind kind_;
    double number_ = 0.0;
    int64_t integer_ = 0;
    /// Numbers: the shared constant block (never written). Closures: the buffer this input fills.
    std::shared_ptr<SampleBlock> block_;
    std::shared_ptr<const Closure::Body> body_;
    std::shared_ptr<const GeneratorInputProvider::Make> make_;
    std::shared_ptr<GeneratorBase> generator_;
};

// Input reading for kernels.

/// The value of a Double or Int input or of a ConstantGeneratorInput; nothing for anything else. The input
/// is examined as it is, not resolved.
std::optional<double> extractScalar(const ValidGeneratorInput& input);

/// p[index] when index < count, else 0.
inline double sampleOrZero(const double* p, int64_t index, int64_t count) noexcept {
    return index < count ? p[index] : 0.0;
}

/// A generator input's first channel, or a plain input's single value.
struct GeneratorOrScalar {
    /// Absent when the input is not read as a generator or its block has no channel.
    ChannelView samples;
    double scalar = 0.0;
};

/// isGenerator: the first channel of the input's block (scalar 0); otherwise the input's floatValue.
GeneratorOrScalar resolveGeneratorOrScalar(const ValidGeneratorInput& input, bool isGenerator,
                                           const SynthGraph& graph, int64_t count);
/// isGenerator: sample 0 of the block's first channel (0 without one); otherwise floatValue.
double firstGeneratorSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator,
                                   const SynthGraph& graph, int64_t count);
/// isGenerator: sample count - 1 of the block's first channel; floatValue when it has no channel, when
/// count <= 0, or when the input is not read as a generator.
double lastGeneratorSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                                  int64_t count);
/// isGenerator: the last sample the block's first channel holds for this call (never beyond its length);
/// floatValue when the input is not read as a generator, its block has no channel or count <= 0. Unlike
/// lastGeneratorSampleOrFloat, a block shorter than count gives its own last sample.
double lastHeldSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                             int64_t count);

/// Truncation toward zero that is defined for every double: NaN gives 0, values beyond the range of
/// int64_t give its nearest end.
int64_t truncatedToInt64(double value) noexcept;

} // namespace QuenmoorSynth
