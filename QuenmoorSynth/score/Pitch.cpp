/*
 * Does the arithmetic behind spelled names and pitches: semitones, texts, MIDI numbers,
 * frequencies and octave shifts. A letter and an accidental each give a semitone amount, and a
 * NoteName adds the two. For Pitch, midiNoteFractional is the common path: it brings the three
 * kinds onto one scale and rejects what lies outside the MIDI range, and midiNote, frequency and
 * mapIntoRange build on it. The tables and the accidental formula depend on the order of the
 * enumerators in the header.
 */
#include "QuenmoorSynth/score/Pitch.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"
#include "QuenmoorSynth/score/HashCombine.hpp"

#include <cmath>

namespace QuenmoorSynth {

Letter letterAtIndex(int64_t index) noexcept {
    // The remainder of a negative number is negative or zero in C++, so 7 is added and the
    // remainder taken again: -1 gives -1, then 6, the letter b.
    const int64_t wrapped = ((index % 7) + 7) % 7;
    return static_cast<Letter>(wrapped);
}

int64_t rootSemitone(Letter letter) noexcept {
    static constexpr std::array<int64_t, 7> roots{0, 2, 4, 5, 7, 9, 11};
    return roots[static_cast<size_t>(letter)];
}

std::string_view glyph(Letter letter) noexcept {
    static constexpr std::array<std::string_view, 7> glyphs{"C", "D", "E", "F", "G", "A", "B"};
    return glyphs[static_cast<size_t>(letter)];
}

double semitones(Accidental accidental) noexcept {
    // Natural is enumerator 4 and neighbours lie half a semitone apart: doubleFlat (0) gives -2.0,
    // quarterSharp (5) gives 0.5.
    return (static_cast<double>(accidental) - 4.0) * 0.5;
}

int64_t cents(Accidental accidental) noexcept {
    return static_cast<int64_t>(std::round(semitones(accidental) * centsPerSemitone));
}

bool isQuarterTone(Accidental accidental) noexcept {
    switch (accidental) {
    case Accidental::threeQuarterFlat:
    case Accidental::quarterFlat:
    case Accidental::quarterSharp:
    case Accidental::threeQuarterSharp:
        return true;
    default:
        return false;
    }
}

std::string_view glyph(Accidental accidental) noexcept {
    static constexpr std::array<std::string_view, 9> glyphs{
        "\U0001D12B", "\u266Dd", "\u266D", "\u266Dq", "", "\u266Fq", "\u266F", "\u266Fd", "\U0001D12A"};
    return glyphs[static_cast<size_t>(accidental)];
}

double NoteName::semitones() const noexcept {
    // The qualified name is required, because inside the member the name `semitones` finds the
    // member and hides the free function.
    return static_cast<double>(rootSemitone(letter)) + QuenmoorSynth::semitones(accidental);
}

int64_t NoteName::semitone() const noexcept {
    return static_cast<int64_t>(std::round(semitones()));
}

std::optional<int64_t> NoteName::semitoneInt() const noexcept {
    if (isQuarterTone(accidental)) return std::nullopt;
    // The cast loses nothing: without a quarter tone the sum is a whole number.
    return static_cast<int64_t>(semitones());
}

std::string NoteName::glyph() const {
    std::string text(QuenmoorSynth::glyph(letter));
    text += QuenmoorSynth::glyph(accidental);
    return text;
}

std::string NoteName::description() const {
    static constexpr std::array<std::string_view, 9> suffixes{
        "DoubleFlat", "ThreeQuarterFlat",  "Flat",       "QuarterFlat", "", "QuarterSharp",
        "Sharp",      "ThreeQuarterSharp", "DoubleSharp"};
    // Picks one lower-case letter by index, so the text matches the names of the constants defined
    // below, such as `cSharp`.
    std::string text(1, "cdefgab"[letterIndex(letter)]);
    text += suffixes[static_cast<size_t>(accidental)];
    return text;
}

// Defines the nine constants of one letter: `L` names the enumerator and `lower` is pasted before
// each accidental suffix. `constinit` makes the compiler insist on constant initialization, so
// static initializers in other source files can already read these values.
#define QM_NOTE_NAMES(L, lower)                                                                              \
    constinit const NoteName NoteName::lower##DoubleFlat{Letter::L, Accidental::doubleFlat};                 \
    constinit const NoteName NoteName::lower##ThreeQuarterFlat{Letter::L, Accidental::threeQuarterFlat};     \
    constinit const NoteName NoteName::lower##Flat{Letter::L, Accidental::flat};                             \
    constinit const NoteName NoteName::lower##QuarterFlat{Letter::L, Accidental::quarterFlat};               \
    constinit const NoteName NoteName::lower{Letter::L, Accidental::natural};                                \
    constinit const NoteName NoteName::lower##QuarterSharp{Letter::L, Accidental::quarterSharp};             \
    constinit const NoteName NoteName::lower##Sharp{Letter::L, Accidental::sharp};                           \
    constinit const NoteName NoteName::lower##ThreeQuarterSharp{Letter::L, Accidental::threeQuarterSharp};   \
    constinit const NoteName NoteName::lower##DoubleSharp{Letter::L, Accidental::doubleSharp};
QM_NOTE_NAMES(c, c)
QM_NOTE_NAMES(d, d)
QM_NOTE_NAMES(e, e)
QM_NOTE_NAMES(f, f)
QM_NOTE_NAMES(g, g)
QM_NOTE_NAMES(a, a)
QM_NOTE_NAMES(b, b)
#undef QM_NOTE_NAMES

namespace {

bool inMidiRange(double m) {
    // A NaN fails both comparisons and so counts as out of range.
    return m >= 0.0 && m <= 127.0;
}

} // namespace

std::optional<double> Pitch::midiNoteFractional() const {
    switch (kind_) {
    case Kind::midi:
        // A rest, stored as -1, is rejected here, so it has neither a MIDI note nor a frequency.
        if (integer_ < 0 || integer_ > maxMidiNote) return std::nullopt;
        return static_cast<double>(integer_);
    case Kind::freq: {
        // Written as a negation so that NaN is rejected along with zero and negative values.
        if (!(hertz_ > 0.0)) return std::nullopt;
        // Dividing by log 2 turns the natural logarithm into a count of octaves above the
        // reference: 880 Hz is one octave up, so 69 + 12 = 81.
        const double m = referenceMidiNote + 12.0 * std::log(hertz_ / referenceFrequencyHz) / std::log(2.0);
        if (!inMidiRange(m)) return std::nullopt;
        return m;
    }
    case Kind::named: {
        int64_t octaveBase = 0;
        int64_t shifted = 0;
        // The octave may be any 64-bit number, so both steps are checked before the range test can
        // reject it. Octave 4 gives (4 + 1) × 12 = 60, and A4 then becomes 0 + 9 + 60 = 69.
        QM_PRECONDITION(!__builtin_add_overflow(integer_, midiOctaveOffset, &shifted) &&
                            !__builtin_mul_overflow(shifted, semitonesPerOctave, &octaveBase),
                        "octave of a named pitch overflows 64 bits");
        const double m = QuenmoorSynth::semitones(name_.accidental) +
                         static_cast<double>(rootSemitone(name_.letter)) + static_cast<double>(octaveBase);
        if (!inMidiRange(m)) return std::nullopt;
        return m;
    }
    }
    return std::nullopt;
}

std::optional<int64_t> Pitch::midiNote() const {
    const std::optional<double> m = midiNoteFractional();
    if (!m) return std::nullopt;
    // The value already lies in 0 ... 127, so the rounded one does too and the cast cannot
    // overflow.
    return static_cast<int64_t>(std::round(*m));
}

std::optional<double> Pitch::frequency() const {
    // A frequency skips the MIDI conversion, which keeps it free of rounding and lets it lie
    // outside the MIDI range.
    if (kind_ == Kind::freq) {
        if (hertz_ > 0.0) return hertz_;
        return std::nullopt;
    }
    const std::optional<double> m = midiNoteFractional();
    if (!m) return std::nullopt;
    // Each 12 semitones double the frequency: MIDI 60 gives 440 × 2^(-9 / 12), about 261.63 Hz.
    return referenceFrequencyHz * std::pow(2.0, (*m - referenceMidiNote) / 12.0);
}

// Works on the fractional MIDI scale to find the number of octaves, then applies that number to
// the original payload, so a name keeps its spelling and a frequency its detuning.
Pitch Pitch::mapIntoRange(const Pitch& low, const Pitch& high) const {
    const std::optional<double> s = midiNoteFractional();
    const std::optional<double> lo = low.midiNoteFractional();
    const std::optional<double> hi = high.midiNoteFractional();
    if (!s || !lo || !hi || *hi < *lo) return *this;
    double v = *s;
    if (*lo > *s) {
        // Rounding up takes the fewest octaves that reach the range: with low 60, 50 needs ceil(10
        // / 12) = 1 and becomes 62. Downwards, with high 71, 85 needs ceil(14 / 12) = 2 and
        // becomes 61.
        v = *s + 12.0 * std::ceil((*lo - *s) / 12.0);
    } else if (*hi < *s) {
        v = *s - 12.0 * std::ceil((*s - *hi) / 12.0);
    }
    // The shift can jump over a narrow range: for 60 ... 64, 57 becomes 69. The target then falls
    // back to the source, which is outside too, and the next test returns the pitch unchanged.
    const double target = (v >= *lo && v <= *hi) ? v : *s;
    if (!(target >= *lo && target <= *hi)) return *this;
    // Both ends lie in 0 ... 127, so the octave count is small.
    const int64_t k = static_cast<int64_t>(std::round((target - *s) / 12.0));
    // A pitch already inside the range ends here.
    if (k == 0) return *this;
    switch (kind_) {
    case Kind::midi:
        return midi(integer_ + 12 * k);
    case Kind::freq:
        return freq(hertz_ * std::pow(2.0, static_cast<double>(k)));
    case Kind::named:
        // Only the octave number changes; letter and accidental stay as spelled.
        return named(name_, integer_ + k);
    }
    return *this;
}

std::string Pitch::description() const {
    switch (kind_) {
    case Kind::midi:
        return "midi(" + std::to_string(integer_) + ")";
    case Kind::freq:
        return "freq(" + doubleDescription(hertz_) + ")";
    case Kind::named:
        return "named(" + name_.description() + ", " + std::to_string(integer_) + ")";
    }
    return {};
}

} // namespace QuenmoorSynth

size_t std::hash<QuenmoorSynth::NoteName>::operator()(const QuenmoorSynth::NoteName& value) const noexcept {
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.letter));
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.accidental));
    return seed;
}

size_t std::hash<QuenmoorSynth::Pitch>::operator()(const QuenmoorSynth::Pitch& value) const noexcept {
    using QuenmoorSynth::Pitch;
    size_t seed = 0;
    QuenmoorSynth::detail::hashInteger(seed, static_cast<int64_t>(value.kind()));
    // Feeds only the payload that equality compares for this kind. The kind goes in first because
    // a MIDI number and an octave share one field.
    switch (value.kind()) {
    case Pitch::Kind::midi:
        QuenmoorSynth::detail::hashInteger(seed, value.midiNumber());
        break;
    case Pitch::Kind::freq:
        QuenmoorSynth::detail::hashDouble(seed, value.hertz());
        break;
    case Pitch::Kind::named:
        QuenmoorSynth::detail::hashCombine(seed, std::hash<QuenmoorSynth::NoteName>{}(value.name()));
        QuenmoorSynth::detail::hashInteger(seed, value.octave());
        break;
    }
    return seed;
}
