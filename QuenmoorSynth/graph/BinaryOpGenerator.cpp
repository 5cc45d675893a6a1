#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"

#include "QuenmoorSynth/graph/AccumulatingGenerator.hpp"
#include "QuenmoorSynth/graph/InterleavedGenerator.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <typeinfo>

namespace QuenmoorSynth {

struct BinaryOpGenerator::Operands {
    ValidGeneratorInput lhs;
    ValidGeneratorInput rhs;

    // Resolves the left operand, then the right (providers can observe the order).
    static Operands resolve(const ValidGeneratorInput& lhs, const ValidGeneratorInput& rhs) {
        ValidGeneratorInput left = lhs._resolvedInput();
        ValidGeneratorInput right = rhs._resolvedInput();
        return {std::move(left), std::move(right)};
    }
};

namespace {

double standardAdd(double a, double b) {
    return a + b;
}
double standardSubtract(double a, double b) {
    return a - b;
}
double standardMultiply(double a, double b) {
    return a * b;
}
double standardDivide(double a, double b) {
    return a / b;
}

BinaryOpGenerator::Function standardFunction(BinaryOpKind kind) {
    switch (kind) {
    case BinaryOpKind::add:
        return standardAdd;
    case BinaryOpKind::subtract:
        return standardSubtract;
    case BinaryOpKind::multiply:
        return standardMultiply;
    case BinaryOpKind::divide:
        break;
    }
    return standardDivide;
}

bool isLiteral(const ValidGeneratorInput& input) {
    return !input.needsInterpolation() && !input.isGenerator();
}

int64_t channelsOf(const ValidGeneratorInput& input) {
    return input.isGenerator() ? input.generator()->outputChannelCount() : 1;
}

int64_t combinedChannels(int64_t left, int64_t right) {
    QM_PRECONDITION(left == 1 || right == 1 || left == right,
                    "binary operands must have equal channel counts, or one of them a single channel");
    return std::max(left, right);
}

// The standard kernels. Both operands blocks, or one of them a literal; out never aliases an operand.
void blockBlock(BinaryOpKind kind, double* __restrict out, const double* __restrict u,
                const double* __restrict v, int64_t count) {
    switch (kind) {
    case BinaryOpKind::add:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] + v[k];
        break;
    case BinaryOpKind::subtract:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] - v[k];
        break;
    case BinaryOpKind::multiply:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] * v[k];
        break;
    case BinaryOpKind::divide:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] / v[k];
        break;
    }
}

void blockLiteral(BinaryOpKind kind, double* __restrict out, const double* __restrict u, double b,
                  int64_t count) {
    switch (kind) {
    case BinaryOpKind::add:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] + b;
        break;
    case BinaryOpKind::subtract: {
        const double negated = -b;
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] + negated;
        break;
    }
    case BinaryOpKind::multiply:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] * b;
        break;
    case BinaryOpKind::divide:
        for (int64_t k = 0; k < count; ++k)
            out[k] = u[k] / b;
        break;
    }
}

void literalBlock(BinaryOpKind kind, double* __restrict out, double a, const double* __restrict v,
                  int64_t count) {
    switch (kind) {
    case BinaryOpKind::add:
        for (int64_t k = 0; k < count; ++k)
            out[k] = v[k] + a;
        break;
    case BinaryOpKind::subtract:
        for (int64_t k = 0; k < count; ++k)
            out[k] = v[k] * -1.0 + a;
        break;
    case BinaryOpKind::multiply:
        for (int64_t k = 0; k < count; ++k)
            out[k] = v[k] * a;
        break;
    case BinaryOpKind::divide:
        for (int64_t k = 0; k < count; ++k)
            out[k] = a / v[k];
        break;
    }
}

// The same operations with the left operand already in out: out = out op v, exactly as blockBlock and
// blockLiteral compute them.
void blockInPlace(BinaryOpKind kind, double* __restrict out, const double* __restrict v, int64_t count) {
    switch (kind) {
    case BinaryOpKind::add:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] + v[k];
        break;
    case BinaryOpKind::subtract:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] - v[k];
        break;
    case BinaryOpKind::multiply:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] * v[k];
        break;
    case BinaryOpKind::divide:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] / v[k];
        break;
    }
}

