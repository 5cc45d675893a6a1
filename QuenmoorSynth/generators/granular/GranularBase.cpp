/*
 * Supplies the helpers that grain generators use around their sample loops: seeding and drawing
 * random values, choosing the block's window, and turning pan and duration into gains and a sample
 * count.
 */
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

GrainWindow takeUpGrainWindow(RTBufferSlot& slot, const SynthGraph& graph) noexcept {
    const QuenmoorBuffer* table = slot.current(*graph.engine);
    // Past this test the count is relied on to be positive, as the wrapping in `valueAt` needs.
    if (table == nullptr || !table->isValid() || table->count() <= 0)
        table = graph.engine->sharedTables()->hanningTable().get();
    const int64_t n = table->count();
    return {table, n, std::has_single_bit(static_cast<uint64_t>(n))};
}

PanGains equalPowerPan(double p) noexcept {
    // NaN fails p < 1.0 and so lands on the right-hand end. For p = 0 the angle is π/4, giving
    // equal gains.
    const double theta =
        p < 1.0 ? ((p > -1.0 ? p : -1.0) + 1.0) * (std::numbers::pi / 4.0) : std::numbers::pi / 2.0;
    return {std::cos(theta), std::sin(theta)};
}

int64_t grainLengthSamples(double seconds, double sampleRate) noexcept {
    const double samples = std::round(seconds * sampleRate);
    // The negated comparison also catches NaN, which must not reach the integer cast. For example,
    // 0.00001 s at 48000 Hz is 0.48, rounds to 0 and gives 1.
    if (!(samples >= 1.0)) return 1;
    if (!(samples <= static_cast<double>(maxGrainLengthSamples))) return maxGrainLengthSamples;
    return static_cast<int64_t>(samples);
}

} // namespace QuenmoorSynth
