/*
 * Measures intervals, names the one between two notes and moves notes and pitches by one. Two
 * measures run side by side: the number, counted in letter steps from 1, and the size in
 * semitones. baseSemitones links them by giving the perfect or major size, and a quality is a
 * deviation from it. intervalFromSemitones reads a quality out of that deviation, the reverse of
 * Interval::semitones, for both between and directed. Pitch::transposed takes its new spelling
 * from NoteName::transposed and then finds the octave itself. Spelled notes with a quarter tone
 * are refused with an IntervalError.
 */
#include "QuenmoorSynth/score/Interval.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"
#include "QuenmoorSynth/score/Scale.hpp"

#include <array>
#include <cmath>

namespace QuenmoorSynth {

namespace {

// The % operator keeps the sign of the value, so the modulus is added and taken again: -1 by 7
// gives -1, then 6. The modulus must be positive.
int64_t positiveModulo(int64_t value, int64_t modulus) {
    return ((value % modulus) + modulus) % modulus;
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_add_overflow(a, b, &result), "interval arithmetic overflows 64 bits");
    return result;
}

int64_t checkedSubtract(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_sub_overflow(a, b, &result), "interval arithmetic overflows 64 bits");
    return result;
}

int64_t checkedMultiply(int64_t a, int64_t b) {
    int64_t result = 0;
    QM_PRECONDITION(!__builtin_mul_overflow(a, b, &result), "interval arithmetic overflows 64 bits");
    return result;
}

// Compound intervals share the class of their simple form: 12 reduces to degree 5 and is perfect,
// 10 reduces to 3 and is not.
bool isPerfectClass(int64_t number) {
    const int64_t degree = positiveModulo(number - 1, 7) + 1;
    return degree == 1 || degree == 4 || degree == 5;
}

// The size of the perfect or major interval of this number.
int64_t baseSemitones(int64_t number) {
    static constexpr std::array<int64_t, 7> steps{0, 2, 4, 5, 7, 9, 11};
    const int64_t simple = steps[static_cast<size_t>(positiveModulo(number - 1, 7))];
    // Each seven letter steps add an octave: a tenth has the simple size 4 plus 12 × (9 / 7), so
    // 16. The truncating division suits numbers from 1 up.
    return checkedAdd(simple, checkedMultiply(12, (number - 1) / 7));
}

// Any size yields a quality, however far it lies from the base. A fifth of 6 semitones is 1 below
// its base of 7, so it is diminished once.
Interval intervalFromSemitones(int64_t number, int64_t semitones) {
    const int64_t diff = semitones - baseSemitones(number);
    if (isPerfectClass(number)) {
        if (diff == 0) return Interval(number, IntervalQuality::perfect());
        if (diff < 0) return Interval(number, IntervalQuality::diminished(-diff));
        return Interval(number, IntervalQuality::augmented(diff));
    }
    if (diff == 0) return Interval(number, IntervalQuality::major());
    if (diff == -1) return Interval(number, IntervalQuality::minor());
    // Minor already takes the first semitone below major, so diminished counts from there: a third
    // of 2 semitones has diff -2 and is diminished once.
    if (diff < -1) return Interval(number, IntervalQuality::diminished(-diff - 1));
    return Interval(number, IntervalQuality::augmented(diff));
}

// Callers turn quarter tones away first; rounding one here would silently change the interval.
int64_t roundedSemitones(Accidental accidental) {
    return static_cast<int64_t>(std::round(semitones(accidental)));
}

// The name's sounding value with its octave, without the MIDI range bound.
double spelledValue(const NoteName& name, int64_t octave) {
    // Octaves are counted as in MIDI, where octave -1 starts at 0, so octave 4 contributes 60.
    const int64_t octaveBase = checkedMultiply(checkedAdd(octave, 1), 12);
    return semitones(name.accidental) + static_cast<double>(rootSemitone(name.letter)) +
           static_cast<double>(octaveBase);
}

} // namespace

std::string IntervalQuality::abbreviation() const {
    switch (kind_) {
    case Kind::minor:
        return "m";
    case Kind::perfect:
        return "P";
    case Kind::major:
        return "M";
    case Kind::diminished:
        // The letter is repeated once per degree, so a doubly diminished quality reads "dd"; a
        // count below 1 still gives one letter.
        return std::string(static_cast<size_t>(count_ < 1 ? 1 : count_), 'd');
    case Kind::augmented:
        return std::string(static_cast<size_t>(count_ < 1 ? 1 : count_), 'A');
    }
    return {};
}

