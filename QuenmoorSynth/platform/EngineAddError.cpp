/*
 * Builds the exceptions for a refused or failed add, one static factory per kind. Each factory
 * completes its message first, then hands it to the private constructor together with the raw
 * identifiers, so callers can read either the text or the parts. The string fields are shared
 * between kinds: current_ and underlying_ change meaning with kind_ and stay empty where a kind
 * has nothing to put there.
 */
#include "QuenmoorSynth/platform/EngineAddError.hpp"

#include <utility>

namespace QuenmoorSynth {

EngineAddError::EngineAddError(Kind kind, std::string message, std::string current,
                               std::optional<std::string> prior, std::string underlying)
    : Error(std::move(message))
    , kind_(kind)
    , current_(std::move(current))
    , prior_(std::move(prior))
    , underlying_(std::move(underlying)) {}

EngineAddError EngineAddError::boundToOtherEngine(std::string current, std::optional<std::string> prior) {
    // With prior "B" and current "A" the text begins "Resource is already bound to engine B;
    // attempted bind to engine A".
    std::string text = "Resource is already bound to ";
    if (prior)
        text += "engine " + *prior;
    else
        text += "an unknown prior engine (deinited without unbind, or read-only refcount tier)";
    text += "; attempted bind to engine " + current +
            ". One Synthesizer / exclusive buffer may only be bound to one engine at a time. Build a fresh "
            "instance per engine, or use QuenmoorBuffer.bindReadOnly for cross-engine wavetable sharing.";
    // The text has already copied both identifiers, so moving them here is harmless; composing it
    // after the moves would read emptied strings.
    return EngineAddError(Kind::boundToOtherEngine, std::move(text), std::move(current), std::move(prior),
                          {});
}

EngineAddError EngineAddError::doubleAdd(std::string engine) {
    std::string text = "Synthesizer is already active in engine " + engine +
                       ". Call engine.remove(synth) and allow at least one processBlock before re-adding the "
                       "same instance.";
    // The holder and the asker are the same engine, so it goes into current_ and prior_ stays
    // empty.
    return EngineAddError(Kind::doubleAdd, std::move(text), std::move(engine), std::nullopt, {});
}

EngineAddError EngineAddError::rebuildFailed(std::string underlyingDescription) {
    std::string text = "Synthesizer.rebuildGraph() failed: " + underlyingDescription;
    return EngineAddError(Kind::rebuildFailed, std::move(text), {}, std::nullopt,
                          std::move(underlyingDescription));
}

EngineAddError EngineAddError::pendingQueueFull() {
    return EngineAddError(
        Kind::pendingQueueFull,
        "Engine pendingQueue is full \u2014 add event dropped. Reduce add cadence or increase "
        "eventQueueCapacity at engine init.",
        {}, std::nullopt, {});
}

EngineAddError EngineAddError::positionWithoutGroup() {
    return EngineAddError(
        Kind::positionWithoutGroup,
        "NodePosition head/tail names no group \u2014 nothing was added. Pass the group the "
        "node should join.",
        {}, std::nullopt, {});
}

EngineAddError EngineAddError::groupNotInEngine(std::string group, std::string engine) {
    std::string text = group + " is not in engine " + engine +
                       " \u2014 nothing was added. Add the group to the engine before adding into it.";
    // The group's name travels in underlying_, the field that group() and underlyingDescription()
    // both return.
    return EngineAddError(Kind::groupNotInEngine, std::move(text), std::move(engine), std::nullopt,
                          std::move(group));
}

} // namespace QuenmoorSynth
