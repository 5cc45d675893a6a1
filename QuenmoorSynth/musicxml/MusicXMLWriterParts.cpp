// A part prepared for the measure writer (lowered, its voices placed, its kind of timing told), surveyed for
// the divisions that state it and the measures written on a grid or with tuplets, and written.

#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLPartWriter.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLText.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

namespace QuenmoorSynth::musicxmlexport {

namespace {

std::optional<int64_t> medianMidi(const ScorePart& part) {
    std::vector<ScoreEvent> events;
    std::vector<bool> tieFlags;
    Fraction position;
    ScorePart::flattenElements(part.elements(), Fraction::one, position, 0, part.channel(), events, tieFlags);
    std::vector<int64_t> notes;
    for (const ScoreEvent& event : ScorePart::mergeTiedEvents(events, tieFlags)) {
        if (event.pitch.isRest()) continue;
        std::optional<double> value;
        switch (event.pitch.kind()) {
        case Pitch::Kind::midi:
            if (event.pitch.midiNumber() >= 0 && event.pitch.midiNumber() <= 127)
                notes.push_back(event.pitch.midiNumber());
            continue;
        case Pitch::Kind::freq:
            if (event.pitch.hertz() > 0.0) value = 69.0 + 12.0 * std::log2(event.pitch.hertz() / 440.0);
            break;
        case Pitch::Kind::named: {
            const NoteName& name = event.pitch.name();
            value = static_cast<double>(rootSemitone(name.letter)) + semitones(name.accidental) +
                    12.0 * (static_cast<double>(event.pitch.octave()) + 1.0);
            break;
        }
        }
        if (value && *value >= 0.0 && *value <= 127.0)
            notes.push_back(static_cast<int64_t>(std::round(*value)));
    }
    if (notes.empty()) return std::nullopt;
    std::sort(notes.begin(), notes.end());
    return notes[notes.size() / 2];
}

} // namespace

Clef resolvedClef(const ScorePart& part) {
    if (part.clef() != Clef::auto_) return part.clef();
    return inferredClef(medianMidi(part));
}

namespace {

// Whether a length or position lies off every note value and its triplets: a denominator (in quarter notes)
// with a prime factor other than 2 and 3, as a recorded tick count has (239/960).
bool offNoteValues(const Fraction& value) {
    int64_t den = value.den();
    while (den % 2 == 0)
        den /= 2;
    while (den % 3 == 0)
        den /= 3;
    return den != 1;
}

// Whether most of the timed atoms outside tuplets begin or last off every note value and its triplets.
bool mostlyUnquantized(const Atoms& atoms) {
    size_t timed = 0, off = 0;
    for (const Atom& atom : atoms) {
        if (!(atom.soundingDuration > Fraction::zero) || atom.tupletRatio) continue;
        ++timed;
        if (offNoteValues(atom.onset) || offNoteValues(atom.soundingDuration)) ++off;
    }
    return timed > 0 && 2 * off > timed;
}

// Whether a position off every note value and its triplets is reached only by values shorter than a 64th
// note, plain or in the tuplet the writer would make of its own (t/480 quarter note takes 1024ths at 15:8),
// or by none (t/960 for an odd t): where a performance recorded unquantized begins its notes, and no written
// score does.
bool tickPosition(const Fraction& position) {
    if (!offNoteValues(position)) return false;
    const int64_t odd = position.den() >> std::countr_zero(uint64_t(position.den()));
    if (odd > maxRebuiltTupletActual) return true;
    const TupletRatio ratio = rebuiltRatio(odd);
    const std::optional<Fraction> written = scaled(position, ratio.actual, ratio.normal);
    return !written || written->den() > 16;
}

// Whether most of the notes outside tuplets begin at such positions, as the notes of a performance recorded
// unquantized do at ticks of their own. A written score begins them on its beats and their parts, tuplets
// included, whatever lengths ties or beats give them.
bool mostlyBeginAtTicks(const Atoms& atoms) {
    size_t notes = 0, off = 0;
    for (const Atom& atom : atoms) {
        if (!atom.isSounding() || atom.tupletRatio) continue;
        ++notes;
        if (tickPosition(atom.onset)) ++off;
    }
    return notes > 0 && 2 * off > notes;
}

bool sharesPitch(const Atom& a, const Atom& b) {
    for (const Pitch& pitch : a.kind.pitches)
        if (std::find(b.kind.pitches.begin(), b.kind.pitches.end(), pitch) != b.kind.pitches.end())
            return true;
    return false;
}

// A performance's notes are written from their exact onsets for the whole 1024ths nearest their lengths (a
// 1024th at least). A note played right up to the next one may so sound a little into it: each note is
// placed in the first layer of its own that is silent from its onset, and the voices are found from those
// layers. A note that goes on over a bar line is written up to it in the whole 1024ths that fit, then after
// it for what makes up its own nearest length, so that layer stays busy that much past its end. A note
// shorter than a 1024th, or beginning less than one before a bar line, has no 1024th to be written in: it,
// and a note that would be lengthened into it, keep their played lengths, and its measure is written with
// tuplets; a note that would sound into the next one of its pitch keeps its played length too. Only a part of
// plain notes, chords and rests on one staff is so written: one with ties, tuplets or anything else keeps its
// lengths and layers.
void performanceLengths(Atoms& atoms, const MeterMap& meter) {
    std::vector<size_t> notes;
    for (size_t i = 0; i < atoms.size(); ++i) {
        const Atom& atom = atoms[i];
        if (atom.kind.tag == AtomKind::Tag::rest) continue;
        const bool plain = (atom.kind.tag == AtomKind::Tag::note || atom.kind.tag == AtomKind::Tag::chord) &&
                           atom.soundingDuration > Fraction::zero && !atom.tupletRatio &&
                           !atom.isTiedContinuation && !atom.tieAuthoredStart && !atom.tieAuthoredStop &&
                           atom.staff == atoms.front().staff;
        if (!plain) return;
        notes.push_back(i);
    }
    std::stable_sort(notes.begin(), notes.end(),
                     [&](size_t a, size_t b) { return atoms[a].onset < atoms[b].onset; });
    const Fraction step(1, plainGrid);
    const auto wholeSteps = [](const Fraction& length) {
        return int64_t(static_cast<__int128>(length.num()) * plainGrid / length.den());
    };
    // The bar line after each note's onset.
    std::vector<Fraction> barLines;
    barLines.reserve(notes.size());
    const bool pickup = meter.anacrusis() > Fraction::zero;
    int64_t bar = pickup ? 0 : 1;
    Fraction barLine = pickup ? meter.anacrusis() : meter.barLength(1);
    std::vector<Fraction> tooShort;
    for (const size_t i : notes) {
        const Atom& atom = atoms[i];
        while (barLine <= atom.onset && bar <= maxExportedMeasures)
            barLine += meter.barLength(++bar);
        barLines.push_back(barLine);
        if (atom.soundingDuration < step || barLine - atom.onset < step) tooShort.push_back(atom.onset);
    }
    std::vector<Fraction> layerEnds;
    Atoms written;
    written.reserve(notes.size());
    for (size_t k = 0; k < notes.size(); ++k) {
        Atom atom = std::move(atoms[notes[k]]);
        const std::optional<int64_t> nearest = atom.soundingDuration.roundedTimes(plainGrid);
        if (!nearest)
            throw MusicXMLExportError(MusicXMLExportError::Kind::divisionsOverflow,
                                      "a length in 1024th notes does not fit 64 bits");
        const Fraction rounded(std::max<int64_t>(1, *nearest), plainGrid);
        Fraction end = atom.onset + rounded;
        if (barLines[k] < end) {
            const Fraction before = barLines[k] - atom.onset;
            end += before - Fraction(wholeSteps(before), plainGrid);
        }
        const auto next = std::upper_bound(tooShort.begin(), tooShort.end(), atom.onset);
        bool played = std::binary_search(tooShort.begin(), tooShort.end(), atom.onset) ||
                      (next != tooShort.end() && *next < end);
        // Nor does a note sound into the next one of its pitch, which notation programs would not strike.
        const Fraction playedEnd = atom.onset + atom.soundingDuration;
        for (size_t j = k + 1; !played && j < notes.size() && atoms[notes[j]].onset < end; ++j)
            played = !(atoms[notes[j]].onset < playedEnd) && sharesPitch(atom, atoms[notes[j]]);
        if (played) {
            end = playedEnd;
        } else {
            atom.soundingDuration = rounded;
            atom.rawDuration = NoteDuration::fraction(rounded);
        }
        size_t layer = 0;
        while (layer < layerEnds.size() && layerEnds[layer] > atom.onset)
            ++layer;
        if (layer == layerEnds.size()) layerEnds.emplace_back();
        layerEnds[layer] = end;
        atom.layer = int64_t(layer) + 1;
        atom.voiceMusicXML = int64_t(layer) + 1;
        written.push_back(std::move(atom));
    }
    atoms = std::move(written);
}

} // namespace

int64_t repeatStructureExtent(const RepeatStructure& repeats) {
    int64_t extent = 0;
    for (const int64_t measure : repeats.forwardRepeatMeasures)
        extent = std::max(extent, measure);
    for (const int64_t measure : repeats.backwardRepeatMeasures)
        extent = std::max(extent, measure);
    for (const Ending& ending : repeats.endings)
        extent = std::max({extent, ending.startMeasure(), ending.stopMeasure()});
    return extent;
}

PreparedPart preparedPart(const ScorePart& part, const PartExportInput& input) {
    PreparedPart prepared;
    MeasureContext& context = prepared.context;
    context.divisions = input.divisions;
    context.resolvedClef = resolvedClef(part);

    Atoms atoms;
    lowerElements(part.elements(), Fraction::one, 1, 1, context.staffClefs, atoms);
    resolveAuthoredTies(atoms);

    std::set<int64_t> staves;
    for (const Atom& atom : atoms) {
        staves.insert(atom.staff);
        for (const TupletBracket& bracket : atom.tupletBrackets)
            prepared.nestedTuplets = prepared.nestedTuplets || bracket.number >= 2;
    }
    prepared.unquantized = mostlyUnquantized(atoms);
    prepared.performance = mostlyBeginAtTicks(atoms);
    if (prepared.performance) performanceLengths(atoms, input.meterMap);
    prepared.voices = placedVoices(std::move(atoms));
    context.multiStaff = staves.size() >= 2;
    context.staffCount = context.multiStaff ? *staves.rbegin() : 1;
    context.keySignature = part.keySignature().value_or(input.scoreKeySignature);
    context.transpose = part.transpose();
    context.meter = input.meterMap;
    context.bpm = input.bpm;
    context.tempoChanges = input.tempoChanges;
    context.rehearsalMarks = input.rehearsalMarks;
    context.repeats = input.repeats;
    context.measureBarlines = input.measureBarlines;
    context.rehearsalMarksAsWords = input.rehearsalMarksAsStaffText;
    prepared.collapseRedundantDynamics = input.collapseRedundantDynamics;

    if (!part.meterMap()) {
        prepared.extent = repeatStructureExtent(input.repeats);
        if (!input.measureBarlines.empty())
            prepared.extent = std::max(prepared.extent, input.measureBarlines.rbegin()->first);
    }
    if (prepared.extent > maxExportedMeasures)
        tooManyMeasures("the repeats or barlines name measure " + std::to_string(prepared.extent));

    // Refuses a runaway length before the beam pass walks it measure by measure.
    int64_t measures = prepared.voices.empty() ? 1 : 0;
    for (const auto& [voice, voiceAtoms] : prepared.voices)
        measures = std::max(measures, voiceMeasureCount(voiceAtoms, context.meter));
    measures = std::max(measures, prepared.extent) + (context.meter.anacrusis() > Fraction::zero ? 1 : 0);
    prepared.measureVoices = measures * std::max<int64_t>(1, static_cast<int64_t>(prepared.voices.size()));
    return prepared;
}

void requireMeasureVoices(int64_t measureVoices) {
    if (measureVoices > maxExportedMeasureVoices)
        throw MusicXMLExportError(
            MusicXMLExportError::Kind::tooManyMeasures,
            "the score has too many measures for its voices: " + std::to_string(measureVoices) +
                " measures counted once per voice, where a document may hold " +
                std::to_string(maxExportedMeasureVoices));
}

namespace {

// The part's voices written by `writer`: one walk for a single voice, another for several.
std::string writtenPart(PartWriter& writer, std::map<int64_t, Atoms> voices, int64_t extent) {
    if (voices.size() < 2) {
        const Atoms single = voices.empty() ? Atoms{} : std::move(voices.begin()->second);
        return writer.singleVoice(single, extent);
    }
    return writer.multiVoice(std::move(voices), extent);
}

} // namespace

void surveyDivisions(PreparedPart& prepared, size_t budget) {
    // Measures of a performance that cannot be written plainly are written with tuplets, and measures
    // whose tuplets cannot all be grouped are written again with their lengths on the grid; each survey
    // finds the measures the next one writes so. A measure written with tuplets is never plain again, and a
    // gridded one always groups, so three surveys settle every measure.
    for (int survey = 0; survey < 3; ++survey) {
        PartWriter writer(prepared.context, prepared.nestedTuplets, prepared.collapseRedundantDynamics,
                          budget, true, prepared.griddedMeasures, prepared.unquantized, prepared.performance,
                          prepared.tupletMeasures);
        writtenPart(writer, prepared.voices, prepared.extent);
        prepared.statedDivisions = writer.statedDivisions();
        bool settled = true;
        for (const auto& measure : writer.unplainMeasures())
            settled = !prepared.tupletMeasures.insert(measure).second && settled;
        for (const auto& measure : writer.ungroupableMeasures())
            settled = !prepared.griddedMeasures.insert(measure).second && settled;
        if (settled) return;
    }
}

int64_t chosenDivisions(const PreparedPart& prepared, int64_t asked, int64_t& documentDivisions) {
    const auto together = [&](int64_t divisions) {
        return Fraction::lcmWithin(documentDivisions, divisions, maxStatedDivisions);
    };
    int64_t chosen = asked;
    if (prepared.statedDivisions && together(*prepared.statedDivisions)) {
        chosen = *prepared.statedDivisions;
    } else if (const std::optional<int64_t> grid =
                   Fraction::lcmWithin(asked, nearestGrid, maxStatedDivisions);
               grid && together(*grid)) {
        chosen = *grid;
    }
    if (const std::optional<int64_t> document = together(chosen)) documentDivisions = *document;
    return chosen;
}

std::string preparedPartXML(PreparedPart prepared, size_t budget) {
    for (auto& [voice, voiceAtoms] : prepared.voices) {
        applyLegatoSlurs(voiceAtoms);
        validateSpannerBalance(voiceAtoms);
        assignBeams(voiceAtoms, prepared.context.meter);
    }
    PartWriter writer(std::move(prepared.context), prepared.nestedTuplets, prepared.collapseRedundantDynamics,
                      budget, false, std::move(prepared.griddedMeasures), prepared.unquantized,
                      prepared.performance, std::move(prepared.tupletMeasures));
    return writtenPart(writer, std::move(prepared.voices), prepared.extent);
}

std::string partMeasuresXML(const ScorePart& part, const PartExportInput& input) {
    PreparedPart prepared = preparedPart(part, input);
    requireMeasureVoices(prepared.measureVoices);
    surveyDivisions(prepared, maxExportedBytes);
    int64_t documentDivisions = 1;
    prepared.context.divisions = chosenDivisions(prepared, input.divisions, documentDivisions);
    return preparedPartXML(std::move(prepared), maxExportedBytes);
}

} // namespace QuenmoorSynth::musicxmlexport
