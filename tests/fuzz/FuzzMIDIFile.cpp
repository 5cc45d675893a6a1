// Any bytes as a Standard MIDI File: the reader either refuses them with MIDIFileError or gives a model whose
// beats never decrease within a track and whose merged views hold every event.

#include "QuenmoorSynth/control/MIDIFile.hpp"

#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto file = QuenmoorSynth::MIDIFile::parse(std::span<const uint8_t>(data, size));
        size_t total = 0;
        for (const auto& track : file.tracks()) {
            for (size_t i = 1; i < track.events.size(); ++i)
                if (track.events[i].beat < track.events[i - 1].beat) __builtin_trap();
            total += track.events.size();
        }
        if (file.allEvents().size() != total) __builtin_trap();
        (void)file.tempoMap();
        (void)file.totalBeats();
    } catch (const QuenmoorSynth::MIDIFileError&) {
    }
    return 0;
}
