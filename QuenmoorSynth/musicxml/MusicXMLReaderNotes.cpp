// Notes, chords and ties: a note's pitch, length and marks, chords kept pending until complete, and ties that
// lengthen the notes they continue.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"

#include <algorithm>

namespace QuenmoorSynth::musicxmlimport {

// ---- Notes and chords -------------------------------------------------------------------------------------

void MusicXMLParser::finalizeNote() {
    if (!currentPartIndex) return;
    const size_t partIndex = *currentPartIndex;
    const int64_t v = noteContext.voice;
    const int64_t w = std::max<int64_t>(v - 1, 0);

    // The spelled pitch; a grace note does not look at the rest mark.
    std::optional<Pitch> spelled;
    if (noteContext.pitchStep && !noteContext.octaveUnreadable) {
        const auto letter = letterFromStep(*noteContext.pitchStep);
        const auto accidental = accidentalFromAlter(noteContext.pitchAlter);
        if (letter && accidental)
            spelled = Pitch::named(NoteName{*letter, *accidental}, noteContext.pitchOctave);
    }

    if (noteContext.isGrace) {
        flushPendingChord(partIndex);
        if (spelled)
            appendEntry(parts[partIndex], ScoreElement::grace(*spelled, noteContext.graceSlashed),
                        noteContext.staff);
        return;
    }
    const std::optional<Pitch> pitch = noteContext.isRest ? std::nullopt : spelled;

    Articulation articulation = noteContext.articulation;
    const bool slurActive = slurActiveByVoice.contains(v) && slurActiveByVoice[v];
    if (noteContext.hasSlurStart) {
        articulation = Articulation::legato;
        slurActiveByVoice[v] = true;
    } else if (slurActive && !noteContext.hasSlurStop) {
        articulation = Articulation::legato;
    }
    if (noteContext.hasSlurStop) slurActiveByVoice[v] = false;

    const Fraction length = noteLength();
    const NoteDuration duration = NoteDuration::fraction(length);
    Dynamic dynamic = noteContext.dynamic.value_or(currentDynamic);
    bool atLevelInForce = !noteContext.dynamic;
    // An accent mark is the level of the note it stands over (and of that note's chord).
    if (accentForNextNote && pitch && !noteContext.isChord) {
        dynamic = noteContext.dynamic.value_or(*accentForNextNote);
        atLevelInForce = false;
        accentForNextNote.reset();
    }

    // What a chord takes from the note that opens it: its length, voice, marks, onset and staff.
    const auto openChord = [&](const Fraction& onset) {
        pendingChordDuration = duration;
        pendingChordVoice = w;
        pendingChordArticulation = articulation;
        pendingChordDynamic = dynamic;
        pendingChordAtLevelInForce = atLevelInForce;
        pendingChordBeat = onset;
        pendingChordStaff = noteContext.staff;
    };
    if (noteContext.isChord) {
        if (!pitch) return;
        // A chord note after a rest: a chord of its own at the last note's onset, with its own length and
        // marks.
        if (pendingChordPitches.empty()) openChord(lastNoteOnset);
        countNote();
        pendingChordPitches.push_back(*pitch);
        pendingChordTieStops.push_back(noteContext.tieStop);
        pendingChordTieStarts.push_back(noteContext.tieStart);
        return;
    }

    flushPendingChord(partIndex);
    PartBuilder& part = parts[partIndex];
    if (!pitch) {
        appendEntry(part, ScoreElement::rest(duration), noteContext.staff, noteContext.unprinted);
        advanceCursor(part, length, noteContext.durationDivisions);
        return;
    }
    lastNoteOnset = cursorBeat();
    // Ties are settled when the chord is complete (flushPendingChord): only then is it known whether the
    // tied notes continue a whole chord or some of its notes.
    pendingChordPitches = {*pitch};
    pendingChordTieStops = {noteContext.tieStop};
    pendingChordTieStarts = {noteContext.tieStart};
    openChord(lastNoteOnset);
    advanceCursor(part, length, noteContext.durationDivisions);
}

namespace {

/// How many voices ending at one beat a tie from another voice may continue.
constexpr size_t maxVoicesEndingTogether = 16;

} // namespace

ScoreElement soundingElement(const std::vector<Pitch>& pitches, const NoteDuration& duration,
                             const ScoreElement::Sounding& marks) {
    return pitches.size() == 1 ? ScoreElement::note(pitches.front(), duration, marks.dynamic,
                                                    marks.articulation, marks.voice, false)
                               : ScoreElement::chord(pitches, duration, marks.dynamic, marks.articulation,
                                                     marks.voice, false);
}

void MusicXMLParser::flushPendingChord(size_t partIndex) {
    if (pendingChordPitches.empty()) return;
    PartBuilder& part = parts[partIndex];
    // A note the voice's last chord ties on to, beginning where that chord ends, continues it.
    if (const auto open = part.openTiesByVoiceField.find(pendingChordVoice);
        open != part.openTiesByVoiceField.end() && open->second.first == pendingChordBeat)
        for (size_t i = 0; i < pendingChordPitches.size(); ++i)
            if (containsPitch(open->second.second, pendingChordPitches[i])) pendingChordTieStops[i] = true;
    std::vector<size_t> made;
    const std::vector<Pitch> continued = mergeTiedContinuations(part, made);
    std::vector<Pitch> struck;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (!pendingChordTieStops[i] || !containsPitch(continued, pendingChordPitches[i]))
            struck.push_back(pendingChordPitches[i]);
    if (!struck.empty()) {
        const ScoreElement::Sounding marks{
            {},   pendingChordDuration, pendingChordDynamic, pendingChordArticulation, pendingChordVoice,
            false};
        made.push_back(part.entries.size());
        pushEntry(part, PartEntry{pendingChordBeat, pendingChordVoice + 1,
                                  soundingElement(struck, pendingChordDuration, marks),
                                  pendingWedgeStartForNextNote, false, pendingChordStaff, false, std::nullopt,
                                  pendingChordAtLevelInForce});
        pendingWedgeStartForNextNote.reset();
    }
    for (const size_t index : made) {
        std::vector<int64_t>& voices =
            part.voicesEndingAt[part.entries[index].beat + elementLength(part.entries[index].element)];
        if (voices.size() < maxVoicesEndingTogether &&
            std::find(voices.begin(), voices.end(), pendingChordVoice) == voices.end())
            voices.push_back(pendingChordVoice);
    }
    std::vector<Pitch> tiedOn;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (pendingChordTieStarts[i]) tiedOn.push_back(pendingChordPitches[i]);
    if (!made.empty() && !tiedOn.empty())
        part.openTiesByVoiceField[pendingChordVoice] = {part.entries[made.front()].beat +
                                                            elementLength(part.entries[made.front()].element),
                                                        std::move(tiedOn)};
    else
        part.openTiesByVoiceField.erase(pendingChordVoice);
    part.lastSoundingByVoiceField[pendingChordVoice] = std::move(made);
    pendingChordPitches.clear();
    pendingChordTieStops.clear();
    pendingChordTieStarts.clear();
}

std::vector<Pitch> MusicXMLParser::mergeTiedContinuations(PartBuilder& part, std::vector<size_t>& made) {
    // The notes of the voice's last chord decide: rests, grace notes, clef changes, pedal marks and other
    // voices' notes are passed over. A tied note continues the earlier note of its pitch, which is
    // lengthened; where a tie continues only some notes of a chord, those are taken out of it into a note
    // or chord of their own at the same onset, so that the others keep their length.
    std::vector<Pitch> tied, continued;
    for (size_t i = 0; i < pendingChordPitches.size(); ++i)
        if (pendingChordTieStops[i]) tied.push_back(pendingChordPitches[i]);
    if (tied.empty()) return continued;
    const auto lengthen = [&](size_t index) {
        const ScoreElement::Sounding s = part.entries[index].element.sounding();
        std::vector<Pitch> kept, longer;
        for (const Pitch& p : s.pitches)
            (containsPitch(tied, p) && !containsPitch(continued, p) ? longer : kept).push_back(p);
        if (longer.empty()) return;
        continued.insert(continued.end(), longer.begin(), longer.end());
        const ScoreElement lengthened =
            soundingElement(longer, addDurations(s.duration, pendingChordDuration), s);
        if (kept.empty()) {
            part.entries[index].element = lengthened;
            made.push_back(index);
            return;
        }
        part.entries[index].element = soundingElement(kept, s.duration, s);
        PartEntry split{part.entries[index].beat,
                        part.entries[index].voice,
                        lengthened,
                        std::nullopt,
                        false,
                        part.entries[index].staff,
                        false,
                        std::nullopt,
                        part.entries[index].atLevelInForce};
        made.push_back(part.entries.size());
        pushEntry(part, std::move(split));
    };
    if (const auto own = part.lastSoundingByVoiceField.find(pendingChordVoice);
        own != part.lastSoundingByVoiceField.end())
        for (const size_t index : std::vector<size_t>(own->second))
            lengthen(index);
    if (continued.size() == tied.size()) return continued;
    // A tie from a note of another voice (notation programs write them when a held note changes voice
    // at a bar line) continues that note when it ends exactly where the tied note begins.
    std::vector<size_t> others;
    if (const auto ending = part.voicesEndingAt.find(pendingChordBeat); ending != part.voicesEndingAt.end())
        for (const int64_t voice : ending->second)
            if (voice != pendingChordVoice)
                for (const size_t index : part.lastSoundingByVoiceField[voice])
                    if (part.entries[index].beat + elementLength(part.entries[index].element) ==
                        pendingChordBeat)
                        others.push_back(index);
    for (const size_t index : others)
        lengthen(index);
    return continued;
}

} // namespace QuenmoorSynth::musicxmlimport
