// The table oscillator: tables of any length, its readings at the table's end, replacements posted while
// it plays (in order, retired off the audio thread, eight at most), silence without a table and recovery
// from a phase that is not finite.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

/// A one-channel table holding `values`.
std::shared_ptr<QuenmoorBuffer> table(const std::vector<double>& values) {
    // Built by hand because each point needs its own value. The length is whatever the list gives,
    // so a test can use 1, 4 or 1000 points.
    auto buffer = std::make_shared<QuenmoorBuffer>(static_cast<int64_t>(values.size()), 1);
    for (size_t i = 0; i < values.size(); ++i)
        buffer->setValue(values[i], static_cast<int64_t>(i), 0);
    return buffer;
}

// Since every point is equal, a rendered sample tells which table was read, whatever the phase or
// interpolation.
std::shared_ptr<QuenmoorBuffer> constantTable(int64_t n, double value) {
    auto buffer = std::make_shared<QuenmoorBuffer>(n, 1);
    buffer->fill(value);
    return buffer;
}

} // namespace

// Both oscillators must agree bit for bit on the shared default table, so a change to the phase or
// reading arithmetic of one has to be made in the other too.
TEST(OscTable, PlaysThePowerOfTwoSineTableExactlyAsOscSin) {
    for (const TableInterpolation interpolation :
         {TableInterpolation::none, TableInterpolation::linear, TableInterpolation::cubic}) {
        GeneratorHarness a, b;
        // Each call builds a new source from the same seed, so both oscillators see equal
        // frequencies without sharing a source's position. The range reaches below zero, which
        // takes the phase over both ends of the table.
        const auto freqs = [] { return sequence(uniformNoise(331, -3000.0, 9000.0, 5)); };
        EXPECT_TRUE(
            sameSamples(a.renderChannel(make<OscTable::Audio>(oscSinDefaultTable(), freqs(), 0.3,
                                                              interpolation, 1.0, 0.0),
                                        {512, 511, 7}),
                        b.renderChannel(make<OscSin::Audio>(freqs(), 0.3, interpolation, nullptr, 1.0, 0.0),
                                        {512, 511, 7})));
        // 512 frames are 32 whole chunks of 16, while 100 frames end in a partial chunk of 4. The
        // start phase of -0.2 has to be wrapped first.
        GeneratorHarness c({.controlBlockSize = 16}), d({.controlBlockSize = 16});
        EXPECT_TRUE(
            sameSamples(c.renderChannel(make<OscTable::Control>(oscSinDefaultTable(), 437.0, -0.2,
                                                                interpolation, 2.0, 0.5),
                                        {512, 100}),
                        d.renderChannel(make<OscSin::Control>(437.0, -0.2, interpolation, nullptr, 2.0, 0.5),
                                        {512, 100})));
    }
}

TEST(OscTable, ReadsAcrossTheEndOfATableOfAnyLength) {
    std::vector<double> values(1000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i);
    GeneratorHarness harness;
    // Phase 999.5 frames, frequency 0: halfway between frame 999 and frame 0.
    const auto linear = harness.renderChannel(
        make<OscTable::Audio>(table(values), 0.0, 0.9995, TableInterpolation::linear, 1.0, 0.0), {2});
    // The mean of 999 and 0 is 499.5. A tolerance is needed because 0.9995 has no exact double, so
    // the start can lie a hair off frame 999.5.
    EXPECT_NEAR(linear[0], 499.5, 1e-9);

    // Cubic at phase 0.5 of a four-point table reads N - 1, 0, 1, 2.
    const std::vector<double> four = {1.0, 2.0, 4.0, 8.0};
    // The neighbours are a = 8, b = 1, c = 2, d = 4 with fraction 0.5, so 0.25 and 0.125 are its
    // square and cube. The result is 0.5 * (-1 + 3.75 - 0.875) = 0.9375.
    const double expected =
        0.5 * (((2.0 * 1.0 + (2.0 - 8.0) * 0.5) + (((2.0 * 8.0 - 5.0 * 1.0) + 4.0 * 2.0) - 4.0) * 0.25) +
               (((3.0 * 1.0 - 8.0) - 3.0 * 2.0) + 4.0) * 0.125);
    EXPECT_TRUE(sameDouble(periodicTableValue(four.data(), 4, 0.5, TableInterpolation::cubic), expected));

    // A one-point table reads its point everywhere.
    GeneratorHarness one;
    // All four cubic neighbours wrap to the single point, so the differences cancel and 0.5 * (2 *
    // 0.75) gives exactly 0.75 at any phase.
    EXPECT_EQ(
        one.renderChannel(
            make<OscTable::Audio>(table({0.75}), 1234.5, 0.3, TableInterpolation::cubic, 1.0, 0.0), {5}),
        std::vector<double>(5, 0.75));
}

