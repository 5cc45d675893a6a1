/*
 * Checks how elements placed at beats become a gapless sequence: empty stretches turn into rests,
 * and collisions are either refused or cut short. Results are compared as whole element lists, so
 * order, rest lengths and shortened durations are checked together. Calls that must be refused go
 * through one helper, which hands the thrown error back for its kind and details to be compared.
 * The last case covers splitting entries into voices.
 */
#include "QuenmoorSynth/score/ScoreTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// A call that throws nothing records a non-fatal failure and yields a placeholder error, so the
// caller's own checks still run. Exceptions of other types pass through to the test framework.
ScoreTimelineError timelineError(const std::function<void()>& call) {
    try {
        call();
    } catch (const ScoreTimelineError& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was refused";
    return ScoreTimelineError::invalidVoice(-99);
}

ScoreElement note(int64_t midi, NoteDuration duration = NoteDuration::quarter) {
    return NoteMIDI(midi, duration);
}

} // namespace

TEST(ScoreTimeline, GapsBecomeRestsAndZeroLengthElementsShareTheirPosition) {
    EXPECT_TRUE(ScoreTimeline::fill(std::vector<ScoreTimeline::BeatEntry>{}).empty());
    EXPECT_EQ(ScoreTimeline::fill({{2.0, note(60)}}), (ScoreElements{Rest(NoteDuration::half), note(60)}));
    // Entries may come unsorted. The two at beat 4 keep their given order, and the note at 0 ends
    // at beat 1, which leaves a rest of 3 beats.
    const auto withClef =
        ScoreTimeline::fill({{4.0, ClefChange(Clef::bass)}, {4.0, note(48)}, {0.0, note(60)}});
    EXPECT_EQ(withClef, (ScoreElements{note(60), Rest(NoteDuration::fraction(Fraction(3, 1))),
                                       ClefChange(Clef::bass), note(48)}));
    // The double 1/3 lands on the grid; the exact position does not.
    const auto onGrid = ScoreTimeline::fill({{1.0 / 3, note(60)}});
    // A third of 1048576 is 349525.33, so the nearest grid step is 349525.
    EXPECT_EQ(onGrid.front().length(), Fraction(349525, 1048576));
    const auto exact = ScoreTimeline::fill({{BeatPosition::quarters(Fraction(1, 3)), note(60)}},
                                           MeterMap(TimeSignature(4, 4)));
    EXPECT_EQ(exact.front().length(), Fraction(1, 3));
}

TEST(ScoreTimeline, OverlapsTrapOrTruncate) {
    const std::vector<ScoreTimeline::BeatEntry> overlapping{{0.0, note(60, NoteDuration::half)},
                                                            {1.0, note(62)}};
    const auto trapped = timelineError([&] { ScoreTimeline::fill(overlapping); });
    EXPECT_EQ(trapped.kind(), ScoreTimelineError::Kind::overlap);
    EXPECT_EQ(trapped.atBeat(), 1.0);
    EXPECT_EQ(trapped.previousEndsAtBeat(), 2.0);
    EXPECT_EQ(trapped.elementDescription(), "note");
    EXPECT_EQ(ScoreTimeline::fill(overlapping, ScoreTimelineOverlap::truncatePrevious),
              (ScoreElements{NoteMIDI(60, NoteDuration::fraction(Fraction(1, 1))), note(62)}));

    // Cutting the first note back to the second one's start would leave it no length, so equal
    // starts are refused even when truncating.
    EXPECT_EQ(
        timelineError([] {
            ScoreTimeline::fill({{0.0, note(60)}, {0.0, note(62)}}, ScoreTimelineOverlap::truncatePrevious);
        }).kind(),
        ScoreTimelineError::Kind::overlap);
    // Three quarters in the time of two last 2 beats, so the rest at beat 1 falls inside the
    // tuplet, which is not cut. The error describes the later element.
    const auto tuplet = Tuplet(3, 2, std::nullopt, [] {
        return ScoreElements{note(60), note(62), note(64)};
    });
    EXPECT_EQ(timelineError([&] {
                  ScoreTimeline::fill({{0.0, tuplet}, {1.0, Rest()}}, ScoreTimelineOverlap::truncatePrevious);
              }).elementDescription(),
              "rest");
}

TEST(ScoreTimeline, BadPositionsAndVoicesAreRefused) {
    const auto negative = timelineError([] { ScoreTimeline::fill({{-0.5, note(60)}}); });
    EXPECT_EQ(negative.kind(), ScoreTimelineError::Kind::negativeBeat);
    EXPECT_EQ(negative.beat(), -0.5);
    // NaN compares false with every number, so a plain "less than zero" test would let it through.
    EXPECT_EQ(timelineError([] {
                  ScoreTimeline::fill({{std::nan(""), note(60)}});
              }).kind(),
              ScoreTimelineError::Kind::negativeBeat);
    const auto voice = timelineError([] {
        ScoreTimeline::fillVoices({{0.0, 1, note(60)}, {0.0, 0, note(62)}});
    });
    EXPECT_EQ(voice.kind(), ScoreTimelineError::Kind::invalidVoice);
    EXPECT_EQ(voice.voice(), 0);
}

TEST(ScoreTimeline, VoicesByNumberAndAutomatically) {
    // Voices come out by number, not entry order, and the unused number 2 gets no empty voice.
    const auto voices = ScoreTimeline::fillVoices({{1.0, 3, note(60)}, {0.0, 1, note(62)}});
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0].group().number, 1);
    EXPECT_EQ(voices[1].group().number, 3);
    EXPECT_EQ(voices[1].group().elements, (ScoreElements{Rest(NoteDuration::quarter), note(60)}));

    // The half note fills voice 1 up to beat 2, so the note at 1 moves to voice 2, while the note
    // at 2 fits voice 1 again.
    const auto automatic = ScoreTimeline::fillAutoVoiced(
        {{0.0, note(60, NoteDuration::half)}, {1.0, note(62)}, {2.0, note(64)}});
    ASSERT_EQ(automatic.size(), 2u);
    EXPECT_EQ(automatic[0].group().elements, (ScoreElements{note(60, NoteDuration::half), note(64)}));
    EXPECT_EQ(automatic[1].group().number, 2);
    EXPECT_EQ(automatic[1].group().elements, (ScoreElements{Rest(NoteDuration::quarter), note(62)}));
}
