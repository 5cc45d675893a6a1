// The score the parts make: each part's entries as voice, staff and wedge elements with unprinted rests where
// a voice is not present, and the score with its repeats, tempos and meter map.

#include "QuenmoorSynth/musicxml/MusicXMLReaderParser.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace QuenmoorSynth::musicxmlimport {

// ---- Score assembly ---------------------------------------------------------------------------------------

Fraction elementLength(const ScoreElement& element) {
    const auto duration = element.duration();
    const auto exact = duration ? duration->asFraction() : std::nullopt;
    return exact.value_or(Fraction::zero);
}

namespace {

bool entryPrecedes(const PartEntry& a, const PartEntry& b) {
    if (a.beat != b.beat) return a.beat < b.beat;
    return elementLength(a.element).isZero() && !elementLength(b.element).isZero();
}

/// Entries of one voice that follow one another without overlapping, on one staff.
struct Layer {
    int64_t voice = 1;
    /// The staff of its first note, chord or rest; 0 until it has one.
    int64_t staff = 0;
    Fraction end;
    std::vector<PartEntry> entries;
};

/// A rest of `length` that is not printed: a notehead hidden on a rest hides the rest.
ScoreElement unprintedRest(const Fraction& length) {
    NoteDisplay display;
    display.notehead = Notehead::hidden;
    return ScoreElement::displayed(display, ScoreElement::rest(NoteDuration::fraction(length)));
}

/// A layer's elements with a rest in every gap from beat 0 on, each with its onset and the entry it was
/// made of (none for a gap's rest).
struct FilledLayer {
    ScoreElements elements;
    std::vector<Fraction> onsets;
    std::vector<const PartEntry*> entries;
};

/// Notes and chords keep their voice field unless `inVoiceElement` (then 0: the enclosing voice).
FilledLayer filledLayer(const std::vector<PartEntry>& entries, bool inVoiceElement) {
    FilledLayer filled;
    filled.elements.reserve(entries.size());
    const auto add = [&](ScoreElement element, const Fraction& onset, const PartEntry* entry) {
        filled.elements.push_back(std::move(element));
        filled.onsets.push_back(onset);
        filled.entries.push_back(entry);
    };
    Fraction cursor;
    for (const PartEntry& entry : entries) {
        // Where the voice has nothing, it is not present: the rest is not printed.
        if (entry.beat > cursor) add(unprintedRest(entry.beat - cursor), cursor, nullptr);
        const auto kind = entry.element.kind();
        if (inVoiceElement && (kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord)) {
            ScoreElement::Sounding s = entry.element.sounding();
            s.voice = 0;
            add(soundingElement(s.pitches, s.duration, s), entry.beat, &entry);
        } else if (entry.unprinted) {
            add(unprintedRest(elementLength(entry.element)), entry.beat, &entry);
        } else {
            add(entry.element, entry.beat, &entry);
        }
        // A clef change placed inside a longer note does not move the cursor back.
        cursor = std::max(cursor, entry.beat + elementLength(entry.element));
    }
    return filled;
}

/// Puts the elements from each hairpin start to the last that begins by its end into one wedge element.
ScoreElements groupWedges(FilledLayer filled) {
    ScoreElements& elements = filled.elements;
    const bool anyStart = std::any_of(filled.entries.begin(), filled.entries.end(),
                                      [](const PartEntry* e) { return e && e->wedgeStart; });
    if (!anyStart) return std::move(elements);
    ScoreElements grouped;
    for (size_t j = 0; j < elements.size();) {
        const PartEntry* entry = filled.entries[j];
        if (!entry || !entry->wedgeStart) {
            grouped.push_back(std::move(elements[j]));
            ++j;
            continue;
        }
        size_t end = j + 1;
        while (end < elements.size() && (!entry->wedgeEnd || filled.onsets[end] <= *entry->wedgeEnd))
            ++end;
        grouped.push_back(ScoreElement::wedge(
            *entry->wedgeStart, ScoreElements(std::make_move_iterator(elements.begin() + ptrdiff_t(j)),
                                              std::make_move_iterator(elements.begin() + ptrdiff_t(end)))));
        j = end;
    }
    return grouped;
}

/// Gives each hairpin start the onset of the entry its stop went to: the next stop of its voice, in the
/// order the document wrote them.
void pairWedges(std::vector<PartEntry>& entries) {
    std::map<int64_t, std::vector<size_t>> open;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].wedgeStart) open[entries[i].voice].push_back(i);
        if (!entries[i].wedgeStop) continue;
        const auto starts = open.find(entries[i].voice);
        if (starts == open.end()) continue;
        for (const size_t start : starts->second)
            entries[start].wedgeEnd = entries[i].beat;
        open.erase(starts);
    }
}

