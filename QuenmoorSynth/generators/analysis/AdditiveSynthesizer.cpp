/*
 * Sums one sine per active bin, with amplitudes read once per block from stored frames and phases
 * carried from block to block. The phases belong to the instance, so blocks must be computed in
 * order.
 */
#include "QuenmoorSynth/generators/analysis/AdditiveSynthesizer.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>

namespace QuenmoorSynth {

namespace {

std::shared_ptr<SpectralFrameBuffer> requiredFrames(std::shared_ptr<SpectralFrameBuffer> frames) {
    if (frames == nullptr)
        throw SpectralError::buffer("AdditiveSynthesizer.Audio", "a frame buffer is needed");
    return frames;
}

} // namespace

// Members initialise in declaration order, so a null buffer throws before its half size is read.
// With a half size of 512, maxPartials 100 gives 100 partials, while 0 or 600 gives 511.
AdditiveSynthesizer::Audio::Audio(std::shared_ptr<SpectralFrameBuffer> frameBuffer,
                                  ValidGeneratorInput position, int64_t maxPartials, ValidGeneratorInput mul,
                                  ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _mulAdd(std::move(mul), std::move(add))
    , _frameBuffer(requiredFrames(std::move(frameBuffer)))
    , _position(position._resolvedInput())
    , _halfSize(_frameBuffer->halfSize())
    , _activePartials(maxPartials >= 1 && maxPartials <= _halfSize - 1 ? maxPartials : _halfSize - 1)
    , _interpMag(static_cast<size_t>(_halfSize), 0.0f)
    , _phases(static_cast<size_t>(_halfSize), 0.0f)
    , _phaseIncrements(static_cast<size_t>(_halfSize), 0.0f) {}

BlockView AdditiveSynthesizer::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double engineRate = graph.engine->sampleRate();
    const SpectralFrameBuffer& frames = *_frameBuffer;
    const double frameRate = frames.sampleRate() > 0 ? frames.sampleRate() : engineRate;
    const auto n = static_cast<float>(frames.fftSize());
    // Done here because the engine's rate arrives with the graph.
    if (!_phaseIncrementsComputed) {
        const auto r = static_cast<float>(frameRate / engineRate);
        for (int64_t k = 1; k < _halfSize; ++k)
            _phaseIncrements[static_cast<size_t>(k)] = spectralTwoPi * static_cast<float>(k) * r / n;
        _phaseIncrementsComputed = true;
    }

    double* out = _result.channel(0);
    const int64_t available = std::min(frames.frameCount(), frames.framesWritten());
    if (available < 1) {
        std::fill_n(out, count, 0.0);
        return _result.view(count);
    }

    const double read = _position.floatValue(graph);
    const double position = std::isnan(read) ? 1.0 : std::clamp(read, 0.0, 1.0);
    // With 5 frames and position 0.6, e is 2.4: frames 2 and 3 blend with f = 0.4. At position 1
    // both indices are 4 and f is 0.
    const double e = static_cast<double>(available - 1) * position;
    const int64_t iA = truncatedIndex(e, 0, available - 1, 0);
    const int64_t iB = std::min(available - 1, iA + 1);
    const auto f = static_cast<float>(e - static_cast<double>(iA));
    frames.interpolateMagnitudes(_interpMag.data(), iA, iB, f);

    const int64_t partials = _activePartials;
    const float binWidth = static_cast<float>(frameRate) / n;
    const auto nyquist = static_cast<float>(engineRate) / 2.0f;
    // Partials above Nyquist would alias. Frames at 48 kHz with N = 1024 on a 44.1 kHz engine have
    // bins 46.875 Hz wide, so partials from 471 up are muted. Their phases still advance, so they
    // stay in step.
    for (int64_t k = 1; k <= partials; ++k)
        if (static_cast<float>(k) * binWidth > nyquist) _interpMag[static_cast<size_t>(k)] = 0.0f;

    float* __restrict phases = _phases.data();
    const float* __restrict steps = _phaseIncrements.data();
    const float* __restrict amplitudes = _interpMag.data();
    for (int64_t j = 0; j < count; ++j) {
        float sum = 0.0f;
        for (int64_t k = 1; k <= partials; ++k) {
            phases[k] += steps[k];
            sum += std::sin(phases[k]) * amplitudes[k];
        }
        out[j] = static_cast<double>(sum);
    }
    // Keeps each phase within -π ... π; left to grow, a float phase would lose the precision its
    // small steps need.
    for (int64_t k = 1; k <= partials; ++k)
        phases[k] = std::remainder(phases[k], spectralTwoPi);

    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

} // namespace QuenmoorSynth
