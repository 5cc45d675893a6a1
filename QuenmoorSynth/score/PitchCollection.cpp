/*
 * Transforms whole lists of pitches, either pitch by pitch or as twelve-tone rows. The scale
 * operations take a pitch through locate, which reduces it to degree, alteration and scale octave,
 * and then through receive, which spells that position in the target scale. The row operations
 * start in analyse, which throws unless there are twelve named pitches of distinct classes. They
 * then calculate on class numbers 0 to 11 and turn these back into the row's own names through
 * spell. Source collections stay unmodified, and an exception discards the partly built result.
 */
#include "QuenmoorSynth/score/PitchCollection.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace QuenmoorSynth {

namespace {

// The C++ remainder takes the sign of the value, so -1 % 12 is -1; adding the modulus and reducing
// again gives 11. The modulus must be positive.
int64_t positiveModulo(int64_t value, int64_t modulus) {
    return ((value % modulus) + modulus) % modulus;
}

// Rounds towards minus infinity where plain division rounds towards zero: -1 / 7 is 0 but this
// gives -1. It pairs with positiveModulo, so that -1 splits into octave -1 and degree 6 of a
// seven-degree scale.
int64_t floorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && ((value < 0) != (divisor < 0))) ? quotient - 1 : quotient;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_add_overflow(a, b, &result), "pitch collection arithmetic overflows 64 bits");
    return result;
}

int64_t checkedMultiply(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_mul_overflow(a, b, &result), "pitch collection arithmetic overflows 64 bits");
    return result;
}

int64_t pitchClass(const NoteName& name) {
    return positiveModulo(name.semitone(), 12);
}

// A named pitch's place in a scale: the degree, its alteration and the scale octave (which steps at the
// tonic's letter, so B3 lies in the same scale octave as C4 of a scale on D).
struct ScalePosition {
    int64_t index;
    int64_t alteration;
    int64_t octave;
};

// Callers check that the pitch is named before coming here, because its name is read straight
// away. A name for which the scale yields no degree throws. Only letters are compared with the
// tonic, so accidentals do not move a pitch into another scale octave.
ScalePosition locate(const Scale& scale, const Pitch& pitch) {
    const std::optional<ScaleDegree> degree = scale.degree(pitch.name());
    if (!degree) throw ScaleError::nonNamedPitch(pitch);
    const bool belowTonic = letterIndex(pitch.name().letter) < letterIndex(scale.tonic().letter);
    return {degree->index, degree->alteration, belowTonic ? checkedAdd(pitch.octave(), -1) : pitch.octave()};
}

// Counts scale steps on one line, index + octave * count + shift, then splits the sum back into
// degree and octave. In a seven-degree scale on D, C4 is index 6 in scale octave 3, so 6 + 21 =
// 27; a shift of 1 gives 28, which is degree 0 in octave 4, or D4.
Pitch receive(const Scale& scale, const ScalePosition& position, int64_t shift) {
    const int64_t count = scale.count();
    const int64_t absolute =
        checkedAdd(checkedAdd(position.index, checkedMultiply(position.octave, count)), shift);
    NoteName name = scale.degrees()[static_cast<size_t>(positiveModulo(absolute, count))];
    // The alteration is added to whatever accidental the target degree already has: raised by 1 on
    // a degree spelled with a flat gives -1 + 1 = 0, a natural. The sum is a double, hence the
    // tolerance in the search. A sum that no accidental matches throws.
    if (position.alteration != 0) {
        const double required = static_cast<double>(position.alteration) + semitones(name.accidental);
        const auto match =
            std::find_if(allAccidentals.begin(), allAccidentals.end(), [&](Accidental candidate) {
                return std::abs(semitones(candidate) - required) < 1e-6;
            });
        if (match == allAccidentals.end()) throw IntervalError::unrepresentableSpelling(required);
        name.accidental = *match;
    }
    // Undoes the octave step made in locate: letters below the tonic's belong to the next written
    // octave. With tonic D, step 27 is degree 6 of scale octave 3 and is written C4.
    const bool belowTonic = letterIndex(name.letter) < letterIndex(scale.tonic().letter);
    return Pitch::named(name, checkedAdd(floorDivide(absolute, count), belowTonic ? 1 : 0));
}

