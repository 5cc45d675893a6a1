/*
 * Supplies the node defaults: rendering does nothing, release always throws, and free hands the
 * engine a shared_from_this() pointer, so a shared_ptr must already own the node.
 */
#include "QuenmoorSynth/engine/Synthesizer.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

namespace QuenmoorSynth {

SynthesizerError::SynthesizerError(Kind kind)
    : Error("noGate")
    , kind_(kind) {}

Synthesizer::~Synthesizer() = default;

void Synthesizer::evaluate(const SynthGraph&, int64_t) {}

void Synthesizer::release(SynthesisEngine&) {
    throw SynthesizerError::noGate();
}

void Synthesizer::free(SynthesisEngine& engine) {
    engine.remove(shared_from_this());
}

} // namespace QuenmoorSynth
