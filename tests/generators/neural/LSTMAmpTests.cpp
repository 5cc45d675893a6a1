// The LSTM amp generator: a rendered run against a numpy forward pass of the same model, the all-zero model,
// state that carries across blocks, a short input block, the cell flush, and no allocation on the audio
// thread.

#include "QuenmoorSynth/generators/neural/LSTMAmp.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"
#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Each call brings its own harness, but the generator belongs to the caller and keeps its state,
// so a test can inspect it after rendering.
std::vector<double> render(const ValidGeneratorInput& generator, const std::vector<int64_t>& segments) {
    GeneratorHarness harness;
    return harness.renderChannel(generator, segments);
}

/// h units with weights spread over [-1.5, 1.5] by a fixed pattern, every gate different.
NeuralAmpModel patternedModel(int64_t h, bool residual) {
    const auto weight = [](int64_t n) { return std::sin(double(n) * 1.7 + 0.3) * 1.5; };
    std::vector<double> weightIH, weightHH, biasIH, biasHH, denseWeight;
    // The 4 * h rows are four groups of h, one group per gate or candidate. The recurrent weights
    // are stored row by row, r * h + j, which is the layout the reference script gets back with
    // reshape(4 * h, h). The offsets 100, 200, 300 and 500 start the tables at different points of
    // the pattern.
    for (int64_t r = 0; r < 4 * h; ++r) {
        weightIH.push_back(weight(r));
        biasIH.push_back(weight(r + 100) * 0.3);
        biasHH.push_back(weight(r + 200) * 0.2);
        for (int64_t j = 0; j < h; ++j)
            weightHH.push_back(weight(r * h + j + 300) * 0.6);
    }
    for (int64_t k = 0; k < h; ++k)
        denseWeight.push_back(weight(k + 500));
    return NeuralAmpModel(h, residual, weightIH, weightHH, biasIH, biasHH, denseWeight, -0.125);
}

// With zero weights and biases the candidate is tanh(0) = 0, so the cell and the hidden state stay
// at 0 and the output is the dense bias, plus the input when residual is set.
NeuralAmpModel zeroModel(int64_t h, bool residual, double denseBias) {
    const auto zeros = [](int64_t n) { return std::vector<double>(size_t(n), 0.0); };
    return NeuralAmpModel(h, residual, zeros(4 * h), zeros(4 * h * h), zeros(4 * h), zeros(4 * h), zeros(h),
                          denseBias);
}

// Writes the doubles in the machine's own byte order; the script reads them as little-endian. The
// temporary stream closes at the end of the statement, so the file is complete before the tool
// starts.
void writeDoubles(const std::filesystem::path& path, const std::vector<double>& values) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
}

} // namespace

TEST(LSTMAmp, MatchesANumpyForwardPassOfTheSameModel) {
    // The lengths add up to 4096 and include a single-frame block and uneven cuts, so the
    // recurrent state has to survive each boundary to match a reference that knows no blocks.
    const std::vector<int64_t> segments = {512, 100, 1, 411, 512, 300, 212, 512, 512, 512, 512};
    const int64_t n = 4096;
    // The noise is rendered once for the script and generated again as the amp's input. Seed,
    // level and segments must stay the same in both places, or the reference would be computed
    // from a different signal.
    const std::vector<double> input = render(make<WhiteNoise::Audio>(uint64_t{9}, 0.8, 0.0), segments);
    QuenmoorTest::TemporaryFolder folder;
    writeDoubles(folder / "input.f64", input);
    for (bool residual : {false, true}) {
        const NeuralAmpModel model = patternedModel(5, residual);
        const std::vector<double> output =
            render(make<LSTMAmp>(make<WhiteNoise::Audio>(uint64_t{9}, 0.8, 0.0), model), segments);
        ASSERT_EQ(output.size(), size_t(n));
        writeDoubles(folder / "output.f64", output);
        std::ofstream(folder / "model.json") << model.encode();
        // The slices fix the gate order within the rows: input, forget, candidate, output. For h =
        // 5 the candidate is rows 10 to 14. The order of steps matters as well: p uses the hidden
        // state of the previous frame, then the cell is updated, and the new hidden state is taken
        // from the new cell.
        const std::string script =
            "import json, numpy as np\n"
            "d = '" +
            folder.path().string() +
            "/'\n"
            "m = json.load(open(d + 'model.json'))\n"
            "h = m['hiddenSize']\n"
            "wih = np.array(m['weightIH']); whh = np.array(m['weightHH']).reshape(4 * h, h)\n"
            "b = np.array(m['biasIH']) + np.array(m['biasHH'])\n"
            "wd = np.array(m['denseWeight'])\n"
            "x = np.fromfile(d + 'input.f64', dtype='<f8')\n"
            "y = np.fromfile(d + 'output.f64', dtype='<f8')\n"
            "s = lambda z: 1 / (1 + np.exp(-z))\n"
            "hs = np.zeros(h); c = np.zeros(h); ref = np.zeros(len(x))\n"
            "for t in range(len(x)):\n"
            "    p = wih * x[t] + b + whh @ hs\n"
            "    c = np.tanh(p[2*h:3*h]) * s(p[:h]) + s(p[h:2*h]) * c\n"
            "    hs = np.tanh(c) * s(p[3*h:])\n"
            "    ref[t] = m['denseBias'] + hs @ wd + (x[t] if m['residual'] else 0)\n"
            "print(np.max(np.abs(ref - y)), np.std(ref))\n";
        const QuenmoorTest::ToolResult result = QuenmoorTest::runTool({"/usr/bin/python3", "-c", script});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::istringstream line(result.output);
        // If the tool prints nothing, both stay NAN and both comparisons below fail, because a
        // comparison with NaN is false.
        double difference = NAN, spread = NAN;
        line >> difference >> spread;
        // A tolerance rather than equality, since numpy may round its sums, exp and tanh
        // differently and the feedback carries such differences from frame to frame.
        EXPECT_LE(difference, 1e-9) << result.output;
        EXPECT_GT(spread, 0.05) << "the reference must move for the comparison to mean anything";
    }
}

