/*
 * Checks four corner tables on construction and on replacement, then computes blocks by pulling
 * the inputs, taking up the current tables and blending four readings made at one phase. The audio
 * form reads at the running phase and then advances it, frame by frame; the control form advances
 * once over the whole block and ramps to the single value found there. Both keep the phase in
 * table frames between calls, and the length fixed at construction serves every later table, so
 * replacements are checked against it before they reach a slot.
 */
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/TablePhase.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

// Passes the table through so that it can be used inside the constructor's initializer list. For
// corner A, n is its own length, so only a missing table or the channel count can fail there; B, C
// and D must also match A's length.
std::shared_ptr<QuenmoorBuffer> checkedCorner(std::shared_ptr<QuenmoorBuffer> table, int64_t n) {
    if (table == nullptr) throw OscillatorTableError::missingTable("VectorOscillator", "four tables");
    if (table->channelCount() != 1 || table->count() != n)
        throw OscillatorTableError::wrongShape("VectorOscillator",
                                               std::string(TableRequirement::oneChannelOneLength) + " (" +
                                                   std::to_string(n) + " frames)",
                                               table->channelCount(), table->count());
    return table;
}

// Tests for null itself because it runs as an argument of checkedCorner, before that function's
// own test can.
int64_t lengthOf(const std::shared_ptr<QuenmoorBuffer>& table) {
    if (table == nullptr) throw OscillatorTableError::missingTable("VectorOscillator", "four tables");
    return table->count();
}

// Infinities land on 0 or 1. A NaN fails both comparisons and is returned unchanged.
inline double clamped(double v) noexcept {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

// Blends along x within each pair, then along y between the pairs. With readings 0, 1, 2, 4, x =
// 0.25 and y = 0.5: ab = 0.25, cd = 2.5, result 0.25 + 2.25 * 0.5 = 1.375. The callers pass only a
// finite p.
double mix(const std::array<const double*, 4>& tables, int64_t n, double p, TableInterpolation interpolation,
           double x, double y) noexcept {
    const double a = periodicTableValue(tables[0], n, p, interpolation);
    const double b = periodicTableValue(tables[1], n, p, interpolation);
    const double c = periodicTableValue(tables[2], n, p, interpolation);
    const double d = periodicTableValue(tables[3], n, p, interpolation);
    const double wx = clamped(x);
    const double ab = a + (b - a) * wx;
    const double cd = c + (d - c) * wx;
    return ab + (cd - ab) * clamped(y);
}

/// An input read per frame from a generator's first channel (0 past its end or without a channel), or a
/// constant read once.
struct FrameReader {
    ChannelView samples;
    bool perFrame = false;
    double value = 0.0;

    // The generator is asked for its whole block here, once, so at() is only an array read in the
    // frame loop. For a generator, value keeps its 0.0.
    FrameReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count)
        : perFrame(isGenerator) {
        if (isGenerator)
            samples = input.calculatedSamples(graph, count).firstChannel();
        else
            value = input.floatValue(graph);
    }
    double at(int64_t k) const noexcept {
        if (!perFrame) return value;
        return samples && k < samples.length ? samples.data[k] : 0.0;
    }
};

} // namespace

// bufferA is copied into its slot, not moved, because its length is still needed for the other
// three checks and for _tableSize. Members initialize in declaration order, so each
// _...IsGenerator flag and _tableSizeFloat must stay declared after the member it reads.
VectorOscillator::Base::Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> bufferA,
                             std::shared_ptr<QuenmoorBuffer> bufferB, std::shared_ptr<QuenmoorBuffer> bufferC,
                             std::shared_ptr<QuenmoorBuffer> bufferD, ValidGeneratorInput freq,
                             ValidGeneratorInput x, ValidGeneratorInput y, ValidGeneratorInput phase,
                             TableInterpolation interpolation, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _slotA(checkedCorner(bufferA, lengthOf(bufferA)))
    , _slotB(checkedCorner(std::move(bufferB), lengthOf(bufferA)))
    , _slotC(checkedCorner(std::move(bufferC), lengthOf(bufferA)))
    , _slotD(checkedCorner(std::move(bufferD), lengthOf(bufferA)))
    , _tableSize(bufferA->count())
    , _tableSizeFloat(static_cast<double>(_tableSize))
    , _freqInput(freq._resolvedInput())
    , _freqIsGenerator(_freqInput.isGenerator())
    , _xInput(x._resolvedInput())
    , _xIsGenerator(_xInput.isGenerator())
    , _yInput(y._resolvedInput())
    , _yIsGenerator(_yInput.isGenerator())
    , _phaseInput(phase._resolvedInput())
    , _phaseIsGenerator(_phaseInput.isGenerator())
    , _interpolation(interpolation)
    , _mulAdd(std::move(mul), std::move(add)) {}

// The check throws before the slot is touched, so a rejected table leaves the current one playing.
// A null table skips the check and is posted as "none".
void VectorOscillator::Base::post(RTBufferSlot& slot, std::shared_ptr<QuenmoorBuffer> table,
                                  SynthesisEngine& engine) {
    if (table) checkedCorner(table, _tableSize);
    slot.swap(std::move(table), engine);
}

// Each corner is posted separately, so a block computed between two of these calls can mix old and
// new corners.
void VectorOscillator::Base::setBufferA(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    post(_slotA, std::move(table), engine);
}
void VectorOscillator::Base::setBufferB(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    post(_slotB, std::move(table), engine);
}
void VectorOscillator::Base::setBufferC(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    post(_slotC, std::move(table), engine);
}
void VectorOscillator::Base::setBufferD(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    post(_slotD, std::move(table), engine);
}

