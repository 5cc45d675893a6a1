// Properties every row of the builtin table must have, checked over the registry itself so that a row added
// later is checked too: the same call written positionally and with its labels in reversed order renders the
// same samples; "mul" and "add" scale and offset every output; another value of any parameter changes the
// render, unless a list below says why it cannot; and every number parameter either refuses the sizes,
// counts, rates and times it cannot take, naming the row and the label, or plays at any value.

#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

/// Fresh buffers for every program, so a row that writes into its buffer cannot change what the next
/// render reads: "table" is one channel of 1024 frames (a power of two) holding one period of a sine that
/// starts away from 0, "table2" a ramp of the same shape, "spec" and "spec2" three channels of two rows
/// (frequencies, amplitudes and a third value per partial or resonator).
DSLBufferTable freshResources() {
    auto table = std::make_shared<QuenmoorBuffer>(1024, 1);
    for (int64_t i = 0; i < 1024; ++i)
        table->setValue(std::sin(2 * M_PI * static_cast<double>(i) / 1024 + 0.5), i, 0);
    auto spec = std::make_shared<QuenmoorBuffer>(2, 3);
    const double values[2][3] = {{300, 0.5, 0.2}, {750, 0.25, 0.1}};
    for (int64_t row = 0; row < 2; ++row)
        for (int64_t channel = 0; channel < 3; ++channel)
            spec->setValue(values[row][channel], row, channel);
    auto table2 = std::make_shared<QuenmoorBuffer>(1024, 1);
    for (int64_t i = 0; i < 1024; ++i)
        table2->setValue(static_cast<double>(i) / 512 - 1, i, 0);
    auto spec2 = std::make_shared<QuenmoorBuffer>(2, 3);
    const double values2[2][3] = {{420, 0.3, 0.3}, {1100, 0.5, 0.05}};
    for (int64_t row = 0; row < 2; ++row)
        for (int64_t channel = 0; channel < 3; ++channel)
            spec2->setValue(values2[row][channel], row, channel);
    return DSLBufferTable({{"table", table}, {"spec", spec}, {"table2", table2}, {"spec2", spec2}});
}

/// The buffer a row's buffer parameter takes: the spec for the partial and resonator banks, else the table.
std::string bufferFor(const std::string& row, const std::string& label) {
    if (label == "buffer" && (row == "Klang" || row == "Klank" || row == "ResonatorBank")) return "spec";
    // One corner of a vector oscillator differs from the others, so that both coordinates show.
    if (label == "bufferB") return "table2";
    return "table";
}

/// Values for required parameters that every row taking the label can build with. Signal inputs are
/// oscillators of different frequencies, so an input bound to the wrong parameter sounds different.
const std::map<std::string, std::string>& requiredValues() {
    static const std::map<std::string, std::string> values = {
        {"input", "OscSin(220)"},
        {"in", "OscSin(230)"},
        {"source", "OscSin(240)"},
        {"signal", "OscSin(250, mul: 0.9, add: 1)"},
        {"excitation", "OscSin(260)"},
        {"exciter", "OscSin(270)"},
        {"left", "OscSin(280)"},
        {"right", "OscSin(290)"},
        {"inA", "OscSin(310)"},
        {"inB", "OscSin(320)"},
        {"a", "OscSin(330)"},
        {"b", "OscSin(340)"},
        {"test", "OscSin(350)"},
        {"trig", "OscSin(90)"},
        {"trigger", "OscSin(70)"},
        {"gate", "OscSquare(30)"},
        {"freq", "440"},
        {"lowFreq", "200"},
        {"highFreq", "2000"},
        {"period", "0.01"},
        {"density", "200"},
        {"time", "0.01"},
        {"attackTime", "0.002"},
        {"decayTime", "0.05"},
        {"lagUp", "0.01"},
        {"lagDown", "0.03"},
        {"maxDelay", "0.05"},
        {"delay", "0.01"},
        {"targetAmp", "0.001"},
        {"lo", "-0.5"},
        {"hi", "0.5"},
        {"inLo", "0.05"},
        {"inHi", "1"},
        {"outLo", "0.1"},
        {"outHi", "2"},
        {"low", "-2"},
        {"high", "3"},
        {"exp", "2"},
        {"q", "0.7"},
        {"bandwidth", "150"},
        {"gain", "6"},
        {"slope", "1"},
        {"spread", "0.5"},
        {"a0", "0.5"},
        {"a1", "0.2"},
        {"a2", "0.1"},
        {"b1", "0.3"},
        {"b2", "-0.2"},
        {"x", "0.25"},
        {"y", "0.75"},
        {"rate", "100"},
        {"channel", "0"},
        {"channels", "3"},
        {"order", "2"},
        // The pitch tracker chooses one from the rate when none is given.
        {"decimation", "2"},
        {"hopSize", "256"},
        {"blockSize", "64"},
        {"sampleRate", "48000"},
        {"maxDelayTime", "0.05"},
        {"start", "1"},
        {"end", "2"},
        {"dur", "0.01"},
    };
    return values;
}

