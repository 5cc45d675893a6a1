// The measure writer's walks: a part with one voice takes a simple walk through its atoms; a part with
// several voices is written measure by measure and voice by voice, with a backup to the start of the measure
// between voices. Notes are split at bar lines into tied runs and silent stretches filled with rests (or, in
// a performance, forwards). Each voice's measure is kept until it is done, its tuplets of the writer's own
// are grouped (MusicXMLWriterTuplets.cpp), and each note's duration is taken from its rounded onset and end.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLPartWriter.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <algorithm>
#include <set>

namespace QuenmoorSynth::musicxmlexport {

[[noreturn]] void tooManyMeasures(const std::string& why) {
    throw MusicXMLExportError(MusicXMLExportError::Kind::tooManyMeasures,
                              why + ": a part may have at most " + std::to_string(maxExportedMeasures) +
                                  " measures");
}

[[noreturn]] void tooManyPieces(const Fraction& duration) {
    throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                              "A stretch of " + std::to_string(duration.num()) + "/" +
                                  std::to_string(duration.den()) +
                                  " quarter notes in one measure needs more than " +
                                  std::to_string(maxWrittenPieces) + " written notes");
}

// `length` × actual / normal, when it fits 64-bit fractions.
std::optional<Fraction> scaled(const Fraction& length, int64_t actual, int64_t normal) {
    int64_t num = 0, den = 0;
    if (__builtin_mul_overflow(length.num(), actual, &num) ||
        __builtin_mul_overflow(length.den(), normal, &den))
        return std::nullopt;
    return Fraction(num, den);
}

namespace {

// a ≤ b for any two fractions: the cross products are taken in 128 bits, where they cannot overflow (the bar
// lines of a meter of tiny beats have denominators that 64-bit cross products overflow against).
bool atMost(const Fraction& a, const Fraction& b) {
    return static_cast<__int128>(a.num()) * b.den() <= static_cast<__int128>(b.num()) * a.den();
}

} // namespace

// How many measures from bar 1 a voice of these atoms fills (0 when it fits in the pickup); refuses more than
// maxExportedMeasures.
int64_t voiceMeasureCount(const Atoms& atoms, const MeterMap& meter) {
    const Fraction& anacrusis = meter.anacrusis();
    Fraction sum;
    for (const Atom& atom : atoms)
        if (atom.soundingDuration > Fraction::zero) sum += atom.soundingDuration;
    if (anacrusis > Fraction::zero) {
        if (atMost(sum, anacrusis)) return 0;
    } else if (sum.isZero()) {
        return 1;
    }
    Fraction barLine = anacrusis;
    for (int64_t bar = 1;; ++bar) {
        if (bar > maxExportedMeasures) tooManyMeasures("the notes of a part are too long");
        barLine += measureLength(bar, meter);
        if (atMost(sum, barLine)) return bar;
    }
}

namespace {

// The time from the end of atom `i` to the next atom of its voice that is not a rest: what a note written
// longer than it is may take. After the voice's last note, the rest of its measure is free.
std::optional<Fraction> restsAfter(const Atoms& atoms, size_t i) {
    Fraction rests;
    for (size_t k = i + 1; k < atoms.size(); ++k) {
        if (!(atoms[k].soundingDuration > Fraction::zero)) continue;
        if (atoms[k].kind.tag != AtomKind::Tag::rest) return rests;
        rests += atoms[k].soundingDuration;
    }
    return std::nullopt;
}

bool onGrid(const Fraction& position) {
    return nearestGrid % position.den() == 0;
}

// A note, chord or rest whose written length has no note type of its own (a tie merged into 5/2, a
// triplet quarter of 2/3 read back as a plain length), or whose type under its time modification is not the
// time it takes (a length in beats typed on a finer grid than the one it sounds on): a notation program
// takes a note's length from its type, so such an atom is written as tied values that state it instead.
bool needsWrittenValues(const Atom& atom) {
    if (atom.kind.tag != AtomKind::Tag::note && atom.kind.tag != AtomKind::Tag::chord &&
        atom.kind.tag != AtomKind::Tag::rest)
        return false;
    const std::optional<MusicXMLNoteType> type = noteTypeAndDots(atom.rawDuration);
    const std::optional<Fraction> typed = type ? writtenLength(*type) : std::nullopt;
    if (!typed) return true;
    if (!atom.tupletRatio) return *typed != atom.soundingDuration;
    const std::optional<Fraction> sounding =
        scaled(*typed, atom.tupletRatio->normal, atom.tupletRatio->actual);
    return !sounding || *sounding != atom.soundingDuration;
}

// The end of the atoms of no duration from `i` on that a full measure takes at its end. Clef changes and
// pedal marks stay with what came before them; a grace note belongs to the note it precedes, so the measure
// stops at the first grace note that a note or rest follows (one at the end of its voice stays).
size_t closingInstantsEnd(const Atoms& atoms, size_t i) {
    size_t end = i;
    while (end < atoms.size() && !(atoms[end].soundingDuration > Fraction::zero))
        ++end;
    if (end == atoms.size()) return end;
    for (size_t k = i; k < end; ++k)
        if (atoms[k].kind.tag == AtomKind::Tag::grace) return k;
    return end;
}

} // namespace

