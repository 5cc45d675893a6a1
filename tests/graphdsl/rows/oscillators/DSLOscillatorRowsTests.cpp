/*
 * Checks oscillator, pulse, table and phasor generators as they are reached from typed graph text.
 * The first two tests pair each program with a lambda that builds the same graph in C++ and
 * require equal samples, so they pin argument order and defaults as well as sound. The refusal
 * checks feed faulty programs through a local helper and compare the error text. Both kinds
 * resolve buffer names against one shared table, which is built on first use and holds tables that
 * should work beside ones that should be refused.
 */
#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/Impulse.hpp"
#include "QuenmoorSynth/generators/oscillators/Klang.hpp"
#include "QuenmoorSynth/generators/oscillators/LFGauss.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscTable.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/Phasor.hpp"
#include "QuenmoorSynth/generators/oscillators/VectorOscillator.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;
using QuenmoorDSLTest::expectSameSamples;
using QuenmoorDSLTest::input;
using QuenmoorDSLTest::SameGraph;
using QuenmoorDSLTest::triangleTable;

namespace {

/// A one-period rising ramp of 1024 frames, from -1 towards 1.
std::shared_ptr<QuenmoorBuffer> rampTable() {
    // The lambda runs once, on the first call; later calls hand out the same buffer, so a table
    // looked up by name and one passed in C++ are a single object.
    static const std::shared_ptr<QuenmoorBuffer> table = [] {
        auto buffer = std::make_shared<QuenmoorBuffer>(1024, 1);
        // Dividing by 512.0 keeps the arithmetic in floating point: frame 0 gives -1, frame 512
        // gives 0 and frame 1023 gives about 0.998. The value 1 is not reached, so the jump falls
        // between the last frame and the first.
        for (int64_t i = 0; i < 1024; ++i)
            buffer->setValue(i / 512.0 - 1, i, 0);
        return buffer;
    }();
    return table;
}

/// Two partials: 1 and 3 times the scale, amplitudes 0.5 and 0.25, the second starting a quarter in.
std::shared_ptr<QuenmoorBuffer> partials() {
    // Built once and shared, because the typed Klang patches find it through the resource table
    // while the C++ graphs call this function directly.
    static const std::shared_ptr<QuenmoorBuffer> spec = [] {
        // One frame per partial, with the channel choosing which property is stored: frequency,
        // amplitude or phase.
        auto buffer = std::make_shared<QuenmoorBuffer>(2, klangSpecChannelCount);
        // Frequencies are stored as factors, not as final pitches: a scale of 220 turns 1 and 3
        // into 220 and 660.
        buffer->setValue(1.0, 0, klangFreqChannel);
        buffer->setValue(0.5, 0, klangAmpChannel);
        buffer->setValue(3.0, 1, klangFreqChannel);
        buffer->setValue(0.25, 1, klangAmpChannel);
        // Only the second partial gets a phase here; the first keeps what a new buffer holds in
        // that channel.
        buffer->setValue(0.25, 1, klangPhaseChannel);
        return buffer;
    }();
    return spec;
}

/// "tab" and "ramp" are usable tables of one length; "wide" has two channels and "odd" a length that is no
/// power of two.
const DSLBufferTable& resources() {
    // Each bad table breaks one rule at a time: "wide" has 1024 frames, so only its channel count
    // is at fault, and "odd" has one channel, so only its 1000 frames are. Keep that separation
    // when adding entries, or a refusal no longer shows which rule caught it. The table is static,
    // so references to it stay valid across tests.
    static const DSLBufferTable table({{"tab", triangleTable()},
                                       {"ramp", rampTable()},
                                       {"wide", std::make_shared<QuenmoorBuffer>(1024, 2)},
                                       {"odd", std::make_shared<QuenmoorBuffer>(1000, 1)},
                                       {"partials", partials()}});
    return table;
}

// Binds the shared table, so that a program naming "tab" or "odd" is judged on the buffer itself.
// The result is text, which callers either search for a label or compare in full.
std::string failureOf(const std::string& text) {
    return QuenmoorDSLTest::failureDescriptionOf(text, resources());
}

} // namespace

