/*
 * Turns short runs of notes, chords, rests, layers and tuplets into timed events and checks their
 * beats, lengths, voices, velocities and order. A helper wraps the elements in one throwaway part
 * and flattens it, so a case states little more than its music; the last test builds a whole score
 * to check the order between parts. Beats count quarter notes from zero. Times are compared with
 * exact equality, because rounding drift is one of the things under test.
 */
#include "QuenmoorSynth/score/Score.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace QuenmoorSynth;

namespace {

// The optional settings of the part are left empty, so no case depends on them.
std::vector<ScoreEvent> flat(ScoreElements elements, int64_t channel = 0) {
    return ScorePart("p", channel, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::move(elements))
        .flatten();
}

const Pitch c4 = Pitch::named(NoteName::c, 4);
const Pitch d4 = Pitch::named(NoteName::d, 4);
const Pitch e4 = Pitch::named(NoteName::e, 4);
const Pitch g4 = Pitch::named(NoteName::g, 4);

} // namespace

TEST(Flattening, TiesMergeAcrossNeighboursOnly) {
    const NoteOptions tied = NoteOptions().withTie();
    struct Case {
        const char* what;
        ScoreElements elements;
        std::vector<std::pair<double, double>> beatsAndDurations;
    };
    // A tied chord merges only when the next chord holds the same pitches, in whatever order they
    // are written: C E G tied to G E C gives three events of 2 beats. With C E following, nothing
    // merges, not even the shared pitches, so five events remain. Chains add up, 2 + 1 + 1 = 4,
    // and a tie with nothing after it leaves the note at its written length.
    const std::vector<Case> cases{
        {"tied C then C", {Note(c4, NoteDuration::quarter, tied), Note(c4)}, {{0, 2}}},
        {"tied C then D", {Note(c4, NoteDuration::quarter, tied), Note(d4)}, {{0, 1}, {1, 1}}},
        {"tied C, rest, C", {Note(c4, NoteDuration::quarter, tied), Rest(), Note(c4)}, {{0, 2}}},
        {"chain of three",
         {Note(c4, NoteDuration::half, tied), Note(c4, NoteDuration::quarter, tied), Note(c4)},
         {{0, 4}}},
        {"tie at the end", {Note(d4), Note(c4, NoteDuration::quarter, tied)}, {{0, 1}, {1, 1}}},
        {"tied chord, same set",
         {Chord({c4, e4, g4}, NoteDuration::quarter, tied), Chord({g4, e4, c4})},
         {{0, 2}, {0, 2}, {0, 2}}},
        {"tied chord, smaller set",
         {Chord({c4, e4, g4}, NoteDuration::quarter, tied), Chord({c4, e4})},
         {{0, 1}, {0, 1}, {0, 1}, {1, 1}, {1, 1}}},
        {"tied chord at the end", {Chord({c4, e4}, NoteDuration::quarter, tied)}, {{0, 1}, {0, 1}}},
        {"tied chord over three",
         {Chord({c4, e4}, NoteDuration::half, tied), Chord({c4, e4}, NoteDuration::quarter, tied),
          Chord({e4, c4})},
         {{0, 4}, {0, 4}}},
    };
    for (const auto& c : cases) {
        const auto events = flat(c.elements);
        // A wrong count ends the test here, since the loop below indexes the expected list by
        // event number.
        ASSERT_EQ(events.size(), c.beatsAndDurations.size()) << c.what;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].beat, c.beatsAndDurations[i].first) << c.what << " event " << i;
            EXPECT_EQ(events[i].duration, c.beatsAndDurations[i].second) << c.what << " event " << i;
        }
    }
}

// A layer begins at the start of the part wherever it stands (the MusicXML writer puts it there too), and the
// line goes on after it from where the layer stands.
TEST(Flattening, VoiceLayersBeginAtTheStartOfThePart) {
    // Events keep the order of writing, not of time: the layer's note comes fifth although it
    // sounds at beat 0. Its 2 beats do not push the line on, so D lands on beat 4 after the four
    // quarters.
    const auto events =
        flat({Note(c4), Note(c4), Note(c4), Note(c4),
              Voice(2, [] { return ScoreElements{Note(g4, NoteDuration::half)}; }), Note(d4)});
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4].beat, 0.0);
    EXPECT_EQ(events[4].voice, 2);
    EXPECT_EQ(events[5].beat, 4.0);
    EXPECT_EQ(events[5].voice, 0);
}

