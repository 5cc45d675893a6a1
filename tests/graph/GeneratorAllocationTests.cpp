/*
 * Pulls one graph of arithmetic, arrays, channel selection and a small control-rate generator
 * through ten thousand segments and expects neither an allocation nor a free. Building the graph
 * allocates, so it is finished before the trap opens; the pulls then run inside an audio thread
 * scope. Several nodes share the same sources, so a single pull of the output reaches them along
 * more than one path.
 */
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "tests/support/AllocationTrap.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace QuenmoorSynth;

namespace {

// A control-rate generator in the family style: reads its input once per control block, scales the value
// with its multiply-add stage and ramps to it.
class Follow final : public GeneratorBase {
public:
    Follow(ValidGeneratorInput input, ValidGeneratorInput mul, ValidGeneratorInput add)
        : GeneratorBase(GeneratorConformance::controlGenerator, 1)
        , input_(input._resolvedInput())
        , mulAdd_(std::move(mul), std::move(add)) {
        // Done in the constructor, so this setup is over before the first pull.
        _setupSubBlockBuffer(1);
    }

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override {
        _checkCount(count);
        // The input is read once per call, so the whole block heads for one value.
        const double target = mulAdd_.applyScalar(input_.floatValue(graph), graph);
        // The ramp begins at previousOutputValue, where the last block ended, so blocks join
        // without a jump.
        fillScalarRampedResult(_result, previousOutputValue, target, count);
        return _result.view();
    }

private:
    const ValidGeneratorInput input_;
    const MulAddSpec mulAdd_;
};

} // namespace

TEST(GeneratorAllocation, TenThousandSegmentsOfAWholeGraphAllocateNothing) {
    QuenmoorTest::GeneratorHarness harness({.controlBlockSize = 64});
    // The position comes from the graph's bus offset plus i, so the function keeps no state of its
    // own.
    const Closure wobble([](const SynthGraph& graph, int64_t i) {
        return std::sin(static_cast<double>(graph.busOffset + i) * 0.01);
    });
    auto constant = make<ConstantGeneratorInput>(0.25);
    auto follow = make<Follow>(wobble, 2.0, GeneratorInputProvider(0.5));
    auto array =
        expand({ValidGeneratorInput(wobble), ValidGeneratorInput(constant), ValidGeneratorInput(follow)},
               [](const ValidGeneratorInput& input) { return input * 0.5; });
    auto scaled = make<GeneratorArray>(
        GeneratorArray::Members{array->channel(0), (*array)[1], array->channel(2)}, follow, 0.1);
    auto controlView = make<ChannelSelect::Control>(scaled, 1);
    auto larger =
        make<BinaryOpGenerator>((*scaled)[0], wobble, [](double a, double b) { return std::max(a, b); });
    // The divisor is 2 + 0.25 = 2.25, so this division cannot make the checksum infinite.
    auto shifted = (scaled - 1.0) / (2.0 + constant) + controlView * larger;
    auto mixed = shifted * scaled + make<BinaryOpGenerator>(3.0, 4.0, BinaryOpKind::divide);
    auto output =
        make<GeneratorArray>(GeneratorArray::Members{mixed->channel(0), mixed->channel(2)}, wobble, follow);

    const int64_t lengths[] = {1, 7, 63, 64, 65, 511, 512, 100};
    double checksum = 0.0;
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        for (int segment = 0; segment < 10000; ++segment) {
            // The lengths repeat every 8 segments; the 8 must match the size of the array.
            const int64_t count = lengths[segment % 8];
            const SynthGraph graph = harness.beginSegment(count);
            const BlockView block = output->calculatedSamples(graph, count);
            // Each length is at least 1, so count - 1 is a valid index. Using the samples also
            // keeps the pulls from being pointless work, and one NaN or infinity would stay in the
            // sum until the final check.
            checksum += block.channel(0)[count - 1] + block.channel(1)[0];
        }
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_TRUE(std::isfinite(checksum));
}
