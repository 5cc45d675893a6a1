// The reader's element handlers: what each element starts and ends, parts, keys, clefs and the entries of a
// part.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace QuenmoorSynth::musicxmlimport {

// ---- Element handlers -----------------------------------------------------------------------------------

void MusicXMLParser::startElement(const std::string& name, const XML_Char** attributes) {
    // Once parsing has been stopped, as for a root that is refused below, neither handler acts on
    // further events: endElement opens with the same test, so pushes and pops on the element stack
    // stay paired.
    if (stopped) return;
    // The test comes before the push, so with 256 elements already open the next one throws and
    // the stack never holds more than the limit.
    if (int64_t(elementStack.size()) >= maxMusicXMLNestingDepth)
        throw DocumentOutOfBounds{"elements nested deeper than " + std::to_string(maxMusicXMLNestingDepth)};
    elementStack.push_back(name);
    // Text seen so far belongs to the enclosing element and is dropped. Values are read from
    // elements without children, such as <duration>, which therefore see just their own text.
    currentText.clear();

    // The stack holds one name after the push for the root alone. It is judged here and returns,
    // so a root never reaches the branches for its contents.
    if (elementStack.size() == 1) {
        if (name == "score-timewise")
            stopWith(MusicXMLError::unsupportedTimewiseDocument());
        else if (name != "score-partwise")
            stopWith(MusicXMLError::unsupportedRoot(name));
        return;
    }

    if (name == "part-list") {
        inPartList = true;
    } else if (name == "score-part") {
        // The id is held until </score-part>, where the pair is listed. Clearing the name lets a
        // part without <part-name> take a numbered one there instead of its predecessor's name.
        if (inPartList) {
            currentScorePartID = attribute(attributes, "id");
            currentScorePartName.reset();
        }
    } else if (name == "part") {
        if (!inPartList) startPart(attributes);
    } else if (name == "measure") {
        if (PartBuilder* part = openPart()) {
            // Two positions run side by side: countedCursor in the durations as written, cursor in
            // the exact lengths notes are read as. measurePoints pairs them, and its first pair is
            // the start of the measure, so a backup by the counted length of the measure so far
            // finds the exact start again.
            part->measurePoints.clear();
            part->measurePoints.emplace(part->countedCursor, part->cursor);
            part->measureStart = part->furthest = part->cursor;
            part->measureStarts.push_back(part->cursor);
            part->furthestCounted = part->countedCursor;
            // A pickup becomes measure 0: the number goes from 0 to -1 and the increment below
            // brings it back to 0, so the next ordinary measure is 1. Without a pickup the first
            // measure is 1. buildScore looks up the length of measure 0 as the anacrusis.
            if (isFirstPart && currentMeasureNumber == 0 && attribute(attributes, "implicit") == "yes") {
                firstMeasureIsImplicit = true;
                currentMeasureNumber = -1;
            }
            currentMeasureNumber += 1;
        }
    } else if (name == "key") {
        inKey = true;
        // These defaults stand for missing children: a <key> without readable <fifths> or <mode>
        // is applied as C major.
        keyFifths = 0;
        keyMode = "major";
    } else if (name == "time") {
        inTime = true;
        pendingTimeBeatCount = 0;
        pendingTimeBeatType = 0;
    } else if (name == "clef") {
        inClef = true;
        clefSign.clear();
        clefLine.reset();
        clefOctaveChange.reset();
        const auto number = attribute(attributes, "number");
        const auto staff = number ? readInteger(*number) : std::nullopt;
        // A clef without a number, or with one outside 1 to maxMusicXMLStaves, counts for staff 1.
        // applyClef uses this staff to tell a first clef from a clef change.
        clefStaff = staff && *staff > 0 && *staff <= maxMusicXMLStaves ? *staff : 1;
    } else if (name == "transpose") {
        if (openPart()) {
            inTranspose = true;
            transposeDiatonic = transposeChromatic = transposeOctaveChange = 0;
        }
    } else if (name == "note") {
        // A fresh context keeps pitch, dots, ties and slurs of the previous note out of this one.
        // A direction does not get one: its <voice> and <staff> write into the same context, and
        // applyDirection reads the voice of a hairpin and the staff of a pedal mark from there.
        noteContext = NoteContext{};
        noteContext.unprinted = attribute(attributes, "print-object") == "no";
        // The note's own velocity, in percent of a forte's (90 of 127).
        if (const auto dynamics = attribute(attributes, "dynamics"))
            if (const auto value = readFloat(*dynamics); value && std::isfinite(*value) && *value >= 0.0)
                noteContext.dynamic = Dynamic::raw(*value * 90.0 / 12700.0);
    } else if (name == "dot") {
        if (parentIs("note")) ++noteContext.dots;
    } else if (name == "grace") {
        noteContext.isGrace = true;
        noteContext.graceSlashed = attribute(attributes, "slash") == "yes";
    } else if (name == "rest") {
        noteContext.isRest = true;
    } else if (name == "chord") {
        noteContext.isChord = true;
    } else if (name == "pitch") {
        inPitch = true;
    } else if (name == "notations") {
        inNotations = true;
    } else if (name == "slur") {
        if (inNotations) {
            const auto type = attribute(attributes, "type");
            // Two separate tests, because one note may end a slur and begin the next, with one
            // element for each. The tie flags below are gathered the same way: a note in the
            // middle of a chain of ties carries both.
            if (type == "start") noteContext.hasSlurStart = true;
            if (type == "stop") noteContext.hasSlurStop = true;
        }
    } else if (name == "tie") {
        const auto type = attribute(attributes, "type");
        if (type == "stop") noteContext.tieStop = true;
        if (type == "start") noteContext.tieStart = true;
    } else if (name == "tied") {
        // The drawn tie: notation programs tie by it also where the document writes no <tie>.
        if (inNotations) {
            // These are the same flags <tie> sets, so a note that writes both elements is still
            // tied once.
            const auto type = attribute(attributes, "type");
            if (type == "stop") noteContext.tieStop = true;
            if (type == "start") noteContext.tieStart = true;
        }
    } else if (name == "articulations") {
        inArticulations = true;
    } else if (name == "backup") {
        if (openPart()) {
            // While this flag is set, <duration> is stored for the move instead of for a note.
            // Starting from zero means that a backup without a readable duration names no distance
            // left over from an earlier one.
            inBackup = true;
            backupForwardDivisions = 0;
        }
    } else if (name == "forward") {
        if (openPart()) {
            inForward = true;
            backupForwardDivisions = 0;
        }
    } else if (name == "direction") {
        if (openPart()) {
            // Everything inside a direction is collected in these pending fields and takes effect
            // in applyDirection at the end tag. The order of mark, sound and offset within the
            // direction therefore does not matter, and clearing them here keeps one direction's
            // marks out of the next.
            inDirection = true;
            pendingDynamic.reset();
            pendingWedgeStart.reset();
            pendingPedalKind.reset();
            directionMetronomeTempo.reset();
            directionSoundTempo.reset();
            directionSoundDynamics.reset();
            pendingUnprintedMark.reset();
            pendingRehearsal.reset();
            pendingWedgeStop = false;
            directionOffset = Fraction::zero;
        }
    } else if (name == "words") {
        if (inDirectionType) ++leftOutWords;
    } else if (name == "lyric") {
        if (parentIs("note")) ++leftOutLyrics;
    } else if (name == "harmony") {
        if (openPart()) ++leftOutChordSymbols;
    } else if (name == "direction-type") {
        if (inDirection) inDirectionType = true;
    } else if (name == "dynamics") {
        if (inDirectionType) inDynamics = true;
    } else if (name == "wedge") {
        if (inDirectionType) {
            const auto type = attribute(attributes, "type");
            if (type == "crescendo") pendingWedgeStart = WedgeKind::crescendo;
            if (type == "diminuendo") pendingWedgeStart = WedgeKind::diminuendo;
            if (type == "stop") pendingWedgeStop = true;
        }
    } else if (name == "pedal") {
        if (inDirectionType) {
            // Other types, such as "continue", leave the kind empty, and applyDirection then adds
            // no pedal entry.
            const auto type = attribute(attributes, "type");
            if (type == "start") pendingPedalKind = PedalKind::start;
            if (type == "stop") pendingPedalKind = PedalKind::stop;
        }
    } else if (name == "sound") {
        // A sound of its own in a measure sets how loud the notes after it play, in percent of a forte's
        // velocity (90 of 127): the writer's form of a level given as a number. Inside a direction it only
        // repeats the direction's mark, which wins.
        // A direction's is how loud the notes after it play where the direction has no mark of its own.
        if (openPart())
            if (const auto dynamics = attribute(attributes, "dynamics"))
                if (const auto value = readFloat(*dynamics);
                    value && std::isfinite(*value) && *value >= 0.0) {
                    // Percent of a forte becomes a level between silence and full velocity: 100
                    // gives 90/127, about 0.71, and 50 gives about 0.35. Inside a direction the
                    // value waits, because applyDirection must know whether a mark was written
                    // too; outside one it takes effect at the cursor.
                    if (inDirection)
                        directionSoundDynamics = *value * 90.0 / 12700.0;
                    else
                        setLevel(Dynamic::raw(*value * 90.0 / 12700.0), false);
                }
        if (const auto tempo = attribute(attributes, "tempo"))
            if (const auto value = readFloat(*tempo)) {
                // Outside a direction the tempo holds from the cursor at once, and applyTempo does
                // the range check. Inside one the first usable value is kept for the end tag,
                // where the direction's offset is known.
                if (!inDirection)
                    applyTempo(*value);
                else if (!directionSoundTempo && *value > 0.0 && std::isfinite(*value))
                    directionSoundTempo = *value;
            }
    } else if (name == "metronome") {
        inMetronome = true;
        metronomeBeatUnits = 0;
        metronomeBeatUnit.reset();
        metronomeBeatUnitDots = 0;
    } else if (name == "beat-unit-dot") {
        // Only the dots of the first beat unit: a second one belongs to the right side of "quarter = half".
        if (inMetronome && metronomeBeatUnits == 1) ++metronomeBeatUnitDots;
    } else if (name == "barline") {
        // Barlines are read from the first part alone, since the score has one set of repeats and
        // endings. For other parts inBarline stays false, so the <repeat> and <ending> branches
        // and applyBarline do nothing.
        if (openPart() && isFirstPart) {
            inBarline = true;
            barlineLocation = attribute(attributes, "location").value_or("");
            barlineHasRepeatForward = barlineHasRepeatBackward = false;
            barlineRepeatTimes.reset();
            barlineEndingNumber = 0;
            barlineEndingType.clear();
        }
    } else if (name == "repeat") {
        if (inBarline && isFirstPart) {
            // The direction is just noted here. Whether it counts depends on the barline's
            // location, which applyBarline weighs at the end tag; a backward repeat at the left
            // edge, for example, is not taken.
            const auto direction = attribute(attributes, "direction");
            if (direction == "forward") barlineHasRepeatForward = true;
            if (direction == "backward") {
                barlineHasRepeatBackward = true;
                // How often the passage plays; a count beyond what anyone plays is not read.
                if (const auto times = attribute(attributes, "times"))
                    if (const auto value = readInteger(trimmed(*times));
                        value && *value >= 1 && *value <= 1000)
                        barlineRepeatTimes = *value;
            }
        }
    } else if (name == "ending") {
        if (inBarline && isFirstPart) {
            const auto numberText = attribute(attributes, "number");
            const auto type = attribute(attributes, "type");
            // An ending without a number (number="") is the first, as notation programs read it.
            const auto number = !numberText                    ? std::nullopt
                                : trimmed(*numberText).empty() ? std::optional<int64_t>(1)
                                                               : readInteger(*numberText);
            // Without both a readable number and a type the ending number stays 0, which
            // applyBarline takes as no ending.
            if (number && type) {
                barlineEndingNumber = *number;
                barlineEndingType = *type;
            }
        }
    } else if (inArticulations) {
        // The children of <articulations> and <dynamics> are marks named by their element, so they
        // are tried after the names handled above. An unknown mark changes nothing, and of several
        // known articulations on one note the last holds.
        if (const auto articulation = articulationFromMark(name)) noteContext.articulation = *articulation;
    } else if (inDynamics) {
        // A mark the score can name goes to pendingDynamic, which applyDirection prefers; one it
        // can just play is kept by name, so that it can be counted for the report. Marks under a
        // note's <notations> do not arrive here, because inDynamics is set inside a
        // <direction-type>.
        if (const auto dynamic = Dynamic::fromMusicXMLName(name))
            pendingDynamic = *dynamic;
        else if (unprintedDynamic(name))
            pendingUnprintedMark = name;
    }
}

