// Butterworth set-up threads against an engine that renders on its own audio thread: the threads live while
// their filter plays and end once the engine has released it, and a cutoff that changes every block hands
// packets and set-ups across without a race (these tests run under ThreadSanitizer in CI) and ends on the
// newest design.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/filters/ButterworthFilters.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/LoopDriver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using EngineTest::LoopDriver;
using namespace std::chrono_literals;

namespace {

void waitForBlocks(const LoopDriver& driver, int64_t count) {
    const int64_t until = driver.blocks.load() + count;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (driver.blocks.load() < until && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100us);
    ASSERT_GE(driver.blocks.load(), until);
}

/// How many threads of this process carry a name starting with `prefix`.
int countThreads(const std::string& prefix) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

} // namespace

TEST(ButterworthConcurrency, SetUpThreadsLiveWhileTheFilterPlaysAndEndOnceItIsFreed) {
    auto driver = std::make_shared<LoopDriver>();
    auto engine = EngineTest::makeLoopEngine(driver);
    engine->start();
    const auto noise = whiteNoise(4096, 0.5, 21);
    ASSERT_EQ(countThreads("qm.butter."), 0);

    for (int64_t order : {4, 1}) {
        SCOPED_TRACE(order);
        auto synth = std::make_shared<ClosureSynthesizer>(ValidBus(2), [&noise, order] {
            return ValidGeneratorInput(
                make<ButterworthBandPass::Audio>(sequence(noise), 200.0, 2000.0, order, 1.0, 0.0));
        });
        engine->add(synth);
        waitForBlocks(*driver, 20);
        EXPECT_EQ(countThreads("qm.butter.BP-HP"), order >= 2 ? 1 : 0);
        EXPECT_EQ(countThreads("qm.butter.BP-LP"), order >= 2 ? 1 : 0);
        EXPECT_EQ(countThreads("qm.butter."), order >= 2 ? 2 : 0);

        // The engine unlinks the synthesizer on its audio thread and releases the graph on its release
        // queue, whose teardown ends the set-up threads.
        ASSERT_TRUE(engine->remove(synth));
        synth.reset();
        const auto removed = std::chrono::steady_clock::now();
        const auto deadline = removed + 20s;
        while (countThreads("qm.butter.") > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        EXPECT_EQ(countThreads("qm.butter."), 0);
        const auto took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - removed);
        if (order >= 2) std::printf("set-up threads gone %.1f ms after the remove\n", took.count());
    }
    engine->stop();
}

TEST(ButterworthConcurrency, CutoffChangingEveryBlockAgainstARenderingEngine) {
    auto driver = std::make_shared<LoopDriver>();
    auto engine = EngineTest::makeLoopEngine(driver);
    const auto noise = whiteNoise(4096, 0.5, 22);

    // Every read of the cutoff gives a new value until `settle` is raised; then the final one.
    constexpr double finalCutoff = 1234.5;
    auto reads = std::make_shared<std::atomic<int64_t>>(0);
    auto settle = std::make_shared<std::atomic<bool>>(false);
    const auto changing = [reads, settle](double base) {
        return Closure([reads, settle, base](const SynthGraph&, int64_t) {
            if (settle->load(std::memory_order_relaxed)) return finalCutoff;
            const int64_t n = reads->fetch_add(1, std::memory_order_relaxed);
            return base + 37.0 * static_cast<double>(n % 97);
        });
    };
    auto lowPass = make<ButterworthLowPass::Audio>(sequence(noise), changing(200.0), 8, 1.0, 0.0);
    auto bandReject =
        make<ButterworthBandReject::Audio>(sequence(noise), changing(300.0), 6000.0, 5, 1.0, 0.0);
    auto bandPass = make<ButterworthBandPass::Audio>(sequence(noise), 150.0, changing(900.0), 3, 1.0, 0.0);
    auto synth = std::make_shared<ClosureSynthesizer>(
        ValidBus(2), [&] { return ValidGeneratorInput(lowPass + bandReject + bandPass); });

    const int64_t leaksBefore = LeakArena::leakedCount();
    engine->start();
    engine->add(synth);
    waitForBlocks(*driver, 3000);
    settle->store(true, std::memory_order_relaxed);
    waitForBlocks(*driver, 50);
    ASSERT_TRUE(engine->remove(synth));
    waitForBlocks(*driver, 4);
    engine->stop();
    EXPECT_GT(reads->load(), 3000);
    EXPECT_EQ(LeakArena::leakedCount(), leaksBefore);

    // The audio thread has stopped; this thread plays it now. Whatever piled up during the storm, the
    // second-order sections end on the set-up of the final cutoff.
    const std::vector<double> silence(64, 0.0);
    double out[64];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const ButterworthSectionEngine& sections = lowPass->engine;
    const auto settled = [&] {
        const BiquadCascadeSetup* setup = sections.currentSetUp();
        if (setup == nullptr || setup->numSections != 4) return false;
        for (size_t k = 0; k < 4; ++k)
            if (!(setup->sections[k] == BiquadDesign::lowPass(finalCutoff, sections.qs()[k], 48000.0)))
                return false;
        return true;
    };
    AudioThreadScope audio;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        lowPass->engine.processConstant({silence.data(), 64}, 64, out, finalCutoff, 48000.0);
        std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(settled());
}
