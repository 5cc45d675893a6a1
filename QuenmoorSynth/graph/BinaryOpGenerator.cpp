#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>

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
    , rhsChannels_(channelsOf(rhs_)) {
    QM_PRECONDITION(static_cast<bool>(op_), "a binary operation needs a function");
}

BlockView BinaryOpGenerator::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    if (lhsIsLiteral_ && rhsIsLiteral_) {
        const double a = lhs_.floatValue(graph);
        const double b = rhs_.floatValue(graph);
        std::fill_n(_result.channel(0), count, op_(a, b));
        return _result.view();
    }

    BlockView left;
    BlockView right;
    double a = 0.0;
    double b = 0.0;
    if (!lhsIsLiteral_) left = lhs_.calculatedSamples(graph, count);
    if (rhsIsLiteral_)
        b = rhs_.floatValue(graph);
    else
        right = rhs_.calculatedSamples(graph, count);
    if (lhsIsLiteral_) a = lhs_.floatValue(graph);
    QM_PRECONDITION((lhsIsLiteral_ || !left.hasChannel() || left.length >= count) &&
                        (rhsIsLiteral_ || !right.hasChannel() || right.length >= count),
                    "a binary operand delivered fewer samples than asked");

    const int64_t channels = _result.channelCount();
    for (int64_t ch = 0; ch < channels; ++ch) {
        double* out = _result.channel(ch);
        const int64_t leftIndex = lhsChannels_ == 1 ? 0 : ch;
        const int64_t rightIndex = rhsChannels_ == 1 ? 0 : ch;
        // An operand that delivers fewer channels than it announced leaves those output channels silent.
        if ((!lhsIsLiteral_ && leftIndex >= left.channelCount) ||
            (!rhsIsLiteral_ && rightIndex >= right.channelCount)) {
            std::fill_n(out, count, 0.0);
            continue;
        }
        const double* u = lhsIsLiteral_ ? nullptr : left.channel(leftIndex);
        const double* v = rhsIsLiteral_ ? nullptr : right.channel(rightIndex);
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
    return _result.view();
}

namespace detail {
std::shared_ptr<BinaryOpGenerator> makeBinaryOp(ValidGeneratorInput lhs, ValidGeneratorInput rhs,
                                                BinaryOpKind kind) {
    return make<BinaryOpGenerator>(std::move(lhs), std::move(rhs), kind);
}
} // namespace detail

} // namespace QuenmoorSynth
