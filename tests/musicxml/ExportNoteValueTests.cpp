// Lengths that are not one note value are written as notes a notation program reads at their length: tied
// notatable values, and notes of a tuplet (given as a tuplet, or only as a length such as 2/3) with the
// tuplet's time modification, also where the tuplet note crosses a bar line. The notation program mscore3
// plays our documents back as MIDI files, which mido reads.

#include "tests/musicxml/PlayedNotes.hpp"
#include "tests/musicxml/TimingScores.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

ScoreElement note(int64_t midi, Fraction length) {
    return ScoreElement::note(Pitch::midi(midi), NoteDuration::fraction(length), Dynamic::mf,
                              Articulation::normal, 0, false);
}

ScoreElement rest(Fraction length) {
    return ScoreElement::rest(NoteDuration::fraction(length));
}

Score scoreOf(ScoreElements elements) {
    return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 {ScorePart("Flute", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            std::move(elements))});
}

/// The `<note>` blocks of a document, in order, with or without attributes.
std::vector<std::string> noteBlocks(const std::string& xml) {
    std::vector<std::string> blocks;
    for (size_t at = xml.find("<note"); at != std::string::npos; at = xml.find("<note", at + 1))
        if (xml[at + 5] == '>' || xml[at + 5] == ' ')
            blocks.push_back(xml.substr(at, xml.find("</note>", at) - at));
    return blocks;
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

using QuenmoorTest::Heard;

std::vector<Heard> heard(const Score& score) {
    return QuenmoorTest::heardNotes(score);
}

/// mscore3's MIDI rendering of a document.
std::vector<Heard> playedByNotationProgram(const TemporaryFolder& folder, const std::string& name,
                                           const std::string& xml, std::string* saidOut = nullptr) {
    const auto path = folder / (name + ".musicxml");
    const auto midi = folder / (name + ".mid");
    std::ofstream(path, std::ios::binary) << xml;
    const std::string said = QuenmoorTest::NotationProgram(folder).convert(path, midi);
    EXPECT_FALSE(has(said, "not equal to specified duration")) << said;
    if (saidOut) *saidOut = said;
    return std::filesystem::exists(midi) ? QuenmoorTest::midiFileNotes(midi) : std::vector<Heard>{};
}

/// The notation program plays each note a little short of its written end; onsets are exact.
void expectSameNotes(const std::vector<Heard>& played, const std::vector<Heard>& expected) {
    ASSERT_EQ(played.size(), expected.size());
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_NEAR(played[i].beat, expected[i].beat, 1e-2) << i;
        EXPECT_NEAR(played[i].duration, expected[i].duration, 1e-2) << i;
        EXPECT_EQ(played[i].midi, expected[i].midi) << i;
    }
}

// Measure 1: a tie merged into 5/2, an eighth, three triplet eighths given only as lengths of 1/3.
// Measure 2: three triplet quarters of 2/3, a 5/3 (a triplet half and eighth) and a triplet eighth.
Score plainLengths() {
    return scoreOf({note(60, Fraction(5, 2)), note(62, Fraction(1, 2)), note(64, Fraction(1, 3)),
                    note(65, Fraction(1, 3)), note(67, Fraction(1, 3)), note(69, Fraction(2, 3)),
                    note(71, Fraction(2, 3)), note(72, Fraction(2, 3)), note(74, Fraction(5, 3)),
                    note(76, Fraction(1, 3))});
}

// A triplet of quarters from beat 3 of 4/4: its second note crosses the bar line. In `layered`, the same
// on a voice layer under a second voice, which takes the writer's other walk.
Score tupletOverTheBar(bool layered) {
    ScoreElements line{note(60, Fraction(3, 1)),
                       Tuplet(3, 2, NoteDuration::quarter,
                              [] {
                                  return ScoreElements{Note(Pitch::midi(62), NoteDuration::quarter),
                                                       Note(Pitch::midi(64), NoteDuration::quarter),
                                                       Note(Pitch::midi(65), NoteDuration::quarter)};
                              }),
                       note(67, Fraction(3, 1))};
    if (!layered) return scoreOf(std::move(line));
    return scoreOf({ScoreElement::voice(1, std::move(line)),
                    ScoreElement::voice(2, {note(48, Fraction(4, 1)), note(50, Fraction(4, 1))})});
}

