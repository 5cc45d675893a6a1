/*
 * Gives each clef its MusicXML sign, staff line and octave change, with an empty optional where
 * the clef has none.
 */
#include "QuenmoorSynth/score/Clef.hpp"

namespace QuenmoorSynth {

MusicXMLClef musicXMLClef(Clef clef) noexcept {
    switch (clef) {
    case Clef::treble:
        return {"G", 2, std::nullopt};
    case Clef::bass:
        return {"F", 4, std::nullopt};
    case Clef::alto:
        return {"C", 3, std::nullopt};
    case Clef::tenor:
        return {"C", 4, std::nullopt};
    case Clef::treble8vb:
        return {"G", 2, -1};
    case Clef::percussion:
        return {"percussion", std::nullopt, std::nullopt};
    case Clef::auto_:
        return {"G", 2, std::nullopt};
    }
    // Reached only by a value outside the enumeration, which reads as treble.
    return {"G", 2, std::nullopt};
}

} // namespace QuenmoorSynth
