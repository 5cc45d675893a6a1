// A frequency that is a plain number takes the oscillators' constant-increment loops (a small step skips the
// wrap's range tests); the same frequency given as a generator is read per sample through the general loops.
// Both must give the same samples bit for bit, at every frequency and start phase, over odd segment lengths.

#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"

#include "OscillatorTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using namespace QuenmoorOscillatorTest;
using QuenmoorTest::GeneratorHarness;

namespace {

using MakeAt = std::function<ValidGeneratorInput(ValidGeneratorInput freq, double phase)>;

struct OscillatorClass {
    std::string name;
    MakeAt make;
};

template <class G>
OscillatorClass phaseClass(std::string name) {
    return {std::move(name), [](ValidGeneratorInput f, double p) { return make<G>(f, p, 1.0, 0.0); }};
}

template <class G>
OscillatorClass pulseClass(std::string name) {
    return {std::move(name), [](ValidGeneratorInput f, double p) { return make<G>(f, 0.3, p, 1.0, 0.0); }};
}

OscillatorClass sineClass(std::string name, TableInterpolation interpolation) {
    return {std::move(name), [interpolation](ValidGeneratorInput f, double p) {
                return make<OscSin::Audio>(f, p, interpolation, nullptr, 1.0, 0.0);
            }};
}

} // namespace

TEST(ConstantFrequency, SameSamplesAsTheFrequencyReadPerSample) {
    const std::vector<OscillatorClass> classes = {
        sineClass("OscSin none", TableInterpolation::none),
        sineClass("OscSin linear", TableInterpolation::linear),
        sineClass("OscSin cubic", TableInterpolation::cubic),
        phaseClass<LFSawtooth::Audio>("LFSawtooth"),
        phaseClass<LFSquare::Audio>("LFSquare"),
        phaseClass<LFTriangle::Audio>("LFTriangle"),
        pulseClass<LFDutyCycle::Audio>("LFDutyCycle"),
        phaseClass<OscSawtooth::Audio>("OscSawtooth"),
        phaseClass<OscSquare::Audio>("OscSquare"),
        phaseClass<OscTriangle::Audio>("OscTriangle"),
        pulseClass<OscDutyCycle::Audio>("OscDutyCycle"),
    };
    // Half the sample rate is the largest small step; beyond it, below 0 and at 0 the general loop runs.
    const std::vector<double> frequencies = {0.0,     -0.0,    1e-3,     40.0,    440.0,  1234.5678, 11999.9,
                                             23999.9, 24000.0, 24000.01, 30000.0, -440.0, -30000.0,  96000.0};
    // -1e-300 reduces to a start phase of exactly one cycle.
    const std::vector<double> phases = {0.0, 0.3, 0.999999, -1e-300};
    const std::vector<int64_t> lengths = {1, 7, 63, 64, 65, 511, 512};
    for (const OscillatorClass& c : classes)
        for (double f : frequencies)
            for (double p : phases) {
                GeneratorHarness constantHarness, perSampleHarness;
                const auto constant = constantHarness.renderChannel(c.make(f, p), lengths);
                const auto perSample =
                    perSampleHarness.renderChannel(c.make(make<ConstantGeneratorInput>(f), p), lengths);
                EXPECT_TRUE(sameSamples(constant, perSample)) << c.name << " at " << f << " Hz, phase " << p;
            }
}
