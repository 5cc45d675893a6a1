// The spectral chain: identity and latency across block boundaries, the window scale, analyzeOnly, what
// construction refuses, fan-out, side chains computed once per segment, frame sources, and the audio
// thread's allocations.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SpectrumCapture.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralClosures.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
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

/// The largest |out[t] - in[t - delay]| over the samples from `from` on.
double largestDelayError(const std::vector<double>& out, const std::vector<double>& in, int64_t delay,
                         int64_t from) {
    double worst = 0.0;
    for (int64_t t = from; t < static_cast<int64_t>(out.size()); ++t) {
        // Output before the delay has passed is compared with 0.0, so with `from` at 0 the
        // start-up silence is checked too: at delay 256, sample 255 must be near 0 and sample 256
        // near in[0].
        const double expected = t - delay >= 0 ? in[static_cast<size_t>(t - delay)] : 0.0;
        worst = std::max(worst, std::fabs(out[static_cast<size_t>(t)] - expected));
    }
    return worst;
}

// The length comes first and the count second, the reverse of the vector constructor it calls:
// repeated(300, 40) is forty segments of 300 samples. Braces instead of parentheses would make a
// list of two elements.
std::vector<int64_t> repeated(int64_t length, int64_t times) {
    return std::vector<int64_t>(static_cast<size_t>(times), length);
}

/// A fan-out that scales channel c's copy of the frame by c + 1.
class ScalingFanOut final : public SpectralFanOutProcessor {
public:
    explicit ScalingFanOut(int64_t channels)
        : channels_(channels) {}
    int64_t outputChannelCount() const override { return channels_; }
    // DC and Nyquist are kept outside the magnitude and phase bins, so they are scaled on their
    // own and the loop covers bins 1 to halfSize - 1. Phases are copied as they are. Channel 0
    // gets a factor of 1, which lets a test compare it with the plain input.
    void process(const SpectralBuffer& source, SpectralBuffer& into, int64_t channel) override {
        const float scale = static_cast<float>(channel + 1);
        into.dcValue() = source.dcValue() * scale;
        into.nyquistValue() = source.nyquistValue() * scale;
        for (int64_t k = 1; k < source.halfSize(); ++k) {
            into.magnitudeBin(k) = source.magnitudeBin(k) * scale;
            into.phaseBin(k) = source.phaseBin(k);
        }
    }

private:
    int64_t channels_;
};

/// Records the side chain's DC value at every hop.
class SideRecorder final : public SpectralProcessor2 {
public:
    void process(SpectralBuffer&, const SpectralBuffer& sideChain, SynthesisEngine&) override {
        seen.push_back(sideChain.dcValue());
    }
    std::vector<float> seen;
};

// A hop of 1 is passed whatever the chain's hop is, and the closure runs all the same. fftSize
// does have to be the chain's: a closure skips frames of another size without a word, and the body
// would not run.
std::shared_ptr<SpectralPolarClosure> counter(int64_t fftSize,
                                              std::function<void(const SpectralPolarContext&)> body) {
    return std::make_shared<SpectralPolarClosure>(fftSize, 1, 48000.0, std::move(body));
}

} // namespace

TEST(SpectralChain, WithoutStagesReturnsTheInputDelayedByFFTSizeAcrossBlockShapes) {
    struct Case {
        int64_t fftSize, hopSize;
        std::vector<int64_t> segments;
    };
    // The segments are chosen against the hops: 512 ends a block on each hop of 512, 300 puts the
    // hops at changing places inside a block, and 7 with a hop of 8 makes blocks shorter than a
    // hop.
    const std::vector<Case> cases = {
        {1024, 512, repeated(300, 40)}, {1024, 512, repeated(512, 24)}, {1024, 256, oddSegments},
        {256, 128, oddSegments},        {2048, 512, repeated(300, 40)}, {16, 8, repeated(7, 100)},
    };
    for (const Case& c : cases) {
        int64_t total = 0;
        for (const int64_t s : c.segments)
            total += s;
        const std::vector<double> in = noise(total);
        const auto out = GeneratorHarness().renderChannel(chainOver(in, c.fftSize, c.hopSize), c.segments);
        ASSERT_EQ(static_cast<int64_t>(out.size()), total);
        // No frame has been resynthesised during the first hop, so these samples must be exact
        // zeros. From there to fftSize the transforms may leave rounding residue, which is why the
        // rest is compared within a tolerance.
        for (int64_t t = 0; t < c.hopSize; ++t)
            ASSERT_EQ(out[static_cast<size_t>(t)], 0.0) << "fftSize " << c.fftSize << " sample " << t;
        EXPECT_LT(largestDelayError(out, in, c.fftSize, 0), 2e-6)
            << "fftSize " << c.fftSize << " hop " << c.hopSize;
    }
}

