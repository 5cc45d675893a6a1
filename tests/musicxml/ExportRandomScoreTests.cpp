// Random element trees (seeded, so a failure repeats) written and validated against the MusicXML schema:
// whatever mix of voices, staves, tuplets, unbalanced spanners, unspellable pitches and bar-crossing notes
// a score holds, the document must stay valid and every measure of every voice must add up.

#include "QuenmoorSynth/musicxml/MusicXMLWriter.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

using namespace QuenmoorSynth;

namespace {

// Grows random scores from one seeded engine, writes forty of them as MusicXML and has two outside
// programs judge the files. A score is built from the top down: meters and parts first, then
// voices on staves, whose contents come from a sequence that calls itself for tuplets, slurs and
// wedges until its depth runs out. The test writes all the files before it runs xmllint over them,
// then hands the same paths to a Python script that adds up durations, which a schema cannot
// check.
class RandomScores {
public:
    explicit RandomScores(uint64_t seed)
        : random_(seed) {}

    Score next() {
        const std::vector<TimeSignature> meters{TimeSignature(4, 4), TimeSignature(3, 4), TimeSignature(6, 8),
                                                TimeSignature(5, 8)};
        const std::vector<Fraction> pickups{Fraction::zero, Fraction(1, 2), Fraction(1, 1)};
        const TimeSignature meter = meters[pick(meters.size())];
        // The entry for measure 1 repeats the meter that is also given to the score itself.
        // Measure 3 draws from the same list, so it may or may not bring a change.
        const MeterMap map({{1, meter}, {3, meters[pick(meters.size())]}}, pickups[pick(pickups.size())]);
        std::vector<ScorePart> parts;
        const size_t partCount = 1 + pick(2);
        for (size_t p = 0; p < partCount; ++p) {
            ScoreElements elements;
            const int64_t voices = 1 + static_cast<int64_t>(pick(2));
            for (int64_t v = 1; v <= voices; ++v) {
                // The staff is drawn for each voice separately, so two voices may share one, and a
                // part may use staff 2 without staff 1.
                const int64_t staff = 1 + static_cast<int64_t>(pick(2));
                // Depth 3 allows three nested triplets, each scaling lengths by 2/3: at the test's
                // 6912 divisions a sixteenth is 1728, and 1728 x 8/27 = 512. A fourth level would
                // give 341.33, no longer a whole number, so a greater depth needs more divisions
                // too.
                elements.push_back(
                    ScoreElement::staff(staff, std::nullopt, {ScoreElement::voice(v, sequence(3))}));
            }
            parts.emplace_back("Part " + std::to_string(p + 1), 0, Clef::auto_, std::nullopt, std::nullopt,
                               std::nullopt, std::nullopt, std::move(elements));
        }
        // The repeats and endings are fixed while the length of the music is drawn, so very short
        // scores carry them as well.
        return Score(100, meter, map, KeySignature::cMajor,
                     RepeatStructure{{2}, {3}, {Ending(1, 3, 3), Ending(2, 4, 4)}, {}}, {}, std::move(parts));
    }

private:
    // Both bounds are inclusive, hence n - 1; n must be at least 1, because zero would wrap round
    // to the largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

    Pitch pitch() {
        switch (pick(4)) {
        case 0:
            // Gives -6 to 133, a little past both ends of the MIDI range of 0 to 127.
            return Pitch::midi(static_cast<int64_t>(pick(140)) - 6);
        case 1:
            return Pitch::freq(50.0 + static_cast<double>(pick(2000)));
        default:
            return Pitch::named(NoteName{allLetters[pick(7)], allAccidentals[pick(9)]},
                                static_cast<int64_t>(pick(7)) + 1);
        }
    }

    NoteDuration duration() {
        // The five-beat fraction is longer than a full measure of each meter drawn above (at most
        // four beats), so outside a tuplet it has to cross a bar line.
        const std::vector<NoteDuration> values{NoteDuration::quarter,
                                               NoteDuration::eighth,
                                               NoteDuration::sixteenth,
                                               NoteDuration::half,
                                               NoteDuration::whole,
                                               NoteDuration::dotted(NoteDuration::quarter),
                                               NoteDuration::fraction(Fraction(5, 1)),
                                               NoteDuration::beats(1.5)};
        return values[pick(values.size())];
    }

    ScoreElement sounding() {
        const std::vector<Dynamic> dynamics{Dynamic::p, Dynamic::mf, Dynamic::ff, Dynamic::niente};
        const Dynamic dynamic = dynamics[pick(dynamics.size())];
        const Articulation articulation = allArticulations[pick(allArticulations.size())];
        // One time in four a chord; its three pitches are drawn independently, so they come
        // unsorted and may repeat.
        if (pick(4) == 0)
            return ScoreElement::chord({pitch(), pitch(), pitch()}, duration(), dynamic, articulation, 0,
                                       pick(3) == 0);
        return ScoreElement::note(pitch(), duration(), dynamic, articulation, 0, pick(3) == 0);
    }

