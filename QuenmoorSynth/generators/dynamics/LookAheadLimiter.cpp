#include "QuenmoorSynth/generators/dynamics/LookAheadLimiter.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/dynamics/DynamicsErrors.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// ⌊seconds × sampleRate⌋ after the bounds are checked.
int64_t delayFrames(const char* generator, const char* name, double seconds, double sampleRate) {
    if (!(seconds >= 0.0 && seconds <= dynamicsMaxDelaySeconds))
        throw DynamicsError::delayTime(generator, name, seconds);
    if (!(sampleRate > 0.0 && sampleRate <= quenmoorMaxSupportedSampleRate))
        throw DynamicsError::sampleRate(generator, sampleRate);
    return static_cast<int64_t>(seconds * sampleRate);
}

/// Below 0 or NaN: 0.
double atLeastZero(double value) noexcept {
    return value >= 0.0 ? value : 0.0;
}

/// Infinite, below 0 or NaN: 0. A level that is not finite has no gain to give (+inf made every gain
/// infinite).
double finiteLevel(double value) noexcept {
    return std::isfinite(value) ? atLeastZero(value) : 0.0;
}

/// A level given as a number must be finite; a generator's is read through finiteLevel as it plays.
ValidGeneratorInput checkedLevel(ValidGeneratorInput level) {
    if (level.kind() == ValidGeneratorInput::Kind::number && !std::isfinite(level.numberValue()))
        throw DynamicsError::parameter("Normalizer", "level", level.numberValue(), "that is finite");
    return level;
}

/// An infinite or NaN sample is its own window's peak, so its gain is 0 and the product NaN: it is silence.
double silentIfNaN(double y) noexcept {
    return std::isnan(y) ? 0.0 : y;
}

/// y with its magnitude held to the ceiling: the gain ceiling / peak brings the peak itself to the ceiling
/// only up to rounding, which lands one unit in the last place above it for some ceilings (0.1, 0.3, 1/3).
double withinCeiling(double y, double ceiling) noexcept {
    y = silentIfNaN(y);
    return std::abs(y) > ceiling ? std::copysign(ceiling, y) : y;
}

double storedGain(double gain) noexcept {
    return std::isfinite(gain) ? denormalsToZero(gain) : 1.0;
}

} // namespace

int64_t lookAheadMemoryBytes(double seconds, double sampleRate) noexcept {
    return LookAheadWindow::memoryBytes(static_cast<int64_t>(seconds * sampleRate));
}

int64_t LookAheadWindow::memoryBytes(int64_t delay) noexcept {
    return (delay + 513) * static_cast<int64_t>(sizeof(double)) +
           std::max<int64_t>(delay + 2, 2) * static_cast<int64_t>(sizeof(LookAheadDequeEntry));
}

LookAheadWindow::LookAheadWindow(int64_t delay)
    : _delay(delay)
    , _delayRing(static_cast<size_t>(delay + 513), 0.0)
    , _ringSize(delay + 513)
    , _readIdx(delay != 0 ? _ringSize - delay : 0)
    , _deque(static_cast<size_t>(delay + 2 > 2 ? delay + 2 : 2))
    , _dequeCapacity(delay + 2 > 2 ? delay + 2 : 2) {}

double LookAheadWindow::push(double x, double& delayed) noexcept {
    const int64_t pos = _writePos++;
    _delayRing[static_cast<size_t>(_writeIdx)] = x;
    _writeIdx = _writeIdx + 1 == _ringSize ? 0 : _writeIdx + 1;
    double a = std::abs(x);
    if (std::isnan(a)) a = std::numeric_limits<double>::infinity();
    // Back: entries no larger than the new one can never be the window's peak again (ties go too, so the
    // later expiry wins).
    while (_dequeCount > 0) {
        const int64_t newest = _dequeTailIdx == 0 ? _dequeCapacity - 1 : _dequeTailIdx - 1;
        if (!(a >= _deque[static_cast<size_t>(newest)].peak)) break;
        _dequeTailIdx = newest;
        --_dequeCount;
    }
    _deque[static_cast<size_t>(_dequeTailIdx)] = {a, pos + _delay};
    _dequeTailIdx = _dequeTailIdx + 1 == _dequeCapacity ? 0 : _dequeTailIdx + 1;
    ++_dequeCount;
    // Front: entries whose frame has left the window.
    while (_dequeCount > 0 && _deque[static_cast<size_t>(_dequeHeadIdx)].expireAtPos < pos) {
        _dequeHeadIdx = _dequeHeadIdx + 1 == _dequeCapacity ? 0 : _dequeHeadIdx + 1;
        --_dequeCount;
    }
    delayed = _delayRing[static_cast<size_t>(_readIdx)];
    _readIdx = _readIdx + 1 == _ringSize ? 0 : _readIdx + 1;
    return _deque[static_cast<size_t>(_dequeHeadIdx)].peak;
}