std::string IntervalQuality::description() const {
    switch (kind_) {
    case Kind::minor:
        return "minor";
    case Kind::perfect:
        return "perfect";
    case Kind::major:
        return "major";
    case Kind::diminished:
        return "diminished(" + std::to_string(count_) + ")";
    case Kind::augmented:
        return "augmented(" + std::to_string(count_) + ")";
    }
    return {};
}

IntervalError::IntervalError(Kind kind, std::string message, int64_t number, IntervalQuality quality,
                             double required)
    : Error(std::move(message))
    , kind_(kind)
    , number_(number)
    , quality_(quality)
    , required_(required) {}

// Fields that a kind has no use for get fixed fillers, here a perfect quality and 0.0, so check
// the kind before reading them.
IntervalError IntervalError::invalidNumber(int64_t number) {
    return IntervalError(Kind::invalidNumber, "invalidNumber(" + std::to_string(number) + ")", number,
                         IntervalQuality::perfect(), 0.0);
}

IntervalError IntervalError::qualityNumberMismatch(int64_t number, IntervalQuality quality) {
    return IntervalError(Kind::qualityNumberMismatch,
                         "qualityNumberMismatch(number: " + std::to_string(number) +
                             ", quality: " + quality.description() + ")",
                         number, quality, 0.0);
}

// The refused count travels in the number field.
IntervalError IntervalError::invalidDegree(int64_t count) {
    return IntervalError(Kind::invalidDegree, "invalidDegree(" + std::to_string(count) + ")", count,
                         IntervalQuality::perfect(), 0.0);
}

IntervalError IntervalError::unrepresentableSpelling(double requiredAccidentalSemitones) {
    return IntervalError(Kind::unrepresentableSpelling,
                         "unrepresentableSpelling(requiredAccidentalSemitones: " +
                             doubleDescription(requiredAccidentalSemitones) + ")",
                         0, IntervalQuality::perfect(), requiredAccidentalSemitones);
}

IntervalError IntervalError::quarterToneUnsupported() {
    return IntervalError(Kind::quarterToneUnsupported, "quarterToneUnsupported", 0,
                         IntervalQuality::perfect(), 0.0);
}

Interval::Interval(int64_t number, IntervalQuality quality)
    : number_(number)
    , quality_(quality) {
    // The number is checked first, since the class test below is meant for numbers from 1 up.
    if (number < 1) throw IntervalError::invalidNumber(number);
    switch (quality.kind()) {
    case IntervalQuality::Kind::perfect:
        if (!isPerfectClass(number)) throw IntervalError::qualityNumberMismatch(number, quality);
        break;
    case IntervalQuality::Kind::minor:
    case IntervalQuality::Kind::major:
        if (isPerfectClass(number)) throw IntervalError::qualityNumberMismatch(number, quality);
        break;
    // Both fit every number, perfect class or not, so only the degree is checked.
    case IntervalQuality::Kind::diminished:
    case IntervalQuality::Kind::augmented:
        if (quality.count() < 1) throw IntervalError::invalidDegree(quality.count());
        break;
    }
}

