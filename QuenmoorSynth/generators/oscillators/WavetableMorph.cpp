/*
 * Plays a set of wavetables with one running phase, blending the two tables next to a position,
 * once per frame at audio rate or once per block at control rate. The shared base checks the
 * tables, resolves the inputs and gathers raw sample pointers while it is built, so the block
 * methods only test validity and read. Both forms turn phase and offset into a read position and
 * hand it to the same blend. The audio form reads before it advances the phase; the control form
 * advances first, then ramps to its single new value.
 */
#include "QuenmoorSynth/generators/oscillators/WavetableMorph.hpp"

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

// Takes and returns the vector by value so that it can run inside the initializer list, before any
// other member looks at the first table.
std::vector<std::shared_ptr<QuenmoorBuffer>>
checkedTables(std::vector<std::shared_ptr<QuenmoorBuffer>> tables) {
    // This also makes front() in the loop below well defined, since an empty vector is refused
    // here.
    if (tables.size() < 2) throw OscillatorTableError::missingTable("WavetableMorph", "at least two tables");
    for (const auto& table : tables) {
        // Must come before the shape test: the first pass covers the element front() returns, so
        // later passes can dereference both sides.
        if (table == nullptr)
            throw OscillatorTableError::missingTable("WavetableMorph", "every table it is given");
        // Lengths 2048, 2048, 1024 fail on the third table, and the error reports its 1024. One
        // shared length lets a single read position serve the whole set.
        if (table->channelCount() != 1 || table->count() != tables.front()->count())
            throw OscillatorTableError::wrongShape("WavetableMorph", TableRequirement::oneChannelOneLength,
                                                   table->channelCount(), table->count());
    }
    return tables;
}

// The pointers are borrowed. _tables keeps the buffer objects alive, and both block methods ask
// tablesValid() before reading through them.
std::vector<const double*> storageOf(const std::vector<std::shared_ptr<QuenmoorBuffer>>& tables) {
    std::vector<const double*> storage;
    storage.reserve(tables.size());
    for (const auto& table : tables)
        storage.push_back(table->_rawStorage());
    return storage;
}

/// An input read per frame from a generator's first channel, or a constant read once. A frame past the end
/// of a short block reads the block's last sample; a generator without samples reads 0.
struct FrameReader {
    ChannelView samples;
    bool perFrame = false;
    double value = 0.0;

    // Building a reader already asks a generator for its block, so the order in which readers are
    // declared is the order in which the inputs are calculated.
    FrameReader(const ValidGeneratorInput& input, bool isGenerator, const SynthGraph& graph, int64_t count)
        : perFrame(isGenerator) {
        if (isGenerator)
            samples = input.calculatedSamples(graph, count).firstChannel();
        else
            value = input.floatValue(graph);
    }
    double at(int64_t k) const noexcept {
        if (!perFrame) return value;
        if (!samples || samples.length < 1) return 0.0;
        // With 64 samples, frame 70 reads index 63.
        return samples.data[k < samples.length ? k : samples.length - 1];
    }
};

} // namespace

