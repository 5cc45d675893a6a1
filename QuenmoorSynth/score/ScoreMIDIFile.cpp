#include "QuenmoorSynth/score/ScoreMIDIFile.hpp"

#include "QuenmoorSynth/score/BeatPosition.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr uint32_t maxTick = MIDIFile::maxVariableLengthQuantity;

uint32_t tickOf(double beats, int64_t ticksPerQuarter) {
    const double ticks = std::round(beats * static_cast<double>(ticksPerQuarter));
    if (!(ticks > 0.0)) return 0;
    if (ticks >= maxTick) return maxTick;
    return static_cast<uint32_t>(ticks);
}

struct TickEntry {
    uint32_t tick;
    bool isNoteOn;
    uint8_t channel;
    uint8_t note;
    uint8_t velocity;
};

void appendChunk(const std::vector<uint8_t>& data, std::vector<uint8_t>& bytes) {
    QM_PRECONDITION(data.size() <= std::numeric_limits<uint32_t>::max(),
                    "MIDI track longer than 2^32 - 1 bytes");
    bytes.insert(bytes.end(), {'M', 'T', 'r', 'k'});
    MIDIFile::appendBigEndianUInt32(static_cast<uint32_t>(data.size()), bytes);
    bytes.insert(bytes.end(), data.begin(), data.end());
}

void appendQuantity(uint32_t value, std::vector<uint8_t>& bytes) {
    const auto vlq = MIDIFile::encodeVariableLengthQuantity(value);
    bytes.insert(bytes.end(), vlq.begin(), vlq.end());
}

std::vector<uint8_t> partTrack(const ScorePart& part, int64_t ticksPerQuarter) {
    std::vector<uint8_t> data{0x00, 0xFF, 0x03};
    QM_PRECONDITION(part.name().size() <= MIDIFile::maxVariableLengthQuantity,
                    "part name too long for a MIDI file");
    appendQuantity(static_cast<uint32_t>(part.name().size()), data);
    data.insert(data.end(), part.name().begin(), part.name().end());

    const std::vector<ScoreEvent> events = part.flatten();
    const std::vector<double> ends = midiNoteEnds(events);
    std::vector<TickEntry> entries;
    for (size_t k = 0; k < events.size(); ++k) {
        const ScoreEvent& event = events[k];
        const auto note = event.pitch.midiNote();
        if (!note) continue;
        const uint32_t on = tickOf(event.beat, ticksPerQuarter);
        uint32_t off = tickOf(ends[k], ticksPerQuarter);
        if (off <= on) off = on + 1;
        const auto channel = static_cast<uint8_t>(std::clamp<int64_t>(event.channel, 0, midiMaxChannel));
        const double scaled = std::round(event.velocity * 127.0);
        // A note-on of velocity 0 would be read as a note-off: the quietest note is 1.
        const auto velocity = static_cast<uint8_t>(scaled >= 1.0 ? std::min(scaled, 127.0) : 1.0);
        entries.push_back({on, true, channel, static_cast<uint8_t>(*note), velocity});
        entries.push_back({off, false, channel, static_cast<uint8_t>(*note), 0});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const TickEntry& a, const TickEntry& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        return !a.isNoteOn && b.isNoteOn;
    });
    uint32_t previous = 0;
    for (const auto& entry : entries) {
        appendQuantity(entry.tick - previous, data);
        previous = entry.tick;
        data.push_back(static_cast<uint8_t>((entry.isNoteOn ? 0x90 : 0x80) + entry.channel));
        data.push_back(entry.note & 0x7F);
        data.push_back(entry.velocity & 0x7F);
    }
    data.insert(data.end(), {0x00, 0xFF, 0x2F, 0x00});
    return data;
}

// A beat of the file as an exact position: a whole number of the file's ticks, or, for a file without ticks
// per quarter, a point of the beat grid.
Fraction filePosition(double beat, int64_t ticksPerQuarter) {
    if (ticksPerQuarter > 0) {
        const double ticks = std::round(beat * static_cast<double>(ticksPerQuarter));
        if (ticks >= 0.0 && ticks < 0x1p62) return Fraction(static_cast<int64_t>(ticks), ticksPerQuarter);
    }
    if (const auto grid = beatGridFraction(beat)) return *grid;
    throw ScoreError(ScoreError::Kind::midiFile,
                     "a note at beat " + std::to_string(beat) + " lies beyond what a score can hold");
}