void PartWriter::dynamicsAndWedgeStart(const Atom& atom, const Fraction& onset) {
    if (atom.kind.tag == AtomKind::Tag::rest || atom.isTiedContinuation) return;
    const DynamicDedupKey key{onset, atom.staff};
    if (!atom.dynamicCurve.empty()) {
        append(dynamicCurveXML(atom.dynamicCurve, atom.soundingDuration, context_.divisions));
        const Dynamic last = atom.dynamicCurve.back().second;
        lastDynamic_.insert_or_assign(atom.voiceMusicXML, last);
        if (multiVoice_) written_.insert_or_assign(key, last);
    } else if (atom.dynamic.kind() != Dynamic::Kind::raw) {
        // A level given as a number is the note's own and prints no mark, so the mark in force stays the
        // one before it. A voice begins at mf, the level every player takes where no mark is written: a
        // score whose notes were given no dynamic is written without marks.
        const auto previous = lastDynamic_.find(atom.voiceMusicXML);
        const Dynamic& inForce = previous == lastDynamic_.end() ? Dynamic::mf : previous->second;
        if (!(inForce == atom.dynamic)) {
            std::string direction;
            if (multiVoice_)
                appendDynamicsDirection(atom.dynamic, key, collapse_, written_, direction);
            else
                direction = dynamicsDirectionXML(atom.dynamic);
            append(direction);
        }
        lastDynamic_.insert_or_assign(atom.voiceMusicXML, atom.dynamic);
    }
    if (atom.wedge.wedgeStart) append(wedgeDirectionXML(*atom.wedge.wedgeStart));
}

