#pragma once

// How long a note, chord or rest lasts: exactly, as a Fraction of quarter notes, or approximately, as a
// double number of quarter-note beats. The operations keep the case: nothing here converts one into the
// other or rounds a double.
//
// Beside it, the note-value splitting: the exact lookup of a length in the notation vocabulary (a note type
// with zero, one or two dots) and the greedy split of any length into such pieces, which rest filling and the
// MusicXML writer use to spell rests and notes of arbitrary length.

#include "QuenmoorSynth/score/Fraction.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace QuenmoorSynth {

class NoteDuration {
public:
    enum class Kind : uint8_t { fraction, beats };

    /// `fraction` 0/1.
    constexpr NoteDuration() noexcept = default;
    static NoteDuration fraction(Fraction value) noexcept { return NoteDuration(value); }
    static NoteDuration beats(double value) noexcept { return NoteDuration(value); }

    static const NoteDuration zero;
    static const NoteDuration doubleWhole, breve;
    static const NoteDuration whole, semibreve;
    static const NoteDuration half, minim;
    static const NoteDuration quarter, crotchet;
    static const NoteDuration eighth, quaver;
    static const NoteDuration sixteenth, semiquaver;
    static const NoteDuration thirtySecond, demisemiquaver;
    static const NoteDuration sixtyFourth, hemidemisemiquaver;

    Kind kind() const noexcept { return kind_; }
    /// The `beats` payload, or the fraction as a double.
    double beats() const noexcept { return kind_ == Kind::beats ? beats_ : fraction_.toDouble(); }
    /// The `fraction` payload; nothing for `beats`.
    std::optional<Fraction> asFraction() const noexcept {
        if (kind_ == Kind::fraction) return fraction_;
        return std::nullopt;
    }

    /// Times 3/2 (a fraction) or 1.5 (beats).
    NoteDuration dotted() const;
    /// Times 7/4 (a fraction) or 1.75 (beats).
    NoteDuration doubleDotted() const;
    static NoteDuration dotted(const NoteDuration& value) { return value.dotted(); }
    static NoteDuration doubleDotted(const NoteDuration& value) { return value.doubleDotted(); }
    /// A fraction times `factor` (the duration on the left); beats times the factor as a double.
    NoteDuration scaled(const Fraction& factor) const;

    /// Same case and equal payloads: fractions field by field, doubles as numbers (NaN equals nothing,
    /// 0.0 equals -0.0); `fraction` 1 never equals `beats` 1.0.
    friend bool operator==(const NoteDuration& a, const NoteDuration& b) noexcept {
        if (a.kind_ != b.kind_) return false;
        return a.kind_ == Kind::fraction ? a.fraction_ == b.fraction_ : a.beats_ == b.beats_;
    }

private:
    constexpr explicit NoteDuration(Fraction value) noexcept
        : fraction_(value) {}
    constexpr explicit NoteDuration(double value) noexcept
        : kind_(Kind::beats)
        , beats_(value) {}

    Kind kind_ = Kind::fraction;
    Fraction fraction_;
    double beats_ = 0.0;
};

/// One row of the note-type table: a length in quarter notes and its MusicXML note-type text.
struct MusicXMLNoteTypeRow {
    Fraction length;
    std::string_view type;
};

/// The eight note types, longest first, each half the one before: 8 "breve", 4 "whole", 2 "half",
/// 1 "quarter", 1/2 "eighth", 1/4 "16th", 1/8 "32nd", 1/16 "64th". The MusicXML writer and reader share it.
const std::array<MusicXMLNoteTypeRow, 8>& musicXMLNoteTypes();

/// A note type's dotting: the factor its length is multiplied by, and the number of dots.
struct DotFactor {
    Fraction factor;
    int64_t dots;
};

/// Two dots (7/4), one dot (3/2), none (1/1), in this order: for one note type the candidates fall strictly,
/// so the first that fits is the longest. The note-value lookups here and the MusicXML writer's try them so.
const std::array<DotFactor, 3>& dotFactors();

/// A notated length: the MusicXML note-type text and its dots (0 to 2).
struct MusicXMLNoteType {
    std::string_view type;
    int64_t dots = 0;
    friend bool operator==(const MusicXMLNoteType&, const MusicXMLNoteType&) = default;
};

/// One piece of a split: its length, note type and dots.
struct MusicXMLNoteValue {
    Fraction duration;
    std::string_view type;
    int64_t dots = 0;
    friend bool operator==(const MusicXMLNoteValue&, const MusicXMLNoteValue&) = default;
};

/// The note type and dots whose length is exactly `duration`, trying every row with two dots (7/4), one dot
/// (3/2) and none; nothing when no notated value has that length (1/3, 0, negative lengths).
std::optional<MusicXMLNoteType> musicXMLNoteType(const Fraction& duration);

/// Splits `duration` greedily into the largest notated values that fit, at most 64 pieces (whatever remains
/// after the 64th is dropped). A positive remainder below a 64th becomes one last "64th" piece of its own
/// length. A duration of 0 or less gives one piece of that duration, typed by the exact lookup or "quarter".
std::vector<MusicXMLNoteValue> musicXMLNoteValues(const Fraction& duration);

} // namespace QuenmoorSynth

/// Combines the case index (0 fraction, 1 beats), then the numerator and denominator or the double.
template <>
struct std::hash<QuenmoorSynth::NoteDuration> {
    size_t operator()(const QuenmoorSynth::NoteDuration& value) const noexcept;
};