// Fills the pointers in the A, B, C, D order that mix expects. They are fetched anew for each
// block, since a replacement may have arrived. On false, only the entries before the failing slot
// are filled, so the callers must not go on to mix.
bool VectorOscillator::Base::takeUpTables(const SynthGraph& graph,
                                          std::array<const double*, 4>& tables) noexcept {
    RTBufferSlot* const slots[4] = {&_slotA, &_slotB, &_slotC, &_slotD};
    for (size_t s = 0; s < 4; ++s) {
        const QuenmoorBuffer* table = slots[s]->current(*graph.engine);
        if (table == nullptr || !table->isValid()) return false;
        tables[s] = table->_rawStorage();
    }
    return true;
}

VectorOscillator::Audio::Audio(std::shared_ptr<QuenmoorBuffer> bufferA,
                               std::shared_ptr<QuenmoorBuffer> bufferB,
                               std::shared_ptr<QuenmoorBuffer> bufferC,
                               std::shared_ptr<QuenmoorBuffer> bufferD, ValidGeneratorInput freq,
                               ValidGeneratorInput x, ValidGeneratorInput y, ValidGeneratorInput phase,
                               TableInterpolation interpolation, ValidGeneratorInput mul,
                               ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(bufferA), std::move(bufferB), std::move(bufferC),
           std::move(bufferD), std::move(freq), std::move(x), std::move(y), std::move(phase), interpolation,
           std::move(mul), std::move(add)) {}

BlockView VectorOscillator::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double n = _tableSizeFloat;
    // The inputs are read before the tables are looked at, so their generators are asked for this
    // block even when it turns out silent.
    const FrameReader frequency(_freqInput, _freqIsGenerator, graph, count);
    const FrameReader x(_xInput, _xIsGenerator, graph, count);
    const FrameReader y(_yInput, _yIsGenerator, graph, count);
    const FrameReader offset(_phaseInput, _phaseIsGenerator, graph, count);

    std::array<const double*, 4> tables{};
    if (!takeUpTables(graph, tables)) {
        _result.fill(0.0, count);
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }
    // A constant zero offset needs no remainder per frame, as the running phase is already
    // wrapped. The generator test is needed because a generator's reader also has value 0.0.
    const bool noOffset = !_phaseIsGenerator && offset.value == 0.0;
    double* out = _result.channel(0);
    double phase = _phase;
    for (int64_t k = 0; k < count; ++k) {
        // The offset is in cycles, so n scales it to frames: with n = 512, offset 0.25 and phase
        // 448, 128 + 448 = 576 reads at 64.
        const double p = noOffset ? phase : tablePhaseRemainder(offset.at(k) * n + phase, n);
        if (std::isfinite(p)) [[likely]] {
            out[k] = mix(tables, _tableSize, p, _interpolation, x.at(k), y.at(k));
        } else {
            out[k] = 0.0;
            // Only a bad running phase is reset; a bad offset silences its frame while the phase
            // carries on. A NaN frequency shows one frame late, because the phase it spoils is
            // next read there, possibly in the following block.
            if (!std::isfinite(phase)) phase = 0.0;
        }
        // Advancing after the read lets the first frame sound at the starting phase. At 375 Hz, n
        // = 512 and 48000 samples per second the step is 4 frames, so 510 becomes 514 and wraps to
        // 2. A tiny negative sum can round up to exactly n, which the next wrap takes off.
        phase = wrapTable(phase + frequency.at(k) * n / sr, n);
    }
    _phase = phase;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

VectorOscillator::Control::Control(std::shared_ptr<QuenmoorBuffer> bufferA,
                                   std::shared_ptr<QuenmoorBuffer> bufferB,
                                   std::shared_ptr<QuenmoorBuffer> bufferC,
                                   std::shared_ptr<QuenmoorBuffer> bufferD, ValidGeneratorInput freq,
                                   ValidGeneratorInput x, ValidGeneratorInput y, ValidGeneratorInput phase,
                                   TableInterpolation interpolation, ValidGeneratorInput mul,
                                   ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(bufferA), std::move(bufferB), std::move(bufferC),
           std::move(bufferD), std::move(freq), std::move(x), std::move(y), std::move(phase), interpolation,
           std::move(mul), std::move(add)) {
    _setupSubBlockBuffer(1);
}

BlockView VectorOscillator::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double n = _tableSizeFloat;
    const double v = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    const double x = firstGeneratorSampleOrFloat(_xInput, _xIsGenerator, graph, count);
    const double y = firstGeneratorSampleOrFloat(_yInput, _yIsGenerator, graph, count);
    const double offset = firstGeneratorSampleOrFloat(_phaseInput, _phaseIsGenerator, graph, count);
    // Clears what a non-finite frequency left behind in an earlier block; otherwise the sum below
    // would stay non-finite for good.
    if (!std::isfinite(_phase)) _phase = 0.0;
    // A block's step can exceed one table: 1500 Hz over 64 samples with n = 512 at 48000 is 1024
    // frames, where one subtraction leaves 512 and the remainder then gives 0. This runs before
    // the tables are checked, so the phase moves on through silent blocks too.
    _phase = wrapTable(_phase + v * n * static_cast<double>(count) / sr, n);
    const double p = tablePhaseRemainder(offset * n + _phase, n);

    std::array<const double*, 4> tables{};
    // takeUpTables comes first in the condition so that pending replacements are taken up even
    // when p is not finite. Without tables or a finite p the target is 0, which the block ramps to
    // instead of jumping.
    const double r = takeUpTables(graph, tables) && std::isfinite(p)
                         ? mix(tables, _tableSize, p, _interpolation, x, y)
                         : 0.0;
    rampFromLastTarget(_result, _rampTarget, r, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
