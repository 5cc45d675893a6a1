// What belongs to the score rather than to one part or to the order a document is written in: tempos
// (whichever part writes them, from where they stand), bars (as long as the longest part makes them),
// levels (by time, whatever voice writes the mark), hairpins, repeat signs and endings as notation programs
// write them, and the line naming what the score has no place for.

#include "tests/musicxml/PlayedNotes.hpp"
#include "tests/musicxml/ScoreDump.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using namespace QuenmoorSynth;

const fs::path fixtureFolder = fs::path(QUENMOOR_SOURCE_DIR) / "tests/musicxml/fixtures";

Score fixture(const std::string& name) {
    return scoreFromMusicXMLFile((fixtureFolder / (name + ".musicxml")).string());
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/// The onsets of a part's notes, in order.
std::vector<double> onsets(const ScorePart& part) {
    std::vector<double> beats;
    for (const ScoreEvent& event : part.flatten())
        if (!event.isRest()) beats.push_back(event.beat);
    std::sort(beats.begin(), beats.end());
    return beats;
}

/// The wedges of an element list, outermost first, by kind and the number of notes and chords they hold.
void collectWedges(const ScoreElements& elements, std::vector<std::pair<WedgeKind, size_t>>& wedges) {
    for (const ScoreElement& element : elements) {
        switch (element.kind()) {
        case ScoreElement::Kind::wedge: {
            size_t notes = 0;
            for (const ScoreElement& inside : element.group().elements)
                notes +=
                    inside.kind() == ScoreElement::Kind::note || inside.kind() == ScoreElement::Kind::chord;
            wedges.emplace_back(element.group().wedge, notes);
            collectWedges(element.group().elements, wedges);
            break;
        }
        case ScoreElement::Kind::voice:
        case ScoreElement::Kind::staff:
            collectWedges(element.group().elements, wedges);
            break;
        default:
            break;
        }
    }
}

TEST(ReaderScoreWide, TempoIsTheDefaultUntilTheFirstMarkAndAnyPartWritesIt) {
    // No tempo until bar 3, written there by the second part only; then one on the third beat of bar 4.
    const Score score = fixture("late-tempos");
    EXPECT_DOUBLE_EQ(score.bpm(), unmarkedBPM);
    EXPECT_EQ(score.tempoChanges(),
              (std::vector<TempoChange>{TempoChange(3, 60), TempoChange(4, 90, Fraction(2, 1))}));
    // Written again, each stands where it stood: bar 3's at its start, bar 4's two quarters in.
    const std::string copy = toMusicXMLString(score);
    EXPECT_EQ(count(copy, "<sound tempo=\"60\"/>"), 2u);
    EXPECT_EQ(count(copy, "<backup>"), 2u);
    const Score again = QuenmoorTest::readBack(copy);
    EXPECT_DOUBLE_EQ(again.bpm(), unmarkedBPM);
    EXPECT_EQ(again.tempoChanges(), score.tempoChanges());
}

TEST(ReaderScoreWide, ABarIsAsLongAsTheLongestPartMakesIt) {
    // The first part writes three quarters in bar 2, the second four: bar 3 begins on beat 8 in both.
    const Score score = fixture("uneven-parts");
    EXPECT_EQ(score.meterMap().barLength(2), Fraction(4, 1));
    EXPECT_EQ(score.meterMap().barStartQuarters(3), Fraction(8, 1));
    const std::vector<double> everyQuarter{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<double> first = everyQuarter;
    first.erase(first.begin() + 7); // the first part's bar 2 ends a beat early and waits
    EXPECT_EQ(onsets(score.parts()[0]), first);
    EXPECT_EQ(onsets(score.parts()[1]), everyQuarter);
}

TEST(ReaderScoreWide, AHairpinEndingOnANoteTiedFromOneNoteOfAChordKeepsTheNextOne) {
    const Score score = fixture("hairpin-tied-chord");
    std::vector<std::pair<WedgeKind, size_t>> wedges;
    collectWedges(score.parts().front().elements(), wedges);
    // The crescendo holds C, D and the chord whose E the tie holds on; the diminuendo its four quarters.
    ASSERT_EQ(wedges.size(), 2u);
    EXPECT_EQ(wedges[0], std::make_pair(WedgeKind::crescendo, size_t(3)));
    EXPECT_EQ(wedges[1], std::make_pair(WedgeKind::diminuendo, size_t(4)));
    const std::string copy = toMusicXMLString(score);
    EXPECT_EQ(count(copy, "<wedge type=\"crescendo\""), 1u);
    EXPECT_EQ(count(copy, "<wedge type=\"diminuendo\""), 1u);
    EXPECT_EQ(count(copy, "<wedge type=\"stop\""), 2u);
}

TEST(ReaderScoreWide, AMarkSetsTheLevelFromWhereItStandsWhicheverVoiceWritesIt) {
    // The second voice writes p on beat 0 after a backup and f on the third beat of bar 2.
    const Score score = fixture("marks-after-backup");
    for (const ScoreEvent& event : score.parts().front().flatten()) {
        if (event.isRest()) continue;
        SCOPED_TRACE(::testing::Message() << "note at " << event.beat << " in voice " << event.voice);
        EXPECT_DOUBLE_EQ(event.velocity, event.beat < 6 ? Dynamic::pVelocity : Dynamic::fVelocity);
    }
    // Read back, our copy plays every note at the same level.
    const std::string copy = toMusicXMLString(score, defaultMusicXMLDivisions, true);
    for (const ScoreEvent& event : QuenmoorTest::readBack(copy).parts().front().flatten()) {
        if (!event.isRest()) {
            EXPECT_DOUBLE_EQ(event.velocity, event.beat < 6 ? Dynamic::pVelocity : Dynamic::fVelocity)
                << event.beat;
        }
    }
}

TEST(ReaderScoreWide, AMarksOwnPlaybackLevelIsKeptWithTheMark) {
    const Score score = fixture("mark-levels");
    std::vector<uint8_t> velocities;
    for (const ScoreEvent& event : score.parts().front().flatten())
        velocities.push_back(Dynamic::raw(event.velocity).midiVelocity());
    // 40, 110, 70 and 20 % of a forte's 90.
    EXPECT_EQ(velocities, (std::vector<uint8_t>{36, 36, 99, 99, 63, 63, 18, 18}));
    const std::string copy = toMusicXMLString(score);
    EXPECT_EQ(count(copy, "<p/>"), 1u);
    EXPECT_EQ(count(copy, "<f/>"), 1u);
    EXPECT_EQ(count(copy, "<mf/>"), 1u);
    EXPECT_EQ(count(copy, "<sound dynamics=\"40\"/>"), 1u);
    EXPECT_EQ(QuenmoorTest::dumpScore(QuenmoorTest::readBack(copy)), QuenmoorTest::dumpScore(score));
}

TEST(ReaderScoreWide, ForwardRepeatsOnRightBarlinesCountsAndOpenEndingsAreKept) {
    const Score score = fixture("repeat-shapes");
    const RepeatStructure& repeats = score.repeats();
    // A forward repeat on a bar's right barline opens the repeat at that bar, as mscore3 plays it.
    EXPECT_EQ(repeats.forwardRepeatMeasures, (std::set<int64_t>{1, 6}));
    EXPECT_EQ(repeats.backwardRepeatMeasures, (std::set<int64_t>{3, 4, 8, 9}));
    EXPECT_EQ(repeats.repeatTimes, (std::map<int64_t, int64_t>{{3, 3}}));
    EXPECT_EQ(repeats.endings, (std::vector<Ending>{Ending(1, 4, 4, false), Ending(2, 5, 5, true),
                                                    Ending(1, 9, 9, false), Ending(2, 10, 10, true)}));
    const std::string copy = toMusicXMLString(score);
    EXPECT_EQ(count(copy, "times=\"3\""), 1u);
    EXPECT_EQ(count(copy, "type=\"discontinue\""), 2u);
    EXPECT_EQ(QuenmoorTest::readBack(copy).repeats(), repeats);
}

TEST(ReaderScoreWide, WhatTheScoreHasNoPlaceForIsNamedWithItsCount) {
    ::testing::internal::CaptureStderr();
    const Score score = fixture("left-out");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "[Quenmoor] MusicXML reader: left out 2 text directions, 2 lyrics, 2 chord symbols and 1 "
                    "dynamic marks restating the level in force\n");
    EXPECT_EQ(QuenmoorTest::heardNotes(score).size(), 5u);
    // A document with none of them says nothing.
    ::testing::internal::CaptureStderr();
    fixture("uneven-parts");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
