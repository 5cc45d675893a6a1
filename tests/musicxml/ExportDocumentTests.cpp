/*
 * Checks whole exported documents: the skeleton without parts, page defaults, part names and
 * numbers, refused arguments, and the bound on the size of the text. Most tests build a small
 * score with the helpers and search the exported string for elements or for their order. The last
 * test takes the longer path, from MIDI bytes through the parser and the score conversion to the
 * export, and watches the memory of the process while the export runs.
 */
#include "QuenmoorSynth/control/MIDIFile.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLExportError.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "QuenmoorSynth/musicxml/MusicXMLWriterFragments.hpp"
#include "QuenmoorSynth/score/ScoreError.hpp"
#include "QuenmoorSynth/score/ScoreMIDIFile.hpp"
#include "tests/support/Sanitizers.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <limits>

using namespace QuenmoorSynth;

namespace {

// Fixes the tempo at 96, which differs from the unmarked 120, so the tempo is printed and can be
// counted in the output.
Score scoreWith(std::vector<ScorePart> parts, std::optional<PageLayout> layout = std::nullopt,
                std::map<int64_t, std::string> rehearsal = {}) {
    return Score(96, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 std::move(parts), std::move(rehearsal), {}, layout);
}

// Parts share the id "same" unless told otherwise, so the P1 and P2 expected below can come only
// from the position of a part in the score. The one whole note fills a single 4/4 measure.
ScorePart part(std::string name, std::string id = "same") {
    return ScorePart(std::move(name), 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     {Note(Pitch::midi(60), NoteDuration::whole)}, std::move(id));
}

// The search resumes one character after each hit, so overlapping occurrences would be counted
// too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(MusicXMLDocumentWriter, ScoreWithoutParts) {
    EXPECT_EQ(toMusicXMLString(scoreWith({})),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
              "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 4.0 Partwise//EN\" "
              "\"http://www.musicxml.org/dtds/partwise.dtd\">\n"
              "<score-partwise version=\"4.0\">\n"
              "  <part-list>\n"
              "  </part-list>\n"
              "</score-partwise>\n");
}

TEST(MusicXMLDocumentWriter, PageDefaultsScaleMarginsToTenths) {
    // 7 mm make 40 tenths: a 10 mm margin is 57.143 tenths, a 7 mm one 40.
    const PageLayout layout(PageLayout::PageSize::a4, PageLayout::Orientation::portrait,
                            PageLayout::Margins{10, 7, 10, 7}, PageLayout::Margins{10, 7, 10, 7}, {7, 40});
    // An A4 page is 297 mm by 210 mm. The height is 297 * 40 / 7 = 1697.143 tenths, rounded to
    // three decimals, and the width is 210 * 40 / 7 = 1200, written without a fraction.
    const std::string text = toMusicXMLString(scoreWith({}, layout));
    EXPECT_NE(text.find("<score-partwise version=\"4.0\">\n"
                        "  <defaults>\n"
                        "    <scaling>\n"
                        "      <millimeters>7</millimeters>\n"
                        "      <tenths>40</tenths>\n"
                        "    </scaling>\n"
                        "    <page-layout>\n"
                        "      <page-height>1697.143</page-height>\n"
                        "      <page-width>1200</page-width>\n"
                        "      <page-margins type=\"both\">\n"
                        "        <left-margin>57.143</left-margin>\n"
                        "        <right-margin>40</right-margin>\n"
                        "        <top-margin>57.143</top-margin>\n"
                        "        <bottom-margin>40</bottom-margin>\n"
                        "      </page-margins>\n"
                        "    </page-layout>\n"
                        "  </defaults>\n"
                        "  <part-list>\n"),
              std::string::npos)
        << text;

    // The two sets of margins differ in one number, 7 against 8, which is enough to replace the
    // single "both" block by an odd and an even one. Landscape swaps the sides, so the 210 mm side
    // becomes the height of 1200 tenths.
    const PageLayout differing(PageLayout::PageSize::a4, PageLayout::Orientation::landscape,
                               PageLayout::Margins{10, 7, 10, 7}, PageLayout::Margins{10, 7, 10, 8}, {7, 40});
    const std::string both = toMusicXMLString(scoreWith({}, differing));
    EXPECT_LT(both.find("<page-margins type=\"odd\">"), both.find("<page-margins type=\"even\">"));
    EXPECT_EQ(both.find("type=\"both\""), std::string::npos);
    EXPECT_NE(both.find("<page-height>1200</page-height>"), std::string::npos);
}

