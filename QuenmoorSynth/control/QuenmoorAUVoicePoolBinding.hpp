#pragma once

// Plays incoming MIDI notes on a voice pool: a note-on takes a voice from the pool and hands it to the
// plug-in author's callback to set up for the note; a note-off frees the voices holding the note and tells
// the second callback, once for every voice of the pool, so the callback can release its own. The channel
// mode messages "all notes off" (controller 123) and "all sound off" (controller 120) free every busy voice,
// each told of the note it held, as a host's panic button expects. handle() has the shape of a plug-in
// unit's MIDI handler, and works as well with MIDI from any other source.
//
// The binding keeps no state and takes no lock: inside a plug-in it runs on the host's render thread, where
// it is as safe as the pool's note operations (which allocate nothing) and the two callbacks are.

#include "QuenmoorSynth/control/MIDIMessage.hpp"
#include "QuenmoorSynth/sequencing/VoicePool.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// The divisor that turns a MIDI velocity into 0 ... 1.
inline constexpr uint8_t midiVelocityMax = 127;
/// The channel mode controllers that end every note of the channel.
inline constexpr uint8_t midiAllSoundOff = 120;
inline constexpr uint8_t midiAllNotesOff = 123;

template <class T>
requires std::derived_from<T, SynthesizerBase>
class QuenmoorAUVoicePoolBinding {
public:
    /// Sets the voice up for a note; the velocity is 0 ... 1.
    using NoteOnConfigure = std::function<void(T& voice, int64_t note, double velocity)>;
    /// Told of a note-off, once for every voice of the pool.
    using NoteOffConfigure = std::function<void(T& voice, int64_t note)>;

    QuenmoorAUVoicePoolBinding(std::shared_ptr<VoicePool<T>> pool, std::optional<uint8_t> channelFilter,
                               NoteOnConfigure noteOn, NoteOffConfigure noteOff)
        : noteOnConfigure(std::move(noteOn))
        , noteOffConfigure(std::move(noteOff))
        , channelFilter(channelFilter)
        , pool_(std::move(pool)) {}

    const std::shared_ptr<VoicePool<T>>& pool() const noexcept { return pool_; }

    /// Handles one message; the sample time is not used. Only note-ons, note-offs and the controllers all
    /// notes off and all sound off on the filtered channel (or any channel without a filter) do anything;
    /// the release velocity is not passed on.
    void handle(const MIDIMessage& message, int64_t /*sampleTime*/) {
        const bool isNoteOn = message.kind() == MIDIMessage::Kind::noteOn;
        const bool endsAll =
            message.kind() == MIDIMessage::Kind::controlChange &&
            (message.controller() == midiAllNotesOff || message.controller() == midiAllSoundOff);
        if (!isNoteOn && !endsAll && message.kind() != MIDIMessage::Kind::noteOff) return;
        if (channelFilter && *channelFilter != message.channel()) return;
        if (endsAll) {
            endAllNotes();
            return;
        }
        const auto note = static_cast<int64_t>(message.note());
        if (isNoteOn) {
            const std::shared_ptr<T>& voice = pool_->noteOn(note);
            if (noteOnConfigure) noteOnConfigure(*voice, note, message.velocity() / double(midiVelocityMax));
            return;
        }
        pool_->noteOff(note);
        if (!noteOffConfigure) return;
        for (const std::shared_ptr<T>& voice : pool_->voices())
            noteOffConfigure(*voice, note);
    }

    // Settable after construction, from the thread that calls handle() (or while it is not called).
    NoteOnConfigure noteOnConfigure;
    NoteOffConfigure noteOffConfigure;
    /// The only channel (0 ... 15) handled; none handles every channel.
    std::optional<uint8_t> channelFilter;

private:
    /// Tells every busy voice of the note it holds, then frees them all.
    void endAllNotes() {
        if (noteOffConfigure) {
            const std::vector<VoiceState>& states = pool_->states();
            for (size_t index = 0; index < states.size(); ++index)
                if (states[index].isActive) noteOffConfigure(*pool_->voices()[index], states[index].note);
        }
        pool_->allNotesOff();
    }

    std::shared_ptr<VoicePool<T>> pool_;
};

} // namespace QuenmoorSynth
