#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/buffers/RTScratchBuffer.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// Stands in for the engine: a retired-buffer ring drained by the test, and the overflow flag.
class TestRetireSink : public BufferRetireSink {
public:
    explicit TestRetireSink(int64_t capacity = 256)
        : ring_(capacity) {}

    bool retireBuffer(std::shared_ptr<QuenmoorBuffer>&& buffer) noexcept override {
        return ring_.enqueue(std::move(buffer));
    }
    void noteRetireOverflow() noexcept override { overflowed_.store(true); }

    bool overflowed() const { return overflowed_.load(); }
    /// Everything retired so far, oldest first; the caller releases it.
    std::vector<std::shared_ptr<QuenmoorBuffer>> drain() {
        std::vector<std::shared_ptr<QuenmoorBuffer>> retired;
        while (auto buffer = ring_.dequeue())
            retired.push_back(std::move(*buffer));
        return retired;
    }

private:
    SPSCQueue<std::shared_ptr<QuenmoorBuffer>> ring_;
    std::atomic<bool> overflowed_{false};
};

std::shared_ptr<QuenmoorBuffer> tagged(double tag, int64_t frames = 4) {
    auto buffer = std::make_shared<QuenmoorBuffer>(frames, 1);
    buffer->fill(tag);
    return buffer;
}

} // namespace

TEST(RTBufferSlot, EmptySlotYieldsNothingUntilASwapIsAdopted) {
    TestRetireSink engine;
    RTBufferSlot slot(nullptr);
    EXPECT_EQ(slot.current(engine), nullptr);
    auto a = tagged(1.0);
    slot.swap(a, engine);
    EXPECT_EQ(a.use_count(), 2); // the pending entry holds one reference
    EXPECT_EQ(slot.current(engine), a.get());
    EXPECT_EQ(slot.current(engine), a.get());
    EXPECT_TRUE(engine.drain().empty()); // nothing was current before, so nothing is retired
    EXPECT_FALSE(engine.overflowed());
}

TEST(RTBufferSlot, SeveralPostsAreAdoptedInOrderAndEveryDroppedBufferIsRetired) {
    TestRetireSink engine;
    auto initial = tagged(0.0);
    RTBufferSlot slot(initial);
    EXPECT_EQ(slot.current(engine), initial.get());
    auto a = tagged(1.0), b = tagged(2.0), c = tagged(3.0);
    slot.swap(a, engine);
    slot.swap(b, engine);
    slot.swap(c, engine);
    EXPECT_EQ(slot.current(engine), c.get());
    const auto retired = engine.drain();
    ASSERT_EQ(retired.size(), 3u);
    EXPECT_EQ(retired[0], initial);
    EXPECT_EQ(retired[1], a);
    EXPECT_EQ(retired[2], b);
    EXPECT_EQ(c.use_count(), 2); // the test and the slot
    EXPECT_FALSE(engine.overflowed());
}

TEST(RTBufferSlot, NinthPendingReplacementIsDroppedOnThePostingThread) {
    TestRetireSink engine;
    auto initial = tagged(0.0);
    RTBufferSlot slot(initial);
    std::vector<std::shared_ptr<QuenmoorBuffer>> posted;
    for (int i = 1; i <= 8; ++i) {
        posted.push_back(tagged(i));
        slot.swap(posted.back(), engine);
    }
    EXPECT_FALSE(engine.overflowed());
    auto ninth = tagged(9.0);
    slot.swap(ninth, engine);
    EXPECT_EQ(ninth.use_count(), 1); // given back at once
    EXPECT_TRUE(engine.overflowed());
    EXPECT_EQ(slot.current(engine), posted.back().get());
    EXPECT_EQ(engine.drain().size(), 8u); // the initial buffer and the first seven replacements
}

TEST(RTBufferSlot, PostingNoBufferRetiresTheCurrentOne) {
    TestRetireSink engine;
    auto initial = tagged(0.0);
    RTBufferSlot slot(initial);
    slot.swap(nullptr, engine);
    EXPECT_EQ(slot.current(engine), nullptr);
    const auto retired = engine.drain();
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0], initial);
    EXPECT_EQ(slot.current(engine), nullptr);
}

TEST(RTBufferSlot, DestroyingTheSlotReleasesPendingAndCurrentBuffers) {
    TestRetireSink engine;
    auto current = tagged(0.0), a = tagged(1.0), b = tagged(2.0);
    {
        RTBufferSlot slot(current);
        slot.swap(a, engine);
        slot.swap(b, engine);
        EXPECT_EQ(current.use_count(), 2);
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(b.use_count(), 2);
    }
    EXPECT_EQ(current.use_count(), 1);
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(b.use_count(), 1);
}

