/*
 * Checks that ScorePlayer turns score events into ordered MIDI on and off messages, and that it
 * delivers them in time while it plays. The message tests hand events straight to midiEntries and
 * need neither engine nor clock. The timing tests start an engine first, build a player on it with
 * a clock, play with a callback and poll the player's state until it has stopped. What a callback
 * records is shared with the test thread, so it sits behind a mutex or in an atomic.
 */
#include "QuenmoorSynth/score/ScorePlayer.hpp"

#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace std::chrono_literals;

namespace {

Score scoreOf(ScoreElements elements, double bpm = 60, int64_t channel = 0) {
    return Score(bpm, TimeSignature(4, 4), std::nullopt, KeySignature::cMajor, RepeatStructure::none, {},
                 {ScorePart("p", channel, Clef::treble, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, std::move(elements))});
}

// Polls on the test thread about once a millisecond, for up to 20 seconds. The condition is tried
// before the deadline, so one that already holds returns without sleeping. A timeout only returns
// false, so callers must assert the result.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The length is fixed at one beat, so the articulation alone moves the note's end: staccato at
// beat 0 ends at 0.5, legato at 1.05.
ScoreEvent event(double beat, Pitch pitch, double velocity = 0.5, int64_t channel = 0,
                 Articulation articulation = Articulation::normal) {
    return ScoreEvent{beat, 1.0, pitch, velocity, 0, articulation, channel};
}

} // namespace

TEST(ScorePlayerMessages, NotesBecomeOrderedOnAndOffMessages) {
    // Five events give six entries: three sounding notes with an on and an off each, and nothing
    // for a frequency of 0 or a rest.
    const auto entries = ScorePlayer::midiEntries({
        event(0, Pitch::midi(60), 0.5, 0, Articulation::staccato),
        event(0.5, Pitch::midi(62), 1.2, 20),
        event(2, Pitch::freq(261.63), -0.1, -3),
        event(3, Pitch::freq(0)),
        event(3, Pitch::rest),
    });
    ASSERT_EQ(entries.size(), 6u);
    // Velocity scales to 127 and rounds: 0.5 gives 63.5, so 64.
    EXPECT_EQ(entries[0].message, MIDIMessage::noteOn(0, 60, 64));
    EXPECT_EQ(entries[1].beat, 0.5);
    EXPECT_EQ(entries[1].message, MIDIMessage::noteOff(0, 60, 0)); // the off before the next on
    // Values out of range are clamped, not refused: velocity 1.2 becomes 127 and channel 20
    // becomes 15, while the next note's -0.1 and -3 both become 0.
    EXPECT_EQ(entries[2].message, MIDIMessage::noteOn(15, 62, 127));
    EXPECT_EQ(entries[4].message, MIDIMessage::noteOn(0, 60, 0));
    EXPECT_EQ(entries[5].beat, 3.0);
}

// A legato note lengthened over the next note of its key would have its note-off cut that note short at the
// receiver: it ends where the next note begins. Into another key, or before a rest long enough, it sounds
// its full 1.05.
TEST(ScorePlayerMessages, LegatoNoteEndsAtTheNextNoteOfItsKey) {
    // The full length ends at 1.05, so a next note at 1.02 cuts it to 1.02, while one at 1.5
    // leaves it alone. The same key on another channel does not cut it.
    const struct {
        double nextBeat;
        int64_t nextNote;
        int64_t nextChannel;
        double expectedEnd;
    } cases[] = {
        {1.0, 60, 0, 1.0}, {1.0, 62, 0, 1.05}, {1.0, 60, 1, 1.05}, {1.5, 60, 0, 1.05}, {1.02, 60, 0, 1.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nextBeat);
        const auto entries =
            ScorePlayer::midiEntries({event(0, Pitch::midi(60), 0.5, 0, Articulation::legato),
                                      event(c.nextBeat, Pitch::midi(c.nextNote), 0.5, c.nextChannel)});
        ASSERT_EQ(entries.size(), 4u);
        // When both notes share key and channel there are two equal note-offs. The entries are in
        // time order, so the first one found belongs to the legato note.
        const auto off = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
            return entry.message == MIDIMessage::noteOff(0, 60, 0);
        });
        ASSERT_NE(off, entries.end());
        EXPECT_EQ(off->beat, c.expectedEnd);
        // The off comes before the next note's on.
        if (c.expectedEnd == c.nextBeat) {
            EXPECT_EQ(off - entries.begin(), 1);
        }
    }
}

TEST(ScorePlayerTiming, EventsComeAtTheRoutinesBeatsWhateverTheScoreTempo) {
    SequencingTest::InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    // Starts at 90, unlike the score's 60, so that the check at the end can tell that playing
    // changed it.
    auto clock = std::make_shared<QuenmoorClock>(engine, 90.0);
    auto time = std::make_shared<SequencingTest::VirtualRoutineTime>();
    // Events at beats 0, 0, 2 and 3 at a score tempo of 60: the routine's own 120 bpm spaces them at 0, 0, 1
    // and 1.5 s, while the clock takes the score's tempo.
    ScorePlayer player(scoreOf({Chord({Pitch::midi(60), Pitch::midi(64)}), Rest(NoteDuration::quarter),
                                NoteMIDI(62), NoteMIDI(65)}),
                       engine, clock, time);
    player.reset();
    EXPECT_EQ(player.state(), QuenmoorRoutine::State::idle);
    std::mutex lock;
    std::vector<std::pair<double, double>> calls; // (elapsed seconds, beat)
    player.play(true, [&](const ScoreEvent& e) {
        std::lock_guard guard(lock);
        calls.emplace_back(time->elapsed(), e.beat);
    });
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    std::lock_guard guard(lock);
    // The chord calls back once for each of its two pitches and the rest not at all.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_NEAR(calls[0].first, 0.0, 1e-9);
    EXPECT_NEAR(calls[1].first, 0.0, 1e-9);
    EXPECT_NEAR(calls[2].first, 1.0, 1e-9);
    EXPECT_NEAR(calls[3].first, 1.5, 1e-9);
    EXPECT_EQ(clock->bpm(), 60.0);
    player.reset();
    EXPECT_EQ(player.state(), QuenmoorRoutine::State::idle);
}

TEST(ScorePlayerTiming, PlayingAgainReplacesAndStopEndsAtTheNextWait) {
    SequencingTest::InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    // Real time: a long score that the test stops.
    ScorePlayer player(
        scoreOf(Generate(64, [](int64_t) { return ScoreElements{NoteMIDI(60, NoteDuration::whole)}; })),
        engine, clock);
    std::atomic<int> first{0};
    player.play(false, [&](const ScoreEvent&) { ++first; });
    ASSERT_TRUE(eventually([&] { return first.load() >= 1; }));
    std::atomic<int> second{0};
    player.playMIDI(false, [&](const MIDIMessage&) { ++second; });
    // Taken once playMIDI has returned: a later rise would mean that the replaced routine was
    // still calling back.
    const int firstAtReplace = first.load();
    ASSERT_TRUE(eventually([&] { return second.load() >= 1; }));
    EXPECT_EQ(first.load(), firstAtReplace); // the first routine was joined before the second began
    player.stop();
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    // With false as the first argument the clock keeps its own 120, although the score is at 60;
    // the test above passes true and sees the clock change.
    EXPECT_EQ(clock->bpm(), 120.0);
    player.reset();
}
