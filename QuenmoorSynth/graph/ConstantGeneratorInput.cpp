/*
 * Serves a fixed value from a block filled in the constructor, so computing it only checks the
 * count.
 */
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"

namespace QuenmoorSynth {

ConstantGeneratorInput::ConstantGeneratorInput(double value)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , value_(value) {
    // Filled to capacity, which covers whatever count _checkCount lets through.
    _result.fill(value, _result.capacity());
}

BlockView ConstantGeneratorInput::_computeSamples(const SynthGraph&, int64_t count) {
    _checkCount(count);
    return _result.view();
}

} // namespace QuenmoorSynth
