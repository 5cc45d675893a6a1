#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/control/MIDIFilePlayer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;

namespace {
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

MIDIFilePlaybackEvent note(double beat, int track, uint8_t key) {
    return MIDIFilePlaybackEvent::midi(beat, track, MIDIMessage::noteOn(0, key, 100));
}

struct Heard {
    std::mutex lock;
    std::vector<std::pair<uint8_t, double>> notes;
    std::vector<std::pair<uint8_t, double>> metas;
};
} // namespace

TEST(MIDIFilePlayer, MergesTracksByBeatThenTrackKeepingFileOrder) {
    // The second track's events carry track index 0: at equal beats it comes first.
    MIDIFilePlaybackTracks tracks{{note(0.5, 1, 62), note(1.0, 1, 60), note(1.0, 1, 61)},
                                  {note(1.0, 0, 70), note(2.0, 0, 71)}};
    auto merged = mergedPlaybackEvents(tracks);
    std::vector<uint8_t> keys;
    for (const auto& event : merged)
        keys.push_back(event.message->bytes().data1);
    EXPECT_EQ(keys, (std::vector<uint8_t>{62, 70, 60, 61, 71}));
}

TEST(MIDIFilePlayer, WaitsTheBeatDistanceAtTheRoutinesOwnTempoAndAppliesTheFileTempoToTheClock) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    auto clock = std::make_shared<QuenmoorClock>(engine, 100.0);
    for (bool applyTempo : {true, false}) {
        SCOPED_TRACE(applyTempo);
        auto time = std::make_shared<VirtualRoutineTime>();
        MIDIFilePlaybackTracks tracks{{note(0, 0, 1), MIDIFilePlaybackEvent::tempo(0, 0, 1000000),
                                       note(1, 0, 2), MIDIFilePlaybackEvent::meta(1, 0, 0x58, {4, 2, 24, 8}),
                                       note(2.5, 0, 3), MIDIFilePlaybackEvent::tempo(2.5, 0, 0)}};
        MIDIFilePlayer player(tracks, engine, clock, applyTempo, time);
        Heard heard;
        player.play(
            [&](const MIDIMessage& message) {
                std::lock_guard guard(heard.lock);
                heard.notes.emplace_back(message.bytes().data1, time->elapsed());
            },
            [&](const MIDIFilePlaybackEvent& event) {
                std::lock_guard guard(heard.lock);
                heard.metas.emplace_back(event.metaType, time->elapsed());
            });
        ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
        std::lock_guard guard(heard.lock);
        // Beats 0, 1 and 2.5 at 120 beats per minute whatever the file's tempo.
        ASSERT_EQ(heard.notes.size(), 3u);
        EXPECT_NEAR(heard.notes[0].second, 0.0, 1e-9);
        EXPECT_NEAR(heard.notes[1].second, 0.5, 1e-9);
        EXPECT_NEAR(heard.notes[2].second, 1.25, 1e-9);
        if (applyTempo) {
            EXPECT_DOUBLE_EQ(clock->bpm(), 60.0);
            // The time signature and the zero tempo (never applied) reach the meta handler.
            ASSERT_EQ(heard.metas.size(), 2u);
        } else {
            ASSERT_EQ(heard.metas.size(), 3u);
        }
        EXPECT_EQ(heard.metas[applyTempo ? 0 : 1].first, 0x58);
        player.reset();
        EXPECT_EQ(player.state(), QuenmoorRoutine::State::idle);
        clock->setBpm(100.0);
    }
    EXPECT_DOUBLE_EQ(clock->bpm(), 100.0);
}

TEST(MIDIFilePlayerRealTime, HandlersAreCalledNoEarlierThanTheirTimes) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    MIDIFilePlayer player({{note(0, 0, 1), note(0, 0, 2), note(0.2, 0, 3), note(0.5, 0, 4)}}, engine, clock,
                          true);
    Heard heard;
    const auto start = std::chrono::steady_clock::now();
    player.play([&](const MIDIMessage& message) {
        std::lock_guard guard(heard.lock);
        heard.notes.emplace_back(
            message.bytes().data1,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    std::lock_guard guard(heard.lock);
    ASSERT_EQ(heard.notes.size(), 4u);
    const double due[] = {0, 0, 0.1, 0.25};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(heard.notes[i].first, i + 1);
        EXPECT_GE(heard.notes[i].second, due[i] - 1e-3) << i;
    }
    player.reset();
    engine->stop();
}

TEST(MIDIFilePlayerRealTime, StopEndsALongWaitAndNoLaterEventArrives) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto clock = std::make_shared<QuenmoorClock>(engine, 120.0);
    MIDIFilePlayer player({{note(0, 0, 1), note(400, 0, 2)}}, engine, clock, false);
    std::atomic<int> count{0};
    player.play([&](const MIDIMessage&) { ++count; });
    ASSERT_TRUE(eventually([&] { return count.load() == 1; }));
    player.stop();
    ASSERT_TRUE(eventually([&] { return player.state() == QuenmoorRoutine::State::stopped; }));
    EXPECT_EQ(count.load(), 1);
    // A second play ends nothing left over and starts from the first event; an empty file ends at once.
    player.play([&](const MIDIMessage&) { ++count; });
    ASSERT_TRUE(eventually([&] { return count.load() == 2; }));
    player.reset();
    MIDIFilePlayer empty({{}, {}}, engine, clock, true);
    empty.play([&](const MIDIMessage&) { ++count; });
    ASSERT_TRUE(eventually([&] { return empty.state() == QuenmoorRoutine::State::stopped; }));
    EXPECT_EQ(count.load(), 2);
    engine->stop();
}
