/*
 * Fills silence in lists of score elements with rests, measuring in exact fractions against the
 * bar lengths of a meter map. Bars are numbered from 1, and a pickup (the anacrusis) lies before
 * bar 1 and is handled separately. Some functions build or count bars, resolveFillMeasures
 * replaces placeholders with rests up to the next bar line, layersBeginningAt delays voice and
 * staff layers, and restFilledVoice closes the gaps between timed entries. The recursive ones
 * return rebuilt lists and leave their input as it was.
 */
#include "QuenmoorSynth/score/RestFilling.hpp"

#include <algorithm>
#include <limits>

namespace QuenmoorSynth {

namespace {

// Bar lines are searched this far, so that a placeholder far beyond the music cannot loop for ever.
constexpr int64_t lastSearchedBarLine = 99999;

} // namespace

Fraction barLength(const MeterMap& meter, int64_t bar) {
    return meter.barLength(bar);
}

// One gap can give several rests, one for each note value it is split into. A zero or negative gap
// gives none.
ScoreElements restsFilling(const Fraction& gap) {
    ScoreElements rests;
    if (gap <= Fraction::zero) return rests;
    for (const auto& piece : musicXMLNoteValues(gap))
        rests.push_back(ScoreElement::rest(NoteDuration::fraction(piece.duration)));
    return rests;
}

// Writes one rest per bar whatever its length, without splitting it into note values. The pickup
// is not included.
ScoreElements wholeMeasureRests(const MeterMap& meter, int64_t count) {
    ScoreElements rests;
    for (int64_t bar = 1; bar <= count; ++bar)
        rests.push_back(ScoreElement::rest(NoteDuration::fraction(barLength(meter, bar))));
    return rests;
}

// The position is both input and output: it must hold the place where the elements begin and is
// left at their end. Placeholders are looked for in this list and inside voices; other containers
// are copied whole and only advance the position.
ScoreElements resolveFillMeasures(const ScoreElements& elements, const MeterMap& meter, Fraction& position) {
    ScoreElements resolved;
    resolved.reserve(elements.size());
    for (const auto& element : elements) {
        switch (element.kind()) {
        case ScoreElement::Kind::voice: {
            // A layer begins at the start of the part and leaves the position after it where it was.
            Fraction layerPosition;
            const auto& group = element.group();
            resolved.push_back(
                ScoreElement::voice(group.number, resolveFillMeasures(group.elements, meter, layerPosition)));
            break;
        }
        case ScoreElement::Kind::fillMeasure: {
            if (position.isZero()) break;
            Fraction barLine = meter.anacrusis();
            std::optional<Fraction> gap;
            // Up to and including the end of the pickup, that end is the bar line to reach. Beyond
            // it, bars are added one by one from there. With bars of length 1, no pickup and
            // position 5/4, the lines tried are 1 and 2, and the gap is 3/4.
            if (meter.anacrusis() > Fraction::zero && barLine >= position) {
                if (barLine > position) gap = barLine - position;
            } else {
                for (int64_t bar = 1; bar <= lastSearchedBarLine; ++bar) {
                    barLine += barLength(meter, bar);
                    if (barLine >= position) {
                        if (barLine > position) gap = barLine - position;
                        break;
                    }
                }
            }
            // The gap stays empty when the position is already on a bar line or the search ran
            // out; the placeholder then disappears without a rest.
            if (gap) {
                resolved.push_back(ScoreElement::rest(NoteDuration::fraction(*gap)));
                position += *gap;
            }
            break;
        }
        default:
            resolved.push_back(element);
            position += element.length();
        }
    }
    return resolved;
}

namespace {

// `scale` is the product of the enclosing tuplets' ratios, which the leading rest of a layer inside them is
// scaled by as well.
ScoreElement layerBeginningAt(const ScoreElement& element, const Fraction& start, const Fraction& scale);

ScoreElements layersBeginningAt(const ScoreElements& elements, const Fraction& start, const Fraction& scale) {
    ScoreElements moved;
    moved.reserve(elements.size());
    for (const auto& element : elements)
        moved.push_back(layerBeginningAt(element, start, scale));
    return moved;
}

// Rebuilds the element with a leading rest in each layer found, at any depth. Containers such as
// slurs and tuplets get no rest themselves; they are only searched. Layers inside a layer receive
// their own leading rest too.
ScoreElement layerBeginningAt(const ScoreElement& element, const Fraction& start, const Fraction& scale) {
    using K = ScoreElement::Kind;
    switch (element.kind()) {
    case K::voice:
    case K::staff: {
        const auto& group = element.group();
        // Dividing by the scale cancels the tuplet's later scaling. In a triplet of 3 in the time
        // of 2 the scale is 2/3, so a start of 1 is written as 3/2 and sounds as 1. A scale that
        // is not positive cannot be divided by, so the start is used unscaled.
        const Fraction leading = scale.num() > 0 ? start * Fraction(scale.den(), scale.num()) : start;
        ScoreElements elements{ScoreElement::rest(NoteDuration::fraction(leading))};
        for (auto& inner : layersBeginningAt(group.elements, start, scale))
            elements.push_back(std::move(inner));
        return element.kind() == K::voice
                   ? ScoreElement::voice(group.number, std::move(elements))
                   : ScoreElement::staff(group.number, group.clef, std::move(elements));
    }
    case K::wedge:
        return ScoreElement::wedge(element.group().wedge,
                                   layersBeginningAt(element.group().elements, start, scale));
    case K::slur:
        return ScoreElement::slur(layersBeginningAt(element.group().elements, start, scale));
    case K::tuplet: {
        const auto& t = element.tupletValue();
        // Ratios multiply on the way down: a triplet inside a triplet passes on 2/3 * 2/3 = 4/9.
        return ScoreElement::tuplet(
            t.actual, t.normal, t.normalType,
            layersBeginningAt(t.children, start, scale * Fraction(t.normal, t.actual)));
    }
    case K::displayed:
        return ScoreElement::displayed(element.wrapper().display,
                                       layerBeginningAt(element.wrapped(), start, scale));
    case K::spanned:
        return ScoreElement::spanned(element.wrapper().spanners,
                                     layerBeginningAt(element.wrapped(), start, scale));
    case K::marked:
        return ScoreElement::marked(element.wrapper().marks,
                                    layerBeginningAt(element.wrapped(), start, scale));
    case K::dynamicCurve:
        return ScoreElement::dynamicCurve(element.wrapper().points,
                                          layerBeginningAt(element.wrapped(), start, scale));
    default:
        return element;
    }
}

// Whether a voice or staff layer lies anywhere inside `elements`.
bool holdsLayer(const ScoreElements& elements);

// The kinds searched here must match those layerBeginningAt descends into. A container missing
// here would make the public layersBeginningAt return its input early, with the layer inside it
// not delayed.
bool holdsLayer(const ScoreElement& element) {
    using K = ScoreElement::Kind;
    switch (element.kind()) {
    case K::voice:
    case K::staff:
        return true;
    case K::wedge:
    case K::slur:
        return holdsLayer(element.group().elements);
    case K::tuplet:
        return holdsLayer(element.tupletValue().children);
    case K::displayed:
    case K::spanned:
    case K::marked:
    case K::dynamicCurve:
        return holdsLayer(element.wrapped());
    default:
        return false;
    }
}

bool holdsLayer(const ScoreElements& elements) {
    return std::any_of(elements.begin(), elements.end(),
                       [](const ScoreElement& element) { return holdsLayer(element); });
}

} // namespace

ScoreElements layersBeginningAt(const ScoreElements& elements, const Fraction& start) {
    // Without a positive start or any layer there is nothing to delay, so the tree is not rebuilt.
    if (!(start > Fraction::zero) || !holdsLayer(elements)) return elements;
    return layersBeginningAt(elements, start, Fraction::one);
}

// Cuts the stretch at each bar line. With bars of length 1, no pickup, from 1/2 and length 2, the
// pieces are 1/2, a whole bar and 1/2.
ScoreElements barAlignedRests(const MeterMap& meter, Fraction from, Fraction length) {
    ScoreElements rests;
    auto append = [&rests](ScoreElements more) {
        rests.insert(rests.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    if (length <= Fraction::zero) return rests;
    const Fraction pickup = meter.anacrusis();
    if (pickup > Fraction::zero && from < pickup) {
        const Fraction piece = std::min(pickup - from, length);
        append(restsFilling(piece));
        from += piece;
        length -= piece;
        if (length <= Fraction::zero) return rests;
    }
    Fraction barStart = pickup;
    for (int64_t bar = 1; length > Fraction::zero; ++bar) {
        const Fraction bl = barLength(meter, bar);
        // A bar without length would never move barStart forward, and the loop would not end;
        // whatever remains is written without regard to bar lines.
        if (bl <= Fraction::zero) {
            append(restsFilling(length));
            break;
        }
        const Fraction barEnd = barStart + bl;
        // Bars that end at or before the starting point are passed over and only advance barStart.
        if (from < barEnd) {
            const Fraction piece = std::min(barEnd - from, length);
            // A bar covered from line to line gets a single rest; partial bars are split into note
            // values.
            if (from == barStart && piece == bl)
                rests.push_back(ScoreElement::rest(NoteDuration::fraction(bl)));
            else
                append(restsFilling(piece));
            from += piece;
            length -= piece;
        }
        barStart = barEnd;
    }
    return rests;
}

// Counts a partly filled last bar as a whole one, while music ending exactly on a bar line does
// not open another. With bars of length 1, a length of 9/4 gives 3. A pickup is taken off first
// and not counted, so music that fits inside it gives 0, whereas an empty length without a pickup
// gives 1.
int64_t measureCount(const MeterMap& meter, const Fraction& length) {
    Fraction remaining = length;
    if (meter.anacrusis() > Fraction::zero) {
        remaining -= meter.anacrusis();
        if (remaining <= Fraction::zero) return 0;
    } else if (remaining <= Fraction::zero) {
        return 1;
    }
    for (int64_t bar = 1;; ++bar) {
        const Fraction bl = barLength(meter, bar);
        // A bar without length would keep the loop running for ever, so the count stops at the
        // bars before it, with a minimum of 1.
        if (bl <= Fraction::zero) return std::max<int64_t>(bar - 1, 1);
        if (remaining <= bl) return bar;
        remaining -= bl;
    }
}

// Leaves out the pickup, so the start of bar count + 1 is the pickup plus this length.
Fraction lengthOfMeasures(const MeterMap& meter, int64_t count) {
    Fraction total;
    for (int64_t bar = 1; bar <= count; ++bar)
        total += barLength(meter, bar);
    return total;
}

// Entries must come in order of position. The cursor holds the end of the previous entry: after
// one at 0 lasting 1/4, an entry at 1/2 is preceded by a rest of 1/4. An entry that starts before
// the cursor gets no rest and simply follows.
ScoreElements restFilledVoice(const std::vector<TimedElement>& entries) {
    ScoreElements voice;
    Fraction cursor;
    for (const auto& [position, element] : entries) {
        if (position > cursor) voice.push_back(ScoreElement::rest(NoteDuration::fraction(position - cursor)));
        const auto kind = element.kind();
        // Notes and chords are built anew from pitches, duration, dynamic and articulation, with
        // the last two arguments reset to 0 and false. A note needs at least one pitch, since the
        // first is read unchecked.
        if (kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord) {
            const auto& s = element.sounding();
            voice.push_back(
                kind == ScoreElement::Kind::note
                    ? ScoreElement::note(s.pitches.front(), s.duration, s.dynamic, s.articulation, 0, false)
                    : ScoreElement::chord(s.pitches, s.duration, s.dynamic, s.articulation, 0, false));
        } else {
            voice.push_back(element);
        }
        const auto duration = element.duration();
        const auto exact = duration ? duration->asFraction() : std::nullopt;
        // An element without an exact duration counts as taking no time, so the next rest is
        // measured from where it starts.
        cursor = exact ? position + *exact : position;
    }
    return voice;
}

} // namespace QuenmoorSynth
