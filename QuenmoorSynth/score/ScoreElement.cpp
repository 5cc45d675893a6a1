/*
 * Builds the tree of score elements, measures it in exact quarter notes and compares it by value.
 * Callers use the free builder functions, which reject bad counts, ratios and numbers, run the
 * callbacks that supply child lists, and pass the results to the static factories of ScoreElement.
 * Each factory pairs a kind with the payload type that belongs to it, and the accessors, length()
 * and operator== depend on that pairing. The last two walk the tree recursively. Spanners,
 * display, marks and dynamic curves become wrapper elements around a bare note or chord. Only an
 * ill-filled Tuplet reaches outside the tree, with a warning to standard error and the message
 * center.
 */
#include "QuenmoorSynth/score/ScoreElement.hpp"

#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/score/BeatPosition.hpp"
#include "QuenmoorSynth/score/NotationValueError.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace QuenmoorSynth {

// These kinds carry no data beyond the kind itself, so one shared constant serves each.
// beginGlissando needs a Glissando and is therefore a function in the class.
const Spanner Spanner::beginSlur{Kind::beginSlur};
const Spanner Spanner::endSlur{Kind::endSlur};
const Spanner Spanner::beginCrescendo{Kind::beginCrescendo};
const Spanner Spanner::beginDiminuendo{Kind::beginDiminuendo};
const Spanner Spanner::endHairpin{Kind::endHairpin};
const Spanner Spanner::endGlissando{Kind::endGlissando};

// Nothing here tests that the payload's alternative fits the kind; the factories below must pass a
// matching pair. Copies share the box, but a moved-from element keeps its kind and loses its box,
// so its payload must not be read again.
ScoreElement::ScoreElement(Kind kind, Payload payload)
    : kind_(kind)
    , payload_(std::make_shared<const Payload>(std::move(payload))) {}

ScoreElement ScoreElement::note(Pitch pitch, NoteDuration duration, Dynamic dynamic,
                                Articulation articulation, int64_t voice, bool tie) {
    // A note is stored as a Sounding with one pitch, the same payload type as a chord. Only the
    // kind tells them apart, so a note never equals a chord of that single pitch.
    return ScoreElement(Kind::note, Sounding{{pitch}, duration, dynamic, articulation, voice, tie});
}
ScoreElement ScoreElement::rest(NoteDuration duration) {
    return ScoreElement(Kind::rest, Rest{duration});
}
ScoreElement ScoreElement::chord(std::vector<Pitch> pitches, NoteDuration duration, Dynamic dynamic,
                                 Articulation articulation, int64_t voice, bool tie) {
    return ScoreElement(Kind::chord,
                        Sounding{std::move(pitches), duration, dynamic, articulation, voice, tie});
}
// The ratio is stored as given. normalType is only kept and compared: length() works from the
// ratio and the children alone.
ScoreElement ScoreElement::tuplet(int64_t actual, int64_t normal, std::optional<NoteDuration> normalType,
                                  ScoreElements children) {
    return ScoreElement(Kind::tuplet, Tuplet{actual, normal, normalType, std::move(children)});
}
ScoreElement ScoreElement::voice(int64_t number, ScoreElements elements) {
    // The four group kinds share one struct. Fields that a kind does not use get fixed neutral
    // values (number 0, no clef, crescendo), which lets operator== compare every field whatever
    // the kind.
    return ScoreElement(Kind::voice, Group{number, std::nullopt, WedgeKind::crescendo, std::move(elements)});
}
ScoreElement ScoreElement::wedge(WedgeKind kind, ScoreElements elements) {
    return ScoreElement(Kind::wedge, Group{0, std::nullopt, kind, std::move(elements)});
}
ScoreElement ScoreElement::grace(Pitch pitch, bool slashed) {
    return ScoreElement(Kind::grace, Grace{pitch, slashed});
}
ScoreElement ScoreElement::clefChange(Clef clef) {
    return ScoreElement(Kind::clefChange, clef);
}
ScoreElement ScoreElement::staff(int64_t number, std::optional<Clef> clef, ScoreElements elements) {
    return ScoreElement(Kind::staff, Group{number, clef, WedgeKind::crescendo, std::move(elements)});
}
ScoreElement ScoreElement::pedal(PedalKind kind) {
    return ScoreElement(Kind::pedal, kind);
}
ScoreElement ScoreElement::slur(ScoreElements elements) {
    return ScoreElement(Kind::slur, Group{0, std::nullopt, WedgeKind::crescendo, std::move(elements)});
}
ScoreElement ScoreElement::displayed(NoteDisplay display, ScoreElement element) {
    return ScoreElement(
        Kind::displayed,
        Wrapper{std::move(display), {}, {}, {}, std::make_shared<const ScoreElement>(std::move(element))});
}
ScoreElement ScoreElement::spanned(std::vector<Spanner> spanners, ScoreElement element) {
    return ScoreElement(
        Kind::spanned,
        Wrapper{{}, std::move(spanners), {}, {}, std::make_shared<const ScoreElement>(std::move(element))});
}
ScoreElement ScoreElement::marked(std::vector<NotationMark> marks, ScoreElement element) {
    return ScoreElement(
        Kind::marked,
        Wrapper{{}, {}, std::move(marks), {}, std::make_shared<const ScoreElement>(std::move(element))});
}
ScoreElement ScoreElement::dynamicCurve(std::vector<DynamicCurvePoint> points, ScoreElement element) {
    return ScoreElement(
        Kind::dynamicCurve,
        Wrapper{{}, {}, {}, std::move(points), std::make_shared<const ScoreElement>(std::move(element))});
}
ScoreElement ScoreElement::fillMeasure() {
    // monostate marks a payload without data; the kind says everything.
    return ScoreElement(Kind::fillMeasure, std::monostate{});
}

