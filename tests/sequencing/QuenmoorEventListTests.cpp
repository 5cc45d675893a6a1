/*
 * Drives lists of cues, each starting some processes and releasing others, and checks what they
 * leave in the engine. Cues put a tree of nodes into the main group, and killAll() takes it out
 * again, either at once or after an optional kill process has ended. The tests therefore compare
 * node counts, free buses and the level on bus 0 with values taken or worked out beforehand.
 * Progress needs two things by turns: blocks rendered by the engine, and work served on the main
 * executor. The timeline tests cover loading recorded cues, building a list from files and
 * replaying one.
 */
#include "tests/sequencing/SequencingTestSupport.hpp"
#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/OutsideTools.hpp"

#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorEventList.hpp"
#include "QuenmoorSynth/sequencing/QuenmoorProcessError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace SequencingTest;
using namespace std::chrono_literals;

namespace {
// Makes a process without a body, for tests that look only at its state. The counter behind
// `finished` is held as a raw pointer, so it must outlive the process.
std::shared_ptr<QuenmoorProcess> process(const std::string& id, int* finished = nullptr) {
    QuenmoorProcess::Settings settings(asr());
    settings.procOut = AudioBus(0, 2);
    if (finished) settings.onFinished = [finished] { ++*finished; };
    return QuenmoorProcess::make(id, settings);
}

// The parameters are taken by value, so the coroutine's frame holds its own share of the context
// and its own level. The route bus is looked up when the body runs, not when the process is made,
// so each run writes to the bus it has then.
QuenmoorProcessBody addLevel(std::shared_ptr<QuenmoorProcessContext> ctx, double level) {
    ctx->add(EngineTest::constant(level, ctx->routeBus().index), QuenmoorProcessContext::Position::head());
    co_return;
}

/// One channel whose body adds `level` to its route bus, heard on bus 0.
std::shared_ptr<QuenmoorProcess> adding(const std::string& id, double level) {
    QuenmoorProcess::Settings settings(asr());
    settings.numChannels = 1;
    settings.procOut = AudioBus(0, 1);
    // The lambda only forwards to addLevel() and is no coroutine itself; the level is copied into
    // the coroutine's frame instead of being read through the lambda's capture later.
    settings.body = [level](std::shared_ptr<QuenmoorProcessContext> ctx) { return addLevel(ctx, level); };
    return QuenmoorProcess::make(id, settings);
}

float lastOnBus0(SynthesisEngine& engine) {
    return EngineTest::busSamples(engine, 0).back();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the caller loads it.
    std::ofstream(path, std::ios::binary) << text;
}
} // namespace

