// The values a length is written as (plain, under the atom's own tuplet, or under a tuplet of the writer's
// own) and the grouping of the writer's own tuplets over a voice's measure, so that notation programs read
// every group.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLPartWriter.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <algorithm>
#include <bit>
#include <numeric>
#include <set>

namespace QuenmoorSynth::musicxmlexport {

// The multiple of 1/nearestGrid quarter note nearest `length`, at least one; none beyond 64 bits.
std::optional<Fraction> nearestOnGrid(const Fraction& length) {
    if (!(length > Fraction::zero)) return Fraction(1, nearestGrid);
    const std::optional<int64_t> steps = length.roundedTimes(nearestGrid);
    if (!steps) return std::nullopt;
    return Fraction(std::max<int64_t>(1, *steps), nearestGrid);
}

// The tuplet of the writer's own of `actual` notes: in the time of the largest power of two below it.
TupletRatio rebuiltRatio(int64_t actual) {
    return TupletRatio{actual, int64_t(std::bit_floor(uint64_t(actual))), std::nullopt};
}

namespace {

// The written values of a length under a tuplet ratio, when each is a note type and fits.
std::optional<std::vector<MusicXMLNoteValue>> valuesUnder(const Fraction& length, const TupletRatio& ratio) {
    const auto written = scaled(length, ratio.actual, ratio.normal);
    auto values = written ? exactValues(*written) : std::nullopt;
    if (!values) return std::nullopt;
    for (const MusicXMLNoteValue& value : *values)
        if (!scaled(value.duration, ratio.normal, ratio.actual)) return std::nullopt;
    return values;
}

// The shortest part of a written value: its type's length halved once for each dot.
Fraction smallestPart(const MusicXMLNoteValue& value) {
    return value.duration * Fraction(1, (int64_t(2) << value.dots) - 1);
}

// How far a group of the writer's own tuplet is looked for around its first note, in notes each way.
constexpr size_t maxGroupReach = 128;

} // namespace

// The tuplets of the writer's own in the voice's measure, each a group of notes and rests under one bracket.
// A notation program reads a group without guessing only when its written values add up to a whole number
// of the tuplet's count of the shortest part among them (fifteen 1024ths at 15:8, or thirty): a group is
// widened over the notes and rests around it that the same tuplet writes too, which then take it. Where no
// such group is found, the values of the tuplet that follow one another form one.
void PartWriter::groupTuplets() {
    std::vector<size_t> notes;
    for (size_t i = 0; i < voice_.size(); ++i)
        if (voice_[i].note) notes.push_back(i);
    // A note or rest written under a tuplet: its values, what they add up to and their shortest part.
    struct Under {
        std::optional<std::vector<MusicXMLNoteValue>> values;
        Fraction written;
        Fraction smallest;
    };
    struct Group {
        size_t first = 0, last = 0;
        TupletRatio ratio;
    };
    std::map<int64_t, std::map<size_t, Under>> unders;
    // Not in a tuplet of its atom's own, nor a measure rest, and written by the tuplet's values.
    const auto under = [&](size_t t, const TupletRatio& ratio) -> const Under& {
        auto [entry, isNew] = unders[ratio.actual].try_emplace(t);
        if (isNew) {
            const VoiceNote& n = *voice_[notes[t]].note;
            if (!n.atom.tupletRatio && !n.wholeMeasureRest)
                if (auto values = valuesUnder(n.length, ratio)) {
                    for (const MusicXMLNoteValue& value : *values) {
                        entry->second.written += value.duration;
                        const Fraction part = smallestPart(value);
                        if (entry->second.smallest.isZero() || part < entry->second.smallest)
                            entry->second.smallest = part;
                    }
                    entry->second.values = std::move(values);
                }
        }
        return entry->second;
    };
    // The first whole group under `ratio` from at most `firstMax` back (not before `lo`) to at least
    // `lastMin`, the earliest start first and then the nearest end.
    const auto search = [&](const TupletRatio& ratio, size_t lo, size_t firstMax,
                            size_t lastMin) -> std::optional<std::pair<size_t, size_t>> {
        for (size_t t = firstMax; t <= lastMin; ++t)
            if (!under(t, ratio).values) return std::nullopt;
        size_t from = firstMax, to = lastMin;
        while (from > lo && firstMax - from < maxGroupReach && under(from - 1, ratio).values)
            --from;
        while (to + 1 < notes.size() && to - lastMin < maxGroupReach && under(to + 1, ratio).values)
            ++to;
        for (size_t first = firstMax + 1; first-- > from;) {
            Fraction written, smallest;
            size_t values = 0;
            for (size_t last = first; last <= to; ++last) {
                const Under& u = under(last, ratio);
                written += u.written;
                if (smallest.isZero() || u.smallest < smallest) smallest = u.smallest;
                values += u.values->size();
                const Fraction parts = written * Fraction(smallest.den(), smallest.num());
                if (last >= lastMin && values >= 2 && parts.den() == 1 && parts.num() % ratio.actual == 0)
                    return std::pair(first, last);
            }
        }
        return std::nullopt;
    };
    std::vector<Group> groups;
    for (size_t j = 0; j < notes.size();) {
        const VoiceNote& start = *voice_[notes[j]].note;
        if (!start.ownTuplet) {
            ++j;
            continue;
        }
        const size_t free = groups.empty() ? 0 : groups.back().last + 1;
        // The tuplet of the first note, else one that writes its notes and those of the writer's own tuplets
        // near it too (15:8 for 3:2 and 5:4).
        const TupletRatio own = *start.piece.timeModification;
        std::vector<TupletRatio> ratios{own};
        std::set<int64_t> tried{own.actual};
        for (size_t t = j; t < notes.size() && t - j < maxGroupReach; ++t)
            if (const VoiceNote& n = *voice_[notes[t]].note; n.ownTuplet) {
                const int64_t actual = std::lcm(own.actual, n.piece.timeModification->actual);
                if (actual <= maxRebuiltTupletActual && tried.insert(actual).second)
                    ratios.push_back(rebuiltRatio(actual));
            }
        std::sort(ratios.begin() + 1, ratios.end(),
                  [](const TupletRatio& a, const TupletRatio& b) { return a.actual < b.actual; });
        Group group;
        std::optional<std::pair<size_t, size_t>> found;
        for (const TupletRatio& ratio : ratios)
            if ((found = search(ratio, free, j, j))) {
                group.ratio = ratio;
                break;
            }
        // A note left over after the groups before it is taken into them, from the last back, widened to it.
        for (size_t merged = groups.size(); !found && merged-- > 0;) {
            const Group& previous = groups[merged];
            if (j - previous.first > maxGroupReach) break;
            const size_t before = merged > 0 ? groups[merged - 1].last + 1 : 0;
            for (const TupletRatio& ratio :
                 {previous.ratio, rebuiltRatio(std::lcm(previous.ratio.actual, own.actual))})
                if (ratio.actual <= maxRebuiltTupletActual &&
                    (found = search(ratio, before, previous.first, j))) {
                    group.ratio = ratio;
                    groups.resize(merged);
                    break;
                }
        }
        if (!found) {
            ungroupable_.insert(currentMeasure_);
            group.ratio = own;
            size_t last = j;
            while (last + 1 < notes.size() && voice_[notes[last + 1]].note->ownTuplet &&
                   voice_[notes[last + 1]].note->piece.timeModification == own)
                ++last;
            found = std::pair(j, last);
        }
        group.first = found->first;
        group.last = found->second;
        j = group.last + 1;
        groups.push_back(group);
    }
    if (groups.empty()) return;

    // The items again, the notes of each group written under its tuplet, with its bracket.
    std::vector<VoiceItem> items;
    items.reserve(voice_.size());
    size_t next = 0;
    for (size_t g = 0; g <= groups.size(); ++g) {
        const size_t upTo = g < groups.size() ? notes[groups[g].first] : voice_.size();
        for (; next < upTo; ++next)
            items.push_back(std::move(voice_[next]));
        if (g == groups.size()) break;
        Group& group = groups[g];
        const size_t firstValue = items.size();
        for (; next <= notes[group.last]; ++next) {
            VoiceItem& item = voice_[next];
            if (!item.note) {
                items.push_back(std::move(item));
                continue;
            }
            VoiceNote& n = *item.note;
            const size_t t = size_t(std::lower_bound(notes.begin(), notes.end(), next) - notes.begin());
            if (n.ownTuplet && n.piece.timeModification == group.ratio) {
                items.push_back(std::move(item));
                continue;
            }
            // Written again as values of the group's tuplet, the note's ends on its first and last value.
            const std::vector<MusicXMLNoteValue>& values = *under(t, group.ratio).values;
            const Atom& atom = n.atom;
            AtomPiece ends = n.piece;
            bool stopPitches = n.tieStopPitchesOfAtom, startPitches = n.tieStartPitchesOfAtom;
            if (n.whole) {
                ends = AtomPiece{};
                ends.tieStop = atom.tieAuthoredStop || atom.isTiedContinuation;
                ends.tieStart = atom.tieAuthoredStart;
                ends.slurStart = atom.slur.emitStart;
                ends.slurStop = atom.slur.emitStop;
                ends.glissandoStart = atom.glissando.glissandoStart;
                ends.glissandoStop = atom.glissando.glissandoStop;
                ends.glissandoStopKind = atom.glissando.glissandoStopKind;
                stopPitches = !atom.isTiedContinuation;
                startPitches = true;
            }
            for (size_t k = 0; k < values.size(); ++k) {
                const bool first = k == 0, last = k + 1 == values.size();
                VoiceNote value;
                value.atom = atom;
                value.length = soundingLength(values[k], group.ratio);
                value.piece.type = values[k].type;
                value.piece.dots = values[k].dots;
                value.piece.timeModification = group.ratio;
                value.piece.tieStop = first ? ends.tieStop : true;
                value.piece.tieStart = last ? ends.tieStart : true;
                value.tieStopPitchesOfAtom = first && stopPitches;
                value.tieStartPitchesOfAtom = last && startPitches;
                if (first) {
                    value.piece.slurStart = ends.slurStart;
                    value.piece.glissandoStart = ends.glissandoStart;
                }
                if (last) {
                    value.piece.slurStop = ends.slurStop;
                    value.piece.glissandoStop = ends.glissandoStop;
                    value.piece.glissandoStopKind = ends.glissandoStopKind;
                    value.wedgeStop = n.wedgeStop;
                }
                value.ownTuplet = true;
                items.push_back(VoiceItem{{}, std::move(value)});
            }
        }
        // The bracket opens on the group's first value and closes on its last.
        TupletBracket bracket{1, false, false, group.ratio.actual, group.ratio.normal};
        std::optional<size_t> opened, closed;
        for (size_t i = firstValue; i < items.size(); ++i)
            if (items[i].note) {
                if (!opened) opened = i;
                closed = i;
            }
        if (opened) {
            TupletBracket open = bracket;
            open.isStart = true;
            items[*opened].note->piece.brackets.push_back(open);
            TupletBracket stop = bracket;
            stop.isStop = true;
            std::vector<TupletBracket>& last = items[*closed].note->piece.brackets;
            if (*opened == *closed)
                last.back().isStop = true;
            else
                last.push_back(stop);
        }
    }
    voice_ = std::move(items);
}

std::optional<std::vector<MusicXMLNoteValue>> exactValues(const Fraction& written) {
    if (256 % written.den() != 0) return std::nullopt;
    return writtenNoteValues(written, maxWrittenPieces);
}

WrittenValues writtenValues(const Atom& atom, const Fraction& portion) {
    // Values under a ratio, when each one's sounding length fits as well.
    const auto underRatio = [&](const TupletRatio& ratio, bool rebuilt) -> std::optional<WrittenValues> {
        auto values = valuesUnder(portion, ratio);
        if (!values) return std::nullopt;
        return WrittenValues{std::move(*values), ratio, rebuilt, portion};
    };
    if (atom.tupletRatio)
        if (auto own = underRatio(*atom.tupletRatio, false)) return std::move(*own);
    if (auto values = exactValues(portion)) return {std::move(*values), std::nullopt, false, portion};
    const auto rebuiltUnder = [&](int64_t actual) { return underRatio(rebuiltRatio(actual), true); };
    for (const int64_t actual : {3, 5, 7, 9, 11, 13, 15})
        if (auto rebuilt = rebuiltUnder(actual)) return std::move(*rebuilt);
    // A larger odd tuplet (17:16 for a seventeenth of a quarter note) where the length needs one.
    const int64_t odd = portion.den() >> std::countr_zero(uint64_t(portion.den()));
    if (odd > 15 && odd <= maxRebuiltTupletActual)
        if (auto rebuilt = rebuiltUnder(odd)) return std::move(*rebuilt);
    // No value states this length (239/960 of a quarter note): a type that says another length would move
    // every later note in a reader that trusts it, so the nearest length a value does state is written, and
    // the measure writer gives the difference to the next note or rest.
    if (const std::optional<Fraction> nearest = nearestOnGrid(portion); nearest && *nearest != portion) {
        WrittenValues written = writtenValues(atom, *nearest);
        written.length = *nearest;
        return written;
    }
    tooManyPieces(portion);
}

Fraction soundingLength(const MusicXMLNoteValue& value, const std::optional<TupletRatio>& timeModification) {
    if (!timeModification) return value.duration;
    // writtenValues checked that this fits.
    return *scaled(value.duration, timeModification->normal, timeModification->actual);
}

} // namespace QuenmoorSynth::musicxmlexport
