/*
 * Filters blocks through a chain of recursive sections and leaves the building of new coefficient
 * sets to a helper thread. A constant-cutoff block follows a fixed order: redesign if needed, send
 * a packet, take finished set-ups, then run the sections from the set-up, or from the cached
 * design while there is none. Packets go to the thread, set-ups come back, and replaced ones
 * return to it for deletion. Modulated blocks bypass that exchange but use the same section
 * memories, which carry the signal from one block to the next.
 */
#include "QuenmoorSynth/generators/filters/ButterworthSectionEngine.hpp"

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <pthread.h>

#include <cmath>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr double pi = 3.141592653589793;
/// Linux thread names hold 15 bytes and the terminating zero.
constexpr size_t maximumThreadNameBytes = 15;

/// Set-up threads alive in the process.
std::atomic<int64_t> liveSetUpThreads{0};

// A null data pointer counts as no samples whatever its length says, so the loops never read
// through it. A length of 300 with a count of 512 gives 300, and samples 300 to 511 are then
// filtered as zeros.
int64_t deliveredOf(ChannelView input, int64_t count) noexcept {
    if (input.data == nullptr) return 0;
    return input.length < count ? input.length : count;
}

void runFirstOrder(const FirstOrderCoeffs& c, FirstOrderState& state, ChannelView input, double* out,
                   int64_t count) noexcept {
    const double b0 = c.b0, b1 = c.b1, a1 = c.na1;
    double x1 = state.x1, y1 = state.y1;
    const int64_t delivered = deliveredOf(input, count);
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? input.data[i] : 0.0;
        const double y = (b0 * x + b1 * x1) - a1 * y1;
        out[i] = y;
        x1 = x;
        y1 = y;
    }
    state = keptState(x1, y1);
}

void runFirstOrderRamped(const FirstOrderCoeffs& start, const FirstOrderCoeffs& end, FirstOrderState& state,
                         ChannelView input, double* out, int64_t count) noexcept {
    // A block of 512 steps by 1/511 of the difference, so sample 511 lands on the end design up to
    // rounding. A single sample has no interval to divide by: the step is 0 and it runs on the
    // start design.
    const double step = count >= 2 ? 1.0 / static_cast<double>(count - 1) : 0.0;
    double b0 = start.b0, b1 = start.b1, a1 = start.na1;
    const double db0 = step * (end.b0 - start.b0), db1 = step * (end.b1 - start.b1),
                 da1 = step * (end.na1 - start.na1);
    double x1 = state.x1, y1 = state.y1;
    const int64_t delivered = deliveredOf(input, count);
    for (int64_t i = 0; i < count; ++i) {
        const double x = i < delivered ? input.data[i] : 0.0;
        const double y = (b0 * x + b1 * x1) - a1 * y1;
        out[i] = y;
        x1 = x;
        y1 = y;
        // Incrementing after use keeps sample 0 exactly on the start design. The increment after
        // the last sample goes past the end design and is dropped.
        b0 += db0;
        b1 += db1;
        a1 += da1;
    }
    state = keptState(x1, y1);
}

/// All sections of a set-up in one pass, sample by sample: each section computes exactly what runBiquad
/// computes for it, on the same memories, so the results are those of running the stages one by one.
template <int Sections>
void runCascade(const BiquadCascadeSetup& setup, BiquadState* states, ChannelView input, double* out,
                int64_t count) noexcept {
    // Local copies keep the sample loop off the shared structures: out points to doubles and so
    // are the stored memories, so the compiler would otherwise have to assume that each write to
    // out may change them.
    double b0[Sections], b1[Sections], b2[Sections], a1[Sections], a2[Sections];
    double x1[Sections], x2[Sections], y1[Sections], y2[Sections];
    for (int k = 0; k < Sections; ++k) {
        const BiquadCoeffs& c = setup.sections[static_cast<size_t>(k)];
        b0[k] = c.nb0;
        b1[k] = c.nb1;
        b2[k] = c.nb2;
        a1[k] = c.na1;
        a2[k] = c.na2;
        x1[k] = states[k].x1;
        x2[k] = states[k].x2;
        y1[k] = states[k].y1;
        y2[k] = states[k].y2;
    }
    const int64_t delivered = deliveredOf(input, count);
    for (int64_t i = 0; i < count; ++i) {
        double x = i < delivered ? input.data[i] : 0.0;
        for (int k = 0; k < Sections; ++k) {
            // The grouping is part of the contract. Floating-point addition is not associative, so
            // another order of terms would round differently and break the exact match with
            // runBiquad.
            const double y = ((b1[k] * x1[k] + b0[k] * x) + b2[k] * x2[k]) - a1[k] * y1[k] - a2[k] * y2[k];
            x2[k] = x1[k];
            x1[k] = x;
            y2[k] = y1[k];
            y1[k] = y;
            // The next section takes this output within the same sample, so the chain adds no
            // delay of its own; after the last section x is the output of the cascade.
            x = y;
        }
        out[i] = x;
    }
    for (int k = 0; k < Sections; ++k)
        states[k] = keptState(x1[k], x2[k], y1[k], y2[k]);
}