TEST(ExportNoteValues, EveryWrittenNoteHasATypeAndTupletLengthsTheirTimeModification) {
    const std::string xml = toMusicXMLString(plainLengths());
    size_t modified = 0, tieStarts = 0;
    for (const std::string& block : noteBlocks(xml)) {
        if (has(block, "measure=\"yes\"")) continue;
        EXPECT_TRUE(has(block, "<type>")) << block;
        if (has(block, "<time-modification>")) {
            ++modified;
            EXPECT_TRUE(has(block, "<actual-notes>3</actual-notes>")) << block;
            EXPECT_TRUE(has(block, "<normal-notes>2</normal-notes>")) << block;
        }
        if (has(block, "<tie type=\"start\"/>")) ++tieStarts;
    }
    // Three triplet eighths, three triplet quarters, the triplet half and eighth of 5/3, the last eighth.
    EXPECT_EQ(modified, 9u);
    EXPECT_EQ(tieStarts, 2u);
    // The 5/2 is a half tied to an eighth.
    const std::vector<std::string> blocks = noteBlocks(xml);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_TRUE(has(blocks[0], "<type>half</type>") && has(blocks[0], "<duration>960</duration>"))
        << blocks[0];
    EXPECT_TRUE(has(blocks[1], "<type>eighth</type>") && has(blocks[1], "<tie type=\"stop\"/>")) << blocks[1];

    // Read back, the notes have their lengths again.
    const Score again =
        scoreFromMusicXML(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
    const std::vector<Heard> original = heard(plainLengths()), read = heard(again);
    ASSERT_EQ(read.size(), original.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_DOUBLE_EQ(read[i].beat, original[i].beat) << i;
        EXPECT_NEAR(read[i].duration, original[i].duration, 1e-9) << i;
    }
}

TEST(ExportNoteValues, ATupletNoteOverTheBarLineIsWrittenAsTupletPieces) {
    for (const bool layered : {false, true}) {
        SCOPED_TRACE(layered ? "two voices" : "one voice");
        const std::string xml = toMusicXMLString(tupletOverTheBar(layered));
        std::vector<std::string> pieces;
        for (const std::string& block : noteBlocks(xml))
            if (has(block, "<step>E</step>")) pieces.push_back(block);
        // Two triplet eighths of a third of a quarter each (160 of 480 divisions), tied over the bar line.
        ASSERT_EQ(pieces.size(), 2u) << xml;
        for (const std::string& piece : pieces) {
            EXPECT_TRUE(has(piece, "<type>eighth</type>")) << piece;
            EXPECT_TRUE(has(piece, "<duration>160</duration>")) << piece;
            EXPECT_TRUE(has(piece, "<actual-notes>3</actual-notes>")) << piece;
            EXPECT_TRUE(has(piece, "<normal-notes>2</normal-notes>")) << piece;
        }
        EXPECT_TRUE(has(pieces[0], "<tie type=\"start\"/>"));
        EXPECT_TRUE(has(pieces[1], "<tie type=\"stop\"/>"));
        // The tuplet's bracket opens on D4 and closes on F4, after the bar line.
        size_t starts = 0, stops = 0;
        for (const std::string& block : noteBlocks(xml)) {
            starts += has(block, "<tuplet type=\"start\"");
            stops += has(block, "<tuplet type=\"stop\"");
        }
        EXPECT_EQ(starts, 1u);
        EXPECT_EQ(stops, 1u);
    }
}

TEST(ExportNoteValues, NotationProgramPlaysEveryNoteAtItsLength) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    for (const auto& [name, score] : {std::pair<std::string, Score>{"lengths", plainLengths()},
                                      {"tuplet", tupletOverTheBar(false)},
                                      {"tuplet-layered", tupletOverTheBar(true)}}) {
        SCOPED_TRACE(name);
        expectSameNotes(playedByNotationProgram(folder, name, toMusicXMLString(score)), heard(score));
    }
}

// Lengths whose values lie below the 64th or have no plain value at all, each in a score of its own: the
// voice's notes are in `line`; a second voice, when given, takes the writer's other walk.
struct LengthCase {
    const char* name;
    ScoreElements line;
};

ScoreElement beatsNote(int64_t midi, double beats) {
    return ScoreElement::note(Pitch::midi(midi), NoteDuration::beats(beats), Dynamic::mf,
                              Articulation::normal, 0, false);
}

ScoreElement beatsRest(double beats) {
    return ScoreElement::rest(NoteDuration::beats(beats));
}