// Leaf elements have their whole text by now and store it in the fields of the element around
// them; that element's own end tag then applies them together, as <fifths> and <mode> do for
// applyKey. A value that cannot be read leaves the field's default or earlier value in place.
void MusicXMLParser::endElement(const std::string& name) {
    if (stopped) return;
    const std::string text = trimmed(currentText);

    if (name == "part-list") {
        inPartList = false;
    } else if (name == "score-part") {
        // The list is complete before the parts are read, and startPart finds names in it by id. A
        // third part without <part-name> becomes "Part 3"; an empty <part-name> counts as given
        // and leaves the name empty.
        if (inPartList && currentScorePartID) {
            partListEntries.emplace_back(
                *currentScorePartID,
                currentScorePartName.value_or("Part " + std::to_string(partListEntries.size() + 1)));
            currentScorePartID.reset();
            currentScorePartName.reset();
        }
    } else if (name == "part-name") {
        if (inPartList) currentScorePartName = text;
    } else if (name == "part") {
        if (!inPartList) endPart();
    } else if (name == "measure") {
        if (PartBuilder* part = openPart()) endMeasure(*part);
        // This runs once per document, at the end of the first part's first measure. A chord stays
        // pending until something shows that no further note joins it; at the end of a pickup it
        // is committed here, before bar 1 begins.
        if (PartBuilder* part = openPart(); part && isFirstPart && !firstMeasureEnded) {
            firstMeasureEnded = true;
            if (firstMeasureIsImplicit && currentMeasureNumber == 0) flushPendingChord(*currentPartIndex);
        }
    } else if (name == "divisions") {
        // Durations count in these fractions of a quarter, so with 3 divisions a duration of 1 is
        // 1/3. Zero or a negative number could not divide a quarter and is ignored, leaving the
        // earlier value in force.
        if (const auto value = readInteger(text); value && *value > 0) currentDivisions = *value;
    } else if (name == "key") {
        applyKey();
    } else if (name == "fifths") {
        if (inKey)
            if (const auto value = readInteger(text)) keyFifths = *value;
    } else if (name == "mode") {
        if (inKey) keyMode = text;
    } else if (name == "time") {
        applyTime();
    } else if (name == "beats" || name == "beat-type") {
        // Larger numbers are not read: each beat becomes a group of the time signature, and a bar of a tiny
        // beat type would have a length whose exact arithmetic with the notes' positions overflows.
        const auto value = readInteger(text);
        const bool readable = value && *value > 0 && *value <= maxMusicXMLBeats;
        // The pending pair belongs to this <time> and is handed to applyTime. The score-wide
        // timeSignature takes the numbers as well, but just until sawTimeSignature is set, so
        // later meter changes do not overwrite it.
        if (inTime && readable) {
            if (name == "beats") {
                pendingTimeBeatCount = *value;
                if (!sawTimeSignature) timeSignature.first = *value;
            } else {
                pendingTimeBeatType = *value;
                if (!sawTimeSignature) timeSignature.second = *value;
            }
        }
    } else if (name == "clef") {
        applyClef();
    } else if (name == "sign") {
        if (inClef) clefSign = text;
    } else if (name == "line") {
        if (inClef)
            if (const auto value = readInteger(text)) clefLine = *value;
    } else if (name == "clef-octave-change") {
        if (inClef)
            if (const auto value = readInteger(text)) clefOctaveChange = *value;
    } else if (name == "transpose") {
        inTranspose = false;
        // The first transposition of a part holds; a later one is not taken. Children that were
        // missing count as 0, as set at the start tag.
        if (PartBuilder* part = openPart(); part && !part->transpose)
            part->transpose = Transpose{transposeChromatic, transposeDiatonic, transposeOctaveChange};
    } else if (name == "diatonic" || name == "chromatic" || name == "octave-change") {
        if (inTranspose)
            if (const auto value = readInteger(text))
                (name == "diatonic"    ? transposeDiatonic
                 : name == "chromatic" ? transposeChromatic
                                       : transposeOctaveChange) = *value;
    } else if (name == "note") {
        finalizeNote();
    } else if (name == "pitch") {
        inPitch = false;
    } else if (name == "step") {
        if (inPitch) noteContext.pitchStep = text;
    } else if (name == "alter") {
        if (inPitch)
            if (const auto value = readFloat(text)) noteContext.pitchAlter = *value;
    } else if (name == "octave") {
        // A pitch in an octave beyond those of the MIDI range cannot sound, and the pitch arithmetic of
        // playback and of the MIDI file would overflow on huge ones: such a note has no pitch at all, as
        // notation programs read it, rather than one the document does not hold. So has a note whose octave
        // is not a whole number (empty, "4.5", "x").
        if (inPitch) {
            const auto value = readInteger(text);
            if (value && *value >= minMusicXMLOctave && *value <= maxMusicXMLOctave)
                noteContext.pitchOctave = *value;
            else
                noteContext.octaveUnreadable = true;
        }
    } else if (name == "type") {
        if (parentIs("note")) {
            // Lengths are in quarter notes: a long is four whole notes, 16 quarters, and a maxima
            // twice that. An unknown type leaves typeLength as it was, so nothing is stated to
            // compare the duration with.
            for (const MusicXMLNoteTypeRow& row : writtenNoteTypes())
                if (row.type == text) noteContext.typeLength = row.length;
            if (text == "long") noteContext.typeLength = Fraction(16, 1);
            if (text == "maxima") noteContext.typeLength = Fraction(32, 1);
        }
    } else if (name == "actual-notes" || name == "normal-notes") {
        // The pair scales the written type: a triplet eighth has 3 actual notes in the time of 2
        // normal ones, so 1/2 becomes 1/2 * 2/3 = 1/3. Zero is refused because the actual count
        // divides.
        if (parentIs("time-modification"))
            if (const auto value = readInteger(text); value && *value > 0)
                (name == "actual-notes" ? noteContext.actualNotes : noteContext.normalNotes) = *value;
    } else if (name == "duration") {
        if (const auto value = readInteger(text); value && *value >= 0)
            (inBackup || inForward ? backupForwardDivisions : noteContext.durationDivisions) = *value;
    } else if (name == "voice") {
        if (const auto value = readInteger(text); value && *value > 0) noteContext.voice = *value;
    } else if (name == "staff") {
        if (!inBarline)
            if (const auto value = readInteger(text); value && *value > 0 && *value <= maxMusicXMLStaves)
                noteContext.staff = *value;
    } else if (name == "notations") {
        inNotations = false;
    } else if (name == "articulations") {
        inArticulations = false;
    } else if (name == "backup") {
        applyBackup();
    } else if (name == "forward") {
        applyForward();
    } else if (name == "direction") {
        applyDirection();
    } else if (name == "direction-type") {
        inDirectionType = false;
    } else if (name == "offset") {
        // Where a direction takes effect, in divisions after where it is written (before, where negative).
        if (parentIs("direction") && inDirection)
            if (const auto value = readInteger(text))
                directionOffset = *value < 0 ? Fraction::zero - quarters(-*value) : quarters(*value);
    } else if (name == "rehearsal") {
        // The first rehearsal text of a direction that is not empty is kept; applyDirection then
        // gives it to its bar unless that bar already has one.
        if (inDirectionType && !pendingRehearsal && !text.empty()) pendingRehearsal = text;
    } else if (name == "dynamics") {
        inDynamics = false;
    } else if (name == "other-dynamics") {
        // The number is taken as a level itself, not as percent of a forte, and it then counts as
        // a mark the score can state.
        if (inDynamics)
            if (const auto value = readFloat(text); value && std::isfinite(*value))
                pendingDynamic = Dynamic::raw(*value);
    } else if (name == "metronome") {
        inMetronome = false;
    } else if (name == "beat-unit") {
        // The count goes up for every beat unit, but just the first is read. In "quarter = half"
        // the second names the other side of the equation and must not replace the unit that
        // per-minute counts in. An unknown name leaves no unit, and the tempo is then read in
        // quarters.
        if (inMetronome && ++metronomeBeatUnits == 1) {
            for (const MusicXMLNoteTypeRow& row : musicXMLNoteTypes())
                if (row.type == text) metronomeBeatUnit = row.length;
            if (text == "long") metronomeBeatUnit = Fraction(16, 1);
        }
    } else if (name == "per-minute") {
        if (const auto value = readFloat(text)) {
            // Beats of the metronome's unit per minute, in quarter notes per minute: a dotted quarter of
            // 80 is 120 quarters.
            double perQuarter = *value;
            if (inMetronome && metronomeBeatUnit) {
                // Each dot adds half of what was added before it: a half note with two dots is 2 +
                // 1 + 0.5 = 3.5 quarters, so 40 of them a minute are 140 quarters. Dots beyond the
                // fourth are ignored.
                double unit = metronomeBeatUnit->toDouble(), dot = unit;
                for (int64_t d = 0; d < metronomeBeatUnitDots && d < 4; ++d)
                    unit += (dot /= 2.0);
                perQuarter = *value * unit;
            }
            // This is held apart from the sound tempo, so applyDirection can prefer the sound
            // whichever of the two was written first.
            if (!inDirection)
                applyTempo(perQuarter);
            else if (!directionMetronomeTempo && perQuarter > 0.0 && std::isfinite(perQuarter))
                directionMetronomeTempo = perQuarter;
        }
    } else if (name == "barline") {
        if (isFirstPart && inBarline) applyBarline();
    }
    // This comes after all branches because several of them ask parentIs, which needs the ending
    // element still in its place on the stack.
    finishElement();
}

