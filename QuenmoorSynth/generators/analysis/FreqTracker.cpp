#include "QuenmoorSynth/generators/analysis/FreqTracker.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/analysis/AnalysisErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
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
    , _samplesUntilHop(_hopSize) {}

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
    const ChannelView input = _input.calculatedSamples(graph, count).firstChannel();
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
    }
    if (chosen < 0) {
        chosen = tauMin;
        for (int64_t tau = tauMin + 1; tau <= tauMax; ++tau)
            if (yin[tau] < yin[chosen]) chosen = tau;
    }

    double refined = static_cast<double>(chosen);
    if (chosen < window - 1) {
        const double a = yin[chosen - 1];
        const double b = yin[chosen];
        const double c = yin[chosen + 1];
        const double u = 2.0 * (2.0 * b - c - a);
        if (u != 0) refined = static_cast<double>(chosen) + (c - a) / u;
    }
    const double frequency = analysisRate / refined;
    if (frequency >= _minFreq && frequency <= _maxFreq) {
        _lastFreq = frequency;
        _lastConfidence = std::clamp(1.0 - yin[chosen], 0.0, 1.0);
    } else {
        _lastFreq = 0.0;
        _lastConfidence = 0.0;
    }
}

} // namespace QuenmoorSynth
