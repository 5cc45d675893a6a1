#pragma once

// The events of a parsed Standard MIDI File as the file player reads them: each one placed in beats (quarter
// notes) from the start of the file, with its track, and carrying a channel message, a tempo or another meta
// event. A reader of files hands the player its merged events in this form; the player needs nothing else
// of the file.

#include "QuenmoorSynth/control/MIDIMessage.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

struct MIDIFilePlaybackEvent {
    enum class Type : uint8_t { midi, tempo, meta };

    /// Quarter notes from the start of the file.
    double beat = 0;
    /// The position of the event's track chunk, from 0.
    int trackIndex = 0;
    Type type = Type::meta;
    /// The channel message of a `midi` event.
    std::optional<MIDIMessage> message;
    /// The microseconds per quarter note of a `tempo` event.
    uint32_t microsecondsPerQuarter = 0;
    /// The meta type byte and payload of a `meta` event (time and key signatures, texts, end of track).
    uint8_t metaType = 0;
    std::vector<uint8_t> metaPayload;

    static MIDIFilePlaybackEvent midi(double beat, int trackIndex, MIDIMessage message) {
        MIDIFilePlaybackEvent event;
        event.beat = beat;
        event.trackIndex = trackIndex;
        event.type = Type::midi;
        event.message = std::move(message);
        return event;
    }
    static MIDIFilePlaybackEvent tempo(double beat, int trackIndex, uint32_t microsecondsPerQuarter) {
        MIDIFilePlaybackEvent event;
        event.beat = beat;
        event.trackIndex = trackIndex;
        event.type = Type::tempo;
        event.microsecondsPerQuarter = microsecondsPerQuarter;
        return event;
    }
    static MIDIFilePlaybackEvent meta(double beat, int trackIndex, uint8_t metaType,
                                      std::vector<uint8_t> payload = {}) {
        MIDIFilePlaybackEvent event;
        event.beat = beat;
        event.trackIndex = trackIndex;
        event.type = Type::meta;
        event.metaType = metaType;
        event.metaPayload = std::move(payload);
        return event;
    }
};

/// Tracks of events in file order; `mergedPlaybackEvents` orders them as one stream.
using MIDIFilePlaybackTracks = std::vector<std::vector<MIDIFilePlaybackEvent>>;

/// Every event of every track, sorted stably by beat and, at equal beats, by track index: events of one track
/// at one beat keep their file order.
std::vector<MIDIFilePlaybackEvent> mergedPlaybackEvents(const MIDIFilePlaybackTracks& tracks);

} // namespace QuenmoorSynth
