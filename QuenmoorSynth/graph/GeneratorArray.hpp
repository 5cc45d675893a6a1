#pragma once

// Several generators acting as one multichannel generator: member i becomes output channel i (its first
// channel only). Arrays come from multichannel expansion (`expand`), from reading consecutive buses and from
// user code. Arithmetic on an array works member by member and yields a new array; the operand array's own
// multiply-add is not part of the result.
//
// Cost: each member computes once per segment through its own cache and is copied into the preallocated
// result with one block copy; the multiply-add is skipped when it is the identity (always, for arrays made
// by expand and by the operators).

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <memory>
#include <type_traits>
#include <vector>

namespace QuenmoorSynth {

class GeneratorArray final : public GeneratorBase {
public:
    using Members = std::vector<std::shared_ptr<GeneratorBase>>;

    /// An empty array is allowed: it has no channel.
    /// Throws MulAddError when mul or add is a generator of neither one channel nor one per member.
    GeneratorArray(Members generators, ValidGeneratorInput mul, ValidGeneratorInput add);

    const Members& generators() const noexcept { return generators_; }
    const MulAddSpec& _mulAdd() const noexcept { return mulAdd_; }

    /// The first member's rate; audio without members.
    ProcessingRate rate() const override;
    int64_t outputChannelCount() const override { return _result.channelCount(); }
    /// The first member's value (the array's multiply-add is not applied); 0 without members.
    double floatValue(const SynthGraph& graph) override;

    /// An audio-rate view of channel k, after the array's multiply-add. Owner thread only.
    std::shared_ptr<ChannelSelect::Audio> operator[](int64_t k);

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const Members generators_;
    const MulAddSpec mulAdd_;
};

/// One generator per input, built by `factory` in input order, gathered into an array with the identity
/// stage.
template <class Factory>
std::shared_ptr<GeneratorArray> expand(const std::vector<ValidGeneratorInput>& inputs, Factory&& factory) {
    GeneratorArray::Members members;
    members.reserve(inputs.size());
    for (const auto& input : inputs)
        members.push_back(factory(input));
    return make<GeneratorArray>(std::move(members), 1.0, 0.0);
}

namespace detail {
std::shared_ptr<GeneratorArray> arrayWithInput(const std::shared_ptr<GeneratorArray>& array,
                                               const ValidGeneratorInput& input, BinaryOpKind kind);
std::shared_ptr<GeneratorArray> inputWithArray(const ValidGeneratorInput& input,
                                               const std::shared_ptr<GeneratorArray>& array,
                                               BinaryOpKind kind);
std::shared_ptr<GeneratorArray> arrayWithArray(const std::shared_ptr<GeneratorArray>& lhs,
                                               const std::shared_ptr<GeneratorArray>& rhs, BinaryOpKind kind);

template <class T>
concept ArrayOperand = isGeneratorArrayPointer<T> || std::convertible_to<const T&, ValidGeneratorInput>;

/// At least one side is an array. A single input must have one output channel; two arrays must have the
/// same number of members (both stop the program otherwise).
template <class L, class R>
requires(ArrayOperand<L>&& ArrayOperand<R> && (isGeneratorArrayPointer<L> || isGeneratorArrayPointer<R>))
    std::shared_ptr<GeneratorArray> combineArrays(const L& lhs, const R& rhs, BinaryOpKind kind) {
    if constexpr (isGeneratorArrayPointer<L> && isGeneratorArrayPointer<R>)
        return arrayWithArray(lhs, rhs, kind);
    else if constexpr (isGeneratorArrayPointer<L>)
        return arrayWithInput(lhs, ValidGeneratorInput(rhs), kind);
    else
        return inputWithArray(ValidGeneratorInput(lhs), rhs, kind);
}

template <class L, class R>
concept ArrayArithmetic = ArrayOperand<L> && ArrayOperand<R> &&
    (isGeneratorArrayPointer<L> || isGeneratorArrayPointer<R>);
} // namespace detail

template <class L, class R>
requires detail::ArrayArithmetic<L, R> std::shared_ptr<GeneratorArray>
operator+(const L& lhs, const R& rhs) {
    return detail::combineArrays(lhs, rhs, BinaryOpKind::add);
}
template <class L, class R>
requires detail::ArrayArithmetic<L, R> std::shared_ptr<GeneratorArray>
operator-(const L& lhs, const R& rhs) {
    return detail::combineArrays(lhs, rhs, BinaryOpKind::subtract);
}
template <class L, class R>
requires detail::ArrayArithmetic<L, R> std::shared_ptr<GeneratorArray>
operator*(const L& lhs, const R& rhs) {
    return detail::combineArrays(lhs, rhs, BinaryOpKind::multiply);
}
template <class L, class R>
requires detail::ArrayArithmetic<L, R> std::shared_ptr<GeneratorArray>
operator/(const L& lhs, const R& rhs) {
    return detail::combineArrays(lhs, rhs, BinaryOpKind::divide);
}

} // namespace QuenmoorSynth