TEST(SpectralChain, SynthesisWindowIsScaledByHopOverTwiceNTimesItsEnergy) {
    // hop = fftSize: no overlap, g = 1 / (2E).
    for (const auto& [n, h] : std::vector<std::pair<int64_t, int64_t>>{{64, 64}, {64, 16}, {1024, 512}}) {
        const auto c = chainOver({}, n, h);
        const std::vector<float> window = QuenmoorBuffer::sineWindow(n);
        double energy = 0.0;
        for (const float w : window)
            energy += double(w) * w;
        // A sine window of n values has the energy n / 2, so for n = 64 it is 32: a hop of 64
        // gives g = 64 / (2 · 64 · 32) = 1/64, and a hop of 16 gives 1/256.
        const double g = double(h) / (2.0 * double(n) * energy);
        ASSERT_EQ(c->scaledSynthesisWindow().size(), window.size());
        for (size_t i = 0; i < window.size(); ++i)
            ASSERT_NEAR(c->scaledSynthesisWindow()[i], window[i] * g, 1e-6 * g) << i;
    }
}

TEST(SpectralChain, AnalyzeOnlyOutputsExactZerosEvenWithAddAndStillRunsItsStages) {
    int64_t frames = 0;
    auto stage =
        counter(64, [&frames](const SpectralPolarContext& context) { frames = context.frameIndex + 1; });
    // The last three arguments are analyzeOnly, a gain of 3.0 and an offset of 0.25. The offset
    // makes the zeros telling: were it applied, each sample would be 0.25.
    auto analyser =
        make<SpectralChain::Audio>(make<SignalSource>(noise(2000)), 64, 16, std::nullopt, std::nullopt,
                                   std::vector{SpectralStage::mono(stage)}, nullptr, true, 3.0, 0.25);
    EXPECT_EQ(analyser->outputChannelCount(), 1);
    const auto out = GeneratorHarness().renderChannel(analyser, oddSegments);
    for (const double x : out)
        ASSERT_EQ(x, 0.0);
    // One frame per full hop of 16 samples; the integer division drops a hop still unfinished when
    // the render ends.
    EXPECT_EQ(frames, static_cast<int64_t>(out.size()) / 16);
}

TEST(SpectralChain, FirstAnalysisFallsOnTheHopthSampleAndHopsIgnoreBlockBoundaries) {
    std::vector<int64_t> hopsAt;
    int64_t sample = 0;
    // The stage reads `sample` by reference, so the render loop has to count with that same
    // variable and pull one sample at a time. In a longer segment a hop would record the segment's
    // index instead of its own.
    auto stage = counter(32, [&](const SpectralPolarContext&) { hopsAt.push_back(sample); });
    auto c = chain(Closure([&sample](const SynthGraph&, int64_t) { return 0.0; }), 32, 12,
                   {SpectralStage::mono(stage)});
    GeneratorHarness harness;
    // One-sample segments: the stage runs while sample i is computed.
    for (sample = 0; sample < 60; ++sample)
        harness.pull(c, 1);
    // Hop m ends on sample 12m - 1, so 60 samples hold five hops. The hop of 12 does not divide
    // the size of 32, and it need not.
    EXPECT_EQ(hopsAt, (std::vector<int64_t>{11, 23, 35, 47, 59}));
}

