/*
 * Exercises an engine mostly while it is stopped: how it is built, which settings it accepts or
 * refuses, and what it owns afterwards. The tests build engines through makeEngine or
 * SynthesisEngine::make, change them through setters, and read the result back through accessors.
 * Refusals go through configErrorText, which turns the thrown error into its message so that the
 * exact wording is checked. A refused setter must leave the former values in place, so several
 * tests read them again after the error. The remaining tests cover shared table lifetime, weakly
 * held state listeners and nodes that have no gate.
 */
#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/platform/EngineLifecycleCoordinator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// A driver that produces no audio and only answers the question about the control block, counting
// how often it is asked. The counter is mutable because the query is const.
class SuggestingDriver final : public AudioDriver {
public:
    explicit SuggestingDriver(std::optional<int64_t> suggestion)
        : suggestion_(suggestion) {}
    void setup(SynthesisEngine&) override {}
    void start() override {}
    void stop() override {}
    std::optional<int64_t> suggestedControlBlockSize() const override {
        ++reads;
        return suggestion_;
    }
    mutable int reads = 0;

private:
    std::optional<int64_t> suggestion_;
};

// Fixes the rate at 48000 and the control buses at 32, values that later expectations rely on. A
// new default here changes what those tests must expect.
std::shared_ptr<SynthesisEngine> makeEngine(int64_t blockSize, std::optional<int64_t> controlBlockSize,
                                            std::shared_ptr<AudioDriver> driver, int64_t outputs = 2,
                                            int64_t inputs = 0, int64_t audioBuses = 8) {
    return SynthesisEngine::make(blockSize, controlBlockSize, 48000.0, outputs, inputs, audioBuses, 32, 1024,
                                 256, std::move(driver));
}

// Writes each state change as "name:number", where the number is the enum value of the state kind.
// The expected strings therefore depend on the enum order: startFailed is 0, idle is 1 and
// starting is 2.
class RecordingListener final : public SynthesisEngineListener {
public:
    explicit RecordingListener(std::string name, std::vector<std::string>& log)
        : name_(std::move(name))
        , log_(log) {}
    void engine(SynthesisEngine&, const SynthesisEngineState& state) override {
        log_.push_back(name_ + ":" + std::to_string(static_cast<int>(state.kind())));
    }

private:
    std::string name_;
    // Held by reference, so the log must be declared before the listeners and outlive them.
    std::vector<std::string>& log_;
};

// Runs the action and returns the message of the configuration error it throws. Other exception
// types pass through to the test framework. Without any throw it records a failure and returns an
// empty string, so the caller's text comparison fails as well.
template <class F>
std::string configErrorText(F&& action) {
    try {
        action();
    } catch (const SynthesisEngineConfigError& error) {
        // Only value errors are accepted here. The refusal of a running engine has another kind,
        // so the test for it needs its own try block.
        EXPECT_EQ(error.kind(), SynthesisEngineConfigError::Kind::invalidValue);
        return error.what();
    }
    ADD_FAILURE() << "no SynthesisEngineConfigError thrown";
    return {};
}

} // namespace

TEST(SynthesisEngine, ControlBlockSizeFollowsTheDriversSuggestionWhenItFits) {
    // Compared with everything captured from standard output, so the closing newline is part of
    // the expected text.
    const std::string warning48 =
        "[Quenmoor] Warning: suggestedControlBlockSize 48 is not a power-of-two divisor "
        "of blockSize 512 — ignoring, using full-block control rate\n";
    struct Case {
        std::optional<int64_t> suggestion;
        std::optional<int64_t> explicitSize;
        int64_t expected;
        bool warns;
    };
    // For a block of 512, 48 fails because it is not a power of two, 1024 because it is longer
    // than the block, and 0 because it is no size at all; each falls back to 512 with a warning.
    // An explicit size wins over the suggestion, and in the {48, 1} case it also silences the
    // warning about 48.
    const std::vector<Case> cases = {
        {64, std::nullopt, 64, false},   {std::nullopt, std::nullopt, 512, false},
        {48, std::nullopt, 512, true},   {0, std::nullopt, 512, true},
        {1024, std::nullopt, 512, true}, {1, std::nullopt, 1, false},
        {64, 128, 128, false},           {48, 1, 1, false},
    };
    for (const Case& c : cases) {
        auto driver = std::make_shared<SuggestingDriver>(c.suggestion);
        // Capture must start before the engine is made, since the warning is printed during
        // construction, and must be ended in each pass before the next one starts it again.
        testing::internal::CaptureStdout();
        auto engine = makeEngine(512, c.explicitSize, driver);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(engine->controlBlockSize(), c.expected);
        EXPECT_EQ(driver->reads, 1) << "the suggestion is read in either case";
        EXPECT_EQ(!printed.empty(), c.warns);
        if (c.suggestion == 48 && !c.explicitSize) {
            EXPECT_EQ(printed, warning48);
        }
    }
    EXPECT_EQ(OfflineDriver().suggestedControlBlockSize(), std::nullopt);
}

