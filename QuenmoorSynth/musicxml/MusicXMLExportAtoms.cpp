/*
 * Flattens a tree of score elements into a list of atoms, each with its onset, layer, voice, staff
 * and scaled duration. A recursive walk carries the time scale, tuplet counts, voice and staff
 * down as arguments, while the running position and layer numbers live in one place shared by all
 * nested walks. Containers lower their children first and then annotate the atoms that were
 * appended, so the annotation steps depend on running after the recursion. Fraction and tuplet
 * arithmetic done here is checked, and a result that does not fit is thrown as an export error.
 */
#include "QuenmoorSynth/musicxml/MusicXMLExportAtoms.hpp"

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <limits>
#include <string>

namespace QuenmoorSynth::musicxmlexport {

namespace {

// Beats durations are quantised to this grid before they take time, whatever the document's divisions.
constexpr int64_t loweringGrid = 480;

// The tuplets around the current element. The counts are products over all enclosing tuplets, the
// normal type is that of the innermost one, and the depth starts at 1 for the outermost.
struct TupletContext {
    int64_t actual;
    int64_t normal;
    std::optional<NoteDuration> normalType;
    int64_t depth;
};

Fraction checkedFractionProduct(const Fraction& a, const Fraction& b, MusicXMLExportError::Kind kind);

// a + b, refusing what the score model's arithmetic would stop the program for.
Fraction checkedFractionSum(const Fraction& a, const Fraction& b) {
    // Dividing by the common divisor first keeps the intermediate products small. For 1/6 + 1/4 it
    // is 2, so the numerators become 2 and 3 and the result is 5/12. The lowest 64-bit value is
    // refused as a numerator because its negation does not fit.
    const int64_t g = Fraction::gcd(a.den(), b.den());
    int64_t left = 0, right = 0, num = 0, den = 0;
    if (__builtin_mul_overflow(a.num(), b.den() / g, &left) ||
        __builtin_mul_overflow(b.num(), a.den() / g, &right) || __builtin_add_overflow(left, right, &num) ||
        __builtin_mul_overflow(a.den() / g, b.den(), &den) || num == std::numeric_limits<int64_t>::min())
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                  "the position of a note does not fit 64-bit fractions");
    return Fraction(num, den);
}

// Where the walk stands: the position from the start of the part and the layer being lowered.
struct WalkPlace {
    Fraction position;
    int64_t layer = 0;
    // The next unused layer number. It starts at 1 because 0 belongs to the line the walk begins
    // on.
    int64_t layerCount = 1;
};

// Holds references only, so a nested walk can collect into another atom list while still advancing
// the same position and layer counter.
struct Walk {
    StaffClefs& staffClefs;
    Atoms& atoms;
    WalkPlace& place;

    void lower(const ScoreElements& elements, const Fraction& scale,
               const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff);
    void lowerOne(const ScoreElement& element, const Fraction& scale,
                  const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff);

    Atom timed(AtomKind kind, const NoteDuration& duration, const Fraction& scale,
               const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff) const {
        Atom atom;
        atom.kind = std::move(kind);
        // The written duration stays unscaled beside the scaled one: an eighth in a 3:2 triplet
        // keeps its 1/2 quarter here and sounds for 1/2 × 2/3 = 1/3.
        atom.rawDuration = duration;
        atom.soundingDuration =
            checkedFractionProduct(loweredLength(duration), scale, MusicXMLExportError::Kind::duration);
        atom.voiceMusicXML = voice;
        atom.staff = staff;
        if (tuplet) atom.tupletRatio = TupletRatio{tuplet->actual, tuplet->normal, tuplet->normalType};
        atom.onset = place.position;
        atom.layer = place.layer;
        return atom;
    }

    // An atom that takes no time: its durations keep their defaults and the position does not
    // move, so it shares its onset with whatever is lowered next on the same line.
    Atom instant(AtomKind kind, int64_t voice, int64_t staff) const {
        Atom atom;
        atom.kind = std::move(kind);
        atom.voiceMusicXML = voice;
        atom.staff = staff;
        atom.onset = place.position;
        atom.layer = place.layer;
        return atom;
    }

    // Appends a timed atom and moves the position past it.
    void append(Atom atom) {
        // The duration must be read before the atom is moved into the list. The sum can throw, in
        // which case nothing has been appended.
        place.position = checkedFractionSum(place.position, atom.soundingDuration);
        atoms.push_back(std::move(atom));
    }