TEST(QuenmoorEventList, CuesStartAndReleaseRecordTheTimelineAndKillAllRestoresTheEngine) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    // Both baselines are taken before the list exists, so equality after killAll() shows that the
    // buses and nodes have come back.
    const int64_t baselineBus = firstFreePair(*engine);
    const int64_t baselineNodes = engine->mainGroup()->count();
    int finishedA = 0;
    auto a = process("a", &finishedA);
    auto b = process("b");
    // Each event is a pair of starts and releases: the first cue starts a, the second starts b and
    // releases a. Process a appears twice but is counted once in allProcesses().
    auto list = QuenmoorEventList::make("set A", {{{a}, {}}, {{b}, {a}}}, engine, 0.5, 0.1, AudioBus(0, 2));
    EXPECT_EQ(list->allProcesses().size(), 2u);
    std::vector<int64_t> played;
    list->onEvent = [&](int64_t index) { played.push_back(index); };
    // Writing amp while stopped has no effect.
    list->setAmp(0.9);
    EXPECT_DOUBLE_EQ(list->amp(), 0.5);

    list->next();
    EXPECT_TRUE(list->isRunning());
    EXPECT_TRUE(a->isRunning());
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 2) << "group and master group";
    list->next();
    EXPECT_TRUE(a->isReleasing());
    EXPECT_TRUE(b->isRunning());
    list->next(); // past the end: nothing
    // The index names the event next() will play, so 2 means that both have been played; the extra
    // call neither moves it nor adds a timeline entry.
    EXPECT_EQ(list->index(), 2);
    EXPECT_EQ(played, (std::vector<int64_t>{0, 1}));
    auto timeline = list->timeline();
    ASSERT_EQ(timeline.size(), 2u);
    // Offsets count from the first cue, which makes its own exactly 0. The second depends on the
    // time between the calls, so below it is only required not to be negative.
    EXPECT_EQ(timeline[0], (QuenmoorTimelineEntry{0.0, 0, {"a"}, {}}));
    EXPECT_EQ(timeline[1].startedProcessIDs, (std::vector<std::string>{"b"}));
    EXPECT_EQ(timeline[1].releasedProcessIDs, (std::vector<std::string>{"a"}));
    EXPECT_GE(timeline[1].offset, 0.0);

    // The released process ends through its envelope, onFinished once.
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return finishedA == 1; }));
    list->killAll();
    // The list reports itself stopped at once, while b still needs rendered blocks and served
    // callbacks to end.
    EXPECT_FALSE(list->isRunning());
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return !b->isRunning(); }));
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes);
    EXPECT_EQ(firstFreePair(*engine), baselineBus);
    // Process a had already ended through its release, so killAll() must not report it a second
    // time.
    EXPECT_EQ(finishedA, 1);

    // reset() clears index, current event and timeline; the next cue builds a fresh tree.
    list->reset();
    EXPECT_EQ(list->index(), 0);
    EXPECT_FALSE(list->currentEvent());
    EXPECT_TRUE(list->timeline().empty());
    // With the index back at 0 this plays the first event again, so a process that has already
    // finished once must be able to start anew.
    list->next();
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 2);
    list->killAll();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return !a->isRunning(); }));
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes);
}

TEST(QuenmoorEventList, KillAllOnANeverPlayedListTearsDownAtOnceWithoutStartingTheKillProcess) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto kill = process("kill");
    auto a = process("a");
    auto list = QuenmoorEventList::make("l", {{{a}, {}}}, engine, 1, 0.1, AudioBus(0, 2), nullptr, kill);
    int killed = 0;
    list->onKillAll = [&] { ++killed; };
    list->killAll();
    // The callback has come before any block was rendered: with no tree to wait for, killAll()
    // finishes within the call.
    EXPECT_EQ(killed, 1);
    EXPECT_FALSE(kill->isRunning()) << "its group is not in the engine, so it could never end";
    // The list plays normally afterwards.
    list->play(0);
    EXPECT_TRUE(a->isRunning());
    // Now the kill process sounds; the other processes end and the tree stays until it has ended.
    list->killAll();
    EXPECT_TRUE(kill->isRunning());
    // The kill process holds its level until it is released; without this call the wait below
    // would not end.
    kill->release();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return !kill->isRunning() && !a->isRunning(); }));
    // The count is taken once both processes have ended but with the tree still in the main group,
    // so the wait below can see it drop.
    const int64_t before = engine->mainGroup()->count();
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return engine->mainGroup()->count() < before; }));
}

TEST(QuenmoorEventList, ACueBuiltWhileTheKillProcessSoundsLeavesWithTheNextKillAll) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    const int64_t baselineNodes = engine->mainGroup()->count();
    auto kill = process("kill");
    auto a = process("a");
    auto list = QuenmoorEventList::make("l", {{{a}, {}}}, engine, 1, 0.1, AudioBus(0, 2), nullptr, kill);
    list->play(0);
    list->killAll(); // the kill process sounds in the first tree
    ASSERT_TRUE(kill->isRunning());
    list->play(0); // a second tree beside the dying one
    EngineTest::render(*engine, 2);
    // Each tree adds two nodes, its group and its master group, so the dying tree and the new one
    // together make four.
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 4);
    // The second kill-all removes the second tree at once and does not start the kill process again.
    list->killAll();
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 2);
    EXPECT_TRUE(kill->isRunning());
    kill->release();
    // The processes and the nodes do not have to finish in the same step, so the wait asks for all
    // of them together.
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] {
        return !kill->isRunning() && !a->isRunning() && engine->mainGroup()->count() == baselineNodes;
    }));
    // The next cue builds one tree.
    list->play(0);
    EngineTest::render(*engine, 2);
    EXPECT_EQ(engine->mainGroup()->count(), baselineNodes + 2);
    EXPECT_TRUE(a->isRunning());
}