TEST(RTBufferSlot, FullRetireRingKeepsTheDroppedBufferAliveForGood) {
    TestRetireSink engine(1);
    RTBufferSlot slot(tagged(0.0));
    std::weak_ptr<QuenmoorBuffer> first;
    {
        auto a = tagged(1.0);
        first = a;
        slot.swap(a, engine);
    }
    slot.swap(tagged(2.0), engine);
    const int64_t leakedBefore = LeakArena::leakedCount();
    slot.current(engine); // retires the initial buffer (fits), then a (ring full)
    EXPECT_TRUE(engine.overflowed());
    EXPECT_EQ(LeakArena::leakedCount(), leakedBefore + 1);
    EXPECT_FALSE(first.expired()); // never released on the audio thread, nor afterwards
    EXPECT_EQ((*first.lock())[0], 1.0);
    EXPECT_EQ(engine.drain().size(), 1u);
}

TEST(RTBufferSlot, AdoptionNeitherAllocatesNorFreesOnTheAudioThread) {
    TestRetireSink engine(2);
    auto initial = tagged(0.0);
    RTBufferSlot slot(initial);
    std::vector<std::shared_ptr<QuenmoorBuffer>> posted;
    for (int i = 1; i <= 4; ++i) {
        posted.push_back(tagged(i));
        slot.swap(posted.back(), engine);
    }
    slot.swap(nullptr, engine);
    posted.clear(); // the slot now holds the only references to the replacements

    QuenmoorTest::AllocationTrapScope trap;
    QuenmoorBuffer* adopted = &*initial;
    {
        AudioThreadScope audio;
        adopted = slot.current(engine); // retires initial and 1, leaks 2 to 4 (ring full), then empties
        adopted = slot.current(engine); // nothing pending
    }
    EXPECT_EQ(adopted, nullptr);
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
    EXPECT_TRUE(engine.overflowed());
    EXPECT_EQ(engine.drain().size(), 2u);
}

TEST(RTBufferSlotConcurrency, ReaderAlwaysSeesALiveWholeBufferWhileTheOwnerSwaps) {
    constexpr int swaps = 2000;
    TestRetireSink engine;
    RTBufferSlot slot(tagged(0.0, 64));
    std::atomic<bool> done{false};
    std::atomic<int64_t> badReads{0};
    std::atomic<int64_t> adoptions{0};

    std::thread audio([&] {
        AudioThreadScope mark;
        double last = 0.0;
        while (!done.load(std::memory_order_acquire)) {
            QuenmoorBuffer* buffer = slot.current(engine);
            if (buffer == nullptr) continue;
            const double tag = (*buffer)[0];
            for (int64_t i = 1; i < buffer->count(); ++i)
                if ((*buffer)[i] != tag) badReads.fetch_add(1);
            if (tag < last) badReads.fetch_add(1); // adoption keeps posting order
            if (tag != last) adoptions.fetch_add(1);
            last = tag;
        }
    });

    int64_t released = 0;
    for (int i = 1; i <= swaps; ++i) {
        slot.swap(tagged(i, 64), engine);
        released += static_cast<int64_t>(engine.drain().size()); // released here, on the owner's thread
        if (i % 8 == 0) std::this_thread::yield();
    }
    // Let the reader catch up with the posts still pending, then stop it. On a loaded machine the reader may
    // not have run at all while the owner posted (a full pending ring refuses the later posts), so wait for
    // its first adoption rather than for the overflow flag.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (adoptions.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done.store(true, std::memory_order_release);
    audio.join();
    released += static_cast<int64_t>(engine.drain().size());

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(adoptions.load(), 0);
    EXPECT_GT(released, 0);
}

TEST(RTScratchBuffer, HoldsCountInitialisedElements) {
    RTScratchBuffer<double> zeros(5);
    EXPECT_EQ(zeros.count(), 5);
    for (int64_t i = 0; i < zeros.count(); ++i)
        EXPECT_EQ(zeros[i], 0.0);
    zeros[2] += 1.5;
    EXPECT_EQ(zeros.baseAddress()[2], 1.5);
    RTScratchBuffer<int32_t> sevens(3, 7);
    EXPECT_EQ(std::vector<int32_t>(sevens.baseAddress(), sevens.baseAddress() + 3),
              (std::vector<int32_t>{7, 7, 7}));
}

using RTScratchBufferDeathTest = ::testing::Test;

TEST(RTScratchBufferDeathTest, CountOfZeroStopsTheProgram) {
    EXPECT_DEATH(RTScratchBuffer<float>(0), "count");
    EXPECT_DEATH(RTScratchBuffer<float>(-2, 1.0f), "count");
}