// The reference points into the shared box, so it stays valid only while this element or a copy of
// it still holds that box. The same goes for the other accessors that return references.
const ScoreElement::Sounding& ScoreElement::sounding() const {
    QM_PRECONDITION(kind_ == Kind::note || kind_ == Kind::chord, "not a note or chord");
    return std::get<Sounding>(*payload_);
}
const ScoreElement::Rest& ScoreElement::restValue() const {
    QM_PRECONDITION(kind_ == Kind::rest, "not a rest");
    return std::get<Rest>(*payload_);
}
const ScoreElement::Tuplet& ScoreElement::tupletValue() const {
    QM_PRECONDITION(kind_ == Kind::tuplet, "not a tuplet");
    return std::get<Tuplet>(*payload_);
}
const ScoreElement::Group& ScoreElement::group() const {
    // Tests the held type instead of the kind, since four kinds store a Group. The caller must
    // look at kind() to know which fields mean something.
    QM_PRECONDITION(std::holds_alternative<Group>(*payload_), "not a voice, staff, wedge or slur");
    return std::get<Group>(*payload_);
}
const ScoreElement::Grace& ScoreElement::graceValue() const {
    QM_PRECONDITION(kind_ == Kind::grace, "not a grace note");
    return std::get<Grace>(*payload_);
}
Clef ScoreElement::clef() const {
    QM_PRECONDITION(kind_ == Kind::clefChange, "not a clef change");
    return std::get<Clef>(*payload_);
}
PedalKind ScoreElement::pedalKind() const {
    QM_PRECONDITION(kind_ == Kind::pedal, "not a pedal mark");
    return std::get<PedalKind>(*payload_);
}
const ScoreElement::Wrapper& ScoreElement::wrapper() const {
    QM_PRECONDITION(std::holds_alternative<Wrapper>(*payload_), "not a wrapper");
    return std::get<Wrapper>(*payload_);
}

// Gives only a duration stated by the element itself. Tuplets, groups and wrappers return nothing
// even though they may take time; length() covers those.
std::optional<NoteDuration> ScoreElement::duration() const {
    if (kind_ == Kind::note || kind_ == Kind::chord) return sounding().duration;
    if (kind_ == Kind::rest) return restValue().duration;
    return std::nullopt;
}