// Killed processes go on sounding in the dying tree until the kill process ends: a cue played meanwhile is
// heard once, through its own route bus, and every bus comes back once the tree has gone.
TEST(QuenmoorEventList, ACuePlayedWhileTheKillProcessSoundsIsHeardOnce) {
    struct Case {
        const char* cue;
        int64_t event;     // -1: next()
        double whileDying; // dying a 0.25, kill 0.125, and the cue
        double afterwards; // the cue alone
    };
    // The amplitudes' lags come close to 1 but do not reach it.
    constexpr double tolerance = 1e-4;
    // Worked out from the levels: a dying at 0.25 plus kill at 0.125 plus b at 0.5 is 0.875, and
    // with a replayed at 0.25 instead it is 0.625. A cue heard through both trees would add its
    // level twice, giving 1.375 or 0.875.
    const Case cases[] = {{"the next cue starts b", -1, 0.875, 0.5}, {"a replayed", 0, 0.625, 0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cue);
        InstalledExecutor main;
        auto engine = EngineTest::makeEngine();
        engine->start();
        const int64_t baselineBus = firstFreePair(*engine);
        auto a = adding("a", 0.25);
        auto b = adding("b", 0.5);
        auto kill = adding("kill", 0.125);
        auto list = QuenmoorEventList::make("l", {{{a}, {}}, {{b}, {}}}, engine, 1, 0.1, AudioBus(0, 1),
                                            nullptr, kill);
        list->next();
        // The body that adds the constant runs on the executor, so it has to be served before
        // rendering or bus 0 would stay silent.
        ASSERT_TRUE(serveUntilIdle(*main.executor));
        renderUpTo(*engine, 0.2);
        EXPECT_NEAR(lastOnBus0(*engine), 0.25, tolerance);
        list->killAll();
        ASSERT_TRUE(kill->isRunning());
        ASSERT_TRUE(serveUntilIdle(*main.executor)); // the kill process's body, a's teardown
        // Process a counts as ended here, yet its constant is still in the dying tree, which is
        // why the level below is 0.25 + 0.125.
        EXPECT_FALSE(a->isRunning());
        renderUpTo(*engine, 0.4);
        EXPECT_NEAR(lastOnBus0(*engine), 0.375, tolerance) << "a sounds on in the dying tree";
        if (c.event < 0)
            list->next();
        else
            list->play(c.event);
        ASSERT_TRUE(serveUntilIdle(*main.executor));
        renderUpTo(*engine, 0.6);
        EXPECT_NEAR(lastOnBus0(*engine), c.whileDying, tolerance);

        kill->release();
        ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] {
            return !kill->isRunning() && std::fabs(lastOnBus0(*engine) - c.afterwards) < tolerance;
        })) << lastOnBus0(*engine);
        list->killAll();
        // The kill process had ended before this second killAll(), so it can be started again and
        // needs another release before its tree and buses are given up.
        kill->release();
        ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] {
            return !kill->isRunning() && !a->isRunning() && !b->isRunning() &&
                   firstFreePair(*engine) == baselineBus;
        }));
    }
}

