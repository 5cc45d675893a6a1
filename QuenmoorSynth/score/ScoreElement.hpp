#pragma once

// The content of a score part: a tree of immutable elements (notes, rests and chords in sequence, grouped
// into tuplets, voices, staves, slurs and hairpins, and wrapped in display settings, spanner marks, notation
// marks and dynamic curves), and the builder functions that user code writes them with.
//
// Every element keeps its payload in a shared immutable box, so copying an element, or a list of them, never
// copies a subtree. Lengths are exact Fractions of quarter notes; a duration in beats enters them on the beat
// grid (BeatPosition.hpp).

#include "QuenmoorSynth/generators/demand/patterns/PatternEngine.hpp"
#include "QuenmoorSynth/score/Clef.hpp"
#include "QuenmoorSynth/score/Dynamics.hpp"
#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/NoteDuration.hpp"
#include "QuenmoorSynth/score/NoteMarks.hpp"
#include "QuenmoorSynth/score/Pitch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace QuenmoorSynth {

/// A spanner that begins or ends at an element.
class Spanner {
public:
    enum class Kind : uint8_t {
        beginSlur,
        endSlur,
        beginCrescendo,
        beginDiminuendo,
        endHairpin,
        beginGlissando,
        endGlissando
    };

    static const Spanner beginSlur, endSlur, beginCrescendo, beginDiminuendo, endHairpin, endGlissando;
    static Spanner beginGlissando(Glissando glissando) {
        return Spanner(Kind::beginGlissando, std::move(glissando));
    }

    Kind kind() const noexcept { return kind_; }
    /// The glissando of `beginGlissando`; a default one for the other cases.
    const Glissando& glissando() const noexcept { return glissando_; }

    friend bool operator==(const Spanner& a, const Spanner& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::beginGlissando || a.glissando_ == b.glissando_);
    }

private:
    explicit Spanner(Kind kind, Glissando glissando = {})
        : kind_(kind)
        , glissando_(std::move(glissando)) {}

    Kind kind_;
    Glissando glissando_;
};

class ScoreElement;
using ScoreElements = std::vector<ScoreElement>;
/// A point of a dynamic curve: a position from 0 to 1 of the wrapped element's length, and its dynamic.
using DynamicCurvePoint = std::pair<double, Dynamic>;

class ScoreElement {
public:
    enum class Kind : uint8_t {
        note,
        rest,
        chord,
        tuplet,
        voice,
        wedge,
        grace,
        clefChange,
        staff,
        pedal,
        slur,
        displayed,
        spanned,
        marked,
        dynamicCurve,
        fillMeasure
    };

    /// A note's or a chord's fields (a note holds exactly one pitch).
    struct Sounding {
        std::vector<Pitch> pitches;
        NoteDuration duration;
        Dynamic dynamic;
        Articulation articulation = Articulation::normal;
        /// 0: the enclosing voice.
        int64_t voice = 0;
        /// Tied to the next note (or chord) of the same pitch and voice.
        bool tie = false;
    };
    struct Rest {
        NoteDuration duration;
    };
    struct Tuplet {
        int64_t actual;
        int64_t normal;
        std::optional<NoteDuration> normalType;
        ScoreElements children;
    };
    /// `voice`, `staff` (with its optional clef), `wedge` (with its kind) and `slur`.
    struct Group {
        int64_t number = 0;
        std::optional<Clef> clef;
        WedgeKind wedge = WedgeKind::crescendo;
        ScoreElements elements;
    };
    struct Grace {
        Pitch pitch;
        bool slashed;
    };
    /// `displayed`, `spanned`, `marked` and `dynamicCurve` around one element.
    struct Wrapper {
        NoteDisplay display;
        std::vector<Spanner> spanners;
        std::vector<NotationMark> marks;
        std::vector<DynamicCurvePoint> points;
        std::shared_ptr<const ScoreElement> element;
    };

