// The vector oscillator: the bilinear mix of its four corner tables, the phase offset that never
// accumulates, the take-over that stops at the first slot without a table, and a read position that is not
// finite.

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorTableError.hpp"
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

// A constant table reads the same at any position, so the output shows the mixing weights alone. n
// is changed only to give a length that does not match.
std::shared_ptr<QuenmoorBuffer> constantTable(double value, int64_t n = 8) {
    auto table = std::make_shared<QuenmoorBuffer>(n, 1);
    table->fill(value);
    return table;
}

// Frame i holds the value i, so a sample read without interpolation names the frame it came from.
std::shared_ptr<QuenmoorBuffer> rampTable() {
    auto table = std::make_shared<QuenmoorBuffer>(8, 1);
    for (int64_t i = 0; i < 8; ++i)
        table->setValue(static_cast<double>(i), i, 0);
    return table;
}

std::shared_ptr<VectorOscillator::Audio> corners(ValidGeneratorInput x, ValidGeneratorInput y,
                                                 ValidGeneratorInput phase = 0.0,
                                                 ValidGeneratorInput freq = 0.0) {
    // The values 1, 2, 4 and 8 differ so that a swapped corner changes the mix. x goes from the
    // first table to the second, y from the first to the third.
    return make<VectorOscillator::Audio>(constantTable(1.0), constantTable(2.0), constantTable(4.0),
                                         constantTable(8.0), std::move(freq), std::move(x), std::move(y),
                                         std::move(phase), TableInterpolation::linear, 1.0, 0.0);
}

} // namespace

TEST(VectorOscillator, MixesTheFourCornersBilinearly) {
    struct Case {
        double x, y, expected;
    };
    // x = y = 0.5 gives the mean, 15 / 4 = 3.75. x = -3 and y = 7 are clamped to 0 and 1 and read
    // the third corner, 4.
    for (const Case& c : std::vector<Case>{
             {0, 0, 1}, {1, 0, 2}, {0, 1, 4}, {1, 1, 8}, {0.5, 0.5, 3.75}, {-3, 7, 4}, {0.25, 0, 1.25}}) {
        GeneratorHarness harness;
        EXPECT_EQ(harness.renderChannel(corners(c.x, c.y), {2}), std::vector<double>(2, c.expected))
            << c.x << ", " << c.y;
    }
    GeneratorHarness perFrame;
    EXPECT_EQ(perFrame.renderChannel(corners(sequence({0, 1, 0, 1}), sequence({0, 0, 1, 1})), {4}),
              (std::vector<double>{1, 2, 4, 8}));
}

TEST(VectorOscillator, ThePhaseOffsetIsAddedWhereTheTablesAreRead) {
    // Four equal ramps at 6000 Hz (one frame per sample on eight frames) read a quarter cycle on.
    const auto ramp = rampTable();
    GeneratorHarness harness;
    // The weights from 0.3 and 0.6 do not show, as the four tables are the same. The offset 0.25
    // is two of eight frames, so the reading starts at 2.
    const auto out =
        harness.renderChannel(make<VectorOscillator::Audio>(ramp, ramp, ramp, ramp, 6000.0, 0.3, 0.6, 0.25,
                                                            TableInterpolation::none, 1.0, 0.0),
                              {6});
    EXPECT_EQ(out, (std::vector<double>{2, 3, 4, 5, 6, 7}));
    GeneratorHarness perFrame;
    // Base frames 0, 1, 2, 3 with offsets of 0, 4, 0, 4 frames give 0, 5, 2, 7. An offset left in
    // the phase would make the third sample 6.
    EXPECT_EQ(perFrame.renderChannel(make<VectorOscillator::Audio>(ramp, ramp, ramp, ramp, 6000.0, 0.0, 0.0,
                                                                   sequence({0.0, 0.5}),
                                                                   TableInterpolation::none, 1.0, 0.0),
                                     {4}),
              (std::vector<double>{0, 5, 2, 7}));
}

TEST(VectorOscillator, TheTakeOverStopsAtTheFirstSlotWithoutATable) {
    GeneratorHarness harness;
    auto oscillator = corners(0.0, 1.0);
    EXPECT_EQ(harness.renderChannel(oscillator, {1})[0], 4.0);
    oscillator->setBufferB(nullptr, harness.engine());
    oscillator->setBufferC(constantTable(16.0), harness.engine());
    // B has weight 0 at x = 0, y = 1, yet while its slot is empty the whole oscillator outputs 0.
    EXPECT_EQ(harness.renderChannel(oscillator, {2}), std::vector<double>(2, 0.0));
    // C's replacement waited behind the empty B and arrives with B's.
    oscillator->setBufferB(constantTable(2.0), harness.engine());
    EXPECT_EQ(harness.renderChannel(oscillator, {1})[0], 16.0);
    // The four tables must have equal lengths: 9 frames against 8 is refused by the setter, 4
    // against 8 by the constructor.
    EXPECT_THROW(oscillator->setBufferD(constantTable(1.0, 9), harness.engine()), OscillatorTableError);
    EXPECT_THROW(make<VectorOscillator::Audio>(constantTable(1.0), constantTable(1.0, 4), constantTable(1.0),
                                               constantTable(1.0), 1.0, 0.0, 0.0, 0.0,
                                               TableInterpolation::none, 1.0, 0.0),
                 OscillatorTableError);
}

TEST(VectorOscillator, ANonFinitePositionOutputsZeroAndPlaysOn) {
    const auto ramp = rampTable();
    GeneratorHarness harness;
    // The NaN is added after sample 1 is read, so it spoils the position of sample 2, which
    // outputs 0. Sample 3 is 1, one frame on from the start of the table.
    const auto out = harness.renderChannel(
        make<VectorOscillator::Audio>(ramp, ramp, ramp, ramp, sequence({6000.0, notANumber, 6000.0, 6000.0}),
                                      0.0, 0.0, 0.0, TableInterpolation::none, 1.0, 0.0),
        {4});
    EXPECT_EQ(out, (std::vector<double>{0, 1, 0, 1}));
    // Control rate follows OscTable's reading of one table.
    GeneratorHarness a({.controlBlockSize = 16}), b({.controlBlockSize = 16});
    EXPECT_TRUE(sameSamples(
        a.renderChannel(make<VectorOscillator::Control>(ramp, ramp, ramp, ramp, 441.0, 0.5, 0.5, 0.0,
                                                        TableInterpolation::linear, 1.0, 0.0),
                        {512, 100}),
        b.renderChannel(make<OscTable::Control>(ramp, 441.0, 0.0, TableInterpolation::linear, 1.0, 0.0),
                        {512, 100})));
}