TEST(SynthesisEngine, SizesClockAndBusesAfterConstruction) {
    auto engine = makeEngine(256, std::nullopt, std::make_shared<OfflineDriver>(), 2, 1, 8);
    EXPECT_EQ(engine->blockSize(), 256);
    EXPECT_EQ(engine->sampleRate(), 48000.0);
    EXPECT_EQ(engine->numOutputChannels(), 2);
    EXPECT_EQ(engine->numInputChannels(), 1);
    EXPECT_EQ(engine->numAudioBuses(), 8);
    EXPECT_EQ(engine->numControlBuses(), 32);
    EXPECT_EQ(engine->currentTime(), 0);
    // The segment serial starts at 1, not 0, and each advance adds one.
    EXPECT_EQ(engine->segmentSerial(), 1u);
    engine->advanceSegmentSerial();
    EXPECT_EQ(engine->segmentSerial(), 2u);
    EXPECT_EQ(engine->currentState().kind(), SynthesisEngineState::Kind::idle);
    EXPECT_FALSE(engine->isRunning());
    // The hardware buses (2 outputs, 1 input) are reserved; the rest are free.
    EXPECT_FALSE(engine->busAllocator().isAudioBusFree(2));
    // Outputs take buses 0 and 1 and the input takes bus 2, which makes 3 the first private bus.
    EXPECT_TRUE(engine->busAllocator().isAudioBusFree(3));
    EXPECT_TRUE(EngineLifecycleCoordinator::shared().isLive(engine->identitySerial()));

    // Construction leaves the bus storage empty; it gets its size from allocateBuses, so indexing
    // a bus before that call would be out of range.
    EXPECT_TRUE(engine->audioBuses().empty());
    engine->allocateBuses();
    ASSERT_EQ(engine->audioBuses().size(), 8u);
    // Writes the last sample of the last bus, the highest index that 8 buses of 256 samples must
    // provide.
    engine->audioBuses()[7][255] = 1.0f;
    EXPECT_EQ(engine->controlBuses().size(), 32u);
    EXPECT_EQ(engine->_busAccumulateScratch().size(), 256u);

    // A graph built from just an engine and an offset still has a parameter table, which is empty,
    // while its scratch bus pointer stays null.
    const SynthGraph graph(*engine, 64);
    EXPECT_EQ(graph.engine, engine.get());
    EXPECT_EQ(graph.busOffset, 64);
    EXPECT_TRUE(graph._parameterTable->inputs.empty());
    EXPECT_EQ(graph._scratchBuses, nullptr);
}

