#pragma once

// What sounds: letters and accidentals spell a NoteName (quarter tones included); a Pitch is a MIDI note
// number, a frequency, or a spelled name in an octave (scientific numbering: middle C is C4). The optional
// accessors answer nothing for a pitch outside the MIDI range, a rest or a frequency that is not positive.
//
// Transposition by a spelled interval (NoteName::transposed, Pitch::transposed) is declared here and built
// with the intervals in Interval.cpp; include Interval.hpp to call it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QuenmoorSynth {

class Interval;
enum class IntervalDirection : uint8_t;

/// The seven letters; their index (c 0 ... b 6) is the letter arithmetic of intervals and scales.
enum class Letter : uint8_t { c, d, e, f, g, a, b };

inline constexpr std::array<Letter, 7> allLetters{Letter::c, Letter::d, Letter::e, Letter::f,
                                                  Letter::g, Letter::a, Letter::b};

constexpr int64_t letterIndex(Letter letter) noexcept {
    return static_cast<int64_t>(letter);
}
/// The letter with index `index` mod 7 (the remainder taken non-negative).
Letter letterAtIndex(int64_t index) noexcept;
/// 0, 2, 4, 5, 7, 9, 11.
int64_t rootSemitone(Letter letter) noexcept;
/// "C" ... "B".
std::string_view glyph(Letter letter) noexcept;

enum class Accidental : uint8_t {
    doubleFlat,
    threeQuarterFlat,
    flat,
    quarterFlat,
    natural,
    quarterSharp,
    sharp,
    threeQuarterSharp,
    doubleSharp,
};

inline constexpr std::array<Accidental, 9> allAccidentals{
    Accidental::doubleFlat,  Accidental::threeQuarterFlat,  Accidental::flat,
    Accidental::quarterFlat, Accidental::natural,           Accidental::quarterSharp,
    Accidental::sharp,       Accidental::threeQuarterSharp, Accidental::doubleSharp};

inline constexpr double centsPerSemitone = 100.0;

/// -2.0 ... 2.0 in steps of a half.
double semitones(Accidental accidental) noexcept;
/// The semitones times 100: -200 ... 200.
int64_t cents(Accidental accidental) noexcept;
bool isQuarterTone(Accidental accidental) noexcept;
/// "𝄫", "♭d", "♭", "♭q", "" (natural), "♯q", "♯", "♯d", "𝄪".
std::string_view glyph(Accidental accidental) noexcept;

/// A spelled pitch class. C♯ and D♭ are different names.
struct NoteName {
    Letter letter = Letter::c;
    Accidental accidental = Accidental::natural;

    /// Letter plus accidental in semitones, not wrapped: B♯ is 12.0, C♭ -1.0.
    double semitones() const noexcept;
    /// `semitones` rounded half away from zero: C quarter-sharp is 1, C quarter-flat -1.
    int64_t semitone() const noexcept;
    /// `semitones` as an integer; nothing for a quarter-tone accidental.
    std::optional<int64_t> semitoneInt() const noexcept;
    /// The letter's glyph and the accidental's: "C♯", "B♭", "C".
    std::string glyph() const;
    /// The name as code writes it: "c", "cSharp", "bThreeQuarterFlat".
    std::string description() const;

    /// This name moved by `interval` in `direction`, spelled by the letter steps of the interval. Throws
    /// IntervalError::quarterToneUnsupported for a quarter-tone name and unrepresentableSpelling when the new
    /// letter would need more than a double sharp or flat.
    NoteName transposed(const Interval& interval, IntervalDirection direction) const;

    friend bool operator==(const NoteName&, const NoteName&) noexcept = default;

    // The 63 names, the lower-case letter with the accidental's suffix.
    static const NoteName cDoubleFlat, cThreeQuarterFlat, cFlat, cQuarterFlat, c, cQuarterSharp, cSharp,
        cThreeQuarterSharp, cDoubleSharp;
    static const NoteName dDoubleFlat, dThreeQuarterFlat, dFlat, dQuarterFlat, d, dQuarterSharp, dSharp,
        dThreeQuarterSharp, dDoubleSharp;
    static const NoteName eDoubleFlat, eThreeQuarterFlat, eFlat, eQuarterFlat, e, eQuarterSharp, eSharp,
        eThreeQuarterSharp, eDoubleSharp;
    static const NoteName fDoubleFlat, fThreeQuarterFlat, fFlat, fQuarterFlat, f, fQuarterSharp, fSharp,
        fThreeQuarterSharp, fDoubleSharp;
    static const NoteName gDoubleFlat, gThreeQuarterFlat, gFlat, gQuarterFlat, g, gQuarterSharp, gSharp,
        gThreeQuarterSharp, gDoubleSharp;
    static const NoteName aDoubleFlat, aThreeQuarterFlat, aFlat, aQuarterFlat, a, aQuarterSharp, aSharp,
        aThreeQuarterSharp, aDoubleSharp;
    static const NoteName bDoubleFlat, bThreeQuarterFlat, bFlat, bQuarterFlat, b, bQuarterSharp, bSharp,
        bThreeQuarterSharp, bDoubleSharp;
};

