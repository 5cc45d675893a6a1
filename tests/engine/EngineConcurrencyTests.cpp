#include "tests/support/EngineTestSupport.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/LoopDriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace QuenmoorSynth;
using namespace EngineTest;
using namespace std::chrono_literals;

namespace {
/// Reads a sample buffer through a real-time slot and writes its first sample.
class BufferReader final : public GeneratorBase {
public:
    explicit BufferReader(std::shared_ptr<QuenmoorBuffer> initial)
        : GeneratorBase(GeneratorConformance::audioGenerator, 1)
        , slot(std::move(initial)) {}
    RTBufferSlot slot;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        QuenmoorBuffer* buffer = slot.current(*graph.engine);
        _result.fill(buffer ? (*buffer)[0] : 0.0, count);
        return _result.view(count);
    }
};

class Player : public SynthesizerBase {
public:
    Player(int64_t bus, std::shared_ptr<QuenmoorBuffer> buffer)
        : bus_(bus)
        , buffer_(std::move(buffer)) {}
    void build() override {
        reader = make<BufferReader>(buffer_);
        output(ValidBus(bus_), reader * gain.projectedValue());
    }
    LiveParam gain{*this, "gain", 0.5};
    std::shared_ptr<BufferReader> reader;

private:
    int64_t bus_;
    std::shared_ptr<QuenmoorBuffer> buffer_;
};

std::shared_ptr<QuenmoorBuffer> filledBuffer(double value) {
    auto buffer = std::make_shared<QuenmoorBuffer>(16, 1);
    buffer->fill(value);
    return buffer;
}

double secondsFromEnvironment(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text) return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value > 0.0 ? value : fallback;
}

