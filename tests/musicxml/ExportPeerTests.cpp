// Our documents read back by programs that did not write them: xmllint against the MusicXML schema and DTD
// kept in tests/third_party, the notation program mscore3, and musicxml2ly with lilypond.

#include "QuenmoorSynth/control/MIDIFile.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "QuenmoorSynth/score/ScoreElement.hpp"
#include "QuenmoorSynth/score/ScoreMIDIFile.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>

using namespace QuenmoorSynth;
using QuenmoorTest::runTool;
using QuenmoorTest::TemporaryFolder;

namespace {

// Built from the source directory given at compile time, so the tests do not depend on the working
// directory.
const std::filesystem::path schemaFolder =
    std::filesystem::path(QUENMOOR_SOURCE_DIR) / "tests/third_party/musicxml-3.0";

// Asks the shell whether the program is on the path, with all output discarded. The name is pasted
// in unquoted, so pass a plain program name.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns the note as a ScoreElement, so it can stand in one list beside graces, slurs and
// tuplets.
ScoreElement note(const Pitch& pitch, NoteDuration duration, NoteOptions options = {}) {
    return Note(pitch, duration, std::move(options));
}

Pitch named(NoteName name, int64_t octave) {
    return Pitch::named(name, octave);
}

// A solo line touching most of the vocabulary, with a part name no XML writer may pass through raw.
Score soloDemo() {
    // The label holds characters that XML reserves, so the text of a glissando has to be escaped
    // just like a name.
    const Glissando slide{GlissandoKind::slide, GlissandoLineType::wavy, std::string("to <b> & back")};
    // A second kind and line style. One note below ends the slide and begins this glissando, so a
    // stop and a start with different kinds meet on it.
    const Glissando gliss{GlissandoKind::glissando, GlissandoLineType::dashed, std::nullopt};
    NoteDisplay cue;
    cue.size = NoteSize::cue;
    cue.notehead = Notehead::diamond;
    NoteDisplay hidden;
    hidden.hideStem = true;
    // The opening note lasts four quarters: one fills the pickup bar and three fill the first 3/4
    // bar, which forces a split and a tie. MIDI 200 lies far above the MIDI key range of 0 to 127,
    // and the octave it would give by plain division, 15, is beyond the 0 to 9 that MusicXML
    // allows.
    ScoreElements elements{
        note(named(NoteName::c, 5), NoteDuration::fraction(Fraction(4, 1)),
             NoteOptions().withDynamic(Dynamic::p).withArticulation(Articulation::accent)),
        Grace(Pitch::midi(200), true),
        Grace(named(NoteName::d, 5), true),
        Slur([] {
            return ScoreElements{Note(named(NoteName::e, 5), NoteDuration::eighth),
                                 Note(named(NoteName::fSharp, 5), NoteDuration::eighth),
                                 Note(named(NoteName::g, 5), NoteDuration::quarter,
                                      NoteOptions().withArticulation(Articulation::staccato))};
        }),
        Tuplet(3, 2, NoteDuration::eighth,
               [] {
                   // The rest in the middle takes up a place in the triplet without ending it.
                   return ScoreElements{Note(Pitch::midi(72), NoteDuration::eighth),
                                        Rest(NoteDuration::eighth),
                                        Note(Pitch::midi(76), NoteDuration::eighth)};
               }),
        Crescendo([] {
            // The half-note chord is tied to the same three pitches listed in reverse, so the tie
            // must be matched by pitch and not by position in the chord.
            return ScoreElements{
                Chord({Pitch::midi(60), Pitch::midi(64), Pitch::midi(67)}, NoteDuration::half,
                      NoteOptions().withTie().withMarks({NotationMark::fermata(FermataShape::angled)})),
                Chord({Pitch::midi(67), Pitch::midi(64), Pitch::midi(60)}, NoteDuration::quarter,
                      NoteOptions().withDynamic(Dynamic::f))};
        }),
        Rest(NoteDuration::quarter),
        note(named(NoteName::bFlat, 4), NoteDuration::quarter,
             NoteOptions()
                 .withSpanners({Spanner::beginGlissando(slide)})
                 .withMarks({NotationMark::upBow, NotationMark::tenuto})),
        note(named(NoteName::eQuarterFlat, 5), NoteDuration::quarter,
             NoteOptions()
                 .withSpanners({Spanner::endGlissando, Spanner::beginGlissando(gliss)})
                 .withDisplay(cue)),
        note(Pitch::midi(79), NoteDuration::half,
             NoteOptions().withSpanners({Spanner::endGlissando}).withDisplay(hidden)),
        Pedal(PedalKind::start),
        ClefChange(Clef::bass),
        note(named(NoteName::c, 3), NoteDuration::dotted(NoteDuration::quarter),
             NoteOptions().withMarks({NotationMark::fermata(FermataShape::normal), NotationMark::harmonic})),
        note(named(NoteName::d, 3), NoteDuration::eighth,
             NoteOptions().withArticulation(Articulation::legato)),
        note(named(NoteName::e, 3), NoteDuration::eighth,
             NoteOptions().withArticulation(Articulation::legato)),
        note(named(NoteName::f, 3), NoteDuration::beats(1.5)),
        Pedal(PedalKind::stop),
        Tuplet(3, 2, NoteDuration::quarter,
               [] {
                   // Three quarters in the time of two, where the middle one is itself a tuplet.
                   // Five sixteenths in the time of four last exactly one quarter, so the outer
                   // group still adds up.
                   return ScoreElements{
                       Note(Pitch::midi(48), NoteDuration::quarter),
                       Tuplet(5, 4, NoteDuration::sixteenth,
                              [] {
                                  ScoreElements five;
                                  for (int i = 0; i < 5; ++i)
                                      five.push_back(Note(Pitch::midi(50 + i), NoteDuration::sixteenth));
                                  return five;
                              }),
                       Note(Pitch::midi(55), NoteDuration::quarter)};
               }),
    };
    // Margins such as 12.5, like the tempos 112.5 and 60.25 below, have a fractional part, which
    // gives the decimal-comma test numbers that could change.
    const PageLayout layout(PageLayout::PageSize::letter, PageLayout::Orientation::portrait,
                            PageLayout::Margins{10, 7, 12.5, 7}, PageLayout::Margins{7, 10, 12.5, 7},
                            {7, 40});
    // The first ending, over bar 3, leads to the musicxml2ly notice that withoutRepeatMarkerNotice
    // removes.
    RepeatStructure repeats{{2}, {3}, {Ending(1, 3, 3), Ending(2, 4, 4)}, {}};
    // The part name mixes reserved characters with a control character that XML 1.0 forbids and
    // with bytes that never occur in UTF-8. Its literal is cut in two before the letter e because
    // a hexadecimal escape takes every hex digit that follows it, and e is one.
    return Score(
        112.5, TimeSignature(3, 4),
        MeterMap({{1, TimeSignature(3, 4)}, {4, TimeSignature(6, 8)}}, Fraction(1, 1)),
        KeySignature(-2, KeySignature::Mode::minor), repeats, {TempoChange(3, 90), TempoChange(5, 60.25)},
        {ScorePart("Ob\xC3\xB3"
                   "e &\xCC\x81 <\xCC\x81 \x01 \xFF\xFE "
                   "\"I\"",
                   0, Clef::auto_, std::nullopt, Transpose{-2, -1, 0}, std::nullopt, std::nullopt, elements)},
        {{2, "A"}, {4, "B & C"}}, {{6, BarlineStyle::final}, {1, BarlineStyle::dashed}}, layout);
}

// Two voices on two staves with a shared dynamic, a note split at the bar line in the lower voice.
Score pianoDemo() {
    // The upper voice fills two 4/4 bars, 1 + 1/2 + 1/2 + 2 + 4 = 8 quarters. The lower one adds
    // up to 6 + 2 + 1 = 9, so it reaches a third bar in which the upper voice has nothing
    // authored.
    const ScoreElements elements{
        Staff(1, Clef::treble,
              [] {
                  return ScoreElements{Voice(1, [] {
                      return ScoreElements{
                          Note(Pitch::midi(72), NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::f)),
                          Note(Pitch::midi(74), NoteDuration::eighth),
                          Note(Pitch::midi(76), NoteDuration::eighth),
                          Note(Pitch::midi(77), NoteDuration::half),
                          Note(Pitch::midi(79), NoteDuration::whole)};
                  })};
              }),
        Staff(2, Clef::bass,
              [] {
                  return ScoreElements{Voice(2, [] {
                      // Six quarters from the start of a 4/4 bar split into 4 + 2 at the bar line.
                      // The grace note takes no time, and its MIDI number is below 0, the other
                      // end of the range from the solo demo's.
                      return ScoreElements{Note(Pitch::midi(48), NoteDuration::fraction(Fraction(6, 1)),
                                                NoteOptions().withDynamic(Dynamic::f)),
                                           Grace(Pitch::midi(-5)),
                                           Note(Pitch::midi(43), NoteDuration::half),
                                           Pedal(PedalKind::start),
                                           Rest(NoteDuration::quarter),
                                           Pedal(PedalKind::stop)};
                  })};
              }),
    };
    // The second part has no elements at all, yet a MusicXML part must contain at least one
    // measure, so the writer has to supply bars for it.
    return Score(
        72, TimeSignature(4, 4), std::nullopt, KeySignature(3, KeySignature::Mode::major),
        RepeatStructure::none, {},
        {ScorePart("Piano", 0, Clef::auto_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, elements),
         ScorePart("Empty", 1, Clef::auto_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {})},
        {{1, "Intro"}});
}