TEST(SynthesisEngine, ConfigurationSettersGiveTheirTexts) {
    // Only 4 audio buses, so that small channel counts already exceed the total.
    auto engine = makeEngine(512, std::nullopt, std::make_shared<OfflineDriver>(), 2, 0, 4);
    EXPECT_EQ(configErrorText([&] { engine->setSampleRate(0.0); }),
              "sampleRate must be a finite value > 0, got 0.0");
    // NaN compares false with everything, so a plain test for "rate <= 0" would let it through.
    EXPECT_EQ(configErrorText([&] { engine->setSampleRate(std::nan("")); }),
              "sampleRate must be a finite value > 0, got nan");
    EXPECT_EQ(configErrorText([&] { engine->setSampleRate(-1e-05); }),
              "sampleRate must be a finite value > 0, got -1e-05");
    EXPECT_EQ(configErrorText([&] { engine->setNumOutputChannels(0); }),
              "numOutputChannels must be >= 1, got 0");
    EXPECT_EQ(configErrorText([&] { engine->setNumInputChannels(-1); }),
              "numInputChannels must be >= 0, got -1");
    // The sum counts, not each number alone: 2 outputs + 3 inputs = 5, one more than the 4 buses.
    EXPECT_EQ(configErrorText([&] { engine->setNumInputChannels(3); }),
              "numOutputChannels (2) + numInputChannels (3) exceeds numAudioBuses (4)");
    EXPECT_EQ(configErrorText([&] { engine->setNumOutputChannels(5); }),
              "numOutputChannels (5) + numInputChannels (0) exceeds numAudioBuses (4)");
    // None of the refused calls above may have changed the rate or the channel count.
    EXPECT_EQ(engine->sampleRate(), 48000.0);
    EXPECT_EQ(engine->numOutputChannels(), 2);

    engine->setSampleRate(44100.0);
    EXPECT_EQ(engine->sampleRate(), 44100.0);
    // Takes one private bus while 2 and 3 are both private. Adding an input then moves bus 2 to
    // the hardware range, and bus 3 must be free whichever of the two was handed out.
    engine->busAllocator().allocateAudioBus(1);
    engine->setNumInputChannels(1);
    EXPECT_EQ(engine->numInputChannels(), 1);
    EXPECT_FALSE(engine->busAllocator().isAudioBusFree(2));
    EXPECT_TRUE(engine->busAllocator().isAudioBusFree(3)); // every private bus returned
}

// A stopped engine takes a new block (a live engine starting on a server of another period): the control
// block is chosen as make() chooses it, and the next start sizes the buses for the new block.
TEST(SynthesisEngine, AStoppedEngineTakesANewBlockSize) {
    auto driver = std::make_shared<SuggestingDriver>(64);
    auto engine = makeEngine(64, std::nullopt, driver);
    // With no explicit size the driver's suggestion is consulted again: 64 divides 256, so the
    // control block is 64.
    engine->setBlockSize(256, std::nullopt);
    EXPECT_EQ(engine->blockSize(), 256);
    EXPECT_EQ(engine->controlBlockSize(), 64);
    EXPECT_EQ(engine->segmentLength(), 256);
    // The suggested 64 would not fit a block of 32, so the control size is given explicitly.
    engine->setBlockSize(32, 32);
    EXPECT_EQ(engine->blockSize(), 32);
    EXPECT_EQ(engine->controlBlockSize(), 32);
    engine->start();
    // The scratch buffer has the length of the new block, which shows that start sized the storage
    // after the change and not from the 64 used at construction.
    EXPECT_EQ(engine->_busAccumulateScratch().size(), 32u);
    EXPECT_EQ(engine->audioBuses().size(), 8u);
    // A running engine must refuse the change with engineIsRunning and keep its block of 32,
    // because its buffers are already in use at that length.
    try {
        engine->setBlockSize(128, std::nullopt);
        ADD_FAILURE() << "a running engine took a new block";
    } catch (const SynthesisEngineConfigError& error) {
        EXPECT_EQ(error.kind(), SynthesisEngineConfigError::Kind::engineIsRunning);
    }
    EXPECT_EQ(engine->blockSize(), 32);
    engine->stop();

    EXPECT_EQ(configErrorText([&] { engine->setBlockSize(513, std::nullopt); }),
              "blockSize must be from 0 to 512, got 513");
    // An explicit control block may leave a shorter last chunk (96 = 64 + 32), but is no longer than the
    // block unless it divides it, and is a power of two unless it is the block.
    EXPECT_EQ(configErrorText([&] { engine->setBlockSize(96, 128); }),
              "controlBlockSize must be blockSize or a power of two up to it (blockSize 96), got 128");
    // 48 divides 96 evenly but is not a power of two, so divisibility alone is not enough.
    EXPECT_EQ(configErrorText([&] { engine->setBlockSize(96, 48); }),
              "controlBlockSize must be blockSize or a power of two up to it (blockSize 96), got 48");
    EXPECT_EQ(configErrorText([&] { engine->setBlockSize(96, 0); }),
              "controlBlockSize must be blockSize or a power of two up to it (blockSize 96), got 0");
    // 441 with 64 gives six full chunks and a last one of 57 samples (6 * 64 = 384). 48 and 441
    // pass as control sizes only because they equal their block.
    for (const auto& [block, control] :
         {std::pair<int64_t, int64_t>{96, 64}, {441, 64}, {48, 48}, {441, 441}}) {
        engine->setBlockSize(block, control);
        EXPECT_EQ(engine->blockSize(), block);
        EXPECT_EQ(engine->controlBlockSize(), control);
    }
    engine->setBlockSize(32, 32);
    // A scope tap of 128 samples lowers the largest allowed block from 512 to 128 as long as it is
    // attached.
    engine->setScopeTap(std::make_shared<ScopeCapture>(std::vector<int64_t>{0}, 128));
    EXPECT_EQ(configErrorText([&] { engine->setBlockSize(256, std::nullopt); }),
              "blockSize must be at most the scopeTap's bufferSize (128), got 256");
    EXPECT_EQ(engine->blockSize(), 32);
    EXPECT_EQ(engine->controlBlockSize(), 32);
}

