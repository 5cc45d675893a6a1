// The step sequencer on virtual time: the engine renders whole blocks as the routine's time moves, so note
// times are checked in engine samples, to the block.

#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorRoutineContext.hpp"
#include "QuenmoorSynth/sequencing/StepSequencer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;

namespace {
struct Note {
    bool on;
    int64_t index;
    int64_t pitch;
    int64_t sample;
};

/// A sequencer at 120 bpm over a 48 kHz engine with 64-sample blocks that follows virtual time.
struct SequencerRun {
    InstalledExecutor main;
    std::shared_ptr<SynthesisEngine> engine = EngineTest::makeEngine();
    std::shared_ptr<VirtualRoutineTime> time = std::make_shared<VirtualRoutineTime>();
    std::shared_ptr<QuenmoorClock> clock;
    std::shared_ptr<StepSequencer> sequencer;
    std::mutex notesLock;
    std::vector<Note> notes;

    explicit SequencerRun(std::vector<SequencerStep> steps, bool recordOn = true, bool recordOff = true) {
        engine->start();
        clock = std::make_shared<QuenmoorClock>(engine, 120);
        time->observer = [this](double seconds) { renderUpTo(*engine, seconds); };
        sequencer = StepSequencer::make(std::move(steps), clock, time);
        if (recordOn)
            sequencer->setOnNoteOn([this](int64_t index, const SequencerStep& step, QuenmoorRoutineContext&) {
                record(true, index, step);
            });
        if (recordOff)
            sequencer->setOnNoteOff([this](int64_t index, const SequencerStep& step,
                                           QuenmoorRoutineContext&) { record(false, index, step); });
    }

    void record(bool on, int64_t index, const SequencerStep& step) {
        std::lock_guard guard(notesLock);
        notes.push_back(Note{on, index, step.pitch, engine->currentTime()});
    }

    /// Plays until `seconds` of virtual time, then stops and waits for the loop to end.
    void playFor(double seconds, bool quantized = false) {
        time->at(seconds, [this] { sequencer->stop(); });
        sequencer->start(engine, quantized);
        waitUntilStopped();
    }

    void waitUntilStopped() {
        while (sequencer->state() != QuenmoorTask::State::stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<Note> noteOns() {
        std::vector<Note> result;
        for (const auto& note : notes)
            if (note.on) result.push_back(note);
        return result;
    }
};

SequencerStep step(int64_t pitch, double duration, double gate = 0.5, double probability = 1.0) {
    SequencerStep result;
    result.pitch = pitch;
    result.duration = duration;
    result.gate = gate;
    result.probability = probability;
    return result;
}

/// The engine reaches a sample time at the first block boundary after it, within a poll of 1 ms.
constexpr int64_t lateness = 64 + 48;

void expectAt(int64_t sample, int64_t target, const char* what, size_t index) {
    EXPECT_GE(sample, target) << what << " " << index;
    EXPECT_LE(sample, target + lateness) << what << " " << index;
}
} // namespace

TEST(StepSequencer, QuarterBeatStepsAtTempo120FireEveryEighthSecondWithHalfGates) {
    SequencerRun run({step(60, 0.25), step(62, 0.25), step(64, 0.25), step(65, 0.25)});
    run.playFor(1.0);
    ASSERT_GE(run.notes.size(), 14u);
    for (size_t n = 0; n + 1 < 14; n += 2) {
        const auto& on = run.notes[n];
        const auto& off = run.notes[n + 1];
        const size_t k = n / 2;
        ASSERT_TRUE(on.on);
        ASSERT_FALSE(off.on);
        EXPECT_EQ(on.index, static_cast<int64_t>(k % 4));
        EXPECT_EQ(off.index, on.index);
        // 0.125 s apart, each note-off 0.0625 s after its note-on.
        expectAt(on.sample, static_cast<int64_t>(k) * 6000, "note-on", k);
        expectAt(off.sample, static_cast<int64_t>(k) * 6000 + 3000, "note-off", k);
    }
}

TEST(StepSequencer, AReplacedListGoesOnAtTheStepIndexModuloItsNewLength) {
    SequencerRun run({step(0, 0.25), step(1, 0.25), step(2, 0.25), step(3, 0.25)}, true, false);
    run.sequencer->setOnNoteOn([&](int64_t index, const SequencerStep& played, QuenmoorRoutineContext&) {
        run.record(true, index, played);
        if (run.notes.size() == 5) run.sequencer->setSteps({step(10, 0.25), step(11, 0.25), step(12, 0.25)});
    });
    run.playFor(1.0);
    ASSERT_GE(run.notes.size(), 8u);
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 0}, {1, 1},  {2, 2},  {3, 3},
                                                               {0, 0}, {2, 12}, {0, 10}, {1, 11}};
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(run.notes[n].index, expected[n].first) << "note " << n;
        EXPECT_EQ(run.notes[n].pitch, expected[n].second) << "note " << n;
    }
}

