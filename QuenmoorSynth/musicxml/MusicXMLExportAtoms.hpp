#pragma once

// The flat form of a part that the MusicXML writer prints from. Lowering walks a part's element tree once and
// appends one atom per printable thing (a note, chord, grace note, clef change, pedal mark or rest) with
// everything the tree said about it; containers (voices, staves, tuplets, hairpins, slurs and the wrappers)
// only annotate the atoms their children produce. The post-passes then settle what depends on neighbours
// (ties that really connect, legato slurs, beams), and the balance check drops spanner marks that would not
// pair up. All of it is the writer's internals, shown here so that it can be tested piece by piece.

#include "QuenmoorSynth/score/Clef.hpp"
#include "QuenmoorSynth/score/Dynamics.hpp"
#include "QuenmoorSynth/score/Fraction.hpp"
#include "QuenmoorSynth/score/MeterMap.hpp"
#include "QuenmoorSynth/score/NoteDuration.hpp"
#include "QuenmoorSynth/score/NoteMarks.hpp"
#include "QuenmoorSynth/score/Pitch.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace QuenmoorSynth::musicxmlexport {

/// What an atom is. `pitches` holds one pitch for a note or grace note and the chord's pitches, in the
/// element's order, for a chord.
struct AtomKind {
    enum class Tag : uint8_t { note, chord, grace, clefChange, pedal, rest };
    Tag tag = Tag::rest;
    std::vector<Pitch> pitches;
    bool slashed = false;
    Clef clef = Clef::treble;
    PedalKind pedal = PedalKind::start;

    static AtomKind note(Pitch pitch) { return {Tag::note, {pitch}, false, Clef::treble, PedalKind::start}; }
    static AtomKind chord(std::vector<Pitch> pitches) {
        return {Tag::chord, std::move(pitches), false, Clef::treble, PedalKind::start};
    }
    static AtomKind grace(Pitch pitch, bool slashed) {
        return {Tag::grace, {pitch}, slashed, Clef::treble, PedalKind::start};
    }
    static AtomKind clefChange(Clef clef) { return {Tag::clefChange, {}, false, clef, PedalKind::start}; }
    static AtomKind pedalMark(PedalKind kind) { return {Tag::pedal, {}, false, Clef::treble, kind}; }
    static AtomKind rest() { return {}; }

    bool operator==(const AtomKind&) const = default;
};

/// The cumulative time modification of everything inside one or more tuplets.
struct TupletRatio {
    int64_t actual = 1;
    int64_t normal = 1;
    std::optional<NoteDuration> normalType;
    bool operator==(const TupletRatio&) const = default;
};

/// A tuplet bracket starting or stopping on an atom. `number` is the nesting depth (1 outermost), so sibling
/// tuplets share it; the local counts are the tuplet's own, not multiplied by enclosing ones.
struct TupletBracket {
    int64_t number = 1;
    bool isStart = false;
    bool isStop = false;
    int64_t localActual = 1;
    int64_t localNormal = 1;
    bool operator==(const TupletBracket&) const = default;
};

struct SlurAnnotation {
    bool emitStart = false;
    bool emitStop = false;
    bool operator==(const SlurAnnotation&) const = default;
};

enum class BeamKind : uint8_t { none, begin, continue_, end };

struct WedgeAnnotation {
    std::optional<WedgeKind> wedgeStart;
    bool wedgeStop = false;
    bool operator==(const WedgeAnnotation&) const = default;
};

struct GlissandoAnnotation {
    std::optional<Glissando> glissandoStart;
    bool glissandoStop = false;
    /// The kind of the glissando this stop closes, filled in by the balance check.
    std::optional<GlissandoKind> glissandoStopKind;
    bool operator==(const GlissandoAnnotation&) const = default;
};

