// The resonator banks: one resonator is ResonatingFilter times its amplitude, the two spec layouts, the
// controls read once per block, clamped decay times and frequencies, and replacements that keep the
// resonators' memories.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/filters/FilterErrors.hpp"
#include "QuenmoorSynth/generators/filters/ResonatorBanks.hpp"
#include "QuenmoorSynth/generators/filters/Resonators.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// Each inner list is one resonator and becomes one frame of three channels. What channels 1 and 2
// mean depends on the class that reads the buffer, so the same numbers can describe two different
// resonators. Every inner list needs at least three values, as the index is not checked.
std::shared_ptr<QuenmoorBuffer> spec(const std::vector<std::vector<double>>& frames) {
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(frames.size()), 3);
    for (size_t k = 0; k < frames.size(); ++k)
        for (int64_t c = 0; c < 3; ++c)
            buffer->setValue(frames[k][static_cast<size_t>(c)], static_cast<int64_t>(k), c);
    return buffer;
}

// Renders in a harness of its own, cut into segments of at most 512 frames with the remainder
// last: 1024 frames become 512 and 512, 64 frames become one segment of 64. The default length
// therefore makes the filter memories cross a block boundary.
std::vector<double> renderOf(const ValidGeneratorInput& generator, int64_t frames = 1024) {
    GeneratorHarness harness;
    std::vector<int64_t> segments;
    for (int64_t left = frames; left > 0; left -= 512)
        segments.push_back(std::min<int64_t>(left, 512));
    return harness.renderChannel(generator, segments);
}

// The size check comes first so that the loop cannot read past the shorter vector. A fatal
// assertion leaves this helper, not the test that called it, so later comparisons in the test
// still run.
void expectClose(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

} // namespace

TEST(ResonatorBanks, OneResonatorIsTheResonatingFilterTimesItsAmplitude) {
    const auto noise = whiteNoise(1024, 1.0);
    const auto reference = renderOf(make<ResonatingFilter>(sequence(noise), 440.0, 0.3, 0.5, 0.0));
    // Klank takes frequency, amplitude, decay time, hence 0.5 before 0.3 here, while the reference
    // takes the decay time 0.3 first and the amplitude 0.5 as its multiplier.
    expectClose(
        renderOf(make<Klank::Audio>(sequence(noise), spec({{440.0, 0.5, 0.3}}), 1.0, 0.0, 1.0, 1.0, 0.0)),
        reference, 1e-12);
    // The same buffer read the other way round: channel 1 is the decay time, channel 2 the amplitude.
    expectClose(renderOf(make<ResonatorBank::Audio>(sequence(noise), spec({{440.0, 0.3, 0.5}}), 1.0, 0.0)),
                reference, 1e-12);
    // With the Klank order this class reads a decay of 0.5 s and an amplitude of 0.3. The output
    // has to differ clearly from the reference, which proves that the matches above depend on the
    // channel order.
    const auto swapped =
        renderOf(make<ResonatorBank::Audio>(sequence(noise), spec({{440.0, 0.5, 0.3}}), 1.0, 0.0));
    EXPECT_GT(std::abs(swapped[500] - reference[500]), 1e-6);
}

TEST(ResonatorBanks, KlankScalesFrequenciesAndDecayTimes) {
    const auto noise = whiteNoise(1024, 1.0);
    // Scale 0 and offset 440: both resonators at 440 Hz, the sum one resonator of the summed amplitude.
    const auto reference = renderOf(make<ResonatingFilter>(sequence(noise), 440.0, 0.2, 0.75, 0.0));
    // Both frequencies become 0 times themselves plus 440, the decay scale turns 0.4 s into 0.2 s,
    // and the amplitudes 0.5 and 0.25 add up to the reference's 0.75.
    expectClose(renderOf(make<Klank::Audio>(sequence(noise), spec({{100.0, 0.5, 0.4}, {3000.0, 0.25, 0.4}}),
                                            0.0, 440.0, 0.5, 1.0, 0.0)),
                reference, 1e-12);
    // Frequencies at or below 0.1 Hz resonate at 0.1 Hz.
    expectClose(
        renderOf(make<Klank::Audio>(sequence(noise), spec({{-50.0, 1.0, 0.2}}), 1.0, 0.0, 1.0, 1.0, 0.0)),
        renderOf(make<ResonatingFilter>(sequence(noise), 0.1, 0.2, 1.0, 0.0)), 1e-12);
    // A decay time of 0 passes A x.
    const auto passed = renderOf(
        make<Klank::Audio>(sequence(noise), spec({{1000.0, 0.5, 1.0}}), 1.0, 0.0, 0.0, 1.0, 0.0), 64);
    // The decay scale of 0 turns the 1.0 s of the spec into 0, where the resonator has no feedback
    // and an input gain of 1, leaving just the amplitude 0.5.
    for (size_t i = 0; i < 64; ++i)
        EXPECT_NEAR(passed[i], 0.5 * noise[i], 1e-15) << i;
}

