#include "QuenmoorSynth/generators/granular/GranularBase.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <bit>
#include <cmath>
#include <numbers>

namespace QuenmoorSynth {

uint64_t granularSeedState(std::optional<uint64_t> seed) noexcept {
    return noiseSeedState(seed, 0);
}

GranularBase::GranularBase(GeneratorConformance conformance, int64_t channels, std::optional<uint64_t> seed)
    : GeneratorBase(conformance, channels)
    , _rngState(granularSeedState(seed)) {}

double GranularBase::bipolarDraw() noexcept {
    return xorshift64Next(_rngState);
}

double GrainWindow::valueAt(double x) const noexcept {
    // 2^62: k + 1 and the modulo below stay inside the 64-bit range.
    if (!(std::fabs(x) < 4611686018427387904.0) || n <= 0) return 0.0;
    const auto k = static_cast<int64_t>(x);
    int64_t i0 = 0;
    int64_t i1 = 0;
    if (nIsPowerOfTwo) {
        i0 = k & (n - 1);
        i1 = (k + 1) & (n - 1);
    } else {
        i0 = k % n;
        if (i0 < 0) i0 += n;
        i1 = k + 1 < n - 1 ? k + 1 : n - 1;
        if (i1 < 0) i1 = 0;
    }
    const QuenmoorBuffer& t = *table;
    const double a = t[i0];
    return a + (t[i1] - a) * (x - static_cast<double>(k));
}

GrainWindow takeUpGrainWindow(RTBufferSlot& slot, const SynthGraph& graph) noexcept {
    const QuenmoorBuffer* table = slot.current(*graph.engine);
    if (table == nullptr || !table->isValid() || table->count() <= 0)
        table = graph.engine->sharedTables()->hanningTable().get();
    const int64_t n = table->count();
    return {table, n, std::has_single_bit(static_cast<uint64_t>(n))};
}

PanGains equalPowerPan(double p) noexcept {
    const double theta =
        p < 1.0 ? ((p > -1.0 ? p : -1.0) + 1.0) * (std::numbers::pi / 4.0) : std::numbers::pi / 2.0;
    return {std::cos(theta), std::sin(theta)};
}

int64_t grainLengthSamples(double seconds, double sampleRate) noexcept {
    const double samples = std::round(seconds * sampleRate);
    if (!(samples >= 1.0)) return 1;
    if (!(samples <= static_cast<double>(maxGrainLengthSamples))) return maxGrainLengthSamples;
    return static_cast<int64_t>(samples);
}

} // namespace QuenmoorSynth