TEST(StepSequencer, GatesAreClampedToTheStep) {
    struct Case {
        double gate;
        int64_t offAfter; // samples after the note-on, for one-beat steps
    };
    for (auto [gate, offAfter] :
         std::vector<Case>{{1.5, 24000}, {-1.0, 0}, {std::nan(""), 24000}, {0.25, 6000}}) {
        SequencerRun run({step(60, 1.0, gate)});
        run.playFor(2.4);
        ASSERT_GE(run.notes.size(), 4u) << gate;
        for (size_t n = 0; n < 4; n += 2) {
            EXPECT_TRUE(run.notes[n].on);
            EXPECT_FALSE(run.notes[n + 1].on);
            const int64_t start = static_cast<int64_t>(n / 2) * 24000;
            expectAt(run.notes[n].sample, start, "note-on", n);
            expectAt(run.notes[n + 1].sample, start + offAfter, "note-off", n);
            if (offAfter == 0) {
                EXPECT_EQ(run.notes[n + 1].sample, run.notes[n].sample);
            }
        }
    }
}

TEST(StepSequencer, RestsAndUnplayedStepsCallNothingButTakeTheirTime) {
    SequencerRun run({SequencerStep::rest, step(60, 0.5, 0.5, 0.0), step(62, 0.5)});
    run.playFor(2.9);
    // One beat of rest and half a beat never played: the note plays at beat 1.5 of every two beats (1 s).
    const auto ons = run.noteOns();
    ASSERT_EQ(ons.size(), 3u);
    for (size_t n = 0; n < ons.size(); ++n) {
        EXPECT_EQ(ons[n].pitch, 62);
        expectAt(ons[n].sample, 36000 + static_cast<int64_t>(n) * 48000, "note-on", n);
    }
    EXPECT_EQ(SequencerStep::rest.pitch, -1);
    EXPECT_EQ(SequencerStep::rest.velocity, sequencerDefaultVelocity);
    EXPECT_EQ(SequencerStep::rest.gate, sequencerDefaultGate);
}

TEST(StepSequencer, ProbabilityOneHalfPlaysAboutHalfTheSteps) {
    SequencerRun run({step(60, 0.01, 0.5, 0.5)});
    // 400 steps of 5 ms.
    run.playFor(2.0 - 0.001);
    const auto played = static_cast<int64_t>(run.noteOns().size());
    EXPECT_GT(played, 130);
    EXPECT_LT(played, 270);
    EXPECT_EQ(run.sequencer->currentStep(), 0);
}

TEST(StepSequencer, ANoteOffCallbackAloneIsCalledForEveryPlayedNote) {
    SequencerRun run({step(60, 0.5), SequencerStep::rest}, false, true);
    run.playFor(2.9);
    // Every 1.5 beats (0.75 s), a quarter beat after the note's start.
    ASSERT_EQ(run.notes.size(), 4u);
    for (size_t n = 0; n < run.notes.size(); ++n) {
        EXPECT_FALSE(run.notes[n].on);
        expectAt(run.notes[n].sample, static_cast<int64_t>(n) * 36000 + 6000, "note-off", n);
    }
}

TEST(StepSequencer, AnEmptyListWaitsAndStepsSetLaterStartAtTheBeatTheyWereFound) {
    SequencerRun run({});
    run.time->at(0.35, [&] { run.sequencer->setSteps({step(60, 1.0)}); });
    run.playFor(0.8);
    const auto ons = run.noteOns();
    ASSERT_EQ(ons.size(), 1u);
    // Found at the 0.1 s slice after 0.35 s: 0.4 s.
    EXPECT_NEAR(static_cast<double>(ons[0].sample), 19200.0, 128.0);
}

