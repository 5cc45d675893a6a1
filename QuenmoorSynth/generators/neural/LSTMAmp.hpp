#pragma once

// LSTMAmp: plays a neural amplifier model (NeuralAmpModel.hpp). For every input sample x, one step of the
// single-layer LSTM over the model's weights, a dense output unit and an optional residual path:
//
//   pre[r] = weightIH[r]·x + bias[r] + Σ_j weightHH[r·h + j]·h_prev[j]     (r < 4h, bias = biasIH + biasHH)
//   i = σ(pre[k]), f = σ(pre[h + k]), g = tanh(pre[2h + k]), o = σ(pre[3h + k])
//   c[k] = g·i + f·c[k] (0 below 1e-30 in magnitude), h[k] = tanh(c[k])·o
//   out = denseBias + Σ_k h[k]·denseWeight[k] (+ x with the residual)
//
// The hidden and cell states carry on from sample to sample and block to block for the generator's life; when
// either is no longer finite after a block (a NaN or infinite input) both start again from rest. One
// output channel, no multiply-add. Cost per sample: 4h(h + 1) multiply-adds, 3h exponentials and 2h tanh;
// everything is sized at construction, so a block allocates nothing.

#include "QuenmoorSynth/generators/neural/NeuralAmpModel.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"

#include <cstdint>
#include <vector>

namespace QuenmoorSynth {

class LSTMAmp final : public GeneratorBase {
public:
    LSTMAmp(ValidGeneratorInput input, const NeuralAmpModel& model);

    const ValidGeneratorInput _input;
    const int64_t _hiddenSize;
    const bool _residual;
    const std::vector<double> _weightIH;
    const std::vector<double> _weightHH;
    const std::vector<double> _bias;
    const std::vector<double> _denseWeight;
    const double _denseBias;
    std::vector<double> _h;
    std::vector<double> _c;
    std::vector<double> _pre;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;
};

} // namespace QuenmoorSynth
