/*
 * Derives a noise generator's starting random state and sets up the base that holds it.
 */
#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"

#include <utility>

namespace QuenmoorSynth {

uint64_t noiseSeedState(std::optional<uint64_t> seed, uint64_t classConstant) noexcept {
    uint64_t raw = seed ? *seed : QuenmoorRandom::clockSeed();
    if (raw == 0) raw = quenmoorGranularDefaultSeed;
    const uint64_t state = raw ^ classConstant;
    // A seed equal to the class constant XORs to 0, a state the xorshift step can never leave.
    return state == 0 ? classConstant : state;
}

NoiseBase::NoiseBase(GeneratorConformance conformance, uint64_t state, ValidGeneratorInput mul,
                     ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , rngState(state)
    , _mulAdd(std::move(mul), std::move(add)) {}

} // namespace QuenmoorSynth
