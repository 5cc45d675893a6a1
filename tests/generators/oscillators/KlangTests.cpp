// The sine bank: partials summed from a partials buffer, the scale and offset read once per block,
// replacements that keep the running phases, silence without a partials buffer and recovery from a phase that
// is not finite.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

struct Partial {
    double freq, amp, phase;
};

std::shared_ptr<QuenmoorBuffer> partialsBuffer(const std::vector<Partial>& partials) {
    auto buffer =
        std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(partials.size()), klangSpecChannelCount);
    for (size_t j = 0; j < partials.size(); ++j) {
        const auto frame = static_cast<int64_t>(j);
        buffer->setValue(partials[j].freq, frame, klangFreqChannel);
        buffer->setValue(partials[j].amp, frame, klangAmpChannel);
        buffer->setValue(partials[j].phase, frame, klangPhaseChannel);
    }
    return buffer;
}

std::shared_ptr<Klang::Audio> bank(const std::vector<Partial>& partials, ValidGeneratorInput scale,
                                   ValidGeneratorInput offset, double mul = 1.0, double add = 0.0) {
    return make<Klang::Audio>(partialsBuffer(partials), std::move(scale), std::move(offset),
                              TableInterpolation::linear, nullptr, mul, add);
}

std::vector<double> sine(double freq, double phase, int64_t n) {
    GeneratorHarness harness;
    std::vector<int64_t> segments;
    for (int64_t left = n; left > 0; left -= 512)
        segments.push_back(std::min<int64_t>(left, 512));
    return harness.renderChannel(
        make<OscSin::Audio>(freq, phase, TableInterpolation::linear, nullptr, 1.0, 0.0), segments);
}

} // namespace

TEST(Klang, OnePartialIsTheSineOscillatorAtTheScaledFrequency) {
    GeneratorHarness harness;
    const auto out = harness.renderChannel(bank({{1.0, 1.0, 0.25}}, 440.0, 0.0), {512, 300});
    EXPECT_EQ(out[0], 1.0);
    const auto expected = sine(440.0, 0.25, 812);
    for (size_t k = 0; k < out.size(); ++k)
        ASSERT_NEAR(out[k], expected[k], 1e-12) << k;

    // Scale 0 and offset 100: 100 Hz whatever the frequency channel says.
    GeneratorHarness other;
    const auto offsetOnly =
        other.renderChannel(bank({{777.0, 0.5, 0.0}, {3.0, 0.5, 0.0}}, 0.0, 100.0), {512});
    const auto hundred = sine(100.0, 0.0, 512);
    for (size_t k = 0; k < 512; ++k)
        ASSERT_NEAR(offsetOnly[k], hundred[k], 1e-12) << k;
}

TEST(Klang, PartialsSumWithoutNormalisation) {
    GeneratorHarness harness;
    const auto out = harness.renderChannel(bank({{1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}}, 480.0, 0.0), {100});
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), 2.0, 1e-12);
    // A negative frequency runs backwards: the mirror image of the forward sine.
    GeneratorHarness backwards, forwards;
    const auto down = backwards.renderChannel(bank({{-1.0, 1.0, 0.0}}, 1000.0, 0.0), {48});
    const auto up = forwards.renderChannel(bank({{1.0, 1.0, 0.0}}, 1000.0, 0.0), {48});
    for (size_t k = 0; k < 48; ++k)
        ASSERT_NEAR(down[k], -up[k], 1e-12) << k;
}

