#pragma once

// QuenmoorMessageContext: what a handler of control input (MIDI, OSC, engine triggers) receives with each
// message to act on the engine: start, stop and schedule synthesizers, set parameters. The operations
// return at once and never throw into the handler: failures are printed ("[Quenmoor] MessageContext.add
// failed: ...") or, for parameters, posted to the message center.
//
// Two forms:
// - posted (the usual one): each operation is handed to the main thread and runs there after the handler
//   returns, in the order the handler called them;
// - immediate: each operation runs at once on the calling thread, which must be the engine's owner thread.
//   The offline file driver drains trigger handlers on its rendering thread, which owns the engine it
//   renders, so the handlers' mutations take effect there before the next block, without waiting for a
//   main thread that may itself be waiting for the render.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace QuenmoorSynth {

class SynthesisEngine;
class Synthesizer;
class SynthesizerBase;

class QuenmoorMessageContext {
public:
    /// The posted form. Its operations throw MainExecutorMissingError when no main executor is installed.
    explicit QuenmoorMessageContext(std::shared_ptr<SynthesisEngine> engine);
    /// The immediate form, for the engine's owner thread.
    static QuenmoorMessageContext immediate(std::shared_ptr<SynthesisEngine> engine);

    const std::shared_ptr<SynthesisEngine>& engine() const noexcept { return engine_; }
    bool isImmediate() const noexcept { return immediate_; }

    /// Starts the synthesizer at the engine's current time.
    void add(std::shared_ptr<Synthesizer> synth) const;
    /// Removes it at the engine's current time; a full queue is counted by the engine, not reported here.
    void remove(std::shared_ptr<Synthesizer> synth) const;
    /// Starts it at an engine sample time.
    void schedule(std::shared_ptr<Synthesizer> synth, int64_t sampleTime) const;
    /// Starts it that many seconds after the engine's current time.
    void scheduleAfter(std::shared_ptr<Synthesizer> synth, double seconds) const;
    /// Sets a live or user-interface parameter by name; an unknown name posts a warning to the shared
    /// message center (source "QuenmoorMessageContext.set").
    void set(std::string name, double value, std::shared_ptr<SynthesizerBase> synth) const;

private:
    QuenmoorMessageContext(std::shared_ptr<SynthesisEngine> engine, bool immediate);
    void dispatch(std::function<void()> work) const;

    std::shared_ptr<SynthesisEngine> engine_;
    bool immediate_;
};

} // namespace QuenmoorSynth
