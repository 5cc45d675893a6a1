/*
 * Sums a bank of table-read partials into one channel. Construction validates the partials buffer
 * and the table and converts the start phases from cycles to table frames; from then on the
 * running phases belong to the bank, not to the buffer. Each computation reads the two frequency
 * inputs, asks the slot for the current partials, accumulates partial by partial and applies the
 * multiply-add once to the sum. The frame count fixed at construction bounds both the phase vector
 * and the partial loop.
 */
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/TablePhase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

const std::shared_ptr<QuenmoorBuffer>& klangDefaultTable() {
    // Never destroyed: banks released by other static destructors at exit may still hold it.
    static const std::shared_ptr<QuenmoorBuffer>* const table = [] {
        auto buffer = std::make_shared<QuenmoorBuffer>(quenmoorDefaultTableSize, 1);
        buffer->fillSine();
        return new std::shared_ptr<QuenmoorBuffer>(std::move(buffer));
    }();
    return *table;
}

namespace {

std::shared_ptr<QuenmoorBuffer> checkedPartials(std::shared_ptr<QuenmoorBuffer> buffer) {
    // The null test has to come first, since the shape test reads through the pointer.
    if (buffer == nullptr) throw OscillatorTableError::missingTable("Klang", TableRequirement::partials);
    if (buffer->channelCount() != klangSpecChannelCount)
        throw OscillatorTableError::wrongShape("Klang", TableRequirement::partials, buffer->channelCount(),
                                               buffer->count());
    return buffer;
}

std::shared_ptr<QuenmoorBuffer> checkedTable(std::shared_ptr<QuenmoorBuffer> table) {
    if (!table) table = klangDefaultTable();
    const int64_t n = table->count();
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is
    // 992. The n < 1 test is needed because 0 would also pass the bit test.
    if (n < 1 || (n & (n - 1)) != 0 || table->channelCount() != 1)
        throw OscillatorTableError::wrongShape("Klang", TableRequirement::oneChannelPowerOfTwo,
                                               table->channelCount(), n);
    return table;
}

std::vector<double> startPhases(const QuenmoorBuffer& buffer, int64_t n) {
    std::vector<double> phases(static_cast<size_t>(buffer.count()));
    const auto size = static_cast<double>(n);
    for (int64_t j = 0; j < buffer.count(); ++j) {
        // fmod keeps the sign of its argument, hence the correction below. With 1024 frames a
        // phase of 1.25 cycles becomes frame 256, and -0.25 becomes -256, then 768. A NaN or
        // infinite phase comes out as NaN and is left for the sample loop to reset.
        double p = std::fmod(buffer(j, klangPhaseChannel) * size, size);
        if (p < 0.0) p += size;
        phases[static_cast<size_t>(j)] = p;
    }
    return phases;
}

} // namespace

// The initialisers depend on the members' declaration order. _slot comes first, so the partials
// are checked before buffer is dereferenced for _bankSize and _phase; buffer is therefore passed
// on as a copy, not moved. _sineTable must precede _phase, whose start positions are scaled by the
// table's length.
Klang::Audio::Audio(std::shared_ptr<QuenmoorBuffer> buffer, ValidGeneratorInput freqscale,
                    ValidGeneratorInput freqoffset, TableInterpolation interpolation,
                    std::shared_ptr<QuenmoorBuffer> table, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _slot(checkedPartials(buffer))
    , _freqScaleInput(freqscale._resolvedInput())
    , _freqScaleIsGenerator(_freqScaleInput.isGenerator())
    , _freqOffsetInput(freqoffset._resolvedInput())
    , _freqOffsetIsGenerator(_freqOffsetInput.isGenerator())
    , _sineTable(checkedTable(std::move(table)))
    , _interpolation(interpolation)
    , _bankSize(buffer->count())
    , _phase(startPhases(*buffer, _sineTable->count()))
    , _mulAdd(std::move(mul), std::move(add)) {}

void Klang::Audio::setBuffer(std::shared_ptr<QuenmoorBuffer> buffer, SynthesisEngine& engine) {
    if (buffer) {
        // The frame count must match because the computation indexes the replacement up to
        // _bankSize. The throw precedes the swap, so a rejected buffer leaves the slot untouched.
        if (buffer->channelCount() != klangSpecChannelCount || buffer->count() != _bankSize)
            throw OscillatorTableError::wrongShape("Klang",
                                                   "a replacement partials buffer of three channels and " +
                                                       std::to_string(_bankSize) + " frames",
                                                   buffer->channelCount(), buffer->count());
    }
    _slot.swap(std::move(buffer), engine);
}

BlockView Klang::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double scale = lastHeldSampleOrFloat(_freqScaleInput, _freqScaleIsGenerator, graph, count);
    const double offset = lastHeldSampleOrFloat(_freqOffsetInput, _freqOffsetIsGenerator, graph, count);

    // Fetched once per call, so all partials in a block come from the same buffer and a
    // replacement takes effect only at a block boundary.
    const QuenmoorBuffer* partials = _slot.current(*graph.engine);
    // The partial loop adds to the output, so it must start from zero; the same fill serves as the
    // silent result of the early return.
    _result.fill(0.0, count);
    if (partials == nullptr || !partials->isValid() || !_sineTable->isValid()) {
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }

    const int64_t size = _sineTable->count();
    const auto n = static_cast<double>(size);
    const double* table = _sineTable->_rawStorage();
    double* out = _result.channel(0);
    for (int64_t j = 0; j < _bankSize; ++j) {
        const double frequency = (*partials)(j, klangFreqChannel);
        const double amplitude = (*partials)(j, klangAmpChannel);
        // Hz to table frames per sample: 150 Hz with scale 2 and offset 75 is 375 Hz, which with
        // 1024 frames at 48 kHz advances 8 frames per sample.
        const double increment = (frequency * scale + offset) * n / sr;
        double p = _phase[static_cast<size_t>(j)];
        for (int64_t k = 0; k < count; ++k) {
            // Tested before the read, since a position that is not finite cannot index the table.
            // After the reset to 0 the increment is still added, so an increment that is not
            // finite spoils p again and the partial stays silent.
            if (std::isfinite(p)) [[likely]]
                out[k] += amplitude * periodicTableValue(table, size, p, _interpolation);
            else
                p = 0.0;
            p = wrapTable(p + increment, n);
        }
        _phase[static_cast<size_t>(j)] = p;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
