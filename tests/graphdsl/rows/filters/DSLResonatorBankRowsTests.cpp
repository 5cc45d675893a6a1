/*
 * Renders resonator banks described by a buffer, once from graph text and once from C++, and
 * expects equal samples. One shared spec buffer serves both sides: the text reaches it by name
 * through the resource table, the lambdas through the function that makes it. The table also
 * carries a buffer of the wrong shape, which the refusal test uses next to missing and mistyped
 * arguments.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/filters/ResonatorBanks.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

/// Three resonators: frequency, then 0.5 and 0.2 in channels 1 and 2.
std::shared_ptr<QuenmoorBuffer> bankSpec() {
    // Created once, so the name spec in the table and the C++ graphs refer to one and the same
    // object.
    static const std::shared_ptr<QuenmoorBuffer> spec = [] {
        auto buffer = std::make_shared<QuenmoorBuffer>(3, 3);
        // Each frame is one resonator and each channel one of its properties. The frequencies come
        // out as 400, 800 and 1200 for k = 0, 1 and 2.
        for (int64_t k = 0; k < 3; ++k) {
            buffer->setValue(400.0 * static_cast<double>(k + 1), k, 0);
            buffer->setValue(0.5, k, 1);
            buffer->setValue(0.2, k, 2);
        }
        return buffer;
    }();
    return spec;
}

const DSLBufferTable& resources() {
    // The buffer called mono has three frames but a single channel, so it offers frequencies
    // without the two further values that a bank reads.
    static const DSLBufferTable table(
        {{"spec", bankSpec()}, {"mono", std::make_shared<QuenmoorBuffer>(3, 1)}});
    return table;
}

// Returns an empty string if the text builds. Searching that for a label finds nothing, so a text
// accepted by mistake fails the checks below.
std::string failureOf(const std::string& text) {
    try {
        DSLInterpreter::evaluate(text, resources());
    } catch (const DSLBuildError& error) {
        return error.description();
    }
    return {};
}

// Matches LFSawtooth(110) in the texts; it is a different oscillator class from OscSawtooth, and
// the two are not interchangeable in an exact comparison.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<LFSawtooth::Audio>(110.0, 0.0, 1.0, 0.0));
}

} // namespace

TEST(DSLResonatorBankRows, TypedBanksRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // The second Klank case gives freqscale, freqoffset and decayscale three different values,
    // 0.5, 30 and 2, so labels wired to each other's slots would change the sound. The first
    // leaves them out and so pins their defaults at 1, 0 and 1.
    const std::vector<QuenmoorDSLTest::SameGraph> cases = {
        {"Klank(LFSawtooth(110), spec)",
         [] { return make<Klank::Audio>(saw(), bankSpec(), 1.0, 0.0, 1.0, 1.0, 0.0); }},
        {"Klank(LFSawtooth(110), spec, freqscale: 0.5, freqoffset: 30, decayscale: 2, mul: 0.1)",
         [] { return make<Klank::Audio>(saw(), bankSpec(), 0.5, 30.0, 2.0, 0.1, 0.0); }},
        {"ResonatorBank(LFSawtooth(110), spec, add: 0.5)",
         [] { return make<ResonatorBank::Audio>(saw(), bankSpec(), 1.0, 0.5); }},
    };
    // The table has to be passed along, or the word spec in the texts would not resolve.
    QuenmoorDSLTest::expectSameSamples(cases, resources());
}

// Looks for the name of the label, or in the last check of the row, inside the message, leaving
// the rest of the wording free to change. The wrong buffers fail for two reasons: 3 is no buffer,
// and mono has too few channels.
TEST(DSLResonatorBankRows, RefusalsNameTheRowAndTheLabel) {
    EXPECT_NE(failureOf("Klank(buffer: spec)").find("input"), std::string::npos);
    EXPECT_NE(failureOf("Klank(LFSawtooth(110))").find("buffer"), std::string::npos);
    EXPECT_NE(failureOf("Klank(LFSawtooth(110), mono)").find("buffer"), std::string::npos);
    EXPECT_NE(failureOf("ResonatorBank(LFSawtooth(110), 3)").find("buffer"), std::string::npos);
    EXPECT_NE(failureOf("ResonatorBank(LFSawtooth(110), mono)").find("ResonatorBank"), std::string::npos);
}