// Dynamics given as numbers, which a sound's dynamics carries, and dynamic curves, whose directions sit at
// offsets inside one note.
Score rawDynamicsDemo() {
    // Curve points pair a place in the note, from 0 for its start to 1 for its end, with a
    // dynamic. The second note fades to niente and the third rises from it, reaching mf halfway
    // through, so directions are needed at both ends of a note and within it.
    return Score(
        60, TimeSignature(2, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
        {ScorePart(
            "Raw", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
            {Note(Pitch::midi(60), NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::raw(0.7))),
             Note(Pitch::midi(62), NoteDuration::quarter,
                  NoteOptions().withDynamicCurve({{0.0, Dynamic::raw(0.25)}, {1.0, Dynamic::niente}})),
             Note(Pitch::midi(64), NoteDuration::half,
                  NoteOptions().withDynamicCurve(
                      {{0.0, Dynamic::niente}, {0.5, Dynamic::mf}, {1.0, Dynamic::p}}))})});
}

// A MIDI file as a sequencer writes it, brought in: in 3/4, quarter notes one tick short at velocities that
// no dynamic mark names, then three notes struck together for a half note, which the import plays one after
// another.
Score midiImportDemo() {
    std::vector<uint8_t> track;
    // Appends one track event: the delta time since the previous event as a variable-length
    // quantity, then the message bytes unchanged.
    const auto event = [&](uint32_t delta, std::vector<uint8_t> message) {
        for (const uint8_t byte : MIDIFile::encodeVariableLengthQuantity(delta))
            track.push_back(byte);
        track.insert(track.end(), message.begin(), message.end());
    };
    // The time signature event stores its denominator as a power of two, so 3 and 2 mean 3/4.
    event(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8});
    // Zero for the first note and one tick after that. A length of 479 plus a gap of 1 makes 480
    // ticks, the quarter set in the header, so the notes start at 0, 480, 960 and so on.
    uint32_t gap = 0;
    for (uint8_t i = 0; i < 6; ++i) {
        // The velocities climb in steps of 13 from 37 to 102, and the keys from 60 to 65.
        event(gap, {0x90, static_cast<uint8_t>(60 + i), static_cast<uint8_t>(37 + 13 * i)});
        event(479, {0x80, static_cast<uint8_t>(60 + i), 0});
        gap = 1;
    }
    // Only the first key carries a delta; the others follow at 0, so all three sound together. The
    // sixth quarter ends at tick 2879, and the one tick more puts the chord at 2880, the start of
    // the third bar.
    for (const uint8_t key : {48, 52, 55})
        event(key == 48 ? 1 : 0, {0x90, key, 64});
    // The same pattern for the release: 960 ticks are two quarters, and the other two keys end at
    // the same tick.
    for (const uint8_t key : {48, 52, 55})
        event(key == 48 ? 960 : 0, {0x80, key, 0});
    event(0, {0xFF, 0x2F, 0x00});
    // A header of six bytes: format 0, one track, and 0x01E0, which is 480 ticks to the quarter.
    // The gap and note lengths above depend on this value.
    std::vector<uint8_t> bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
    // The track chunk states its length before its data, so the events are collected first and
    // joined on here.
    MIDIFile::appendBigEndianUInt32(static_cast<uint32_t>(track.size()), bytes);
    bytes.insert(bytes.end(), track.begin(), track.end());
    return toScore(MIDIFile::parse(bytes));
}

