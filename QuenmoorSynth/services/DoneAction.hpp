#pragma once

// What a finishing generator asks for when it reaches its end, and the probe through which the engine
// learns that it has.

#include <cstdint>

namespace QuenmoorSynth {

/// The request of a finite generator (buffer playback and recording, disk input, envelopes, lines) once it
/// has finished. Hashes as its case index.
enum class DoneAction : int64_t {
    /// Keep the final value; the synthesizer plays on.
    nothing,
    /// Ask the engine to free the synthesizer the generator belongs to.
    freeNode,
    /// Start again from the beginning.
    loop,
};

/// Implemented by finishing generators. The engine's auto-free poll reads `needsFree()` on its own queue
/// while the generator runs on the audio thread, so implementations answer from an atomic flag and never
/// block.
class DoneActionWatchable {
public:
    virtual ~DoneActionWatchable();

    /// True once the generator has finished and its done action was DoneAction::freeNode.
    virtual bool needsFree() const = 0;

protected:
    DoneActionWatchable() = default;
    DoneActionWatchable(const DoneActionWatchable&) = default;
    DoneActionWatchable& operator=(const DoneActionWatchable&) = default;
};

} // namespace QuenmoorSynth