void MusicXMLParser::startPart(const XML_Char** attributes) {
    PartBuilder part;
    part.id = attribute(attributes, "id").value_or("");
    // The first listed entry with this id gives the name. A part the list does not hold is named
    // by its position, so an unlisted second part is "Part 2".
    const auto listed = std::find_if(partListEntries.begin(), partListEntries.end(),
                                     [&](const auto& entry) { return entry.first == part.id; });
    part.name = listed != partListEntries.end() ? listed->second : "Part " + std::to_string(parts.size() + 1);
    parts.push_back(std::move(part));

    // The open part is kept as an index, which stays valid when parts grows and moves its
    // elements.
    currentPartIndex = parts.size() - 1;
    // This is assumed until the part writes <divisions>: a duration of 240 is then an eighth. The
    // value of the previous part must not carry over.
    currentDivisions = 480;
    slurActiveByVoice.clear();
    currentDynamic = Dynamic::mf;
    pendingDynamic.reset();
    accentForNextNote.reset();
    inDirection = inDirectionType = inDynamics = false;
    // A hairpin left open in the previous part ends with it. The set below holds indices into that
    // part's entries; kept, they would let a stop in this part mark an unrelated entry.
    wedgeActiveByVoice.clear();
    openHairpinsByLastEntry.clear();
    pendingWedgeStart.reset();
    pendingWedgeStop = false;
    pendingWedgeStartForNextNote.reset();
    // Every part counts its measures from the start again, so that equal numbers mean the same
    // place when tempos of several parts are compared by bar.
    currentMeasureNumber = 0;
    inTranspose = false;
    transposeDiatonic = transposeChromatic = transposeOctaveChange = 0;
}