// Members are initialized in the order the header declares them, not the order written here. The
// counts and sizes need _tables first, each generator flag needs its resolved input, and storage_
// must come from _tables because the parameter has been moved from. Keep that order when adding
// members.
WavetableMorph::Base::Base(GeneratorConformance conformance,
                           std::vector<std::shared_ptr<QuenmoorBuffer>> tables, ValidGeneratorInput freq,
                           ValidGeneratorInput position, ValidGeneratorInput phase,
                           TableInterpolation interpolation, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , _tables(checkedTables(std::move(tables)))
    , _tableCount(static_cast<int64_t>(_tables.size()))
    , _tableSize(_tables.front()->count())
    , _tableSizeFloat(static_cast<double>(_tableSize))
    , _maxPositionFloat(static_cast<double>(_tableCount - 1))
    , _freqInput(freq._resolvedInput())
    , _freqIsGenerator(_freqInput.isGenerator())
    , _positionInput(position._resolvedInput())
    , _positionIsGenerator(_positionInput.isGenerator())
    , _phaseInput(phase._resolvedInput())
    , _phaseIsGenerator(_phaseInput.isGenerator())
    , _interpolation(interpolation)
    , _mulAdd(std::move(mul), std::move(add))
    , storage_(storageOf(_tables)) {}

// No null test is needed, as checkedTables refused null entries.
bool WavetableMorph::Base::tablesValid() const noexcept {
    for (const auto& table : _tables)
        if (!table->isValid()) return false;
    return true;
}

// With four tables, q = 2.25 reads tables 2 and 3 and returns r0 plus a quarter of the difference.
double WavetableMorph::Base::morph(double q, double p) const noexcept {
    // The clamp has to precede the cast to an index. NaN passes both comparisons unchanged, and
    // converting it to an integer is undefined, hence the callers' finite test.
    if (q < 0.0) q = 0.0;
    if (q > _maxPositionFloat) q = _maxPositionFloat;
    const auto t0 = static_cast<int64_t>(q);
    // At the last table both readings are the same and the weight is 0, so no index goes past the
    // end.
    const int64_t t1 = t0 + 1 < _tableCount ? t0 + 1 : t0;
    const double r0 = periodicTableValue(storage_[static_cast<size_t>(t0)], _tableSize, p, _interpolation);
    const double r1 = periodicTableValue(storage_[static_cast<size_t>(t1)], _tableSize, p, _interpolation);
    return r0 + (r1 - r0) * (q - static_cast<double>(t0));
}

WavetableMorph::Audio::Audio(std::vector<std::shared_ptr<QuenmoorBuffer>> tables, ValidGeneratorInput freq,
                             ValidGeneratorInput position, ValidGeneratorInput phase,
                             TableInterpolation interpolation, ValidGeneratorInput mul,
                             ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(tables), std::move(freq), std::move(position),
           std::move(phase), interpolation, std::move(mul), std::move(add)) {}

// The inputs are read before the validity test, so generators feeding them are still asked for
// their block while the output is silent.
BlockView WavetableMorph::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double n = _tableSizeFloat;
    const FrameReader frequency(_freqInput, _freqIsGenerator, graph, count);
    const FrameReader position(_positionInput, _positionIsGenerator, graph, count);
    const FrameReader offset(_phaseInput, _phaseIsGenerator, graph, count);

    // Returning here leaves _phase untouched, so the wave resumes where it stopped.
    if (!tablesValid()) {
        _result.fill(0.0, count);
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }
    double* out = _result.channel(0);
    double phase = _phase;
    for (int64_t k = 0; k < count; ++k) {
        // With n = 2048, a phase of 1900 and an offset of 0.25 cycles give 2412, which reduces to
        // 364.
        const double p = tablePhaseRemainder(phase + offset.at(k) * n, n);
        const double q = position.at(k);
        if (std::isfinite(p) && std::isfinite(q)) [[likely]] {
            out[k] = morph(q, p);
        } else {
            out[k] = 0.0;
            // A bad offset or position alone silences the frame but keeps the phase; only a phase
            // that is itself not finite is reset.
            if (!std::isfinite(phase)) phase = 0.0;
        }
        // At 440 Hz, 48000 samples per second and n = 2048 the step is about 18.77 table frames.
        // It is taken after silenced frames too, so the oscillator keeps time.
        phase = wrapTable(phase + frequency.at(k) * n / sr, n);
    }
    _phase = phase;
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

WavetableMorph::Control::Control(std::vector<std::shared_ptr<QuenmoorBuffer>> tables,
                                 ValidGeneratorInput freq, ValidGeneratorInput position,
                                 ValidGeneratorInput phase, TableInterpolation interpolation,
                                 ValidGeneratorInput mul, ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(tables), std::move(freq), std::move(position),
           std::move(phase), interpolation, std::move(mul), std::move(add)) {
    _setupSubBlockBuffer(1);
}

// Unlike the audio form, this one moves the phase on even while a table is invalid.
BlockView WavetableMorph::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sr = graph.engine->sampleRate();
    const double n = _tableSizeFloat;
    const double v = firstGeneratorSampleOrFloat(_freqInput, _freqIsGenerator, graph, count);
    const double q = firstGeneratorSampleOrFloat(_positionInput, _positionIsGenerator, graph, count);
    const double offset = firstGeneratorSampleOrFloat(_phaseInput, _phaseIsGenerator, graph, count);
    // Without this reset a NaN would survive every later addition and the output would stay at 0
    // for good.
    if (!std::isfinite(_phase)) _phase = 0.0;
    // One step covers the whole block: 2 Hz over 64 frames at 48000 with n = 2048 moves about 5.46
    // table frames.
    _phase = wrapTable(_phase + v * n * static_cast<double>(count) / sr, n);
    const double p = tablePhaseRemainder(offset * n + _phase, n);

    // The fallback 0 is a ramp target like any other value.
    const double y = tablesValid() && std::isfinite(p) && std::isfinite(q) ? morph(q, p) : 0.0;
    rampFromLastTarget(_result, _rampTarget, y, previousOutputValue, _mulAdd, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
