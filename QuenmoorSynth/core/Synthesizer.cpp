/*
 * Supplies a synthesizer whose evaluation does nothing and whose release throws noGate, whatever
 * engine it is given.
 */
#include "QuenmoorSynth/core/Synthesizer.hpp"

namespace QuenmoorSynth {

SynthesizerError::SynthesizerError(Kind kind)
    : Error("noGate")
    , kind_(kind) {}

Synthesizer::~Synthesizer() = default;

void Synthesizer::evaluate(const SynthGraph&, int64_t) {}

void Synthesizer::release(SynthesisEngine&) {
    throw SynthesizerError::noGate();
}

} // namespace QuenmoorSynth