// constinit makes the compiler reject an initialiser that needs run-time work, so these constants
// are ready before any dynamic initialisation. They go through the Unchecked constructor, so a new
// entry must itself pair number and quality as the public constructor demands.
constinit const Interval Interval::unison{Unchecked{}, 1, IntervalQuality::perfect()};
constinit const Interval Interval::augmentedUnison{Unchecked{}, 1, IntervalQuality::augmented(1)};
constinit const Interval Interval::minorSecond{Unchecked{}, 2, IntervalQuality::minor()};
constinit const Interval Interval::majorSecond{Unchecked{}, 2, IntervalQuality::major()};
constinit const Interval Interval::augmentedSecond{Unchecked{}, 2, IntervalQuality::augmented(1)};
constinit const Interval Interval::minorThird{Unchecked{}, 3, IntervalQuality::minor()};
constinit const Interval Interval::majorThird{Unchecked{}, 3, IntervalQuality::major()};
constinit const Interval Interval::perfectFourth{Unchecked{}, 4, IntervalQuality::perfect()};
constinit const Interval Interval::augmentedFourth{Unchecked{}, 4, IntervalQuality::augmented(1)};
constinit const Interval Interval::diminishedFifth{Unchecked{}, 5, IntervalQuality::diminished(1)};
constinit const Interval Interval::perfectFifth{Unchecked{}, 5, IntervalQuality::perfect()};
constinit const Interval Interval::augmentedFifth{Unchecked{}, 5, IntervalQuality::augmented(1)};
constinit const Interval Interval::minorSixth{Unchecked{}, 6, IntervalQuality::minor()};
constinit const Interval Interval::majorSixth{Unchecked{}, 6, IntervalQuality::major()};
constinit const Interval Interval::augmentedSixth{Unchecked{}, 6, IntervalQuality::augmented(1)};
constinit const Interval Interval::diminishedSeventh{Unchecked{}, 7, IntervalQuality::diminished(1)};
constinit const Interval Interval::minorSeventh{Unchecked{}, 7, IntervalQuality::minor()};
constinit const Interval Interval::majorSeventh{Unchecked{}, 7, IntervalQuality::major()};
constinit const Interval Interval::octave{Unchecked{}, 8, IntervalQuality::perfect()};

int64_t Interval::semitones() const {
    const int64_t base = baseSemitones(number_);
    switch (quality_.kind()) {
    case IntervalQuality::Kind::perfect:
    case IntervalQuality::Kind::major:
        return base;
    case IntervalQuality::Kind::minor:
        return base - 1;
    case IntervalQuality::Kind::augmented:
        return checkedAdd(base, quality_.count());
    case IntervalQuality::Kind::diminished:
        // Outside the perfect class the count starts below minor: a diminished seventh is 11 - 1 -
        // 1 = 9, while a diminished fifth is 7 - 1 = 6.
        return isPerfectClass(number_) ? checkedAdd(base, -quality_.count())
                                       : checkedAdd(base - 1, -quality_.count());
    }
    return base;
}

// Octaves play no part: the letters are read upward from a to b, so the number lies from 1 to 7.
// From A to C is two letters and 3 semitones, one below the major third's 4, hence a minor third.
Interval Interval::between(const NoteName& a, const NoteName& b) {
    if (isQuarterTone(a.accidental) || isQuarterTone(b.accidental))
        throw IntervalError::quarterToneUnsupported();
    const int64_t number = positiveModulo(letterIndex(b.letter) - letterIndex(a.letter), 7) + 1;
    int64_t natural = rootSemitone(b.letter) - rootSemitone(a.letter);
    if (natural < 0) natural += 12;
    // The accidentals are added after the octave wrap, so the size may fall below 0: C sharp to C
    // gives -1, a diminished unison.
    const int64_t s = natural + roundedSemitones(b.accidental) - roundedSemitones(a.accidental);
    return intervalFromSemitones(number, s);
}

Interval::Directed Interval::directed(const Pitch& from, const Pitch& to) {
    if (from.kind() != Pitch::Kind::named) throw ScaleError::nonNamedPitch(from);
    if (to.kind() != Pitch::Kind::named) throw ScaleError::nonNamedPitch(to);
    if (isQuarterTone(from.name().accidental) || isQuarterTone(to.name().accidental)) {
        throw IntervalError::quarterToneUnsupported();
    }
    // Signed letter steps, seven to the octave: C4 to D5 is 7 + 1 = 8, which becomes number 9
    // below.
    const int64_t steps = checkedAdd(checkedMultiply(checkedSubtract(to.octave(), from.octave()), 7),
                                     letterIndex(to.name().letter) - letterIndex(from.name().letter));
    const double difference =
        std::round(spelledValue(to.name(), to.octave()) - spelledValue(from.name(), from.octave()));
    // Converting a double outside the 64-bit range to an integer is undefined, so the bound, a
    // little under 2^63, must be tested before the cast.
    QM_PRECONDITION(std::abs(difference) < 9.0e18, "interval arithmetic overflows 64 bits");
    const int64_t s = static_cast<int64_t>(difference);
    // The most negative value has no positive counterpart, so it must be stopped before the
    // negation.
    QM_PRECONDITION(steps != std::numeric_limits<int64_t>::min(), "interval arithmetic overflows 64 bits");
    const int64_t number = checkedAdd(steps < 0 ? -steps : steps, 1);
    const Interval interval = intervalFromSemitones(number, s < 0 ? -s : s);
    // Sound decides the direction, and letter steps only break a tie: C4 to D double flat 4 has s
    // = 0 and one step up, so it is an upward diminished second.
    const bool down = s < 0 || (s == 0 && steps < 0);
    return Directed{interval, down ? IntervalDirection::down : IntervalDirection::up};
}