// LookAheadLimiter

LookAheadLimiter::LookAheadLimiter(ValidGeneratorInput in, ValidGeneratorInput maxAmplitude,
                                   double lookAheadTime, ValidGeneratorInput releaseTime, double sampleRate)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(in._resolvedInput())
    , _maxAmpInput(maxAmplitude._resolvedInput())
    , _releaseTimeInput(releaseTime._resolvedInput())
    , _lookAheadSamples(delayFrames("LookAheadLimiter", "lookAheadTime", lookAheadTime, sampleRate))
    , _window(_lookAheadSamples) {}

BlockView LookAheadLimiter::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double ceiling = atLeastZero(_maxAmpInput.floatValue(graph));
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    const double sr = graph.engine->sampleRate();
    const double release = _releaseTimeInput.floatValue(graph);
    const double c = release > 0.0 ? std::exp(-1.0 / (sr * release)) : 0.0;
    double g = _gain;
    double* out = _result.channel(0);
    const auto step = [&](double t) { g = t < g ? t : (1.0 - c) * t + c * g; };
    if (_lookAheadSamples > 0) {
        for (int64_t i = 0; i < count; ++i) {
            double delayed = 0.0;
            const double p =
                _window.push(signal ? sampleOrZero(signal.data, i, signal.length) : 0.0, delayed);
            step(p > ceiling ? ceiling / p : 1.0);
            out[i] = withinCeiling(delayed * g, ceiling);
        }
    } else if (signal) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = sampleOrZero(signal.data, i, signal.length);
            const double a = std::abs(x);
            step(x != 0.0 && a > ceiling ? ceiling / a : 1.0);
            out[i] = withinCeiling(x * g, ceiling);
        }
    } else {
        for (int64_t i = 0; i < count; ++i) {
            g = c * g + (1.0 - c);
            out[i] = 0.0;
        }
    }
    _gain = storedGain(g);
    return _result.view();
}

// Normalizer

Normalizer::Normalizer(ValidGeneratorInput in, ValidGeneratorInput level, double dur, double sampleRate)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _input(in._resolvedInput())
    , _levelInput(checkedLevel(level._resolvedInput()))
    , _delaySamples(delayFrames("Normalizer", "dur", dur, sampleRate))
    , _window(_delaySamples)
    , _releaseCoeff(dur > 0.0 ? std::exp(-1.0 / (sampleRate * dur)) : 0.0)
    , _attackComp(1.0 - _releaseCoeff) {}

BlockView Normalizer::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double level = finiteLevel(_levelInput.floatValue(graph));
    const ChannelView signal = _input.calculatedSamples(graph, count).firstChannel();
    const double rc = _releaseCoeff;
    const double ac = _attackComp;
    double g = _gain;
    double* out = _result.channel(0);
    // A peak below the flush threshold is silence: its quotient would overflow the gain.
    const auto step = [&](double peak) {
        const double t = peak >= 1e-30 ? level / peak : g;
        g = t < g ? t : rc * g + ac * t;
    };
    if (_delaySamples > 0) {
        for (int64_t i = 0; i < count; ++i) {
            double delayed = 0.0;
            step(_window.push(signal ? sampleOrZero(signal.data, i, signal.length) : 0.0, delayed));
            out[i] = silentIfNaN(delayed * g);
        }
    } else if (signal) {
        for (int64_t i = 0; i < count; ++i) {
            const double x = sampleOrZero(signal.data, i, signal.length);
            step(std::abs(x));
            out[i] = silentIfNaN(x * g);
        }
    } else {
        for (int64_t i = 0; i < count; ++i) {
            g = rc * g + ac;
            out[i] = 0.0;
        }
    }
    _gain = storedGain(g);
    return _result.view();
}

} // namespace QuenmoorSynth