TEST(MusicXMLDocumentWriter, NonFiniteLayoutIsLeftOutRatherThanWrittenAsInfinity) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each layout breaks the scaling in another place: a staff of 0 mm as the divisor, an infinite
    // page side, margins that are not a number, and an infinite count of tenths. One bad value
    // drops the whole defaults block, and the export itself still succeeds.
    const PageLayout layouts[] = {
        PageLayout(PageLayout::PageSize::a4, PageLayout::Orientation::portrait, PageLayout::Margins::default_,
                   {0, 40}),
        PageLayout(PageLayout::PageSize::custom(inf, 100), PageLayout::Orientation::portrait),
        PageLayout(PageLayout::PageSize::a4, PageLayout::Orientation::portrait,
                   PageLayout::Margins::uniform(std::nan(""))),
        PageLayout(PageLayout::PageSize::a4, PageLayout::Orientation::portrait, PageLayout::Margins::default_,
                   {7, inf}),
    };
    for (const PageLayout& layout : layouts) {
        const std::string text = toMusicXMLString(scoreWith({part("Flute")}, layout));
        EXPECT_EQ(text.find("<defaults>"), std::string::npos);
        EXPECT_EQ(text.find("inf"), std::string::npos);
        EXPECT_EQ(text.find("nan"), std::string::npos);
    }
}

TEST(MusicXMLDocumentWriter, PartsAreNumberedAndNamedEscaped) {
    // The names hold the characters that XML needs escaped, a byte 0xFF that cannot occur in
    // UTF-8, and a control character that XML 1.0 forbids. The last two each become U+FFFD, which
    // is EF BF BD in UTF-8.
    const std::string text = toMusicXMLString(scoreWith(
        {part("Oboe & \"Cor\" <anglais>"), part("Fl\xFFte\x01")}, std::nullopt, {{2, "B"}, {1, "A"}}));
    EXPECT_NE(text.find("    <score-part id=\"P1\">\n      <part-name>Oboe &amp; &quot;Cor&quot; "
                        "&lt;anglais&gt;</part-name>"),
              std::string::npos);
    EXPECT_NE(text.find("<part-name>Fl\xEF\xBF\xBDte\xEF\xBF\xBD</part-name>"), std::string::npos);
    EXPECT_NE(text.find("  <part id=\"P2\">"), std::string::npos);
    // A rehearsal mark belongs to the score and is written once, in the first part, while the
    // tempo is repeated in both parts.
    EXPECT_EQ(count(text, "<rehearsal>A</rehearsal>"), 1u);
    EXPECT_LT(text.find("<rehearsal>A</rehearsal>"), text.find("<part id=\"P2\">"));
    EXPECT_EQ(count(text, "<per-minute>96</per-minute>"), 2u);
}