// A file's time signature, its beats grouped in threes where it is compound (6/8, 9/8, 12/16 ...).
TimeSignature signatureOf(const MIDIFileEvent::TimeSignature& signature) {
    const int64_t numerator = std::max<int64_t>(signature.numerator, 1);
    const int64_t denominator = int64_t{1} << signature.denominatorPow2;
    std::vector<int64_t> grouping;
    if ((denominator == 8 || denominator == 16) && numerator >= 4 && numerator % 3 == 0)
        grouping.assign(static_cast<size_t>(numerator / 3), 3);
    else
        grouping.assign(static_cast<size_t>(numerator), 1);
    return TimeSignature(numerator, denominator, std::move(grouping));
}

// Whole bars of `signature` in `length`.
int64_t wholeBars(const Fraction& length, const TimeSignature& signature) {
    const Fraction bars = length * Fraction(signature.denominator(), 4 * signature.numerator());
    return bars.num() / bars.den();
}

// The file's meters by where they begin (4/4 until the first one). A meter that begins between the bar
// lines of the one before cuts that bar short: the bar keeps its own length and the new meter begins with
// the next bar, so that every bar line falls where the file's meters put it.
MeterMap fileMeterMap(const std::map<Fraction, TimeSignature>& meters) {
    std::vector<MeterMap::Segment> segments{{1, TimeSignature(4, 4)}};
    std::map<int64_t, Fraction> irregularBars;
    Fraction segmentStart;
    for (const auto& [position, signature] : meters) {
        MeterMap::Segment& current = segments.back();
        if (signature == current.timeSignature) continue;
        const int64_t bars = wholeBars(position - segmentStart, current.timeSignature);
        const Fraction barStart = segmentStart + Fraction(bars, 1) * current.timeSignature.measureQuarters();
        int64_t bar = current.startBar + bars;
        if (position > barStart) irregularBars.emplace(bar++, position - barStart);
        if (bar == current.startBar)
            current.timeSignature = signature;
        else
            segments.push_back({bar, signature});
        segmentStart = position;
    }
    return MeterMap(std::move(segments), Fraction::zero, std::move(irregularBars));
}