TEST(SynthesisEngine, ASampleRateThatIsNotAFinitePositiveValueIsRefusedWhenTheEngineIsMade) {
    // The texts match those of setSampleRate, so making an engine and changing it later report a
    // bad rate alike.
    const std::pair<double, const char*> cases[] = {
        {0.0, "sampleRate must be a finite value > 0, got 0.0"},
        {-44100.0, "sampleRate must be a finite value > 0, got -44100.0"},
        {std::nan(""), "sampleRate must be a finite value > 0, got nan"},
        {std::numeric_limits<double>::infinity(), "sampleRate must be a finite value > 0, got inf"},
    };
    for (const auto& [rate, text] : cases) {
        EXPECT_EQ(configErrorText([&] {
                      SynthesisEngine::make(64, std::nullopt, rate, 2, 0, 8, 8, 16, 16,
                                            std::make_shared<OfflineDriver>());
                  }),
                  text);
    }
    // There is no lower limit beyond being greater than zero: a rate of 1.0 is accepted.
    EXPECT_EQ(
        SynthesisEngine::make(64, std::nullopt, 1.0, 2, 0, 8, 8, 16, 16, std::make_shared<OfflineDriver>())
            ->sampleRate(),
        1.0);
}

// A host passes the block size at run time: one its buffers cannot hold is refused with the setter's error,
// where it once stopped the program around the snippet or plug-in that asked.
TEST(SynthesisEngine, ABlockSizeOutsideZeroTo512IsRefusedWhenTheEngineIsMade) {
    // The largest int64_t must be refused by the range check itself, before any buffer size is
    // computed from it.
    const std::pair<int64_t, const char*> cases[] = {
        {513, "blockSize must be from 0 to 512, got 513"},
        {1024, "blockSize must be from 0 to 512, got 1024"},
        {std::numeric_limits<int64_t>::max(), "blockSize must be from 0 to 512, got 9223372036854775807"},
        {-1, "blockSize must be from 0 to 512, got -1"},
    };
    for (const auto& [blockSize, text] : cases)
        EXPECT_EQ(
            configErrorText([&] { makeEngine(blockSize, std::nullopt, std::make_shared<OfflineDriver>()); }),
            text);
    // Both ends of the range are allowed, including an empty block of 0.
    for (const int64_t blockSize : {int64_t{512}, int64_t{1}, int64_t{0}})
        EXPECT_EQ(makeEngine(blockSize, std::nullopt, std::make_shared<OfflineDriver>())->blockSize(),
                  blockSize);
}

