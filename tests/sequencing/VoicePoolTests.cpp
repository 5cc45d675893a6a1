/*
 * Checks a pool that makes its voices up front and then assigns notes to them. `noteOn` returns a
 * free voice, or steals a busy one by the pool's strategy; `noteOff` and `allNotesOff` free voices
 * again. The stealing tests therefore fill the pool first, then find the next voice by its index.
 * The later tests cover construction: the voices join the engine's group at once, and a failed
 * construction takes back what it added. `AmpVoice` makes that visible as a level on bus 0.
 */
#include "QuenmoorSynth/sequencing/VoicePool.hpp"

#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "SequencingTestSupport.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/EngineTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using namespace QuenmoorSynth;

namespace {

/// A voice that adds its "amp" into bus 0, so the engine's output shows which voices are in the tree.
class AmpVoice : public SynthesizerBase {
public:
    explicit AmpVoice(double initial = 0.0)
        : amp(*this, "amp", initial) {}
    void build() override { output(ValidBus(0), amp._projectedAsValidInput()); }
    LiveParam amp;
};

// Has no amplitude-like parameter, so amplitude strategies cannot measure it and the pool has to
// fall back on age.
class SilentVoice : public SynthesizerBase {
public:
    LiveParam frequency{*this, "frequency", 440.0};
};

// Both names count as amplitudes, and the declaration order decides which one is measured.
// Swapping the two members would change the result of the test that uses this type.
class GainThenAmplitudeVoice : public SynthesizerBase {
public:
    LiveParam gain{*this, "_gain", 0.9};
    LiveParam amplitude{*this, "amplitude", 0.1};
};

// `T` must be default-constructible. Callers declare the engine before the pool, so the pool is
// destroyed before the engine it was built on.
template <class T>
std::unique_ptr<VoicePool<T>> makePool(SynthesisEngine& engine, int64_t count, VoiceStealStrategy strategy) {
    return std::make_unique<VoicePool<T>>(count, engine.mainGroup(), engine, strategy,
                                          [] { return std::make_shared<T>(); });
}

// Compares pointers, so it finds the very voice `noteOn` returned. A voice outside the pool gives
// -1, which fails the caller's expectation.
template <class T>
int64_t indexOf(const VoicePool<T>& pool, const std::shared_ptr<T>& voice) {
    for (size_t i = 0; i < pool.voices().size(); ++i)
        if (pool.voices()[i] == voice) return static_cast<int64_t>(i);
    return -1;
}

} // namespace

TEST(VoicePool, OldestStealsTheVoiceTakenFirstAndCountsSerialsFromOne) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<SilentVoice>(*engine, 4, VoiceStealStrategy::oldest);
    for (int64_t note : {60, 62, 64, 65})
        pool->noteOn(note);
    for (int64_t i = 0; i < 4; ++i)
        EXPECT_EQ(pool->states()[static_cast<size_t>(i)].triggerSerial, static_cast<uint64_t>(i + 1));

    EXPECT_EQ(indexOf(*pool, pool->noteOn(67)), 0);
    // The stolen voice gets the next serial, 5. The lowest serial left is then 2, on voice 1, so
    // that voice is stolen next.
    EXPECT_EQ(pool->states()[0], (VoiceState{0, true, 67, 5}));
    EXPECT_EQ(indexOf(*pool, pool->noteOn(69)), 1);
}

TEST(VoicePool, RoundRobinAdvancesOnlyWhenItSteals) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<SilentVoice>(*engine, 3, VoiceStealStrategy::roundRobin);
    for (int64_t note : {60, 61, 62})
        pool->noteOn(note);
    EXPECT_EQ(indexOf(*pool, pool->noteOn(70)), 0);
    EXPECT_EQ(indexOf(*pool, pool->noteOn(71)), 1);
    // A free voice is taken without moving the round-robin index.
    pool->noteOff(62); // held by voice 2
    EXPECT_EQ(indexOf(*pool, pool->noteOn(72)), 2);
    // The two steals left the index at 2, and note 72 took the freed voice 2 without moving it.
    // Had that moved it, this note would steal voice 0 instead.
    EXPECT_EQ(indexOf(*pool, pool->noteOn(73)), 2);
    EXPECT_EQ(indexOf(*pool, pool->noteOn(74)), 0);
}

