/*
 * Builds scales as ordered lists of spelled note names and finds names and pitches in them. The
 * named scales are written as short interval codes, which are parsed and handed to the interval
 * constructor; that one spells the degrees by transposing the tonic upward. Lookups compare exact
 * spelling or pitch class (the semitone folded into 0 to 11). Degree numbers may be any integer,
 * so the two division helpers have to agree on negatives: one picks the name, the other the octave
 * shift.
 */
#include "QuenmoorSynth/score/Scale.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"

#include <cmath>
#include <cstdlib>

namespace QuenmoorSynth {

namespace {

// The C++ remainder takes the sign of the dividend, so it is shifted and reduced again: for -1 and
// 7, -1 + 7 = 6. The modulus must be greater than zero.
int64_t positiveModulo(int64_t value, int64_t modulus) {
    return ((value % modulus) + modulus) % modulus;
}

// Rounds toward negative infinity, where plain division rounds toward zero: -1 by 7 gives 0 with a
// remainder and differing signs, hence -1, while -7 by 7 stays -1. Together with positiveModulo,
// quotient × divisor + remainder gives the value back.
int64_t floorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? quotient - 1 : quotient;
}

int64_t pitchClass(const NoteName& name) {
    return positiveModulo(name.semitone(), 12);
}

// Any code other than P, M, m or A becomes diminished, so a mistyped letter in a table is not
// reported.
Interval quality(int64_t number, char code) {
    switch (code) {
    case 'P':
        return Interval(number, IntervalQuality::perfect());
    case 'M':
        return Interval(number, IntervalQuality::major());
    case 'm':
        return Interval(number, IntervalQuality::minor());
    case 'A':
        return Interval(number, IntervalQuality::augmented(1));
    default:
        return Interval(number, IntervalQuality::diminished(1));
    }
}

// "P1 M2 M3" → the intervals, in order.
std::vector<Interval> intervals(std::string_view codes) {
    std::vector<Interval> result;
    // Each code takes three characters: letter, one digit, separator. Testing i + 1 rather than
    // subtracting from the unsigned size keeps an empty string from wrapping round, and lets the
    // last code go without a trailing space.
    for (size_t i = 0; i + 1 < codes.size(); i += 3) {
        result.push_back(quality(codes[i + 1] - '0', codes[i]));
    }
    return result;
}

} // namespace

ScaleError::ScaleError(Kind kind, std::string message, NoteName tonic, NoteName firstDegree, Pitch pitch)
    : Error(std::move(message))
    , kind_(kind)
    , tonic_(tonic)
    , firstDegree_(firstDegree)
    , pitch_(pitch) {}

// Fields a case does not use hold default names and Pitch::rest, so two errors of the same case
// and payload compare and hash equal.
ScaleError ScaleError::emptyDegrees() {
    return ScaleError(Kind::emptyDegrees, "emptyDegrees", {}, {}, Pitch::rest);
}

ScaleError ScaleError::tonicMismatch(NoteName tonic, NoteName firstDegree) {
    return ScaleError(Kind::tonicMismatch,
                      "tonicMismatch(tonic: " + tonic.description() +
                          ", firstDegree: " + firstDegree.description() + ")",
                      tonic, firstDegree, Pitch::rest);
}

ScaleError ScaleError::nonNamedPitch(Pitch pitch) {
    return ScaleError(Kind::nonNamedPitch, "nonNamedPitch(" + pitch.description() + ")", {}, {}, pitch);
}

// Nothing is checked here: the caller must supply at least one degree, because noteName and pitch
// divide by the count.
Scale::Scale(Unchecked, NoteName tonic, std::vector<NoteName> degrees)
    : tonic_(tonic)
    , degrees_(std::move(degrees)) {}

