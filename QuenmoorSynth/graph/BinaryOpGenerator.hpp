#pragma once

// Graph arithmetic: `a + b`, `a - b`, `a * b` and `a / b` on generators and inputs build a
// BinaryOpGenerator, an audio-rate generator combining its operands sample by sample.
//
// Operands: a number (or a provider of one) is a literal, read once per block with floatValue and never
// expanded into a block; generators and closures are read through their blocks. A one-channel operand is
// applied to every channel of the other (no copy); otherwise the channel counts must match. Operand reads
// are ordered: the left block (when the left is not a literal), then the right value or block, then the
// left value (when it is a literal). The four standard operations are one pass per output channel; a
// custom function runs per sample. Division follows IEEE 754 with no guard.
//
// Long chains. A chain such as `a + b + c + ...` is a left-deep tree of operations, as tall as it is long,
// and computing an operation computes its left operand first. So that a chain of any length computes within
// a small, fixed depth of stack, the operations at every chainStride-th depth from the chain's bottom are its
// waypoints: an operation first computes the uncomputed waypoints down its chain of left operands, the
// deepest first, each through its own block; each then goes at most chainStride operations deep. Each
// operation knows the waypoint below it, so the links between are not visited twice. Operands are read in
// the same order. Releasing an operation likewise releases the operations that only it holds one at a time
// rather than recursively.
//
// Inside a chain computed into one block, a one-channel sum's right operands that nobody else holds and that
// can add into a running sum (AccumulatingGenerator) do so, several consecutive ones together, instead of
// computing blocks of their own; right operands of one class that compute together (InterleavedGenerator)
// are computed together. Either way the result is the link-by-link result, bit for bit.

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>

namespace QuenmoorSynth {

class AccumulatingGenerator;
class GeneratorArray;
class InterleavedGenerator;

enum class BinaryOpKind : uint8_t { add, subtract, multiply, divide };

class BinaryOpGenerator final : public GeneratorBase {
public:
    using Function = std::function<double(double, double)>;

    /// A custom function, applied as op(left sample, right sample).
    BinaryOpGenerator(ValidGeneratorInput lhs, ValidGeneratorInput rhs, Function op);
    /// One of the standard operations. Operands whose channel counts are both other than 1 and differ stop
    /// the program.
    BinaryOpGenerator(ValidGeneratorInput lhs, ValidGeneratorInput rhs, BinaryOpKind kind);
    ~BinaryOpGenerator() override;

    /// The longest stretch of a chain computed in one descent (see above). A descent takes about 430 bytes
    /// of stack per operation: at 32 that is about 14 KB, which the audio thread's stack has long used, where
    /// 256 operations reached 110 KB it had never touched and page-faulted in the block that added the
    /// graph. A waypoint costs one more pass over its block, one in 32 links.
    static constexpr int64_t chainStride = 32;

    int64_t outputChannelCount() const override { return _result.channelCount(); }

    const ValidGeneratorInput& lhs() const noexcept { return lhs_; }
    const ValidGeneratorInput& rhs() const noexcept { return rhs_; }
    const Function& op() const noexcept { return op_; }
    /// Absent for a custom function.
    std::optional<BinaryOpKind> kind() const noexcept { return kind_; }
    bool lhsIsLiteral() const noexcept { return lhsIsLiteral_; }
    bool rhsIsLiteral() const noexcept { return rhsIsLiteral_; }
    int64_t lhsChannels() const noexcept { return lhsChannels_; }
    int64_t rhsChannels() const noexcept { return rhsChannels_; }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    struct Operands;
    BinaryOpGenerator(Operands operands, Function op, std::optional<BinaryOpKind> kind);

    class InterleaveGroup;
    class AccumulateGroup;
    /// Writes this segment's result into `target` (this generator's channel count, at least count samples),
    /// computes the right operands of the links above that `waiting` holds before its own is pulled, and adds
    /// those that `adding` holds into target once its own left operand is there.
    void computeInto(const SynthGraph& graph, int64_t count, SampleBlock& target, InterleaveGroup& waiting,
                     AccumulateGroup& adding);
    /// The left operand when it is computed straight into this generator's block rather than through its
    /// own cache: a standard operation with this one's channel count that nothing else holds.
    BinaryOpGenerator* foldedLhs(const SynthGraph& graph, int64_t count) const noexcept;
    /// Whether this segment's block for `count` samples is already computed.
    bool computedFor(const SynthGraph& graph, int64_t count) const noexcept;
    /// Computes the uncomputed waypoints down the chain of left operands, deepest first.
    void computeDeepLinksFirst(const SynthGraph& graph, int64_t count);

