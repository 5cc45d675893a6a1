/*
 * Pulls values from a shared demand source on trigger edges and holds them, either exactly per
 * sample or as one ramp per segment. The base class checks the source and supplies both input
 * blocks, and each variant scans them in time order, looking at the reset before the trigger. The
 * held value and the last sample of each input survive between calls, so an edge that falls on a
 * block boundary is still found.
 */
#include "QuenmoorSynth/generators/demand/Demand.hpp"

#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

// A rising edge: above 0 after a sample at or below 0. NaN on either side compares false.
inline bool risingEdge(double sample, double previous) noexcept {
    // The samples 0, 0.3, 0.8, −1, 2 give edges at 0.3 and at 2; staying above 0 is not a new
    // edge.
    return sample > 0.0 && previous <= 0.0;
}

std::shared_ptr<DemandGenerator> checkedSource(std::shared_ptr<DemandGenerator> demand) {
    if (!demand) throw PatternError(PatternError::Kind::missingArgument, "Demand needs a demand source");
    return demand;
}

} // namespace

Demand::Base::Base(GeneratorConformance conformance, ValidGeneratorInput trig, ValidGeneratorInput reset,
                   std::shared_ptr<DemandGenerator> demand)
    : GeneratorBase(conformance, 1)
    , _trigInput(trig._resolvedInput())
    , _resetInput(reset._resolvedInput())
    , _demand(checkedSource(std::move(demand)))
    , _zeroBlock(1) {}

// The returned pointers belong to the inputs' blocks or to _zeroBlock, so they are used within the
// current computation and not kept.
Demand::Base::InputBlocks Demand::Base::readInputs(const SynthGraph& graph, int64_t count) {
    const ChannelView trig = _trigInput.calculatedSamples(graph, count).firstChannel();
    const ChannelView reset = _resetInput.calculatedSamples(graph, count).firstChannel();
    const double* zeros = _zeroBlock.channel(0);
    return {trig ? trig.data : zeros, reset ? reset.data : zeros};
}

Demand::Audio::Audio(ValidGeneratorInput trig, ValidGeneratorInput reset,
                     std::shared_ptr<DemandGenerator> demand)
    : Base(GeneratorConformance::audioGenerator, std::move(trig), std::move(reset), std::move(demand)) {}

BlockView Demand::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const InputBlocks in = readInputs(graph, count);
    double* out = _result.channel(0);
    DemandGenerator& source = *_demand;
    double held = _heldValue;
    double prevTrig = _prevTrig;
    double prevReset = _prevReset;
    for (int64_t i = 0; i < count; ++i) {
        const double reset = in.reset[i];
        // Handled before the trigger so that an edge on both inputs at one sample outputs the
        // restarted source's first value rather than 0.
        if (risingEdge(reset, prevReset)) {
            source.reset();
            held = 0.0;
        }
        prevReset = reset;
        const double trig = in.trig[i];
        if (risingEdge(trig, prevTrig)) {
            // An ended source yields nothing, and held then keeps its last value.
            if (const std::optional<double> value = source.nextValue()) held = *value;
        }
        prevTrig = trig;
        out[i] = held;
    }
    _heldValue = held;
    _prevTrig = prevTrig;
    _prevReset = prevReset;
    return _result.view();
}

Demand::Control::Control(ValidGeneratorInput trig, ValidGeneratorInput reset,
                         std::shared_ptr<DemandGenerator> demand)
    : Base(GeneratorConformance::blockRateControlGenerator, std::move(trig), std::move(reset),
           std::move(demand)) {}

BlockView Demand::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const InputBlocks in = readInputs(graph, count);
    DemandGenerator& source = *_demand;
    // Starts false in each call, which limits a segment to one pull unless a reset edge comes
    // between.
    bool taken = false;
    for (int64_t i = 0; i < count; ++i) {
        const double reset = in.reset[i];
        if (risingEdge(reset, _prevReset)) {
            source.reset();
            _heldValue = 0.0;
            taken = false;
        }
        _prevReset = reset;
        const double trig = in.trig[i];
        // Further edges in the segment are dropped, not postponed: _prevTrig still follows the
        // input, so with edges at samples 3 and 9 only the first one pulls, and the source's next
        // value waits for a later segment.
        if (!taken && risingEdge(trig, _prevTrig)) {
            taken = true;
            if (const std::optional<double> value = source.nextValue()) _heldValue = *value;
        }
        _prevTrig = trig;
    }
    // fillScalarRampedResult writes (j + 1) * ((new - old) / count) + old and moves _rampTarget to the new
    // value; it writes nothing for 0 samples.
    fillScalarRampedResult(_result, _rampTarget, _heldValue, count);
    previousOutputValue = _heldValue;
    return _result.view();
}

} // namespace QuenmoorSynth