void PartWriter::fitting(const Atom& atom, const Fraction& onset, const Fraction& full) {
    if (atom.isTiedContinuation) {
        // The remainder of a note split at the previous bar line: its first note closes that tie.
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    dynamicsAndWedgeStart(atom, onset);
    const bool rest = atom.kind.tag == AtomKind::Tag::rest;
    const bool wholeMeasureRest = rest && onset.isZero() && atom.soundingDuration == full;
    if (plain_ && !wholeMeasureRest && (rest || needsWrittenValues(atom) || !carry_.isZero())) {
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    const bool takesUpCarry = !carry_.isZero() && (rest || onset + atom.soundingDuration == full);
    const bool offGrid = gridded_ && !atom.tupletRatio && !onGrid(typedAt_ + atom.soundingDuration);
    if (!wholeMeasureRest && (needsWrittenValues(atom) || takesUpCarry || offGrid)) {
        bool firstNote = true;
        tiedRun(atom, atom.soundingDuration, false, firstNote, onset + atom.soundingDuration == full);
        return;
    }
    VoiceNote note;
    note.atom = atom;
    note.length = atom.soundingDuration;
    note.whole = true;
    note.wholeMeasureRest = wholeMeasureRest;
    note.portionStart = true;
    note.portionFirst = true;
    note.wedgeStop = atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop;
    appendNote(std::move(note));
}

void PartWriter::tiedRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote,
                         bool endsMeasure) {
    if (plain_) {
        if (!atom.tupletRatio) {
            plainRun(atom, portion, more, firstNote, endsMeasure);
            return;
        }
        // The values of a tuplet of the atom's own that does not state it are grouped with the rests
        // around them, which a plain measure writes as forwards.
        unplain_.insert(currentMeasure_);
    }
    // Where the portion begins and ends; the voice's written notes end `carry_` before its beginning.
    const Fraction exactEnd = typedAt_ + carry_ + portion;
    if (reachesBarLine(portion, endsMeasure, more)) return;
    Fraction length = portion;
    // A rest takes up what earlier notes were written short or long by; so does a note that ends the measure,
    // which must end at its bar line.
    const bool rest = atom.kind.tag == AtomKind::Tag::rest;
    if (rest || endsMeasure) {
        length = exactEnd - typedAt_;
        if (!(length > Fraction::zero) && rest) {
            // A rest the notes before it were written over is left out; a measure they overfill gives back.
            carry_ = length;
            if (endsMeasure) giveBack(Fraction::zero - carry_);
            return;
        }
        // A note is never left out: the notes before it give it a step of the grid.
        if (!(length > Fraction::zero)) {
            giveBack(Fraction(1, nearestGrid) - length);
            length = exactEnd - typedAt_;
        }
        if (!(length > Fraction::zero))
            throw MusicXMLExportError(MusicXMLExportError::Kind::duration,
                                      "A measure holds more notes than it has steps of 1/" +
                                          std::to_string(nearestGrid) + " quarter note");
    }
    WrittenValues written = writtenValues(atom, length);
    // A length no value states, and in a measure the voice's tuplets cannot be grouped in otherwise any
    // length that ends off the grid of 1/480 quarter note (outside a tuplet of the atom's own), is written
    // from where the notes written before it end to the point of that grid nearest its own end: a run of such
    // notes never drifts, and they share the grid, on which any stretch of them groups at 15:8.
    if (written.length != length || (gridded_ && !atom.tupletRatio && !onGrid(typedAt_ + written.length))) {
        const Fraction nearest = nearestOnGrid(exactEnd).value_or(exactEnd);
        const Fraction snapped = nearest > typedAt_ ? nearest - typedAt_ : Fraction(1, nearestGrid);
        written = writtenValues(atom, snapped);
    }
    carry_ = exactEnd - typedAt_ - written.length;
    appendValues(atom, written, more, firstNote);
}

// A portion of an atom in a measure of a performance. A note begins at its exact onset (after a forward
// over what the notes before it left) and is written as the whole 1024ths nearest its length, or as many as
// fit before the next note or the bar line; a rest is a forward to where it ends. No tuplet is needed, and
// the time between notes costs one forward whatever its length.
void PartWriter::plainRun(const Atom& atom, const Fraction& portion, bool more, bool& firstNote,
                          bool endsMeasure) {
    if (atom.kind.tag == AtomKind::Tag::rest) {
        const Fraction length = carry_ + portion;
        carry_ = length > Fraction::zero ? Fraction::zero : length;
        if (length > Fraction::zero) appendForward(atom, length);
        return;
    }
    if (carry_ < Fraction::zero) unplain_.insert(currentMeasure_);
    if (carry_ > Fraction::zero) appendForward(atom, carry_);
    carry_ = Fraction::zero;
    const Fraction room =
        more || endsMeasure ? portion
                            : std::min(portion + restsAfter_.value_or(measureFull_), measureFull_ - typedAt_);
    Fraction& shortBy = writtenShort_[atom.voiceMusicXML];
    if (firstNote && !atom.isTiedContinuation) shortBy = Fraction::zero;
    const std::optional<int64_t> nearest = (portion + shortBy).roundedTimes(plainGrid);
    if (!nearest)
        throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                  "a length in 1024th notes does not fit 64 bits");
    int64_t steps = std::max<int64_t>(1, *nearest);
    if (Fraction(steps, plainGrid) > room)
        steps = int64_t(static_cast<__int128>(room.num()) * plainGrid / room.den());
    if (steps == 0) {
        // No whole 1024th fits before the next note: the measure is written with tuplets.
        unplain_.insert(currentMeasure_);
        steps = 1;
    }
    const Fraction length(steps, plainGrid);
    const std::optional<std::vector<MusicXMLNoteValue>> values = exactValues(length);
    if (!values) tooManyPieces(length);
    appendValues(atom, WrittenValues{*values, std::nullopt, false, length}, more, firstNote);
    shortBy += portion - length;
    carry_ = portion - length;
    // The measure ends at its bar line: a note that reaches it is followed by what it was written short of
    // it.
    if ((more || endsMeasure) && carry_ > Fraction::zero) {
        appendForward(atom, carry_);
        carry_ = Fraction::zero;
    }
}