std::vector<LengthCase> lengthCases() {
    std::vector<LengthCase> cases;
    // 128th notes, a run of eight and one alone before a quarter.
    ScoreElements thirtySeconds;
    for (int64_t i = 0; i < 8; ++i)
        thirtySeconds.push_back(note(60 + i, Fraction(1, 32)));
    thirtySeconds.push_back(note(72, Fraction(1, 32)));
    thirtySeconds.push_back(note(74, Fraction(1, 1)));
    cases.push_back({"128th", std::move(thirtySeconds)});
    // Quarter notes one tick of 480 short, as sequencers write them and a MIDI file brings them in.
    ScoreElements short479;
    for (int64_t i = 0; i < 5; ++i) {
        short479.push_back(beatsNote(60 + i, 479.0 / 480.0));
        short479.push_back(beatsRest(1.0 / 480.0));
    }
    cases.push_back({"479/480", std::move(short479)});
    // Sixteenths one tick short, and notes of a 240th.
    ScoreElements short119;
    for (int64_t i = 0; i < 4; ++i) {
        short119.push_back(beatsNote(60 + i, 119.0 / 480.0));
        short119.push_back(beatsRest(1.0 / 480.0));
    }
    short119.push_back(note(67, Fraction(1, 240)));
    short119.push_back(note(69, Fraction(1, 240)));
    short119.push_back(note(71, Fraction(1, 1)));
    cases.push_back({"119/480 and 1/240", std::move(short119)});
    // A voice that ends two thirds of a quarter before the bar line, then a measure later a fifth.
    cases.push_back({"2/3 gap", {note(60, Fraction(3, 1)), note(62, Fraction(1, 3))}});
    cases.push_back({"1/5",
                     {note(60, Fraction(1, 5)), note(62, Fraction(1, 5)), note(64, Fraction(3, 5)),
                      note(65, Fraction(1, 5)), rest(Fraction(4, 5))}});
    // Seventeenths, at 17:16, with a rest of them.
    cases.push_back({"1/17",
                     {note(60, Fraction(1, 17)), note(62, Fraction(3, 17)), rest(Fraction(13, 17)),
                      note(64, Fraction(1, 1))}});
    // Seventeenths up to the bar line: the last of them ends where the measure does.
    cases.push_back({"1/17 to the bar line",
                     {note(60, Fraction(3, 1)), note(62, Fraction(1, 17)), note(64, Fraction(1, 17)),
                      note(65, Fraction(1, 17)), note(67, Fraction(14, 17)), note(69, Fraction(4, 1))}});
    return cases;
}

std::string tagText(const std::string& block, const std::string& tag) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const size_t at = block.find(open);
    if (at == std::string::npos) return {};
    const size_t from = at + open.size();
    return block.substr(from, block.find(close, from) - from);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

Fraction typeLength(const std::string& type) {
    const std::vector<std::pair<std::string, Fraction>> types{
        {"breve", Fraction(8, 1)},   {"whole", Fraction(4, 1)},   {"half", Fraction(2, 1)},
        {"quarter", Fraction(1, 1)}, {"eighth", Fraction(1, 2)},  {"16th", Fraction(1, 4)},
        {"32nd", Fraction(1, 8)},    {"64th", Fraction(1, 16)},   {"128th", Fraction(1, 32)},
        {"256th", Fraction(1, 64)},  {"512th", Fraction(1, 128)}, {"1024th", Fraction(1, 256)}};
    for (const auto& [word, length] : types)
        if (word == type) return length;
    ADD_FAILURE() << "unknown type " << type;
    return Fraction::zero;
}

/// The number an element holds in `text`; `fallback` when it holds none.
int64_t numberIn(const std::string& text, const std::string& tag, int64_t fallback) {
    const std::string found = tagText(text, tag);
    return found.empty() ? fallback : std::stoll(found);
}