TEST(MusicXMLDocumentWriter, ArgumentsAndValuesThatCannotBeWrittenAreRefused) {
    const Score score = scoreWith({part("Flute")});
    // Divisions must be at least 1: zero and negative counts are refused by the string and by the
    // byte export, and 1 is still accepted.
    EXPECT_THROW(toMusicXMLString(score, 0), MusicXMLExportError);
    EXPECT_THROW(toMusicXMLData(score, -1), MusicXMLExportError);
    EXPECT_NE(toMusicXMLString(score, 1).find("<divisions>1</divisions>"), std::string::npos);
    // A whole note at 2^62 divisions per quarter does not fit 64 bits.
    EXPECT_THROW(toMusicXMLString(score, int64_t{1} << 62), MusicXMLExportError);
    // The largest 64-bit value fails in the same way as 2^62, because a whole note needs four
    // times the divisions.
    EXPECT_THROW(toMusicXMLString(score, std::numeric_limits<int64_t>::max()), MusicXMLExportError);
    // An infinite tempo cannot even make a score.
    EXPECT_THROW(Score(std::numeric_limits<double>::infinity(), TimeSignature(4, 4), std::nullopt,
                       KeySignature::cMajor, RepeatStructure::none, {}, {}),
                 ScoreError);
    EXPECT_THROW(TempoChange(2, std::numeric_limits<double>::infinity()), ScoreError);
}

// A valid MIDI file of 114 bytes: one track in 255/1024 time, ten notes of 9960 quarter notes each, one after
// another. Each bar of 255/256 quarter note holds three tied pieces of a note, so the ten notes fill almost
// a hundred thousand bars.
std::vector<uint8_t> longNotesInTinyBars() {
    std::vector<uint8_t> track{0x00, 0xFF, 0x58, 0x04, 0xFF, 0x0A, 0x18, 0x08};
    for (uint8_t i = 0; i < 10; ++i) {
        // 9960 ticks of one tick per quarter is 0xCD 0x68 as a variable-length quantity.
        const std::vector<uint8_t> note{0x00, 0x90, static_cast<uint8_t>(60 + i), 0x40,
                                        0xCD, 0x68, static_cast<uint8_t>(60 + i), 0x00};
        // The ten notes take 80 bytes. With 8 bytes before them and 4 after, the track holds 92
        // bytes, and 22 bytes of headers bring the file to 114.
        track.insert(track.end(), note.begin(), note.end());
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 1, 'M', 'T', 'r', 'k'};
    // The length stands before the track data, so the track has to be complete by now.
    MIDIFile::appendBigEndianUInt32(static_cast<uint32_t>(track.size()), bytes);
    bytes.insert(bytes.end(), track.begin(), track.end());
    return bytes;
}

// On Linux ru_maxrss is in kilobytes. It is a high-water mark that never falls during the life of
// the process, so the difference of two readings shows only growth beyond the earlier peak.
long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(MusicXMLDocumentWriter, ASmallFileOfLongNotesIsRefusedBeforeItsTextOutgrowsTheBound) {
    if (QuenmoorTest::underAddressSanitizer)
        GTEST_SKIP()
            << "AddressSanitizer keeps freed blocks in quarantine and maps shadow memory, so the peak "
               "resident size no longer measures what the export holds";
    const std::vector<uint8_t> bytes = longNotesInTinyBars();
    const Score score = toScore(MIDIFile::parse(bytes));
    ASSERT_EQ(score.parts().size(), 1u);
    // Read after parsing and conversion, so that the memory of the score itself is not charged to
    // the export.
    const long before = peakResidentKilobytes();
    // Both outcomes are accepted: a text within the bound, or a refusal whose kind is tooLarge. In
    // either case the peak may grow by less than three times the bound.
    try {
        const std::string text = toMusicXMLString(score);
        EXPECT_LE(text.size(), musicxmlexport::maxExportedBytes)
            << "from a MIDI file of " << bytes.size() << " bytes";
    } catch (const MusicXMLExportError& error) {
        EXPECT_EQ(error.kind(), MusicXMLExportError::Kind::tooLarge) << error.what();
    }
    // The text stays within the bound, and the memory with it: no copy of a document of hundreds of
    // megabytes is ever made.
    EXPECT_LT(peakResidentKilobytes() - before,
              3 * static_cast<long>(musicxmlexport::maxExportedBytes / 1024));
}

} // namespace