void PartWriter::appendForward(const Atom& atom, const Fraction& length) {
    VoiceNote note;
    note.atom.voiceMusicXML = atom.voiceMusicXML;
    note.atom.staff = atom.staff;
    note.length = length;
    note.forward = true;
    note.portionStart = true;
    appendNote(std::move(note));
}

void PartWriter::writeForward(const VoiceNote& note) {
    at_ += note.length;
    noteStated(at_);
    const int64_t duration = nearestDivisions(at_) - writtenAt_;
    // A forward rounded to nothing is left out; the next note takes up its part.
    if (duration <= 0 || surveying_) {
        writtenAt_ += std::max<int64_t>(0, duration);
        return;
    }
    writtenAt_ += duration;
    line(out_, 6, "<forward>");
    line(out_, 8, "<duration>" + std::to_string(duration) + "</duration>");
    line(out_, 8, "<voice>" + std::to_string(note.atom.voiceMusicXML) + "</voice>");
    if (context_.multiStaff) line(out_, 8, "<staff>" + std::to_string(note.atom.staff) + "</staff>");
    line(out_, 6, "</forward>");
}

// Whether the voice's written notes already reach the bar line a portion that goes on in the next measure
// ends at: the note begins there, and a measure the notes before it overfill gives back what they overrun.
bool PartWriter::reachesBarLine(const Fraction& portion, bool endsMeasure, bool more) {
    if (!endsMeasure || !more || carry_ + portion > Fraction::zero) return false;
    carry_ += portion;
    giveBack(Fraction::zero - carry_);
    return true;
}

// Takes `excess` off the voice's measure written so far, from its last portions of notes and rests back, each
// written again shorter and keeping a step of the grid at least.
void PartWriter::giveBack(Fraction excess) {
    const Fraction step(1, nearestGrid);
    size_t end = voice_.size();
    while (excess > Fraction::zero && end > 0) {
        size_t last = end;
        while (last > 0 && !voice_[last - 1].note)
            --last;
        if (last == 0) break;
        size_t first = last - 1;
        while (first > 0 && !voice_[first].note->portionStart)
            --first;
        end = first;
        const VoiceNote& head = *voice_[first].note;
        if (!head.portionStart || head.wholeMeasureRest || head.forward) continue;
        Fraction length;
        for (size_t i = first; i < last; ++i)
            if (voice_[i].note) length += voice_[i].note->length;
        if (!(length > step)) continue;
        const WrittenValues written = writtenValues(head.atom, length - std::min(excess, length - step));
        if (!(written.length < length)) continue;
        const Atom atom = head.atom;
        bool firstNote = head.portionFirst;
        const bool more = head.portionMore;
        std::vector<VoiceItem> after(std::make_move_iterator(voice_.begin() + std::ptrdiff_t(last)),
                                     std::make_move_iterator(voice_.end()));
        voice_.resize(first);
        const Fraction typed = typedAt_;
        appendValues(atom, written, more, firstNote);
        for (VoiceItem& item : after)
            voice_.push_back(std::move(item));
        typedAt_ = typed - (length - written.length);
        carry_ += length - written.length;
        excess -= length - written.length;
    }
}