// Arguments left out of the text are written out in the C++ call, so a changed default on the
// typed side fails here. LFSawtooth(440), for example, must equal a phase of 0, a mul of 1 and an
// add of 0.
TEST(DSLOscillatorRows, TypedPatchesRenderTheSamplesOfTheSameGraphBuiltInCode) {
    const std::vector<SameGraph> cases = {
        {"LFSawtooth(440)", [] { return make<LFSawtooth::Audio>(440.0, 0.0, 1.0, 0.0); }},
        {"LFSawtooth.Control(30, 0.5, mul: 0.5)",
         [] { return make<LFSawtooth::Control>(30.0, 0.5, 0.5, 0.0); }},
        {"LFSquare(100, phase: -0.25)", [] { return make<LFSquare::Audio>(100.0, -0.25, 1.0, 0.0); }},
        {"LFSquare.Control(40)", [] { return make<LFSquare::Control>(40.0, 0.0, 1.0, 0.0); }},
        {"LFTriangle(300, 0.1, 2, 1)", [] { return make<LFTriangle::Audio>(300.0, 0.1, 2.0, 1.0); }},
        {"LFTriangle.Control(2, -0.25)", [] { return make<LFTriangle::Control>(2.0, -0.25, 1.0, 0.0); }},
        {"LFDutyCycle(300)", [] { return make<LFDutyCycle::Audio>(300.0, 0.5, 0.0, 1.0, 0.0); }},
        {"LFDutyCycle.Control(50, 0.2, 0.3)",
         [] { return make<LFDutyCycle::Control>(50.0, 0.2, 0.3, 1.0, 0.0); }},
        {"LFDutyCycle(300, dutyCycle: LFTriangle(5, mul: 0.5, add: 0.5))",
         [] {
             // The duty cycle is itself a generator: a triangle running from -1 to 1, scaled by
             // 0.5 and raised by 0.5, sweeps 0 to 1. Since the text sets it by label, the phase
             // after it keeps its default of 0.
             return make<LFDutyCycle::Audio>(300.0, input(make<LFTriangle::Audio>(5.0, 0.0, 0.5, 0.5)), 0.0,
                                             1.0, 0.0);
         }},
        {"OscSawtooth(220)", [] { return make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0); }},
        {"OscSawtooth.Control(3, phase: 0.25)",
         [] { return make<OscSawtooth::Control>(3.0, 0.25, 1.0, 0.0); }},
        {"OscSquare(1000, add: 0.5)", [] { return make<OscSquare::Audio>(1000.0, 0.0, 1.0, 0.5); }},
        {"OscSquare.Control(10)", [] { return make<OscSquare::Control>(10.0, 0.0, 1.0, 0.0); }},
        {"OscTriangle(880, phase: 0.1)", [] { return make<OscTriangle::Audio>(880.0, 0.1, 1.0, 0.0); }},
        {"OscTriangle.Control(6)", [] { return make<OscTriangle::Control>(6.0, 0.0, 1.0, 0.0); }},
        {"OscDutyCycle(5123.4, 0.25, 0.0625)",
         [] { return make<OscDutyCycle::Audio>(5123.4, 0.25, 0.0625, 1.0, 0.0); }},
        {"OscDutyCycle.Control(5, dutyCycle: 0.25)",
         [] { return make<OscDutyCycle::Control>(5.0, 0.25, 0.0, 1.0, 0.0); }},
        {"OscSawtooth(LFTriangle.Control(2, mul: 50, add: 200)) * 0.5",
         [] {
             // Covers a control-rate generator feeding an audio-rate one, at 200 plus or minus 50.
             // The trailing 0.5 is a separate multiplication around the oscillator, so the
             // oscillator's own mul must stay at 1.0.
             return input(make<OscSawtooth::Audio>(input(make<LFTriangle::Control>(2.0, 0.0, 50.0, 200.0)),
                                                   0.0, 1.0, 0.0)) *
                    0.5;
         }},
        {"OscSin(440)",
         [] { return make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0); }},
        {"OscSin(440.5, phase: 0.25, mul: 0.5, add: 0.5)",
         [] { return make<OscSin::Audio>(440.5, 0.25, TableInterpolation::linear, nullptr, 0.5, 0.5); }},
        {"OscSin.Control(3, -0.25)",
         [] { return make<OscSin::Control>(3.0, -0.25, TableInterpolation::linear, nullptr, 1.0, 0.0); }},
        {"OscSin(330.3, table: tab)",
         [] {
             // The constructor takes the interpolation before the table, but these texts set no
             // interpolation: linear is what they must yield. Cases without a table expect a null
             // pointer in this place.
             return make<OscSin::Audio>(330.3, 0.0, TableInterpolation::linear, triangleTable(), 1.0, 0.0);
         }},
        {"OscSin.Control(7, 0.1, tab)",
         [] {
             // In the text the table is the third positional argument, straight after the phase;
             // in the constructor it is the fourth. The row has to reorder them.
             return make<OscSin::Control>(7.0, 0.1, TableInterpolation::linear, triangleTable(), 1.0, 0.0);
         }},
        {"OscSin(OscSin.Control(2, mul: 30, add: 440))",
         [] {
             // The inner oscillator moves the outer frequency between 410 and 470, again crossing
             // from control rate to audio rate.
             return make<OscSin::Audio>(
                 input(make<OscSin::Control>(2.0, 0.0, TableInterpolation::linear, nullptr, 30.0, 440.0)),
                 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
         }},
        {"RBJLowPass(OscSin(440) + OscSin(5000, mul: 0.5), 1000, 0.7071)",
         [] {
             // The plus sign in the text must become the same sum node that adding two wrapped
             // inputs creates here, and it must be complete before it enters the filter as its
             // first argument.
             return make<RBJLowPass::Audio>(
                 input(make<OscSin::Audio>(440.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0)) +
                     input(make<OscSin::Audio>(5000.0, 0.0, TableInterpolation::linear, nullptr, 0.5, 0.0)),
                 1000.0, 0.7071, 1.0, 0.0);
         }},
        {"RBJLowPass(OscSawtooth(220), 1000, 0.7)",
         [] {
             // The same filter with a single generator as its source, so no sum node is involved.
             return make<RBJLowPass::Audio>(input(make<OscSawtooth::Audio>(220.0, 0.0, 1.0, 0.0)), 1000.0,
                                            0.7, 1.0, 0.0);
         }},
    };
    // The resource table goes with the whole list, though only the programs that name "tab" draw
    // on it.
    expectSameSamples(cases, resources());
}