struct Atom {
    AtomKind kind;
    /// The duration as written, before tuplet scaling; the note type and dots come from it.
    NoteDuration rawDuration;
    /// The time the atom takes, in quarter notes: zero for grace notes, clef changes and pedal marks.
    Fraction soundingDuration;
    Dynamic dynamic = Dynamic::mf;
    Articulation articulation = Articulation::normal;
    int64_t voiceMusicXML = 1;
    std::optional<TupletRatio> tupletRatio;
    /// Innermost tuplet first.
    std::vector<TupletBracket> tupletBrackets;
    SlurAnnotation slur;
    BeamKind beam = BeamKind::none;
    WedgeAnnotation wedge;
    /// The remainder of an atom split at a bar line by the multi-voice walk.
    bool isTiedContinuation = false;
    bool tieAuthoredStart = false;
    bool tieAuthoredStop = false;
    int64_t staff = 1;
    NoteDisplay display;
    GlissandoAnnotation glissando;
    std::vector<NotationMark> marks;
    std::vector<DynamicCurvePoint> dynamicCurve;
    /// For a chord written from notes of one voice that sound together with differing lengths: per pitch,
    /// whether its note is tied from the chord before and on into the chord after. Empty for every other
    /// atom, whose ties hold for all its notes.
    std::vector<bool> tiedFromBefore;
    std::vector<bool> tiedOnAfter;
    /// Where the atom begins, in quarter notes from the start of the part. A voice or staff layer begins at
    /// the start of the part and leaves the position after it where it was, as in playback.
    Fraction onset;
    /// The stretch of the tree the atom came from: 0 for the part's own line up to its first layer, then one
    /// number per layer and per stretch of the enclosing line after a layer.
    int64_t layer = 0;
    /// A rest where its voice is not present, written unprinted: a stretch a voice leaves silent (a rest
    /// displayed with a hidden notehead, or one the writer pads a later voice of a staff with).
    bool unprintedRest = false;
    /// A rest the writer made to pad a gap of its voice.
    bool paddingRest = false;

    /// Not a rest and taking time: what slurs, hairpins, glissandi and dynamic curves may hang on.
    bool isSounding() const { return kind.tag != AtomKind::Tag::rest && soundingDuration > Fraction::zero; }
};

using Atoms = std::vector<Atom>;
using StaffClefs = std::map<int64_t, Clef>;

/// Key of the per-measure record of dynamics already written: onset in the measure and staff.
struct DynamicDedupKey {
    Fraction onset;
    int64_t staff = 1;
    bool operator==(const DynamicDedupKey&) const = default;
    bool operator<(const DynamicDedupKey& other) const {
        if (staff != other.staff) return staff < other.staff;
        return onset < other.onset;
    }
};
using DynamicsRecord = std::map<DynamicDedupKey, Dynamic>;

/// The exact length of a written duration: a fraction as it is, beats on a 1/480 quarter-note grid. Throws
/// MusicXMLExportError::duration for beats that are not finite or too large for the grid.
Fraction loweredLength(const NoteDuration& duration);

/// Lowers `elements` outside any tuplet, appending to `atoms` and recording staff clefs. Throws
/// MusicXMLExportError for a beats duration off the grid or a tuplet that cannot be counted.
void lowerElements(const ScoreElements& elements, const Fraction& scale, int64_t voice, int64_t staff,
                   StaffClefs& staffClefs, Atoms& atoms);

/// The same inside a tuplet, with the cumulative counts, the innermost normal type and the nesting depth.
void lowerTupletElements(const ScoreElements& elements, const Fraction& scale, int64_t actual, int64_t normal,
                         const std::optional<NoteDuration>& normalType, int64_t depth, int64_t voice,
                         int64_t staff, StaffClefs& staffClefs, Atoms& atoms);

/// Puts the bracket start on the first atom of one tuplet's own array and the stop on its last.
void markTupletBrackets(Atoms& atoms, int64_t number, int64_t actual, int64_t normal);

/// Applies spanners to the first or last sounding atom of the wrapped element; a spanner whose atom does not
/// exist is skipped.
void applySpanners(const std::vector<Spanner>& spanners, std::optional<size_t> first,
                   std::optional<size_t> last, Atoms& atoms);

/// The length of measure `index` in quarter notes: the anacrusis for 0, else the bar's own length (an
/// irregular bar's, or 4 × numerator / denominator of the signature in force).
Fraction measureLength(int64_t index, const MeterMap& meter);

/// Keeps an authored tie only when the next atom taking time is the same note or chord in the same voice,
/// and marks that atom as the tie's end.
void resolveAuthoredTies(Atoms& atoms);

/// Slurs each run of legato notes of a voice to the first note after it (or over the run when it ends the
/// voice), unless the run already touches an authored slur.
void applyLegatoSlurs(Atoms& atoms);

/// Beams eighths and shorter that begin in the same quarter-note beat of a measure.
void assignBeams(Atoms& atoms, const MeterMap& meter);

/// Drops slur, hairpin and glissando starts and stops that do not pair up in one voice, reports each drop as
/// a warning to the message center (posted on the main thread; nothing when no main executor is installed),
/// and gives every glissando stop the kind of the glissando it closes.
void validateSpannerBalance(Atoms& atoms);

} // namespace QuenmoorSynth::musicxmlexport