void PartWriter::appendValues(const Atom& atom, const WrittenValues& written, bool more, bool& firstNote) {
    const bool portionFirst = firstNote;
    const std::vector<MusicXMLNoteValue>& values = written.values;
    // A tuplet of the writer's own is the innermost one, numbered below the atom's own brackets.
    TupletBracket rebuilt;
    if (written.rebuiltTuplet) {
        rebuilt.number = atom.tupletRatio ? 2 : 1;
        for (const TupletBracket& bracket : atom.tupletBrackets)
            rebuilt.number = std::max(rebuilt.number, bracket.number + 1);
        rebuilt.localActual = written.timeModification->actual;
        rebuilt.localNormal = written.timeModification->normal;
    }
    for (size_t k = 0; k < values.size(); ++k) {
        const bool tieStart = k + 1 < values.size() || more;
        const bool final = !tieStart;
        VoiceNote note;
        note.length = soundingLength(values[k], written.timeModification);
        AtomPiece& piece = note.piece;
        piece.type = values[k].type;
        piece.dots = values[k].dots;
        piece.timeModification = written.timeModification;
        // A tuplet of the writer's own in a part's own line is grouped with the notes and rests around it
        // when the measure is done (a 479/480 note and its 1/480 rest are fifteen 32nds at 15:8); inside a
        // tuplet of the atom's own it spans this portion of the atom.
        note.ownTuplet = written.rebuiltTuplet && rebuilt.number == 1;
        if (written.rebuiltTuplet && !note.ownTuplet && (k == 0 || k + 1 == values.size())) {
            TupletBracket own = rebuilt;
            own.isStart = k == 0;
            own.isStop = k + 1 == values.size();
            piece.brackets.push_back(own);
        }
        // The atom's tuplet brackets open on its first piece and close on its last.
        for (const TupletBracket& bracket : atom.tupletBrackets) {
            TupletBracket own = bracket;
            own.isStart = bracket.isStart && firstNote;
            own.isStop = bracket.isStop && final;
            if (own.isStart || own.isStop) piece.brackets.push_back(own);
        }
        piece.tieStart = final ? atom.tieAuthoredStart : true;
        piece.tieStop = firstNote ? (atom.tieAuthoredStop || atom.isTiedContinuation) : true;
        // A chord of notes of differing lengths ties on, and from before, only the notes that go on; the
        // continuation of a note split at the bar line ties all its notes from before.
        note.tieStartPitchesOfAtom = final;
        note.tieStopPitchesOfAtom = firstNote && !atom.isTiedContinuation;
        if (firstNote) {
            piece.slurStart = atom.slur.emitStart;
            piece.glissandoStart = atom.glissando.glissandoStart;
        }
        if (final) {
            piece.slurStop = atom.slur.emitStop;
            piece.glissandoStop = atom.glissando.glissandoStop;
            piece.glissandoStopKind = atom.glissando.glissandoStopKind;
        }
        note.wedgeStop = final && atom.kind.tag != AtomKind::Tag::rest && atom.wedge.wedgeStop;
        note.portionStart = k == 0;
        note.portionFirst = portionFirst;
        note.portionMore = more;
        firstNote = false;
        note.atom = atom;
        appendNote(std::move(note));
    }
}
void PartWriter::writeNote(VoiceNote& note) {
    if (note.forward) {
        writeForward(note);
        return;
    }
    const int64_t duration = writtenDuration(note.length);
    if (surveying_) return;
    if (note.whole) {
        out_ += atomXMLWithDuration(note.atom, duration, note.wholeMeasureRest, nestedTuplets_,
                                    context_.multiStaff);
    } else {
        note.piece.durationDivisions = duration;
        note.piece.tieStartPitches = note.tieStartPitchesOfAtom ? &note.atom.tiedOnAfter : nullptr;
        note.piece.tieStopPitches = note.tieStopPitchesOfAtom ? &note.atom.tiedFromBefore : nullptr;
        out_ += atomPieceXML(note.atom, note.piece, context_.multiStaff);
    }
    if (note.wedgeStop) out_ += wedgeStopDirectionXML();
}

void PartWriter::flushVoice() {
    if (voice_.empty()) return;
    startInMeasure();
    groupTuplets();
    for (VoiceItem& item : voice_) {
        if (item.note)
            writeNote(*item.note);
        else
            out_ += item.text;
    }
    voice_.clear();
    voiceBytes_ = 0;
    holdToBudget();
}