std::string numberText(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

/// The argument a call passes for `parameter`; empty when the test has no value for it.
std::string argumentFor(const DSLBuiltin& row, const DSLParameter& parameter) {
    switch (parameter.kind) {
    case DSLParameter::Kind::buffer:
    case DSLParameter::Kind::optionalBuffer:
        return bufferFor(row.name, parameter.label);
    case DSLParameter::Kind::signal:
    case DSLParameter::Kind::number:
    case DSLParameter::Kind::integer:
        break;
    }
    // "mul" and "add" away from the identity, so a call that drops them shows.
    if (parameter.label == "mul") return "0.5";
    if (parameter.label == "add") return "0.25";
    if (parameter.hasDefault && parameter.defaultSource != DSLParameter::DefaultSource::generator) {
        if (parameter.defaultSource == DSLParameter::DefaultSource::engineSampleRate) return "48000";
        return numberText(parameter.defaultValue);
    }
    const auto found = requiredValues().find(parameter.label);
    return found == requiredValues().end() ? std::string() : found->second;
}

std::string callHead(const DSLBuiltin& row) {
    return row.name + (row.rate == DSLRate::audio ? ".Audio(" : ".Control(");
}

/// Every channel of the program's one output, rendered with every unseeded generator on one fixed seed.
QuenmoorTest::Channels renderSeeded(const std::string& program, int64_t fullBlocks = 2) {
    const QuenmoorRandom::FixedClockSeed seed(0x5EED0F1A2B3C4D5EULL);
    const DSLBufferTable resources = freshResources();
    return QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf(program, resources), fullBlocks);
}

/// Equal sample for sample, bit for bit, so that NaN equals NaN and -0 differs from 0.
bool sameBits(const QuenmoorTest::Channels& a, const QuenmoorTest::Channels& b) {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < a.size(); ++c)
        if (a[c].size() != b[c].size() ||
            std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(double)) != 0)
            return false;
    return true;
}

} // namespace

TEST(DSLEveryRow, LabelledArgumentsInReversedOrderRenderAsThePositionalCall) {
    size_t checked = 0;
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all()) {
        SCOPED_TRACE(row.name + "." + std::string(dslRateRawValue(row.rate)));
        std::vector<std::string> values;
        for (const DSLParameter& parameter : row.parameters) {
            values.push_back(argumentFor(row, parameter));
            ASSERT_FALSE(values.back().empty())
                << "no test value for the required '" << parameter.label << "'";
        }
        std::string positional = callHead(row), reversed = callHead(row);
        for (size_t i = 0; i < values.size(); ++i) {
            positional += (i ? ", " : "") + values[i];
            const size_t j = values.size() - 1 - i;
            reversed += (i ? ", " : "") + row.parameters[j].label + ": " + values[j];
        }
        positional += ")";
        reversed += ")";
        SCOPED_TRACE(positional);
        QuenmoorTest::Channels byPosition, byLabel;
        try {
            byPosition = renderSeeded(positional);
        } catch (const DSLBuildError& error) {
            // A row that refuses every call (the bare four-channel panner base) refuses both forms alike.
            EXPECT_EQ(error.kind(), DSLBuildError::Kind::builtinMakesNoSound) << error.description();
            EXPECT_EQ(QuenmoorDSLTest::failureOf(reversed, freshResources()), error);
            ++checked;
            continue;
        }
        byLabel = renderSeeded(reversed);
        ASSERT_FALSE(byPosition.empty());
        EXPECT_TRUE(sameBits(byPosition, byLabel)) << reversed;
        ++checked;
    }
    EXPECT_EQ(checked, DSLBuiltinRegistry::all().size());
}