namespace {

// The shortest decimal that reads back as the same double, with ".0" on whole numbers (0.5, 2.0, 1.5).
std::string shortestDecimal(double value) {
    // The shortest form of a double needs at most 24 characters, so the conversion cannot run out
    // of room and its error code is not tested.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // 2 prints as "2" and becomes "2.0", while 0.5 and 1e+30 already show a point or an exponent.
    // Infinity and NaN are left without a suffix.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

} // namespace

// The fraction is tried first so that a value such as 1/3 stays exact and does not pass through a
// floating-point beat count.
Fraction exactLength(const NoteDuration& duration) {
    if (const auto exact = duration.asFraction()) return *exact;
    const auto grid = beatGridFraction(duration.beats());
    if (!grid)
        throw NotationValueError(NotationValueError::Kind::positionOutOfRange,
                                 "a duration of " + shortestDecimal(duration.beats()) +
                                     " beats is outside the beat grid");
    return *grid;
}

Fraction ScoreElement::length() const {
    switch (kind_) {
    case Kind::note:
    case Kind::chord:
    case Kind::rest:
        // duration() has a value for exactly these three kinds, so the dereference holds. A new
        // kind added here must be added there too.
        return exactLength(*duration());
    case Kind::tuplet: {
        const auto& t = tupletValue();
        // Scales the written length of the contents by normal/actual. Three eighths in the time of
        // two: 3 * 1/2 = 3/2, times 2/3 gives 1 quarter note. A nested tuplet arrives already
        // compressed, because totalLength calls length() on it. actual must not be zero; the
        // Tuplet builder demands at least 2.
        return totalLength(t.children) * Fraction(t.normal, t.actual);
    }
    case Kind::wedge:
    case Kind::slur:
        return totalLength(group().elements);
    case Kind::displayed:
    case Kind::spanned:
    case Kind::marked:
    case Kind::dynamicCurve:
        // Wrappers add no time. When they are nested, the call repeats until it reaches the
        // element inside.
        return wrapped().length();
    case Kind::voice:
    case Kind::staff:
    case Kind::grace:
    case Kind::clefChange:
    case Kind::pedal:
    case Kind::fillMeasure:
        // A voice or staff counts as zero however long its contents are; for the layer's own
        // extent, call totalLength on group().elements. fillMeasure holds no duration, so it adds
        // nothing here either.
        return Fraction::zero;
    }
    // Every kind returns inside the switch. Leaving out a default case lets the compiler warn when
    // a new kind is not handled.
    return Fraction::zero;
}

Fraction ScoreElement::totalLength(const ScoreElements& elements) {
    // An empty list returns this starting value, so a default Fraction has to be zero.
    Fraction total;
    for (const auto& element : elements)
        total += element.length();
    return total;
}

// Structural equality: separately built trees are equal when their kinds and contents match at
// every level.
bool operator==(const ScoreElement& a, const ScoreElement& b) {
    if (a.kind_ != b.kind_) return false;
    // Copies share a box, so this answers for a whole subtree without walking it.
    if (a.payload_ == b.payload_) return true;
    using S = ScoreElement;
    switch (a.kind_) {
    case S::Kind::note:
    case S::Kind::chord: {
        const auto &x = a.sounding(), &y = b.sounding();
        return x.pitches == y.pitches && x.duration == y.duration && x.dynamic == y.dynamic &&
               x.articulation == y.articulation && x.voice == y.voice && x.tie == y.tie;
    }
    case S::Kind::rest:
        return a.restValue().duration == b.restValue().duration;
    case S::Kind::tuplet: {
        const auto &x = a.tupletValue(), &y = b.tupletValue();
        // Comparing the child vectors calls this operator again for each pair. Two tuplets of
        // equal length still differ if only one declares a note value.
        return x.actual == y.actual && x.normal == y.normal && x.normalType == y.normalType &&
               x.children == y.children;
    }
    case S::Kind::voice:
    case S::Kind::staff:
    case S::Kind::wedge:
    case S::Kind::slur: {
        const auto &x = a.group(), &y = b.group();
        return x.number == y.number && x.clef == y.clef && x.wedge == y.wedge && x.elements == y.elements;
    }
    case S::Kind::grace:
        return a.graceValue().pitch == b.graceValue().pitch &&
               a.graceValue().slashed == b.graceValue().slashed;
    case S::Kind::clefChange:
        return a.clef() == b.clef();
    case S::Kind::pedal:
        return a.pedalKind() == b.pedalKind();
    case S::Kind::displayed:
    case S::Kind::spanned:
    case S::Kind::marked:
    case S::Kind::dynamicCurve: {
        const auto &x = a.wrapper(), &y = b.wrapper();
        // The wrapped elements are compared by value; comparing the pointers would make equal
        // trees built separately look different.
        return x.display == y.display && x.spanners == y.spanners && x.marks == y.marks &&
               x.points == y.points && *x.element == *y.element;
    }
    case S::Kind::fillMeasure:
        return true;
    }
    return false;
}

namespace {

// Adds a wrapper only where there is something to hold, so a plain note keeps its own kind and
// equals one built directly. With spanners and marks the result is marked(spanned(note)). The
// lists are moved out of options, which the caller must not use for them afterwards.
ScoreElement wrapSounding(ScoreElement element, NoteOptions& options) {
    if (!options.spanners.empty())
        element = ScoreElement::spanned(std::move(options.spanners), std::move(element));
    // A display that is set but overrides nothing is dropped.
    if (options.display && options.display->hasOverrides())
        element = ScoreElement::displayed(std::move(*options.display), std::move(element));
    if (!options.marks.empty()) element = ScoreElement::marked(std::move(options.marks), std::move(element));
    if (!options.dynamicCurve.empty()) {
        double previous = 0.0;
        for (const auto& [position, dynamic] : options.dynamicCurve) {
            // Written as a negated range test so that NaN, which fails every comparison, is
            // rejected too. Equal neighbours are allowed: 0, 0.5, 0.5, 1 passes, while 0, 0.6, 0.4
            // throws at 0.4.
            if (!(position >= 0.0 && position <= 1.0) || position < previous)
                throw ScoreError(ScoreError::Kind::dynamicCurve,
                                 "dynamic curve positions must rise from 0 to 1, got " +
                                     shortestDecimal(position));
            previous = position;
        }
        element = ScoreElement::dynamicCurve(std::move(options.dynamicCurve), std::move(element));
    }
    return element;
}

// Zero passes and leads to an empty list.
void requireCount(int64_t count, const char* builder) {
    if (count < 0)
        throw ScoreError(ScoreError::Kind::negativeCount,
                         std::string(builder) + " count must not be negative, got " + std::to_string(count));
}

} // namespace

std::optional<std::string> tupletFillWarning(int64_t actual, int64_t normal, const NoteDuration& noteDuration,
                                             const ScoreElements& children) {
    const Fraction declared = exactLength(noteDuration);
    // Both sides are written lengths, before this tuplet's own compression. For 3 eighths the
    // expected span is 3 * 1/2 = 3/2; two eighths total 1 and are reported as under-filled. normal
    // appears only in the message.
    const Fraction expected = declared * Fraction(actual, 1);
    const Fraction total = ScoreElement::totalLength(children);
    // Fractions compare exactly, so no tolerance is needed; doubles are used only to print the
    // numbers. Past this line the totals differ, which leaves just over-fill or under-fill.
    if (total == expected) return std::nullopt;
    return "Tuplet(" + std::to_string(actual) + ", inTimeOf: " + std::to_string(normal) +
           ") declared noteDuration " + shortestDecimal(declared.toDouble()) +
           " quarter-beats: contents total " + shortestDecimal(total.toDouble()) + " quarter-beats, but " +
           std::to_string(actual) + " such notes span " + shortestDecimal(expected.toDouble()) +
           ". The contents " + (total > expected ? "over-fill" : "under-fill") +
           " the tuplet bracket and will push the bar out of alignment. (Nested tuplets count by their "
           "compressed "
           "span: a 3:2 triplet occupies the time of its `inTimeOf` value, not its note count.)";
}

// options is this function's own parameter, so wrapSounding may empty its lists. The plain fields
// are read here to build the bare note.
ScoreElement Note(Pitch pitch, NoteDuration dur, NoteOptions options) {
    return wrapSounding(ScoreElement::note(pitch, dur, options.dyn, options.art, options.voice, options.tie),
                        options);
}
ScoreElement Note(NoteName name, int64_t octave, NoteDuration dur, NoteOptions options) {
    return Note(Pitch::named(name, octave), dur, std::move(options));
}
ScoreElement NoteMIDI(int64_t midi, NoteDuration dur, NoteOptions options) {
    return Note(Pitch::midi(midi), dur, std::move(options));
}
// Pitches are kept as given: not sorted, not stripped of duplicates, and an empty list is
// accepted. Equality therefore depends on their order.
ScoreElement Chord(std::vector<Pitch> pitches, NoteDuration dur, NoteOptions options) {
    return wrapSounding(
        ScoreElement::chord(std::move(pitches), dur, options.dyn, options.art, options.voice, options.tie),
        options);
}
ScoreElement Chord(const std::vector<std::pair<NoteName, int64_t>>& names, NoteDuration dur,
                   NoteOptions options) {
    std::vector<Pitch> pitches;
    pitches.reserve(names.size());
    for (const auto& [name, octave] : names)
        pitches.push_back(Pitch::named(name, octave));
    return Chord(std::move(pitches), dur, std::move(options));
}
ScoreElement Rest(NoteDuration dur) {
    return ScoreElement::rest(dur);
}

ScoreElement Tuplet(int64_t actual, int64_t inTimeOf, std::optional<NoteDuration> noteDuration,
                    const std::function<ScoreElements()>& children) {
    // Tested before the callback runs, so a bad ratio has no side effects from building the
    // children.
    if (actual < 2 || inTimeOf < 1)
        throw ScoreError(ScoreError::Kind::tupletRatio,
                         "a tuplet needs at least 2 notes in the time of at least 1, got " +
                             std::to_string(actual) + ":" + std::to_string(inTimeOf));
    // The callback runs once and the same list is both checked and stored. A second call could
    // return different contents, for instance when it draws on patterns.
    ScoreElements list = children();
    // Without a declared note value there is no expected span, and nothing is checked. With one, a
    // duration outside the beat grid makes exactLength throw from here.
    if (noteDuration) {
        if (auto warning = tupletFillWarning(actual, inTimeOf, *noteDuration, list)) {
            std::fprintf(stderr, "[Quenmoor] warning: %s\n", warning->c_str());
            // A program without a main loop (a command-line host) still gets the standard-error line; the
            // builder must not fail over a warning.
            try {
                // The text is moved into the task, so the line for standard error has to be
                // printed first. Only the missing-executor error is swallowed; other exceptions
                // reach the caller.
                dispatchToMainActor("Tuplet warning", [text = std::move(*warning)]() mutable {
                    QuenmoorMessageCenter::shared().post(QuenmoorMessageTier::warning, std::move(text),
                                                         "Tuplet");
                });
            } catch (const MainExecutorMissingError&) {
            }
        }
    }
    return ScoreElement::tuplet(actual, inTimeOf, noteDuration, std::move(list));
}

ScoreElement Voice(int64_t number, const std::function<ScoreElements()>& elements) {
    // 0 is not a valid layer number because a note's voice field uses 0 for its enclosing voice.
    // The test comes before the callback.
    if (number < 1)
        throw ScoreError(ScoreError::Kind::elementArgument,
                         "voice numbers start at 1, got " + std::to_string(number));
    return ScoreElement::voice(number, elements());
}
// The clef is stored untested, so none at all and Clef::auto_ are both accepted, unlike in
// ClefChange.
ScoreElement Staff(int64_t number, std::optional<Clef> clef, const std::function<ScoreElements()>& elements) {
    if (number < 1)
        throw ScoreError(ScoreError::Kind::elementArgument,
                         "staff numbers start at 1, got " + std::to_string(number));
    return ScoreElement::staff(number, clef, elements());
}
ScoreElement Crescendo(const std::function<ScoreElements()>& elements) {
    return ScoreElement::wedge(WedgeKind::crescendo, elements());
}
ScoreElement Diminuendo(const std::function<ScoreElements()>& elements) {
    return ScoreElement::wedge(WedgeKind::diminuendo, elements());
}
ScoreElement Slur(const std::function<ScoreElements()>& elements) {
    return ScoreElement::slur(elements());
}
ScoreElement Grace(Pitch pitch, bool slashed) {
    return ScoreElement::grace(pitch, slashed);
}
ScoreElement Grace(NoteName name, int64_t octave, bool slashed) {
    return ScoreElement::grace(Pitch::named(name, octave), slashed);
}
ScoreElement Pedal(PedalKind kind) {
    return ScoreElement::pedal(kind);
}
ScoreElement ClefChange(Clef clef) {
    if (clef == Clef::auto_)
        throw ScoreError(ScoreError::Kind::elementArgument, "a clef change needs a definite clef");
    return ScoreElement::clefChange(clef);
}
ScoreElement FillMeasure() {
    return ScoreElement::fillMeasure();
}

// Calls body in rising index order. Lists of 2, 0 and 1 elements for a count of 3 give 3 elements.
ScoreElements Generate(int64_t count, const std::function<ScoreElements(int64_t)>& body) {
    requireCount(count, "Generate");
    ScoreElements result;
    for (int64_t index = 0; index < count; ++index) {
        // Held in a variable because both iterators below must come from one and the same list.
        auto part = body(index);
        result.insert(result.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
    return result;
}

namespace {

// The loop shared by both pattern builders, which differ only in how nextPitch obtains a pitch. It
// is called only during this function, so it may capture the caller's arguments by reference.
ScoreElements patternNotes(int64_t count, const std::function<std::optional<Pitch>()>& nextPitch,
                           NoteDuration dur, const std::optional<Pattern<NoteDuration>>& durations,
                           Dynamic dyn, const std::optional<Pattern<Dynamic>>& dynamics, Articulation art) {
    requireCount(count, "PatternNotes");
    ScoreElements result;
    for (int64_t index = 0; index < count; ++index) {
        const auto pitch = nextPitch();
        // Stops before durations and dynamics are asked, so they are not advanced for a note that
        // is never made. With 3 pitches and a count of 8, the result has 3 notes.
        if (!pitch) break;
        std::optional<NoteDuration> duration;
        if (durations) duration = durations->next();
        std::optional<Dynamic> dynamic;
        if (dynamics) dynamic = dynamics->next();
        result.push_back(
            ScoreElement::note(*pitch, duration.value_or(dur), dynamic.value_or(dyn), art, 0, false));
    }
    return result;
}

} // namespace

ScoreElements PatternNotes(int64_t count, const Pattern<Pitch>& pitches, NoteDuration dur,
                           const std::optional<Pattern<NoteDuration>>& durations, Dynamic dyn,
                           const std::optional<Pattern<Dynamic>>& dynamics, Articulation art) {
    return patternNotes(
        count, [&] { return pitches.next(); }, dur, durations, dyn, dynamics, art);
}

ScoreElements PatternNotesMIDI(int64_t count, const Pattern<double>& midi, NoteDuration dur,
                               const std::optional<Pattern<NoteDuration>>& durations, Dynamic dyn,
                               const std::optional<Pattern<Dynamic>>& dynamics, Articulation art) {
    return patternNotes(
        count,
        [&]() -> std::optional<Pitch> {
            const auto value = midi.next();
            if (!value) return std::nullopt;
            const double rounded = std::round(*value);
            // Must come before the cast, since converting a double beyond the int64_t range is
            // undefined. The limits lie just inside that range, and the negated form also throws
            // for NaN.
            if (!(rounded >= -9.2e18 && rounded <= 9.2e18))
                throw ScoreError(ScoreError::Kind::elementArgument, "MIDI note number " +
                                                                        shortestDecimal(*value) +
                                                                        " is outside the 64-bit range");
            // Rounding comes before clamping: 60.5 becomes 61, -3.2 becomes 0 and 130 becomes 127.
            return Pitch::midi(std::clamp<int64_t>(static_cast<int64_t>(rounded), 0, 127));
        },
        dur, durations, dyn, dynamics, art);
}

// The members of an initializer list are const, so elements are copied, not moved. Each copy only
// shares its payload box.
ScoreElements concat(std::initializer_list<ScoreElements> lists) {
    ScoreElements result;
    for (const auto& list : lists)
        result.insert(result.end(), list.begin(), list.end());
    return result;
}

} // namespace QuenmoorSynth
