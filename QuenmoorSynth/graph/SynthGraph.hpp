#pragma once

// The evaluation context every node evaluation and every generator computation receives.

#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace QuenmoorSynth {

class RenderTiming;
class SynthesisEngine;
struct ScratchBuses;

/// A synthesizer's parameters by name. Each synthesizer owns one; the engine owns one that stays empty.
class ParameterTable {
public:
    std::map<std::string, ValidGeneratorInput> inputs;
};

/// Lives for one evaluation call and is passed by reference; copies are cheap. The engine outlives every
/// evaluation of its graphs, so the context refers to it without owning it.
struct SynthGraph {
    /// The engine's own empty parameter table and no scratch buses. Defined with the engine.
    SynthGraph(SynthesisEngine& engine, int64_t busOffset) noexcept;

    SynthesisEngine* engine;
    /// The engine's block shape and segment serial (the same engine, seen by the generator contract).
    const RenderTiming* timing;
    /// Index inside the current engine block of the segment's first sample.
    int64_t busOffset;
    /// The parameters of the synthesizer being evaluated.
    ParameterTable* _parameterTable;
    /// Set only while a parallel group's child is computed: audio-bus writers write these instead.
    ScratchBuses* _scratchBuses = nullptr;
};

} // namespace QuenmoorSynth