    static ScoreElement note(Pitch pitch, NoteDuration duration, Dynamic dynamic, Articulation articulation,
                             int64_t voice, bool tie);
    static ScoreElement rest(NoteDuration duration);
    static ScoreElement chord(std::vector<Pitch> pitches, NoteDuration duration, Dynamic dynamic,
                              Articulation articulation, int64_t voice, bool tie);
    static ScoreElement tuplet(int64_t actual, int64_t normal, std::optional<NoteDuration> normalType,
                               ScoreElements children);
    static ScoreElement voice(int64_t number, ScoreElements elements);
    static ScoreElement wedge(WedgeKind kind, ScoreElements elements);
    static ScoreElement grace(Pitch pitch, bool slashed);
    static ScoreElement clefChange(Clef clef);
    static ScoreElement staff(int64_t number, std::optional<Clef> clef, ScoreElements elements);
    static ScoreElement pedal(PedalKind kind);
    static ScoreElement slur(ScoreElements elements);
    static ScoreElement displayed(NoteDisplay display, ScoreElement element);
    static ScoreElement spanned(std::vector<Spanner> spanners, ScoreElement element);
    static ScoreElement marked(std::vector<NotationMark> marks, ScoreElement element);
    static ScoreElement dynamicCurve(std::vector<DynamicCurvePoint> points, ScoreElement element);
    static ScoreElement fillMeasure();

    Kind kind() const noexcept { return kind_; }

    /// Payload accessors; each is valid only for its cases (a broken invariant of the caller otherwise).
    const Sounding& sounding() const; // note, chord
    const Rest& restValue() const;    // rest
    const Tuplet& tupletValue() const;
    const Group& group() const; // voice, staff, wedge, slur
    const Grace& graceValue() const;
    Clef clef() const;              // clefChange
    PedalKind pedalKind() const;    // pedal
    const Wrapper& wrapper() const; // displayed, spanned, marked, dynamicCurve
    /// The wrapped element of a wrapper case.
    const ScoreElement& wrapped() const { return *wrapper().element; }
    /// The duration of a note, rest or chord.
    std::optional<NoteDuration> duration() const;

    /// The time the element occupies in its list, in quarter notes (see the file comment).
    Fraction length() const;
    /// The sum of the lengths of a list.
    static Fraction totalLength(const ScoreElements& elements);

    friend bool operator==(const ScoreElement& a, const ScoreElement& b);

private:
    using Payload =
        std::variant<std::monostate, Sounding, Rest, Tuplet, Group, Grace, Clef, PedalKind, Wrapper>;

    ScoreElement(Kind kind, Payload payload);

    Kind kind_;
    std::shared_ptr<const Payload> payload_;
};

/// The exact length of a duration: a fraction as it is, beats on the beat grid. Throws
/// NotationValueError::positionOutOfRange for beats that are not finite or too large for the grid.
Fraction exactLength(const NoteDuration& duration);

/// The warning text of a tuplet whose children do not fill `actual` notes of `noteDuration`; nothing when
/// they fill it exactly.
std::optional<std::string> tupletFillWarning(int64_t actual, int64_t normal, const NoteDuration& noteDuration,
                                             const ScoreElements& children);

// Builders. Empty spanner, mark and curve lists and no display build the bare element.

struct NoteOptions {
    Dynamic dyn = Dynamic::mf;
    Articulation art = Articulation::normal;
    int64_t voice = 0;
    bool tie = false;
    std::vector<Spanner> spanners;
    std::optional<NoteDisplay> display;
    std::vector<NotationMark> marks;
    std::vector<DynamicCurvePoint> dynamicCurve;

    // Chainable setters, so that a call states only what differs from the neutral note:
    // Note(c4, NoteDuration::half, NoteOptions().withDynamic(Dynamic::ff).withTie()).
    NoteOptions withDynamic(Dynamic value) const {
        return with([&](NoteOptions& o) { o.dyn = value; });
    }
    NoteOptions withArticulation(Articulation value) const {
        return with([&](NoteOptions& o) { o.art = value; });
    }
    NoteOptions withVoice(int64_t value) const {
        return with([&](NoteOptions& o) { o.voice = value; });
    }
    NoteOptions withTie(bool value = true) const {
        return with([&](NoteOptions& o) { o.tie = value; });
    }
    NoteOptions withSpanners(std::vector<Spanner> value) const {
        return with([&](NoteOptions& o) { o.spanners = std::move(value); });
    }
    NoteOptions withDisplay(NoteDisplay value) const {
        return with([&](NoteOptions& o) { o.display = std::move(value); });
    }
    NoteOptions withMarks(std::vector<NotationMark> value) const {
        return with([&](NoteOptions& o) { o.marks = std::move(value); });
    }
    NoteOptions withDynamicCurve(std::vector<DynamicCurvePoint> value) const {
        return with([&](NoteOptions& o) { o.dynamicCurve = std::move(value); });
    }

private:
    template <class Change>
    NoteOptions with(Change change) const {
        NoteOptions copy = *this;
        change(copy);
        return copy;
    }
};