TEST(DSLEveryRow, MulAndAddScaleAndOffsetEveryOutput) {
    // The same call with "mul" 0.5 and "add" 0.25 renders 0.5 y + 0.25 of its render with 1 and 0: a row
    // that drops either, or passes them the other way round, shows.
    size_t checked = 0;
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all()) {
        if (row.parameters.empty() || row.parameters.back().label != "add") continue;
        SCOPED_TRACE(row.name + "." + std::string(dslRateRawValue(row.rate)));
        std::string plain = callHead(row), scaled = callHead(row);
        for (size_t i = 0; i < row.parameters.size(); ++i) {
            const DSLParameter& parameter = row.parameters[i];
            const std::string value = parameter.label == "mul"   ? "1"
                                      : parameter.label == "add" ? "0"
                                                                 : argumentFor(row, parameter);
            plain += (i ? ", " : "") + value;
            scaled += (i ? ", " : "") + argumentFor(row, parameter);
        }
        plain += ")";
        scaled += ")";
        SCOPED_TRACE(scaled);
        QuenmoorTest::Channels y, z;
        try {
            y = renderSeeded(plain);
        } catch (const DSLBuildError& error) {
            EXPECT_EQ(error.kind(), DSLBuildError::Kind::builtinMakesNoSound) << error.description();
            continue;
        }
        z = renderSeeded(scaled);
        ASSERT_EQ(y.size(), z.size());
        for (size_t c = 0; c < y.size(); ++c) {
            ASSERT_EQ(y[c].size(), z[c].size());
            size_t wrong = 0, first = 0, finite = 0;
            for (size_t k = 0; k < y[c].size(); ++k) {
                if (!std::isfinite(y[c][k])) continue;
                ++finite;
                const double expected = 0.5 * y[c][k] + 0.25;
                if (!(std::abs(z[c][k] - expected) <= 1e-9 * (1 + std::abs(expected))) && wrong++ == 0)
                    first = k;
            }
            EXPECT_GT(finite, 0u) << "channel " << c << " has no finite sample to compare";
            EXPECT_EQ(wrong, 0u) << "channel " << c << ", first at sample " << first << ": " << y[c][first]
                                 << " became " << z[c][first];
        }
        ++checked;
    }
    EXPECT_GT(checked, 250u);
}

namespace {

/// Other values for a parameter, to try in order until the row takes one: the other buffer of the same
/// shape, a sawtooth in place of an oscillator or swinging around a constant signal, another number.
std::vector<std::string> otherArguments(const DSLParameter& parameter, const std::string& value) {
    if (value == "table") return {"table2"};
    if (value == "table2") return {"table"};
    if (value == "spec") return {"spec2"};
    if (value.find('(') != std::string::npos) return {"LFSawtooth(97, mul: 0.7, add: 0.2)"};
    const double number = std::stod(value);
    if (parameter.kind == DSLParameter::Kind::signal)
        return {"LFSawtooth(97, mul: " + numberText(std::max(0.7, std::abs(number) / 2)) + ", add: " + value +
                ")"};
    if (parameter.kind == DSLParameter::Kind::integer)
        return number == 0
                   ? std::vector<std::string>{"1"}
                   : std::vector<std::string>{numberText(number * 2), numberText(std::trunc(number / 2))};
    return {numberText(number == 0 ? 0.3 : number * 0.73)};
}

} // namespace