TEST(VoicePool, QuietestStealsTheLowestAmplitudeAndKeepsTheLowerIndexOnTies) {
    struct Case {
        std::vector<double> amps;
        VoiceStealStrategy strategy;
        int64_t stolen;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN is never less than anything, so a voice with a NaN amplitude cannot win: in the third
    // case 0.7 and then 0.3 replace it, giving voice 2.
    const std::vector<Case> cases = {
        {{0.5, 0.2, 0.2}, VoiceStealStrategy::quietest, 1},
        {{0.5, 0.2, 0.2}, VoiceStealStrategy::lowestAmplitude, 1},
        {{nan, 0.7, 0.3}, VoiceStealStrategy::quietest, 2},
        // No amplitude below infinity: the oldest voice goes.
        {{nan, nan, std::numeric_limits<double>::infinity()}, VoiceStealStrategy::quietest, 0},
    };
    for (const Case& c : cases) {
        auto engine = EngineTest::makeEngine();
        auto pool = makePool<AmpVoice>(*engine, 3, c.strategy);
        // Free voices are handed out from index 0 up, so voice i receives `amps[i]`.
        for (size_t i = 0; i < 3; ++i)
            pool->noteOn(60 + static_cast<int64_t>(i))->amp = c.amps[i];
        EXPECT_EQ(indexOf(*pool, pool->noteOn(80)), c.stolen) << c.amps[0] << " " << c.amps[1];
    }
}

TEST(VoicePool, QuietestWithoutAmplitudeParametersFallsBackToOldest) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<SilentVoice>(*engine, 2, VoiceStealStrategy::quietest);
    pool->noteOn(60);
    pool->noteOn(61);
    pool->noteOff(60);
    pool->noteOn(62); // voice 0 again, now the youngest
    // The serials are now 3 for voice 0 and 2 for voice 1. Age picks voice 1, where merely taking
    // the first index would give 0.
    EXPECT_EQ(indexOf(*pool, pool->noteOn(63)), 1);
}

TEST(VoicePool, TheFirstDeclaredAmplitudeNameMeasuresTheVoice) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<GainThenAmplitudeVoice>(*engine, 2, VoiceStealStrategy::quietest);
    pool->noteOn(60)->gain = 0.3; // amplitude stays 0.1
    pool->noteOn(61)->gain = 0.6;
    // The parameters now disagree: by gain voice 0 is quieter (0.3 against 0.6), by amplitude
    // voice 1 is (0.0 against 0.1). Stealing voice 0 shows that gain is measured.
    pool->voices()[1]->amplitude = 0.0;
    EXPECT_EQ(indexOf(*pool, pool->noteOn(62)), 0);
}

TEST(VoicePool, NoteOffFreesEveryVoiceHoldingTheNoteAndNothingElse) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<SilentVoice>(*engine, 3, VoiceStealStrategy::oldest);
    pool->noteOn(60);
    pool->noteOn(60);
    pool->noteOn(64);
    const auto before = pool->states();
    // No voice holds 61, so no state may change.
    pool->noteOff(61);
    EXPECT_EQ(pool->states(), before);

    pool->noteOff(60);
    // A freed voice drops its note to -1 and its serial to 0, while voice 2 keeps serial 3.
    EXPECT_EQ(pool->states()[0], (VoiceState{0, false, -1, 0}));
    EXPECT_EQ(pool->states()[1], (VoiceState{1, false, -1, 0}));
    EXPECT_EQ(pool->states()[2], (VoiceState{2, true, 64, 3}));

    pool->allNotesOff();
    EXPECT_FALSE(pool->states()[2].isActive);
    EXPECT_EQ(indexOf(*pool, pool->noteOn(70)), 0);
}

TEST(VoicePool, VoicesSoundInTheGroupFromConstructionOn) {
    auto engine = EngineTest::makeEngine();
    engine->start();
    int made = 0;
    VoicePool<AmpVoice> pool(3, engine->mainGroup(), *engine, VoiceStealStrategy::oldest, [&] {
        ++made;
        return std::make_shared<AmpVoice>(0.25);
    });
    EXPECT_EQ(made, 3);
    EngineTest::render(*engine);
    // Three voices at 0.25 sound without any note.
    EXPECT_NEAR(EngineTest::busSamples(*engine, 0).back(), 0.75, 1e-6);
}

