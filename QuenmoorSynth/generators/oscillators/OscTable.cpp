/*
 * Turns a one-channel table and a frequency into a waveform, per sample in the audio form and per
 * control block in the control form. The constructor fixes the table length, and both the phase
 * and every later index computation rest on that one number. Each computation obtains its
 * frequency first, then takes up the current table, reads it through periodicTableValue and stores
 * the phase for the next call. setTable only posts to the slot; the swap takes effect when a
 * computation next calls takeUpTable.
 */
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/TablePhase.hpp"
#include "QuenmoorSynth/graph/ControlRamp.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// An index from -1 to n + 2 brought into [0, n).
inline int64_t wrappedIndex(int64_t j, int64_t n) noexcept {
    // With n = 8, index -1 becomes 7 and index 10 becomes 2, so one addition or subtraction is
    // enough.
    if (j < 0) j += n;
    if (j >= n) j -= n;
    // With n = 1, index 3 is still 2 after the subtraction, and the remainder brings it to 0.
    if (j >= n) j %= n; // only for the tiniest tables
    return j;
}

// Runs while the members are being initialised, so a missing or multichannel table throws before
// the oscillator exists.
int64_t checkedTableSize(const std::shared_ptr<QuenmoorBuffer>& table) {
    if (table == nullptr) throw OscillatorTableError::missingTable("OscTable", TableRequirement::oneChannel);
    if (table->channelCount() != 1)
        throw OscillatorTableError::wrongShape("OscTable", TableRequirement::oneChannel,
                                               table->channelCount(), table->count());
    return table->count();
}

double startPhase(double phase, double n) noexcept {
    // fmod keeps the sign of its first argument: with n = 8, a phase of -0.25 gives -2 and then 6,
    // while 2.25 gives 2. A NaN or infinite phase gives NaN, which passes the comparison below
    // untouched and is caught in _computeSamples.
    double p = std::fmod(phase * n, n);
    if (p < 0.0) p += n;
    return p;
}

} // namespace

double periodicTableValue(const double* table, int64_t n, double p,
                          TableInterpolation interpolation) noexcept {
    // Truncation equals the floor here because p is not negative. A phase of exactly n is allowed:
    // its index n wraps to 0.
    const auto i = static_cast<int64_t>(p);
    const double b = table[wrappedIndex(i, n)];
    if (interpolation == TableInterpolation::none) return b;
    // For a linear reading with n = 4 and p = 3.25, b is T[3], c is T[0] and f is 0.25, so the
    // period closes without a guard point.
    const double f = p - static_cast<double>(i);
    const double c = table[wrappedIndex(i + 1, n)];
    if (interpolation == TableInterpolation::linear) return b + (c - b) * f;
    const double a = table[wrappedIndex(i - 1, n)];
    const double d = table[wrappedIndex(i + 2, n)];
    const double f2 = f * f;
    const double f3 = f2 * f;
    return 0.5 * (((2.0 * b + (c - a) * f) + (((2.0 * a - 5.0 * b) + 4.0 * c) - d) * f2) +
                  (((3.0 * b - a) - 3.0 * c) + d) * f3);
}

// The initialisers depend on member order: _phase needs _tableSize, and _freqIsGenerator needs
// _freqInput. The table is passed to the slot without a move because checkedTableSize still has to
// read it.
OscTable::Base::Base(GeneratorConformance conformance, std::shared_ptr<QuenmoorBuffer> table,
                     ValidGeneratorInput freq, double phase, TableInterpolation interpolation,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _slot(table)
    , _tableSize(checkedTableSize(table))
    , _freqInput(freq._resolvedInput())
    , _freqIsGenerator(_freqInput.isGenerator())
    , _phase(startPhase(phase, static_cast<double>(_tableSize)))
    , _interpolation(interpolation)
    , _mulAdd(std::move(mul), std::move(add)) {}

void OscTable::Base::setTable(std::shared_ptr<QuenmoorBuffer> table, SynthesisEngine& engine) {
    if (table) {
        // The length must match because the phase and the increments are measured in frames of
        // _tableSize. The throw comes before the swap, so a rejected table leaves the slot as it
        // was.
        if (table->channelCount() != 1 || table->count() != _tableSize)
            throw OscillatorTableError::wrongShape(
                "OscTable", "a one-channel replacement table of " + std::to_string(_tableSize) + " frames",
                table->channelCount(), table->count());
    }
    _slot.swap(std::move(table), engine);
}

// Callers fetch this raw pointer anew in each computation and do not keep it, since the slot may
// hold another table by the next one.
const double* OscTable::Base::takeUpTable(const SynthGraph& graph) noexcept {
    QuenmoorBuffer* table = _slot.current(*graph.engine);
    return table != nullptr && table->isValid() ? table->_rawStorage() : nullptr;
}

OscTable::Audio::Audio(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput freq, double phase,
                       TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(table), std::move(freq), phase, interpolation,
           std::move(mul), std::move(add)) {}

BlockView OscTable::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const int64_t size = _tableSize;
    const auto n = static_cast<double>(size);
    ChannelView frequency;
    double increment = 0.0;
    // The frequency is obtained before the table is looked at, so a frequency generator is still
    // computed in blocks that turn out silent. A constant 440 Hz with 1024 frames at 48000 Hz
    // gives an increment of about 9.39 frames.
    if (_freqIsGenerator)
        frequency = _freqInput.calculatedSamples(graph, count).firstChannel();
    else
        increment = _freqInput.floatValue(graph) * n / sr;

    double* out = _result.channel(0);
    const double* table = takeUpTable(graph);
    if (table == nullptr) {
        _result.fill(0.0, count);
    } else {
        double p = _phase;
        for (int64_t k = 0; k < count; ++k) {
            // Tested on each frame because a per-sample frequency can spoil the phase in the
            // middle of a block. The reset comes before this frame's increment is added, so a
            // finite increment already moves the phase on from 0.
            if (std::isfinite(p)) [[likely]] {
                out[k] = periodicTableValue(table, size, p, _interpolation);
            } else {
                out[k] = 0.0;
                p = 0.0;
            }
            // Where the block supplies no frequency the increment is 0, so the oscillator repeats
            // the same table value.
            const double inc = _freqIsGenerator
                                   ? (frequency && k < frequency.length ? frequency.data[k] : 0.0) * n / sr
                                   : increment;
            p = wrapTable(p + inc, n);
        }
        // May store a phase that is not finite when the last increment was bad; the test at the
        // top of the loop handles it in the next call.
        _phase = p;
    }
    // Applied outside the branch, so an added offset still reaches the output when there is no
    // table to read.
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

OscTable::Control::Control(std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput freq, double phase,
                           TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(table), std::move(freq), phase, interpolation,
           std::move(mul), std::move(add)) {
    _setupSubBlockBuffer(1);
}

BlockView OscTable::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const auto n = static_cast<double>(_tableSize);
    const double v = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    double p = _phase;
    if (!std::isfinite(p)) p = 0.0;
    // One frequency value covers the whole block: 1 Hz with 1024 frames, a count of 64 and 48000
    // Hz moves the phase by about 1.37 frames.
    p = wrapTable(p + v * n * static_cast<double>(count) / sr, n);
    _phase = p;

    const double* table = takeUpTable(graph);
    // Finiteness is checked again because the advance itself may have spoiled the phase since the
    // reset above.
    const double y =
        table != nullptr && std::isfinite(p) ? periodicTableValue(table, _tableSize, p, _interpolation) : 0.0;
    // The multiply-add is handed to the ramp together with the raw value y, so no separate step
    // follows as in the audio form.
    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
