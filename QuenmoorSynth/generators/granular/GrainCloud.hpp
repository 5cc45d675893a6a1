#pragma once

// GrainCloud: what the stereo grain generators (BufferGrain, SineGrain, FMGrain, InputGrain) share on top
// of the granular frame: two output channels (0 left, 1 right), the live parameters `density` (10) and
// `panSpread` (0), the density source, a replaceable window, one grain pool, one scheduler and the
// multiply-add.
//
// Density: when a density input is given at construction the scheduler reads it (floatValue) at every
// trigger and the `density` parameter has no effect; otherwise it reads the parameter's value word. Live
// parameters are written from any thread through their nodes and read once per block (density once per
// trigger). setWindow queues a window buffer (none: the engine's Hann table) for a later block.

#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/generators/granular/GranularBase.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace QuenmoorSynth {

class QuenmoorBuffer;
class SynthesisEngine;

class GrainCloud : public GranularBase {
public:
    int64_t outputChannelCount() const override { return 2; }

    /// Live parameters (any thread): the value, and the node through which a source can drive it.
    double density() const { return _density->value(); }
    void setDensity(double value) { _density->setValue(value); }
    ParameterNode& densityNode() { return *_density; }
    double panSpread() const { return _panSpread->value(); }
    void setPanSpread(double value) { _panSpread->setValue(value); }
    ParameterNode& panSpreadNode() { return *_panSpread; }

    /// Owner thread: queues a window buffer (none selects the Hann table) for a later block. When eight
    /// replacements already wait, this one is dropped and the engine's overflow flag raised.
    void setWindow(std::shared_ptr<QuenmoorBuffer> window, SynthesisEngine& engine);

    const std::shared_ptr<ParameterNode> _density;
    const std::shared_ptr<ParameterNode> _panSpread;
    /// The density input when one was given, else the `density` node.
    const ValidGeneratorInput _resolvedDensitySource;
    RTBufferSlot _windowSlot;
    GrainPool _pool;
    GrainScheduler _scheduler;
    const MulAddSpec _mulAdd;

protected:
    GrainCloud(std::optional<ValidGeneratorInput> density, std::shared_ptr<QuenmoorBuffer> window,
               std::optional<uint64_t> seed, ValidGeneratorInput mul, ValidGeneratorInput add);

    /// Counts one sample: true when a grain is due, after setting the next hop from the density read now.
    bool grainDue(const SynthGraph& graph, double sampleRate) noexcept {
        if (!_scheduler.tick()) return false;
        _scheduler.setNextHop(densityHopSamples(sampleRate, _resolvedDensitySource.floatValue(graph)));
        return true;
    }

    /// Starts a grain in the next free slot with the fields every cloud sets: `remaining` L, the amplitude,
    /// the pan gains of p and the window from its start, crossing the table's n values in L samples.
    static GrainState& startCloudGrain(GrainPool& pool, int64_t length, double amp, double pan,
                                       const GrainWindow& window) noexcept {
        GrainState& grain = pool.startGrain();
        grain.remaining = length;
        grain.amp = amp;
        const PanGains gains = equalPowerPan(pan);
        grain.panGainL = gains.left;
        grain.panGainR = gains.right;
        grain.windowPhase = 0.0;
        grain.windowInc = static_cast<double>(window.n) / static_cast<double>(length);
        return grain;
    }

    /// Clears the first `count` samples of both channels.
    void clearOutput(int64_t count) noexcept { _result.fill(0.0, count); }

    /// What one step of a grain gives: its sample, and whether it has run out of its source (it ends then,
    /// as it does after its `remaining` samples).
    struct GrainRead {
        double sample;
        bool exhausted = false;
    };

    /// The sample loop every cloud shares, over `count` cleared samples of both channels: `beforeMix(i)`
    /// (where the cloud starts a grain when grainDue says one is due), then every active grain adds
    /// window × read(grain).sample × amp to the channels at its pan gains, counts down its samples and moves
    /// its window on; then the multiply-add. `read` also moves the grain's own position on.
    template <class BeforeMix, class Read>
    BlockView renderCloud(const SynthGraph& graph, int64_t count, const GrainWindow& window,
                          BeforeMix&& beforeMix, Read&& read) {
        clearOutput(count);
        double* __restrict left = _result.channel(0);
        double* __restrict right = _result.channel(1);
        for (int64_t i = 0; i < count; ++i) {
            beforeMix(i);
            double l = left[i];
            double r = right[i];
            _pool.renderActive([&](GrainState& grain) noexcept {
                const double w = window.valueAt(grain.windowPhase);
                const GrainRead s = read(grain);
                const double v = w * s.sample * grain.amp;
                l += grain.panGainL * v;
                r += grain.panGainR * v;
                --grain.remaining;
                grain.windowPhase += grain.windowInc;
                return grain.remaining <= 0 || s.exhausted;
            });
            left[i] = l;
            right[i] = r;
            _scheduler.endSample();
        }
        _mulAdd.applyIfNeeded(_result, graph, count);
        return _result.view();
    }
};

} // namespace QuenmoorSynth