/// Values a row's base call takes in place of the usual ones, where those leave a parameter nothing to do.
const std::map<std::pair<std::string, std::string>, std::string>& baseOverrides() {
    static const std::map<std::pair<std::string, std::string>, std::string> overrides = {
        // A rate of 1 wraps the phase every sample, so the phasor would only ever output its start.
        {{"Phasor", "rate"}, "0.01"},
        // The sample rate converts the shift, which is 0 by default.
        {{"FrequencyShifter", "shiftHz"}, "100"},
        // The speed of sound turns a velocity into a Doppler rate, which is 0 by default.
        {{"SpatialDistance", "velocity"}, "10"},
        // A pulse longer than the input's period would never fall.
        {{"Trig", "dur"}, "0.003"},
        {{"Trig1", "dur"}, "0.003"},
        // Without a trigger the phasor never jumps to its reset position.
        {{"Phasor", "trig"}, "Impulse(50)"},
        // At control rate one impulse is drawn per block against density / sample rate: half of them fire.
        {{"Dust", "density"}, "24000"},
        {{"Dust2", "density"}, "24000"},
        // The input stays far from the threshold, where the knee has no say.
        {{"Compressor", "threshold"}, "-3"},
        {{"Expander", "threshold"}, "-3"},
    };
    return overrides;
}

/// Parameters a change of which the render cannot show, and why; a row is named alone or with its rate.
const std::map<std::pair<std::string, std::string>, std::string>& invisibleParameters() {
    static const std::map<std::pair<std::string, std::string>, std::string> invisible = {
        {{"AllpassFilter", "maxDelay"}, "sizes the delay memory"},
        {{"AllpassFilter", "sampleRate"}, "sizes the delay memory"},
        {{"CombFilter", "maxDelay"}, "sizes the delay memory"},
        {{"CombFilter", "sampleRate"}, "sizes the delay memory"},
        {{"DelayLine", "maxDelay"}, "sizes the delay memory"},
        {{"DelayLine", "sampleRate"}, "sizes the delay memory"},
        {{"DelayLineFeedback", "maxDelay"}, "sizes the delay memory"},
        {{"DelayLineFeedback", "sampleRate"}, "sizes the delay memory"},
        {{"BowedString", "maxDelayTime"}, "sizes the delay memory"},
        {{"Chorus", "maxDelayTime"}, "sizes the delay memory"},
        {{"Clarinet", "maxDelayTime"}, "sizes the delay memory"},
        {{"Flanger", "maxDelayTime"}, "sizes the delay memory"},
        {{"Flute", "maxDelayTime"}, "sizes the delay memory"},
        {{"GatedKarplusStrong", "maxDelayTime"}, "sizes the delay memory"},
        {{"KarplusStrong", "maxDelayTime"}, "sizes the delay memory"},
        {{"SpatialDistance", "maxDelayTime"}, "sizes the delay memory"},
        {{"InputGrain", "captureSize"}, "sizes the capture ring"},
        {{"PitchShift", "captureSize"}, "sizes the capture ring"},
        {{"TuneablePitchShift", "captureSize"}, "sizes the capture ring"},
        {{"RecordBuffer", "buffer"}, "the recording goes into the buffer, which the output does not read"},
        {{"FreqTracker", "minFreq"}, "the tracked pitch lies inside both ranges"},
        {{"FreqTracker", "maxFreq"}, "the tracked pitch lies inside both ranges"},
        // At control rate the steady sine's level is read once per block, and that level never falls far
        // enough for the release, or near enough to the threshold for the knee, to show.
        {{"AmplitudeFollower.control", "releaseTime"}, "a steady input never releases"},
        {{"Compressor.control", "release"}, "a steady input never releases"},
        {{"Compressor.control", "kneeWidth"}, "the level read once per block stays off the knee"},
        {{"Expander.control", "kneeWidth"}, "the level read once per block stays off the knee"},
        {{"LookAheadLimiter", "releaseTime"}, "a steady input never releases"},
    };
    return invisible;
}