void literalInPlace(BinaryOpKind kind, double* __restrict out, double b, int64_t count) {
    switch (kind) {
    case BinaryOpKind::add:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] + b;
        break;
    case BinaryOpKind::subtract: {
        const double negated = -b;
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] + negated;
        break;
    }
    case BinaryOpKind::multiply:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] * b;
        break;
    case BinaryOpKind::divide:
        for (int64_t k = 0; k < count; ++k)
            out[k] = out[k] / b;
        break;
    }
}

/// The left operand when this operation can take its chain in place: a standard operation (not two
/// literals) with as many channels as the result. Whether anybody else holds it is decided per block.
BinaryOpGenerator* foldableOperand(const ValidGeneratorInput& lhs, bool lhsIsLiteral, int64_t channels,
                                   bool standard) {
    if (!standard || lhsIsLiteral || !lhs.isGenerator()) return nullptr;
    auto* operation = dynamic_cast<BinaryOpGenerator*>(lhs.generator());
    if (operation == nullptr || !operation->kind() ||
        (operation->lhsIsLiteral() && operation->rhsIsLiteral()) ||
        operation->outputChannelCount() != channels)
        return nullptr;
    return operation;
}

/// The right operand of a one-channel sum when it can add itself into a running sum.
AccumulatingGenerator* accumulatingOperand(const ValidGeneratorInput& rhs, std::optional<BinaryOpKind> kind,
                                           int64_t channels) {
    if (kind != BinaryOpKind::add || channels != 1 || !rhs.isGenerator() ||
        rhs.generator()->outputChannelCount() != 1)
        return nullptr;
    auto* accumulating = dynamic_cast<AccumulatingGenerator*>(rhs.generator());
    return accumulating != nullptr && accumulating->_accumulates() ? accumulating : nullptr;
}

} // namespace

BinaryOpGenerator::BinaryOpGenerator(ValidGeneratorInput lhs, ValidGeneratorInput rhs, Function op)
    : BinaryOpGenerator(Operands::resolve(lhs, rhs), std::move(op), std::nullopt) {}

BinaryOpGenerator::BinaryOpGenerator(ValidGeneratorInput lhs, ValidGeneratorInput rhs, BinaryOpKind kind)
    : BinaryOpGenerator(Operands::resolve(lhs, rhs), standardFunction(kind), kind) {}

BinaryOpGenerator::BinaryOpGenerator(Operands operands, Function op, std::optional<BinaryOpKind> kind)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    combinedChannels(channelsOf(operands.lhs), channelsOf(operands.rhs)))
    , lhs_(std::move(operands.lhs))
    , rhs_(std::move(operands.rhs))
    , op_(std::move(op))
    , kind_(kind)
    , lhsIsLiteral_(isLiteral(lhs_))
    , rhsIsLiteral_(isLiteral(rhs_))
    , lhsChannels_(channelsOf(lhs_))
    , rhsChannels_(channelsOf(rhs_))
    , foldableLhs_(foldableOperand(lhs_, lhsIsLiteral_, _result.channelCount(), kind.has_value()))
    , rhsInterleaved_(kind.has_value() && rhs_.isGenerator()
                          ? dynamic_cast<InterleavedGenerator*>(rhs_.generator())
                          : nullptr)
    , rhsInterleaveType_(rhsInterleaved_ != nullptr ? &typeid(*rhs_.generator()) : nullptr)
    , lhsInterleaved_(kind.has_value() && lhs_.isGenerator()
                          ? dynamic_cast<InterleavedGenerator*>(lhs_.generator())
                          : nullptr)
    , lhsInterleaveType_(lhsInterleaved_ != nullptr ? &typeid(*lhs_.generator()) : nullptr)
    , rhsAccumulating_(accumulatingOperand(rhs_, kind, _result.channelCount()))
    , rhsAccumulateType_(rhsAccumulating_ != nullptr ? &typeid(*rhs_.generator()) : nullptr)
    , leftOperation_(lhsIsLiteral_ ? nullptr : dynamic_cast<BinaryOpGenerator*>(lhs_.generator()))
    , chainDepth_(leftOperation_ != nullptr ? leftOperation_->chainDepth_ + 1 : 0)
    , waypointBelow_(leftOperation_ == nullptr ? nullptr
                     : leftOperation_->chainDepth_ > 0 && leftOperation_->chainDepth_ % chainStride == 0
                         ? leftOperation_
                         : leftOperation_->waypointBelow_) {
    QM_PRECONDITION(static_cast<bool>(op_), "a binary operation needs a function");
}

