/*
 * Sets up the state shared by the stereo grain clouds and hands window replacements to the slot,
 * from which a later block takes them up.
 */
#include "QuenmoorSynth/generators/granular/GrainCloud.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <utility>

namespace QuenmoorSynth {

namespace {

ValidGeneratorInput densitySource(std::optional<ValidGeneratorInput>& density,
                                  const std::shared_ptr<ParameterNode>& node) {
    if (density) return density->_resolvedInput();
    return ValidGeneratorInput(node);
}

} // namespace

// Members initialise in declaration order, not in the order listed here: `_density` must stay
// declared before `_resolvedDensitySource`, which would otherwise be built from a node pointer
// that does not exist yet.
GrainCloud::GrainCloud(std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window,
                       std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GranularBase(GeneratorConformance::audioGenerator, 2, seed)
    , _density(make<ParameterNode>(10.0))
    , _panSpread(make<ParameterNode>(0.0))
    , _resolvedDensitySource(densitySource(density, _density))
    , _windowSlot(std::move(window))
    , _mulAdd(std::move(mul), std::move(add)) {}

void GrainCloud::setWindow(std::shared_ptr<QuenmoorBuffer> window, SynthesisEngine& engine) {
    _windowSlot.swap(std::move(window), engine);
}

} // namespace QuenmoorSynth
