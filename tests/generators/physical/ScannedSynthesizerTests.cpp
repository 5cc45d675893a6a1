// The scanned synthesizer's ring under forces that would pump it without end: constant forces it refuses,
// forces that stop being finite, and sweeps of stiffness and centering force (parametric resonance of the
// lightly damped ring) that once reached 1e21 and infinity. Every sample stays finite and within the
// displacement bound, because a ring that passes it starts again from rest before its block is output.

#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/physical/PhysicalModelErrors.hpp"
#include "QuenmoorSynth/generators/physical/ScannedSynthesizer.hpp"

#include "tests/generators/reverbs/DynamicsReverbTestSupport.hpp"
#include "tests/support/SignalLevels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorDynamicsTest;

namespace {

const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

std::shared_ptr<OscSin::Audio> sine(double freq, double mul = 1.0, double add = 0.0) {
    return make<OscSin::Audio>(freq, 0.0, TableInterpolation::linear, nullptr, mul, add);
}

std::shared_ptr<ScannedSynthesizer::Audio>
ring(ValidGeneratorInput stiffness, ValidGeneratorInput damping, ValidGeneratorInput centering,
     int64_t blockSize, TableInterpolation interpolation = TableInterpolation::linear) {
    return make<ScannedSynthesizer::Audio>(sine(3.0), 220.0, 64, std::move(stiffness), std::move(damping),
                                           std::move(centering), 0, interpolation,
                                           ScannedSynthesizerShape::gaussian, 48000.0, blockSize, 1.0, 0.0);
}

} // namespace