    ScoreElements sequence(int depth) {
        ScoreElements out;
        const size_t length = 2 + pick(6);
        for (size_t i = 0; i < length; ++i) {
            // At depth 0 only cases 0 to 4 can be drawn, which ends the recursion; 3 and 4 have no
            // label and fall to the default, a sounding note or chord.
            switch (depth > 0 ? pick(10) : pick(5)) {
            case 0:
                out.push_back(ScoreElement::rest(duration()));
                break;
            case 1:
                out.push_back(ScoreElement::grace(pitch(), pick(2) == 0));
                break;
            case 2:
                // No pedal stop is ever drawn, so a pedal started here is left open.
                out.push_back(pick(2) == 0 ? ScoreElement::clefChange(Clef::bass)
                                           : ScoreElement::pedal(PedalKind::start));
                break;
            case 5:
                // The contents are as random as any other sequence and need not add up to three
                // eighths.
                out.push_back(ScoreElement::tuplet(3, 2, NoteDuration::eighth, sequence(depth - 1)));
                break;
            case 6:
                out.push_back(ScoreElement::slur(sequence(depth - 1)));
                break;
            case 7:
                out.push_back(ScoreElement::wedge(pick(2) == 0 ? WedgeKind::crescendo : WedgeKind::diminuendo,
                                                  sequence(depth - 1)));
                break;
            case 8: {
                // Two independent draws: an end may come without its beginning, a beginning may
                // never be closed, and one note may carry the same spanner twice.
                const std::vector<Spanner> all{Spanner::beginSlur,
                                               Spanner::endSlur,
                                               Spanner::beginCrescendo,
                                               Spanner::endHairpin,
                                               Spanner::beginGlissando(Glissando{}),
                                               Spanner::endGlissando};
                out.push_back(
                    ScoreElement::spanned({all[pick(all.size())], all[pick(all.size())]}, sounding()));
                break;
            }
            case 9:
                out.push_back(ScoreElement::marked(
                    {NotationMark::fermata(FermataShape::square), NotationMark::downBow}, sounding()));
                break;
            default:
                out.push_back(sounding());
            }
        }
        return out;
    }

    // Every draw advances this engine, so adding, removing or reordering one changes all the
    // scores that follow.
    std::mt19937_64 random_;
};

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(MusicXMLRandomScores, EveryDocumentIsValidAndEveryVoiceFillsItsMeasures) {
    if (!have("xmllint")) GTEST_SKIP() << "xmllint (Debian libxml2-utils) is missing";
    const std::filesystem::path schema =
        std::filesystem::path(QUENMOOR_SOURCE_DIR) / "tests/third_party/musicxml-3.0";
    // With --nonet, xmllint may not fetch the schemas that the MusicXML schema imports by address;
    // the catalog maps them to local copies, so it must be set before the tool starts.
    setenv("XML_CATALOG_FILES", (schema / "catalog.xml").c_str(), 1);
    QuenmoorTest::TemporaryFolder folder;
    // One generator serves the whole loop: to get a later document again, the ones before it must
    // be drawn first.
    RandomScores scores(20261216);
    std::vector<std::string> arguments{"xmllint", "--nonet", "--noout", "--schema",
                                       (schema / "musicxml.xsd").string()};
    for (int i = 0; i < 40; ++i) {
        const std::filesystem::path path = folder / ("random-" + std::to_string(i) + ".musicxml");
        // 6912 = 2^8 x 27 divisions make every length here (up to three nested triplets, splits at bar lines)
        // a whole number of divisions, so nothing is lost to rounding.
        std::ofstream(path, std::ios::binary) << toMusicXMLString(scores.next(), 6912);
        // The temporary stream above is closed at the end of its statement, so the file is
        // complete before a tool opens it.
        arguments.push_back(path.string());
    }
    const auto result = QuenmoorTest::runTool(arguments, std::chrono::seconds(300));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("fails to validate"), std::string::npos) << result.output;

    // Each measure: every voice's notes (chord members and grace notes aside) and the backups between voices
    // return to the start of the measure with the same length.
    std::vector<std::string> python{
        "/usr/bin/python3", "-c",
        "import sys, xml.etree.ElementTree as ET\n"
        "bad = []\n"
        "for path in sys.argv[1:]:\n"
        "    for part in ET.parse(path).getroot().iter('part'):\n"
        "        for measure in part.iter('measure'):\n"
        "            position, lengths = 0, set()\n"
        "            for child in measure:\n"
        "                if child.tag == 'note' and child.find('chord') is None and child.find('grace') is "
        "None:\n"
        "                    position += int(child.find('duration').text)\n"
        "                elif child.tag == 'backup':\n"
        "                    lengths.add(position)\n"
        "                    position -= int(child.find('duration').text)\n"
        "                    if position != 0: bad.append((path, measure.get('number'), 'backup', "
        "position))\n"
        "            lengths.add(position)\n"
        "            if len(lengths) != 1: bad.append((path, measure.get('number'), sorted(lengths)))\n"
        "print(bad[:5])\n"
        "sys.exit(1 if bad else 0)\n"};
    // Skips the five leading xmllint arguments so that only paths follow; an option added there
    // must change this 5. For two voices in a full 4/4 measure the script counts to 27648, the
    // backup returns it to 0 and the second voice must reach 27648 again. It does not count
    // forward elements, so gaps have to be written as rests.
    python.insert(python.end(), arguments.begin() + 5, arguments.end());
    const auto check = QuenmoorTest::runTool(python);
    EXPECT_EQ(check.exitCode, 0) << check.output;
}

} // namespace