void MusicXMLParser::endPart() {
    if (!currentPartIndex) return;
    // The order matters: the last chord must be among the entries before settleLevels gives them
    // their dynamics, and the index is cleared last because both steps need it. From here on
    // isFirstPart is false, which closes repeats, endings and rehearsal marks to later parts.
    flushPendingChord(*currentPartIndex);
    settleLevels(parts[*currentPartIndex]);
    isFirstPart = false;
    currentPartIndex.reset();
}

void MusicXMLParser::applyKey() {
    inKey = false;
    // Any mode other than "minor" is kept as major with the same fifths. Fifths outside -7 to 7
    // are brought to the nearest bound, so 9 becomes 7.
    const auto mode = keyMode == "minor" ? KeySignature::Mode::minor : KeySignature::Mode::major;
    const KeySignature key(std::clamp<int64_t>(keyFifths, -7, 7), mode);
    // The first key of a part is the part's. The document's first key is kept as well, and
    // buildScore falls back on it when the first part has none of its own.
    if (PartBuilder* part = openPart(); part && !part->keySignature) part->keySignature = key;
    if (!sawKeySignature) {
        keySignature = key;
        sawKeySignature = true;
    }
}

void MusicXMLParser::applyClef() {
    inClef = false;
    PartBuilder* part = openPart();
    if (!part) return;
    const Clef clef = clefFrom(clefSign, clefLine, clefOctaveChange);
    // The first clef of each staff is that staff's clef (staff 1's is the part's); later ones change it.
    if (part->staffClefs.try_emplace(clefStaff, clef).second) {
        if (!part->clefWasSet && clefStaff == 1) {
            part->clef = clef;
            part->clefWasSet = true;
        }
        return;
    }
    // The chord still pending was written before this clef, so it is entered first. The change
    // keeps the staff it names, and partElements later moves it into a voice on that staff.
    flushPendingChord(*currentPartIndex);
    appendEntry(*part, ScoreElement::clefChange(clef), clefStaff);
}

