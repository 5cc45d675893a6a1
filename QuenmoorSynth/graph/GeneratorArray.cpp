/*
 * Renders a list of generators as one block with a channel per member, and builds the arrays that
 * array arithmetic yields. Rendering pulls each member's block for the segment, copies its first
 * channel into this array's own result and then runs the multiply-add over that whole result. The
 * combining functions at the end compute no samples: they wrap members in binary operators and
 * gather those into a new array, so the arithmetic happens when that array is rendered.
 */
#include "QuenmoorSynth/graph/GeneratorArray.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cstring>

namespace QuenmoorSynth {

GeneratorArray::GeneratorArray(Members generators, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::generator, static_cast<int64_t>(generators.size()))
    , generators_(std::move(generators))
    , mulAdd_(std::move(mul), std::move(add)) {
    // Checked once here because rate, floatValue and rendering dereference the members without a
    // test of their own.
    for (const auto& member : generators_)
        QM_PRECONDITION(member != nullptr, "a generator array member must not be null");
    mulAdd_.checkChannelCount(static_cast<int64_t>(generators_.size()));
}

ProcessingRate GeneratorArray::rate() const {
    return generators_.empty() ? ProcessingRate::audio : generators_.front()->rate();
}

double GeneratorArray::floatValue(const SynthGraph& graph) {
    return generators_.empty() ? 0.0 : generators_.front()->floatValue(graph);
}

std::shared_ptr<ChannelSelect::Audio> GeneratorArray::operator[](int64_t k) {
    return make<ChannelSelect::Audio>(std::static_pointer_cast<GeneratorArray>(shared_from_this()), k);
}

BlockView GeneratorArray::_computeSamples(const SynthGraph& graph, int64_t count) {
    // Without members there is no channel to fill, so this returns before the count is checked and
    // before the multiply-add could run.
    if (_result.channelCount() == 0) return _result.view();
    _checkCount(count);
    const int64_t members = static_cast<int64_t>(generators_.size());
    for (int64_t i = 0; i < members; ++i) {
        const BlockView block = generators_[static_cast<size_t>(i)]->calculatedSamples(graph, count);
        double* out = _result.channel(i);
        if (block.hasChannel()) {
            QM_PRECONDITION(block.length >= count,
                            "a generator array member delivered fewer samples than asked");
            // Copying, rather than handing out the member's block, lets the multiply-add below
            // change the samples without touching what the member's other readers see.
            std::memcpy(out, block.channel(0), static_cast<size_t>(count) * sizeof(double));
        } else {
            // The result buffer is reused from call to call, so a member without a channel must
            // have silence written or its channel would repeat old samples.
            std::fill_n(out, count, 0.0);
        }
    }
    if (!mulAdd_.isIdentity) mulAdd_.apply(_result, graph, count);
    return _result.view();
}

namespace detail {

namespace {
void checkSingleChannel(const ValidGeneratorInput& input) {
    QM_PRECONDITION(!input.isGenerator() || input.generator()->outputChannelCount() == 1,
                    "a generator combined with an array must have exactly one output channel");
}
} // namespace

std::shared_ptr<GeneratorArray> arrayWithInput(const std::shared_ptr<GeneratorArray>& array,
                                               const ValidGeneratorInput& input, BinaryOpKind kind) {
    checkSingleChannel(input);
    GeneratorArray::Members members;
    members.reserve(array->generators().size());
    // Every new member reads the same input: three members times one generator give three
    // operators that share that generator.
    for (const auto& member : array->generators())
        members.push_back(makeBinaryOp(member, input, kind));
    return make<GeneratorArray>(std::move(members), 1.0, 0.0);
}

std::shared_ptr<GeneratorArray> inputWithArray(const ValidGeneratorInput& input,
                                               const std::shared_ptr<GeneratorArray>& array,
                                               BinaryOpKind kind) {
    checkSingleChannel(input);
    GeneratorArray::Members members;
    members.reserve(array->generators().size());
    // The input stays on the left, which matters for subtract and divide: 1 - [a, b] becomes [1 -
    // a, 1 - b].
    for (const auto& member : array->generators())
        members.push_back(makeBinaryOp(input, member, kind));
    return make<GeneratorArray>(std::move(members), 1.0, 0.0);
}

std::shared_ptr<GeneratorArray> arrayWithArray(const std::shared_ptr<GeneratorArray>& lhs,
                                               const std::shared_ptr<GeneratorArray>& rhs,
                                               BinaryOpKind kind) {
    // The loop below is bounded by the left size only, so a shorter right array would be read past
    // its end.
    QM_PRECONDITION(lhs->generators().size() == rhs->generators().size(),
                    "arrays combined member by member must have the same number of members");
    GeneratorArray::Members members;
    members.reserve(lhs->generators().size());
    for (size_t i = 0; i < lhs->generators().size(); ++i)
        members.push_back(makeBinaryOp(lhs->generators()[i], rhs->generators()[i], kind));
    return make<GeneratorArray>(std::move(members), 1.0, 0.0);
}

} // namespace detail

} // namespace QuenmoorSynth
