#pragma once

// A spelled collection of note names over a tonic. It answers where a name lies in it (degree(of:), with an
// alteration for names outside it) and builds pitches from degrees, octave numbers stepping at the tonic's
// letter. The nineteen named scales are built from fixed interval lists by spelled transposition.

#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/score/Interval.hpp"
#include "QuenmoorSynth/score/Pitch.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QuenmoorSynth {

struct PitchCollection;

/// The refusal to build a scale, or an operation that needs spelled pitches meeting a MIDI or frequency
/// pitch. `what()` is the case as code writes it: "tonicMismatch(tonic: C, firstDegree: D)".
class ScaleError : public Error {
public:
    enum class Kind : uint8_t {
        /// A constructor was given no intervals, degrees or pitches.
        emptyDegrees,
        /// The first degree is not the tonic.
        tonicMismatch,
        /// An operation that needs spelled pitches met a `midi` or `freq` pitch.
        nonNamedPitch,
    };

    static ScaleError emptyDegrees();
    static ScaleError tonicMismatch(NoteName tonic, NoteName firstDegree);
    static ScaleError nonNamedPitch(Pitch pitch);

    Kind kind() const noexcept { return kind_; }
    /// tonicMismatch: the tonic and the first degree.
    NoteName tonic() const noexcept { return tonic_; }
    NoteName firstDegree() const noexcept { return firstDegree_; }
    /// nonNamedPitch: the offending pitch.
    Pitch pitch() const noexcept { return pitch_; }

    friend bool operator==(const ScaleError& a, const ScaleError& b) noexcept {
        return a.kind_ == b.kind_ && a.tonic_ == b.tonic_ && a.firstDegree_ == b.firstDegree_ &&
               a.pitch_ == b.pitch_;
    }

private:
    ScaleError(Kind kind, std::string message, NoteName tonic, NoteName firstDegree, Pitch pitch);

    Kind kind_;
    NoteName tonic_;
    NoteName firstDegree_;
    Pitch pitch_;
};

/// A 0-based position in a scale's degrees and the semitones to add to that degree's accidental.
struct ScaleDegree {
    int64_t index = 0;
    int64_t alteration = 0;
    friend bool operator==(const ScaleDegree&, const ScaleDegree&) noexcept = default;
};

class Scale {
public:
    /// Each degree is the tonic transposed up by the interval at its position. Throws
    /// ScaleError::emptyDegrees for no intervals and the IntervalError of a spelling that fails
    /// (quarterToneUnsupported for a quarter-tone tonic). The first interval need not be a unison.
    Scale(NoteName tonic, const std::vector<Interval>& intervals);
    /// Throws ScaleError: emptyDegrees, or tonicMismatch when the first degree is not the tonic.
    Scale(NoteName tonic, std::vector<NoteName> degrees);
    /// The pitches' names, octaves dropped. Throws ScaleError: emptyDegrees, nonNamedPitch for the first
    /// pitch that is not named, tonicMismatch.
    Scale(NoteName tonic, const std::vector<Pitch>& pitches);

    static Scale major(NoteName tonic);
    static Scale ionian(NoteName tonic);
    static Scale dorian(NoteName tonic);
    static Scale phrygian(NoteName tonic);
    static Scale lydian(NoteName tonic);
    static Scale mixolydian(NoteName tonic);
    static Scale aeolian(NoteName tonic);
    static Scale naturalMinor(NoteName tonic);
    static Scale locrian(NoteName tonic);
    static Scale harmonicMinor(NoteName tonic);
    static Scale melodicMinor(NoteName tonic);
    static Scale wholeTone(NoteName tonic);
    static Scale chromatic(NoteName tonic);
    static Scale octatonicHalfWhole(NoteName tonic);
    static Scale octatonicWholeHalf(NoteName tonic);
    static Scale augmentedScale(NoteName tonic);
    static Scale majorPentatonic(NoteName tonic);
    static Scale minorPentatonic(NoteName tonic);
    static Scale blues(NoteName tonic);

    const NoteName& tonic() const noexcept { return tonic_; }
    const std::vector<NoteName>& degrees() const noexcept { return degrees_; }
    int64_t count() const noexcept { return static_cast<int64_t>(degrees_.size()); }

    /// The degree at `degree` mod count, the remainder taken non-negative: -1 is the last degree.
    NoteName noteName(int64_t degree) const;
    /// Where `name` lies: the first equal degree; else the first of the same pitch class; else the first
    /// with the same letter, altered by the accidentals' difference; else the nearest by pitch class
    /// (a tritone counts as -6, the earliest wins ties), altered by the signed distance.
    std::optional<ScaleDegree> degree(const NoteName& name) const;
    /// True when some degree has the name's pitch class (B♯ is in C major).
    bool contains(const NoteName& name) const;
    /// The named pitch of `degree` (any integer) counted from the tonic in `octave`; octave numbers step at
    /// the tonic's letter: in A minor degree 2 of octave 4 is C5.
    Pitch pitch(int64_t degree, int64_t octave) const;

    /// The collection moved by `degrees` steps along this scale, keeping alterations; a rest stays. The
    /// result keeps the collection's own reference scale. Throws ScaleError::nonNamedPitch for a MIDI or
    /// frequency pitch and IntervalError::unrepresentableSpelling. Built with the collections.
    PitchCollection transposeDiatonic(const PitchCollection& collection, int64_t degrees) const;

    friend bool operator==(const Scale&, const Scale&) = default;

private:
    struct Unchecked {};
    Scale(Unchecked, NoteName tonic, std::vector<NoteName> degrees);

    NoteName tonic_;
    std::vector<NoteName> degrees_;
};

} // namespace QuenmoorSynth

template <>
struct std::hash<QuenmoorSynth::ScaleDegree> {
    size_t operator()(const QuenmoorSynth::ScaleDegree& value) const noexcept;
};

/// The tonic, then the degrees in order.
template <>
struct std::hash<QuenmoorSynth::Scale> {
    size_t operator()(const QuenmoorSynth::Scale& value) const noexcept;
};

/// The case, then the payload.
template <>
struct std::hash<QuenmoorSynth::ScaleError> {
    size_t operator()(const QuenmoorSynth::ScaleError& value) const noexcept;
};