TEST(ResonatorBanks, ControlsActWithTheirBlocksLastFrame) {
    const auto noise = whiteNoise(512, 1.0);
    GeneratorHarness a, b;
    // The scale is 0 for three frames and 2 on the fourth, the last of the first block. Reading
    // the first frame instead would give 0 Hz, raised to 0.1 Hz, rather than 2 times 200 = 400 Hz.
    const auto ramped =
        a.renderChannel(make<Klank::Audio>(sequence(noise), spec({{200.0, 1.0, 0.1}}),
                                           sequence({0.0, 0.0, 0.0, 2.0}), 0.0, 1.0, 1.0, 0.0),
                        {4, 4, 4});
    const auto steady = b.renderChannel(
        make<Klank::Audio>(sequence(noise), spec({{200.0, 1.0, 0.1}}), 2.0, 0.0, 1.0, 1.0, 0.0), {4, 4, 4});
    // Exact equality is possible because both banks compute with the same 400 Hz from the first
    // sample on; an interpolated control would already differ inside the first block.
    EXPECT_EQ(ramped, steady);
}

TEST(ResonatorBanks, NoSpecIsSilenceAndTheMemoriesWaitForTheNextOne) {
    // After frame 0 the input is zero, so the five frames without a spec lose no input. What
    // follows the gap depends on the stored memories alone and can be compared with an
    // uninterrupted run.
    std::vector<double> impulse(200, 0.0);
    impulse[0] = 1.0;
    const auto bankSpec = spec({{500.0, 1.0, 0.5}, {1200.0, 0.5, 0.2}});
    GeneratorHarness interrupted, straight;
    auto bank = make<Klank::Audio>(sequence(impulse), bankSpec, 1.0, 0.0, 1.0, 1.0, 0.25);
    auto reference = make<Klank::Audio>(sequence(impulse), bankSpec, 1.0, 0.0, 1.0, 1.0, 0.25);
    const auto before = interrupted.renderChannel(bank, {20});
    bank->setBuffer(nullptr, interrupted.engine());
    // Silence concerns the resonators; the added offset of 0.25 is still written.
    EXPECT_EQ(interrupted.renderChannel(bank, {5}), std::vector<double>(5, 0.25));
    // A new buffer object with equal contents: the ringing must continue from memories held by the
    // bank, not from anything tied to the old buffer.
    bank->setBuffer(spec({{500.0, 1.0, 0.5}, {1200.0, 0.5, 0.2}}), interrupted.engine());
    const auto after = interrupted.renderChannel(bank, {20});
    const auto expected = straight.renderChannel(reference, {40});
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(before[i], expected[i]) << i;
        // The five silent frames do not advance the resonators, so the first frame after the gap
        // equals frame 20 of the straight run, not frame 25. The straight run is one block of 40,
        // so the split at 20 must not change a bit either.
        EXPECT_EQ(after[i], expected[20 + i]) << i;
    }
}

TEST(ResonatorBanks, RefuseSpecsOfAnotherShape) {
    GeneratorHarness harness;
    // Four resonators with two channels each: the constructor itself refuses a buffer that lacks
    // the third channel.
    EXPECT_THROW(make<Klank::Audio>(0.0, std::make_shared<QuenmoorBuffer>(4, 2), 1.0, 0.0, 1.0, 1.0, 0.0),
                 FilterError);
    // The replacement has the right three channels, so the refusal can come only from its five
    // resonators against the four the bank was built with.
    auto bank = make<ResonatorBank::Audio>(0.0, spec({{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}}), 1.0, 0.0);
    EXPECT_THROW(
        bank->setBuffer(spec({{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}}), harness.engine()),
        FilterError);
}