// A constant stiffness or centering force below 0 makes modes that grow at every step (-1e6 gave 23 225
// non-finite samples a second); one that is not a number or infinite has no ring to move. Each is refused
// with its name; 0 is taken.
TEST(ScannedSynthesizer, ConstantForcesThatPushTheRingApartAreRefusedByName) {
    struct Case {
        double stiffness, damping, centering;
        const char* named;
    };
    for (const Case& c :
         {Case{-1e6, 0.05, 1.0, "stiffness"}, Case{-1e-9, 0.05, 1.0, "stiffness"},
          Case{notANumber, 0.05, 1.0, "stiffness"}, Case{inf, 0.05, 1.0, "stiffness"},
          Case{200.0, 0.05, -1.0, "centering force"}, Case{200.0, 0.05, -inf, "centering force"},
          Case{200.0, 0.05, notANumber, "centering force"}, Case{200.0, inf, 1.0, "damping"},
          Case{200.0, notANumber, 1.0, "damping"}}) {
        SCOPED_TRACE(c.named);
        try {
            ring(c.stiffness, c.damping, c.centering, 64);
            ADD_FAILURE() << c.stiffness << " / " << c.damping << " / " << c.centering << " was accepted";
        } catch (const PhysicalModelError& error) {
            EXPECT_EQ(error.kind(), PhysicalModelError::Kind::force);
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
    EXPECT_NO_THROW(ring(0.0, 0.0, 0.0, 64));
    // A generator's values are not known when the ring is built: they are bounded while it plays.
    EXPECT_NO_THROW(ring(looping({-1e6}), 0.05, looping({-1.0}), 64));
}

// A force that is not finite (Log(-1) as the stiffness gave NaN on every sample) leaves the ring at rest for
// its block: that block reads 0 (the output high-pass only lets its last value die away), and the ring moves
// again from rest with the next finite forces.
TEST(ScannedSynthesizer, AForceThatIsNotFiniteLeavesTheRingAtRestForItsBlock) {
    for (const double bad : {notANumber, inf, -inf}) {
        SCOPED_TRACE(bad);
        const auto always = renderSamples(ring(looping({bad}), 0.05, 1.0, 512), 48000);
        for (const double y : always)
            ASSERT_EQ(y, 0.0);
        // Not finite at the last sample of the fourth block only, where the forces are read.
        std::vector<double> stiffness(512 * 8, 200.0);
        stiffness[512 * 4 - 1] = bad;
        for (const int force : {0, 1, 2}) {
            SCOPED_TRACE(force);
            const auto once = ring(force == 0 ? ValidGeneratorInput(sequence(stiffness)) : 200.0,
                                   force == 1 ? ValidGeneratorInput(sequence(stiffness)) : 0.05,
                                   force == 2 ? ValidGeneratorInput(sequence(stiffness)) : 1.0, 512);
            const auto out = renderSamples(once, 512 * 8);
            EXPECT_GT(QuenmoorTest::peakOf(std::vector<double>(out.begin(), out.begin() + 512 * 3)), 0.1);
            const double pole = std::exp(-2.0 * std::numbers::pi * 20.0 / 48000.0);
            for (size_t i = 512 * 3 + 1; i < 512 * 4; ++i)
                ASSERT_NEAR(out[i], pole * out[i - 1], 1e-15) << i;
            for (const double x : once->_positions)
                EXPECT_TRUE(std::isfinite(x));
        }
    }
    const auto excited = make<ScannedSynthesizer::Audio>(
        looping({notANumber}), 220.0, 64, 200.0, 0.05, 1.0, 0, TableInterpolation::linear,
        ScannedSynthesizerShape::gaussian, 48000.0, 512, 1.0, 0.0);
    for (const double y : renderSamples(excited, 4800))
        ASSERT_EQ(y, 0.0);
}

// Modulating the forces is scanned synthesis's main gesture. Stiffness swept around its default pumps the
// lightly damped ring (at 5 Hz it once peaked at 4.4e21 within 20 s, 100 ... 900 at 10 Hz reached infinity),
// and so do centering sweeps, forces below 0 from a generator and a negative damping. Over a minute every
// sample is finite and within twice the bound (with cubic reading, the overshoot of its four-point curve:
// 1.25 times that), the most the output high-pass can make of a ring read within the bound, and the swept
// rings still sound.
TEST(ScannedSynthesizer, SweptForcesKeepEverySampleFiniteAndWithinTheBound) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<ScannedSynthesizer::Audio>()> build;
        double sounds;
    };
    const double bound = scannedSynthesizerMaxDisplacement;
    const std::vector<Case> cases = {
        {"stiffness 50 ... 350 at 5 Hz", [] { return ring(sine(5.0, 150.0, 200.0), 0.05, 1.0, 512); }, 1e-3},
        {"stiffness 100 ... 900 at 10 Hz", [] { return ring(sine(10.0, 400.0, 500.0), 0.05, 1.0, 512); },
         1e-3},
        {"stiffness at 0.7 Hz, block 64", [] { return ring(sine(0.7, 1000.0, 1000.0), 0.05, 1.0, 64); },
         1e-3},
        {"centering 0 ... 1000 at 7 Hz", [] { return ring(200.0, 0.05, sine(7.0, 500.0, 500.0), 512); },
         1e-3},
        {"both, cubic",
         [] {
             return ring(sine(2.0, 300.0, 300.0), 0.01, sine(11.0, 50.0, 50.0), 512,
                         TableInterpolation::cubic);
         },
         1e-3},
        {"stiffness -1e6 from a generator", [] { return ring(looping({-1e6}), 0.05, 1.0, 64); }, 0.0},
        {"centering -50 from a generator", [] { return ring(200.0, 0.05, looping({-50.0}), 512); }, 0.0},
        {"damping -50", [] { return ring(1e4, -50.0, 0.0, 512); }, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scanned = c.build();
        const double limit =
            2.0 * (scanned->_interpolation == TableInterpolation::cubic ? 1.25 * bound : bound);
        const auto out = renderSamples(scanned, 48000 * 60);
        double peak = 0.0;
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << i;
            peak = std::max(peak, std::abs(out[i]));
        }
        EXPECT_LE(peak, limit);
        EXPECT_GT(QuenmoorTest::rmsAboutMean(out, out.size() - 48000), c.sounds);
    }
}