/// Every note and rest of the document states its own length: its type, dots and time modification give
/// its duration in the part's divisions, every time-modified note of more than one stands inside a tuplet
/// bracket, and each voice fills each measure, whose length its meter gives (the voices of an implicit
/// first measure agree), as does every backup; every tie stop ends a tie started on its pitch in its voice.
/// Returns each part's divisions.
std::vector<int64_t> expectEveryLengthStated(const std::string& xml, bool typesStateDurations = true) {
    std::vector<int64_t> partDivisions;
    for (size_t p = xml.find("<part id="); p != std::string::npos; p = xml.find("<part id=", p + 1)) {
        const std::string part = xml.substr(p, xml.find("</part>", p) - p);
        const int64_t divisions = numberIn(part, "divisions", 0);
        partDivisions.push_back(divisions);
        std::map<std::string, int64_t> tied;
        for (const std::string& block : noteBlocks(part)) {
            if (has(block, "<rest")) continue;
            const std::string key = tagText(block, "voice") + " " + tagText(block, "step") +
                                    tagText(block, "alter") + tagText(block, "octave");
            if (has(block, "<tie type=\"stop\"/>")) {
                EXPECT_GT(tied[key], 0) << "a tie stop without its start:\n" << block;
                --tied[key];
            }
            if (has(block, "<tie type=\"start\"/>")) ++tied[key];
        }
        Fraction meter(4, 1);
        for (size_t at = part.find("<measure "); at != std::string::npos;
             at = part.find("<measure ", at + 1)) {
            const std::string measure = part.substr(at, part.find("</measure>", at) - at);
            if (has(measure, "<beats>"))
                meter = Fraction(4 * numberIn(measure, "beats", 4), numberIn(measure, "beat-type", 4));
            std::map<std::string, int64_t> filled;
            std::map<std::string, int64_t> open;
            struct Group {
                Fraction written, smallest;
                int64_t actual = 1;
            };
            std::map<std::string, Group> groups;
            for (const std::string& block : noteBlocks(measure)) {
                if (has(block, "<grace")) continue;
                const int64_t duration = std::stoll(tagText(block, "duration"));
                const std::string voice = tagText(block, "voice");
                if (!has(block, "<chord/>")) filled[voice] += duration;
                if (has(block, "measure=\"yes\"")) continue;
                const std::string type = tagText(block, "type");
                EXPECT_FALSE(type.empty()) << block;
                if (type.empty()) continue;
                Fraction length = typeLength(type);
                const size_t dots = count(block, "<dot/>");
                length = length * (dots == 2 ? Fraction(7, 4) : dots == 1 ? Fraction(3, 2) : Fraction::one);
                const bool modified = has(block, "<time-modification>");
                if (modified)
                    length = length * Fraction(std::stoll(tagText(block, "normal-notes")),
                                               std::stoll(tagText(block, "actual-notes")));
                if (typesStateDurations) {
                    EXPECT_EQ(length * Fraction(divisions, 1), Fraction(duration, 1))
                        << "divisions " << divisions << ":\n"
                        << block;
                }
                if (!has(block, "<chord/>")) {
                    open[voice] += static_cast<int64_t>(count(block, "<tuplet type=\"start\""));
                    if (modified && open[voice] == 0) {
                        // A tuplet of one note has no bracket: its time modification says what it is.
                        EXPECT_EQ(count(block, "<tuplet type=\"stop\""), 0u) << block;
                        continue;
                    }
                    // A group of one bracket is whole: its values add up to a whole number of its count of
                    // their shortest part, which notation programs count it in.
                    if (modified && open[voice] == 1) {
                        Group& group = groups[voice];
                        const Fraction written =
                            length * Fraction(std::stoll(tagText(block, "actual-notes")),
                                              std::stoll(tagText(block, "normal-notes")));
                        group.written += written;
                        const Fraction part = written * Fraction(1, (int64_t(2) << dots) - 1);
                        if (group.smallest.isZero() || part < group.smallest) group.smallest = part;
                        group.actual = std::stoll(tagText(block, "actual-notes"));
                    }
                    open[voice] -= static_cast<int64_t>(count(block, "<tuplet type=\"stop\""));
                    if (open[voice] == 0 && !groups[voice].written.isZero()) {
                        const Group group = groups[voice];
                        const Fraction parts =
                            group.written * Fraction(group.smallest.den(), group.smallest.num());
                        EXPECT_TRUE(parts.den() == 1 && parts.num() % group.actual == 0)
                            << "a group of " << parts.num() << "/" << parts.den() << " parts at "
                            << group.actual << ", ending on\n"
                            << block;
                        groups[voice] = Group{};
                    }
                }
            }
            // A forward is time its voice passes with nothing in it, as a performance's notes leave.
            for (size_t f = measure.find("<forward>"); f != std::string::npos;
                 f = measure.find("<forward>", f + 1)) {
                const std::string forward = measure.substr(f, measure.find("</forward>", f) - f);
                filled[tagText(forward, "voice")] += numberIn(forward, "duration", 0);
            }
            const bool pickup = has(measure, "implicit=\"yes\"");
            const Fraction expected = meter * Fraction(divisions, 1);
            for (const auto& [voice, total] : filled) {
                if (pickup)
                    EXPECT_EQ(total, filled.begin()->second) << "voice " << voice << " of\n" << measure;
                else
                    EXPECT_EQ(Fraction(total, 1), expected) << "voice " << voice << " of\n" << measure;
            }
            for (size_t b = measure.find("<backup>"); b != std::string::npos;
                 b = measure.find("<backup>", b + 1))
                EXPECT_EQ(numberIn(measure.substr(b), "duration", 0), filled.begin()->second) << measure;
            for (const auto& [voice, brackets] : open)
                EXPECT_EQ(brackets, 0) << "voice " << voice << " leaves a tuplet open in\n" << measure;
        }
    }
    return partDivisions;
}