// These rows differ more in their signatures, with tables first, four tables in a row or no
// required argument at all, so the cases mainly guard how positions and labels map to constructor
// arguments.
TEST(DSLOscillatorRows, PulseTrainsAndPhasorsRenderTheSamplesOfTheSameGraphBuiltInCode) {
    const std::vector<SameGraph> cases = {
        {"Impulse(440)", [] { return make<Impulse::Audio>(440.0, 0.0, 1.0, 0.0); }},
        {"Impulse(3000, initPhase: -0.5, mul: 0.5, add: 0.25)",
         [] { return make<Impulse::Audio>(3000.0, -0.5, 0.5, 0.25); }},
        {"Impulse.Control(50, 0.5)", [] { return make<Impulse::Control>(50.0, 0.5, 1.0, 0.0); }},
        {"LFGauss(0.01)", [] { return make<LFGauss::Audio>(0.01, 0.1, 0.0, 1.0, 0.0); }},
        {"LFGauss(0.004, width: 0.3, phase: -0.25, mul: 2)",
         [] { return make<LFGauss::Audio>(0.004, 0.3, -0.25, 2.0, 0.0); }},
        {"LFGauss.Control(0.1, 0.2)", [] { return make<LFGauss::Control>(0.1, 0.2, 0.0, 1.0, 0.0); }},
        {"OscTable(tab, 440)",
         [] {
             // Here the table comes first and the frequency second, the reverse of OscSin, where
             // the table is optional and follows the phase.
             return make<OscTable::Audio>(triangleTable(), 440.0, 0.0, TableInterpolation::linear, 1.0, 0.0);
         }},
        {"OscTable.Control(tab, 5, phase: 0.25, mul: 2)",
         [] {
             return make<OscTable::Control>(triangleTable(), 5.0, 0.25, TableInterpolation::linear, 2.0, 0.0);
         }},
        {"Klang(partials, 220)",
         [] {
             // The null pointer stands for the wavetable label left out of the text; the partials
             // buffer is a different argument and is required.
             return make<Klang::Audio>(partials(), 220.0, 0.0, TableInterpolation::linear, nullptr, 1.0, 0.0);
         }},
        {"Klang(partials, freqscale: 100, freqoffset: 5, table: tab, mul: 0.5)",
         [] {
             // With "tab" given, each partial reads that table. Scale and offset are set by label
             // and land in second and third place.
             return make<Klang::Audio>(partials(), 100.0, 5.0, TableInterpolation::linear, triangleTable(),
                                       0.5, 0.0);
         }},
        {"VectorOscillator(tab, tab, tab, tab, 220, LFTriangle(2, mul: 0.5, add: 0.5), 0.3, phase: 0.1)",
         [] {
             // Four tables come before the frequency of 220. The next argument is a signal
             // sweeping 0 to 1 and the one after it a constant 0.3, so a row that swapped the two
             // would give other samples.
             return make<VectorOscillator::Audio>(triangleTable(), triangleTable(), triangleTable(),
                                                  triangleTable(), 220.0,
                                                  input(make<LFTriangle::Audio>(2.0, 0.0, 0.5, 0.5)), 0.3,
                                                  0.1, TableInterpolation::linear, 1.0, 0.0);
         }},
        {"VectorOscillator.Control(tab, tab, tab, tab, 3, 0.5, 0.5)",
         [] {
             return make<VectorOscillator::Control>(triangleTable(), triangleTable(), triangleTable(),
                                                    triangleTable(), 3.0, 0.5, 0.5, 0.0,
                                                    TableInterpolation::linear, 1.0, 0.0);
         }},
        {"Phasor()", [] { return make<Phasor::Audio>(0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0); }},
        {"Phasor(Impulse(200), 0.01, -1, 1, 0.5)",
         [] {
             // The impulse fills the first place and the closing 0.5 the fifth. That fifth place
             // is resetPos, as the labelled Phasor.Control case confirms by setting it to 0.5 as
             // well.
             return make<Phasor::Audio>(input(make<Impulse::Audio>(200.0, 0.0, 1.0, 0.0)), 0.01, -1.0, 1.0,
                                        0.5, 1.0, 0.0);
         }},
        {"Phasor.Control(rate: 0.0001, resetPos: 0.5)",
         [] { return make<Phasor::Control>(0.0, 0.0001, 0.0, 1.0, 0.5, 1.0, 0.0); }},
    };
    expectSameSamples(cases, resources());
    // These searches ask only that the message mention the label at fault, whatever the wording
    // around it.
    EXPECT_NE(failureOf("Impulse()").find("freq"), std::string::npos);
    EXPECT_NE(failureOf("LFGauss()").find("period"), std::string::npos);
    EXPECT_NE(failureOf("OscTable(freq: 440)").find("table"), std::string::npos);
    EXPECT_NE(failureOf("OscTable(wide, 440)").find("table"), std::string::npos);
    EXPECT_NE(failureOf("Klang()").find("buffer"), std::string::npos);
    // Three of the four tables match, so the message has to single out the third by its label and
    // not blame the group.
    EXPECT_NE(failureOf("VectorOscillator(tab, tab, odd, tab, 1, 0, 0)").find("bufferC"), std::string::npos);
    // Being a buffer is not enough: "tab" works as a wavetable but is refused as a list of
    // partials.
    EXPECT_NE(failureOf("Klang(tab)").find("buffer"), std::string::npos);
    EXPECT_NE(failureOf("Klang(partials, table: odd)").find("table"), std::string::npos);
    // A buffer of the wrong shape is named as such, with what the generator needs.
    EXPECT_EQ(failureOf("Klang(partials, table: odd)"),
              "'Klang' parameter 'table' needs a one-channel table whose length is a power of two");
    // The text asks for one channel only and says nothing of a power of two, unlike the Klang
    // message for its table.
    EXPECT_EQ(failureOf("OscTable(wide, 440)"), "'OscTable' parameter 'table' needs a one-channel table");
    // The tables are held to one common length: "odd" has 1000 frames where "tab" has 1024.
    EXPECT_EQ(failureOf("VectorOscillator(tab, tab, odd, tab, 1, 0, 0)"),
              "'VectorOscillator' parameter 'bufferC' needs one-channel tables all of one length");
}