void runStress(double seconds) {
    auto driver = std::make_shared<LoopDriver>();
    auto engine = makeLoopEngine(driver);

    // A parallel group of four children writing buses 2 to 5, each with a live gain and a buffer slot.
    auto parallel = std::make_shared<ParallelGroup>(*engine, "quartet");
    std::vector<std::shared_ptr<Player>> players;
    for (int64_t i = 0; i < 4; ++i) {
        players.push_back(std::make_shared<Player>(2 + i, filledBuffer(0.1 * static_cast<double>(i + 1))));
        parallel->add(players.back());
    }

    const int64_t leaksBefore = LeakArena::leakedCount();
    QuenmoorTest::AllocationTrapScope trap;
    engine->start();
    engine->add(parallel);

    std::vector<std::weak_ptr<Synthesizer>> removed;
    std::vector<std::shared_ptr<Synthesizer>> live;
    int64_t operations = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int64_t i = 0; std::chrono::steady_clock::now() < deadline || i < 2000; ++i) {
        try {
            if (i % 7 == 0) {
                auto group = std::make_shared<Group>();
                engine->add(group);
                engine->add(constant(0.001, 6), NodePosition::head(group));
                engine->add(constant(0.001, 7), NodePosition::tail(group));
                live.push_back(group);
            } else {
                auto synth = constant(0.001, 8 + i % 4);
                engine->schedule(synth, engine->currentTime() + i % 300);
                live.push_back(synth);
            }
            operations += 1;
        } catch (const EngineAddError& error) {
            ASSERT_EQ(error.kind(), EngineAddError::Kind::pendingQueueFull);
        }
        if (live.size() > 32) {
            std::shared_ptr<Synthesizer> oldest = live.front();
            live.erase(live.begin());
            removed.push_back(oldest);
            if (i % 3 == 0)
                oldest->free(*engine);
            else
                engine->remove(oldest);
            operations += 1;
        }
        Player& player = *players[static_cast<size_t>(i % 4)];
        if (i % 5 == 0) {
            try {
                player.gain->setSource(make<ParameterNode>(0.25), static_cast<uint16_t>(i % 4));
            } catch (const ParameterSourceError&) {
                // Four changes still waiting for the audio thread: refused, nothing half applied.
            }
        }
        if (i % 11 == 0) player.reader->slot.swap(filledBuffer(static_cast<double>(i % 13)), *engine);
        // At most 32 requests per rendered block: the rings keep up and nothing has to be dropped or leaked.
        if (i % 32 == 31) {
            const int64_t block = driver->blocks.load();
            while (driver->blocks.load() == block)
                std::this_thread::yield();
            // The release worker runs at background priority and this driver renders as fast as it can: on
            // a busy machine the worker may not get a turn for a long while. Let it catch up before the
            // release ring could fill, so that nothing has to go to the leak arena.
            const auto catchUp = std::chrono::steady_clock::now() + 2s;
            while (std::chrono::steady_clock::now() < catchUp) {
                const size_t recent = std::min<size_t>(removed.size(), 256);
                const auto pending = std::count_if(removed.end() - static_cast<std::ptrdiff_t>(recent),
                                                   removed.end(), [](const auto& w) { return !w.expired(); });
                if (pending <= 128) break;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    while (driver->blocks.load() < 10)
        std::this_thread::sleep_for(1ms);
    engine->stop();
    live.clear();

    EXPECT_GT(operations, 2000);
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_EQ(engine->perBlockEventDropCount(), 0u);
    EXPECT_EQ(LeakArena::leakedCount(), leaksBefore);
    // Everything removed was destroyed, off the audio thread.
    for (const auto& weak : removed)
        EXPECT_TRUE(weak.expired());
    EXPECT_EQ(engine->synthesizerCount(), 0);
}
} // namespace

TEST(EngineConcurrency, AddsRemovesSwapsAndAParallelGroupRenderWithoutAllocating) {
    runStress(secondsFromEnvironment("QUENMOOR_ENGINE_STRESS_SECONDS", 1.0));
}

/// A long run for manual soaks: QUENMOOR_ENGINE_SOAK_SECONDS=10 runs ten seconds.
TEST(EngineConcurrency, Soak) {
    const double seconds = secondsFromEnvironment("QUENMOOR_ENGINE_SOAK_SECONDS", 0.0);
    if (seconds <= 0.0) GTEST_SKIP() << "set QUENMOOR_ENGINE_SOAK_SECONDS to run the soak";
    runStress(seconds);
}

TEST(EngineConcurrency, DrainingTheFreeQueueWhileTheEngineRunsIsSafeAndLosesNothing) {
    // The retire rings have one reader, the release worker; a drain called on the owner thread while it ran
    // used to empty them alongside it (a crash, or synthesizers never freed).
    auto driver = std::make_shared<LoopDriver>();
    auto engine = makeLoopEngine(driver);
    engine->start();
    std::vector<std::weak_ptr<Synthesizer>> removed;
    for (int64_t i = 0; i < 4000; ++i) {
        auto synth = constant(0.001, 8 + i % 4);
        try {
            engine->add(synth);
        } catch (const EngineAddError& error) {
            ASSERT_EQ(error.kind(), EngineAddError::Kind::pendingQueueFull);
            engine->drainFreeQueue();
            continue;
        }
        engine->remove(synth);
        removed.push_back(synth);
        engine->drainFreeQueue();
        if (i % 64 == 63) {
            const int64_t block = driver->blocks.load();
            while (driver->blocks.load() == block)
                std::this_thread::yield();
        }
    }
    // Everything removed is released, within a generous deadline for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const auto pending = [&] {
        return std::count_if(removed.begin(), removed.end(), [](const auto& w) { return !w.expired(); });
    };
    while (pending() > 0 && std::chrono::steady_clock::now() < deadline) {
        engine->drainFreeQueue();
        std::this_thread::sleep_for(1ms);
    }
    engine->stop();
    EXPECT_EQ(pending(), 0);
    EXPECT_EQ(engine->synthesizerCount(), 0);
}