    // Lowers a voice or staff layer: from the start of the part, as playback places it, as its own stretch,
    // leaving the position where it was; what follows the layer in the enclosing list is a stretch of its
    // own.
    void layer(const ScoreElements& elements, const Fraction& scale,
               const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff) {
        const Fraction start = place.position;
        place.position = Fraction::zero;
        // With a fresh counter the enclosing line is 0, its first layer becomes 1 and the line
        // after it 2. A layer nested inside takes its numbers from the same counter, so no two
        // stretches of one walk share a number.
        place.layer = place.layerCount++;
        lower(elements, scale, tuplet, voice, staff);
        place.position = start;
        place.layer = place.layerCount++;
    }

    // The first and last sounding atoms appended since `from`.
    std::pair<std::optional<size_t>, std::optional<size_t>> soundingRange(size_t from) const {
        // Indices rather than pointers are returned, since the list may reallocate as it grows.
        // Both are empty when nothing sounding was appended, and both are equal when there was
        // exactly one such atom.
        std::optional<size_t> first, last;
        for (size_t i = from; i < atoms.size(); ++i) {
            if (!atoms[i].isSounding()) continue;
            if (!first) first = i;
            last = i;
        }
        return {first, last};
    }
};

// Multiplies the counts of nested tuplets. A separate error text names both factors, so the
// message shows which nesting went too far.
int64_t checkedProduct(int64_t a, int64_t b) {
    int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw MusicXMLExportError(MusicXMLExportError::Kind::tuplet,
                                  "tuplet counts of nested tuplets overflow 64 bits (" + std::to_string(a) +
                                      " × " + std::to_string(b) + ")");
    return product;
}

// a × b, refusing what the score model's arithmetic would stop the program for.
Fraction checkedFractionProduct(const Fraction& a, const Fraction& b, MusicXMLExportError::Kind kind) {
    // Cancels crosswise before multiplying, so a product that fits is not refused for a large
    // intermediate. For 2/3 × 3/4 the divisors are 2 and 3, leaving 1 × 1 over 1 × 2, which is
    // 1/2. The checks for 0 keep a zero divisor out of the divisions.
    const int64_t g1 = Fraction::gcd(a.num(), b.den());
    const int64_t g2 = Fraction::gcd(b.num(), a.den());
    int64_t num = 0, den = 0;
    if (__builtin_mul_overflow(g1 == 0 ? 0 : a.num() / g1, g2 == 0 ? 0 : b.num() / g2, &num) ||
        __builtin_mul_overflow(a.den() / (g2 == 0 ? 1 : g2), b.den() / (g1 == 0 ? 1 : g1), &den) ||
        num == std::numeric_limits<int64_t>::min())
        throw MusicXMLExportError(kind, "a duration scaled by its tuplets does not fit 64-bit fractions");
    return Fraction(num, den);
}

void Walk::lower(const ScoreElements& elements, const Fraction& scale,
                 const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff) {
    for (const ScoreElement& element : elements)
        lowerOne(element, scale, tuplet, voice, staff);
}

void Walk::lowerOne(const ScoreElement& element, const Fraction& scale,
                    const std::optional<TupletContext>& tuplet, int64_t voice, int64_t staff) {
    using K = ScoreElement::Kind;
    switch (element.kind()) {
    case K::note:
    case K::chord: {
        const ScoreElement::Sounding& s = element.sounding();
        AtomKind kind =
            element.kind() == K::note ? AtomKind::note(s.pitches.front()) : AtomKind::chord(s.pitches);
        // A voice of 0 on the element means it has none of its own and takes the voice of the
        // enclosing group.
        Atom atom = timed(std::move(kind), s.duration, scale, tuplet, s.voice != 0 ? s.voice : voice, staff);
        atom.dynamic = s.dynamic;
        atom.articulation = s.articulation;
        // Only the request for a tie is recorded here; whether it connects to a following atom is
        // settled by resolveAuthoredTies once the list is complete.
        atom.tieAuthoredStart = s.tie;
        append(std::move(atom));
        return;
    }
    case K::rest:
        append(timed(AtomKind::rest(), element.restValue().duration, scale, tuplet, voice, staff));
        return;
    case K::grace:
        atoms.push_back(
            instant(AtomKind::grace(element.graceValue().pitch, element.graceValue().slashed), voice, staff));
        return;
    case K::clefChange:
        atoms.push_back(instant(AtomKind::clefChange(element.clef()), voice, staff));
        return;
    case K::pedal:
        atoms.push_back(instant(AtomKind::pedalMark(element.pedalKind()), voice, staff));
        return;
    case K::voice:
        // A voice group replaces the voice number and keeps the staff; a staff group does the
        // reverse.
        layer(element.group().elements, scale, tuplet, element.group().number, staff);
        return;
    case K::staff: {
        const ScoreElement::Group& group = element.group();
        // Clefs are kept per staff number. A later group for the same staff replaces the clef if
        // it names one and otherwise leaves the earlier one standing.
        if (group.clef) staffClefs[group.number] = *group.clef;
        layer(group.elements, scale, tuplet, voice, group.number);
        return;
    }
    case K::tuplet: {
        const ScoreElement::Tuplet& t = element.tupletValue();
        // Must come before the ratio is built below, where this count is the denominator.
        if (t.actual == 0)
            throw MusicXMLExportError(MusicXMLExportError::Kind::tuplet, "a tuplet's actual count is 0");
        // For a 3:2 tuplet inside a 5:4 one, the counts become 15 and 8 and the depth 2. The
        // normal type is not combined: the inner tuplet's own is used even when it is absent.
        TupletContext context{t.actual, t.normal, t.normalType, 1};
        if (tuplet) {
            context.actual = checkedProduct(tuplet->actual, t.actual);
            context.normal = checkedProduct(tuplet->normal, t.normal);
            context.depth = tuplet->depth + 1;
        }
        if (t.normal == std::numeric_limits<int64_t>::min() ||
            t.actual == std::numeric_limits<int64_t>::min())
            throw MusicXMLExportError(MusicXMLExportError::Kind::tuplet, "a tuplet count is out of range");
        // The scale passed to the children is normal over actual on top of the enclosing scale:
        // 2/3 for a lone triplet, and 4/5 × 2/3 = 8/15 for a triplet inside a 5:4 tuplet.
        const Fraction inner =
            checkedFractionProduct(scale, Fraction(t.normal, t.actual), MusicXMLExportError::Kind::tuplet);
        // A list of its own lets the brackets land on the first and last atom of this tuplet,
        // whatever was lowered before it. Inner tuplets are marked during the recursion, which is
        // why an atom's brackets run from innermost to outermost. The brackets get this tuplet's
        // own counts, not the products.
        Atoms own;
        Walk innerWalk{staffClefs, own, place};
        innerWalk.lower(t.children, inner, context, voice, staff);
        markTupletBrackets(own, context.depth, t.actual, t.normal);
        for (Atom& atom : own)
            atoms.push_back(std::move(atom));
        return;
    }
    case K::wedge: {
        // Remembers where the children's atoms will begin, so that the marks below touch only
        // those. Grace notes, pedal marks, clef changes and rests at the edges are passed over
        // when the ends are chosen.
        const size_t from = atoms.size();
        lower(element.group().elements, scale, tuplet, voice, staff);
        const auto [first, last] = soundingRange(from);
        if (!first) return;
        // Set after the children were lowered, so where a nested hairpin starts on the same atom
        // the outer one's kind replaces it.
        atoms[*first].wedge.wedgeStart = element.group().wedge;
        atoms[*last].wedge.wedgeStop = true;
        return;
    }
    case K::slur: {
        const size_t from = atoms.size();
        lower(element.group().elements, scale, tuplet, voice, staff);
        const auto [first, last] = soundingRange(from);
        if (!first) return;
        // Replacing both flags clears a stop that an inner construct left on the first note.
        atoms[*first].slur = SlurAnnotation{true, *first == *last};
        atoms[*last].slur.emitStop = true;
        return;
    }
    case K::displayed: {
        const size_t from = atoms.size();
        lowerOne(element.wrapped(), scale, tuplet, voice, staff);
        // A rest has no notehead: a hidden one says the rest is not printed.
        const NoteDisplay& display = element.wrapper().display;
        // Every non-rest atom of the wrapped element gets the display, grace notes included. As
        // this runs after the recursion, an outer wrapper replaces the display of an inner one.
        for (size_t i = from; i < atoms.size(); ++i) {
            if (atoms[i].kind.tag != AtomKind::Tag::rest)
                atoms[i].display = display;
            else if (display.notehead == Notehead::hidden)
                atoms[i].unprintedRest = true;
        }
        return;
    }
    case K::spanned: {
        const size_t from = atoms.size();
        lowerOne(element.wrapped(), scale, tuplet, voice, staff);
        const auto [first, last] = soundingRange(from);
        applySpanners(element.wrapper().spanners, first, last, atoms);
        return;
    }
    case K::marked: {
        const size_t from = atoms.size();
        lowerOne(element.wrapped(), scale, tuplet, voice, staff);
        for (size_t i = from; i < atoms.size(); ++i) {
            if (atoms[i].kind.tag == AtomKind::Tag::rest) continue;
            const std::vector<NotationMark>& marks = element.wrapper().marks;
            // Marks accumulate instead of replacing each other, with those of inner wrappers
            // first.
            atoms[i].marks.insert(atoms[i].marks.end(), marks.begin(), marks.end());
        }
        return;
    }
    case K::dynamicCurve: {
        const size_t from = atoms.size();
        lowerOne(element.wrapped(), scale, tuplet, voice, staff);
        const auto [first, last] = soundingRange(from);
        // The whole curve hangs on the first sounding atom, even when the wrapped element produced
        // several.
        if (first) atoms[*first].dynamicCurve = element.wrapper().points;
        return;
    }
    // Adds no atom and takes no time, so the next element starts at the same position.
    case K::fillMeasure:
        return;
    }
}

} // namespace