/// A note wrapped, innermost first, in its spanners, display, marks and dynamic curve. Throws
/// ScoreError::dynamicCurve for curve positions outside 0 ... 1, not numbers, or decreasing.
ScoreElement Note(Pitch pitch, NoteDuration dur = NoteDuration::quarter, NoteOptions options = {});
ScoreElement Note(NoteName name, int64_t octave, NoteDuration dur = NoteDuration::quarter,
                  NoteOptions options = {});
/// The MIDI note number, with no range test.
ScoreElement NoteMIDI(int64_t midi, NoteDuration dur = NoteDuration::quarter, NoteOptions options = {});
ScoreElement Chord(std::vector<Pitch> pitches, NoteDuration dur = NoteDuration::quarter,
                   NoteOptions options = {});
ScoreElement Chord(const std::vector<std::pair<NoteName, int64_t>>& names,
                   NoteDuration dur = NoteDuration::quarter, NoteOptions options = {});
ScoreElement Rest(NoteDuration dur = NoteDuration::quarter);
/// `actual` notes in the time of `inTimeOf`. Throws ScoreError::tupletRatio for actual < 2 or inTimeOf < 1.
/// With a declared note value, contents that do not fill the bracket are built anyway and reported as a
/// warning on standard error and to the message center.
ScoreElement Tuplet(int64_t actual, int64_t inTimeOf, std::optional<NoteDuration> noteDuration,
                    const std::function<ScoreElements()>& children);
/// A layer in voice `number`. Layers (voices and staves) sound from the start of the part's material,
/// wherever they stand in their list: after the part's offset, and with their section in a score built from
/// sections. They take no time in their list: what follows a layer starts where the layer stands. Throws
/// ScoreError::elementArgument for a number below 1.
ScoreElement Voice(int64_t number, const std::function<ScoreElements()>& elements);
/// A layer on staff `number`, timed as a `Voice`. Throws ScoreError::elementArgument for a number below 1.
ScoreElement Staff(int64_t number, std::optional<Clef> clef, const std::function<ScoreElements()>& elements);
ScoreElement Crescendo(const std::function<ScoreElements()>& elements);
ScoreElement Diminuendo(const std::function<ScoreElements()>& elements);
ScoreElement Slur(const std::function<ScoreElements()>& elements);
ScoreElement Grace(Pitch pitch, bool slashed = false);
ScoreElement Grace(NoteName name, int64_t octave, bool slashed = false);
ScoreElement Pedal(PedalKind kind);
/// Throws ScoreError::elementArgument for `auto`.
ScoreElement ClefChange(Clef clef);
ScoreElement FillMeasure();
/// The callback's lists for 0 ... count - 1, concatenated. Throws ScoreError::negativeCount below 0.
ScoreElements Generate(int64_t count, const std::function<ScoreElements(int64_t)>& body);
/// Up to `count` notes whose pitches, durations and dynamics come from patterns (asked once per note, in that
/// order); stops early when the pitch pattern ends. Throws ScoreError::negativeCount below 0.
ScoreElements PatternNotes(int64_t count, const Pattern<Pitch>& pitches,
                           NoteDuration dur = NoteDuration::quarter,
                           const std::optional<Pattern<NoteDuration>>& durations = std::nullopt,
                           Dynamic dyn = Dynamic::mf,
                           const std::optional<Pattern<Dynamic>>& dynamics = std::nullopt,
                           Articulation art = Articulation::normal);
/// The same with MIDI note numbers as doubles, rounded half away from zero and clamped to 0 ... 127.
ScoreElements PatternNotesMIDI(int64_t count, const Pattern<double>& midi,
                               NoteDuration dur = NoteDuration::quarter,
                               const std::optional<Pattern<NoteDuration>>& durations = std::nullopt,
                               Dynamic dyn = Dynamic::mf,
                               const std::optional<Pattern<Dynamic>>& dynamics = std::nullopt,
                               Articulation art = Articulation::normal);

/// Concatenates element lists in order, the combination every element block uses.
ScoreElements concat(std::initializer_list<ScoreElements> lists);

} // namespace QuenmoorSynth