// At a prime number of ticks a quarter no divisions within the bound state the part, which is written on the
// grid of 1/480 quarter note: a whole note `ticks` short is rounded up to the bar line, and `ticks` notes of
// one tick each follow it up to the bar line, then a quarter note.
Score primeTickNotes(int64_t ticks) {
    const int64_t prime = 32749;
    std::vector<QuenmoorTest::TickNote> notes{{0, 4 * prime - ticks, 60, 80}};
    for (int64_t t = ticks; t > 0; --t)
        notes.push_back({4 * prime - t, 1, uint8_t(62 + t), 90});
    notes.push_back({4 * prime, prime, 64, 100});
    return QuenmoorTest::scoreOfMidiNotes(prime, notes);
}

TEST(ExportNoteValues, EveryNoteAndRestStatesItsLengthByTypeDotsAndTimeModification) {
    // 3840 divisions, or a multiple of them, hold every length here exactly, down to a 1024th and a
    // fifteenth of one.
    for (const LengthCase& c : lengthCases()) {
        SCOPED_TRACE(c.name);
        for (const int64_t divisions : expectEveryLengthStated(toMusicXMLString(scoreOf(c.line), 3840)))
            EXPECT_EQ(divisions % 3840, 0);
        const Score layered =
            scoreOf({ScoreElement::voice(1, c.line),
                     ScoreElement::voice(2, {note(48, Fraction(4, 1)), note(50, Fraction(4, 1))})});
        for (const int64_t divisions : expectEveryLengthStated(toMusicXMLString(layered, 3840)))
            EXPECT_EQ(divisions % 3840, 0);
    }
}