Fraction loweredLength(const NoteDuration& duration) {
    // Exact fractions bypass the grid, so a length such as 1/7 is not rounded; only beats
    // durations are quantised.
    if (const std::optional<Fraction> exact = duration.asFraction()) return *exact;
    const std::optional<Fraction> quantized = quantizedBeats(duration.beats(), loweringGrid);
    if (!quantized)
        throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                                  "a duration of " + std::to_string(duration.beats()) +
                                      " beats cannot be written: it is not finite or too large");
    return *quantized;
}

void lowerElements(const ScoreElements& elements, const Fraction& scale, int64_t voice, int64_t staff,
                   StaffClefs& staffClefs, Atoms& atoms) {
    // Each call starts at position zero and layer 0. Appending to a list that already holds atoms
    // therefore does not continue their onsets or layer numbers.
    WalkPlace place;
    Walk{staffClefs, atoms, place}.lower(elements, scale, std::nullopt, voice, staff);
}

void lowerTupletElements(const ScoreElements& elements, const Fraction& scale, int64_t actual, int64_t normal,
                         const std::optional<NoteDuration>& normalType, int64_t depth, int64_t voice,
                         int64_t staff, StaffClefs& staffClefs, Atoms& atoms) {
    WalkPlace place;
    // The caller must pass a scale that already includes the tuplet, as it is not derived from the
    // counts here. No brackets are added for that outer tuplet either; tuplets found inside are
    // bracketed from depth + 1.
    Walk{staffClefs, atoms, place}.lower(elements, scale, TupletContext{actual, normal, normalType, depth},
                                         voice, staff);
}