TEST(SpectralChain, ConstructionRefusesSizesWindowsAndMismatchedSources) {
    auto side = chainOver({}, 64, 16);
    const auto recorder = std::make_shared<SideRecorder>();
    const auto frames = std::make_shared<SpectralFrameBuffer>(64, 16, 4, 48000.0);
    // Each entry is a closure so that the construction runs inside EXPECT_THROW. Of the first
    // five, sizes 2 and 3 are below the smallest, 12 is not a power of two, and a hop has to lie
    // in 1 ... fftSize, so 0 and 65 fail for 64.
    const std::vector<std::function<void()>> refused = {
        [] { chainOver({}, 2, 1); },
        [] { chainOver({}, 3, 1); },
        [] { chainOver({}, 12, 4); },
        [] { chainOver({}, 64, 0); },
        [] { chainOver({}, 64, 65); },
        [] {
            // A window needs exactly fftSize values. The two window arguments are tried apart, 63
            // values in the fourth place here and 65 in the fifth in the next case, so that one
            // check cannot stand in for the other.
            make<SpectralChain::Audio>(0.0, 64, 16, std::vector<float>(63, 1.0f), std::nullopt,
                                       std::vector<SpectralStage>{}, nullptr, false, 1.0, 0.0);
        },
        [] {
            make<SpectralChain::Audio>(0.0, 64, 16, std::nullopt, std::vector<float>(65, 1.0f),
                                       std::vector<SpectralStage>{}, nullptr, false, 1.0, 0.0);
        },
        // Windows that would make every output sample NaN: no energy to scale by, or a value not finite.
        [] {
            make<SpectralChain::Audio>(0.0, 64, 16, std::nullopt, std::vector<float>(64, 0.0f),
                                       std::vector<SpectralStage>{}, nullptr, false, 1.0, 0.0);
        },
        [] {
            auto window = QuenmoorBuffer::sineWindow(64);
            window[5] = std::nanf("");
            make<SpectralChain::Audio>(0.0, 64, 16, std::nullopt, window, std::vector<SpectralStage>{},
                                       nullptr, false, 1.0, 0.0);
        },
        [] {
            auto window = QuenmoorBuffer::sineWindow(64);
            window[0] = std::numeric_limits<float>::infinity();
            make<SpectralChain::Audio>(0.0, 64, 16, window, std::nullopt, std::vector<SpectralStage>{},
                                       nullptr, false, 1.0, 0.0);
        },
        [&] {
            // The synthesis-only constructor takes a spectral source, one window and no
            // analyzeOnly flag. The window without energy is tried again because this is a
            // separate constructor.
            make<SpectralChain::Audio>(
                make<SpectralPlayBuffer>(frames, 64, 16, 1.0, 0.0, false, DoneAction::nothing), 64, 16,
                std::vector<float>(64, 0.0f), std::vector<SpectralStage>{}, nullptr, 1.0, 0.0);
        },
        [&] { chainOver({}, 64, 32, {SpectralStage::dual(recorder, side)}); },
        [&] { chainOver({}, 128, 16, {SpectralStage::dual(recorder, side)}); },
        [] {
            make<SpectralChain::Audio>(0.0, 64, 16, std::nullopt, std::nullopt, std::vector<SpectralStage>{},
                                       std::make_shared<ScalingFanOut>(0), false, 1.0, 0.0);
        },
        [] { SpectralStage::mono(nullptr); },
        [&] { SpectralStage::dual(recorder, nullptr); },
        [&] {
            // The player accepts a hop of 32 over frames made for 16; it is the chain's hop of 16
            // that does not match. The chain takes one frame from the player per hop, so the two
            // have to agree.
            make<SpectralChain::Audio>(
                make<SpectralPlayBuffer>(frames, 64, 32, 1.0, 0.0, false, DoneAction::nothing), 64, 16,
                std::nullopt, std::vector<SpectralStage>{}, nullptr, 1.0, 0.0);
        },
    };
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(refused[i](), SpectralError) << "case " << i;
    // The edges that are accepted: hop = fftSize, the smallest size.
    EXPECT_NO_THROW(chainOver({}, 64, 64));
    EXPECT_NO_THROW(chainOver({}, 4, 1));
}

// The window is scaled in single precision, by g = H / (2N E). Values whose squares underflow there (1024
// of 1e-25) once gave E = 0, an infinite g and NaN on most samples; values whose energy overflows would give
// g = 0 and silence. Both are refused where the chain is made; small values whose energy single precision
// still holds scale as any other window.
TEST(SpectralChain, SynthesisWindowsWhoseEnergySinglePrecisionCannotHoldAreRefused) {
    const auto chainWithWindow = [](float value) {
        return make<SpectralChain::Audio>(make<SignalSource>(sine(8192, 440.0)), 1024, 256, std::nullopt,
                                          std::vector<float>(1024, value), std::vector<SpectralStage>{},
                                          nullptr, false, 1.0, 0.0);
    };
    // The squares decide, so the sign makes no difference. Single precision spans about 1.4e-45 to
    // 3.4e38: 1e-25 squared is 1e-50 and vanishes, 1e20 squared is 1e40 and overflows at once,
    // while 3e18 squared is 9e36 and fits, but 1024 of them sum to about 9e39 and do not.
    for (const float value : {1e-25f, 1e-30f, -1e-25f, 1e20f, -3e18f}) {
        try {
            chainWithWindow(value);
            ADD_FAILURE() << value << " was accepted";
        } catch (const SpectralError& error) {
            EXPECT_NE(std::string(error.what()).find("single precision"), std::string::npos) << error.what();
        }
    }
    // Both energies fit: 1024 · 1e-40 is about 1e-37, and 1024 · 1e34 about 1e37. The scaled
    // window is about 1.2e-4 / value, so the output is enormous for one and minute for the other;
    // hence the checks for finite samples and a peak above 0, not for a level.
    for (const float value : {1e-20f, 1e17f}) {
        const auto out =
            GeneratorHarness().renderChannel(chainWithWindow(value), std::vector<int64_t>(16, 512));
        double peak = 0.0;
        for (const double x : out) {
            ASSERT_TRUE(std::isfinite(x)) << value;
            peak = std::max(peak, std::abs(x));
        }
        EXPECT_GT(peak, 0.0) << value;
    }
}

