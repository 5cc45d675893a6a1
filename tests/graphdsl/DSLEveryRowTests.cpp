// Properties every row of the builtin table must have, checked over the registry itself so that a row added
// later is checked too: the same call written positionally and with its labels in reversed order renders the
// same samples.

#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "tests/graphdsl/DSLRowTestSupport.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;
using namespace QuenmoorSynth;

namespace {

/// Fresh buffers for every program, so a row that writes into its buffer cannot change what the next
/// render reads: "table" is one channel of 1024 frames (a power of two) holding one period of a sine,
/// "spec" three channels of two rows (frequencies, amplitudes and a third value per partial or resonator).
DSLBufferTable freshResources() {
    auto table = std::make_shared<QuenmoorBuffer>(1024, 1);
    for (int64_t i = 0; i < 1024; ++i)
        table->setValue(std::sin(2 * M_PI * static_cast<double>(i) / 1024), i, 0);
    auto spec = std::make_shared<QuenmoorBuffer>(2, 3);
    const double values[2][3] = {{300, 0.5, 0.2}, {750, 0.25, 0.1}};
    for (int64_t row = 0; row < 2; ++row)
        for (int64_t channel = 0; channel < 3; ++channel)
            spec->setValue(values[row][channel], row, channel);
    return DSLBufferTable({{"table", table}, {"spec", spec}});
}

/// The buffer a row's buffer parameter takes: the spec for the partial and resonator banks, else the table.
std::string bufferFor(const std::string& row, const std::string& label) {
    if (label == "buffer" && (row == "Klang" || row == "Klank" || row == "ResonatorBank")) return "spec";
    return "table";
}

/// Values for required parameters that every row taking the label can build with. Signal inputs are
/// oscillators of different frequencies, so an input bound to the wrong parameter sounds different.
const std::map<std::string, std::string>& requiredValues() {
    static const std::map<std::string, std::string> values = {
        {"input", "OscSin(220)"},
        {"in", "OscSin(230)"},
        {"source", "OscSin(240)"},
        {"signal", "OscSin(250, mul: 0.8)"},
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
        {"inLo", "-1"},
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
    if (parameter.hasDefault) {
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
QuenmoorTest::Channels renderSeeded(const std::string& program) {
    const QuenmoorRandom::FixedClockSeed seed(0x5EED0F1A2B3C4D5EULL);
    const DSLBufferTable resources = freshResources();
    return QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf(program, resources), 2);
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

TEST(DSLEveryRow, AFixedClockSeedMakesTwoBuildsOfARandomRowAlike) {
    // The property above leans on the fixed seed; without it two builds of a noise differ.
    const QuenmoorTest::Channels first = renderSeeded("WhiteNoise()");
    EXPECT_TRUE(sameBits(first, renderSeeded("WhiteNoise()")));
    const DSLBufferTable resources = freshResources();
    const QuenmoorTest::Channels unseeded =
        QuenmoorDSLTest::render(QuenmoorDSLTest::graphOf("WhiteNoise()", resources), 2);
    EXPECT_FALSE(sameBits(first, unseeded));
}