void markTupletBrackets(Atoms& atoms, int64_t number, int64_t actual, int64_t normal) {
    if (atoms.empty()) return;
    // A tuplet with a single atom gets one bracket that both starts and stops, instead of two
    // entries on the same atom.
    atoms.front().tupletBrackets.push_back(TupletBracket{number, true, atoms.size() == 1, actual, normal});
    if (atoms.size() > 1)
        atoms.back().tupletBrackets.push_back(TupletBracket{number, false, true, actual, normal});
}

void applySpanners(const std::vector<Spanner>& spanners, std::optional<size_t> first,
                   std::optional<size_t> last, Atoms& atoms) {
    // Begin spanners go to the first sounding atom and end spanners to the last. Each sets just
    // its own flag, so a stop already on the atom survives a new start there.
    for (const Spanner& spanner : spanners) {
        switch (spanner.kind()) {
        case Spanner::Kind::beginSlur:
            if (first) atoms[*first].slur.emitStart = true;
            break;
        case Spanner::Kind::endSlur:
            if (last) atoms[*last].slur.emitStop = true;
            break;
        case Spanner::Kind::beginCrescendo:
            if (first) atoms[*first].wedge.wedgeStart = WedgeKind::crescendo;
            break;
        case Spanner::Kind::beginDiminuendo:
            if (first) atoms[*first].wedge.wedgeStart = WedgeKind::diminuendo;
            break;
        case Spanner::Kind::endHairpin:
            if (last) atoms[*last].wedge.wedgeStop = true;
            break;
        case Spanner::Kind::beginGlissando:
            if (first) atoms[*first].glissando.glissandoStart = spanner.glissando();
            break;
        case Spanner::Kind::endGlissando:
            if (last) atoms[*last].glissando.glissandoStop = true;
            break;
        }
    }
}

} // namespace QuenmoorSynth::musicxmlexport