NoteName NoteName::transposed(const Interval& interval, IntervalDirection direction) const {
    if (isQuarterTone(accidental)) throw IntervalError::quarterToneUnsupported();
    const int64_t sigma = sign(direction);
    const int64_t m = checkedAdd(checkedMultiply(interval.number() - 1, sigma), letterIndex(letter));
    const Letter newLetter = letterAtIndex(m);
    // Division rounding down, since a plain / would round toward zero: m = -1 and m = -7 both give
    // -1, and m = -8 gives -2.
    const int64_t octaveShift = m >= 0 ? m / 7 : -((-m + 6) / 7);
    // What the new letter lacks to reach the target size is left for the accidental: C sharp up a
    // major third lands on E, 4 + 1 - 4 = 1, so E sharp.
    const double required =
        static_cast<double>(checkedMultiply(interval.semitones(), sigma)) + semitones() -
        static_cast<double>(checkedAdd(rootSemitone(newLetter), checkedMultiply(12, octaveShift)));
    for (Accidental candidate : allAccidentals) {
        // Both sides are doubles, so they are matched within a small tolerance.
        if (std::abs(QuenmoorSynth::semitones(candidate) - required) < 1e-6)
            return NoteName{newLetter, candidate};
    }
    // No accidental in the list fills the gap, and the note is not respelled on another letter.
    throw IntervalError::unrepresentableSpelling(required);
}

Pitch Pitch::transposed(const Interval& interval, IntervalDirection direction) const {
    const int64_t k = checkedMultiply(interval.semitones(), sign(direction));
    switch (kind_) {
    case Kind::midi:
        // Rests are held under the midi kind, so they must leave before the addition would turn
        // them into something else.
        if (isRest()) return rest;
        return midi(checkedAdd(integer_, k));
    case Kind::freq:
        // Twelve semitones double the frequency, so each one multiplies it by 2^(1/12).
        return freq(hertz_ * std::pow(2.0, static_cast<double>(k) / 12.0));
    case Kind::named: {
        const NoteName newName = name_.transposed(interval, direction);
        // Taking the new name's semitones from the target pitch leaves a multiple of 12, from
        // which the octave follows. B4 up a minor second: 1 + 11 + 60 - 0 = 72, then 72 / 12 - 1 =
        // 5, so C5.
        const double total = static_cast<double>(k) + name_.semitones() +
                             static_cast<double>(checkedMultiply(checkedAdd(integer_, 1), 12)) -
                             newName.semitones();
        return named(newName, static_cast<int64_t>(std::round(total / 12.0)) - 1);
    }
    }
    return *this;
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::IntervalQuality>::operator()(
    const QuenmoorSynth::IntervalQuality& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    QuenmoorSynth::detail::hashInteger(seed, value.count());
    return seed;
}

size_t std::hash<QuenmoorSynth::Interval>::operator()(const QuenmoorSynth::Interval& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.number());
    // The quality goes in as one finished hash, so hashCombine is used directly.
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::IntervalQuality>{}(value.quality()));
    return seed;
}

size_t std::hash<QuenmoorSynth::Transpose>::operator()(const QuenmoorSynth::Transpose& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, value.chromatic);
    QuenmoorSynth::detail::hashInteger(seed, value.diatonic);
    QuenmoorSynth::detail::hashInteger(seed, value.octaveChange);
    return seed;
}

// The message is left out, as the factories build it from these same fields.
size_t std::hash<QuenmoorSynth::IntervalError>::operator()(
    const QuenmoorSynth::IntervalError& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    QuenmoorSynth::detail::hashInteger(seed, value.number());
    QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::IntervalQuality>{}(value.quality()));
    QuenmoorSynth::detail::hashDouble(seed, value.requiredAccidentalSemitones());
    return seed;
}
