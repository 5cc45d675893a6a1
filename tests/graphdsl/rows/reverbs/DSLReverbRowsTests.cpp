/*
 * Tests five reverb generators as built from graph text: typed programs must give exactly the
 * samples of the same graphs constructed in C++, and arguments the reverbs cannot take must
 * produce a build error of the right kind on the right label. Both tests draw on one static table
 * with a usable stereo impulse response and two buffers meant to be refused. The C++ graphs read
 * that same response directly, so both sides convolve with equal data.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/reverbs/ConvolutionReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/FreeVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/GVerb.hpp"
#include "QuenmoorSynth/generators/reverbs/PlateReverb.hpp"
#include "QuenmoorSynth/generators/reverbs/SpringReverb.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

// Two decaying waves that differ in pitch, decay and start: frame 0 is 0 on the first channel and
// 1 on the second. Swapped or merged channels would therefore change the samples.
std::shared_ptr<QuenmoorBuffer> stereoResponse() {
    static const auto buffer = [] {
        auto made = std::make_shared<QuenmoorBuffer>(700, 2);
        // The index must stay signed: the envelopes negate it, and an unsigned type would wrap to
        // a huge value instead of giving a decay.
        for (int64_t k = 0; k < 700; ++k) {
            made->setValue(std::sin(0.37 * static_cast<double>(k)) * std::exp(-k / 100.0), k, 0);
            made->setValue(std::cos(0.21 * static_cast<double>(k)) * std::exp(-k / 150.0), k, 1);
        }
        return made;
    }();
    return buffer;
}

const DSLBufferTable& resources() {
    // "long" holds 65537 frames. Cut into partitions of 4 it needs 16385 of them, one more than
    // 16384, which is why a refusal below pairs it with that size.
    static const DSLBufferTable table({{"room", stereoResponse()},
                                       {"gone",
                                        [] {
                                            // The pointer itself is valid and the buffer had a
                                            // usable shape; only the call to invalidate makes it
                                            // unfit.
                                            auto invalid = std::make_shared<QuenmoorBuffer>(16, 1);
                                            invalid->invalidate();
                                            return invalid;
                                        }()},
                                       {"long", std::make_shared<QuenmoorBuffer>(16384 * 4 + 1, 1)}});
    return table;
}

// Matches OscSawtooth(220) in the programs, and gives each graph a generator of its own.
ValidGeneratorInput saw() {
    return ValidGeneratorInput(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0));
}

} // namespace

TEST(DSLReverbRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    // Whole-number arguments typed with a fraction are cut, not rounded: a partitionSize of 64.9
    // becomes 64 and a FreeVerb spread of 40.9 becomes 40.
    const std::vector<std::pair<std::string, std::function<ValidGeneratorInput()>>> cases = {
        {"ConvolutionReverb(OscSawtooth(220), room)",
         [] { return make<ConvolutionReverb::Audio>(saw(), *stereoResponse(), 256, 0.5, 1.0, 0.0); }},
        {"ConvolutionReverb(OscSawtooth(220), room, partitionSize: 64.9, mix: 1, mul: 0.5)",
         [] { return make<ConvolutionReverb::Audio>(saw(), *stereoResponse(), 64, 1.0, 0.5, 0.0); }},
        {"FreeVerb(OscSawtooth(220))",
         [] { return make<FreeVerb::Audio>(saw(), 0.5, 0.5, 0.33, 23, 44100.0, 1.0, 0.0); }},
        {"FreeVerb(OscSawtooth(220), 0.9, 0.1, 0.7, spread: 40.9, sampleRate: 48000)",
         [] { return make<FreeVerb::Audio>(saw(), 0.9, 0.1, 0.7, 40, 48000.0, 1.0, 0.0); }},
        {"GVerb(OscSawtooth(220))",
         [] {
             return make<GVerb::Audio>(saw(), 30.0, 5.0, 0.5, 0.75, 15.0, 0.4, 0.5, 0.0, 44100.0, 1.0, 0.0);
         }},
        {"GVerb(OscSawtooth(220), roomSize: 12, reverbTime: 1.5, spread: 7.5, dryLevel: 0.3, sampleRate: "
         "48000)",
         [] {
             // Compared with the default case above, only the labelled values change. The spread
             // stays 7.5 here, where FreeVerb would drop the fraction.
             return make<GVerb::Audio>(saw(), 12.0, 1.5, 0.5, 0.75, 7.5, 0.4, 0.5, 0.3, 48000.0, 1.0, 0.0);
         }},
        {"PlateReverb(OscSawtooth(220))",
         [] {
             return make<PlateReverb::Audio>(saw(), 0.7, 0.9995, 0.0005, 0.5, 1.0, 0.0, 0.3, 44100.0, 1.0,
                                             0.0);
         }},
        {"PlateReverb(OscSawtooth(220), preDelay: 0.01, modRate: 3, sampleRate: 48000, add: 0.1)",
         [] {
             // modRate and preDelay fill neighbouring places, 3.0 and then 0.01, although the text
             // names them in the other order.
             return make<PlateReverb::Audio>(saw(), 0.7, 0.9995, 0.0005, 0.5, 3.0, 0.01, 0.3, 48000.0, 1.0,
                                             0.1);
         }},
        {"SpringReverb(OscSawtooth(220))",
         [] {
             // The false before mul and add has no counterpart in either SpringReverb program, so
             // it pins what the row passes by itself.
             return make<SpringReverb::Audio>(saw(), 2.0, 0.5, 0.3, 0.3, 0.005, 44100.0, false, 1.0, 0.0);
         }},
        {"SpringReverb(OscSawtooth(220), 1, 0.9, 0.1, 0.6, 0.02, 48000)",
         [] { return make<SpringReverb::Audio>(saw(), 1.0, 0.9, 0.1, 0.6, 0.02, 48000.0, false, 1.0, 0.0); }},
    };
    // The trace names the program in any failure, since the comparison alone would print only
    // samples.
    for (const auto& [program, build] : cases) {
        SCOPED_TRACE(program);
        const auto typed = QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf(program, resources()), 3);
        const auto built = QuenmoorDSLTest::render(build(), 3);
        EXPECT_EQ(typed, built);
    }
    // Equality above shows that both sides agree, not how many channels they have: FreeVerb must
    // widen a single input to two, while SpringReverb keeps one.
    EXPECT_EQ(QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf("FreeVerb(1)", resources())).size(), 2u);
    EXPECT_EQ(QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf("SpringReverb(1)", resources())).size(), 1u);
}

TEST(DSLReverbRows, ValuesTheReverbsCannotTakeAreBuildErrors) {
    const auto outOfRange = DSLBuildError::Kind::numberOutOfRange;
    const auto buffer = DSLBuildError::Kind::expectedBuffer;
    const auto missing = DSLBuildError::Kind::missingArgument;
    // An invalidated or overlong response reports the same kind as a plain number given for the
    // response. A partitionSize of 100 is no power of two; 16384 is one, yet is still refused.
    const std::vector<QuenmoorDSLTest::Refusal> rows = {
        {"ConvolutionReverb(1)", "ConvolutionReverb", "ir", missing},
        {"ConvolutionReverb(1, 2)", "ConvolutionReverb", "ir", buffer},
        {"ConvolutionReverb(1, gone)", "ConvolutionReverb", "ir", buffer},
        {"ConvolutionReverb(1, long, partitionSize: 4)", "ConvolutionReverb", "ir", buffer},
        {"ConvolutionReverb(1, room, partitionSize: 100)", "ConvolutionReverb", "partitionSize", outOfRange},
        {"ConvolutionReverb(1, room, partitionSize: 16384)", "ConvolutionReverb", "partitionSize",
         outOfRange},
        {"FreeVerb(1, spread: 1e9)", "FreeVerb", "spread", outOfRange},
        {"FreeVerb(1, sampleRate: 1e7)", "FreeVerb", "sampleRate", outOfRange},
        {"GVerb(1, spread: 1e12)", "GVerb", "spread", outOfRange},
        {"GVerb(1, sampleRate: 0)", "GVerb", "sampleRate", outOfRange},
        {"PlateReverb(1, preDelay: 1e6)", "PlateReverb", "preDelay", outOfRange},
        {"PlateReverb(1, sampleRate: -1)", "PlateReverb", "sampleRate", outOfRange},
        {"SpringReverb(1, preDelay: 1e6)", "SpringReverb", "preDelay", outOfRange},
        {"SpringReverb(1, sampleRate: 1e300 * 1e300)", "SpringReverb", "sampleRate", outOfRange},
        {"GVerb()", "GVerb", "source", missing},
    };
    // The table is needed here so that "room", "gone" and "long" resolve and each refusal comes
    // from the argument under test.
    QuenmoorDSLTest::expectRefusals(rows, resources());
    // A pre-delay that is a generator sizes nothing and is accepted whatever it will deliver.
    EXPECT_FALSE(
        QuenmoorDSLTest::failureOf("PlateReverb(1, preDelay: OscSawtooth(1, mul: 1e9))", resources()));
}