/// Splits one voice's entries, sorted by onset, into layers: each entry goes to the lowest layer that is
/// silent at its onset, and notes that overlap an earlier one (a note tied on while a chord around it is
/// struck again, notes a backup put on top of others) open a further layer.
std::vector<Layer> voiceLayers(int64_t voice, std::vector<PartEntry> own) {
    std::stable_sort(own.begin(), own.end(), entryPrecedes);
    std::vector<Layer> layers;
    std::set<size_t> silent;
    std::set<std::pair<Fraction, size_t>> sounding;
    for (PartEntry& entry : own) {
        while (!sounding.empty() && sounding.begin()->first <= entry.beat) {
            silent.insert(sounding.begin()->second);
            sounding.erase(sounding.begin());
        }
        size_t index = layers.size();
        if (!silent.empty()) {
            index = *silent.begin();
            silent.erase(silent.begin());
        } else {
            layers.push_back(Layer{voice, 0, Fraction::zero, {}});
        }
        Layer& layer = layers[index];
        const Fraction length = elementLength(entry.element);
        const auto kind = entry.element.kind();
        const bool written = kind == ScoreElement::Kind::note || kind == ScoreElement::Kind::chord ||
                             kind == ScoreElement::Kind::rest;
        if (layer.staff == 0 && written) layer.staff = entry.staff;
        layer.end = entry.beat + length;
        layer.entries.push_back(std::move(entry));
        if (length > Fraction::zero)
            sounding.emplace(layer.end, index);
        else
            silent.insert(index);
    }
    return layers;
}

} // namespace

