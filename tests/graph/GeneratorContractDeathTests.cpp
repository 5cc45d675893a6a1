/*
 * Checks that broken preconditions of graph building, engine construction, evaluation and
 * interleaving stop the process with a message naming the rule. EXPECT_DEATH runs its statement in
 * a child process and searches the child's stderr for the quoted text, so rewording a message in
 * the library breaks the match here. Whatever the statement changes stays in the child, which
 * leaves the parent's harness and generators usable for the next check.
 */
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

using namespace QuenmoorSynth;
using QuenmoorTest::GeneratorHarness;

namespace {

// Writes no samples, since only its channel count and conformance matter here. It never sets up a
// sub-block buffer, even as a control generator, and the evaluation test depends on that.
class Multichannel final : public GeneratorBase {
public:
    explicit Multichannel(int64_t channels,
                          GeneratorConformance conformance = GeneratorConformance::audioGenerator)
        : GeneratorBase(conformance, channels) {}
    int64_t outputChannelCount() const override { return _result.channelCount(); }

protected:
    BlockView _computeSamples(const SynthGraph&, int64_t count) override {
        _checkCount(count);
        return _result.view();
    }
};

std::shared_ptr<SynthesisEngine> engineWith(int64_t blockSize, std::optional<int64_t> controlBlockSize) {
    return SynthesisEngine::make(blockSize, controlBlockSize, 48000.0, 2, 0, 16, 16, 1024, 256,
                                 std::make_shared<OfflineDriver>());
}

} // namespace

TEST(GeneratorContractDeathTest, IncompatibleOperandChannelCountsStopTheProgram) {
    EXPECT_DEATH(make<Multichannel>(2) + make<Multichannel>(4), "equal channel counts");
}

TEST(GeneratorContractDeathTest, ArrayOperatorPreconditions) {
    // A plain generator beside an array is combined with each member, so it may have only one
    // channel. Two arrays pair up member by member, so two members against three must be refused.
    auto pair =
        make<GeneratorArray>(GeneratorArray::Members{make<Multichannel>(1), make<Multichannel>(1)}, 1.0, 0.0);
    auto three = make<GeneratorArray>(
        GeneratorArray::Members{make<Multichannel>(1), make<Multichannel>(1), make<Multichannel>(1)}, 1.0,
        0.0);
    EXPECT_DEATH(pair + make<Multichannel>(2), "exactly one output channel");
    EXPECT_DEATH(pair * three, "same number of members");
}

TEST(GeneratorContractDeathTest, EngineConstructionPreconditions) {
    // 3 is within the block size but no power of two; 1024 is a power of two but larger than 512.
    // Each call breaks just one half of the rule.
    EXPECT_DEATH(engineWith(512, 3), "blockSize or a power of two up to it");
    EXPECT_DEATH(engineWith(512, 1024), "blockSize or a power of two up to it");
    // 1000 is the only argument out of line here; the next call goes back to 1024 and sets the
    // per-block event limit to 0 instead.
    EXPECT_DEATH(SynthesisEngine::make(512, std::nullopt, 48000.0, 2, 0, 16, 16, 1000, 256,
                                       std::make_shared<OfflineDriver>()),
                 "eventQueueCapacity must be a power of two");
    EXPECT_DEATH(SynthesisEngine::make(512, std::nullopt, 48000.0, 2, 0, 16, 16, 1024, 0,
                                       std::make_shared<OfflineDriver>()),
                 "maxEventsPerBlock");
}

TEST(GeneratorContractDeathTest, EvaluationPreconditions) {
    GeneratorHarness harness;
    EXPECT_DEATH(make<ChannelSelect::Audio>(1.0, -1), "channel of 0 or more");
    EXPECT_DEATH(harness.pull(GeneratorInputProvider(1.0), 4), "must be resolved");
    // A control generator computed in control blocks without a sub-block buffer.
    EXPECT_DEATH(harness.pull(make<Multichannel>(1, GeneratorConformance::controlGenerator), 100),
                 "_setupSubBlockBuffer");
    // A three-channel multiplier cannot scale a two-channel block.
    EXPECT_DEATH(
        {
            SampleBlock block(2);
            MulAddSpec(make<Multichannel>(3), 0.0).apply(block, harness.beginSegment(4), 4);
        },
        "one channel or as many");
    // 513 is one more than the 512 samples a result block holds.
    auto generator = make<Multichannel>(1);
    EXPECT_DEATH(generator->calculatedSamples(harness.beginSegment(4), 513),
                 "more samples than its result block");
}

TEST(GeneratorContractDeathTest, InterleavingRefusesNegativeSizes) {
    std::vector<std::vector<float>> channels(1, std::vector<float>(4));
    float destination[4];
    EXPECT_DEATH(quenmoorInterleave(channels, destination, -1, 1), "non-negative");
    // 4 times INT64_MAX does not fit in 64 bits, so the total size cannot be represented.
    EXPECT_DEATH(quenmoorDeinterleave(destination, channels, 4, INT64_MAX), "overflows");
}