// musicxml2ly 2.24 reports a repeat marker it "did not process" for a first ending closed by a backward
// repeat, also in documents it converts into the right volta and alternatives (checked by hand on these
// demos); every other line of its output still fails the test.
std::string withoutRepeatMarkerNotice(const std::string& output) {
    // Returns the lines that still count as complaints. Blank lines are dropped as well, so an
    // empty result means the tool had nothing else to say.
    std::string kept;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() ||
            line.find("Encountered unprocessed marker <musicxml2ly_conversion.RepeatMarker") !=
                std::string::npos)
            continue;
        kept += line + "\n";
    }
    return kept;
}

struct Demo {
    // Also the base name of the files written for this demo, so it must be unique among the demos
    // and fit for a file name.
    const char* name;
    std::string text;
    /// musicxml2ly drops direction offsets, so a curve's dynamics and hairpins pile up on one note.
    bool forEngraver = true;
};

// Builds and exports every score anew on each call. The locale test relies on this: a stored
// result would make its two sets equal whatever the locale did.
std::vector<Demo> demos() {
    // The solo and the piano are each exported twice with different settings, so that the peers
    // also read the finer 960 divisions.
    return {{"solo", toMusicXMLString(soloDemo())},
            {"solo-words", toMusicXMLString(soloDemo(), 960, true, true)},
            {"piano", toMusicXMLString(pianoDemo(), defaultMusicXMLDivisions, true)},
            {"piano-plain", toMusicXMLString(pianoDemo(), 960)},
            {"raw-dynamics", toMusicXMLString(rawDynamicsDemo()), false},
            {"midi-import", toMusicXMLString(midiImportDemo())}};
}