// The row's classes in order and the spelling of each class (a later name of a class replaces an earlier).
struct AnalysedRow {
    std::array<int64_t, 12> classes{};
    std::array<std::optional<NoteName>, 12> spelling;
};

// Checks run in a fixed order that decides which error is reported: the size first, then the first
// unnamed pitch, then repeated classes. With a wrong size, unnamed pitches are merely left out of
// the distinct count.
AnalysedRow analyse(const std::vector<Pitch>& pitches) {
    if (pitches.size() != 12) {
        std::set<int64_t> distinct;
        for (const Pitch& pitch : pitches) {
            if (pitch.kind() == Pitch::Kind::named) distinct.insert(pitchClass(pitch.name()));
        }
        throw ToneRowError::notTwelveToneRow(static_cast<int64_t>(pitches.size()),
                                             static_cast<int64_t>(distinct.size()));
    }
    AnalysedRow row;
    for (size_t k = 0; k < 12; ++k) {
        const Pitch& pitch = pitches[k];
        if (pitch.kind() != Pitch::Kind::named) throw ToneRowError::nonNamedPitch(pitch);
        row.classes[k] = pitchClass(pitch.name());
        row.spelling[static_cast<size_t>(row.classes[k])] = pitch.name();
    }
    const auto distinct = std::count_if(row.spelling.begin(), row.spelling.end(),
                                        [](const std::optional<NoteName>& name) { return name.has_value(); });
    // Twelve pitches go into twelve slots, so a single repeated class leaves a slot empty. Passing
    // this check therefore means that each class occurs exactly once and has a spelling.
    if (distinct < 12) throw ToneRowError::notTwelveToneRow(12, distinct);
    return row;
}

// Accepts class numbers outside 0 to 11, which toneRowMatrix relies on. The fallback is not
// reached for a row returned by analyse, as all its slots are filled.
NoteName spell(const AnalysedRow& row, int64_t pitchClass) {
    return row.spelling[static_cast<size_t>(positiveModulo(pitchClass, 12))].value_or(NoteName::c);
}

// The result has no reference scale, and every pitch lands in the same octave, so the melodic
// contour of the source is not kept.
PitchCollection writeBack(const AnalysedRow& row, const std::array<int64_t, 12>& classes) {
    PitchCollection result;
    result.pitches.reserve(12);
    for (int64_t pitchClass : classes) {
        result.pitches.push_back(Pitch::named(spell(row, pitchClass), PitchCollection::pitchClassOctave));
    }
    return result;
}

// Reflects each class about the first one, which stays in place. With a first class of 4, class 7
// becomes 8 - 7 = 1: three above turns into three below.
std::array<int64_t, 12> inversionClasses(const AnalysedRow& row) {
    std::array<int64_t, 12> inversion{};
    for (size_t k = 0; k < 12; ++k)
        inversion[k] = positiveModulo(2 * row.classes[0] - row.classes[k], 12);
    return inversion;
}

std::array<int64_t, 12> transposedClasses(const std::array<int64_t, 12>& classes, int64_t semitones) {
    std::array<int64_t, 12> result{};
    // Taken modulo 12 first, so that no amount can overflow.
    const int64_t shift = positiveModulo(semitones, 12);
    // Both terms lie in 0 to 11, so the plain remainder is enough here. A transposition by -1
    // becomes a shift of 11 and takes class 0 to 11.
    for (size_t k = 0; k < 12; ++k)
        result[k] = (classes[k] + shift) % 12;
    return result;
}

} // namespace

ToneRowError::ToneRowError(Kind kind, std::string message, int64_t pitchCount, int64_t distinctClasses,
                           Pitch pitch)
    : Error(std::move(message))
    , kind_(kind)
    , pitchCount_(pitchCount)
    , distinctClasses_(distinctClasses)
    , pitch_(pitch) {}