void PartWriter::wholeMeasureRest(int64_t measure, int64_t voice, int64_t staff, bool unprinted) {
    flushVoice();
    startInMeasure();
    line(out_, 6, unprinted ? "<note print-object=\"no\">" : "<note>");
    line(out_, 8, "<rest measure=\"yes\"/>");
    line(out_, 8, "<duration>" + std::to_string(writtenDuration(length(measure))) + "</duration>");
    line(out_, 8, "<voice>" + std::to_string(voice) + "</voice>");
    if (context_.multiStaff) line(out_, 8, "<staff>" + std::to_string(staff) + "</staff>");
    line(out_, 6, "</note>");
}

// The rest of a voice's measure after its last note, written as any rest is: a length that is a tuplet value
// (the end of a triplet the voice left open) as a tuplet, with its bracket.
void PartWriter::restsByValue(const Fraction& remaining, int64_t voice, int64_t staff, bool unprinted) {
    Atom rest;
    rest.unprintedRest = unprinted;
    rest.kind = AtomKind::rest();
    rest.rawDuration = NoteDuration::fraction(remaining);
    rest.soundingDuration = remaining;
    rest.voiceMusicXML = voice;
    rest.staff = staff;
    bool firstNote = true;
    tiedRun(rest, remaining, false, firstNote, true);
}

std::string PartWriter::singleVoice(const Atoms& atoms, int64_t extent) {
    int64_t measure = context_.meter.anacrusis() > Fraction::zero ? 0 : 1;
    out_ += firstMeasureOpeningXML(context_);
    Fraction full = length(measure);
    Fraction remaining = full;
    startVoiceMeasure(1, measure);
    const auto nextMeasure = [&] {
        closeMeasure(measure);
        ++measure;
        startVoiceMeasure(1, measure);
        out_ += measureOpeningXML(measure, context_);
        full = remaining = length(measure);
    };
    bool closed = false;
    size_t i = 0;
    while (i < atoms.size()) {
        const Atom& atom = atoms[i];
        const Fraction duration = atom.soundingDuration;
        if (!(duration > Fraction::zero)) {
            append(zeroDurationAtomXML(atom, context_.multiStaff));
            ++i;
            continue;
        }
        restsAfter_ = restsAfter(atoms, i);
        if (duration <= remaining) {
            fitting(atom, full - remaining, full);
            remaining -= duration;
        } else {
            dynamicsAndWedgeStart(atom, full - remaining);
            Fraction left = duration;
            bool firstNote = true;
            while (left > Fraction::zero) {
                const Fraction portion = std::min(remaining, left);
                left -= portion;
                remaining -= portion;
                tiedRun(atom, portion, left > Fraction::zero, firstNote, remaining.isZero());
                if (remaining.isZero() && left > Fraction::zero) nextMeasure();
            }
        }
        ++i;
        if (remaining.isZero()) {
            for (const size_t end = closingInstantsEnd(atoms, i); i < end;)
                append(zeroDurationAtomXML(atoms[i++], context_.multiStaff));
            if (i == atoms.size()) {
                closeMeasure(measure);
                closed = true;
                break;
            }
            nextMeasure();
        }
    }
    const int64_t staff = atoms.empty() ? 1 : atoms.front().staff;
    if (!closed) {
        fill(remaining, full, measure, 1, staff, false);
        closeMeasure(measure);
    }
    for (int64_t filler = measure + 1; filler <= extent; ++filler) {
        out_ += measureOpeningXML(filler, context_);
        wholeMeasureRest(filler, 1, staff, false);
        closeMeasure(filler);
    }
    return std::move(out_);
}