// The count runs over the whole document rather than one part. The entry that reaches the limit is
// still accepted; the one after it throws.
void MusicXMLParser::countNote() {
    if (++noteCount > maxMusicXMLNotes)
        throw DocumentOutOfBounds{"more than " + std::to_string(maxMusicXMLNotes) + " notes"};
}

// Keeps openHairpinsByLastEntry true: it pairs a voice that has an open hairpin with the index of
// that voice's last entry, and its greatest pair is where the next stop goes. If voice 1 has an
// open hairpin and its last entry was 4, pushing entry 7 replaces {4, 1} with {7, 1}.
void MusicXMLParser::pushEntry(PartBuilder& part, PartEntry entry) {
    countNote();
    const size_t index = part.entries.size();
    // Copied now because the entry is moved into the list at the end.
    const int64_t voice = entry.voice;
    if (wedgeActiveByVoice.contains(voice)) {
        // The old pair is found through lastEntryByVoice, so this must run before that map is
        // updated below. A voice whose hairpin opened before its first entry has no pair to remove
        // yet.
        if (const auto last = part.lastEntryByVoice.find(voice); last != part.lastEntryByVoice.end())
            openHairpinsByLastEntry.erase({last->second, voice});
        openHairpinsByLastEntry.emplace(index, voice);
    }
    part.lastEntryByVoice[voice] = index;
    part.entries.push_back(std::move(entry));
}

} // namespace QuenmoorSynth::musicxmlimport