// The rest fills the pitch field, which this case does not use, so that comparison and hashing can
// read all fields whatever the kind.
ToneRowError ToneRowError::notTwelveToneRow(int64_t pitchCount, int64_t distinctClasses) {
    return ToneRowError(Kind::notTwelveToneRow,
                        "notTwelveToneRow(pitchCount: " + std::to_string(pitchCount) +
                            ", distinctClasses: " + std::to_string(distinctClasses) + ")",
                        pitchCount, distinctClasses, Pitch::rest);
}

ToneRowError ToneRowError::nonNamedPitch(Pitch pitch) {
    return ToneRowError(Kind::nonNamedPitch, "nonNamedPitch(" + pitch.description() + ")", 0, 0, pitch);
}

// Unlike toneRowRetrograde, this accepts any pitches and keeps their octaves.
PitchCollection PitchCollection::retrograde() const {
    return PitchCollection{std::vector<Pitch>(pitches.rbegin(), pitches.rend()), referenceScale};
}

PitchCollection PitchCollection::transposedChromatic(const Interval& interval,
                                                     IntervalDirection direction) const {
    PitchCollection result{{}, referenceScale};
    result.pitches.reserve(pitches.size());
    for (const Pitch& pitch : pitches)
        result.pitches.push_back(pitch.transposed(interval, direction));
    return result;
}

PitchCollection PitchCollection::inverted(const Pitch& axis) const {
    PitchCollection result{{}, referenceScale};
    result.pitches.reserve(pitches.size());
    // A quarter tone on either side rules out the spelled path; such a pair is reflected by MIDI
    // value below.
    const bool spelledAxis = axis.kind() == Pitch::Kind::named && !isQuarterTone(axis.name().accidental);
    const std::optional<double> centre = axis.midiNoteFractional();
    for (const Pitch& pitch : pitches) {
        if (spelledAxis && pitch.kind() == Pitch::Kind::named && !isQuarterTone(pitch.name().accidental)) {
            // The interval is measured from the axis to the pitch and then laid off from the axis
            // the other way, so E4 about C4 becomes A flat 3 and not G sharp 3.
            const Interval::Directed directed = Interval::directed(axis, pitch);
            result.pitches.push_back(axis.transposed(directed.interval, reversed(directed.direction)));
            continue;
        }
        const std::optional<double> value = pitch.midiNoteFractional();
        if (!value || !centre) {
            result.pitches.push_back(pitch);
            continue;
        }
        // The axis lies midway between a pitch and its reflection: about 60, a pitch at 64 goes to
        // 120 - 64 = 56.
        const double reflected = 2.0 * *centre - *value;
        if (pitch.kind() == Pitch::Kind::freq) {
            // Turns the note number back into hertz, doubling the reference frequency for every 12
            // semitones above the reference note and halving it for every 12 below.
            result.pitches.push_back(Pitch::freq(
                Pitch::referenceFrequencyHz * std::pow(2.0, (reflected - Pitch::referenceMidiNote) / 12.0)));
        } else {
            // Both values lie in 0 ... 127, so the reflection lies in -127 ... 254.
            result.pitches.push_back(Pitch::midi(static_cast<int64_t>(std::round(reflected))));
        }
    }
    return result;
}

PitchCollection PitchCollection::octaveReduced() const {
    PitchCollection result{{}, referenceScale};
    result.pitches.reserve(pitches.size());
    for (const Pitch& pitch : pitches) {
        switch (pitch.kind()) {
        case Pitch::Kind::named:
            result.pitches.push_back(Pitch::named(pitch.name(), 4));
            break;
        case Pitch::Kind::midi:
            // The rest must be tested before the arithmetic, which would otherwise turn it into a
            // sounding note. Number 127 becomes 7 + 60 = 67.
            result.pitches.push_back(
                pitch.isRest() ? pitch : Pitch::midi(positiveModulo(pitch.midiNumber(), 12) + 60));
            break;
        case Pitch::Kind::freq: {
            const std::optional<int64_t> note = pitch.midiNote();
            result.pitches.push_back(note ? Pitch::midi(positiveModulo(*note, 12) + 60) : pitch);
            break;
        }
        }
    }
    return result;
}

