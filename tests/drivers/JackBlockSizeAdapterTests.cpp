#include "QuenmoorSynth/drivers/BlockSizeAdapter.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"

#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace QuenmoorSynth;

namespace {

// Renders a ramp: output channel 0 holds the engine's sample time of each frame, channel 1 its negative.
// It keeps, in preallocated room, the first input channel of every block it renders.
class RampSource final : public BlockSizeAdapter::Source {
public:
    RampSource(int64_t blockSize, int64_t maxBlocks)
        : blockSize_(blockSize)
        , left_(static_cast<size_t>(blockSize))
        , right_(static_cast<size_t>(blockSize))
        , outputs_{left_.data(), right_.data()}
        , inputsSeen_(static_cast<size_t>(blockSize * maxBlocks), -1.0f) {}

    void renderBlock(std::span<const float* const> inputs) noexcept override {
        for (int64_t k = 0; k < blockSize_; ++k) {
            left_[static_cast<size_t>(k)] = static_cast<float>(time_ + k);
            right_[static_cast<size_t>(k)] = -static_cast<float>(time_ + k);
        }
        if (!inputs.empty() && time_ + blockSize_ <= static_cast<int64_t>(inputsSeen_.size()))
            for (int64_t k = 0; k < blockSize_; ++k)
                inputsSeen_[static_cast<size_t>(time_ + k)] = inputs[0][k];
        time_ += blockSize_;
    }
    std::span<float* const> blockOutputs() noexcept override { return outputs_; }

    int64_t time() const { return time_; }
    const std::vector<float>& inputsSeen() const { return inputsSeen_; }

private:
    int64_t blockSize_;
    int64_t time_ = 0;
    std::vector<float> left_, right_;
    std::vector<float*> outputs_;
    std::vector<float> inputsSeen_;
};

std::string describe(const std::vector<int64_t>& periods, int64_t blockSize) {
    std::string text = "periods";
    for (int64_t period : periods)
        text += " " + std::to_string(period);
    return text + ", block " + std::to_string(blockSize);
}

} // namespace

