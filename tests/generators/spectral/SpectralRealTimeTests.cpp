// Every stage, frame source and the recorder running inside chains on the audio thread: nothing is
// allocated or freed after construction, also while settings change and buffers are replaced between
// blocks, and the output stays finite.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/BinDelayFreeze.hpp"
#include "QuenmoorSynth/generators/spectral/CrossSynthesis.hpp"
#include "QuenmoorSynth/generators/spectral/FormantShift.hpp"
#include "QuenmoorSynth/generators/spectral/MagnitudeStages.hpp"
#include "QuenmoorSynth/generators/spectral/PartialFilters.hpp"
#include "QuenmoorSynth/generators/spectral/PhaseStages.hpp"
#include "QuenmoorSynth/generators/spectral/PitchStages.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralClosures.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralFramePlayers.hpp"

#include "SpectralTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorSpectralTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Drives spectral chains through GeneratorHarness and checks two properties: rendering neither
// allocates nor frees, and a NaN in the input does not stay in the output. The first test puts its
// stages into one large chain, while a recorder in that chain, a player and a reader share one
// frame buffer. It counts allocations over two pulls with setting changes in between, then checks
// further output. The second test runs stateful stages one at a time and compares the output
// before and after a settling point. With n = 256 and hop = 64, each sample falls into four
// successive frames.
constexpr int64_t n = 256;
constexpr int64_t hop = 64;
constexpr double rate = 48000.0;

// Makes a constant table. The tests use it for magnitude maps and, with n / 2 = 128 entries, for
// the bin delay.
std::shared_ptr<QuenmoorBuffer> oneChannel(int64_t count, double value) {
    auto buffer = std::make_shared<QuenmoorBuffer>(count, 1);
    std::fill_n(buffer->_rawStorageMutable(), count, value);
    return buffer;
}

} // namespace

