#pragma once

// What a snippet's body sees: `SnippetContext& context`, through which it plays synthesizers, fills and
// frees named slots and writes to the scratchpad's console. One context is made per snippet run; it refers
// to its session without owning it, and using it after the session is gone stops the program. Every
// operation belongs to the main thread, where the snippet body runs: code that hands the context to another
// thread (a routine, a timer) must bring each call back to the main thread first.
//
// Failures are answered with false and, for the play operations, a line in the session's message log;
// nothing is thrown into snippet code.

#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"

#include <memory>
#include <optional>
#include <string>

namespace QuenmoorSynth {
class SynthesisEngine;
class Synthesizer;
} // namespace QuenmoorSynth

namespace QuenmoorLiveCompile {

class LiveSession;

class SnippetContext : public std::enable_shared_from_this<SnippetContext> {
public:
    /// The graph a played closure returns.
    using Make = QuenmoorSynth::ClosureSynthesizer::Make;

    explicit SnippetContext(std::weak_ptr<LiveSession> session);

    /// The session that made this context.
    std::shared_ptr<LiveSession> session() const;
    /// The session's engine.
    const std::shared_ptr<QuenmoorSynth::SynthesisEngine>& engine() const;

    /// Adds the synthesizer now and tracks it, so that the next non-additive run removes it. A refused add
    /// logs "engine.add failed: " and the refusal's text; those the engine had no room for during a run are
    /// counted instead, and the run logs them in one line when it ends.
    bool play(std::shared_ptr<QuenmoorSynth::Synthesizer> synth);
    /// Swaps the synthesizer into the named slot, at once or on the swap rule's next beat or bar. A failure
    /// logs "play(slot: \"<name>\") failed: " and the error's text; the slot keeps what it had. A swap on a
    /// beat or bar is sent with the run's others when the snippet returns: the engine's refusal of it then
    /// fails the run, with a line for the slot.
    bool play(const std::string& slot, std::shared_ptr<QuenmoorSynth::Synthesizer> synth);
    /// The closure's graph as a ClosureSynthesizer on `bus` (from which a multichannel graph fills one bus
    /// per channel), played into the slot.
    bool play(const std::string& slot, QuenmoorSynth::ValidBus bus, Make graph);
    /// The closure's graph as a ClosureSynthesizer on `bus`, added now and tracked.
    bool play(QuenmoorSynth::ValidBus bus, Make graph);
    /// The same on bus 0: `context.play([] { return ...; })`.
    bool play(Make graph);

    /// Releases the slot's synthesizer (LiveSession::releaseSlot).
    bool release(const std::string& slot);
    /// Removes the slot's synthesizer now (LiveSession::clearSlot).
    bool free(const std::string& slot);
    /// Stores the session's reported sample rate.
    void reportSampleRate(double sampleRate);
    /// Writes a line to the session's message log, which the scratchpad moves to its console.
    void reportMessage(std::string message);
    /// What the snippet body threw, set by the snippet entry, which logs "snippet failed: " and the text;
    /// the run then counts as failed.
    void reportFailure(std::string thrown);
    const std::optional<std::string>& failure() const noexcept { return failure_; }

private:
    LiveSession& live() const;

    std::weak_ptr<LiveSession> session_;
    std::optional<std::string> failure_;
};

} // namespace QuenmoorLiveCompile
