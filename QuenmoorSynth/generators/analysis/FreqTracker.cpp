#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/analysis/AnalysisErrors.hpp"
#include "QuenmoorSynth/generators/filters/ButterworthSectionEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

namespace QuenmoorSynth {

namespace {

constexpr const char* trackerName = "FreqTracker";

int64_t checkedFFTSize(int64_t fftSize) {
    if (!FreqTracker::acceptsFFTSize(fftSize))
        throw AnalysisError::parameter(trackerName, "fftSize", static_cast<double>(fftSize),
                                       "that is a power of two from 64 to 512");
    return fftSize;
}

int64_t checkedHop(std::optional<int64_t> hopSize, int64_t fftSize) {
    const int64_t hop = hopSize.value_or(fftSize / 2);
    if (!FreqTracker::acceptsHopSize(hop, fftSize))
        throw AnalysisError::parameter(trackerName, "hopSize", static_cast<double>(hop),
                                       "of 1 to the fftSize " + std::to_string(fftSize));
    return hop;
}

double checkedMinFreq(double minFreq, double maxFreq) {
    if (!FreqTracker::acceptsMinFreq(minFreq))
        throw AnalysisError::parameter(trackerName, "minFreq", minFreq, "that is finite and above 0");
    if (!FreqTracker::acceptsMaxFreq(maxFreq, minFreq))
        throw AnalysisError::parameter(trackerName, "maxFreq", maxFreq, "that is finite and above minFreq");
    return minFreq;
}

std::optional<int64_t> checkedDecimation(std::optional<int64_t> decimation) {
    if (decimation && !FreqTracker::acceptsDecimation(*decimation))
        throw AnalysisError::parameter(trackerName, "decimation", static_cast<double>(*decimation),
                                       "of at least 1");
    return decimation;
}

/// ⌊x⌋ toward zero for a positive lag bound, limited so that the conversion is defined.
int64_t lagBound(double x, int64_t limit) {
    if (!(x < static_cast<double>(limit))) return limit;
    return static_cast<int64_t>(x);
}

/// The value at the bottom of the parabola through (-1, a), (0, b), (1, c), or b when it opens downwards.
double parabolaBottom(double a, double b, double c) noexcept {
    const double curvature = a - 2.0 * b + c;
    if (!(curvature > 0)) return b;
    return b - (a - c) * (a - c) / (8.0 * curvature);
}

} // namespace

int64_t FreqTracker::decimationFor(double sampleRate, int64_t fftSize, double minFreq) noexcept {
    const double longestLag = static_cast<double>(fftSize / 2 - 2);
    const double wanted = std::ceil(sampleRate / (minFreq * longestLag));
    // Above the largest rate and below the smallest frequency and window the constructor takes, the quotient
    // stays far below this; the bound only keeps the conversion defined.
    if (!(wanted >= 1.0)) return 1;
    return static_cast<int64_t>(std::min(wanted, 1e9));
}

FreqTracker::FreqTracker(ValidGeneratorInput in, int64_t fftSize, std::optional<int64_t> hopSize,
                         double minFreq, double maxFreq, std::optional<int64_t> decimation)
    : GeneratorBase(GeneratorConformance::audioGenerator, 2)
    , _fftSize(checkedFFTSize(fftSize))
    , _hopSize(checkedHop(hopSize, fftSize))
    , _minFreq(checkedMinFreq(minFreq, maxFreq))
    , _maxFreq(maxFreq)
    , _decimation(checkedDecimation(decimation))
    , _input(in._resolvedInput())
    , _inputRing(static_cast<size_t>(fftSize), 0.0)
    , _yinBuffer(static_cast<size_t>(fftSize / 2), 0.0)
    , _difference(static_cast<size_t>(fftSize / 2), 0.0)
    , _samplesUntilHop(_hopSize)
    , _antiAliasQs(ButterworthSectionEngine::butterworthQs(2 * antiAliasSections))
    , _filtered{std::vector<double>(static_cast<size_t>(quenmoorDefaultResultBufferSize), 0.0),
                std::vector<double>(static_cast<size_t>(quenmoorDefaultResultBufferSize), 0.0)} {}

std::shared_ptr<ChannelSelect::Audio> FreqTracker::freq() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> FreqTracker::confidence() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

BlockView FreqTracker::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double sampleRate = graph.engine->sampleRate();
    const int64_t decimation = _decimation ? *_decimation : decimationFor(sampleRate, _fftSize, _minFreq);
    const double analysisRate = sampleRate / static_cast<double>(decimation);
    ChannelView input = _input.calculatedSamples(graph, count).firstChannel();
    if (decimation > 1) input = antiAliased(input, count, sampleRate, decimation);
    double* freqOut = _result.channel(0);
    double* confidenceOut = _result.channel(1);
    const int64_t mask = _fftSize - 1;
    for (int64_t i = 0; i < count; ++i) {
        if (++_decimationCounter >= decimation) {
            _decimationCounter = 0;
            _inputRing[static_cast<size_t>(_ringPos & mask)] = input ? input[i] : 0.0;
            ++_ringPos;
            if (--_samplesUntilHop <= 0) {
                _samplesUntilHop = _hopSize;
                analyse(analysisRate);
            }
        }
        freqOut[i] = _lastFreq;
        confidenceOut[i] = _lastConfidence;
    }
    return _result.view(count);
}

