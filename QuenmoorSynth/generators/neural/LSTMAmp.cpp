/*
 * Runs a recurrent network over the input signal one sample at a time. The constructor copies the
 * weights out of the model and sizes the state; each block then pulls the input's samples,
 * computes every gate row from the current sample and the previous hidden state, and folds the
 * result into the cell state, hidden state and output. Blocks must be computed in order, because
 * both states carry over.
 */
#include "QuenmoorSynth/generators/neural/LSTMAmp.hpp"

#include "QuenmoorSynth/services/FiniteState.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

// Takes its length from a, so b must be at least as long; the model's constructor makes both
// biases 4h long.
std::vector<double> summed(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> sum(a.size());
    for (size_t k = 0; k < a.size(); ++k)
        sum[k] = a[k] + b[k];
    return sum;
}

double sigmoid(double z) noexcept {
    return 1.0 / (1.0 + std::exp(-z));
}

} // namespace

// Both biases are only ever added to the same row, so they are merged once here.
LSTMAmp::LSTMAmp(ValidGeneratorInput input, const NeuralAmpModel& model)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(input._resolvedInput())
    , _hiddenSize(model.hiddenSize())
    , _residual(model.residual())
    , _weightIH(model.weightIH())
    , _weightHH(model.weightHH())
    , _bias(summed(model.biasIH(), model.biasHH()))
    , _denseWeight(model.denseWeight())
    , _denseBias(model.denseBias())
    , _h(size_t(_hiddenSize), 0.0)
    , _c(size_t(_hiddenSize), 0.0)
    , _pre(size_t(NeuralAmpModel::gateCount * _hiddenSize), 0.0) {}

BlockView LSTMAmp::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    double* out = _result.channel(0);
    if (count < 1) return _result.view();
    const BlockView block = _input.calculatedSamples(graph, count);
    // The states are left untouched here, so the network resumes where it stopped.
    if (!block.hasChannel()) {
        for (int64_t t = 0; t < count; ++t)
            out[t] = 0.0;
        return _result.view();
    }
    const double* in = block.channel(0);
    const int64_t available = block.length;
    const int64_t h = _hiddenSize;
    const int64_t rows = NeuralAmpModel::gateCount * h;
    const double* weightIH = _weightIH.data();
    const double* weightHH = _weightHH.data();
    const double* bias = _bias.data();
    const double* denseWeight = _denseWeight.data();
    double* hidden = _h.data();
    double* cell = _c.data();
    double* pre = _pre.data();
    for (int64_t t = 0; t < count; ++t) {
        const double x = sampleOrZero(in, t, available);
        // Every row reads the previous sample's hidden values, so pre is filled completely before
        // the next loop overwrites them.
        for (int64_t r = 0; r < rows; ++r) {
            double sum = weightIH[r] * x + bias[r];
            const double* row = weightHH + r * h;
            for (int64_t j = 0; j < h; ++j)
                sum += row[j] * hidden[j];
            pre[r] = sum;
        }
        double output = _denseBias;
        for (int64_t k = 0; k < h; ++k) {
            const double i = sigmoid(pre[k]);
            const double f = sigmoid(pre[h + k]);
            const double g = std::tanh(pre[2 * h + k]);
            const double o = sigmoid(pre[3 * h + k]);
            double c = g * i + f * cell[k];
            // Keeps a cell decaying in silence from sinking into slow subnormal numbers. NaN fails
            // this comparison and stays for the check after the loop.
            if (std::fabs(c) < 1e-30) c = 0.0;
            cell[k] = c;
            hidden[k] = std::tanh(c) * o;
            output += hidden[k] * denseWeight[k];
        }
        if (_residual) output += x;
        out[t] = output;
    }
    if (!allFinite(_h) || !allFinite(_c)) {
        std::fill(_h.begin(), _h.end(), 0.0);
        std::fill(_c.begin(), _c.end(), 0.0);
    }
    return _result.view();
}

} // namespace QuenmoorSynth