ScoreElements MusicXMLParser::partElements(std::vector<PartEntry> entries,
                                           const std::map<int64_t, Clef>& staffClefs) {
    if (entries.empty()) return {};
    pairWedges(entries);
    // Clef changes belong to a staff rather than to a voice: each goes to a layer of its staff.
    std::map<int64_t, std::vector<PartEntry>> byVoice;
    std::vector<PartEntry> clefChanges;
    for (auto& entry : entries)
        (entry.element.kind() == ScoreElement::Kind::clefChange ? clefChanges : byVoice[entry.voice])
            .push_back(std::move(entry));
    entries.clear();
    entries.shrink_to_fit();

    // A voice's further layers keep its number: the notes a tie holds on under a chord struck again are the
    // chord's notes, and a writer puts them back into it. Clef changes of a staff without a voice take a
    // number no voice of the part uses: above the highest, or from 1 up where the highest is the largest
    // number there is (a document may name any voice).
    const int64_t highestVoice = byVoice.empty() ? 0 : byVoice.rbegin()->first;
    int64_t candidateVoice = highestVoice < std::numeric_limits<int64_t>::max() ? highestVoice + 1 : 1;
    const auto freshVoice = [&] {
        while (byVoice.count(candidateVoice) != 0)
            ++candidateVoice;
        const int64_t voice = candidateVoice;
        candidateVoice = voice == std::numeric_limits<int64_t>::max() ? 1 : voice + 1;
        return voice;
    };
    std::vector<Layer> layers;
    for (auto& [voice, own] : byVoice) {
        std::vector<Layer> split = voiceLayers(voice, std::move(own));
        for (size_t i = 0; i < split.size(); ++i) {
            if (split[i].staff == 0) split[i].staff = split[i].entries.front().staff;
            layers.push_back(std::move(split[i]));
        }
    }
    // The voice it was written in, when that voice is on the clef's staff; else that staff's first voice.
    std::map<std::pair<int64_t, int64_t>, size_t> layerByVoiceAndStaff;
    std::map<int64_t, size_t> firstLayerOfStaff;
    for (size_t i = 0; i < layers.size(); ++i) {
        layerByVoiceAndStaff.try_emplace({layers[i].voice, layers[i].staff}, i);
        firstLayerOfStaff.try_emplace(layers[i].staff, i);
    }
    for (auto& change : clefChanges) {
        size_t home = layers.size();
        if (const auto own = layerByVoiceAndStaff.find({change.voice, change.staff});
            own != layerByVoiceAndStaff.end())
            home = own->second;
        else if (const auto first = firstLayerOfStaff.find(change.staff); first != firstLayerOfStaff.end())
            home = first->second;
        if (home == layers.size()) {
            layers.push_back(Layer{freshVoice(), change.staff, Fraction::zero, {}});
            firstLayerOfStaff.emplace(change.staff, home);
        }
        layers[home].entries.push_back(std::move(change));
    }
    if (!clefChanges.empty())
        for (Layer& layer : layers)
            std::stable_sort(layer.entries.begin(), layer.entries.end(), entryPrecedes);

    std::set<int64_t> staves;
    for (const Layer& layer : layers)
        staves.insert(layer.staff);
    if (layers.size() == 1 && staves.size() == 1) {
        const Layer& only = layers.front();
        return groupWedges(filledLayer(only.entries, false));
    }
    const auto voiceElement = [](const Layer& layer) {
        return ScoreElement::voice(layer.voice, groupWedges(filledLayer(layer.entries, true)));
    };
    ScoreElements elements;
    if (staves.size() == 1) {
        for (const Layer& layer : layers)
            elements.push_back(voiceElement(layer));
        return elements;
    }
    // Several staves: each holds the voices whose first note is written on it.
    std::map<int64_t, ScoreElements> voicesByStaff;
    for (const Layer& layer : layers)
        voicesByStaff[layer.staff].push_back(voiceElement(layer));
    for (auto& [staff, voices] : voicesByStaff) {
        const auto clef = staffClefs.find(staff);
        elements.push_back(ScoreElement::staff(
            staff, clef != staffClefs.end() ? std::optional<Clef>(clef->second) : std::nullopt,
            std::move(voices)));
    }
    return elements;
}

Score MusicXMLParser::buildScore() {
    if (rootError) throw *rootError;

    auto [bpm, tempoChanges] = tempos();
    alignMeasures();
    std::vector<Ending> endings = parsedEndings;
    std::stable_sort(endings.begin(), endings.end(),
                     [](const Ending& a, const Ending& b) { return a.startMeasure() < b.startMeasure(); });
    RepeatStructure repeats = RepeatStructure::none;
    if (!parsedForwardRepeatMeasures.empty() || !parsedBackwardRepeatMeasures.empty() || !endings.empty())
        repeats = RepeatStructure{parsedForwardRepeatMeasures, parsedBackwardRepeatMeasures,
                                  std::move(endings), parsedRepeatTimes};

    Fraction anacrusis;
    if (const auto pickup = measureLengthsByNumber.find(0);
        firstMeasureIsImplicit && pickup != measureLengthsByNumber.end())
        anacrusis = pickup->second;

    const KeySignature scoreKey =
        !parts.empty() && parts.front().keySignature ? *parts.front().keySignature : keySignature;

    std::vector<ScorePart> scoreParts;
    scoreParts.reserve(parts.size());
    for (auto& part : parts) {
        std::optional<KeySignature> ownKey = part.keySignature;
        if (ownKey && *ownKey == scoreKey) ownKey.reset();
        scoreParts.emplace_back(part.name, 0, part.clef, ownKey, part.transpose, std::nullopt, std::nullopt,
                                partElements(std::move(part.entries), part.staffClefs), std::nullopt);
    }
    Score score(bpm, TimeSignature::fourFour, buildMeterMap(anacrusis), scoreKey, std::move(repeats),
                std::move(tempoChanges), std::move(scoreParts), rehearsalMarks);
    reportUnprintedMarks();
    return score;
}

} // namespace QuenmoorSynth::musicxmlimport