TEST(StepSequencer, DurationsThatAreNotFiniteAreUsedAsTheShortestOrTheLongestStep) {
    const double inf = std::numeric_limits<double>::infinity();
    SequencerRun run({step(1, std::nan("")), step(2, -inf), step(3, 0.0), step(4, 0.5), step(5, inf)});
    run.playFor(3.0);
    // Three steps of 0.001 beat (a gate of half of that each), then the half-beat step, then the endless one,
    // whose note is still held when the loop stops.
    ASSERT_EQ(run.notes.size(), 9u);
    for (size_t n = 0; n < 8; ++n)
        EXPECT_EQ(run.notes[n].on, n % 2 == 0);
    EXPECT_EQ(run.notes[8].pitch, 5);
    EXPECT_TRUE(run.notes[8].on);
    expectAt(run.notes[6].sample, 72, "half-beat note-on", 6);
    expectAt(run.notes[8].sample, 72 + 12000, "endless note-on", 8);
}

TEST(StepSequencer, QuantizedStartWaitsForTheNextWholeBeat) {
    SequencerRun run({step(60, 1.0)});
    EngineTest::render(*run.engine, 225); // beat 0.6
    run.time->advance(0.3);
    run.playFor(1.5, true);
    const auto ons = run.noteOns();
    ASSERT_GE(ons.size(), 1u);
    expectAt(ons[0].sample, 24000, "note-on", 0);
}

TEST(StepSequencer, StartStopAndResetFollowTheTask) {
    SequencerRun run({step(60, 1.0), step(62, 1.0), step(64, 1.0)});
    EXPECT_EQ(run.sequencer->state(), QuenmoorTask::State::idle);
    // A second start while running is ignored, and so is one right after a stop.
    run.time->at(1.2, [&] {
        run.sequencer->start(run.engine);
        run.sequencer->stop();
        run.sequencer->start(run.engine);
    });
    run.sequencer->start(run.engine);
    run.waitUntilStopped();
    const auto ons = run.noteOns();
    ASSERT_EQ(ons.size(), 3u);
    // The loop stopped during the third note (held from 1.0 s to 1.25 s): no note-off for it.
    EXPECT_TRUE(run.notes.back().on);
    EXPECT_EQ(run.notes.size(), 5u);
    EXPECT_EQ(run.sequencer->currentStep(), 2);
    run.sequencer->reset();
    EXPECT_EQ(run.sequencer->state(), QuenmoorTask::State::idle);
    EXPECT_EQ(run.sequencer->currentStep(), 0);
    // After a reset the loop plays from step 0 again.
    run.notes.clear();
    run.playFor(run.time->elapsed() + 0.3);
    ASSERT_GE(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0].index, 0);
    EXPECT_EQ(run.notes[0].pitch, 60);
}

TEST(StepSequencer, APausedLoopCallsNothingAndCatchesUpWithTheClockOnResume) {
    SequencerRun run({step(60, 1.0)}, true, false);
    std::vector<QuenmoorTask::State> states;
    size_t notesWhenPaused = 0, notesBeforeResume = 0;
    run.time->at(0.2, [&] {
        run.sequencer->pause();
        states.push_back(run.sequencer->state());
        notesWhenPaused = run.notes.size();
    });
    run.time->at(1.6, [&] {
        notesBeforeResume = run.notes.size();
        run.sequencer->resume();
        states.push_back(run.sequencer->state());
    });
    run.playFor(2.2);
    EXPECT_EQ(states,
              (std::vector<QuenmoorTask::State>{QuenmoorTask::State::paused, QuenmoorTask::State::running}));
    EXPECT_EQ(notesWhenPaused, 1u);
    EXPECT_EQ(notesBeforeResume, 1u);
    // The clock went on meanwhile: beats 1, 2 and 3 are already due at the resume and play at once, then
    // beat 4.
    const auto ons = run.noteOns();
    ASSERT_EQ(ons.size(), 5u);
    // The resume is seen within one 10 ms slice of the paused wait.
    for (size_t n = 1; n < 4; ++n) {
        EXPECT_GE(ons[n].sample, 76800) << "caught-up note-on " << n;
        EXPECT_LE(ons[n].sample, 76800 + 480 + 64) << "caught-up note-on " << n;
        EXPECT_EQ(ons[n].sample, ons[1].sample) << "caught-up note-on " << n;
    }
    expectAt(ons[4].sample, 4 * 24000, "note-on", 4);
}