TEST(DSLOscillatorRows, RefusalsNameTheRowAndTheFirstFailingLabel) {
    // The message is compared whole, so any change of wording in a refusal has to be repeated in
    // these cases.
    struct Case {
        std::string program;
        std::string message;
    };
    // A row is named without its rate, so OscTriangle.Control reports 'OscTriangle'. Phase must be
    // a literal: a signal, a buffer and 1 / 0 all get the same message. Where two arguments are
    // bad, as with table: odd and mul: tab, the table is reported. In OscSin(440, 0, tab, tab) the
    // second "tab" falls on mul, which shows that no interpolation argument sits between them.
    const std::vector<Case> cases = {
        {"OscTriangle()", "'OscTriangle' requires 'freq'"},
        {"OscTriangle.Control(phase: 0.5)", "'OscTriangle' requires 'freq'"},
        {"LFSawtooth(tab)", "'LFSawtooth' parameter 'freq' needs a signal, not a buffer"},
        {"OscTriangle(440, phase: LFSawtooth(1))", "'OscTriangle' parameter 'phase' needs a number literal"},
        {"LFSquare.Control(440, tab)", "'LFSquare' parameter 'phase' needs a number literal"},
        {"OscDutyCycle(440, tab)", "'OscDutyCycle' parameter 'dutyCycle' needs a signal, not a buffer"},
        {"LFDutyCycle(440, 0.5, 1 / 0)", "'LFDutyCycle' parameter 'phase' needs a number literal"},
        {"OscSawtooth(1, 2, 3, 4, 5)", "'OscSawtooth' takes at most 4 argument(s)"},
        {"OscSquare(1, table: tab)", "'OscSquare' has no parameter 'table'"},
        {"OscSin()", "'OscSin' requires 'freq'"},
        {"OscSin(440, table: 3)", "'OscSin' parameter 'table' needs a buffer, not a signal"},
        {"OscSin.Control(440, table: OscSin(1))", "'OscSin' parameter 'table' needs a buffer, not a signal"},
        {"OscSin(440, table: wide)",
         "'OscSin' parameter 'table' needs a one-channel table whose length is a power of two"},
        {"OscSin.Control(440, 0, odd)",
         "'OscSin' parameter 'table' needs a one-channel table whose length is a power of two"},
        {"OscSin(440, table: odd, mul: tab)",
         "'OscSin' parameter 'table' needs a one-channel table whose length is a power of two"},
        {"OscSin(440, 0, tab, tab)", "'OscSin' parameter 'mul' needs a signal, not a buffer"},
    };
    // Several programs expect identical messages, so the program is printed to tell which case
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.program), c.message) << c.program;
}