TEST(LSTMAmp, AllZeroModelOutputsItsDenseBias) {
    const std::vector<int64_t> segments = {512, 77};
    const std::vector<double> input = render(make<WhiteNoise::Audio>(uint64_t{3}, 1.0, 0.0), segments);
    const auto plain = render(
        make<LSTMAmp>(make<WhiteNoise::Audio>(uint64_t{3}, 1.0, 0.0), zeroModel(3, false, 0.25)), segments);
    const auto withResidual = render(
        make<LSTMAmp>(make<WhiteNoise::Audio>(uint64_t{3}, 1.0, 0.0), zeroModel(3, true, 0.25)), segments);
    // With a zero bias and the residual path on, the amp must pass its input through unchanged.
    const auto identity = render(
        make<LSTMAmp>(make<WhiteNoise::Audio>(uint64_t{3}, 1.0, 0.0), zeroModel(2, true, 0.0)), segments);
    ASSERT_EQ(plain.size(), input.size());
    for (size_t t = 0; t < input.size(); ++t) {
        EXPECT_EQ(plain[t], 0.25) << t;
        EXPECT_EQ(withResidual[t], 0.25 + input[t]) << t;
        EXPECT_EQ(identity[t], input[t]) << t;
    }
}

TEST(LSTMAmp, StateCarriesAcrossBlocks) {
    const NeuralAmpModel model = patternedModel(4, false);
    GeneratorHarness harness;
    // Two amps from one model produce the same first block although one runs after the other, so
    // the state has to belong to the generator and not to the model.
    const auto first = make<LSTMAmp>(0.5, model);
    const auto second = make<LSTMAmp>(0.5, model);
    const auto a1 = harness.renderChannel(first, {64});
    const auto b1 = harness.renderChannel(second, {64});
    EXPECT_EQ(a1, b1);
    const auto a2 = harness.renderChannel(first, {64});
    EXPECT_NE(a1, a2) << "the second block of a constant input continues from the first block's state";
    // A fresh generator's run over both blocks at once equals the two blocks in turn.
    auto joined = a1;
    joined.insert(joined.end(), a2.begin(), a2.end());
    EXPECT_EQ(render(make<LSTMAmp>(0.5, model), {128}), joined);
}

TEST(LSTMAmp, CellStateBelowTheFlushIsStoredAsZero) {
    // One unit whose candidate is tanh(1e-31) and whose input gate is open halfway: c = 5e-32 is flushed;
    // a forget gate of 0.5 on a stored cell would otherwise keep it.
    std::vector<double> weightIH(4, 0.0), biasIH = {0.0, 0.0, 1e-31, 0.0};
    // The biases follow the row order input, forget, candidate, output, so 1e-31 lands on the
    // candidate and the zero rows give sigmoid(0) = 0.5. The recurrent weights are zero, which
    // keeps the hidden state out of the sums.
    const NeuralAmpModel model(1, false, weightIH, {0, 0, 0, 0}, biasIH, {0, 0, 0, 0}, {1.0}, 0.0);
    const auto amp = make<LSTMAmp>(0.0, model);
    // Without the flush the cell would grow over the three frames: 5e-32, then 7.5e-32, then
    // 8.75e-32.
    render(amp, {3});
    EXPECT_EQ(amp->_c[0], 0.0);
    // The comparison above accepts -0.0 as well, so the sign is checked separately.
    EXPECT_FALSE(std::signbit(amp->_c[0]));
    // Above the flush the cell keeps its value: c = 0.5 tanh(1e-20) + 0.5 c.
    const NeuralAmpModel kept(1, false, weightIH, {0, 0, 0, 0}, {0.0, 0.0, 1e-20, 0.0}, {0, 0, 0, 0}, {1.0},
                              0.0);
    const auto keptAmp = make<LSTMAmp>(0.0, kept);
    // A single frame, so the previous cell is still 0 and the term 0.5 c drops out, leaving about
    // 5e-21.
    render(keptAmp, {1});
    EXPECT_EQ(keptAmp->_c[0], 0.5 * std::tanh(1e-20));
}

TEST(LSTMAmp, RenderingAThousandBlocksAllocatesNothing) {
    GeneratorHarness harness;
    const std::vector<std::shared_ptr<GeneratorBase>> generators = {
        make<LSTMAmp>(make<WhiteNoise::Audio>(uint64_t{1}, 1.0, 0.0), patternedModel(8, true)),
        make<LSTMAmp>(0.25, patternedModel(1, false)),
    };
    // The pair covers a larger residual model fed by a generator and a one-unit model fed by a
    // constant. Frees are counted too, as releasing memory while rendering is refused just like
    // taking it.
    const QuenmoorTest::AllocationCounts counts =
        harness.allocationsWhilePulling(generators, std::vector<int64_t>(1000, 512));
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
}