TEST(DSLEveryRow, EveryParameterReachesTheGenerator) {
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all()) {
        std::vector<std::string> values;
        for (const DSLParameter& parameter : row.parameters) {
            const auto override = baseOverrides().find({row.name, parameter.label});
            values.push_back(override != baseOverrides().end() ? override->second
                                                               : argumentFor(row, parameter));
        }
        const auto call = [&row](const std::vector<std::string>& arguments) {
            std::string text = callHead(row);
            for (size_t i = 0; i < arguments.size(); ++i)
                text += (i ? ", " : "") + row.parameters[i].label + ": " + arguments[i];
            return text + ")";
        };
        QuenmoorTest::Channels base;
        try {
            base = renderSeeded(call(values), 16);
        } catch (const DSLBuildError& error) {
            EXPECT_EQ(error.kind(), DSLBuildError::Kind::builtinMakesNoSound) << error.description();
            continue;
        }
        for (size_t i = 0; i < values.size(); ++i) {
            const DSLParameter& parameter = row.parameters[i];
            const std::string rowAtRate = row.name + "." + std::string(dslRateRawValue(row.rate));
            if (invisibleParameters().count({row.name, parameter.label}) ||
                invisibleParameters().count({rowAtRate, parameter.label}))
                continue;
            SCOPED_TRACE(rowAtRate + " '" + parameter.label + "'");
            bool built = false;
            for (const std::string& other : otherArguments(parameter, values[i])) {
                std::vector<std::string> changed = values;
                changed[i] = other;
                QuenmoorTest::Channels render;
                try {
                    render = renderSeeded(call(changed), 16);
                } catch (const DSLBuildError&) {
                    continue;
                }
                built = true;
                EXPECT_FALSE(sameBits(base, render)) << call(changed) << " renders as " << call(values);
                break;
            }
            EXPECT_TRUE(built) << "no other value of '" << parameter.label << "' builds";
        }
    }
}

TEST(DSLEveryRow, AFixedClockSeedMakesTwoBuildsOfARandomRowAlike) {
    // The property above leans on the fixed seed; without it two builds of a noise differ.
    const QuenmoorTest::Channels first = renderSeeded("WhiteNoise()");
    EXPECT_TRUE(sameBits(first, renderSeeded("WhiteNoise()")));
    const DSLBufferTable resources = freshResources();
    const QuenmoorTest::Channels unseeded =
        QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf("WhiteNoise()", resources), 2);
    EXPECT_FALSE(sameBits(first, unseeded));
}

