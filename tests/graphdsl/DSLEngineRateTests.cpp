// The sample rate a row takes when its text gives none: the rate of the engine the graph is built for, on
// every row that has a "sampleRate" parameter, with a rate written in the text still deciding. Renders are
// compared bit for bit, and the delays and the shift that a user hears are measured by numpy at 44.1, 48 and
// 96 kHz.

#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "graphdsl/DSLGraphBuilder.hpp"

#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

/// The one graph of `text`, built for an engine at `sampleRate`.
ValidGeneratorInput graphFor(const std::string& text, double sampleRate) {
    std::vector<DSLOutput> outputs = DSLInterpreter::evaluate(text, DSLEmptyResources(), sampleRate);
    EXPECT_EQ(outputs.size(), 1u) << text;
    return outputs.empty() ? ValidGeneratorInput(0.0) : std::move(outputs[0].graph);
}

/// Every channel of `graph` over `frames` frames on an engine at `sampleRate`, in blocks of 512.
QuenmoorTest::Channels renderAt(const ValidGeneratorInput& graph, double sampleRate, int64_t frames) {
    QuenmoorTest::GeneratorHarness harness({.sampleRate = sampleRate});
    std::vector<int64_t> segments(static_cast<size_t>(frames / 512), 512);
    if (frames % 512 != 0) segments.push_back(frames % 512);
    return harness.render(graph, segments);
}

/// A call of each row that takes "sampleRate", without it; the arguments make the rate audible (a delay as
/// long as the memory, noise turned off so that two builds play alike).
const std::vector<std::string>& callsWithoutARate() {
    static const std::vector<std::string> calls = {
        "AllpassFilter(Impulse(20), maxDelay: 0.01, delay: 0.01, decayTime: 0.1)",
        "BowedString(maxDelayTime: 0.05)",
        "Chorus(OscSin(440))",
        "Clarinet(noiseGain: 0, maxDelayTime: 0.05)",
        "CombFilter(Impulse(20), maxDelay: 0.01, delay: 0.01, decayTime: 0.1)",
        "DelayLine(Impulse(20), maxDelay: 0.01, delay: 0.01)",
        "DelayLineFeedback(Impulse(20), maxDelay: 0.01, delay: 0.01, decayTime: 0.1, targetAmp: 0.001)",
        "Flanger(OscSin(440))",
        "Flute(noiseGain: 0, maxDelayTime: 0.05)",
        "FreeVerb(Impulse(20))",
        "FrequencyShifter(OscSin(440), shiftHz: 100)",
        "GVerb(Impulse(20))",
        "GatedKarplusStrong(Impulse(20), 1, maxDelayTime: 0.05)",
        "KarplusStrong(Impulse(20), Impulse(5), maxDelayTime: 0.05)",
        "LookAheadLimiter(OscSin(440, mul: 2))",
        "Normalizer(OscSin(440, mul: 0.3))",
        "Phaser(OscSin(440))",
        "PlateReverb(Impulse(20))",
        "ScannedSynthesizer(OscSin(3), blockSize: 64)",
        "SpatialDistance(OscSin(440), distance: 10)",
        "SpringReverb(Impulse(20))",
    };
    return calls;
}

/// The call with `argument` added before its closing parenthesis.
std::string withArgument(const std::string& call, const std::string& argument) {
    return call.substr(0, call.size() - 1) + ", " + argument + ")";
}

} // namespace

// The table covers every row that takes a rate: a new one joins it.
TEST(DSLEngineRate, EveryRowThatTakesARateDefaultsToTheEnginesAndIsInTheTable) {
    std::set<std::string> named;
    for (const std::string& call : callsWithoutARate())
        named.insert(call.substr(0, call.find('(')));
    std::set<std::string> rows;
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all())
        for (const DSLParameter& parameter : row.parameters)
            if (parameter.label == "sampleRate") {
                rows.insert(row.name);
                EXPECT_EQ(parameter.defaultSource, DSLParameter::DefaultSource::engineSampleRate) << row.name;
                EXPECT_TRUE(parameter.hasDefault) << row.name;
            }
    EXPECT_EQ(named, rows);
}

// Built for a 48 kHz engine, each row plays as if "sampleRate: 48000" were written, and not as the 44100 it
// once took; a rate written in the text holds whatever engine the graph is built for.
TEST(DSLEngineRate, ARowWithoutARatePlaysAtTheEnginesRateAndAWrittenRateWins) {
    constexpr double engineRate = 48000;
    constexpr int64_t frames = 6144;
    for (const std::string& call : callsWithoutARate()) {
        SCOPED_TRACE(call);
        const QuenmoorTest::Channels omitted = renderAt(graphFor(call, engineRate), engineRate, frames);
        const QuenmoorTest::Channels written =
            renderAt(graphFor(withArgument(call, "sampleRate: 48000"), engineRate), engineRate, frames);
        ASSERT_FALSE(omitted.empty());
        EXPECT_EQ(omitted, written);
        const std::string at44100 = withArgument(call, "sampleRate: 44100");
        const QuenmoorTest::Channels other = renderAt(graphFor(at44100, engineRate), engineRate, frames);
        EXPECT_NE(omitted, other);
        EXPECT_EQ(renderAt(graphFor(at44100, 96000), engineRate, frames), other);
    }
}