// Every part is written with the least multiple of the asked divisions that states every length it holds,
// so that each note's duration is what its type, dots and time modification state and each voice of each
// measure adds up to the measure's divisions. Where no divisions within the bound state a part (tuplets of
// 7, 11, 13, 17 and 19 together), the positions are rounded and every measure still adds up.
TEST(ExportNoteValues, EveryMeasureAddsUpToItsMeasureDivisions) {
    using namespace QuenmoorTest;
    const auto parts = [](std::vector<ScoreElements> lines) {
        std::vector<ScorePart> made;
        for (size_t i = 0; i < lines.size(); ++i)
            made.emplace_back("Part " + std::to_string(i), 0, Clef::treble, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::move(lines[i]));
        return Score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                     std::move(made));
    };
    const auto joined = [](const std::vector<ScoreElements>& bars) {
        ScoreElements all;
        for (const ScoreElements& bar : bars)
            all.insert(all.end(), bar.begin(), bar.end());
        return all;
    };
    struct Case {
        std::string name;
        Score score;
        std::vector<int64_t> divisions;
        bool typesStateDurations = true;
        // How far a note may be read from where the score has it, in grid steps of 1/480 quarter note.
        int64_t steps = 1;
        // How far its length may be read from the score's, in quarter notes, where not as far as its onset:
        // a performance's notes begin exactly and last the whole 1024ths nearest their lengths, or fewer
        // where the next note begins sooner, a 1024th short at most on each side of a bar line.
        double length = 0;
    };
    const Score tickBeforeTheBarLine =
        scoreOfMidiNotes(960, {{0, 3839, 60, 80}, {3839, 2, 62, 90}, {3841, 959, 64, 100}});
    const std::vector<Case> cases{
        // Each written as the 16th nearest it, a tick into the next, from a voice of its own there: every
        // onset and end is a tick.
        {"sixteen 239-tick notes at 960 ticks a quarter",
         scoreOfMidiNotes(960, legato239()),
         {960},
         true,
         1,
         1.0 / 128},
        {"64 odd lengths at 960 ticks a quarter",
         scoreOfMidiNotes(960, legato64()),
         {3840},
         true,
         1,
         1.0 / 128},
        {"400 unquantized notes at 960 ticks a quarter",
         scoreOfMidiNotes(960, unquantized()),
         {3840},
         true,
         1,
         1.0 / 128},
        {"a septuplet", oneLine(tupletBar(7, true)), {3360}},
        {"sevenths", oneLine(tupletBar(7)), {3360}},
        {"ninths", oneLine(tupletBar(9)), {1440}},
        {"elevenths", oneLine(tupletBar(11)), {5280}},
        {"thirteenths", oneLine(tupletBar(13)), {6240}},
        {"seventeenths", oneLine(tupletBar(17)), {8160}},
        {"1024ths", oneLine(bar1024ths()), {3840}},
        // A note a tick before the bar line, where the note before it is written to end at the bar line:
        // it begins in the next measure.
        {"a note a tick before the bar line", tickBeforeTheBarLine, {480}},
        {"the same in a voice of two",
         oneLine(
             {ScoreElement::voice(1, tickBeforeTheBarLine.parts()[0].elements()),
              ScoreElement::voice(2, {loudNote(48, Fraction(4, 1), 50), loudNote(50, Fraction(4, 1), 50)})}),
         {480}},
        {"a part of sevenths and one of elevenths", parts({tupletBar(7), tupletBar(11)}), {3360, 5280}},
        {"a voice of sevenths and one of elevenths",
         oneLine({ScoreElement::voice(1, tupletBar(7)), ScoreElement::voice(2, tupletBar(11))}),
         {36960}},
        {"a tick before the bar line at a prime tick rate", primeTickNotes(1), {480}, false, 2},
        {"three ticks before the bar line at a prime tick rate", primeTickNotes(3), {480}, false, 4},
        {"the same in a voice of two",
         oneLine(
             {ScoreElement::voice(1, primeTickNotes(3).parts()[0].elements()),
              ScoreElement::voice(2, {loudNote(48, Fraction(4, 1), 50), loudNote(50, Fraction(4, 1), 50)})}),
         {480},
         false,
         4},
        {"beyond the bound",
         oneLine(joined({tupletBar(7), tupletBar(11), tupletBar(13), tupletBar(17), tupletBar(19)})),
         {480},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string xml = toMusicXMLString(c.score);
        EXPECT_EQ(expectEveryLengthStated(xml, c.typesStateDurations), c.divisions);
        // Our reader places every note where the score has it, on the grid of 1/480 quarter note where
        // no note value states a length (239/960).
        std::vector<Heard> read = heard(QuenmoorTest::readBack(xml));
        const std::vector<Heard> expected = heard(c.score);
        ASSERT_EQ(read.size(), expected.size());
        for (const Heard& e : expected) {
            const auto found = std::find_if(read.begin(), read.end(), [&](const Heard& r) {
                return r.midi == e.midi && std::abs(r.beat - e.beat) <= (c.steps - 0.5) / 480 + 1e-9 &&
                       std::abs(r.duration - e.duration) <=
                           (c.length > 0 ? c.length : c.steps / 480.0) + 1e-9;
            });
            EXPECT_NE(found, read.end()) << e;
            if (found != read.end()) read.erase(found);
        }
    }
}

TEST(ExportNoteValues, ANoteAndTheRestAfterItShareOneTupletGroupOfTheWritersOwn) {
    // 479/480 and 1/480 at 15:8: a quarter, a double-dotted 64th and a dotted 512th, then a 1024th rest, that
    // is fifteen 32nds in the time of eight. The bracket opens on the quarter and closes on the rest.
    const std::string xml = toMusicXMLString(
        scoreOf({beatsNote(60, 479.0 / 480.0), beatsRest(1.0 / 480.0), note(62, Fraction(3, 1))}));
    std::vector<std::string> grouped;
    for (const std::string& block : noteBlocks(xml))
        if (has(block, "<actual-notes>15</actual-notes>")) grouped.push_back(block);
    ASSERT_EQ(grouped.size(), 4u) << xml;
    EXPECT_TRUE(has(grouped[0], "<type>quarter</type>") && has(grouped[0], "<tuplet type=\"start\""));
    EXPECT_TRUE(has(grouped[3], "<rest/>") && has(grouped[3], "<type>1024th</type>") &&
                has(grouped[3], "<tuplet type=\"stop\""))
        << grouped[3];
    EXPECT_EQ(count(xml, "<tuplet type=\"start\""), 1u);
    EXPECT_EQ(count(xml, "<tuplet type=\"stop\""), 1u);
}