ChannelView FreqTracker::antiAliased(ChannelView input, int64_t count, double sampleRate,
                                     int64_t decimation) noexcept {
    if (sampleRate != _designedRate || decimation != _designedDecimation) {
        _designedRate = sampleRate;
        _designedDecimation = decimation;
        const double cutoff = antiAliasCutoff * sampleRate / static_cast<double>(decimation);
        for (size_t k = 0; k < _antiAlias.size(); ++k)
            _antiAlias[k] = BiquadDesign::lowPass(cutoff, _antiAliasQs[k], sampleRate);
    }
    // Section k reads what section k - 1 wrote: the two scratch blocks take turns.
    ChannelView stage = input;
    for (size_t k = 0; k < _antiAlias.size(); ++k) {
        double* out = _filtered[k % 2].data();
        runBiquad(_antiAlias[k], _antiAliasState[k], stage, out, count);
        stage = ChannelView{out, count};
    }
    return stage;
}

double FreqTracker::refinedLag(int64_t lag) const noexcept {
    const int64_t window = _fftSize / 2;
    if (lag < 1 || lag >= window - 1) return static_cast<double>(lag);
    // Near its dip the difference of a tone whose partials the low-pass has thinned to a few is a cosine of
    // the lag, d(τ) ≈ A − B cos(θ(τ − τ0)) with θ = 2π / τ0, which a parabola fits ever worse the fewer
    // samples a period has (it read 2 kHz 20 cents sharp at an analysis rate of 12 kHz). The three
    // differences around the lag give the offset of the cosine's dip for a θ taken from the estimate so far:
    // tan(θδ) = tan(θ/2) (d(τ−1) − d(τ+1)) / (d(τ−1) − 2d(τ) + d(τ+1)).
    const double a = _difference[static_cast<size_t>(lag - 1)];
    const double b = _difference[static_cast<size_t>(lag)];
    const double c = _difference[static_cast<size_t>(lag + 1)];
    const double curvature = a - 2.0 * b + c;
    if (curvature > 0) {
        double refined = static_cast<double>(lag) + 0.5 * (a - c) / curvature;
        for (int pass = 0; pass < 3 && refined > 2.0; ++pass) {
            const double theta = 2.0 * std::numbers::pi / refined;
            const double offset = std::atan(std::tan(0.5 * theta) * (a - c) / curvature) / theta;
            if (!(std::fabs(offset) <= 1.0)) break;
            refined = static_cast<double>(lag) + offset;
        }
        if (std::fabs(refined - static_cast<double>(lag)) <= 1.0) return refined;
    }
    // No dip in the differences (silence, a flat stretch): the parabola through d'.
    const double* yin = _yinBuffer.data();
    const double u = 2.0 * (2.0 * yin[lag] - yin[lag + 1] - yin[lag - 1]);
    return u != 0 ? static_cast<double>(lag) + (yin[lag + 1] - yin[lag - 1]) / u : static_cast<double>(lag);
}

