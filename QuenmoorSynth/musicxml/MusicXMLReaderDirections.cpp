// Directions and barlines: tempos (the last at a point holds), dynamics (marks a score cannot print kept as
// levels, and the line that names them), pedals, hairpins, repeats and endings.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

namespace QuenmoorSynth::musicxmlimport {

std::optional<UnprintedDynamic> unprintedDynamic(std::string_view name) {
    // Each p beyond ppp halves its level; fff is already the loudest level a note plays at.
    static const std::map<std::string_view, UnprintedDynamic> marks{
        {"pppp", {Dynamic::pppVelocity / 2, Dynamic::pppVelocity / 2}},
        {"ppppp", {Dynamic::pppVelocity / 4, Dynamic::pppVelocity / 4}},
        {"pppppp", {Dynamic::pppVelocity / 8, Dynamic::pppVelocity / 8}},
        {"ffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"fffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"ffffff", {Dynamic::fffVelocity, Dynamic::fffVelocity}},
        {"sf", {Dynamic::ffVelocity, std::nullopt}},
        {"sfz", {Dynamic::ffVelocity, std::nullopt}},
        {"fz", {Dynamic::ffVelocity, std::nullopt}},
        {"rf", {Dynamic::ffVelocity, std::nullopt}},
        {"rfz", {Dynamic::ffVelocity, std::nullopt}},
        {"sffz", {Dynamic::fffVelocity, std::nullopt}},
        {"fp", {Dynamic::fVelocity, Dynamic::pVelocity}},
        {"sfp", {Dynamic::ffVelocity, Dynamic::pVelocity}},
        {"sfzp", {Dynamic::ffVelocity, Dynamic::pVelocity}},
        {"sfpp", {Dynamic::ffVelocity, Dynamic::ppVelocity}},
        {"pf", {Dynamic::pVelocity, Dynamic::fVelocity}},
    };
    const auto found = marks.find(name);
    if (found == marks.end()) return std::nullopt;
    return found->second;
}

void MusicXMLParser::applyTempo(double value) {
    // Only finite tempos: an infinite one would pass the score's "greater than zero" and break playback.
    if (!(value > 0.0) || !std::isfinite(value)) return;
    // Of the tempos written at one point (a tempo word with a generic sound, then the metronome mark) the
    // last is the one played.
    const std::pair<size_t, Fraction> here{currentPartIndex.value_or(0), cursorBeat()};
    if (!sawTempo || (currentMeasureNumber < 2 && bpmWrittenAt == here)) {
        bpm = value;
        bpmWrittenAt = here;
        sawTempo = true;
    }
    if (isFirstPart && currentMeasureNumber >= 2) {
        const auto [change, fresh] =
            parsedTempoChangesByMeasure.try_emplace(currentMeasureNumber, here.second, value);
        if (!fresh && change->second.first == here.second) change->second.second = value;
    }
}

void MusicXMLParser::applyDirection() {
    if (const auto tempo = directionSoundTempo ? directionSoundTempo : directionMetronomeTempo)
        applyTempo(*tempo);
    directionSoundTempo.reset();
    directionMetronomeTempo.reset();
    inDirection = false;
    if (pendingDynamic) {
        currentDynamic = *pendingDynamic;
        // A mark's own playback level, where the document gives another, is one thing a score cannot
        // hold besides the mark: the mark is kept.
        if (directionSoundDynamics &&
            Dynamic::raw(*directionSoundDynamics).midiVelocity() != pendingDynamic->midiVelocity())
            ++unheldMarkLevels;
    } else if (pendingUnprintedMark) {
        const UnprintedDynamic level = *unprintedDynamic(*pendingUnprintedMark);
        ++unprintedMarks[*pendingUnprintedMark];
        if (level.after && *level.after == level.note) {
            currentDynamic = Dynamic::raw(level.note);
        } else {
            accentForNextNote = Dynamic::raw(level.note);
            if (level.after) currentDynamic = Dynamic::raw(*level.after);
        }
    } else if (directionSoundDynamics) {
        currentDynamic = Dynamic::raw(*directionSoundDynamics);
    }
    pendingDynamic.reset();
    pendingUnprintedMark.reset();
    directionSoundDynamics.reset();
    if (pendingPedalKind) {
        if (PartBuilder* part = openPart()) {
            flushPendingChord(*currentPartIndex);
            appendEntry(*part, ScoreElement::pedal(*pendingPedalKind), noteContext.staff);
        }
    }
    pendingPedalKind.reset();
    // A hairpin mark belongs where it is written: a start to the note after it, a stop to the note before
    // it. The chord still pending there is complete (chord notes follow one another without a direction
    // between them), so it is committed first, as for a pedal mark; otherwise a start would be carried by
    // the note before and a stop would miss the last note, and every hairpin written by us or by a notation
    // program would come back one note early.
    if (pendingWedgeStart || pendingWedgeStop)
        if (openPart()) flushPendingChord(*currentPartIndex);
    if (pendingWedgeStart) {
        pendingWedgeStartForNextNote = pendingWedgeStart;
        const int64_t voice = noteContext.voice;
        if (!wedgeActiveByVoice.contains(voice))
            if (const PartBuilder* part = openPart())
                if (const auto last = part->lastEntryByVoice.find(voice);
                    last != part->lastEntryByVoice.end())
                    openHairpinsByLastEntry.emplace(last->second, voice);
        wedgeActiveByVoice[voice] = *pendingWedgeStart;
        pendingWedgeStart.reset();
    }
    if (pendingWedgeStop) {
        pendingWedgeStop = false;
        if (PartBuilder* part = openPart()) {
            // The last entry of any voice with an open hairpin: the latest of those voices' last entries.
            if (!openHairpinsByLastEntry.empty()) {
                const auto [index, voice] = *openHairpinsByLastEntry.rbegin();
                part->entries[index].wedgeStop = true;
                wedgeActiveByVoice.erase(voice);
                openHairpinsByLastEntry.erase(std::prev(openHairpinsByLastEntry.end()));
            }
        }
    }
}

void MusicXMLParser::applyBarline() {
    inBarline = false;
    const int64_t measure = currentMeasureNumber;
    if (barlineLocation == "left" && barlineHasRepeatForward) parsedForwardRepeatMeasures.insert(measure);
    if (barlineLocation == "right" && barlineHasRepeatBackward) parsedBackwardRepeatMeasures.insert(measure);
    if (barlineEndingNumber > 0) {
        if (barlineEndingType == "start") {
            pendingEndingStarts[barlineEndingNumber] = measure;
        } else if (barlineEndingType == "stop" || barlineEndingType == "discontinue") {
            if (const auto start = pendingEndingStarts.find(barlineEndingNumber);
                start != pendingEndingStarts.end()) {
                // An ending that starts in the pickup (measure 0) cannot be stated; it is dropped.
                if (start->second >= 1 && measure >= start->second)
                    parsedEndings.emplace_back(barlineEndingNumber, start->second, measure);
                pendingEndingStarts.erase(start);
            }
        }
    }
    barlineEndingNumber = 0;
    barlineEndingType.clear();
}

void MusicXMLParser::reportUnprintedMarks() const {
    if (unprintedMarks.empty() && unheldMarkLevels == 0) return;
    std::string counts;
    for (const auto& [mark, count] : unprintedMarks)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + mark;
    std::string said = "left out";
    if (!counts.empty())
        said += " the dynamic marks " + counts + " (their notes keep the levels they play at)";
    if (unheldMarkLevels > 0)
        said += std::string(counts.empty() ? "" : " and") + " the playback levels of " +
                std::to_string(unheldMarkLevels) +
                " dynamic marks (their notes play at the marks' own levels)";
    std::fprintf(stderr, "[Quenmoor] MusicXML reader: %s\n", said.c_str());
}

} // namespace QuenmoorSynth::musicxmlimport