TEST(QuenmoorEventList, AProcessOfAnotherListIsRefusedAndTheOthersAreGivenBack) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    auto shared = process("shared");
    auto mine = process("mine");
    auto first = QuenmoorEventList::make("first", {{{shared}, {}}}, engine, 1, 0.1, AudioBus(0, 2));
    try {
        // The order matters: "mine" comes before "shared", so it has been claimed by the time
        // "shared" is refused, and the failed list has to hand it back.
        QuenmoorEventList::make("second", {{{mine, shared}, {}}}, engine, 1, 0.1, AudioBus(0, 2));
        FAIL();
    } catch (const QuenmoorProcessError& error) {
        EXPECT_EQ(error.kind(), QuenmoorProcessError::Kind::processAlreadyOwned);
        EXPECT_EQ(error.processID(), "shared");
        // The error names the list that was refused, not "first", which holds the process.
        EXPECT_EQ(error.ownerID(), "second");
    }
    // "mine" is free again for a third list.
    EXPECT_NO_THROW(QuenmoorEventList::make("third", {{{mine}, {}}}, engine, 1, 0.1, AudioBus(0, 2)));
}

TEST(QuenmoorEventListTimeline, LoadRefusesABadIndexKeepingTheOldAndBuildFromFilesMergesCues) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    QuenmoorTest::TemporaryFolder folder;
    auto list =
        QuenmoorEventList::make("l", {{{process("a")}, {}}, {{}, {}}}, engine, 1, 0.1, AudioBus(0, 2));
    // The entries are deliberately out of time order, so the checks below can tell file order from
    // sorted order.
    list->setTimeline({{0.5, 1, {}, {}}, {0.25, 1, {}, {}}});
    // The first entry is valid and only the second has an index past the two events, so a load
    // that replaced entries as it read them would leave event 0 in the timeline.
    writeText(folder / "bad.json",
              R"([{"eventIndex":0,"offset":0,"releasedProcessIDs":[],"startedProcessIDs":[]},
                                       {"eventIndex":2,"offset":1.5,"releasedProcessIDs":[],"startedProcessIDs":[]}])");
    try {
        list->loadTimeline(folder / "bad.json");
        FAIL();
    } catch (const QuenmoorTimelineError& error) {
        EXPECT_EQ(error, QuenmoorTimelineError::eventIndexOutOfRange(1.5, 2));
    }
    EXPECT_EQ(list->fireTimes(1), (std::vector<double>{0.5, 0.25})) << "file order, old timeline kept";
    // The first fire time is that of the first entry in the list, 0.5, not the smallest, 0.25.
    EXPECT_EQ(list->firstFireTime(1), 0.5);
    EXPECT_FALSE(list->firstFireTime(0));

    writeText(folder / "one.json",
              R"([{"eventIndex":0,"offset":1.0,"releasedProcessIDs":[],"startedProcessIDs":["pad"]},
                                       {"eventIndex":1,"offset":2.0,"releasedProcessIDs":["pad"],"startedProcessIDs":["pad"]}])");
    writeText(folder / "two.json",
              R"([{"eventIndex":4,"offset":1.04,"releasedProcessIDs":[],"startedProcessIDs":["bass"]},
                                       {"eventIndex":4,"offset":1.06,"releasedProcessIDs":[],"startedProcessIDs":["hat"]}])");
    std::map<std::string, QuenmoorEventList::ProcessFactory> factories;
    for (const char* base : {"pad", "bass", "hat"})
        factories[base] = [](const std::string& id) { return process(id); };
    // With a tolerance of 0.05, bass at 1.04 joins pad at 1.0. Hat at 1.06 is 0.06 from the start
    // of that cue and opens its own, although it is only 0.02 after bass. The pad at 2.0 makes the
    // third event. Bass and hat share eventIndex 4 but end up in different cues, so grouping goes
    // by offset.
    auto built =
        QuenmoorEventList::buildFromFile("merged", engine, factories, 0.05,
                                         {folder / "one.json", folder / "two.json"}, 1, 0.1, AudioBus(0, 2));
    ASSERT_EQ(built->eventCount(), 3);
    const auto& events = built->events();
    ASSERT_EQ(events[0].starts.size(), 2u);
    // Ids are the base name plus a count kept for each base, so the second pad becomes pad_1 while
    // bass and hat start at 0.
    EXPECT_EQ(events[0].starts[0]->id(), "pad_0");
    EXPECT_EQ(events[0].starts[1]->id(), "bass_0");
    EXPECT_EQ(events[1].starts[0]->id(), "hat_0");
    EXPECT_EQ(events[2].starts[0]->id(), "pad_1");
    // This cue both starts and releases a pad. Starts are resolved first, so the release means
    // pad_1, which begins in the same cue, and not pad_0.
    ASSERT_EQ(events[2].releases.size(), 1u);
    EXPECT_EQ(events[2].releases[0], events[2].starts[0]) << "the latest pad";
    EXPECT_TRUE(built->timeline().empty());

    auto kindOf = [&](auto&& call) {
        try {
            call();
        } catch (const QuenmoorProcessError& error) {
            return error.kind();
        }
        return QuenmoorProcessError::Kind::busAllocationFailed; // stands for "nothing thrown"
    };
    using Kind = QuenmoorProcessError::Kind;
    EXPECT_EQ(kindOf([&] {
                  QuenmoorEventList::buildFromFile("x", engine, factories, 0.05, {}, 1, 0.1, AudioBus(0, 2));
              }),
              Kind::buildFromFileNoInput);
    EXPECT_EQ(kindOf([&] {
                  QuenmoorEventList::buildFromFile("x", engine, factories, std::nan(""),
                                                   {folder / "one.json"}, 1, 0.1, AudioBus(0, 2));
              }),
              Kind::invalidTolerance);
    // The file still finds a factory for bass, so the error can only come from hat.
    factories.erase("hat");
    EXPECT_EQ(kindOf([&] {
                  QuenmoorEventList::buildFromFile("x", engine, factories, 0.05, {folder / "two.json"}, 1,
                                                   0.1, AudioBus(0, 2));
              }),
              Kind::unknownProcessFactory);
}

