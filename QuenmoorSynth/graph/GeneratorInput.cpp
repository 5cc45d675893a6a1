/*
 * Reads generator inputs of every kind through one value type, whose kind, fixed at construction,
 * picks the branch in each switch. Numbers read a prefilled shared block, closures run their body
 * into a buffer, and generators have the request forwarded to them. A provider holds only its make
 * function, so it has to be resolved first; reading it earlier ends in unresolvedProvider. The
 * free functions near the end build on these reads for kernels that take either a signal or a
 * single value.
 */
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace QuenmoorSynth {

namespace {

// Number inputs read through a shared block of 512 copies of their value: one block per distinct value
// alive, so the mul 1 and add 0 of every generator share two blocks. Blocks are never written after they
// are filled. Entries of values nobody holds any more are swept out as the table grows.
class ConstantBlocks {
public:
    // Looks the value up by its bit pattern, so 0.0 and -0.0 get separate blocks, and a NaN finds
    // its entry again, which comparing doubles would not allow.
    std::shared_ptr<SampleBlock> blockFor(double value) {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        std::lock_guard guard(lock_);
        auto& slot = blocks_[bits];
        // Locking the weak pointer tests and takes ownership in one step, so a block being
        // released on another thread is either kept alive or seen as gone.
        if (auto block = slot.lock()) return block;
        auto block = std::make_shared<SampleBlock>(1);
        block->fill(value, block->capacity());
        slot = block;
        if (blocks_.size() >= sweepAt_) {
            // The local pointer still owns the new block, so its entry is not expired and survives
            // this sweep.
            std::erase_if(blocks_, [](const auto& entry) { return entry.second.expired(); });
            // Doubling the surviving size keeps sweeps rare: 200 survivors put the next one at 400
            // entries, while 50 survivors fall back to the minimum of 256.
            sweepAt_ = std::max<std::size_t>(minimumSweep, 2 * blocks_.size());
        }
        return block;
    }

private:
    static constexpr std::size_t minimumSweep = 256;
    std::mutex lock_;
    // Weak pointers, so the table itself does not keep a block alive; the inputs that use it do.
    std::unordered_map<uint64_t, std::weak_ptr<SampleBlock>> blocks_;
    std::size_t sweepAt_ = minimumSweep;
};

ConstantBlocks& constantBlocks() {
    // Never destroyed: inputs held by static objects may still be made or released during exit.
    static auto* blocks = new ConstantBlocks();
    return *blocks;
}

// The upper bound keeps views and the closure loop inside a block of default capacity.
void checkRequestCount(int64_t count) {
    QM_PRECONDITION(count >= 0 && count <= SampleBlock::defaultCapacity,
                    "an input was asked for a negative count or more samples than a result block holds");
}

[[noreturn]] void unresolvedProvider() {
    QM_PRECONDITION(false, "a GeneratorInputProvider must be resolved before it is read");
    __builtin_unreachable();
}

} // namespace

Closure::Closure(Body body)
    : body_(std::make_shared<const Body>(std::move(body))) {
    // Tests the stored body, since the parameter has already been moved from.
    QM_PRECONDITION(static_cast<bool>(*body_), "a Closure needs a body");
}

GeneratorInputProvider::GeneratorInputProvider(Make make)
    : make_(std::make_shared<const Make>(std::move(make))) {
    QM_PRECONDITION(static_cast<bool>(*make_), "a GeneratorInputProvider needs a make function");
}

GeneratorInputProvider::GeneratorInputProvider(double value)
    : make_(std::make_shared<const Make>([value] { return ValidGeneratorInput(value); })) {}

ValidGeneratorInput GeneratorInputProvider::_resolvedInput() const {
    return (*make_)();
}

ValidGeneratorInput::ValidGeneratorInput(double value)
    : kind_(Kind::number)
    , number_(value)
    , block_(constantBlocks().blockFor(value)) {}

// Keeps the integer beside its double because doubles round above 2^53: 9007199254740993 is stored
// as 9007199254740992.0 in number_ and in the block, but stays exact in integer_.
ValidGeneratorInput::ValidGeneratorInput(IntegerTag, int64_t value)
    : kind_(Kind::integer)
    , number_(static_cast<double>(value))
    , integer_(value)
    , block_(constantBlocks().blockFor(static_cast<double>(value))) {}

ValidGeneratorInput::ValidGeneratorInput(Closure closure)
    : kind_(Kind::closure)
    , block_(std::make_shared<SampleBlock>(1))
    , body_(std::move(closure.body_)) {}

// No block is made, so block_ stays null and reads of this kind must be refused.
ValidGeneratorInput::ValidGeneratorInput(GeneratorInputProvider provider)
    : kind_(Kind::provider)
    , make_(std::move(provider.make_)) {}

ValidGeneratorInput::ValidGeneratorInput(GeneratorTag, std::shared_ptr<GeneratorBase> generator)
    : kind_(Kind::generator)
    , generator_(std::move(generator)) {
    QM_PRECONDITION(generator_ != nullptr, "a generator input needs a generator");
}

BlockView ValidGeneratorInput::calculatedSamples(const SynthGraph& graph, int64_t count) const {
    switch (kind_) {
    case Kind::generator:
        return generator_->calculatedSamples(graph, count);
    case Kind::number:
    case Kind::integer:
        checkRequestCount(count);
        return block_->view(count);
    case Kind::closure: {
        checkRequestCount(count);
        // Each call overwrites the same buffer, so samples from an earlier view of this input are
        // replaced, and a body with captured state moves on by count samples.
        double* out = block_->channel(0);
        const Closure::Body& body = *body_;
        for (int64_t i = 0; i < count; ++i)
            out[i] = body(graph, i);
        return block_->view(count);
    }
    case Kind::provider:
        break;
    }
    unresolvedProvider();
}

double ValidGeneratorInput::floatValueSlow(const SynthGraph& graph) const {
    switch (kind_) {
    case Kind::generator:
        return generator_->floatValue(graph);
    case Kind::closure:
        // This runs the body once more, so a closure that keeps state advances here too.
        return (*body_)(graph, 0);
    case Kind::number:
    case Kind::integer:
        return number_;
    case Kind::provider:
        break;
    }
    unresolvedProvider();
}

int64_t ValidGeneratorInput::intValue(const SynthGraph& graph) const {
    switch (kind_) {
    case Kind::integer:
        // Returned without passing through double, so large integers keep their low digits.
        return integer_;
    case Kind::number:
        return truncatedToInt64(number_);
    case Kind::closure:
        return truncatedToInt64((*body_)(graph, 0));
    case Kind::generator:
        return generator_->intValue(graph);
    case Kind::provider:
        break;
    }
    unresolvedProvider();
}

bool ValidGeneratorInput::needsInterpolation() const {
    switch (kind_) {
    case Kind::number:
    case Kind::integer:
        return false;
    case Kind::closure:
        return true;
    case Kind::generator:
        return generator_->needsInterpolation();
    case Kind::provider:
        break;
    }
    unresolvedProvider();
}

ChannelView ValidGeneratorInput::sampleBlock(const SynthGraph& graph, int64_t count,
                                             double previousValue) const {
    if (kind_ == Kind::generator) return generator_->sampleBlock(graph, count, previousValue);
    return calculatedSamples(graph, count).firstChannel();
}

ValidGeneratorInput ValidGeneratorInput::_resolvedInput() const {
    switch (kind_) {
    case Kind::provider:
        return (*make_)();
    case Kind::closure: {
        // Each stored closure fills a buffer of its own, so two consumers of one closure (or both operands
        // of `c * c`) never read each other's samples.
        ValidGeneratorInput resolved = *this;
        // Only the buffer is replaced; the body, with any state it captured, remains shared with
        // the original.
        resolved.block_ = std::make_shared<SampleBlock>(1);
        return resolved;
    }
    default:
        return *this;
    }
}

std::optional<double> extractScalar(const ValidGeneratorInput& input) {
    switch (input.kind()) {
    case ValidGeneratorInput::Kind::number:
    case ValidGeneratorInput::Kind::integer:
        return input.numberValue();
    case ValidGeneratorInput::Kind::generator:
        // A constant wrapped as a generator is recognised by its dynamic type, so callers can
        // treat it like a plain number.
        if (auto* constant = dynamic_cast<const ConstantGeneratorInput*>(input.generator()))
            return constant->value();
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

GeneratorOrScalar resolveGeneratorOrScalar(const ValidGeneratorInput& input, bool isGenerator,
                                           const SynthGraph& graph, int64_t count) {
    // The caller's flag decides, not the input's kind: a closure passed with isGenerator true is
    // read as a block.
    if (isGenerator) return {input.calculatedSamples(graph, count).firstChannel(), 0.0};
    return {ChannelView{}, input.floatValue(graph)};
}

double firstGeneratorSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator,
                                   const SynthGraph& graph, int64_t count) {
    if (!isGenerator) return input.floatValue(graph);
    const BlockView block = input.calculatedSamples(graph, count);
    // An empty block gives 0 here, whereas the two functions that take the last sample fall back
    // to floatValue.
    return block.hasChannel() && block.length > 0 ? block.channel(0)[0] : 0.0;
}

double lastHeldSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                             int64_t count) {
    if (isGenerator && count > 0) {
        const ChannelView channel = input.calculatedSamples(graph, count).firstChannel();
        // The smaller length wins: a count of 512 against a channel of 64 samples reads index 63.
        if (channel && channel.length > 0) return channel.data[std::min(count, channel.length) - 1];
    }
    return input.floatValue(graph);
}

double lastGeneratorSampleOrFloat(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph,
                                  int64_t count) {
    if (!isGenerator) return input.floatValue(graph);
    const BlockView block = input.calculatedSamples(graph, count);
    if (block.hasChannel() && count > 0) {
        // A short block stops the program here instead of giving its own last sample, because
        // index count - 1 would lie beyond its end.
        QM_PRECONDITION(block.length >= count, "an input block is shorter than the count it was asked for");
        return block.channel(0)[count - 1];
    }
    return input.floatValue(graph);
}

int64_t truncatedToInt64(double value) noexcept {
    // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; every double below it and at or above -2^63 truncates into range.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) return std::numeric_limits<int64_t>::max();
    // Strictly less, because -2^63 itself fits in int64_t, whereas +2^63 does not and so is
    // clamped by the >= above.
    if (value < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

} // namespace QuenmoorSynth