TEST(SynthesisEngine, EachEngineBuildsItsOwnSharedTablesForItsGenerators) {
    auto first = makeEngine(64, std::nullopt, std::make_shared<OfflineDriver>());
    auto second = makeEngine(64, std::nullopt, std::make_shared<OfflineDriver>());
    ASSERT_NE(first->sharedTables(), nullptr);
    ASSERT_NE(second->sharedTables(), nullptr);
    EXPECT_NE(first->sharedTables(), second->sharedTables());
    EXPECT_EQ(first->sharedTables(), first->sharedTables()); // built once, not per call

    // What a generator reaches through its evaluation context.
    const SynthGraph graph(*first, 0);
    const SharedTables& tables = *graph.engine->sharedTables();
    // With 32768 entries per cycle, index 8192 is a quarter cycle, where the sine peaks, and 16384
    // is the middle, where the Hanning and triangle tables peak. The values are compared exactly,
    // so the tables must hit 0 and 1 without rounding error.
    EXPECT_EQ(tables.sineTable()->count(), 32768);
    EXPECT_EQ((*tables.sineTable())[0], 0.0);
    EXPECT_EQ((*tables.sineTable())[8192], 1.0);
    EXPECT_EQ((*tables.hanningTable())[0], 0.0);
    EXPECT_EQ((*tables.hanningTable())[16384], 1.0);
    EXPECT_EQ((*tables.triangleTable())[16384], 1.0);

    // Takes shared ownership before the engine is destroyed; a plain reference such as tables
    // would dangle after the reset.
    std::shared_ptr<const SharedTables> kept = first->sharedTables();
    first.reset();
    EXPECT_EQ((*kept->hanningTable())[16384], 1.0); // a holder keeps them beyond the engine
}

TEST(SynthesisEngine, ListenersAreHeldWeaklyOnceEachAndCalledInOrder) {
    auto engine = makeEngine(512, std::nullopt, std::make_shared<OfflineDriver>());
    std::vector<std::string> log;
    auto a = std::make_shared<RecordingListener>("a", log);
    auto b = std::make_shared<RecordingListener>("b", log);
    // Registered and then destroyed before the first state change, so its entry has expired by the
    // time listeners are called.
    auto gone = std::make_shared<RecordingListener>("gone", log);
    engine->addSynthesisEngineListener(a);
    engine->addSynthesisEngineListener(gone);
    engine->addSynthesisEngineListener(b);
    engine->addSynthesisEngineListener(a); // moves to the end, still once
    gone.reset();
    engine->setState(SynthesisEngineState::starting());
    // Adding a again moved it behind b, hence b comes first. Reading the log right after setState
    // also requires that listeners are called before it returns.
    EXPECT_EQ(log, (std::vector<std::string>{"b:2", "a:2"}));

    log.clear();
    engine->removeSynthesisEngineListener(b);
    const auto failure = std::make_exception_ptr(std::runtime_error("device gone"));
    engine->setState(SynthesisEngineState::startFailed(failure));
    engine->setState(SynthesisEngineState::idle());
    // The numbers are enum values, not a count: startFailed is 0 and idle is 1. Nothing comes from
    // b, which was removed.
    EXPECT_EQ(log, (std::vector<std::string>{"a:0", "a:1"}));
    EXPECT_EQ(engine->currentState().kind(), SynthesisEngineState::Kind::idle);
    // The error belongs to the failed state and is gone once the engine is idle again.
    EXPECT_EQ(engine->currentState().error(), nullptr);
    EXPECT_EQ(SynthesisEngineState::startFailed(failure).error(), failure);
}

TEST(SynthesisEngine, ConfigRecordKeepsWhatItIsGiven) {
    auto driver = std::make_shared<OfflineDriver>();
    // The arguments all differ in value, so two swapped fields would show up in the accessors
    // below.
    const SynthesisEngineConfig config(256, 32, 96000.0, 4, 2, 64, 128, 512, 64, driver);
    EXPECT_EQ(config.controlBlockSize, 32);
    EXPECT_EQ(config.driver, driver);
    auto engine = SynthesisEngine::make(config);
    EXPECT_EQ(engine->controlBlockSize(), 32);
    EXPECT_EQ(engine->eventQueueCapacity(), 512);
    EXPECT_EQ(engine->maxEventsPerBlock(), 64);
    // Compares addresses: the engine must use the very driver it was given.
    EXPECT_EQ(&engine->driver(), driver.get());
}

TEST(SynthesisEngine, NodesWithoutAGateRefuseToRelease) {
    // Supplies only the mandatory build and declares no gate, so release has nothing to close and
    // must throw instead of silently doing nothing.
    class Plain final : public Synthesizer {
    public:
        void build() override {}
    };
    auto engine = makeEngine(512, std::nullopt, std::make_shared<OfflineDriver>());
    Plain node;
    try {
        node.release(*engine);
        ADD_FAILURE() << "release did not throw";
    } catch (const SynthesizerError& error) {
        EXPECT_EQ(error, SynthesizerError::noGate());
    }
}