std::filesystem::path write(const TemporaryFolder& folder, const Demo& demo) {
    const std::filesystem::path path = folder / (std::string(demo.name) + ".musicxml");
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before a tool opens it. Binary mode keeps the bytes as the writer made
    // them.
    std::ofstream(path, std::ios::binary) << demo.text;
    return path;
}

TEST(MusicXMLPeers, DemosValidateAgainstTheSchemaAndTheDTD) {
    // A missing tool skips the test rather than failing it, so the suite still runs on machines
    // without the peers.
    if (!have("xmllint")) GTEST_SKIP() << "xmllint (Debian libxml2-utils) is missing";
    TemporaryFolder folder;
    // The catalog maps the addresses named inside the schema to local copies, which xmllint needs
    // because --nonet bars it from fetching them. The variable is set for the whole process and
    // inherited by the tool.
    setenv("XML_CATALOG_FILES", (schemaFolder / "catalog.xml").c_str(), 1);
    for (const Demo& demo : demos()) {
        const std::filesystem::path path = write(folder, demo);
        const auto schema = runTool({"xmllint", "--nonet", "--noout", "--schema",
                                     (schemaFolder / "musicxml.xsd").string(), path.string()});
        EXPECT_EQ(schema.exitCode, 0) << demo.name << "\n" << schema.output;
        // Asks for the tool's own statement of success as well as its exit status.
        EXPECT_NE(schema.output.find("validates"), std::string::npos) << schema.output;
        // Checks against the DTD given here rather than the one the document names.
        const auto dtd = runTool({"xmllint", "--nonet", "--noout", "--dtdvalid",
                                  (schemaFolder / "partwise.dtd").string(), path.string()});
        EXPECT_EQ(dtd.exitCode, 0) << demo.name << "\n" << dtd.output;
        // xmllint still tries the document's own DTD address, which --nonet refuses with a warning.
        EXPECT_EQ(dtd.output.find("validity error"), std::string::npos) << demo.name << "\n" << dtd.output;
        EXPECT_EQ(dtd.output.find("parser error"), std::string::npos) << demo.name << "\n" << dtd.output;
    }
}

