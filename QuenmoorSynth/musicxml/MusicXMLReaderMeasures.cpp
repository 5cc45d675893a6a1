// Times, measures and the meter map: positions in exact quarter notes, the cursor, backups and forwards,
// where each measure ends, and the bars and signatures of the first part.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"

#include <algorithm>
#include <string>

namespace QuenmoorSynth::musicxmlimport {

// ---- Times ----------------------------------------------------------------------------------------------

void MusicXMLParser::refuseDocument(std::string description) {
    if (stopped) return;
    stopWith(MusicXMLError::xmlParseFailed(std::move(description)));
}

void MusicXMLParser::noteDivisionsInUse() {
    const std::optional<int64_t> lcm =
        Fraction::lcmWithin(divisionsLcm, currentDivisions, maxMusicXMLDivisionsLcm);
    if (!lcm)
        throw DocumentOutOfBounds{"the document's divisions have a least common multiple above " +
                                  std::to_string(maxMusicXMLDivisionsLcm)};
    divisionsLcm = *lcm;
}

Fraction MusicXMLParser::quarters(int64_t divisions) {
    noteDivisionsInUse();
    if (__int128(divisions) > __int128(maxMusicXMLPartQuarters) * currentDivisions)
        throw DocumentOutOfBounds{"a duration above " + std::to_string(maxMusicXMLPartQuarters) +
                                  " quarter notes"};
    return Fraction(divisions, currentDivisions);
}

Fraction MusicXMLParser::cursorBeat() {
    // The cursor never passes the bound: only advanceCursor moves it forward, and that checks the summed
    // lengths first.
    const PartBuilder* part = openPart();
    return part ? part->cursor : Fraction::zero;
}

void MusicXMLParser::advanceCursor(PartBuilder& part, const Fraction& length, int64_t divisions) {
    part.lengthQuarters += std::max(double(divisions) / double(currentDivisions), length.toDouble());
    if (part.lengthQuarters > double(maxMusicXMLPartQuarters))
        throw DocumentOutOfBounds{"notes, rests and forwards lasting more than " +
                                  std::to_string(maxMusicXMLPartQuarters) + " quarter notes in a part"};
    part.cursor += length;
    part.countedCursor += quarters(divisions);
    if (part.cursor > part.furthest) {
        part.furthest = part.cursor;
        part.furthestCounted = part.countedCursor;
    }
    if (part.measurePoints.size() < maxMeasurePoints)
        part.measurePoints.insert_or_assign(part.countedCursor, part.cursor);
}

Fraction MusicXMLParser::noteLength() {
    const Fraction counted = quarters(noteContext.durationDivisions);
    const NoteContext& n = noteContext;
    if (!n.typeLength || n.dots > maxReadDots || n.actualNotes > maxReadTupletNotes ||
        n.normalNotes > maxReadTupletNotes)
        return counted;
    // Type × (2 - 2^-dots) × normal / actual: all small enough to fit 64 bits.
    const int64_t dotScale = int64_t(1) << n.dots;
    const Fraction stated(n.typeLength->num() * (2 * dotScale - 1) * n.normalNotes,
                          n.typeLength->den() * dotScale * n.actualNotes);
    // A duration less than one division from the stated length is that length, rounded by the file's writer.
    const __int128 apart =
        __int128(stated.num()) * currentDivisions - __int128(n.durationDivisions) * stated.den();
    if ((apart < 0 ? -apart : apart) >= stated.den()) return counted;
    // Positions stay exact fractions of a bounded denominator: the stated one joins the divisions in use
    // only where they stay within their bound.
    const std::optional<int64_t> lcm =
        Fraction::lcmWithin(divisionsLcm, stated.den(), maxMusicXMLDivisionsLcm);
    if (!lcm) return counted;
    divisionsLcm = *lcm;
    return stated;
}

void MusicXMLParser::endMeasure(PartBuilder& part) {
    Fraction end = part.furthest;
    // An empty pickup is no pickup.
    const bool emptyPickup = isFirstPart && firstMeasureIsImplicit && currentMeasureNumber == 0;
    if (end == part.measureStart && !emptyPickup) {
        const auto [beats, beatType] = timeSignatureInForce;
        end += Fraction(4 * beats, beatType);
    }
    if (end > part.cursor) {
        // The bound on times counts the stretch the measure ends later, as a forward would.
        part.lengthQuarters += (end - part.cursor).toDouble();
        if (part.lengthQuarters > double(maxMusicXMLPartQuarters))
            throw DocumentOutOfBounds{"notes, rests and forwards lasting more than " +
                                      std::to_string(maxMusicXMLPartQuarters) + " quarter notes in a part"};
        part.countedCursor += end - part.cursor;
        part.cursor = end;
    }
    ++part.measuresRead;
}

int64_t MusicXMLParser::openBar() const {
    const PartBuilder* part = currentPartIndex ? &parts[*currentPartIndex] : nullptr;
    const int64_t index = part ? int64_t(part->measureStarts.size()) - 1 : 0;
    return firstMeasureIsImplicit ? index : index + 1;
}

namespace {

/// The index of the last of `starts` at or before `beat` (strictly before, where `ending`): the measure
/// a note beginning, or ending, there lies in.
size_t measureIndex(const std::vector<Fraction>& starts, const Fraction& beat, bool ending) {
    const auto after = ending ? std::lower_bound(starts.begin(), starts.end(), beat)
                              : std::upper_bound(starts.begin(), starts.end(), beat);
    return after == starts.begin() ? 0 : size_t(after - starts.begin()) - 1;
}

} // namespace

void MusicXMLParser::alignMeasures() {
    // Each part's own measures: where each begins, and how long it is (the last one until the part ends).
    std::vector<Fraction> longest;
    for (const PartBuilder& part : parts)
        for (size_t i = 0; i < part.measureStarts.size(); ++i) {
            const Fraction end = i + 1 < part.measureStarts.size() ? part.measureStarts[i + 1] : part.cursor;
            if (longest.size() <= i) longest.resize(i + 1);
            longest[i] = std::max(longest[i], end - part.measureStarts[i]);
        }
    std::vector<Fraction> starts(longest.size());
    // Each part is bounded on its own; laid out together, the longest of each bar must stay so as well.
    const Fraction bound(maxMusicXMLPartQuarters, 1);
    Fraction end;
    for (size_t i = 0; i < longest.size(); ++i) {
        starts[i] = end;
        if ((end += longest[i]) > bound)
            throw MusicXMLError::xmlParseFailed("bars lasting more than " +
                                                std::to_string(maxMusicXMLPartQuarters) +
                                                " quarter notes when the parts are laid out together");
    }
    for (size_t i = 0; i < longest.size(); ++i)
        measureLengthsByNumber.insert_or_assign(firstMeasureIsImplicit ? int64_t(i) : int64_t(i) + 1,
                                                longest[i]);

    for (PartBuilder& part : parts) {
        const std::vector<Fraction>& own = part.measureStarts;
        if (own.empty() || std::equal(own.begin(), own.end(), starts.begin())) continue;
        const auto moved = [&](const Fraction& beat, bool ending) {
            const size_t i = measureIndex(own, beat, ending);
            return beat + (starts[i] - own[i]);
        };
        for (PartEntry& entry : part.entries) {
            const Fraction length = elementLength(entry.element);
            const Fraction onset = moved(entry.beat, false);
            const auto kind = entry.element.kind();
            // A note held across a bar line that moved on holds on to its end.
            if ((kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord) &&
                length > Fraction::zero) {
                const Fraction end = moved(entry.beat + length, true);
                if (end - onset != length) {
                    const ScoreElement::Sounding s = entry.element.sounding();
                    entry.element = soundingElement(s.pitches, NoteDuration::fraction(end - onset), s);
                }
            }
            entry.beat = onset;
        }
    }
}

void MusicXMLParser::applyTime() {
    inTime = false;
    if (pendingTimeBeatCount > 0 && pendingTimeBeatType > 0)
        timeSignatureInForce = {pendingTimeBeatCount, pendingTimeBeatType};
    if (isFirstPart && pendingTimeBeatCount > 0 && pendingTimeBeatType > 0) {
        // A time signature in the pickup belongs to bar 1.
        const int64_t measure = currentMeasureNumber < 2 ? 1 : currentMeasureNumber;
        if (!parsedMeterByMeasure.contains(measure))
            parsedMeterByMeasure.emplace(measure,
                                         timeSignatureFrom(pendingTimeBeatCount, pendingTimeBeatType));
    }
    pendingTimeBeatCount = pendingTimeBeatType = 0;
    sawTimeSignature = true;
}

void MusicXMLParser::applyBackup() {
    PartBuilder* part = openPart();
    if (!part) return;
    inBackup = false;
    if (backupForwardDivisions > 0) {
        // Back to the point of the measure the durations name; where none stood there, by the length.
        const Fraction back = quarters(backupForwardDivisions);
        part->countedCursor = back < part->countedCursor ? part->countedCursor - back : Fraction::zero;
        if (const auto point = part->measurePoints.find(part->countedCursor);
            point != part->measurePoints.end())
            part->cursor = point->second;
        else
            part->cursor = back < part->cursor ? part->cursor - back : Fraction::zero;
        if (part->measurePoints.size() < maxMeasurePoints)
            part->measurePoints.insert_or_assign(part->countedCursor, part->cursor);
    }
    backupForwardDivisions = 0;
}

void MusicXMLParser::applyForward() {
    PartBuilder* part = openPart();
    if (!part) return;
    inForward = false;
    if (backupForwardDivisions > 0) {
        flushPendingChord(*currentPartIndex);
        const Fraction length = quarters(backupForwardDivisions);
        appendEntry(*part, ScoreElement::rest(NoteDuration::fraction(length)), noteContext.staff, true);
        advanceCursor(*part, length, backupForwardDivisions);
    }
    backupForwardDivisions = 0;
}

MeterMap MusicXMLParser::buildMeterMap(const Fraction& anacrusis) const {
    const TimeSignature first = timeSignatureFrom(timeSignature.first, timeSignature.second);
    // Every bar keeps the length its voices give it (the map drops those as long as their signature's).
    std::map<int64_t, Fraction> irregularBars;
    for (const auto& [measure, length] : measureLengthsByNumber)
        if (measure >= 1) irregularBars.emplace(measure, length);
    if (parsedMeterByMeasure.empty()) return MeterMap({{1, first}}, anacrusis, std::move(irregularBars));
    std::vector<MeterMap::Segment> listed;
    if (parsedMeterByMeasure.begin()->first > 1) listed.push_back({1, first});
    for (const auto& [measure, signature] : parsedMeterByMeasure)
        listed.push_back({measure, signature});
    std::vector<MeterMap::Segment> kept;
    for (auto& segment : listed)
        if (kept.empty() || !(kept.back().timeSignature == segment.timeSignature))
            kept.push_back(std::move(segment));
    return MeterMap(std::move(kept), anacrusis, std::move(irregularBars));
}

} // namespace QuenmoorSynth::musicxmlimport