// A performance recorded unquantized is written as plain notes, each from its exact onset for the whole
// 1024ths nearest its length, with forwards between them, in place of chains of tied tuplet values of
// 1024ths, which took more than 2 000 bytes a note and had a performance of 40 000 notes refused for size.
// A measure where a note has no room for a 1024th before the next one is written as before, on the grid of
// 1/480 quarter note.
TEST(ExportNoteValues, APerformanceIsWrittenAsPlainNotesFromTheirExactOnsets) {
    using namespace QuenmoorTest;
    for (const int64_t ticks : {480, 960}) {
        SCOPED_TRACE(ticks);
        const Score score = scoreOfMidiNotes(ticks, performance(400, ticks));
        const std::string xml = toMusicXMLString(score);
        // About 900 bytes a note: its tied values and a forward.
        EXPECT_LT(xml.size(), 400u * 1000u);
        expectEveryLengthStated(xml);
        // Read back, every note begins where it was played (or within a step of that grid, where a note of a
        // tick is written a step long) and lasts as long within two 1024ths (one on each side of a bar line
        // it is tied over); most begin exactly.
        std::vector<Heard> read = heard(QuenmoorTest::readBack(xml));
        const std::vector<Heard> played = heard(score);
        ASSERT_EQ(read.size(), played.size());
        size_t exact = 0;
        for (size_t i = 0; i < played.size(); ++i) {
            EXPECT_EQ(read[i].midi, played[i].midi) << played[i];
            EXPECT_NEAR(read[i].beat, played[i].beat, 1.0 / 480 + 1e-9) << played[i];
            EXPECT_NEAR(read[i].duration, played[i].duration, 1.0 / 128 + 1e-9) << played[i];
            if (std::abs(read[i].beat - played[i].beat) < 1e-9) ++exact;
        }
        EXPECT_GT(exact, played.size() * 3 / 4);
    }
    const Score long_ = scoreOfMidiNotes(960, performance(40000, 960));
    std::string xml;
    EXPECT_NO_THROW(xml = toMusicXMLString(long_));
    EXPECT_LT(xml.size(), 40000u * 1000u);
}

// A performance played legato, each note up to the next, and with gaps: read back, every note begins exactly
// where it was played and lasts within half a 1024th of its played length. A note whose nearest 1024ths reach
// past the next note's onset sounds a little into it, from a voice of its own there; a note cut to the whole
// 1024ths that fit before the next one (25 of 25.87) was up to a 1024th short, and a measure where such cuts
// left a note no room was written on a coarser grid, moving onsets by a tick. xmllint validates a stretch
// of it, and the notation program plays that stretch as performed.
TEST(ExportNoteValues, APerformancePlayedLegatoKeepsEveryOnsetAndEveryLengthToHalfA1024th) {
    using namespace QuenmoorTest;
    const std::vector<TickNote> notes = legatoPerformance(3000, 960, 86);
    const Score score = scoreOfMidiNotes(960, notes);
    // A note played up to the next one of its pitch, or just short of it (which notation programs would not
    // strike if it sounded into it), or ending less than a 1024th before a bar line is written in the whole
    // 1024ths that fit: it may be short by less than a 1024th on each side of a bar line.
    std::set<std::pair<double, int64_t>> cut;
    for (const TickNote& n : notes) {
        const int64_t end = n.tick + n.length, toBar = 3840 - end % 3840;
        const bool repeated = std::any_of(notes.begin(), notes.end(), [&](const TickNote& m) {
            return m.tick >= end && m.tick < end + 8 && m.key == n.key;
        });
        if (repeated || (toBar < 4 && toBar != 3840)) cut.insert({n.tick / 960.0, n.key});
    }
    const std::string xml = toMusicXMLString(score);
    EXPECT_LT(xml.size(), 3000u * 1000u);
    expectEveryLengthStated(xml);
    const std::vector<Heard> read = heard(readBack(xml));
    const std::vector<Heard> played = heard(score);
    ASSERT_EQ(read.size(), played.size());
    size_t onsetsOff = 0, lengthsOff = 0;
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(read[i].midi, played[i].midi) << played[i];
        if (std::abs(read[i].beat - played[i].beat) > 1e-9 && onsetsOff++ < 5)
            ADD_FAILURE() << "onset of " << played[i] << " read as " << read[i];
        const bool short_ = cut.contains({played[i].beat, played[i].midi});
        const double off = played[i].duration - read[i].duration;
        if ((off < -1.0 / 512 - 1e-9 || off > (short_ ? 1.0 / 128 - 1e-9 : 1.0 / 512 + 1e-9)) &&
            lengthsOff++ < 5)
            ADD_FAILURE() << "length of " << played[i] << " read as " << read[i];
    }
    EXPECT_EQ(onsetsOff, 0u);
    EXPECT_EQ(lengthsOff, 0u);
    EXPECT_LT(cut.size(), played.size() / 50);

    const Score stretch = scoreOfMidiNotes(960, legatoPerformance(300, 960, 86));
    const std::string sample = toMusicXMLString(stretch);
    TemporaryFolder folder;
    if (haveProgram("xmllint")) {
        const std::filesystem::path schema =
            std::filesystem::path(QUENMOOR_SOURCE_DIR) / "tests/third_party/musicxml-3.0";
        setenv("XML_CATALOG_FILES", (schema / "catalog.xml").c_str(), 1);
        const auto path = folder / "performance.musicxml";
        std::ofstream(path, std::ios::binary) << sample;
        const auto result = runTool(
            {"xmllint", "--nonet", "--noout", "--schema", (schema / "musicxml.xsd").string(), path.string()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    if (!haveProgram("mscore3") || !haveMido()) GTEST_SKIP() << "mscore3 or mido is missing";
    std::string said;
    const std::vector<Heard> sounded = playedByNotationProgram(folder, "performance", sample, &said);
    const std::vector<Heard> performed = heard(stretch);
    ASSERT_EQ(sounded.size(), performed.size()) << said;
    for (size_t i = 0; i < sounded.size(); ++i) {
        EXPECT_EQ(sounded[i].midi, performed[i].midi) << performed[i];
        // It plays on a grid of 1/480 quarter note, each note a little short of its written end.
        EXPECT_NEAR(sounded[i].beat, performed[i].beat, 1.0 / 480 + 1e-9) << performed[i];
        EXPECT_NEAR(sounded[i].duration, performed[i].duration, 1e-2) << performed[i];
    }
}

TEST(ExportNoteValues, NotationProgramPlaysEveryShortOrOddLengthAtItsLength) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    int64_t index = 0;
    for (const LengthCase& c : lengthCases()) {
        SCOPED_TRACE(c.name);
        const Score score = scoreOf(c.line);
        std::string said;
        expectSameNotes(
            playedByNotationProgram(folder, "case" + std::to_string(index++), toMusicXMLString(score), &said),
            heard(score));
        // Every tuplet of the writer's own is a whole group (its values add up to a multiple of its count),
        // which the notation program reads without a word.
        EXPECT_FALSE(has(said, "tuplet")) << said;
    }
}

} // namespace