namespace {

/// A call that asks a row for a size, count, rate or time it cannot take (one that would stop the program,
/// allocate without bound or leave the generator without a finite state), and the row and label the
/// refusal must name.
struct HostileCall {
    std::string program;
    std::string builtin;
    std::string label;
};

const std::vector<HostileCall>& hostileCalls() {
    static const std::vector<HostileCall> calls = {
        {"AllpassFilter(0, maxDelay: 1e6, delay: 0.1, decayTime: 1)", "AllpassFilter", "maxDelay"},
        {"AllpassFilter(0, maxDelay: 1, delay: 0.1, decayTime: 1, sampleRate: 1e999)", "AllpassFilter",
         "sampleRate"},
        {"Balance(0, 0, smooth: -1)", "Balance", "smooth"},
        {"BowedString(sampleRate: 1e9, maxDelayTime: 1)", "BowedString", "sampleRate"},
        {"BowedString(sampleRate: 48000, maxDelayTime: 1e6)", "BowedString", "maxDelayTime"},
        {"ChannelSelect(OscSin(1), channel: -1)", "ChannelSelect", "channel"},
        {"Chorus(0, maxDelayTime: 1e6)", "Chorus", "maxDelayTime"},
        {"Chorus(0, sampleRate: 1e999)", "Chorus", "sampleRate"},
        {"Clarinet(sampleRate: -1, maxDelayTime: 1)", "Clarinet", "sampleRate"},
        {"Clarinet(sampleRate: 48000, maxDelayTime: 1e6)", "Clarinet", "maxDelayTime"},
        {"CombFilter(0, maxDelay: -1, delay: 0.1, decayTime: 1)", "CombFilter", "maxDelay"},
        {"CombFilter(0, maxDelay: 1, delay: 0.1, decayTime: 1, sampleRate: -1)", "CombFilter", "sampleRate"},
        {"ConvolutionReverb(0, table, partitionSize: 1e15)", "ConvolutionReverb", "partitionSize"},
        {"ConvolutionReverb(0, table, partitionSize: 3)", "ConvolutionReverb", "partitionSize"},
        {"DelayLine(0, maxDelay: 1e6, delay: 0.1)", "DelayLine", "maxDelay"},
        {"DelayLine(0, maxDelay: 1, delay: 0.1, sampleRate: 1e999)", "DelayLine", "sampleRate"},
        {"DelayLineFeedback(0, maxDelay: 1e6, delay: 0.1, decayTime: 1, targetAmp: 0.001)",
         "DelayLineFeedback", "maxDelay"},
        {"DelayLineFeedback(0, 1, 0.1, 1, 0.001, sampleRate: 1e999)", "DelayLineFeedback", "sampleRate"},
        {"ExponentialLine(0, 1, 1)", "ExponentialLine", "start"},
        {"ExponentialLine(1, -1, 1)", "ExponentialLine", "end"},
        {"ExponentialLine(1, 2, dur: -1)", "ExponentialLine", "dur"},
        {"Flanger(0, maxDelayTime: 1e6)", "Flanger", "maxDelayTime"},
        {"Flanger(0, sampleRate: 1e999)", "Flanger", "sampleRate"},
        {"Flute(sampleRate: 1e9, maxDelayTime: 1e6)", "Flute", "sampleRate"},
        {"Flute(sampleRate: 48000, maxDelayTime: 1e6)", "Flute", "maxDelayTime"},
        {"Flute(sampleRate: 48000, maxDelayTime: 0)", "Flute", "maxDelayTime"},
        {"FreeVerb(0, spread: 1e15)", "FreeVerb", "spread"},
        {"FreeVerb(0, sampleRate: 1e12)", "FreeVerb", "sampleRate"},
        {"FreqTracker(0, fftSize: 1e15, hopSize: 256)", "FreqTracker", "fftSize"},
        {"FreqTracker(0, hopSize: 0)", "FreqTracker", "hopSize"},
        {"FreqTracker(0, fftSize: 100, hopSize: 10)", "FreqTracker", "fftSize"},
        {"FreqTracker(0, hopSize: 600)", "FreqTracker", "hopSize"},
        {"FreqTracker(0, hopSize: 256, minFreq: 0)", "FreqTracker", "minFreq"},
        {"FreqTracker(0, hopSize: 256, maxFreq: 1e999)", "FreqTracker", "maxFreq"},
        {"FreqTracker(0, hopSize: 256, decimation: 0)", "FreqTracker", "decimation"},
        {"FrequencyShifter(0, sampleRate: 0)", "FrequencyShifter", "sampleRate"},
        {"GVerb(0, sampleRate: 1e12)", "GVerb", "sampleRate"},
        {"GVerb(0, spread: 1e15)", "GVerb", "spread"},
        {"GatedKarplusStrong(0, 1, sampleRate: 1e999, maxDelayTime: 1)", "GatedKarplusStrong", "sampleRate"},
        {"GatedKarplusStrong(0, 1, sampleRate: 1e9, maxDelayTime: 1e6)", "GatedKarplusStrong",
         "maxDelayTime"},
        {"Gendy1(initCPs: 1e15)", "Gendy1", "initCPs"},
        {"Gendy1(initCPs: 1)", "Gendy1", "initCPs"},
        {"Gendy2.Control(initCPs: 1e15)", "Gendy2", "initCPs"},
        {"Gendy3(initCPs: 1e15)", "Gendy3", "initCPs"},
        {"InputGrain(0, captureSize: 1e15)", "InputGrain", "captureSize"},
        {"InputGrain(0, captureSize: 3)", "InputGrain", "captureSize"},
        {"KarplusStrong(0, 1, sampleRate: 1e999, maxDelayTime: 1)", "KarplusStrong", "sampleRate"},
        {"KarplusStrong(0, 1, sampleRate: 1e9, maxDelayTime: 1e6)", "KarplusStrong", "maxDelayTime"},
        {"KarplusStrong(0, 1, coef: 1.5, maxDelayTime: 0.05)", "KarplusStrong", "coef"},
        {"KarplusStrong(0, 1, coef: -1.01, maxDelayTime: 0.05)", "KarplusStrong", "coef"},
        {"GatedKarplusStrong(0, 1, coef: 1.5, maxDelayTime: 0.05)", "GatedKarplusStrong", "coef"},
        {"Line(0, 1, dur: -1)", "Line", "dur"},
        {"LookAheadLimiter(0, lookAheadTime: -1, sampleRate: 48000)", "LookAheadLimiter", "lookAheadTime"},
        {"LookAheadLimiter(0, lookAheadTime: 1e6, sampleRate: 48000)", "LookAheadLimiter", "lookAheadTime"},
        {"LookAheadLimiter(0, sampleRate: 1e12)", "LookAheadLimiter", "sampleRate"},
        {"Normalizer(0, dur: 1e6, sampleRate: 48000)", "Normalizer", "dur"},
        {"Normalizer(0, sampleRate: 1e12)", "Normalizer", "sampleRate"},
        {"PanN(0, channels: 1e9)", "PanN", "channels"},
        {"PanN(0, channels: 1)", "PanN", "channels"},
        {"Phaser(0, stages: 5)", "Phaser", "stages"},
        {"Phaser(0, sampleRate: 0)", "Phaser", "sampleRate"},
        {"PitchShift(0, captureSize: 1e15)", "PitchShift", "captureSize"},
        {"PitchShift(0, windowSize: 1e6)", "PitchShift", "windowSize"},
        {"PlateReverb(0, sampleRate: 1e12)", "PlateReverb", "sampleRate"},
        {"PlayBuffer(table, startPos: 1e15)", "PlayBuffer", "startPos"},
        {"PlayBuffer(table, startPos: 1024)", "PlayBuffer", "startPos"},
        {"PlayBuffer.Control(table, startPos: -1)", "PlayBuffer", "startPos"},
        {"ScannedSynthesizer(0, massCount: 1e9, sampleRate: 48000, blockSize: 64)", "ScannedSynthesizer",
         "massCount"},
        {"ScannedSynthesizer(0, excitationIndex: -1, sampleRate: 48000, blockSize: 64)", "ScannedSynthesizer",
         "excitationIndex"},
        // A time step that is infinite or huge makes the ring NaN again on every block.
        {"ScannedSynthesizer(OscSin(3), sampleRate: 0, blockSize: 64)", "ScannedSynthesizer", "sampleRate"},
        {"ScannedSynthesizer(OscSin(3), sampleRate: 48000, blockSize: 1e15)", "ScannedSynthesizer",
         "blockSize"},
        {"SpatialDistance(0, maxDelayTime: 1e6)", "SpatialDistance", "maxDelayTime"},
        {"SpatialDistance(0, sampleRate: 0)", "SpatialDistance", "sampleRate"},
        {"SpatialDistance(0, speedOfSound: 0)", "SpatialDistance", "speedOfSound"},
        {"SpatialDistance(0, referenceDistance: -1)", "SpatialDistance", "referenceDistance"},
        {"SpatialDistance(0, airAbsorptionCutoff: 1e6)", "SpatialDistance", "airAbsorptionCutoff"},
        {"SpringReverb(0, preDelay: 1e6)", "SpringReverb", "preDelay"},
        {"SpringReverb(0, sampleRate: 1e12)", "SpringReverb", "sampleRate"},
        {"Stepper(0, min: 5, max: 1)", "Stepper", "max"},
        {"TriodeStage(0, oversample: 1e15)", "TriodeStage", "oversample"},
        {"TuneablePitchShift(0, captureSize: 1e15)", "TuneablePitchShift", "captureSize"},
        {"TuneablePitchShift(0, overlap: 0)", "TuneablePitchShift", "overlap"},
        {"TuneablePitchShift(0, windowSize: 1e6)", "TuneablePitchShift", "windowSize"},
    };
    return calls;
}

/// A number parameter that no value can make dangerous, with a call that gives it an extreme one: the call
/// must build and play without stopping the program.
struct ToleratedCall {
    std::string program;
    std::string builtin;
    std::string label;
    std::string why;
};

const std::vector<ToleratedCall>& toleratedCalls() {
    static const std::vector<ToleratedCall> calls = {
        {"ButterworthBandPass(OscSin(220), 200, 2000, order: 1e15)", "ButterworthBandPass", "order",
         "the filter clamps its order to 1 ... 8"},
        {"ButterworthBandReject(OscSin(220), 200, 2000, order: -1e15)", "ButterworthBandReject", "order",
         "the filter clamps its order to 1 ... 8"},
        {"ExponentialLine(1, 2, dur: 1e999)", "ExponentialLine", "dur", "a time that allocates nothing"},
        {"Line(1e300, -1e300, dur: 0)", "Line", "start", "a value the line passes through"},
        {"Line(0, 1e999, dur: 1)", "Line", "end", "a value the line passes through"},
        {"Impulse(440, initPhase: 1e300)", "Impulse", "initPhase", "a phase, wrapped"},
        {"Stepper(Impulse(100), min: -9e18, max: 0)", "Stepper", "min", "the range is checked as a whole"},
        {"Stepper(Impulse(100), step: 9e18)", "Stepper", "step", "a step wraps within the range"},
        {"Stepper(Impulse(100), resetval: -9e18)", "Stepper", "resetval", "a value, wrapped into the range"},
        {"TimeStretch(table, windowSize: 1e6)", "TimeStretch", "windowSize",
         "grains read the buffer in place; nothing is allocated by the window"},
        {"TimeStretch(table, overlap: 1e9)", "TimeStretch", "overlap",
         "the grain pool is fixed; a hop below one sample counts as one"},
        {"Trig(Impulse(100), dur: 1e999)", "Trig", "dur", "a time that allocates nothing"},
        {"Trig1(Impulse(100), dur: -1)", "Trig1", "dur", "a time that allocates nothing"},
        {"TriggeredDelay(Impulse(100), dur: 1e300)", "TriggeredDelay", "dur",
         "a time that allocates nothing"},
        {"TriggeredDelay.Control(Impulse.Control(10), dur: -1)", "TriggeredDelay", "dur",
         "a time that allocates nothing"},
    };
    return calls;
}

/// Labels that hold a starting phase or the starting state of an iterated map in every row that has them:
/// any number is a valid start.
bool isStartingState(const std::string& label) {
    static const std::set<std::string> labels = {"phase", "xi", "yi", "zi", "x0", "x1"};
    return labels.count(label) != 0;
}

} // namespace

