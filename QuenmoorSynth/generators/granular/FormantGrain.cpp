/*
 * Renders a mono stream of overlapping formant pulses, block by block. The inputs first become
 * per-sample constants; then each sample advances the pulse counter, starts or restarts a grain
 * when one is due, and sums the active grains into the output. The counter, the tallies and the
 * pool live in the object, so pulse timing and ringing grains carry on across block borders.
 */
#include "QuenmoorSynth/generators/granular/FormantGrain.hpp"

#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace QuenmoorSynth {

FormantGrain::Audio::Audio(ValidGeneratorInput glottalFreq, ValidGeneratorInput formantFreq,
                           ValidGeneratorInput bandwidth, ValidGeneratorInput octaviation,
                           ValidGeneratorInput amp, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator, 1)
    , _glottalFreqInput(glottalFreq._resolvedInput())
    , _formantFreqInput(formantFreq._resolvedInput())
    , _bandwidthInput(bandwidth._resolvedInput())
    , _octaviationInput(octaviation._resolvedInput())
    , _amplitudeInput(amp._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

// A grain copies its increments, decay factor and amplitude when it starts, so a changed input
// shapes later grains while those already sounding keep their settings.
BlockView FormantGrain::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    constexpr double pi = std::numbers::pi;
    constexpr double twoPi = 2.0 * std::numbers::pi;
    constexpr double halfPi = std::numbers::pi / 2.0;
    const double sampleRate = graph.engine->sampleRate();
    double glottal = _glottalFreqInput.floatValue(graph);
    glottal = glottal >= 0.1 ? glottal : 0.1;
    // The cap keeps the period at one sample or longer, so one trigger test per sample is enough.
    glottal = glottal <= sampleRate ? glottal : sampleRate;
    // A formant is a frequency: below 0 it is the same sine mirrored, not a 1 Hz swell. One below 1 Hz is a
    // sine that barely moves, silent at 0: raised to 1 Hz, its grains rose over half a second and some fifty
    // of them stacked into a constant of 7.96. It starts no grain, nor does one that is not a number.
    const double formantRead = std::abs(_formantFreqInput.floatValue(graph));
    const bool formantUsable = formantRead >= 1.0;
    const double formant = formantUsable ? formantRead : 1.0;
    const double bandwidthRead = _bandwidthInput.floatValue(graph);
    // The floor keeps the decay factor below 1, without which a grain would never end; at 1 Hz the
    // decay lasts ln(10000)/π, about 2.93 s.
    const double bandwidth = bandwidthRead >= 1.0 ? bandwidthRead : 1.0;
    const double amplitude = _amplitudeInput.floatValue(graph);
    const bool alternate = std::round(_octaviationInput.floatValue(graph)) > 0.0;
    const double decayFactor = std::exp(-pi * bandwidth / sampleRate);
    const double sineIncRead = twoPi * formant / sampleRate;
    const double sineInc = std::isfinite(sineIncRead) ? sineIncRead : 0.0;
    const double riseInc = pi * formant / sampleRate;
    const double period = sampleRate / glottal;

    double* __restrict out = _result.channel(0);
    _result.fill(0.0, count);
    for (int64_t i = 0; i < count; ++i) {
        const double h = _hopCounter + 1.0;
        bool trigger = true;
        if (!_hasTriggeredFirst)
            _hopCounter = 0.0;
        else if (h < period) {
            _hopCounter = h;
            trigger = false;
        } else {
            // With a period of 2.5 samples the counter runs 0, 1, 2, 0.5, 1.5, 0, so triggers fall
            // 3 and 2 samples apart and average 2.5.
            _hopCounter = h - period;
        }
        if (trigger && formantUsable) {
            // The count moves only when a grain starts, so pulses skipped for an unusable formant
            // do not disturb the alternation of signs.
            const double sign = alternate && _glottalCount % 2 == 1 ? -1.0 : 1.0;
            FOFGrainState* grain = nullptr;
            if (!_pool.isFull()) {
                grain = &_pool.startGrain();
            } else {
                // Swap removal shuffles the slot list, so position 0 need not be the oldest grain;
                // the smallest spawn tick finds it.
                grain = &_pool.activeGrain(0);
                for (int64_t j = 1; j < _pool._activeCount; ++j)
                    if (_pool.activeGrain(j).spawnTick < grain->spawnTick) grain = &_pool.activeGrain(j);
            }
            // A reused record still holds its last grain's values, so each field is set again
            // here.
            grain->isActive = true;
            grain->sinePhase = 0.0;
            grain->sinePhaseInc = sineInc;
            grain->windowPhase = 0.0;
            grain->windowPhaseInc = riseInc;
            grain->inRise = true;
            grain->decayGain = 1.0;
            grain->decayFactor = decayFactor;
            grain->amplitude = sign * amplitude;
            grain->spawnTick = _grainSpawnTick + 1;
            ++_glottalCount;
            ++_grainSpawnTick;
        }
        double sum = out[i];
        _pool.renderActive([&](FOFGrainState& grain) noexcept {
            double envelope = 0.0;
            bool ended = false;
            if (grain.inRise) {
                const double rise = std::sin(grain.windowPhase);
                envelope = rise * rise;
                grain.windowPhase += grain.windowPhaseInc;
                // At 48000 Hz a 500 Hz formant steps by π/96, so the rise takes about 48 samples,
                // and the decay then begins at full gain.
                if (grain.windowPhase >= halfPi) {
                    grain.inRise = false;
                    grain.decayGain = 1.0;
                }
            } else {
                envelope = grain.decayGain;
                grain.decayGain *= grain.decayFactor;
                // Tested after the gain has been used, so the final sample is still added. A 100
                // Hz bandwidth at 48000 Hz gives about 1408 decay samples.
                ended = grain.decayGain < 0.0001;
            }
            sum += std::sin(grain.sinePhase) * envelope * grain.amplitude;
            grain.sinePhase += grain.sinePhaseInc;
            if (grain.sinePhase >= twoPi) grain.sinePhase = std::fmod(grain.sinePhase, twoPi);
            return ended;
        });
        out[i] = sum;
        _hasTriggeredFirst = true;
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