TEST(SpectralRealTime, EveryStageAndSourceRendersWithoutAllocating) {
    GeneratorHarness harness;
    SynthesisEngine& engine = harness.engine();

    auto map = std::make_shared<SpectralMagnitudeMap>(oneChannel(8, 0.5), 0.0);
    // Delay times are in seconds: two hops are 128 samples, about 2.67 ms, well within the 0.05 s
    // given as the maximum.
    auto delay = std::make_shared<SpectralBinDelay>(n, hop, 0.05, rate, oneChannel(n / 2, 2.0 * hop / rate),
                                                    oneChannel(n / 2, 0.5));
    auto freeze = std::make_shared<SpectralFreeze>(n);
    auto pitch = std::make_shared<SpectralPitchShift>(n, hop, 1.5);
    // Shared by the recorder, the player and the reader, so frames are written and read within the
    // same pulls.
    auto frames = std::make_shared<SpectralFrameBuffer>(n, hop, 16, rate);
    auto recorder = std::make_shared<SpectralRecordBuffer>(frames, true);
    recorder->setRun(true);
    // Filled before the convolve stage is built from it, with unit magnitudes and a phase that
    // rises by 0.01 per bin.
    auto other = std::make_shared<SpectralBuffer>(n);
    fillFrame(
        *other, [](int64_t) { return 1.0; }, [](int64_t k) { return 0.01 * double(k); }, 1.0f, 1.0f);
    // The different seed keeps the side signal from being a copy of the main input, and the chain
    // uses the same FFT size and hop as the main one.
    auto side = chainOver(noise(20000, 0.5, 3), n, hop);
    auto cross = std::make_shared<SpectralCrossMap>(n, CrossMapNormalization::maxMagnitude,
                                                    WindowKind::hann(), 0.0, 0.7);

    // Stages whose settings change later or whose state is checked also have a named pointer
    // above, because this vector is moved into the chain.
    std::vector<SpectralStage> stages = {
        SpectralStage::mono(std::make_shared<SpectralBlur>(n, 3)),
        SpectralStage::mono(std::make_shared<SpectralBrickwall>(n, rate, BrickwallMode::bp, 100.0, 9000.0)),
        SpectralStage::mono(std::make_shared<SpectralGate>(n, 0.01, 0.1)),
        SpectralStage::mono(map),
        SpectralStage::mono(std::make_shared<SpectralMagnitudeScale>(0.9f)),
        SpectralStage::mono(std::make_shared<SpectralTilt>(n, rate, -3.0, 1000.0)),
        SpectralStage::mono(std::make_shared<SpectralPhaseShift>(n, PhaseShiftAmount::deg90())),
        SpectralStage::mono(std::make_shared<SpectralDiffuse>(n, 0.3, 11)),
        SpectralStage::mono(delay),
        SpectralStage::mono(freeze),
        SpectralStage::mono(pitch),
        SpectralStage::mono(std::make_shared<SpectralHarmonicEnhance>(n, 3.0, 2.0, 0.3)),
        SpectralStage::mono(std::make_shared<SpectralFormantShift>(n, 1.3, FormantShiftMethod::cepstral())),
        SpectralStage::mono(
            std::make_shared<SpectralFormantShift>(n, 0.8, FormantShiftMethod::magnitudeSmoothing(4))),
        SpectralStage::mono(std::make_shared<SpectralConvolve>(*other, other)),
        SpectralStage::mono(
            std::make_shared<SpectralNoiseFilter>(n, 4, ClassifierMode::frequency, hop, rate, 2.0)),
        SpectralStage::mono(
            std::make_shared<SpectralPartialFilter>(n, 4, ClassifierMode::phase, hop, rate, 1.0)),
        SpectralStage::mono(recorder),
        SpectralStage::mono(std::make_shared<SpectralComplexClosure>(
            n, hop, rate, [](const SpectralComplexContext& context) { context.real[1] *= 0.5f; })),
        SpectralStage::mono(std::make_shared<SpectralPolarClosure>(
            n, hop, rate, [](const SpectralPolarContext& context) { context.magnitudes[2] *= 0.5f; })),
        SpectralStage::dual(cross, side),
    };
    // The stereo diffuse takes the fan-out place that the chain helper leaves null, which is why
    // the finite check below loops over channels.
    auto everything = make<SpectralChain::Audio>(
        make<SignalSource>(noise(20000)), n, hop, std::nullopt, std::nullopt, std::move(stages),
        std::make_shared<SpectralStereoDiffuse>(0.5, 5), false, 0.5, 0.0);
    auto player = make<SpectralPlayBuffer>(frames, n, hop, 0.75, 0.0, true, DoneAction::nothing);
    auto played = make<SpectralChain::Audio>(player, n, hop, std::nullopt, std::vector<SpectralStage>{},
                                             nullptr, 1.0, 0.0);
    // The constant 0.3 signal lasts 20000 samples, longer than the 2688 frames rendered in this
    // test, so it does not drop to zero midway.
    auto reader =
        make<SpectralBufferRead>(frames, n, hop, make<SignalSource>(std::vector<double>(20000, 0.3)));
    auto scrubbed = make<SpectralChain::Audio>(reader, n, hop, std::nullopt, std::vector<SpectralStage>{},
                                               nullptr, 1.0, 0.0);
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {everything, played, scrubbed};
    // These add up to 832 frames, or 13 hops. The pairs 1 + 63 and 7 + 57 split a hop, so pulls
    // also end where no hop is complete.
    const std::vector<int64_t> segments = {64, 64, 1, 63, 64, 7, 57, 64, 64, 64, 64, 64, 64, 64, 64};

    // Construction is finished by now, so the count covers the pulls alone.
    auto first = harness.allocationsWhilePulling(generators, segments);
    // Settings change and buffers are replaced from the owner thread between blocks.
    freeze->freeze();
    pitch->setPitchRatio(0.7);
    cross->setFreeze(true);
    // The new tables are allocated here, between the two counted pulls. The second pull would show
    // a replaced buffer being freed during rendering. This map shrinks from 8 entries to 4, so a
    // replacement may differ in length.
    map->setBuffer(oneChannel(4, 0.25), engine);
    delay->setDelayTimes(oneChannel(n / 2, 1.0 * hop / rate), engine);
    player->reset(3.5);
    auto second = harness.allocationsWhilePulling(generators, segments);
    // Summing both pulls holds the steady state and the state after the changes to the same limit
    // of zero.
    EXPECT_EQ(first.allocations + second.allocations, 0);
    EXPECT_EQ(first.frees + second.frees, 0);
    EXPECT_TRUE(freeze->isFrozen());
    // Two pulls span 26 hops, so more than 10 recorded frames proves that the recorder was really
    // running while allocations were counted.
    EXPECT_GT(recorder->framesRecorded(), 10);

    // Continues the same generators for 1024 more frames, after counting has ended, so the output
    // reflects the changed settings.
    for (const auto& generator : generators) {
        const auto out = harness.render(generator, {512, 512});
        for (const auto& channel : out)
            for (const double x : channel)
                ASSERT_TRUE(std::isfinite(x));
    }
}