// The first bar whose line lies at or after `position`.
int64_t barLineAtOrAfter(const MeterMap& meter, const Fraction& position) {
    int64_t low = 1, high = 2;
    while (meter.barStartQuarters(high) < position)
        high *= 2;
    while (low < high) {
        const int64_t middle = low + (high - low) / 2;
        if (meter.barStartQuarters(middle) < position)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The notes of one track (sorted by beat, then note number) as the elements of a part, every note at its own
// onset and with its own length. Notes that start together with one length become a chord, with the dynamic
// of its lowest note; a chord that starts before the previous one in its voice has ended goes to the first
// voice free by then, or to a further voice. One voice is a plain line of notes, chords and rests; several
// are voice layers, each from the start of the part.
ScoreElements voicedElements(const std::vector<ScoreEvent>& notes, int64_t ticksPerQuarter) {
    struct Chord {
        Fraction start, end;
        std::vector<Pitch> pitches;
        double velocity;
    };
    std::vector<Chord> chords;
    std::map<Fraction, size_t> chordOfEnd; // the chords of the current onset by their end
    for (size_t k = 0; k < notes.size(); ++k) {
        if (k > 0 && notes[k].beat != notes[k - 1].beat) chordOfEnd.clear();
        const Fraction start = filePosition(notes[k].beat, ticksPerQuarter);
        // A note-off at its note-on's tick still strikes the note (a drum hit): it lasts one tick.
        const Fraction end = std::max(start + Fraction(1, ticksPerQuarter),
                                      filePosition(notes[k].beat + notes[k].duration, ticksPerQuarter));
        const auto [found, isNew] = chordOfEnd.try_emplace(end, chords.size());
        if (isNew)
            chords.push_back(Chord{start, end, {notes[k].pitch}, notes[k].velocity});
        else
            chords[found->second].pitches.push_back(notes[k].pitch);
    }

    struct Voice {
        Fraction end;
        ScoreElements elements;
    };
    std::vector<Voice> voices;
    // Chords come by start, so a voice whose end has been reached stays free until it is taken; the lowest
    // free voice is taken first.
    std::set<size_t> free;
    std::priority_queue<std::pair<Fraction, size_t>, std::vector<std::pair<Fraction, size_t>>, std::greater<>>
        busy;
    for (Chord& chord : chords) {
        while (!busy.empty() && busy.top().first <= chord.start) {
            free.insert(busy.top().second);
            busy.pop();
        }
        size_t index = voices.size();
        if (free.empty()) {
            voices.push_back(Voice{});
        } else {
            index = *free.begin();
            free.erase(free.begin());
        }
        Voice& voice = voices[index];
        if (chord.start > voice.end)
            voice.elements.push_back(ScoreElement::rest(NoteDuration::fraction(chord.start - voice.end)));
        const NoteDuration length = NoteDuration::fraction(chord.end - chord.start);
        const Dynamic dynamic = Dynamic::raw(chord.velocity);
        voice.elements.push_back(
            chord.pitches.size() == 1
                ? ScoreElement::note(chord.pitches.front(), length, dynamic, Articulation::normal, 0, false)
                : ScoreElement::chord(std::move(chord.pitches), length, dynamic, Articulation::normal, 0,
                                      false));
        voice.end = chord.end;
        busy.emplace(chord.end, index);
    }
    if (voices.size() == 1) return std::move(voices.front().elements);
    ScoreElements layers;
    for (size_t v = 0; v < voices.size(); ++v)
        layers.push_back(ScoreElement::voice(static_cast<int64_t>(v + 1), std::move(voices[v].elements)));
    return layers;
}

} // namespace

std::vector<uint8_t> toMIDIFileBytes(const Score& score, int64_t ticksPerQuarter) {
    if (ticksPerQuarter < 1 || ticksPerQuarter > 32767)
        throw ScoreError(ScoreError::Kind::midiFile,
                         "ticks per quarter must lie in 1...32767, got " + std::to_string(ticksPerQuarter));
    const int64_t denominator = score.timeSignature().denominator();
    if (denominator < 1 || !std::has_single_bit(static_cast<uint64_t>(denominator)))
        throw ScoreError(ScoreError::Kind::midiFile,
                         "a MIDI file states only time-signature denominators that are "
                         "powers of two, got " +
                             std::to_string(denominator));
    if (score.parts().size() > 65534)
        throw ScoreError(ScoreError::Kind::midiFile, "a MIDI file holds at most 65534 parts");

    std::vector<uint8_t> bytes{'M', 'T', 'h', 'd'};
    MIDIFile::appendBigEndianUInt32(6, bytes);
    MIDIFile::appendBigEndianUInt16(1, bytes);
    MIDIFile::appendBigEndianUInt16(static_cast<uint16_t>(score.parts().size() + 1), bytes);
    MIDIFile::appendBigEndianUInt16(static_cast<uint16_t>(ticksPerQuarter), bytes);

    // Slower than the 3-byte field can state: the slowest tempo it can, not its low 24 bits.
    const double microseconds = std::round(MIDIFileEvent::microsecondsPerMinute / score.bpm());
    const auto tempo =
        static_cast<uint32_t>(std::clamp(microseconds, 1.0, double(maxMicrosecondsPerQuarter)));
    std::vector<uint8_t> conductor;
    MIDIFile::appendTempoEvent(0, tempo, conductor);
    const int64_t numerator = std::clamp<int64_t>(score.timeSignature().numerator(), 1, 255);
    conductor.insert(conductor.end(),
                     {0x00, 0xFF, 0x58, 0x04, static_cast<uint8_t>(numerator),
                      static_cast<uint8_t>(std::countr_zero(static_cast<uint64_t>(denominator))), 24, 8, 0x00,
                      0xFF, 0x2F, 0x00});
    appendChunk(conductor, bytes);
    for (const auto& part : score.parts())
        appendChunk(partTrack(part, ticksPerQuarter), bytes);
    return bytes;
}

Score toScore(const MIDIFile& file, const std::string& partNamePrefix, bool skipChannelLessTracks) {
    // Every tempo and meter change of the file, the last of those at one tick (a file may set a default and
    // then its own at the same tick).
    std::map<Fraction, double> tempos;
    std::map<Fraction, TimeSignature> meters;
    for (const auto& event : file.allEvents()) {
        if (const auto value = event.bpm())
            tempos.insert_or_assign(filePosition(event.beat, file.ticksPerQuarter()), *value);
        if (const auto* signature = std::get_if<MIDIFileEvent::TimeSignature>(&event.kind);
            signature && signature->denominatorPow2 <= maxMIDIFileMeterDenominatorPower)
            meters.insert_or_assign(filePosition(event.beat, file.ticksPerQuarter()),
                                    signatureOf(*signature));
    }
    const MeterMap meter = fileMeterMap(meters);

    std::vector<ScorePart> parts;
    for (const auto& track : file.tracks()) {
        struct Pending {
            double beat;
            uint8_t velocity;
        };
        // Ordered by key so that notes still pending at the end come out in one stable order.
        std::map<std::pair<uint8_t, uint8_t>, std::vector<Pending>> pending;
        std::vector<ScoreEvent> notes;
        auto close = [&](std::pair<uint8_t, uint8_t> key, const Pending& on, double end) {
            notes.push_back(ScoreEvent{on.beat, std::max(end - on.beat, 0.0), Pitch::midi(key.second),
                                       on.velocity / 127.0, 0, Articulation::normal, key.first});
        };
        std::optional<int64_t> channel;
        for (const auto& event : track.events) {
            const auto message = event.midiMessage();
            if (!message) continue;
            using K = MIDIMessage::Kind;
            const K kind = message->kind();
            if (!channel && (kind == K::noteOn || kind == K::noteOff || kind == K::controlChange ||
                             kind == K::pitchBend || kind == K::programChange || kind == K::aftertouch ||
                             kind == K::polyAftertouch))
                channel = message->channel();
            if (kind != K::noteOn && kind != K::noteOff) continue;
            const auto bytes = message->bytes();
            const std::pair<uint8_t, uint8_t> key{message->channel(), bytes.data1};
            if (kind == K::noteOn && bytes.data2 > 0) {
                pending[key].push_back({event.beat, bytes.data2});
                continue;
            }
            auto found = pending.find(key);
            if (found == pending.end()) continue;
            close(key, found->second.back(), event.beat);
            found->second.pop_back();
            if (found->second.empty()) pending.erase(found);
        }
        const double trackEnd = track.lastBeat();
        for (const auto& [key, list] : pending)
            for (const auto& on : list)
                close(key, on, trackEnd);
        std::stable_sort(notes.begin(), notes.end(), [](const ScoreEvent& a, const ScoreEvent& b) {
            if (a.beat != b.beat) return a.beat < b.beat;
            return a.pitch.midiNumber() < b.pitch.midiNumber();
        });
        if (skipChannelLessTracks && notes.empty()) continue;

        ScoreElements elements = voicedElements(notes, file.ticksPerQuarter());
        const std::string name =
            track.name ? *track.name : partNamePrefix + " " + std::to_string(track.index);
        parts.emplace_back(name, channel.value_or(0), Clef::treble, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::move(elements), name);
    }
    // Each tempo holds from its own tick, a change between bar lines at its point of the bar; before the
    // file's first tempo, the tempo players take unmarked.
    double bpm = unmarkedBPM;
    std::vector<TempoChange> tempoChanges;
    double inForce = bpm;
    for (const auto& [position, value] : tempos) {
        if (value == inForce) continue;
        inForce = value;
        if (position.isZero()) {
            bpm = value;
            continue;
        }
        const int64_t next = barLineAtOrAfter(meter, position);
        const int64_t bar = meter.barStartQuarters(next) == position ? next : next - 1;
        tempoChanges.emplace_back(bar, value, position - meter.barStartQuarters(bar));
    }
    return Score(bpm, meter.initial(), meter, KeySignature::cMajor, RepeatStructure::none,
                 std::move(tempoChanges), std::move(parts));
}

} // namespace QuenmoorSynth
