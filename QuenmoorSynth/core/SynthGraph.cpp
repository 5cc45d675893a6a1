/*
 * Ties a graph to an engine by pointer and starts it on that engine's empty parameter table.
 */
#include "QuenmoorSynth/core/SynthGraph.hpp"

#include "QuenmoorSynth/core/SynthesisEngine.hpp"

namespace QuenmoorSynth {

SynthGraph::SynthGraph(SynthesisEngine& engine, int64_t busOffset) noexcept
    : engine(&engine)
    , busOffset(busOffset)
    , _parameterTable(&engine._emptyParameterTable()) {}

} // namespace QuenmoorSynth