TEST(Klang, ScaleAndOffsetActWithTheLastFrameTheirBlockHolds) {
    // A ramping scale acts with its last frame for the whole block.
    GeneratorHarness harness;
    const auto ramped =
        harness.renderChannel(bank({{1.0, 1.0, 0.0}}, sequence({0.0, 0.0, 0.0, 300.0}), 0.0), {4});
    const auto expected = sine(300.0, 0.0, 4);
    for (size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(ramped[k], expected[k], 1e-12) << k;

    // A block without a channel: the input's own value (0 for a generator), so only the offset sounds.
    GeneratorHarness silentHarness;
    const auto offsetOnly =
        silentHarness.renderChannel(bank({{1.0, 1.0, 0.0}}, withoutChannels(), 200.0), {16});
    const auto twoHundred = sine(200.0, 0.0, 16);
    for (size_t k = 0; k < 16; ++k)
        EXPECT_NEAR(offsetOnly[k], twoHundred[k], 1e-12) << k;
}

TEST(Klang, AReplacementKeepsTheRunningPhases) {
    GeneratorHarness harness;
    auto klang = bank({{1.0, 1.0, 0.0}}, 375.0, 0.0);
    const auto before = harness.renderChannel(klang, {64});
    klang->setBuffer(partialsBuffer({{1.0, 0.5, 0.25}}), harness.engine());
    const auto after = harness.renderChannel(klang, {64});
    const auto expected = sine(375.0, 0.0, 128);
    for (size_t k = 0; k < 64; ++k) {
        ASSERT_NEAR(before[k], expected[k], 1e-12) << k;
        ASSERT_NEAR(after[k], 0.5 * expected[64 + k], 1e-12) << k;
    }
    // None: silence through the multiply-add, and no phase moves.
    klang->setBuffer(nullptr, harness.engine());
    auto withAdd = bank({{1.0, 1.0, 0.0}}, 375.0, 0.0, 1.0, 0.5);
    withAdd->setBuffer(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(withAdd, {3}), std::vector<double>(3, 0.5));
    EXPECT_EQ(harness.renderChannel(klang, {3}), std::vector<double>(3, 0.0));
    EXPECT_NEAR(klang->_phase[0], std::fmod(128.0 * 375.0 * 32768.0 / 48000.0, 32768.0), 1e-6);
}

TEST(Klang, ANonFinitePartialIsSilentAndRecovers) {
    GeneratorHarness harness;
    auto klang = bank({{1.0, 1.0, 0.25}, {notANumber, 1.0, 0.0}}, sequence({480.0, 480.0, inf, 480.0}), 0.0);
    const auto out = harness.renderChannel(klang, {1, 1, 1, 1, 1});
    // The NaN partial adds nothing once its phase is NaN (its first frame reads sin 0 = 0). An infinite
    // scale leaves the first partial's phase not finite after its frame: the next frame is silent and the
    // partial starts again from phase 0.
    EXPECT_NEAR(out[0], 1.0, 1e-12);
    EXPECT_NEAR(out[1], std::cos(2.0 * M_PI * 0.01), 1e-7);
    EXPECT_NEAR(out[2], std::cos(2.0 * M_PI * 0.02), 1e-7);
    EXPECT_EQ(out[3], 0.0);
    EXPECT_NEAR(out[4], std::sin(2.0 * M_PI * 0.01), 1e-7);
}

TEST(Klang, RefusesPartialsBuffersOfAnotherShape) {
    GeneratorHarness harness;
    EXPECT_THROW(make<Klang::Audio>(std::make_shared<QuenmoorBuffer>(4, 2), 1.0, 0.0,
                                    TableInterpolation::linear, nullptr, 1.0, 0.0),
                 OscillatorTableError);
    EXPECT_THROW(make<Klang::Audio>(partialsBuffer({{1, 1, 0}}), 1.0, 0.0, TableInterpolation::linear,
                                    std::make_shared<QuenmoorBuffer>(1000, 1), 1.0, 0.0),
                 OscillatorTableError);
    auto klang = bank({{1.0, 1.0, 0.0}, {2.0, 1.0, 0.0}}, 1.0, 0.0);
    EXPECT_THROW(klang->setBuffer(partialsBuffer({{1.0, 1.0, 0.0}}), harness.engine()), OscillatorTableError);
}