TEST(Flattening, TupletsAreExactAndBeatsFollowTheGrid) {
    // The rest yields no event but moves the line on by 1 beat. Three eighths in the time of two
    // last 1/2 × 2/3 = 1/3 beat each, so they start at 1, 4/3 and 5/3, and the next note lands on
    // 2 exactly.
    auto events =
        flat({Rest(),
              Tuplet(3, 2, std::nullopt,
                     [] {
                         return ScoreElements{Note(c4, NoteDuration::eighth), Note(d4, NoteDuration::eighth),
                                              Note(e4, NoteDuration::eighth)};
                     }),
              Note(g4)});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].beat, 1.0);
    EXPECT_EQ(events[1].beat, 4.0 / 3);
    EXPECT_EQ(events[2].beat, 5.0 / 3);
    EXPECT_EQ(events[0].duration, 1.0 / 3);
    EXPECT_EQ(events[3].beat, 2.0);

    // A third given as a double is held in steps of 1/1048576: 1048576 / 3 = 349525.33 becomes
    // 349525. The shortfall builds up, so three such notes end one step before beat 1, where a
    // tuplet would reach it.
    const auto third = NoteDuration::beats(1.0 / 3);
    events = flat({Note(c4, third), Note(d4, third), Note(e4, third), Note(g4)});
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1].beat, 349525.0 / 1048576);
    EXPECT_EQ(events[2].beat, 699050.0 / 1048576);
    EXPECT_EQ(events[3].beat, 1048575.0 / 1048576);
}

TEST(Flattening, VelocityAddsTheArticulationBonusUpToOne) {
    // The ceiling of 1 also holds for a raw dynamic of 1.7 with no articulation. The middle note
    // is compared with a tolerance because its 0.5 comes out of a floating-point addition.
    const auto events =
        flat({Note(c4, NoteDuration::quarter,
                   NoteOptions().withDynamic(Dynamic::ff).withArticulation(Articulation::marcato)),
              Note(c4, NoteDuration::quarter,
                   NoteOptions().withDynamic(Dynamic::p).withArticulation(Articulation::accent)),
              Note(c4, NoteDuration::quarter, NoteOptions().withDynamic(Dynamic::raw(1.7)))});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].velocity, 1.0);
    EXPECT_DOUBLE_EQ(events[1].velocity, 0.5);
    EXPECT_EQ(events[2].velocity, 1.0);
}

TEST(Flattening, ScoreEventsSortByBeatThenChannelAndLastBeatIsPerformed) {
    // The part on channel 1 is listed first, yet at beat 0 the event of channel 0 has to come
    // before it, so listing order cannot pass for sorting.
    const Score score(120, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                      {ScorePart("a", 1, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 {Note(c4), Note(d4)}),
                       ScorePart("b", 0, Clef::bass, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 {Note(e4, NoteDuration::half)})});
    const auto events = score.allEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].channel, 0);
    EXPECT_EQ(events[1].channel, 1);
    EXPECT_EQ(events[2].pitch, d4);
    EXPECT_EQ(score.totalBeats(), 2.0);

    // The end follows the performed length, not the written one: the note starts at 3 and staccato
    // halves its 2 beats, so the last beat is 3 + 1 = 4 rather than 5. A part without elements
    // ends at 0.
    const ScorePart staccatoEnd(
        "s", 0, Clef::treble, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        {Rest(NoteDuration::half.dotted()),
         Note(c4, NoteDuration::half, NoteOptions().withArticulation(Articulation::staccato))});
    EXPECT_EQ(staccatoEnd.lastBeat(), 4.0);
    EXPECT_EQ(ScorePart("e", 0).lastBeat(), 0.0);
}