// The programs a newcomer types, at three engine rates: the echo of a one-second delay comes after one
// second's samples, the comb repeats its impulse every half second, the flanger's 10 ms are 10 ms, and a
// shift of 100 Hz moves a 1 kHz tone to 1100 and 900 Hz. numpy measures the renders: the first sample past
// half the impulse's height, the spacing of the comb's repeats, and the spectral peak, refined by a parabola
// through the log magnitudes of a Hann-windowed, zero-padded second.
TEST(DSLEngineRatePeers, DelaysAndShiftsKeepTheirTimesAndHertzAtEveryEngineRate) {
    QuenmoorTest::TemporaryFolder folder;
    const std::string script =
        "import numpy as np, sys\n"
        "rate = float(sys.argv[1])\n"
        "def load(name): return np.fromfile(sys.argv[2] + '/' + name, dtype='<f8')\n"
        "def first(x): return int(np.argmax(np.abs(x) > 0.25))\n"
        "def peak(x):\n"
        "    n = int(rate)\n"
        "    y = x[int(rate * 0.2):int(rate * 0.2) + n] * np.hanning(n)\n"
        "    m = np.log(np.abs(np.fft.rfft(y, 8 * n)) + 1e-300)\n"
        "    k = int(np.argmax(m))\n"
        "    d = 0.5 * (m[k - 1] - m[k + 1]) / (m[k - 1] - 2 * m[k] + m[k + 1])\n"
        "    return (k + d) * rate / (8 * n)\n"
        "comb = np.flatnonzero(np.abs(load('comb')) > 0.005)\n"
        "print(first(load('echo')), first(load('quarter')), comb[0], comb[1] - comb[0], comb[2] - comb[1],\n"
        "      first(load('flanger')), peak(load('upper')), peak(load('lower')))\n";
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        const auto write = [&](const std::string& name, const std::vector<double>& samples) {
            std::ofstream file(folder / name, std::ios::binary);
            file.write(reinterpret_cast<const char*>(samples.data()),
                       static_cast<std::streamsize>(samples.size() * sizeof(double)));
        };
        const auto render = [&](const std::string& text, double seconds) {
            return renderAt(graphFor(text, rate), rate, static_cast<int64_t>(rate * seconds));
        };
        write("echo", render("DelayLine(Impulse(0.5, mul: 0.5), maxDelay: 1, delay: 1)", 1.2)[0]);
        write("quarter", render("DelayLine(Impulse(4, mul: 0.5), maxDelay: 0.5, delay: 0.5)", 0.7)[0]);
        write("comb",
              render("CombFilter(Impulse(0.25, mul: 0.5), maxDelay: 0.5, delay: 0.5, decayTime: 2)", 1.7)[0]);
        write(
            "flanger",
            render("Flanger(Impulse(0.5, mul: 0.5), delayTime: 0.01, depth: 0, rate: 0.5, mix: 1)", 0.1)[0]);
        const QuenmoorTest::Channels shifted =
            render("FrequencyShifter(OscSin(1000, mul: 0.3), shiftHz: 100)", 1.3);
        ASSERT_EQ(shifted.size(), 2u);
        write("upper", shifted[0]);
        write("lower", shifted[1]);

        const QuenmoorTest::ToolResult result = QuenmoorTest::runTool(
            {"/usr/bin/python3", "-c", script, std::to_string(rate), folder.path().string()});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        double echo = 0, quarter = 0, combFirst = 0, combSpacing = 0, combNext = 0, flanger = 0, upper = 0,
               lower = 0;
        std::istringstream(result.output) >> echo >> quarter >> combFirst >> combSpacing >> combNext >>
            flanger >> upper >> lower;
        EXPECT_NEAR(echo, rate, 1) << result.output;
        EXPECT_NEAR(quarter, rate / 2, 1) << result.output;
        // The comb passes the impulse itself, then repeats it.
        EXPECT_EQ(combFirst, 0) << result.output;
        EXPECT_NEAR(combSpacing, rate / 2, 1) << result.output;
        EXPECT_NEAR(combNext, rate / 2, 1) << result.output;
        EXPECT_NEAR(flanger, rate / 100, 1) << result.output;
        EXPECT_NEAR(upper, 1100, 0.5) << result.output;
        EXPECT_NEAR(lower, 900, 0.5) << result.output;
    }
}