BinaryOpGenerator::~BinaryOpGenerator() {
    // Operations that only this one holds are detached and released one at a time, each emptied of its own
    // operations first, so that releasing a long chain never nests destructors more than two deep. The
    // detached ones wait in a list linked through releaseNext_, which allocates nothing.
    std::shared_ptr<BinaryOpGenerator> pending;
    const auto detach = [&pending](ValidGeneratorInput& operand) {
        if (!operand.isGenerator() || operand.generatorPointer().use_count() != 1) return;
        auto* operation = dynamic_cast<BinaryOpGenerator*>(operand.generator());
        if (operation == nullptr) return;
        const ValidGeneratorInput taken = std::move(operand);
        std::shared_ptr<BinaryOpGenerator> owned(taken.generatorPointer(), operation);
        owned->releaseNext_ = std::move(pending);
        pending = std::move(owned);
    };
    detach(lhs_);
    detach(rhs_);
    while (pending) {
        const std::shared_ptr<BinaryOpGenerator> operation = std::move(pending);
        pending = std::move(operation->releaseNext_);
        detach(operation->lhs_);
        detach(operation->rhs_);
    }
}

bool BinaryOpGenerator::computedFor(const SynthGraph& graph, int64_t count) const noexcept {
    return _segmentSerial == graph.timing->segmentSerial() && _cachedResult.channelCount > 0 &&
           _cachedResult.length >= count;
}

void BinaryOpGenerator::computeDeepLinksFirst(const SynthGraph& graph, int64_t count) {
    // Down the chain's waypoints to the deepest uncomputed one, linking each to the one above it; the links
    // between them are not visited.
    BinaryOpGenerator* deepest = nullptr;
    for (BinaryOpGenerator* waypoint = waypointBelow_;
         waypoint != nullptr && !waypoint->computedFor(graph, count); waypoint = waypoint->waypointBelow_) {
        waypoint->chainAbove_ = deepest;
        deepest = waypoint;
    }
    // Up again: each computes through its own block, finding the one below already computed.
    for (BinaryOpGenerator* waypoint = deepest; waypoint != nullptr; waypoint = waypoint->chainAbove_)
        waypoint->calculatedSamples(graph, count);
}

/// Right operands of consecutive links of a chain that wait to be computed together (InterleavedGenerator),
/// the topmost link's first.
class BinaryOpGenerator::InterleaveGroup {
public:
    bool accepts(const std::type_info& type) const noexcept {
        return count_ < InterleavedGenerator::maxMembers && (count_ == 0 || *type_ == type);
    }
    void add(GeneratorBase* member, InterleavedGenerator* computer, const std::type_info& type) noexcept {
        type_ = &type;
        computer_ = computer;
        members_[count_++] = member;
    }
    /// Computes the members together, the lowest link's first (the order of their pulls), and empties the
    /// group. A single member is left to its pull.
    void compute(const SynthGraph& graph, int64_t count) {
        const int64_t n = count_;
        count_ = 0;
        if (n < 2 || count < 1) return;
        GeneratorBase* inOrder[InterleavedGenerator::maxMembers];
        for (int64_t i = 0; i < n; ++i)
            inOrder[i] = members_[n - 1 - i];
        computer_->_computeInterleaved(graph, count, inOrder, n);
    }

private:
    GeneratorBase* members_[InterleavedGenerator::maxMembers] = {};
    int64_t count_ = 0;
    const std::type_info* type_ = nullptr;
    /// Any member: every member computes the group alike.
    InterleavedGenerator* computer_ = nullptr;
};