double FreqTracker::dipBottom(int64_t lag) const noexcept {
    const int64_t window = _fftSize / 2;
    const double* yin = _yinBuffer.data();
    if (lag < 1 || lag >= window - 1) return yin[lag];
    const double parabola = std::min(yin[lag], parabolaBottom(yin[lag - 1], yin[lag], yin[lag + 1]));
    // A period of few samples falls between two lags far from either, and a parabola through d' there
    // stays well above the dip's true bottom: a bright note of 2.6 kHz, four and a half samples a period at
    // an analysis rate of 12 kHz, left its dip above the threshold whenever vibrato or bow noise lifted it a
    // little, and the search went on to twice the period. The low-passed difference near its dip is the
    // cosine the refinement fits, d(τ) ≈ A − B cos(θ(τ − τ0)); its bottom A − B, taken to d' at the lag's
    // scale, is the dip's depth. Where periods are long the two agree.
    const double a = _difference[static_cast<size_t>(lag - 1)];
    const double b = _difference[static_cast<size_t>(lag)];
    const double c = _difference[static_cast<size_t>(lag + 1)];
    const double curvature = a - 2.0 * b + c;
    if (!(curvature > 0) || !(b > 0)) return parabola;
    const double refined = refinedLag(lag);
    const double theta = 2.0 * std::numbers::pi / refined;
    const double cosOffset = std::cos(theta * (refined - static_cast<double>(lag)));
    const double oneMinusCos = 1.0 - std::cos(theta);
    if (!(cosOffset > 0) || !(oneMinusCos > 0)) return parabola;
    const double amplitude = curvature / (2.0 * cosOffset * oneMinusCos);
    const double bottom = std::max(0.0, b - amplitude * (1.0 - cosOffset));
    return std::min(parabola, bottom * yin[lag] / b);
}

void FreqTracker::analyse(double analysisRate) noexcept {
    const int64_t window = _fftSize / 2;
    const int64_t mask = _fftSize - 1;
    const int64_t tauMin = std::max<int64_t>(1, lagBound(analysisRate / _maxFreq, window));
    const int64_t tauMax = std::min<int64_t>(window - 1, lagBound(analysisRate / _minFreq, window));
    if (tauMin >= tauMax) return;

    // The newest W samples are x[newest - W + 1 ... newest]; each lag reaches W + τ <= N samples back.
    const int64_t newest = _ringPos - 1;
    double* yin = _yinBuffer.data();
    yin[0] = 1.0;
    double runningSum = 0.0;
    for (int64_t tau = 1; tau < window; ++tau) {
        double d = 0.0;
        for (int64_t j = 0; j < window; ++j) {
            const int64_t t = newest - j;
            const double delta =
                _inputRing[static_cast<size_t>(t & mask)] - _inputRing[static_cast<size_t>((t - tau) & mask)];
            d += delta * delta;
        }
        runningSum += d;
        _difference[static_cast<size_t>(tau)] = d;
        yin[tau] = runningSum > 0 ? d * static_cast<double>(tau) / runningSum : 1.0;
    }

    int64_t chosen = -1;
    for (int64_t tau = tauMin; tau <= tauMax; ++tau) {
        if (yin[tau] < yinCMNDFThreshold) {
            chosen = tau;
            while (chosen + 1 <= tauMax && yin[chosen + 1] < yin[chosen])
                ++chosen;
            break;
        }
        // A period that falls between two lags leaves both above the threshold while its dip goes below:
        // taken at the whole lags alone, the search passed it and chose twice the period (2 kHz read an
        // octave low at an analysis rate of 14.7 kHz). A local minimum counts by the bottom of its parabola.
        if (tau + 1 < window && yin[tau] <= yin[tau - 1] && yin[tau] < yin[tau + 1] &&
            dipBottom(tau) < yinCMNDFThreshold) {
            chosen = tau;
            break;
        }
    }
    if (chosen < 0) {
        chosen = tauMin;
        for (int64_t tau = tauMin + 1; tau <= tauMax; ++tau)
            if (yin[tau] < yin[chosen]) chosen = tau;
    }

    const double refined = refinedLag(chosen);
    const double frequency = analysisRate / refined;
    if (frequency >= _minFreq && frequency <= _maxFreq) {
        _lastFreq = frequency;
        // The depth of the dip between the lags, as the choice took it.
        _lastConfidence = std::clamp(1.0 - dipBottom(chosen), 0.0, 1.0);
    } else {
        _lastFreq = 0.0;
        _lastConfidence = 0.0;
    }
}

} // namespace QuenmoorSynth