TEST(SpectralRealTime, StatefulStagesRecoverFromANotANumberInput) {
    // One NaN sample at 4000 poisons the frames of a few hops; every stage that keeps state across hops
    // must start again from rest instead of carrying it, so the output is finite again a few frames later.
    std::vector<double> in = noise(16000);
    // Sample 4000 lies inside the block that starts at 3968, and comparisons with NaN are false,
    // so a stage cannot rely on ordinary limits to remove it.
    in[4000] = std::numeric_limits<double>::quiet_NaN();
    auto frozenLate = std::make_shared<SpectralFreeze>(n);
    struct Case {
        const char* name;
        SpectralStage stage;
        // The default does nothing, so the render loop can call it for each case without a check.
        std::function<void(int64_t)> atSample = [](int64_t) {};
    };
    const std::vector<Case> cases = {
        {"pitch shift", SpectralStage::mono(std::make_shared<SpectralPitchShift>(n, hop, 1.3))},
        {"bin delay",
         SpectralStage::mono(std::make_shared<SpectralBinDelay>(n, hop, 0.05, rate, oneChannel(n / 2, 3.0 * hop / rate),
                                                                oneChannel(n / 2, 0.9)))},
        {"freeze", SpectralStage::mono(frozenLate),
         [frozenLate](int64_t sample) {
             // Must be a multiple of the 64-sample block or it would not match. At 4096 the bad
             // sample has just been pulled and still lies within the last 256 samples, so the
             // freeze is requested while poisoned frames are in play.
             if (sample == 4096) frozenLate->freeze();
         }},
        {"partial filter",
         SpectralStage::mono(std::make_shared<SpectralPartialFilter>(n, 4, ClassifierMode::frequency, hop, rate, 50.0))},
        {"cross map", SpectralStage::dual(std::make_shared<SpectralCrossMap>(n, CrossMapNormalization::maxMagnitude,
                                                                             WindowKind::hann(), 0.0, 1.0),
                                          chainOver(in, n, hop))},
    };
    for (const Case& c : cases) {
        // Each case gets its own source, chain and harness, so a NaN left in one cannot leak into
        // the next.
        auto chain = chainOver(in, n, hop, {c.stage});
        GeneratorHarness harness;
        std::vector<double> out;
        // 250 blocks of 64 give exactly 16000 samples. The callback runs before its block is
        // pulled, so a change takes effect from that block on.
        for (int64_t start = 0; start < 16000; start += 64) {
            c.atSample(start);
            const auto block = harness.pull(chain, 64);
            out.insert(out.end(), block[0].begin(), block[0].end());
        }
        // Guards against an empty success: if the NaN did not reach the output, the recovery check
        // below would prove nothing.
        bool sawNaN = false;
        for (size_t t = 0; t < 8000; ++t)
            sawNaN = sawNaN || !std::isfinite(out[t]);
        EXPECT_TRUE(sawNaN) << c.name << ": the NaN should reach the output at first";
        // Sample 8000 comes 4000 samples, or 62.5 hops, after the NaN, far longer than the four
        // frames that contain it. ASSERT ends the test at the first bad sample instead of
        // reporting thousands.
        for (size_t t = 8000; t < out.size(); ++t)
            ASSERT_TRUE(std::isfinite(out[t])) << c.name << " sample " << t;
    }
}
