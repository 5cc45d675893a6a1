// Any bytes as a MusicXML document: the reader either refuses them with MusicXMLError or gives a score whose
// parts flatten into events (every sum of exact lengths fits) with finite beats and durations.

#include "QuenmoorSynth/musicxml/MusicXMLReader.hpp"

#include <cmath>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto score = QuenmoorSynth::scoreFromMusicXML(std::span<const uint8_t>(data, size));
        if (!(score.bpm() > 0.0) || !std::isfinite(score.bpm())) __builtin_trap();
        for (const auto& part : score.parts()) {
            (void)QuenmoorSynth::ScoreElement::totalLength(part.elements());
            for (const auto& event : part.flatten())
                if (!std::isfinite(event.beat) || !std::isfinite(event.duration) || event.duration < 0.0)
                    __builtin_trap();
        }
    } catch (const QuenmoorSynth::MusicXMLError&) {
    }
    return 0;
}
