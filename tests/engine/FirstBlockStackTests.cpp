// The block that first computes a long sum on a thread must not reach stack the thread has never used: each
// such page costs a page fault inside the block (tens of microseconds on a virtual machine). The engine
// prepares the stack of the thread that computes its blocks before the first one.

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sys/resource.h>
#include <thread>

using namespace QuenmoorSynth;

namespace {

int64_t threadPageFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

} // namespace

TEST(FirstBlockStack, ALongSumAddedToAPlayingEngineTakesNoStackPageFaultsInItsFirstBlock) {
    // 250 links: one descent of the chain, a few hundred bytes of stack each, about 25 pages.
    int64_t faults = -1;
    std::thread audio([&faults] {
        auto engine = SynthesisEngine::make(64, std::nullopt, 48000.0, 2, 0, 4, 16, 1024, 1024,
                                            std::make_shared<OfflineDriver>());
        engine->start();
        {
            AudioThreadScope scope;
            for (int block = 0; block < 4; ++block)
                engine->processBlock();
        }
        engine->add(std::make_shared<ClosureSynthesizer>(ValidBus(0), [] {
            ValidGeneratorInput sum = make<OscSawtooth::Audio>(40.0, 0.0, 1.0, 0.0);
            for (int i = 1; i < 250; ++i)
                sum = sum + make<OscSawtooth::Audio>(40.0 + i, 0.0, 1.0, 0.0);
            return sum * 0.004;
        }));
        {
            AudioThreadScope scope;
            const int64_t before = threadPageFaults();
            engine->processBlock();
            faults = threadPageFaults() - before;
        }
        engine->stop();
    });
    audio.join();
    ASSERT_GE(faults, 0);
    EXPECT_LT(faults, 4);
}