TEST(QuenmoorEventListTimeline, AReplayPlaysEachEventNoEarlierThanItsOffsetAndRecordsNothing) {
    InstalledExecutor main;
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto list = QuenmoorEventList::make("l", {{{process("a")}, {}}, {{process("b")}, {}}}, engine, 1, 0.1,
                                        AudioBus(0, 2));
    // The later event is listed first, so the replay has to go by offset: event 0 at 0.0, then
    // event 1 at 0.1.
    list->setTimeline({{0.1, 1, {"b"}, {}}, {0.0, 0, {"a"}, {}}});
    std::vector<std::pair<int64_t, int64_t>> played; // index, engine time
    list->onEvent = [&](int64_t index) { played.emplace_back(index, engine->currentTime()); };
    const int64_t start = engine->currentTime();
    list->playTimeline();
    EXPECT_TRUE(list->isPlayingTimeline());
    ASSERT_TRUE(renderUntil(*engine, *main.executor, [&] { return played.size() == 2; }));
    EXPECT_EQ(played[0].first, 0);
    EXPECT_EQ(played[1].first, 1);
    // An offset of 0.1 s is 4800 samples at 48 kHz. Only the lower bound is checked, since an
    // event may come late but not early.
    EXPECT_GE(played[1].second - start, int64_t(0.1 * 48000));
    EXPECT_EQ(list->timeline().size(), 2u) << "replayed events are not recorded";
    // A manual cue while the finished replay still counts as playing is not recorded either.
    list->play(0);
    EXPECT_EQ(list->timeline().size(), 2u);
    list->stopTimelinePlayback();
    EXPECT_FALSE(list->isPlayingTimeline());
    list->killAll();
    // Serves what killAll() has left on the executor before the list and the engine are destroyed.
    main.executor->runPending();
}