void runCascade(const BiquadCascadeSetup& setup, BiquadState* states, ChannelView input, double* out,
                int64_t count) noexcept {
    // Turns the run-time section count into a compile-time one, so each inner loop has a fixed
    // length.
    switch (setup.numSections) {
    case 1:
        runCascade<1>(setup, states, input, out, count);
        break;
    case 2:
        runCascade<2>(setup, states, input, out, count);
        break;
    case 3:
        runCascade<3>(setup, states, input, out, count);
        break;
    case 4:
        runCascade<4>(setup, states, input, out, count);
        break;
    // Not reached from this engine: a packet is sent only when it has 1 to 4 sections.
    default:
        break;
    }
}

} // namespace

int64_t ButterworthSectionEngine::clampedOrder(int64_t order) noexcept {
    if (order < 1) return 1;
    return order > maxButterworthOrder ? maxButterworthOrder : order;
}

std::vector<double> ButterworthSectionEngine::butterworthQs(int64_t order) {
    const int64_t n = clampedOrder(order);
    std::vector<double> qs;
    // The angle lies strictly between π/2 and π, so the cosine is negative and never 0, and the
    // leading minus makes Q positive. Order 5 gives cos(0.6π) = −0.309017 and Q = 1.618034, then
    // cos(0.8π) = −0.809017 and Q = 0.618034. Order 1 skips the loop.
    for (int64_t k = 0; k < n / 2; ++k)
        qs.push_back(-1.0 /
                     (2.0 * std::cos(pi * static_cast<double>(2 * k + n + 1) / static_cast<double>(2 * n))));
    return qs;
}

ButterworthSectionEngine::ButterworthSectionEngine(int64_t order, FirstOrderDesign foCoeffs,
                                                   SecondOrderDesign biquadCoeffsFunc, const char* threadName)
    : order_(clampedOrder(order))
    , sections_(order_ / 2)
    , hasFirstOrder_(order_ % 2 == 1)
    , qs_(butterworthQs(order_))
    , scratch_(1)
    , foCoeffs_(foCoeffs)
    , biquadCoeffsFunc_(biquadCoeffsFunc) {
    // With no second-order section there is nothing to hand over, so the name stays empty, no
    // thread starts and setup_ stays null for good.
    if (sections_ < 1) return;
    threadName_ = threadName;
    QM_PRECONDITION(!threadName_.empty() && threadName_.size() <= maximumThreadNameBytes,
                    "a Butterworth set-up thread needs a name of 1 to 15 bytes");
    // Without a thread (too many alive, or the system gives none) every block runs from the cached design,
    // which gives the same samples.
    if (liveSetUpThreads.fetch_add(1) >= maxSetUpThreads) {
        // fetch_add returns the count before this engine, so with 256 alive the next one reads 256
        // and gives its place back. Reserving first keeps two engines built at the same moment
        // from both taking the last place.
        liveSetUpThreads.fetch_sub(1);
        return;
    }
    try {
        // The thread keeps a pointer to this engine, so the engine must stay at its address until
        // the join.
        thread_ = std::thread([this] { runSetUpLoop(); });
    } catch (const std::system_error&) {
        // thread_ stays empty here, and joinable() returning false is how the other methods know
        // that there is no thread.
        liveSetUpThreads.fetch_sub(1);
        return;
    }
    pthread_setname_np(thread_.native_handle(), threadName_.c_str());
}