/// Right operands of consecutive links of a chain that add themselves into the chain's block
/// (AccumulatingGenerator), the topmost link's first; the lowest link adds them once its left operand is in
/// the block.
class BinaryOpGenerator::AccumulateGroup {
public:
    bool accepts(const std::type_info& type) const noexcept {
        return count_ < AccumulatingGenerator::maxMembers && (count_ == 0 || *type_ == type);
    }
    void add(GeneratorBase* member, AccumulatingGenerator* accumulator, const std::type_info& type) noexcept {
        type_ = &type;
        accumulator_ = accumulator;
        members_[count_++] = member;
    }
    /// Adds the members into sum, the lowest link's first (the chain's order), leaves each computed for this
    /// segment without a block, and empties the group.
    void addInto(const SynthGraph& graph, int64_t count, double* sum) {
        const int64_t n = count_;
        count_ = 0;
        if (n == 0) return;
        GeneratorBase* inOrder[AccumulatingGenerator::maxMembers];
        const uint64_t serial = graph.timing->segmentSerial();
        for (int64_t i = 0; i < n; ++i) {
            GeneratorBase* member = members_[n - 1 - i];
            // A pull later in this segment finds no block and computes, as a longer pull would.
            member->_segmentSerial = serial;
            member->_cachedResult = BlockView{};
            inOrder[i] = member;
        }
        accumulator_->_accumulateInto(graph, count, inOrder, n, sum);
    }

private:
    GeneratorBase* members_[AccumulatingGenerator::maxMembers] = {};
    int64_t count_ = 0;
    const std::type_info* type_ = nullptr;
    AccumulatingGenerator* accumulator_ = nullptr;
};

BlockView BinaryOpGenerator::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (leftOperation_ != nullptr) computeDeepLinksFirst(graph, count);
    InterleaveGroup none;
    AccumulateGroup noneToAdd;
    computeInto(graph, count, _result, none, noneToAdd);
    return _result.view();
}

BinaryOpGenerator* BinaryOpGenerator::foldedLhs(const SynthGraph& graph, int64_t count) const noexcept {
    // Only this generator holds the left operand, so nobody else reads its block: it need not have one. One
    // that computeDeepLinksFirst has already computed is read from its block.
    if (foldableLhs_ == nullptr || lhs_.generatorPointer().use_count() != 1) return nullptr;
    if (foldableLhs_->computedFor(graph, count)) return nullptr;
    return foldableLhs_;
}