// Host periods shorter than, equal to, longer than and not dividing the engine block, and a host that
// changes its period: every frame the source rendered arrives once and in order, the source never runs a
// whole block ahead, input reaches the source exactly one block late, and nothing is allocated.
TEST(JackBlockSizeAdapter, PeriodsAndBlocksJoinWithoutLossOrDrift) {
    struct Case {
        std::vector<int64_t> periods; // repeated in turn
        int64_t blockSize;
    };
    const std::vector<Case> cases = {
        {{256}, 512},
        {{512}, 512},
        {{1024}, 512},
        {{256}, 64},
        {{512}, 64},
        {{1024}, 64},
        {{100}, 512},
        {{1}, 64},
        {{4096}, 512},
        {{700}, 300},
        {{256, 1024, 512, 1, 100}, 512},
        {{256, 1024, 512, 1, 100}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.periods, c.blockSize));
        constexpr int64_t totalFrames = 20000;
        BlockSizeAdapter adapter;
        adapter.prepare(c.blockSize, 1, 3);
        RampSource source(c.blockSize, (totalFrames + 4096) / c.blockSize + 2);

        // Host buffers for the longest period; the host's input ramp is the host's frame index plus a half.
        std::vector<float> hostInput(4096), left(4096), right(4096), third(4096);
        const std::vector<const float*> inputs = {hostInput.data()};
        const std::vector<float*> outputs = {left.data(), right.data(), third.data()};
        std::vector<float> heardLeft, heardRight;
        heardLeft.reserve(totalFrames + 4096);
        heardRight.reserve(totalFrames + 4096);
        bool thirdAlwaysSilent = true;
        int64_t allocations = 0;

        int64_t delivered = 0;
        for (size_t call = 0; delivered < totalFrames; ++call) {
            const int64_t period = c.periods[call % c.periods.size()];
            for (int64_t k = 0; k < period; ++k)
                hostInput[static_cast<size_t>(k)] = static_cast<float>(delivered + k) + 0.5f;
            std::fill(third.begin(), third.end(), 7.0f); // whatever the host left there
            {
                QuenmoorTest::AllocationTrapScope trap;
                AudioThreadScope audioThread;
                adapter.process(source, inputs, outputs, period);
                allocations += trap.counts().allocations + trap.counts().frees;
            }
            heardLeft.insert(heardLeft.end(), left.begin(), left.begin() + period);
            heardRight.insert(heardRight.end(), right.begin(), right.begin() + period);
            for (int64_t k = 0; k < period; ++k)
                thirdAlwaysSilent = thirdAlwaysSilent && third[static_cast<size_t>(k)] == 0.0f;
            delivered += period;

            // Exact accounting: the source is ahead of the host by less than one block.
            EXPECT_EQ(adapter.framesDelivered(), delivered);
            EXPECT_EQ(source.time(), adapter.blocksRendered() * c.blockSize);
            const int64_t ahead = source.time() - delivered;
            ASSERT_GE(ahead, 0);
            ASSERT_LT(ahead, c.blockSize);
        }

        EXPECT_EQ(allocations, 0);
        EXPECT_TRUE(thirdAlwaysSilent) << "a host output without a source channel must be zeroed";
        size_t firstWrong = heardLeft.size();
        for (size_t n = 0; n < heardLeft.size(); ++n)
            if (heardLeft[n] != static_cast<float>(n) || heardRight[n] != -static_cast<float>(n)) {
                firstWrong = n;
                break;
            }
        EXPECT_EQ(firstWrong, heardLeft.size()) << "the output is not the source's frames in order";

        // Block 0 renders from silence; block b from the host frames that arrived with block b - 1.
        const std::vector<float>& seen = source.inputsSeen();
        size_t firstWrongInput = 0;
        const int64_t checked = (adapter.blocksRendered() - 1) * c.blockSize;
        for (firstWrongInput = 0; static_cast<int64_t>(firstWrongInput) < checked; ++firstWrongInput) {
            const int64_t n = static_cast<int64_t>(firstWrongInput);
            const float expected = n < c.blockSize ? 0.0f : static_cast<float>(n - c.blockSize) + 0.5f;
            if (seen[firstWrongInput] != expected) break;
        }
        EXPECT_EQ(static_cast<int64_t>(firstWrongInput), checked) << "input frame lost or misplaced";
    }
}

TEST(JackBlockSizeAdapter, ResetStartsANewBlockFromSilentInput) {
    BlockSizeAdapter adapter;
    adapter.prepare(64, 1, 2);
    RampSource source(64, 8);
    std::vector<float> input(48, 1.0f), left(48), right(48);
    const std::vector<const float*> inputs = {input.data()};
    const std::vector<float*> outputs = {left.data(), right.data()};
    adapter.process(source, inputs, outputs, 48);
    adapter.reset();
    EXPECT_EQ(adapter.blocksRendered(), 0);
    EXPECT_EQ(adapter.framesDelivered(), 0);
    adapter.process(source, inputs, outputs, 48);
    // The block in progress was dropped: the next frame heard is the start of the source's second block,
    // rendered from silence rather than from the 48 input frames staged before the reset.
    EXPECT_EQ(left[0], 64.0f);
    EXPECT_EQ(source.inputsSeen()[64], 0.0f);
}

TEST(JackBlockSizeAdapter, UnpreparedAdapterGivesSilence) {
    BlockSizeAdapter adapter;
    RampSource source(64, 1);
    std::vector<float> left(32, 3.0f);
    const std::vector<float*> outputs = {left.data()};
    adapter.process(source, {}, outputs, 32);
    EXPECT_EQ(left, std::vector<float>(32, 0.0f));
    EXPECT_EQ(source.time(), 0);
}