TEST(SpectralChain, FanOutGivesOneResynthesisPerChannelFromItsOwnFrame) {
    const std::vector<double> in = noise(6000);
    auto c = make<SpectralChain::Audio>(make<SignalSource>(in), 256, 64, std::nullopt, std::nullopt,
                                        std::vector<SpectralStage>{}, std::make_shared<ScalingFanOut>(3),
                                        false, 1.0, 0.0);
    ASSERT_EQ(c->outputChannelCount(), 3);
    const auto out = GeneratorHarness().render(c, oddSegments);
    ASSERT_EQ(out.size(), 3u);
    // Channel 0 is tied to the input and the other two to channel 0, so the three checks together
    // show that each channel is resynthesised from its own scaled frame.
    EXPECT_LT(largestDelayError(out[0], in, 256, 0), 2e-6);
    for (size_t t = 0; t < out[0].size(); ++t) {
        ASSERT_NEAR(out[1][t], 2.0 * out[0][t], 1e-6);
        ASSERT_NEAR(out[2][t], 3.0 * out[0][t], 1e-6);
    }
}

TEST(SpectralChain, ASharedSideChainRunsOncePerSegmentAndIsSeenAfterItsWholeBlock) {
    int64_t sideFrames = 0;
    // The marker writes its frame index into DC, so a recorder's value tells which side frame it
    // saw. The count shows how often the side chain really ran.
    auto marker = counter(64, [&sideFrames](const SpectralPolarContext& context) {
        *context.dcValue = static_cast<float>(context.frameIndex);
        sideFrames = context.frameIndex + 1;
    });
    auto side = chainOver(noise(4096), 64, 16, {SpectralStage::mono(marker)});
    const auto seenA = std::make_shared<SideRecorder>();
    const auto seenB = std::make_shared<SideRecorder>();
    auto a = chainOver(noise(4096, 0.5, 1), 64, 16, {SpectralStage::dual(seenA, side)});
    auto b = chainOver(noise(4096, 0.5, 2), 64, 16, {SpectralStage::dual(seenB, side)});
    GeneratorHarness harness({.blockSize = 64});
    for (int block = 0; block < 8; ++block) {
        // One graph serves the three calls, which makes them one segment: the side chain is
        // computed for the first and must be reused by the others. Running it once per call would
        // give 96 frames instead of 8 · 64 / 16 = 32.
        const SynthGraph graph = harness.beginSegment(64);
        a->calculatedSamples(graph, 64);
        b->calculatedSamples(graph, 64);
        side->calculatedSamples(graph, 64);
    }
    EXPECT_EQ(sideFrames, 32);
    // Four hops per block; each sees the side chain's last frame of the block (3, 7, ...).
    ASSERT_EQ(seenA->seen.size(), 32u);
    for (size_t hop = 0; hop < 32; ++hop) {
        // The integer division rounds the hop down to the first of its block: hops 4 to 7 give 4 +
        // 3 = 7.
        EXPECT_EQ(seenA->seen[hop], static_cast<float>(hop / 4 * 4 + 3)) << hop;
        EXPECT_EQ(seenB->seen[hop], seenA->seen[hop]);
    }
}

TEST(SpectralChain, SynthesisOnlyChainSharesItsSourcesFrameAndItsStagesChangeIt) {
    auto frames = std::make_shared<SpectralFrameBuffer>(64, 32, 2, 48000.0);
    auto player = make<SpectralPlayBuffer>(frames, 64, 32, 0.0, 0.0, true, DoneAction::nothing);
    auto setNyquist = counter(64, [](const SpectralPolarContext& context) { *context.nyquistValue = 0.5f; });
    auto c = make<SpectralChain::Audio>(player, 64, 32, std::nullopt,
                                        std::vector{SpectralStage::mono(setNyquist)}, nullptr, 1.0, 0.25);
    EXPECT_TRUE(c->synthOnly());
    // Addresses are compared, not contents: the chain works in the player's buffer, so what a
    // stage changes is visible through the player.
    EXPECT_EQ(&c->spectralBuffer(), player->spectralBuffer().get());
    GeneratorHarness harness({.blockSize = 64});
    // 31 samples stop one short of the hop of 32, so the stage must not have run; the single
    // sample pulled next completes the hop, because the chain's hop count carries over between
    // pulls.
    harness.renderChannel(c, {31});
    EXPECT_EQ(player->spectralBuffer()->nyquistValue(), 0.0f) << "no hop has ended yet";
    harness.renderChannel(c, {1});
    EXPECT_EQ(player->spectralBuffer()->nyquistValue(), 0.5f) << "the stage changes the source's own frame";
}

