/*
 * Backs the voice pool template with its non-template parts: the error for a rejected voice count,
 * the search for the node that amplitude stealing reads, and the undoing of a half-built pool. The
 * pool's constructor calls the search once per added voice and keeps the pointer, so later reads
 * go straight to the node.
 */
#include "QuenmoorSynth/sequencing/VoicePool.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"

#include <array>
#include <string>
#include <string_view>

namespace QuenmoorSynth {

VoicePoolError VoicePoolError::invalidVoiceCount(int64_t count) {
    return VoicePoolError(Kind::invalidVoiceCount, count);
}

VoicePoolError::VoicePoolError(Kind kind, int64_t count)
    : Error("a voice pool needs at least one voice, not " + std::to_string(count))
    , kind_(kind)
    , count_(count) {}

namespace VoicePoolDetail {

// Declaration order decides, not the order of the names: a voice declaring "gain" before "amp"
// yields the gain node. The returned pointer does not own the node.
const ParameterNode* amplitudeNode(const SynthesizerBase& voice) {
    static constexpr std::array<std::string_view, 3> names = {"amplitude", "amp", "gain"};
    for (const SynthesizerBase::DeclaredParameter& declared : voice._declaredParameters()) {
        bool named = false;
        for (std::string_view name : names)
            named = named || declared.name == name;
        if (!named) continue;
        const ValidGeneratorInput input = declared.parameter->_projectedAsValidInput();
        // A matching name whose generator is of another type does not end the search; a later
        // declared parameter can still qualify.
        if (const auto* node = dynamic_cast<const ParameterNode*>(input.generator())) return node;
    }
    return nullptr;
}

double amplitude(const ParameterNode& node) noexcept {
    return node.value();
}

void rollBack(SynthesisEngine& engine, const std::vector<std::shared_ptr<SynthesizerBase>>& added) {
    for (auto voice = added.rbegin(); voice != added.rend(); ++voice) {
        // A refused removal is only reported, so the remaining voices still get their turn.
        if (engine.remove(*voice)) continue;
        const auto post = [] {
            QuenmoorMessageCenter::shared().warning(
                "VoicePool init rollback: engine.remove failed for partially-added voice (pendingQueue "
                "full); "
                "voice will be cleaned up when its parent group is freed.",
                "VoicePool.init");
        };
        try {
            dispatchToMainActor("VoicePool.init", post);
        } catch (const MainExecutorMissingError&) {
            // Without a main thread to hop to, the warning is posted from here rather than lost.
            post();
        }
    }
}

} // namespace VoicePoolDetail

} // namespace QuenmoorSynth