ButterworthSectionEngine::~ButterworthSectionEngine() {
    QM_PRECONDITION(!onAudioThread(), "a Butterworth section engine is destroyed on the audio thread");
    if (thread_.joinable()) {
        // The flag must be set before the ring: a thread woken first could find it still false, go
        // back to sleep and leave join waiting forever.
        stopping_.store(true, std::memory_order_release);
        doorbell_.ring();
        thread_.join();
        // The place is given back only after the join, so a thread still running is always
        // counted.
        liveSetUpThreads.fetch_sub(1);
    }
    // The set-up in use and those left in the rings are freed with their members.
}

void ButterworthSectionEngine::updateCoefficients(double freq, double sampleRate) noexcept {
    if (hasFirstOrder_) cachedFO_ = foCoeffs_(freq, sampleRate);
    for (int64_t k = 0; k < sections_; ++k)
        cachedBiquadCoeffs_[static_cast<size_t>(k)] =
            biquadCoeffsFunc_(freq, qs_[static_cast<size_t>(k)], sampleRate);
}

void ButterworthSectionEngine::sendPacket() noexcept {
    // Without a thread nobody would empty the ring; it would fill up and force a new design in
    // every block.
    if (!thread_.joinable()) return;
    BiquadCoeffPacket packet;
    packet.numSections = sections_;
    for (int64_t k = 0; k < sections_; ++k) {
        const BiquadCoeffs& c = cachedBiquadCoeffs_[static_cast<size_t>(k)];
        // Section 3 of an order-8 filter starts at 15 and fills the last five of the 20 entries.
        const auto at = static_cast<size_t>(5 * k);
        packet.d[at] = c.nb0;
        packet.d[at + 1] = c.nb1;
        packet.d[at + 2] = c.nb2;
        packet.d[at + 3] = c.na1;
        packet.d[at + 4] = c.na2;
    }
    if (coeffQueue_.enqueue(packet)) {
        doorbell_.ring();
    } else {
        // The ring is full: design and send again in the next block.
        prevFreq_ = -1.0;
        // Resetting the rate too forces the redesign even for a cutoff of exactly −1, since a real
        // sample rate is positive.
        prevSampleRate_ = -1.0;
    }
}

void ButterworthSectionEngine::retire(std::unique_ptr<BiquadCascadeSetup> setup) noexcept {
    if (!setup) return;
    // Relies on a refused enqueue leaving the pointer with the caller, so that it can still be
    // passed to the arena.
    if (!killQueue_.enqueue(std::move(setup))) LeakArena::forget(std::move(setup));
}

void ButterworthSectionEngine::takeFinishedSetUps() noexcept {
    // Set-ups arrive in the order of their packets: the last one taken is the newest design. Older ones
    // that piled up are retired unused.
    bool took = false;
    while (std::optional<std::unique_ptr<BiquadCascadeSetup>> finished = respQueue_.dequeue()) {
        // Must come before the assignment, which would otherwise delete the old set-up on the
        // audio thread. With C in use and A and B waiting, C and A are retired and B runs.
        retire(std::move(setup_));
        setup_ = std::move(*finished);
        took = true;
    }
    // The set-up thread destroys what was retired and sends a set-up the full ring held back.
    if (took) doorbell_.ring();
}

void ButterworthSectionEngine::runStagesDirect(ChannelView input, int64_t count, double* output) noexcept {
    const int64_t stages = sections_ + (hasFirstOrder_ ? 1 : 0);
    ChannelView stageInput = input;
    for (int64_t s = 0; s < stages; ++s) {
        // Counting from the last stage makes it always write to output, and no stage reads the
        // buffer the previous stage did not write. Four stages go scratch, output, scratch,
        // output; three go output, scratch, output.
        double* destination = (stages - 1 - s) % 2 == 0 ? output : scratch_.channel(0);
        if (hasFirstOrder_ && s == 0) {
            runFirstOrder(cachedFO_, firstOrderState_, stageInput, destination, count);
        } else {
            const auto k = static_cast<size_t>(s - (hasFirstOrder_ ? 1 : 0));
            runBiquad(cachedBiquadCoeffs_[k], biquadStages_[k], stageInput, destination, count);
        }
        // From the second stage on the input is a full block, even when the signal was short or
        // null, so the tail of the earlier stages is carried on.
        stageInput = {destination, count};
    }
}