std::string PartWriter::multiVoice(std::map<int64_t, Atoms> voices, int64_t extent) {
    multiVoice_ = true;
    int64_t counted = 0;
    for (const auto& [voice, atoms] : voices)
        counted = std::max(counted, voiceMeasureCount(atoms, context_.meter));
    const bool pickup = context_.meter.anacrusis() > Fraction::zero;
    if (counted == 0 && !pickup) counted = 1;
    const int64_t last = std::max(extent, counted);
    std::map<int64_t, size_t> cursors;
    std::map<int64_t, int64_t> staves;
    for (const auto& [voice, atoms] : voices)
        staves[voice] = atoms.empty() ? 1 : atoms.front().staff;
    // The first voice of each staff holds the staff's rests; a later one is present only where it has
    // material of its own, and the gaps the writer pads it with are not printed.
    std::set<int64_t> stavesSeen, laterVoices;
    for (const auto& [voice, staff] : staves)
        if (!stavesSeen.insert(staff).second) laterVoices.insert(voice);
    for (auto& [voice, atoms] : voices)
        if (laterVoices.contains(voice))
            for (Atom& atom : atoms)
                atom.unprintedRest = atom.unprintedRest || atom.paddingRest;
    for (int64_t measure = pickup ? 0 : 1; measure <= last; ++measure) {
        out_ += measure == (pickup ? 0 : 1) ? firstMeasureOpeningXML(context_)
                                            : measureOpeningXML(measure, context_);
        written_.clear();
        const Fraction full = length(measure);
        size_t index = 0;
        for (auto& [voice, atoms] : voices) {
            size_t& cursor = cursors[voice];
            Fraction remaining = full;
            startVoiceMeasure(voice, measure);
            while (cursor < atoms.size() && remaining > Fraction::zero) {
                const Atom& atom = atoms[cursor];
                const Fraction duration = atom.soundingDuration;
                if (!(duration > Fraction::zero)) {
                    append(zeroDurationAtomXML(atom, context_.multiStaff));
                    ++cursor;
                    continue;
                }
                restsAfter_ = restsAfter(atoms, cursor);
                if (duration <= remaining) {
                    fitting(atom, full - remaining, full);
                    remaining -= duration;
                    ++cursor;
                    if (remaining.isZero())
                        for (const size_t end = closingInstantsEnd(atoms, cursor); cursor < end;)
                            append(zeroDurationAtomXML(atoms[cursor++], context_.multiStaff));
                    continue;
                }
                // The voice's written notes already reach the bar line: the atom begins in the next measure.
                if (reachesBarLine(remaining, true, true)) {
                    Atom later = atom;
                    later.soundingDuration = duration - remaining;
                    later.rawDuration = NoteDuration::fraction(later.soundingDuration);
                    atoms[cursor] = std::move(later);
                    remaining = Fraction::zero;
                    continue;
                }
                // Up to the bar line now; the rest waits at the cursor for the voice's next measure.
                dynamicsAndWedgeStart(atom, full - remaining);
                bool firstNote = true;
                tiedRun(atom, remaining, true, firstNote, true);
                Atom remainder;
                remainder.kind = atom.kind;
                remainder.unprintedRest = atom.unprintedRest;
                remainder.dynamic = atom.dynamic;
                remainder.articulation = atom.articulation;
                remainder.voiceMusicXML = atom.voiceMusicXML;
                remainder.staff = atom.staff;
                remainder.display = atom.display;
                remainder.marks = atom.marks;
                remainder.slur.emitStop = atom.slur.emitStop;
                remainder.glissando.glissandoStop = atom.glissando.glissandoStop;
                remainder.glissando.glissandoStopKind = atom.glissando.glissandoStopKind;
                remainder.wedge.wedgeStop = atom.wedge.wedgeStop;
                remainder.tieAuthoredStart = atom.tieAuthoredStart;
                remainder.tiedOnAfter = atom.tiedOnAfter;
                // The rest of a tuplet note stays in its tuplet, and closes the brackets the note closes.
                remainder.tupletRatio = atom.tupletRatio;
                for (const TupletBracket& bracket : atom.tupletBrackets)
                    if (bracket.isStop) {
                        TupletBracket stop = bracket;
                        stop.isStart = false;
                        remainder.tupletBrackets.push_back(stop);
                    }
                remainder.soundingDuration = duration - remaining;
                remainder.rawDuration = NoteDuration::fraction(remainder.soundingDuration);
                remainder.isTiedContinuation = true;
                atoms[cursor] = std::move(remainder);
                remaining = Fraction::zero;
            }
            fill(remaining, full, measure, voice, staves[voice], laterVoices.contains(voice));
            flushVoice();
            if (++index < voices.size()) {
                line(out_, 6, "<backup>");
                // Back over what the voice wrote, which is the measure's divisions.
                line(out_, 8, "<duration>" + std::to_string(writtenAt_) + "</duration>");
                line(out_, 6, "</backup>");
            }
        }
        closeMeasure(measure);
    }
    return std::move(out_);
}

} // namespace QuenmoorSynth::musicxmlexport