    // Fixed after construction; only the destructor detaches them.
    ValidGeneratorInput lhs_;
    ValidGeneratorInput rhs_;
    const Function op_;
    const std::optional<BinaryOpKind> kind_;
    const bool lhsIsLiteral_;
    const bool rhsIsLiteral_;
    const int64_t lhsChannels_;
    const int64_t rhsChannels_;
    BinaryOpGenerator* const foldableLhs_;
    /// The right operand and its class when it can be computed together with its neighbours' in a chain.
    InterleavedGenerator* const rhsInterleaved_;
    const std::type_info* const rhsInterleaveType_;
    /// The same for the left operand, which the lowest link of a chain computes with the right operands
    /// above it (the chain's first term would otherwise be computed alone).
    InterleavedGenerator* const lhsInterleaved_;
    const std::type_info* const lhsInterleaveType_;
    /// The right operand and its class when this is a one-channel sum whose right operand can add itself
    /// into the chain's block.
    AccumulatingGenerator* const rhsAccumulating_;
    const std::type_info* const rhsAccumulateType_;
    /// The left operand when it is an operation read as a block (owned through lhs_), else null.
    BinaryOpGenerator* const leftOperation_;
    /// Left operations below this one (0 at the bottom of a chain); a positive depth that chainStride
    /// divides makes a waypoint.
    const int64_t chainDepth_;
    /// The nearest waypoint down the chain of left operations, or null.
    BinaryOpGenerator* const waypointBelow_;
    /// The waypoint above this one while computeDeepLinksFirst walks a chain.
    BinaryOpGenerator* chainAbove_ = nullptr;
    /// The next operation to release while the destructor releases a chain.
    std::shared_ptr<BinaryOpGenerator> releaseNext_;
};

namespace detail {
template <class T>
inline constexpr bool isGeneratorArrayPointer =
    std::is_same_v<std::remove_cvref_t<T>, std::shared_ptr<GeneratorArray>>;

/// What the arithmetic operators accept on either side: anything that converts to an input, except a
/// generator array (whose operators work member by member).
template <class T>
concept ArithmeticOperand = std::convertible_to<const T&, ValidGeneratorInput> && !isGeneratorArrayPointer<T>;

/// A side that is a plain number to the language: an arithmetic type, an enumerator, or anything else that
/// converts to double by itself. Two such sides are ordinary arithmetic and build nothing, so that
/// `fifth + 12` on an enumerator stays an int, as in any program.
template <class T>
concept PlainNumber = std::convertible_to<const T&, double>;

/// At least one side is a signal (a generator, an input, a closure or a provider).
template <class L, class R>
concept GraphArithmetic = ArithmeticOperand<L> && ArithmeticOperand<R> && !(PlainNumber<L> && PlainNumber<R>);

std::shared_ptr<BinaryOpGenerator> makeBinaryOp(ValidGeneratorInput lhs, ValidGeneratorInput rhs,
                                                BinaryOpKind kind);
} // namespace detail

template <class L, class R>
requires detail::GraphArithmetic<L, R> std::shared_ptr<BinaryOpGenerator>
operator+(const L& lhs, const R& rhs) {
    return detail::makeBinaryOp(lhs, rhs, BinaryOpKind::add);
}
template <class L, class R>
requires detail::GraphArithmetic<L, R> std::shared_ptr<BinaryOpGenerator>
operator-(const L& lhs, const R& rhs) {
    return detail::makeBinaryOp(lhs, rhs, BinaryOpKind::subtract);
}
template <class L, class R>
requires detail::GraphArithmetic<L, R> std::shared_ptr<BinaryOpGenerator>
operator*(const L& lhs, const R& rhs) {
    return detail::makeBinaryOp(lhs, rhs, BinaryOpKind::multiply);
}
template <class L, class R>
requires detail::GraphArithmetic<L, R> std::shared_ptr<BinaryOpGenerator>
operator/(const L& lhs, const R& rhs) {
    return detail::makeBinaryOp(lhs, rhs, BinaryOpKind::divide);
}

} // namespace QuenmoorSynth