TEST(VoicePool, ACountBelowOneFailsBeforeTheFactoryIsCalled) {
    auto engine = EngineTest::makeEngine();
    for (int64_t count : {0, -3}) {
        bool called = false;
        try {
            VoicePool<SilentVoice> pool(count, engine->mainGroup(), *engine, VoiceStealStrategy::oldest, [&] {
                called = true;
                return std::make_shared<SilentVoice>();
            });
            // Reached only if the constructor did not throw.
            FAIL() << "a pool of " << count << " voices was made";
        } catch (const VoicePoolError& error) {
            EXPECT_EQ(error.kind(), VoicePoolError::Kind::invalidVoiceCount);
            EXPECT_EQ(error.count(), count);
        }
        EXPECT_FALSE(called);
    }
}

TEST(VoicePool, AFailedAdditionRemovesTheVoicesAddedSoFar) {
    auto engine = EngineTest::makeEngine();
    engine->start();
    auto otherEngine = EngineTest::makeEngine();
    // The third voice is held by another engine already, so its addition fails.
    auto taken = std::make_shared<AmpVoice>(1.0);
    otherEngine->add(taken);
    int made = 0;
    // Kept outside the `try` so that a constructor that throws nothing is noticed as well.
    std::optional<EngineAddError> error;
    try {
        VoicePool<AmpVoice> pool(5, engine->mainGroup(), *engine, VoiceStealStrategy::oldest,
                                 [&] { return ++made == 3 ? taken : std::make_shared<AmpVoice>(0.5); });
    } catch (const EngineAddError& thrown) {
        error = thrown;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), EngineAddError::Kind::boundToOtherEngine);
    // Construction stops at the refused voice; the factory is not asked for a fourth or fifth.
    EXPECT_EQ(made, 3);
    EngineTest::render(*engine);
    // The two voices added before the failure would sum to 1.0 if they were still in the group.
    EXPECT_EQ(EngineTest::busSamples(*engine, 0).back(), 0.0f);
}

TEST(VoicePool, AFullQueueFailsWithItsErrorAndWarnsOfEveryRefusedRemoval) {
    SequencingTest::InstalledExecutor main;
    // The message center is shared, so earlier messages must go before warnings are counted.
    QuenmoorMessageCenter::shared().clear();
    EngineTest::EngineShape shape;
    // Two additions fill the queue and the third fails. Taking the first two voices back needs
    // queue space as well, so both removals are refused, and each leaves one warning.
    shape.eventQueueCapacity = 2;
    auto engine = EngineTest::makeEngine(shape);
    std::optional<EngineAddError> error;
    try {
        VoicePool<AmpVoice> pool(5, engine->mainGroup(), *engine, VoiceStealStrategy::oldest,
                                 [] { return std::make_shared<AmpVoice>(); });
    } catch (const EngineAddError& thrown) {
        error = thrown;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), EngineAddError::Kind::pendingQueueFull);
    main.executor->runPending();
    int warnings = 0;
    for (const QuenmoorMessage& message : QuenmoorMessageCenter::shared().messages())
        if (message.source == "VoicePool.init" && message.tier == QuenmoorMessageTier::warning) ++warnings;
    EXPECT_EQ(warnings, 2);
}

TEST(VoicePool, NoteOperationsAllocateNothingOnTheAudioThread) {
    auto engine = EngineTest::makeEngine();
    auto pool = makePool<AmpVoice>(*engine, 4, VoiceStealStrategy::quietest);
    // Starts after the pool is built, so allocations made during construction are not counted.
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audio;
        for (int64_t note = 0; note < 64; ++note) {
            pool->noteOn(note);
            // Note 3 fills the pool and releasing 2 frees a voice for note 4. From note 5 on each
            // `noteOn` steals, and as all amplitudes are 0 the tie goes to voice 0. Free and
            // stealing paths both run inside the trap.
            if (note % 3 == 0) pool->noteOff(note - 1);
        }
        pool->allNotesOff();
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}