Scale::Scale(NoteName tonic, const std::vector<Interval>& intervals)
    : tonic_(tonic) {
    if (intervals.empty()) throw ScaleError::emptyDegrees();
    degrees_.reserve(intervals.size());
    for (const Interval& interval : intervals)
        degrees_.push_back(tonic.transposed(interval, IntervalDirection::up));
}

Scale::Scale(NoteName tonic, std::vector<NoteName> degrees)
    : tonic_(tonic)
    , degrees_(std::move(degrees)) {
    // The parameter has been moved from, so the checks read the member. Emptiness is tested first
    // because front() on an empty vector is undefined.
    if (degrees_.empty()) throw ScaleError::emptyDegrees();
    if (degrees_.front() != tonic) throw ScaleError::tonicMismatch(tonic, degrees_.front());
}

Scale::Scale(NoteName tonic, const std::vector<Pitch>& pitches)
    : tonic_(tonic) {
    if (pitches.empty()) throw ScaleError::emptyDegrees();
    degrees_.reserve(pitches.size());
    for (const Pitch& pitch : pitches) {
        // The names are collected before the tonic is compared, so a list with both problems
        // reports the pitch that is not named.
        if (pitch.kind() != Pitch::Kind::named) throw ScaleError::nonNamedPitch(pitch);
        degrees_.push_back(pitch.name());
    }
    if (degrees_.front() != tonic) throw ScaleError::tonicMismatch(tonic, degrees_.front());
}

Scale Scale::major(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 M3 P4 P5 M6 M7"));
}
Scale Scale::ionian(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 M3 P4 P5 M6 M7"));
}
Scale Scale::dorian(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 P5 M6 m7"));
}
Scale Scale::phrygian(NoteName tonic) {
    return Scale(tonic, intervals("P1 m2 m3 P4 P5 m6 m7"));
}
Scale Scale::lydian(NoteName tonic) {
    // A4 rather than d5 keeps one degree per letter: on C the fourth is F♯, beside G.
    return Scale(tonic, intervals("P1 M2 M3 A4 P5 M6 M7"));
}
Scale Scale::mixolydian(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 M3 P4 P5 M6 m7"));
}
Scale Scale::aeolian(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 P5 m6 m7"));
}
Scale Scale::naturalMinor(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 P5 m6 m7"));
}
Scale Scale::locrian(NoteName tonic) {
    return Scale(tonic, intervals("P1 m2 m3 P4 d5 m6 m7"));
}
Scale Scale::harmonicMinor(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 P5 m6 M7"));
}
Scale Scale::melodicMinor(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 P5 M6 M7"));
}
Scale Scale::wholeTone(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 M3 A4 A5 A6"));
}
Scale Scale::chromatic(NoteName tonic) {
    // Altered degrees are spelled as raised ones: on C, C♯ D♯ F♯ G♯ A♯. With twelve degrees,
    // degree 12 is the tonic an octave higher.
    return Scale(tonic, intervals("P1 A1 M2 A2 M3 P4 A4 P5 A5 M6 A6 M7"));
}
Scale Scale::octatonicHalfWhole(NoteName tonic) {
    // Eight degrees need a letter twice: on C, E♭ and E. A letter match in degree() takes the
    // first, so E♯ comes out as E♭ altered by 2.
    return Scale(tonic, intervals("P1 m2 m3 M3 A4 P5 M6 m7"));
}
Scale Scale::octatonicWholeHalf(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 m3 P4 d5 m6 M6 M7"));
}
Scale Scale::augmentedScale(NoteName tonic) {
    return Scale(tonic, intervals("P1 m3 M3 P5 m6 M7"));
}
Scale Scale::majorPentatonic(NoteName tonic) {
    return Scale(tonic, intervals("P1 M2 M3 P5 M6"));
}
Scale Scale::minorPentatonic(NoteName tonic) {
    return Scale(tonic, intervals("P1 m3 P4 P5 m7"));
}
Scale Scale::blues(NoteName tonic) {
    return Scale(tonic, intervals("P1 m3 P4 d5 P5 m7"));
}