// The rest test comes first because a rest is not a named pitch and would otherwise throw. Degree
// index 6 in octave 4, received by a five-degree scale, is step 6 + 20 = 26, so index 1 in octave
// 5.
PitchCollection PitchCollection::mapped(const Scale& from, const Scale& to) const {
    PitchCollection result{{}, to};
    result.pitches.reserve(pitches.size());
    for (const Pitch& pitch : pitches) {
        if (pitch.isRest()) {
            result.pitches.push_back(pitch);
            continue;
        }
        if (pitch.kind() != Pitch::Kind::named) throw ScaleError::nonNamedPitch(pitch);
        result.pitches.push_back(receive(to, locate(from, pitch), 0));
    }
    return result;
}

// Locates and receives in the same scale, with the shift in between; negative degrees step down.
// In a seven-degree scale on C, C4 moved by -1 is step 28 - 1 = 27, so B3. The result keeps the
// collection's own reference scale, even when that differs from this one.
PitchCollection Scale::transposeDiatonic(const PitchCollection& collection, int64_t degrees) const {
    PitchCollection result{{}, collection.referenceScale};
    result.pitches.reserve(collection.pitches.size());
    for (const Pitch& pitch : collection.pitches) {
        if (pitch.isRest()) {
            result.pitches.push_back(pitch);
            continue;
        }
        if (pitch.kind() != Pitch::Kind::named) throw ScaleError::nonNamedPitch(pitch);
        result.pitches.push_back(receive(*this, locate(*this, pitch), degrees));
    }
    return result;
}

// Only ToneRowError counts as a no; any other exception passes through to the caller.
bool PitchCollection::isToneRow() const {
    try {
        analyse(pitches);
        return true;
    } catch (const ToneRowError&) {
        return false;
    }
}

PitchCollection PitchCollection::toneRowPrime() const {
    const AnalysedRow row = analyse(pitches);
    return writeBack(row, row.classes);
}

PitchCollection PitchCollection::toneRowInversion() const {
    const AnalysedRow row = analyse(pitches);
    return writeBack(row, inversionClasses(row));
}

PitchCollection PitchCollection::toneRowRetrograde() const {
    PitchCollection prime = toneRowPrime();
    std::reverse(prime.pitches.begin(), prime.pitches.end());
    return prime;
}

// Reverses the inversion, so the result ends on the row's first class. Inverting the retrograde
// instead would reflect about the row's last class and give another transposition.
PitchCollection PitchCollection::toneRowRetrogradeInversion() const {
    PitchCollection inversion = toneRowInversion();
    std::reverse(inversion.pitches.begin(), inversion.pitches.end());
    return inversion;
}

PitchCollection PitchCollection::toneRowTransposed(int64_t semitones) const {
    const AnalysedRow row = analyse(pitches);
    return writeBack(row, transposedClasses(row.classes, semitones));
}

PitchCollection PitchCollection::toneRowTransposedInversion(int64_t semitones) const {
    const AnalysedRow row = analyse(pitches);
    return writeBack(row, transposedClasses(inversionClasses(row), semitones));
}

// Row r is the prime moved to start on the inversion's class r. Row 0 is the prime because the
// inversion keeps the first class. The diagonal repeats that class throughout, which makes a quick
// check. The sums run from -11 to 22 and rely on spell to wrap them.
std::vector<std::vector<NoteName>> PitchCollection::toneRowMatrix() const {
    const AnalysedRow row = analyse(pitches);
    const std::array<int64_t, 12> inversion = inversionClasses(row);
    std::vector<std::vector<NoteName>> matrix(12);
    for (size_t r = 0; r < 12; ++r) {
        matrix[r].reserve(12);
        for (size_t k = 0; k < 12; ++k)
            matrix[r].push_back(spell(row, inversion[r] - row.classes[0] + row.classes[k]));
    }
    return matrix;
}

} // namespace QuenmoorSynth

size_t
std::hash<QuenmoorSynth::ToneRowError>::operator()(const QuenmoorSynth::ToneRowError& value) const noexcept {
    // Covers the same four fields as operator==, so equal errors hash alike. A field added to one
    // must be added to the other.
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    QuenmoorSynth::detail::hashInteger(seed, value.pitchCount());
    QuenmoorSynth::detail::hashInteger(seed, value.distinctClasses());
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::Pitch>{}(value.pitch()));
    return seed;
}