TEST(OscTable, ANonFinitePhaseOutputsZeroAndPlaysOnFromZero) {
    GeneratorHarness harness;
    const std::vector<double> ramp = {0.0, 1.0, 2.0, 3.0};
    // 12000 Hz on a four-point table at 48 kHz: one frame per sample.
    const auto out = harness.renderChannel(
        make<OscTable::Audio>(table(ramp), sequence({12000.0, notANumber, 12000.0, 12000.0, 12000.0}), 0.25,
                              TableInterpolation::none, 1.0, 0.0),
        {5});
    // Phase 0.25 of four points starts at frame 1. The NaN is the second frequency, so the second
    // sample still reads 2. The third gives 0, and the phase then advances from 0 to 1 and 2.
    EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 0.0, 1.0, 2.0}));
    GeneratorHarness other;
    // Here the start phase itself is the NaN: the first sample is 0 and the next ones step on from
    // frame 0.
    const auto fromStart = other.renderChannel(
        make<OscTable::Audio>(table(ramp), 12000.0, notANumber, TableInterpolation::linear, 1.0, 0.0), {3});
    EXPECT_EQ(fromStart, (std::vector<double>{0.0, 1.0, 2.0}));
}

TEST(OscTable, ReplacementsAreTakenOverInOrderAndTheReplacedOnesReleasedOffTheAudioThread) {
    GeneratorHarness harness;
    auto oscillator =
        make<OscTable::Audio>(constantTable(16, -1.0), 0.0, 0.0, TableInterpolation::none, 1.0, 0.0);
    EXPECT_EQ(harness.renderChannel(oscillator, {1})[0], -1.0);

    // Weak pointers watch each table's lifetime without extending it, so expiry shows exactly when
    // the last owner let go.
    std::vector<std::weak_ptr<QuenmoorBuffer>> posted;
    // No block is rendered inside this loop, so nothing empties the slots: tables 1 to 8 fill them
    // and the ninth finds no room.
    for (int k = 1; k <= 9; ++k) {
        auto replacement = constantTable(16, k);
        posted.push_back(replacement);
        oscillator->setTable(std::move(replacement), harness.engine());
    }
    // A dropped replacement is reported through the engine's overflow flag rather than by an
    // exception from setTable.
    EXPECT_TRUE(harness.engine()._killQueueOverflowed().load());
    EXPECT_TRUE(posted[8].expired()); // the ninth was dropped on the posting thread
    // One block start takes over all eight posted tables in order, so 1 to 7 are replaced without
    // being heard and 8 plays from the first sample.
    EXPECT_EQ(harness.renderChannel(oscillator, {2}), (std::vector<double>{8.0, 8.0}));
    // The replaced tables wait in the engine's retire ring until the free queue releases them.
    EXPECT_FALSE(posted[0].expired());
    harness.engine().drainFreeQueue();
    for (int k = 0; k < 7; ++k)
        EXPECT_TRUE(posted[static_cast<size_t>(k)].expired()) << k;
    // The eighth table is the one now playing, so the oscillator still owns it after the drain.
    EXPECT_FALSE(posted[7].expired());
}

TEST(OscTable, NoTableIsSilenceThroughTheMultiplyAdd) {
    GeneratorHarness harness;
    auto oscillator =
        make<OscTable::Audio>(constantTable(8, 1.0), 0.0, 0.0, TableInterpolation::none, 1.0, 0.5);
    oscillator->setTable(nullptr, harness.engine());
    // Silence is a table reading of 0 before the multiply and add, so the output is 0 * 1.0 + 0.5
    // = 0.5, not 0.
    EXPECT_EQ(harness.renderChannel(oscillator, {3}), std::vector<double>(3, 0.5));
    // None followed by a table before the next block: the table plays at once.
    oscillator->setTable(nullptr, harness.engine());
    oscillator->setTable(constantTable(8, 2.0), harness.engine());
    // The later post wins: 2.0 * 1.0 + 0.5 = 2.5 from the first sample, with no silent sample
    // between.
    EXPECT_EQ(harness.renderChannel(oscillator, {2}), std::vector<double>(2, 2.5));

    auto control =
        make<OscTable::Control>(constantTable(8, 1.0), 0.0, 0.0, TableInterpolation::none, 1.0, 0.0);
    // Posted before the first render, so the table of ones is never heard and the control ramp has
    // nothing to fall from.
    control->setTable(nullptr, harness.engine());
    EXPECT_EQ(harness.renderChannel(control, {4}), std::vector<double>(4, 0.0));
}

TEST(OscTable, RefusesTablesOfAnotherShapeOnThePostingThread) {
    GeneratorHarness harness;
    EXPECT_THROW(make<OscTable::Audio>(std::make_shared<QuenmoorBuffer>(100, 2), 440.0, 0.0,
                                       TableInterpolation::linear, 1.0, 0.0),
                 OscillatorTableError);
    auto oscillator =
        make<OscTable::Audio>(constantTable(100, 1.0), 440.0, 0.0, TableInterpolation::linear, 1.0, 0.0);
    // The constructor accepts any length, but a replacement must match the table in place: 99
    // points against 100 is refused, and so is a second channel.
    EXPECT_THROW(oscillator->setTable(constantTable(99, 1.0), harness.engine()), OscillatorTableError);
    EXPECT_THROW(oscillator->setTable(std::make_shared<QuenmoorBuffer>(100, 2), harness.engine()),
                 OscillatorTableError);
    // A refused replacement posts nothing: the table in place plays on.
    EXPECT_EQ(harness.renderChannel(oscillator, {4}), std::vector<double>(4, 1.0));
}