TEST(DSLEveryRow, EveryNumberParameterHasAHostileCallOrIsSafeWithAnyValue) {
    // Derived from the table, so that a row added later with a size, count, rate or time is not forgotten.
    std::set<std::pair<std::string, std::string>> covered;
    for (const HostileCall& call : hostileCalls())
        covered.insert({call.builtin, call.label});
    for (const ToleratedCall& call : toleratedCalls())
        covered.insert({call.builtin, call.label});
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all())
        for (const DSLParameter& parameter : row.parameters) {
            if (parameter.kind != DSLParameter::Kind::number && parameter.kind != DSLParameter::Kind::integer)
                continue;
            if (isStartingState(parameter.label)) continue;
            EXPECT_TRUE(covered.count({row.name, parameter.label}))
                << row.name << " '" << parameter.label << "' has neither a hostile nor a tolerated call";
        }
}

TEST(DSLEveryRow, ExtremeValuesOfSafeNumberParametersBuildAndPlay) {
    for (const ToleratedCall& call : toleratedCalls()) {
        SCOPED_TRACE(call.program + " (" + call.why + ")");
        try {
            EXPECT_FALSE(renderSeeded(call.program).empty());
        } catch (const DSLBuildError& error) {
            ADD_FAILURE() << error.description();
        }
    }
}

TEST(DSLEveryRow, HostileSizesCountsRatesAndTimesAreBuildErrorsNamingTheRowAndTheLabel) {
    for (const HostileCall& call : hostileCalls()) {
        SCOPED_TRACE(call.program);
        const std::optional<DSLBuildError> refusal =
            QuenmoorDSLTest::failureOf(call.program, freshResources());
        if (!refusal) {
            ADD_FAILURE() << "built";
            continue;
        }
        EXPECT_EQ(refusal->builtin(), call.builtin) << refusal->description();
        EXPECT_EQ(refusal->label(), call.label) << refusal->description();
        // A value out of the row's range, or more memory than the program may take.
        EXPECT_TRUE(refusal->kind() == DSLBuildError::Kind::numberOutOfRange ||
                    refusal->kind() == DSLBuildError::Kind::programTooLarge)
            << refusal->description();
    }
}