namespace {

// The notes a tick before the bar line sound in their measure, each a step of the grid long, the whole note
// before them giving them room, and the note after the bar line sounds on it.
TEST(ExportNoteValues, NotationProgramPlaysNotesATickBeforeTheBarLineInTheirMeasure) {
    if (!QuenmoorTest::haveProgram("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    if (!QuenmoorTest::haveMido()) GTEST_SKIP() << "mido (Debian python3-mido) is missing";
    TemporaryFolder folder;
    const Score score = primeTickNotes(3);
    std::string said;
    const std::vector<Heard> played =
        playedByNotationProgram(folder, "ticks", toMusicXMLString(score), &said);
    EXPECT_FALSE(has(said, "tuplet")) << said;
    const std::vector<Heard> expected = heard(score);
    ASSERT_EQ(played.size(), expected.size());
    for (size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(played[i].midi, expected[i].midi) << i;
        EXPECT_NEAR(played[i].beat, expected[i].beat, 3.5 / 480) << i;
        EXPECT_LT(played[i].beat, i + 1 < played.size() ? 4.0 : 4.0 + 1e-3) << i;
    }
    EXPECT_NEAR(played.back().beat, 4.0, 1e-3);
}

TEST(ExportNoteValues, EngraverConvertsEveryLengthSilently) {
    if (!QuenmoorTest::haveProgram("musicxml2ly")) GTEST_SKIP() << "musicxml2ly (Debian lilypond) is missing";
    TemporaryFolder folder;
    for (const auto& [name, score] : {std::pair<std::string, Score>{"lengths", plainLengths()},
                                      {"tuplet", tupletOverTheBar(false)},
                                      {"tuplet-layered", tupletOverTheBar(true)}}) {
        SCOPED_TRACE(name);
        const auto path = folder / (name + ".musicxml");
        std::ofstream(path, std::ios::binary) << toMusicXMLString(score);
        const auto convert = runTool(
            {"musicxml2ly", "--loglevel=WARN", "-o", (folder / (name + ".ly")).string(), path.string()},
            std::chrono::seconds(120));
        EXPECT_EQ(convert.exitCode, 0) << convert.output;
        EXPECT_EQ(convert.output, "");
    }
}

} // namespace