void BinaryOpGenerator::computeInto(const SynthGraph& graph, int64_t count, SampleBlock& target,
                                    InterleaveGroup& waiting, AccumulateGroup& adding) {
    if (lhsIsLiteral_ && rhsIsLiteral_) {
        const double a = lhs_.floatValue(graph);
        const double b = rhs_.floatValue(graph);
        std::fill_n(target.channel(0), count, op_(a, b));
        waiting.compute(graph, count);
        return;
    }

    // A chain of operations on the left (a long sum) is evaluated link by link into one block, each link
    // reading the operands of its own in the order, and adding in the order, that pulling it would.
    BinaryOpGenerator* const folded = foldedLhs(graph, count);
    // A right operand that only this link holds has no reader for a block of its own: it adds itself into
    // the chain's block, with those of the links above that wait in `adding` when it can join them. A link
    // that does not join passes an empty group down, so that nothing below adds before its own operand.
    AccumulateGroup freshToAdd;
    AccumulateGroup* toAdd = nullptr;
    if (folded != nullptr && rhsAccumulateType_ != nullptr && rhs_.generatorPointer().use_count() == 1) {
        toAdd = adding.accepts(*rhsAccumulateType_) ? &adding : &freshToAdd;
        toAdd->add(rhs_.generator(), rhsAccumulating_, *rhsAccumulateType_);
    }
    // The right operands of the links above that wait for this one, joined by this link's own when they
    // can be computed together; the lowest link of a group computes it right before its right operand's
    // pull, which then finds the block in the cache.
    InterleaveGroup fresh;
    InterleaveGroup* below = &fresh;
    if (toAdd == nullptr && rhsInterleaveType_ != nullptr) {
        if (waiting.accepts(*rhsInterleaveType_)) {
            waiting.add(rhs_.generator(), rhsInterleaved_, *rhsInterleaveType_);
            below = &waiting;
        } else {
            fresh.add(rhs_.generator(), rhsInterleaved_, *rhsInterleaveType_);
        }
    }
    BlockView left;
    BlockView right;
    double a = 0.0;
    double b = 0.0;
    if (toAdd != nullptr) {
        folded->computeInto(graph, count, target, *below, *toAdd);
        // The left operand is in the block (and, when a link below joined the group, this link's own right
        // operand with it).
        toAdd->addInto(graph, count, target.channel(0));
        if (below != &waiting) waiting.compute(graph, count);
        return;
    }
    if (folded != nullptr) {
        folded->computeInto(graph, count, target, *below, freshToAdd); // an empty group
    } else {
        // The chain's first term is pulled right before the right operands that wait in `below`: it joins
        // them at the head of their order when it can.
        if (lhsInterleaveType_ != nullptr && below->accepts(*lhsInterleaveType_)) {
            below->add(lhs_.generator(), lhsInterleaved_, *lhsInterleaveType_);
            below->compute(graph, count);
            left = lhs_.calculatedSamples(graph, count);
        } else {
            if (!lhsIsLiteral_) left = lhs_.calculatedSamples(graph, count);
            below->compute(graph, count);
        }
    }
    if (rhsIsLiteral_)
        b = rhs_.floatValue(graph);
    else
        right = rhs_.calculatedSamples(graph, count);
    if (lhsIsLiteral_) a = lhs_.floatValue(graph);
    QM_PRECONDITION((lhsIsLiteral_ || !left.hasChannel() || left.length >= count) &&
                        (rhsIsLiteral_ || !right.hasChannel() || right.length >= count),
                    "a binary operand delivered fewer samples than asked");

    const int64_t channels = target.channelCount();
    for (int64_t ch = 0; ch < channels; ++ch) {
        double* out = target.channel(ch);
        const int64_t leftIndex = lhsChannels_ == 1 ? 0 : ch;
        const int64_t rightIndex = rhsChannels_ == 1 ? 0 : ch;
        // An operand that delivers fewer channels than it announced leaves those output channels silent.
        if ((folded == nullptr && !lhsIsLiteral_ && leftIndex >= left.channelCount) ||
            (!rhsIsLiteral_ && rightIndex >= right.channelCount)) {
            std::fill_n(out, count, 0.0);
            continue;
        }
        const double* v = rhsIsLiteral_ ? nullptr : right.channel(rightIndex);
        if (folded != nullptr) {
            // The left operand's channel ch is already in out.
            if (rhsIsLiteral_)
                literalInPlace(*kind_, out, b, count);
            else
                blockInPlace(*kind_, out, v, count);
            continue;
        }
        const double* u = lhsIsLiteral_ ? nullptr : left.channel(leftIndex);
        if (!kind_) {
            const Function& op = op_;
            for (int64_t k = 0; k < count; ++k)
                out[k] = op(u ? u[k] : a, v ? v[k] : b);
        } else if (lhsIsLiteral_) {
            literalBlock(*kind_, out, a, v, count);
        } else if (rhsIsLiteral_) {
            blockLiteral(*kind_, out, u, b, count);
        } else {
            blockBlock(*kind_, out, u, v, count);
        }
    }
    // The links above wait for nothing else: their right operands are pulled next.
    if (below != &waiting) waiting.compute(graph, count);
}

namespace detail {
std::shared_ptr<BinaryOpGenerator> makeBinaryOp(ValidGeneratorInput lhs, ValidGeneratorInput rhs,
                                                BinaryOpKind kind) {
    return make<BinaryOpGenerator>(std::move(lhs), std::move(rhs), kind);
}
} // namespace detail

} // namespace QuenmoorSynth
