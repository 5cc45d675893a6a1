/*
 * Implements the table lookup and the two generators that use it, one working per sample and one
 * per control block. The constructor fixes the table length, and later tables must match it,
 * because the lookup works from the stored length and not from the table in the slot. Both compute
 * methods ask _readableTable for the current table once per call, so a single table serves the
 * whole block. What they look up then goes through the multiply-add.
 */
#include "QuenmoorSynth/generators/shaping/Waveshaper.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/shaping/ShapingError.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <utility>

namespace QuenmoorSynth {

// With size 5 and x = 0.25, q is 0.625 and the position 2.5, so the result lies halfway between
// samples 2 and 3. At x = 1 the position is exactly 4 and the upper index wraps to 0, which keeps
// the read inside the table while its weight is 0.
double waveshaperLookup(const QuenmoorBuffer& table, int64_t size, double x) noexcept {
    double q = 1.0;
    if (x < 1.0) q = (x < -1.0 ? -1.0 : x) * 0.5 + 0.5;
    const double position = q * static_cast<double>(size - 1);
    const int64_t n = static_cast<int64_t>(position);
    const double fraction = position - static_cast<double>(n);
    const int64_t lower = n % size;
    const int64_t upper = (n + 1) % size;
    const double low = table[lower];
    return low + (table[upper] - low) * fraction;
}

namespace {

std::shared_ptr<QuenmoorBuffer> checkedTable(std::shared_ptr<QuenmoorBuffer> table) {
    if (!table) throw ShapingError::tableShape(0, 0, 0);
    if (table->channelCount() != 1 || table->count() < 2)
        throw ShapingError::tableShape(table->channelCount(), table->count(), 0);
    return table;
}

} // namespace

WaveshaperBase::WaveshaperBase(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> table,
                               ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _slot(checkedTable(table))
    , _tableSize(table->count())
    , _input(input._resolvedInput())
    , _inputIsGenerator(_input.isGenerator())
    , _mulAdd(std::move(mul), std::move(add)) {}

void WaveshaperBase::setTable(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    // Null passes this check on purpose and empties the slot.
    if (table && (table->channelCount() != 1 || table->count() != _tableSize))
        throw ShapingError::tableShape(table->channelCount(), table->count(), _tableSize);
    _slot.swap(std::move(table), engine);
}

const QuenmoorBuffer* WaveshaperBase::_readableTable(const SynthGraph& graph) noexcept {
    const QuenmoorBuffer* table = _slot.current(*graph.engine);
    return table && table->isValid() ? table : nullptr;
}

BlockView Waveshaper::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const GeneratorOrScalar input = resolveGeneratorOrScalar(_input, _inputIsGenerator, graph, count);
    const QuenmoorBuffer* table = _readableTable(graph);
    double* out = _result.channel(0);
    if (!table) {
        std::fill_n(out, count, 0.0);
    } else if (!_inputIsGenerator || input.samples) {
        for (int64_t i = 0; i < count; ++i) {
            // A held number takes this path too and is looked up again for each sample, with the
            // same result.
            const double x = !_inputIsGenerator         ? input.scalar
                             : i < input.samples.length ? input.samples.data[i]
                                                        : 0.0;
            out[i] = waveshaperLookup(*table, _tableSize, x);
        }
    } else {
        // A generator without a channel is the constant 0.
        std::fill_n(out, count, waveshaperLookup(*table, _tableSize, 0.0));
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.channelBlock(0, count);
}

BlockView Waveshaper::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double x = _input.floatValue(graph);
    const QuenmoorBuffer* table = _readableTable(graph);
    const double y = table ? waveshaperLookup(*table, _tableSize, x) : 0.0;
    fillScalarRampedResult(_result, previousOutputValue, _mulAdd.applyScalar(y, graph), count);
    return _result.channelBlock(0, count);
}

} // namespace QuenmoorSynth