TEST(MusicXMLPeers, NotationProgramOpensEveryDemo) {
    if (!have("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "runtime");
    // Qt expects its runtime directory to be accessible to the owner alone and complains on
    // standard error otherwise, which would mix with the output examined below.
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    for (const Demo& demo : demos()) {
        const std::filesystem::path path = write(folder, demo);
        // This extension selects the uncompressed score format, which is plain XML and can be
        // searched as text.
        const std::filesystem::path out = folder / (std::string(demo.name) + ".mscx");
        // Its exit status is always 0; what it thinks of the file is on standard error.
        const auto result =
            runTool({"env", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
                     "mscore3", "-o", out.string(), path.string()},
                    std::chrono::seconds(120));
        // The exit status says nothing, so the messages are searched instead: this one for a
        // rejected document, the next for bars whose contents do not add up.
        EXPECT_EQ(result.output.find("not a valid MusicXML file"), std::string::npos) << demo.name << "\n"
                                                                                      << result.output;
        EXPECT_EQ(result.output.find("not equal to specified duration"), std::string::npos)
            << demo.name << "\n"
            << result.output;
        // Ends the test if nothing was written, since the checks below read this file.
        ASSERT_TRUE(std::filesystem::exists(out)) << demo.name << "\n" << result.output;
        const std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(out);
        const std::string mscx(bytes.begin(), bytes.end());
        EXPECT_NE(mscx.find("<Measure"), std::string::npos) << demo.name;
        // A tie is demanded only of demos whose own XML contains one. It shows that the reader
        // joined the notes and did not just accept the tag.
        if (demo.text.find("<tie type=\"start\"/>") != std::string::npos) {
            EXPECT_NE(mscx.find("<Tie"), std::string::npos) << demo.name;
        }
    }
}

TEST(MusicXMLPeers, EngraverConvertsAndTypesetsEveryDemoSilently) {
    // Both programs are needed, because the second typesets what the first converts.
    if (!have("musicxml2ly") || !have("lilypond"))
        GTEST_SKIP() << "musicxml2ly or lilypond (Debian lilypond) is missing";
    TemporaryFolder folder;
    for (const Demo& demo : demos()) {
        // Leaves out the demo with dynamic curves, whose directions would collapse onto one note
        // in the conversion.
        if (!demo.forEngraver) continue;
        const std::filesystem::path path = write(folder, demo);
        const std::filesystem::path ly = folder / (std::string(demo.name) + ".ly");
        // At this log level progress messages are off, so whatever is still printed is a warning
        // or worse. That is what lets the test demand silence.
        const auto convert = runTool({"musicxml2ly", "--loglevel=WARN", "-o", ly.string(), path.string()},
                                     std::chrono::seconds(120));
        EXPECT_EQ(convert.exitCode, 0) << demo.name << "\n" << convert.output;
        // Comparing with an empty string, rather than testing for emptiness, makes a failure print
        // the offending lines.
        EXPECT_EQ(withoutRepeatMarkerNotice(convert.output), "") << demo.name;
        // Typesets fully but writes no pages, as only the messages matter.
        const auto engrave = runTool({"lilypond", "--loglevel=WARN", "-dno-print-pages", "-o",
                                      (folder / demo.name).string(), ly.string()},
                                     std::chrono::seconds(180));
        EXPECT_EQ(engrave.exitCode, 0) << demo.name << "\n" << engrave.output;
        EXPECT_EQ(engrave.output, "") << demo.name;
    }
}

// Qt switches the process locale to the user's; a decimal-comma locale must not reach the numbers.
TEST(MusicXMLPeers, OutputIsTheSameUnderADecimalCommaLocale) {
    TemporaryFolder folder;
    // Must be made before the locale changes, as it is the reference for the comparison at the
    // end.
    const std::vector<Demo> inC = demos();
    // Returns null and changes nothing when the locale is not installed.
    const char* german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (german == nullptr) {
        // A fresh machine may have the definitions but no compiled locale: build one of our own.
        if (!have("localedef"))
            GTEST_SKIP() << "no de_DE.UTF-8 locale and no localedef (Debian locales) to make one";
        runTool({"localedef", "-i", "de_DE", "-f", "UTF-8", (folder / "de_DE.UTF-8").string()});
        // Points the C library at the folder that holds the new locale. It is read when a locale
        // is loaded, so it has to be set before the second attempt.
        setenv("LOCPATH", folder.path().c_str(), 1);
        german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    ASSERT_NE(german, nullptr) << "could not make the de_DE.UTF-8 locale";
    // The setlocale call above governs the C functions only. This one also changes the default for
    // C++ streams created from now on, so both ways of formatting a number are covered.
    const std::locale previous = std::locale::global(std::locale(german));
    char buffer[16];
    // Proves that the switch worked. Without it the texts would match simply because nothing had
    // changed.
    std::snprintf(buffer, sizeof buffer, "%.1f", 1.5);
    EXPECT_STREQ(buffer, "1,5") << "the locale did not take effect";
    const std::vector<Demo> inGerman = demos();
    // Goes back to the former C++ locale, the C locale and an unset path, so that the tests that
    // follow run as before.
    std::locale::global(previous);
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    // The loop indexes both lists by the size of the first, so a difference in length has to stop
    // the test here.
    ASSERT_EQ(inC.size(), inGerman.size());
    for (size_t i = 0; i < inC.size(); ++i)
        EXPECT_EQ(inC[i].text, inGerman[i].text) << inC[i].name;
}

} // namespace

namespace {

// Follows one four-quarter note in 3/4 through the notation program: three quarters fill the first
// bar as a dotted half and the fourth is tied into the second.
TEST(MusicXMLPeers, NotationProgramReadsTheTiedDottedHalfAndQuarter) {
    if (!have("mscore3")) GTEST_SKIP() << "mscore3 (Debian musescore3) is missing";
    TemporaryFolder folder;
    std::filesystem::create_directory(folder / "runtime");
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    const Score score(
        120, TimeSignature(3, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
        {ScorePart("Flute", 0, Clef::auto_, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   {Note(Pitch::midi(60), NoteDuration::fraction(Fraction(4, 1)))})});
    const std::filesystem::path path = write(folder, {"tied", toMusicXMLString(score)});
    const std::filesystem::path out = folder / "tied.mscx";
    runTool({"env", "QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (folder / "runtime").string(),
             "mscore3", "-o", out.string(), path.string()},
            std::chrono::seconds(120));
    const std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(out);
    const std::string mscx(bytes.begin(), bytes.end());
    const size_t half = mscx.find("<durationType>half</durationType>");
    ASSERT_NE(half, std::string::npos) << mscx;
    EXPECT_NE(mscx.find("<dots>1</dots>"), std::string::npos);
    // Starting one character past the first match finds the next measure, whose position divides
    // the text into first bar and later bars.
    const size_t second = mscx.find("<Measure", mscx.find("<Measure") + 1);
    // The half lies before the second measure opens. The next check looks at the first quarter in
    // the text, which must come after that point, so the first bar holds none.
    EXPECT_LT(half, second);
    EXPECT_GT(mscx.find("<durationType>quarter</durationType>"), second);
    EXPECT_NE(mscx.find("<Tie"), std::string::npos);
    // Counts every note on key 60. Exactly two means that the note was cut once, at the bar line,
    // and not into smaller pieces.
    size_t pitches = 0;
    for (size_t at = mscx.find("<pitch>60</pitch>"); at != std::string::npos;
         at = mscx.find("<pitch>60</pitch>", at + 1))
        ++pitches;
    EXPECT_EQ(pitches, 2u);
}

} // namespace

namespace {

// The same four-quarter note as above, read back from the LilyPond text that musicxml2ly writes.
// Only the converter is needed, as nothing is typeset.
TEST(MusicXMLPeers, EngraverReadsTheTiedDottedHalfAndQuarter) {
    if (!have("musicxml2ly")) GTEST_SKIP() << "musicxml2ly (Debian lilypond) is missing";
    TemporaryFolder folder;
    // The patterns below expect the note name without octave marks, so a change of pitch here may
    // call for a change there.
    const Score score(
        120, TimeSignature(3, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
        {ScorePart("Flute", 0, Clef::auto_, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   {Note(Pitch::named(NoteName::c, 5), NoteDuration::fraction(Fraction(4, 1)))})});
    const std::filesystem::path path = write(folder, {"tied", toMusicXMLString(score)});
    const std::filesystem::path ly = folder / "tied.ly";
    const auto convert = runTool({"musicxml2ly", "--loglevel=WARN", "-o", ly.string(), path.string()});
    // Stops on failure, because the file read next would not be a usable conversion.
    ASSERT_EQ(convert.exitCode, 0) << convert.output;
    const std::vector<unsigned char> bytes = QuenmoorTest::readFileBytes(ly);
    const std::string text(bytes.begin(), bytes.end());
    // A dotted half tied over the bar line to a quarter, then a half rest.
    const size_t dottedHalf = text.find("c2. ~");
    ASSERT_NE(dottedHalf, std::string::npos) << text;
    // Each search begins where the last one matched, so the order of the three is checked along
    // with their presence.
    const size_t quarter = text.find("c4", dottedHalf);
    EXPECT_NE(quarter, std::string::npos) << text;
    // The tied quarter leaves two of the second bar's three quarters, which the writer fills with
    // a half rest.
    EXPECT_NE(text.find("r2", quarter), std::string::npos) << text;
}

} // namespace