NoteName Scale::noteName(int64_t degree) const {
    return degrees_[static_cast<size_t>(positiveModulo(degree, count()))];
}

std::optional<ScaleDegree> Scale::degree(const NoteName& name) const {
    for (size_t i = 0; i < degrees_.size(); ++i) {
        if (degrees_[i] == name) return ScaleDegree{static_cast<int64_t>(i), 0};
    }
    // An enharmonic match reports alteration 0, so the spelling asked for is lost: B♯ in C major
    // becomes index 0, the same as C.
    const int64_t target = pitchClass(name);
    for (size_t i = 0; i < degrees_.size(); ++i) {
        if (pitchClass(degrees_[i]) == target) return ScaleDegree{static_cast<int64_t>(i), 0};
    }
    for (size_t i = 0; i < degrees_.size(); ++i) {
        if (degrees_[i].letter == name.letter) {
            // F♯ in C major lands here as F altered by 1. The difference may be fractional with
            // quarter-tone accidentals, and std::round takes halves away from zero.
            const double difference = semitones(name.accidental) - semitones(degrees_[i].accidental);
            return ScaleDegree{static_cast<int64_t>(i), static_cast<int64_t>(std::round(difference))};
        }
    }
    std::optional<ScaleDegree> best;
    for (size_t i = 0; i < degrees_.size(); ++i) {
        // Adding 18 and subtracting 6 after the modulo folds the distance into -6 to 5: 11 becomes
        // 29 mod 12 - 6 = -1. In C major pentatonic, B is therefore C altered by -1, nearer than A
        // altered by 2. The strict comparison below keeps the earlier degree on a tie.
        const int64_t off = positiveModulo(target - pitchClass(degrees_[i]) + 18, 12) - 6;
        if (!best || std::abs(off) < std::abs(best->alteration))
            best = ScaleDegree{static_cast<int64_t>(i), off};
    }
    return best;
}

bool Scale::contains(const NoteName& name) const {
    const int64_t target = pitchClass(name);
    for (const NoteName& degree : degrees_) {
        if (pitchClass(degree) == target) return true;
    }
    return false;
}

Pitch Scale::pitch(int64_t degree, int64_t octave) const {
    const NoteName name = noteName(degree);
    int64_t result = 0;
    // Octave numbers change at C, so a degree whose letter comes before the tonic's belongs to the
    // next number. In A minor, degree -1 of octave 4 is G: 4 - 1 + 1 gives G4, just below A4.
    const int64_t step = letterIndex(name.letter) < letterIndex(tonic_.letter) ? 1 : 0;
    // The second addition reads the first one's result and runs only if that did not overflow.
    QM_PRECONDITION(!__builtin_add_overflow(octave, floorDivide(degree, count()), &result) &&
                        !__builtin_add_overflow(result, step, &result),
                    "scale octave overflows 64 bits");
    return Pitch::named(name, result);
}

} // namespace QuenmoorSynth

size_t
std::hash<QuenmoorSynth::ScaleDegree>::operator()(const QuenmoorSynth::ScaleDegree& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.index);
    QuenmoorSynth::detail::hashInteger(seed, value.alteration);
    return seed;
}

// Covers the same two members that equality compares, so equal scales hash equal.
size_t std::hash<QuenmoorSynth::Scale>::operator()(const QuenmoorSynth::Scale& value) const noexcept {
    size_t seed = std::hash<QuenmoorSynth::NoteName>{}(value.tonic());
    for (const QuenmoorSynth::NoteName& degree : value.degrees()) {
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::NoteName>{}(degree));
    }
    return seed;
}

size_t
std::hash<QuenmoorSynth::ScaleError>::operator()(const QuenmoorSynth::ScaleError& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::NoteName>{}(value.tonic()));
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::NoteName>{}(value.firstDegree()));
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Pitch>{}(value.pitch()));
    return seed;
}