/// A MIDI note number, a frequency in hertz, or a spelled name with an octave. A `midi` 69, a `freq` 440.0
/// and a `named` A4 are three different values.
class Pitch {
public:
    enum class Kind : uint8_t { midi, freq, named };

    static constexpr double referenceMidiNote = 69.0;
    static constexpr double referenceFrequencyHz = 440.0;
    static constexpr int64_t maxMidiNote = 127;
    static constexpr int64_t semitonesPerOctave = 12;
    static constexpr int64_t midiOctaveOffset = 1;
    /// `midi`(-1).
    static const Pitch rest;

    static constexpr Pitch midi(int64_t note) noexcept { return Pitch(Kind::midi, note, 0.0, {}); }
    static constexpr Pitch freq(double hertz) noexcept { return Pitch(Kind::freq, 0, hertz, {}); }
    static constexpr Pitch named(NoteName name, int64_t octave) noexcept {
        return Pitch(Kind::named, octave, 0.0, name);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    /// The `midi` payload.
    constexpr int64_t midiNumber() const noexcept { return integer_; }
    /// The `freq` payload.
    constexpr double hertz() const noexcept { return hertz_; }
    /// The `named` payload.
    constexpr const NoteName& name() const noexcept { return name_; }
    constexpr int64_t octave() const noexcept { return integer_; }

    /// Only `midi`(-1).
    bool isRest() const noexcept { return kind_ == Kind::midi && integer_ == -1; }

    /// The pitch as a fractional MIDI note, when it lies in 0 ... 127. A named pitch's octave goes with its
    /// letter: B♯4 is 72, C♭4 is 59. Stops the program when (octave + 1) × 12 overflows.
    std::optional<double> midiNoteFractional() const;
    /// `midiNoteFractional` rounded half away from zero.
    std::optional<int64_t> midiNote() const;
    /// A positive `freq` unchanged (no upper bound); otherwise 440 × 2^((m - 69) / 12) of the MIDI value.
    std::optional<double> frequency() const;
    /// Moved by whole octaves into [low, high], keeping its kind; unchanged when any of the three has no MIDI
    /// value, the range is reversed, or the range is narrower than an octave and misses this pitch class.
    Pitch mapIntoRange(const Pitch& low, const Pitch& high) const;
    /// The case as code writes it: "midi(60)", "freq(440.0)", "named(cSharp, 4)".
    std::string description() const;

    /// Moved by `interval` in `direction`: a MIDI number by its semitones (a rest stays a rest), a frequency
    /// by 2^(k / 12), a named pitch respelled as NoteName::transposed does (its errors propagate).
    Pitch transposed(const Interval& interval, IntervalDirection direction) const;

    /// Same case and equal payloads; frequencies as numbers.
    friend bool operator==(const Pitch& a, const Pitch& b) noexcept {
        if (a.kind_ != b.kind_) return false;
        switch (a.kind_) {
        case Kind::midi:
            return a.integer_ == b.integer_;
        case Kind::freq:
            return a.hertz_ == b.hertz_;
        case Kind::named:
            return a.name_ == b.name_ && a.integer_ == b.integer_;
        }
        return false;
    }

private:
    constexpr Pitch(Kind kind, int64_t integer, double hertz, NoteName name) noexcept
        : kind_(kind)
        , integer_(integer)
        , hertz_(hertz)
        , name_(name) {}

    Kind kind_;
    /// The MIDI number or the octave.
    int64_t integer_;
    double hertz_;
    NoteName name_;
};

inline constexpr Pitch Pitch::rest = Pitch::midi(-1);

} // namespace QuenmoorSynth

/// The letter, then the accidental.
template <>
struct std::hash<QuenmoorSynth::NoteName> {
    size_t operator()(const QuenmoorSynth::NoteName& value) const noexcept;
};

/// The case index, then the payload (the MIDI number; the frequency; letter, accidental and octave).
template <>
struct std::hash<QuenmoorSynth::Pitch> {
    size_t operator()(const QuenmoorSynth::Pitch& value) const noexcept;
};
