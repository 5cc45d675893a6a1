#pragma once

// The clefs of a part or a clef change, with the MusicXML sign, line and octave change of each. The automatic
// clef (`auto_`, since auto is a C++ keyword) writes as a treble clef; a part whose clef is automatic gets
// one inferred from its median MIDI note.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace QuenmoorSynth {

enum class Clef : uint8_t { treble, bass, alto, tenor, treble8vb, percussion, auto_ };

inline constexpr std::array<Clef, 7> allClefs{Clef::treble,    Clef::bass,       Clef::alto, Clef::tenor,
                                              Clef::treble8vb, Clef::percussion, Clef::auto_};

struct MusicXMLClef {
    std::string_view sign;
    std::optional<int64_t> line;
    std::optional<int64_t> octaveChange;
    friend bool operator==(const MusicXMLClef&, const MusicXMLClef&) = default;
};

/// treble "G" 2; bass "F" 4; alto "C" 3; tenor "C" 4; treble8vb "G" 2 down an octave; percussion
/// "percussion" without line; auto_ "G" 2.
MusicXMLClef musicXMLClef(Clef clef) noexcept;

/// Medians below this MIDI note read best in the bass clef.
inline constexpr int64_t clefAutoBassThresholdMidi = 57;

/// Bass when a median is given and lies below 57; treble otherwise.
constexpr Clef inferredClef(std::optional<int64_t> medianMidi) noexcept {
    return medianMidi && *medianMidi < clefAutoBassThresholdMidi ? Clef::bass : Clef::treble;
}

} // namespace QuenmoorSynth