void ButterworthSectionEngine::processConstant(ChannelView input, int64_t count, double* output, double freq,
                                               double sampleRate) noexcept {
    // A NaN cutoff differs even from itself, so it is designed again in each block.
    if (freq != prevFreq_ || sampleRate != prevSampleRate_) {
        updateCoefficients(freq, sampleRate);
        prevFreq_ = freq;
        prevSampleRate_ = sampleRate;
        // Must follow the two assignments: a full ring resets both values to −1, and storing them
        // afterwards would cancel the retry.
        if (sections_ >= 1) sendPacket();
    }
    // Runs in each block, not only after a change, because a set-up usually arrives when the
    // cutoff is already steady again.
    if (sections_ >= 1) takeFinishedSetUps();
    if (!setup_) {
        runStagesDirect(input, count, output);
        return;
    }
    if (hasFirstOrder_) {
        double* firstOut = scratch_.channel(0);
        runFirstOrder(cachedFO_, firstOrderState_, input, firstOut, count);
        runCascade(*setup_, biquadStages_.data(), {firstOut, count}, output, count);
    } else {
        runCascade(*setup_, biquadStages_.data(), input, output, count);
    }
}

// Since prevFreq_ is not touched, a later constant block at the former cutoff needs no new design
// and continues from the memories left here.
void ButterworthSectionEngine::processModulated(ChannelView input, int64_t count, double* output,
                                                double startFreq, double endFreq,
                                                double sampleRate) noexcept {
    const int64_t stages = sections_ + (hasFirstOrder_ ? 1 : 0);
    ChannelView stageInput = input;
    for (int64_t s = 0; s < stages; ++s) {
        double* destination = (stages - 1 - s) % 2 == 0 ? output : scratch_.channel(0);
        if (hasFirstOrder_ && s == 0) {
            runFirstOrderRamped(foCoeffs_(startFreq, sampleRate), foCoeffs_(endFreq, sampleRate),
                                firstOrderState_, stageInput, destination, count);
        } else {
            const auto k = static_cast<size_t>(s - (hasFirstOrder_ ? 1 : 0));
            runBiquadRamped(biquadCoeffsFunc_(startFreq, qs_[k], sampleRate),
                            biquadCoeffsFunc_(endFreq, qs_[k], sampleRate), biquadStages_[k], stageInput,
                            destination, count);
        }
        stageInput = {destination, count};
    }
}

void ButterworthSectionEngine::runSetUpLoop() noexcept {
    // A set-up the full response ring held back; sent when the audio thread rings after taking set-ups.
    std::unique_ptr<BiquadCascadeSetup> unsent;
    for (;;) {
        doorbell_.wait();
        while (std::optional<std::unique_ptr<BiquadCascadeSetup>> retired = killQueue_.dequeue())
            retired->reset();
        // Only the newest design matters: older packets are passed over.
        std::optional<BiquadCoeffPacket> newest;
        while (std::optional<BiquadCoeffPacket> packet = coeffQueue_.dequeue())
            newest = *packet;
        if (newest) {
            // The function is noexcept, so an exception from plain new would end the process; a
            // null result just leaves the audio thread on the design it has.
            std::unique_ptr<BiquadCascadeSetup> setup(new (std::nothrow) BiquadCascadeSetup);
            if (setup) {
                setup->numSections = newest->numSections;
                for (int64_t k = 0; k < newest->numSections && k < maxSections; ++k) {
                    const auto at = static_cast<size_t>(5 * k);
                    setup->sections[static_cast<size_t>(k)] = {newest->d[at], newest->d[at + 1],
                                                               newest->d[at + 2], newest->d[at + 3],
                                                               newest->d[at + 4]};
                }
                // Replaces a set-up still held back, which is freed here, so an outdated design is
                // not sent after a newer one.
                unsent = std::move(setup);
            }
        }
        if (unsent) respQueue_.enqueue(std::move(unsent));
        // Checked after the queues are served, so the wake-up that ends the thread still does a
        // full pass; an unsent set-up is freed on return.
        if (stopping_.load(std::memory_order_acquire)) return;
    }
}

} // namespace QuenmoorSynth