// A frame player with a hop far below the block: the chain takes a new frame at each of its hops, so the
// output does not depend on how the render is cut into blocks (it used to be silent for blocks longer than
// the hop).
TEST(SpectralChain, SynthesisOnlyChainTakesOneFramePerHopWhateverTheBlockLength) {
    const int64_t n = 256;
    const int64_t hop = 64;
    const auto frames = recordedFrames(sine(40 * hop, 1000.0), n, hop, 40);
    ASSERT_EQ(frames->framesWritten(), 40);

    // Each render makes its own player and chain, since both carry state from one pull to the
    // next.
    const auto render = [&](const std::vector<int64_t>& segments, int64_t blockSize) {
        auto player = make<SpectralPlayBuffer>(frames, n, hop, 1.0, 0.0, true, DoneAction::nothing);
        auto c = make<SpectralChain::Audio>(player, n, hop, std::nullopt, std::vector<SpectralStage>{},
                                            nullptr, 1.0, 0.0);
        return GeneratorHarness({.blockSize = blockSize}).renderChannel(c, segments);
    };
    // Segments of exactly one hop are the reference: 64 hops, or 4096 samples, for which the 40
    // frames have to loop.
    const std::vector<double> byHop = render(repeated(hop, 64), 512);
    double energy = 0.0;
    for (size_t i = n; i < byHop.size(); ++i)
        energy += byHop[i] * byHop[i];
    EXPECT_GT(std::sqrt(energy / static_cast<double>(byHop.size() - n)), 0.1) << "the replay sounds";
    for (const auto& [segments, blockSize] : std::vector<std::pair<std::vector<int64_t>, int64_t>>{
             {repeated(512, 8), 512},
             {repeated(300, 14), 512},
             {{511, 1, 7, 63, 65, 512, 512, 512, 512, 512, 512, 512, 512, 512}, 512}}) {
        std::vector<double> out = render(segments, blockSize);
        // The lists add up to 4096, 4200 and 5255 samples, so each render is cut to the
        // reference's length. Equality is exact because the cuts alone differ, not the frames or
        // the arithmetic.
        out.resize(byHop.size());
        for (size_t i = 0; i < byHop.size(); ++i)
            ASSERT_EQ(out[i], byHop[i]) << "segments of " << segments[0] << ", sample " << i;
    }
}

TEST(SpectralChain, SpectrumCaptureRunsAsAStage) {
    auto capture = std::make_shared<SpectrumCapture>(64);
    // 48000 · 8 / 64 is 6000 Hz, the exact centre of bin 8, so the largest of the 64 / 2 + 1 = 33
    // bins is known beforehand.
    auto c = chainOver(sine(4096, 48000.0 * 8 / 64), 64, 32, {SpectralStage::mono(capture)});
    GeneratorHarness().renderChannel(c, repeated(512, 4));
    const std::vector<float> bins = capture->snapshot();
    ASSERT_EQ(bins.size(), 33u);
    EXPECT_EQ(std::max_element(bins.begin(), bins.end()) - bins.begin(), 8);
}

TEST(SpectralChain, RendersWithoutAllocating) {
    auto stage = counter(256, [](const SpectralPolarContext& context) {
        for (int64_t k = 0; k < context.binCount; ++k)
            context.magnitudes[k] *= 0.5f;
    });
    GeneratorHarness harness;
    auto quiet = chainOver(noise(8192), 256, 64, {SpectralStage::mono(stage)});
    auto fanned = make<SpectralChain::Audio>(make<SignalSource>(noise(8192, 0.5, 9)), 256, 64, std::nullopt,
                                             std::nullopt, std::vector{SpectralStage::mono(stage)},
                                             std::make_shared<ScalingFanOut>(2), false, 0.5, 0.0);
    // Both chains are built before the counting starts: construction may allocate, pulling may
    // not. Frees are counted too, because releasing memory can stall the audio thread just as
    // allocating can.
    const auto trapped = harness.allocationsWhilePulling({quiet, fanned}, oddSegments);
    EXPECT_EQ(trapped.allocations, 0);
    EXPECT_EQ(trapped.frees, 0);
}
