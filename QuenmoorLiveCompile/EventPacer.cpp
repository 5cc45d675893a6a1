/*
 * Gives out send times in two ways, chosen on each call by whether the engine renders live. For a
 * live engine reserve() polls through waitFor() until the queue has room and answers with the
 * current time; otherwise it keeps a running block and its fill count and answers without waiting.
 * stalledAt_ carries a timeout over to later calls, which then fail at once until the engine's
 * clock moves. foreseenSendTime() repeats the arithmetic of reserve() without changing any state,
 * so the two have to change together.
 */
#include "QuenmoorLiveCompile/EventPacer.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"

#include <algorithm>
#include <thread>

namespace QuenmoorLiveCompile {

EngineStalledError::EngineStalledError()
    : Error("the engine's audio thread has rendered nothing for " +
            std::to_string(EventPacer::stallLimit.count() / 1000) + " s — request not sent") {}

EventPacer::EventPacer(QuenmoorSynth::SynthesisEngine& engine)
    : engine_(engine) {}

bool EventPacer::engineRendersLive() const {
    QuenmoorSynth::AudioDriver& driver = engine_.driver();
    return engine_.isRunning() && driver.rendersLive() && !driver.isRenderThreadAbandoned();
}

bool EventPacer::engineStalled() const {
    return stalledAt_ && engine_.currentTime() == *stalledAt_;
}

int64_t EventPacer::liveBound() const {
    // The lower limit of 1 matters when a block takes a single request: 1 / 2 is 0, which no wait
    // could meet and by which foreseenSendTime() would divide.
    return std::max<int64_t>(1, std::min(engine_.maxEventsPerBlock() / 2, engine_.eventQueueCapacity()));
}

int64_t EventPacer::reserve(int64_t count) {
    const int64_t perBlock = engine_.maxEventsPerBlock();
    count = std::clamp<int64_t>(count, 1, perBlock);
    if (engineRendersLive()) {
        blockTime_.reset();
        if (engineStalled()) throw EngineStalledError();
        stalledAt_.reset();
        const int64_t bound = liveBound();
        // A group larger than the bound would not fit even an empty queue, so it waits for an
        // empty one: with a bound of 128, a count of 200 needs 128.
        const int64_t needed = std::min(count, bound);
        if (!waitFor([&] { return engine_.pendingQueue().size() + needed <= bound; })) {
            stalledAt_ = engine_.currentTime();
            throw EngineStalledError();
        }
        return engine_.currentTime();
    }
    stalledAt_.reset();
    const int64_t now = engine_.currentTime();
    if (!blockTime_ || *blockTime_ < now) {
        // The engine has taken every block this pacer filled; what waits in its queue now is someone else's.
        blockTime_ = now;
        blockUsed_ = std::min(engine_.pendingQueue().size(), perBlock);
    }
    // A group is not split: with 256 to a block and 250 used, a count of 10 moves whole to the
    // next block and shares its time.
    if (blockUsed_ + count > perBlock) {
        *blockTime_ += engine_.blockSize();
        blockUsed_ = 0;
    }
    blockUsed_ += count;
    return *blockTime_;
}

int64_t EventPacer::foreseenSendTime(int64_t count) const {
    const int64_t perBlock = engine_.maxEventsPerBlock();
    const int64_t blockSize = engine_.blockSize();
    const int64_t now = engine_.currentTime();
    count = std::max<int64_t>(count, 1);
    if (engineRendersLive()) {
        const int64_t bound = liveBound();
        const int64_t waiting = engine_.pendingQueue().size() + count;
        // Rounded up to whole blocks, plus the spare one: with a bound of 128 and 300 waiting, 427
        // / 128 gives 3, so the answer lies 4 blocks after now.
        return now + ((waiting + bound - 1) / bound + 1) * blockSize;
    }
    // As reserve() fills the blocks, one request at a time.
    int64_t block = now;
    int64_t used = std::min(engine_.pendingQueue().size(), perBlock);
    if (blockTime_ && *blockTime_ >= now) {
        block = *blockTime_;
        used = blockUsed_;
    }
    const int64_t total = used + count;
    // With 256 to a block, a total of 260 ends one block later (259 / 256 = 1); a total of 512
    // does too, as it just fills the second block.
    return total <= perBlock ? block : block + ((total - 1) / perBlock) * blockSize;
}

void EventPacer::refused(int64_t count) noexcept {
    // After a live reserve() there is no block time and nothing to give back. The floor of 0
    // covers a count above the one reserve() clamped.
    if (blockTime_) blockUsed_ = std::max<int64_t>(0, blockUsed_ - count);
}

bool EventPacer::settle() {
    if (!engineRendersLive() || engineStalled()) return false;
    stalledAt_.reset();
    // Once the queue is empty, the block that took its last request ends when the clock moves on.
    int64_t drainedAt = 0;
    const bool settled = waitFor([&] {
                             // Read before the queue is looked at, so that it is never later than
                             // the moment the queue was seen empty.
                             drainedAt = engine_.currentTime();
                             return engine_.pendingQueue().size() == 0;
                         }) &&
                         waitFor([&] { return engine_.currentTime() > drainedAt; });
    if (!settled) stalledAt_ = engine_.currentTime();
    return settled;
}

template <class Ready>
bool EventPacer::waitFor(Ready ready) {
    if (ready()) return true;
    using Clock = std::chrono::steady_clock;
    // A quarter of a block between looks: the engine takes requests once per block.
    const auto pause =
        std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(
                       static_cast<double>(engine_.blockSize()) / engine_.sampleRate() / 4)),
                   std::chrono::microseconds(100), std::chrono::microseconds(5000));
    int64_t seen = engine_.currentTime();
    // The limit runs from the clock's last movement, not from the start of the wait, so a slow but
    // moving engine may be waited for longer than stallLimit.
    Clock::time_point progressed = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(pause);
        if (ready()) return true;
        const int64_t now = engine_.currentTime();
        if (now != seen) {
            seen = now;
            progressed = Clock::now();
        } else if (Clock::now() - progressed >= stallLimit) {
            return false;
        }
    }
}

} // namespace QuenmoorLiveCompile
