// Table replacements posted from the owner thread while an engine renders the oscillators on its audio
// thread: every replaced table is released off the audio thread, nothing leaks, and ThreadSanitizer (these
// tests run under it in CI) sees no race.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"

#include "tests/support/EngineTestSupport.hpp"
#include "tests/support/LoopDriver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using EngineTest::LoopDriver;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<QuenmoorBuffer> filledTable(int64_t n, double value) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    table->fill(value);
    return table;
}

void waitForBlock(const LoopDriver& driver) {
    const int64_t block = driver.blocks.load();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (driver.blocks.load() == block && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

} // namespace

TEST(OscillatorConcurrency, TenThousandTableChangesAgainstARenderingEngine) {
    auto driver = std::make_shared<LoopDriver>();
    auto engine = EngineTest::makeLoopEngine(driver);

    // Two oscillators in the main group and two in a parallel group, whose children take their tables over
    // on worker threads.
    std::vector<std::shared_ptr<OscTable::Base>> oscillators;
    const auto play = [&](std::shared_ptr<OscTable::Base> oscillator, int64_t bus) {
        oscillators.push_back(oscillator);
        return std::make_shared<ClosureSynthesizer>(ValidBus(bus),
                                                    [oscillator] { return ValidGeneratorInput(oscillator); });
    };
    auto parallel = std::make_shared<ParallelGroup>(*engine, "tables");
    parallel->add(play(
        make<OscTable::Audio>(filledTable(256, 0.1), 440.0, 0.0, TableInterpolation::cubic, 1.0, 0.0), 4));
    parallel->add(play(
        make<OscTable::Audio>(filledTable(100, 0.2), 220.0, 0.0, TableInterpolation::linear, 1.0, 0.0), 5));
    auto first =
        play(make<OscTable::Audio>(filledTable(256, 0.3), 330.0, 0.0, TableInterpolation::none, 1.0, 0.0), 2);
    auto second = play(
        make<OscTable::Control>(filledTable(64, 0.4), 3.0, 0.0, TableInterpolation::linear, 1.0, 0.0), 3);

    const int64_t leaksBefore = LeakArena::leakedCount();
    engine->start();
    engine->add(first);
    engine->add(second);
    engine->add(parallel);

    std::vector<std::weak_ptr<QuenmoorBuffer>> replaced;
    for (int i = 0; i < 10000; ++i) {
        OscTable::Base& oscillator = *oscillators[static_cast<size_t>(i % 4)];
        auto table = filledTable(oscillator._tableSize, static_cast<double>(i % 17));
        replaced.push_back(table);
        oscillator.setTable(i % 250 == 0 ? nullptr : std::move(table), *engine);
        // Four changes per rendered block at most, so the slots never fill.
        if (i % 4 == 3) waitForBlock(*driver);
        // The release worker runs every few milliseconds at background priority while this driver renders
        // as fast as it can: let it catch up before the retire ring could fill and tables had to be kept.
        if (i % 32 == 31) {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < deadline) {
                const auto pending = std::count_if(replaced.end() - 32, replaced.end(),
                                                   [](const auto& weak) { return !weak.expired(); });
                const auto older =
                    std::count_if(replaced.end() - std::min<std::ptrdiff_t>(256, replaced.size()),
                                  replaced.end(), [](const auto& weak) { return !weak.expired(); });
                if (older - pending <= 64) break;
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    waitForBlock(*driver);
    waitForBlock(*driver);
    engine->stop();

    EXPECT_FALSE(engine->_killQueueOverflowed().load());
    EXPECT_EQ(LeakArena::leakedCount(), leaksBefore);
    engine->drainFreeQueue();
    // Everything replaced was released, off the audio thread; only the four current tables may live on.
    int64_t alive = 0;
    for (const auto& weak : replaced)
        alive += weak.expired() ? 0 : 1;
    EXPECT_LE(alive, 4);
}
