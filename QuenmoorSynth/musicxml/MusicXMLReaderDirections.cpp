// Directions and barlines: tempos (the last at a point holds), dynamics (marks a score cannot print kept as
// levels, and the line that names them), pedals, hairpins, repeats and endings.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"

#include <algorithm>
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
    const PartBuilder* part = openPart();
    if (!part) return;
    // Of the tempos written at one point (a tempo word with a generic sound, then the metronome mark) the
    // last is the one played; where several parts write one there, the first part's holds.
    const Fraction offset = std::max(Fraction::zero, part->cursor - part->measureStart +
                                                         (inDirection ? directionOffset : Fraction::zero));
    const auto [written, fresh] = writtenTempos.try_emplace({openBar(), offset}, *currentPartIndex, value);
    if (!fresh && written->second.first == *currentPartIndex) written->second.second = value;
}

std::pair<double, std::vector<TempoChange>> MusicXMLParser::tempos() const {
    // Before the first tempo written, the tempo players take unmarked. A pickup's tempo, and one at the
    // start of bar 1, is the opening tempo; every other holds from its point of its bar.
    double opening = unmarkedBPM;
    std::vector<TempoChange> changes;
    for (const auto& [point, written] : writtenTempos) {
        const auto& [bar, offset] = point;
        if (bar < 1 || (bar == 1 && offset.isZero() && !firstMeasureIsImplicit))
            opening = written.second;
        else
            changes.emplace_back(bar, written.second, offset);
    }
    return {opening, std::move(changes)};
}

void MusicXMLParser::applyDirection() {
    if (const auto tempo = directionSoundTempo ? directionSoundTempo : directionMetronomeTempo)
        applyTempo(*tempo);
    directionSoundTempo.reset();
    directionMetronomeTempo.reset();
    // A rehearsal mark belongs to its bar; the first part's are the score's (every part repeats them).
    if (pendingRehearsal && isFirstPart) rehearsalMarks.try_emplace(openBar(), *pendingRehearsal);
    pendingRehearsal.reset();
    if (pendingDynamic) {
        // A mark with a playback level of its own plays at that level.
        const bool ownLevel =
            directionSoundDynamics &&
            Dynamic::raw(*directionSoundDynamics).midiVelocity() != pendingDynamic->midiVelocity();
        setLevel(ownLevel ? pendingDynamic->playedAt(*directionSoundDynamics) : *pendingDynamic, true);
    } else if (pendingUnprintedMark) {
        const UnprintedDynamic level = *unprintedDynamic(*pendingUnprintedMark);
        ++unprintedMarks[*pendingUnprintedMark];
        if (level.after && *level.after == level.note) {
            setLevel(Dynamic::raw(level.note), false);
        } else {
            accentForNextNote = Dynamic::raw(level.note);
            if (level.after) setLevel(Dynamic::raw(*level.after), false);
        }
    } else if (directionSoundDynamics) {
        setLevel(Dynamic::raw(*directionSoundDynamics), false);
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
    inDirection = false;
    directionOffset = Fraction::zero;
}

void MusicXMLParser::setLevel(const Dynamic& level, bool mark) {
    currentDynamic = level;
    if (PartBuilder* part = openPart())
        part->levels.push_back(
            {std::max(Fraction::zero, part->cursor + (inDirection ? directionOffset : Fraction::zero)), level,
             mark});
}

void MusicXMLParser::settleLevels(PartBuilder& part) {
    std::stable_sort(part.levels.begin(), part.levels.end(),
                     [](const WrittenLevel& a, const WrittenLevel& b) { return a.beat < b.beat; });
    Dynamic inForce = Dynamic::mf;
    for (const WrittenLevel& written : part.levels) {
        if (written.mark && written.level == inForce) ++restatedMarks;
        inForce = written.level;
    }
    if (part.levels.empty()) return;
    for (PartEntry& entry : part.entries) {
        if (!entry.atLevelInForce) continue;
        const auto after = std::upper_bound(
            part.levels.begin(), part.levels.end(), entry.beat,
            [](const Fraction& beat, const WrittenLevel& written) { return beat < written.beat; });
        const Dynamic level = after == part.levels.begin() ? Dynamic::mf : std::prev(after)->level;
        ScoreElement::Sounding s = entry.element.sounding();
        if (s.dynamic == level) continue;
        s.dynamic = level;
        entry.element = soundingElement(s.pitches, s.duration, s);
    }
}

void MusicXMLParser::applyBarline() {
    inBarline = false;
    const int64_t measure = currentMeasureNumber;
    // A forward repeat on a bar's right barline opens the repeat at that bar, as notation programs play it.
    if (barlineHasRepeatForward && barlineLocation != "middle") parsedForwardRepeatMeasures.insert(measure);
    if (barlineHasRepeatBackward && barlineLocation != "left" && barlineLocation != "middle") {
        parsedBackwardRepeatMeasures.insert(measure);
        if (barlineRepeatTimes && *barlineRepeatTimes != 2) parsedRepeatTimes[measure] = *barlineRepeatTimes;
    }
    if (barlineEndingNumber > 0) {
        if (barlineEndingType == "start") {
            pendingEndingStarts[barlineEndingNumber] = measure;
        } else if (barlineEndingType == "stop" || barlineEndingType == "discontinue") {
            if (const auto start = pendingEndingStarts.find(barlineEndingNumber);
                start != pendingEndingStarts.end()) {
                // An ending that starts in the pickup (measure 0) cannot be stated; it is dropped.
                if (start->second >= 1 && measure >= start->second)
                    parsedEndings.emplace_back(barlineEndingNumber, start->second, measure,
                                               barlineEndingType == "discontinue");
                pendingEndingStarts.erase(start);
            }
        }
    }
    barlineEndingNumber = 0;
    barlineEndingType.clear();
}

void MusicXMLParser::reportUnprintedMarks() const {
    std::vector<std::string> said;
    const auto name = [&](int64_t count, const std::string& what) {
        if (count > 0) said.push_back(std::to_string(count) + " " + what);
    };
    name(leftOutWords, "text directions");
    name(leftOutLyrics, "lyrics");
    name(leftOutChordSymbols, "chord symbols");
    name(restatedMarks, "dynamic marks restating the level in force");
    std::string counts;
    for (const auto& [mark, count] : unprintedMarks)
        counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " + mark;
    if (!counts.empty())
        said.push_back("the dynamic marks " + counts + " (their notes keep the levels they play at)");
    if (said.empty()) return;
    std::string line;
    for (size_t i = 0; i < said.size(); ++i)
        line += (i == 0 ? "" : i + 1 == said.size() ? " and " : ", ") + said[i];
    std::fprintf(stderr, "[Quenmoor] MusicXML reader: left out %s\n", line.c_str());
}

} // namespace QuenmoorSynth::musicxmlimport
