#pragma once

// ButterworthSectionEngine: the cascade behind every Butterworth filter (ButterworthFilters.hpp). One kind
// (low-pass or high-pass) of order 1 to 8 (other orders are clamped): a first-order section for an odd order,
// then order/2 second-order sections with the Butterworth Q values
//     Q_k = −1 / (2 cos(π (2k + n + 1) / (2n))),   k = 0 … n/2 − 1, the highest Q first
// (order 4: 1.306563, 0.541196). The designs of the sections come from the filter that owns the engine.
//
// Two ways to run the second-order sections, with one memory:
// - processModulated ramps every coefficient in a straight line from the design at the start cutoff
//   (sample 0) to the design at the end cutoff (sample count − 1), stage by stage on the audio thread.
// - processConstant designs only when the cutoff or the sample rate changed. A new design of the second-order
//   sections goes as a packet to the engine's set-up thread, which builds a cascade set-up (its own copy of
//   the coefficients, which the audio thread runs in one fused pass over all sections) and hands it back;
//   until the first set-up arrives the stages run from the cached design. A new set-up replaces the one in
//   use at the start of a block; the replaced one goes back to the set-up thread to be destroyed. So after a
//   cutoff change the first-order section takes the new design at once and the second-order sections a
//   block or so later.
// Both ways and the set-up cascade run the same arithmetic on the same section memories, so switching from
// the cached design to the first set-up continues the output without a step, and a modulated cutoff that
// holds still gives exactly the samples of a constant one.
//
// Sections, with x the stage's input (0 past the end of a short input block):
//     first order:  y = (b0·x + b1·x1) − na1·y1
//     second order: y = ((nb1·x1 + nb0·x) + nb2·x2) − na1·y1 − na2·y2
// Only the output memories are flushed to 0 below 1e-30, once at the end of a block (a NaN stays NaN).
//
// Threads: an engine of order 2 or more owns one set-up thread, named at construction (at most 15 bytes),
// asleep until the audio thread rings it. The audio thread allocates, frees, locks and waits for nothing: it
// passes packets and set-ups through single-producer rings (coefficients 4, finished set-ups 2, retired
// set-ups 32). A full coefficient ring makes the next block design and send again; when set-ups pile up the
// audio thread takes the newest and retires the others; a retired set-up that finds its ring full is kept
// for the rest of the process (the leak arena) rather than freed on the audio thread. Destroying the engine
// stops and joins its thread and frees every set-up: it blocks, so it never runs on the audio thread (the
// synthesis engine releases graphs on its release queue). Without a thread (the system refuses one, or
// maxSetUpThreads are alive) the engine runs from its cached design for good, with the same samples.
//
// Cost per sample and section: five multiplications and four additions (plus five coefficient increments
// when modulated). A modulated cutoff costs two designs per section per block; a constant one designs only on
// change. Each engine of order 2 or more holds a sleeping thread (a band filter has two), at most
// maxSetUpThreads in the process.

#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/platform/Doorbell.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QuenmoorSynth {

/// A first-order section: y = (b0·x + b1·x1) − na1·y1.
struct FirstOrderCoeffs {
    double b0 = 0.0;
    double b1 = 0.0;
    double na1 = 0.0;

    bool operator==(const FirstOrderCoeffs&) const = default;
};

/// The second-order coefficients the audio thread hands to the set-up thread: section k at d[5k] … d[5k+4]
/// as nb0, nb1, nb2, na1, na2; entries of absent sections are 0.
struct BiquadCoeffPacket {
    std::array<double, 20> d{};
    int64_t numSections = 0;
};

/// A cascade set-up: its own copy of the sections' coefficients. Made and destroyed on the set-up thread.
struct BiquadCascadeSetup {
    int64_t numSections = 0;
    std::array<BiquadCoeffs, 4> sections{};
};

class ButterworthSectionEngine {
public:
    /// Most second-order sections: order 8.
    static constexpr int64_t maxSections = 4;
    /// Most set-up threads alive in the process at once. A graph program can build thousands of filters;
    /// the engines beyond this bound run from their cached designs, with the same samples, rather than use
    /// up the threads the rest of the process needs.
    static constexpr int64_t maxSetUpThreads = 256;

    using FirstOrderDesign = FirstOrderCoeffs (*)(double freq, double sampleRate) noexcept;
    using SecondOrderDesign = BiquadCoeffs (*)(double freq, double q, double sampleRate) noexcept;

    /// The Q values of an order (clamped to 1 … 8), in cascade order; none for order 1.
    static std::vector<double> butterworthQs(int64_t order);
    /// An order clamped to 1 … 8.
    static int64_t clampedOrder(int64_t order) noexcept;

    /// Owner thread. For an order of 2 or more starts the set-up thread under `threadName` (at most 15
    /// bytes).
    ButterworthSectionEngine(int64_t order, FirstOrderDesign foCoeffs, SecondOrderDesign biquadCoeffsFunc,
                             const char* threadName);
    /// Stops and joins the set-up thread and frees every set-up. Never on the audio thread.
    ~ButterworthSectionEngine();
    ButterworthSectionEngine(const ButterworthSectionEngine&) = delete;
    ButterworthSectionEngine& operator=(const ButterworthSectionEngine&) = delete;

    int64_t order() const noexcept { return order_; }
    const std::vector<double>& qs() const noexcept { return qs_; }

    /// Audio thread. Filters `count` samples (at most 512) of `input` into `output` with one cutoff.
    void processConstant(ChannelView input, int64_t count, double* output, double freq,
                         double sampleRate) noexcept;
    /// Audio thread. The same with the coefficients ramped from the design at `startFreq` to that at
    /// `endFreq`. Leaves the cached design and the set-ups alone.
    void processModulated(ChannelView input, int64_t count, double* output, double startFreq, double endFreq,
                          double sampleRate) noexcept;

    // What tests observe.

    /// Whether the set-up thread runs (order 2 or more, and the system gave the thread).
    bool hasSetUpThread() const noexcept { return thread_.joinable(); }
    /// The set-up thread's name; empty for order 1.
    const std::string& threadName() const noexcept { return threadName_; }
    /// Audio thread, or between blocks: the set-up the second-order sections run on; null while they run
    /// from the cached design.
    const BiquadCascadeSetup* currentSetUp() const noexcept { return setup_.get(); }
    /// Any thread: finished set-ups waiting for the audio thread.
    int64_t setUpsWaiting() const noexcept { return respQueue_.size(); }

private:
    void updateCoefficients(double freq, double sampleRate) noexcept;
    void sendPacket() noexcept;
    void takeFinishedSetUps() noexcept;
    void retire(std::unique_ptr<BiquadCascadeSetup> setup) noexcept;
    /// Every stage from the cached design, alternating between output and scratch.
    void runStagesDirect(ChannelView input, int64_t count, double* output) noexcept;
    void runSetUpLoop() noexcept;

    const int64_t order_;
    const int64_t sections_;
    const bool hasFirstOrder_;
    const std::vector<double> qs_;
    std::array<BiquadState, maxSections> biquadStages_{};
    FirstOrderState firstOrderState_{};
    SampleBlock scratch_;
    std::array<BiquadCoeffs, maxSections> cachedBiquadCoeffs_{};
    FirstOrderCoeffs cachedFO_{};
    double prevFreq_ = -1.0;
    double prevSampleRate_ = -1.0;
    const FirstOrderDesign foCoeffs_;
    const SecondOrderDesign biquadCoeffsFunc_;

    /// The set-up in use (audio thread).
    std::unique_ptr<BiquadCascadeSetup> setup_;
    SPSCQueue<BiquadCoeffPacket> coeffQueue_{4};
    SPSCQueue<std::unique_ptr<BiquadCascadeSetup>> respQueue_{2};
    SPSCQueue<std::unique_ptr<BiquadCascadeSetup>> killQueue_{32};
    /// Rung by the audio thread after it sent a packet or took set-ups, and by the destructor.
    Doorbell doorbell_;
    std::atomic<bool> stopping_{false};
    std::string threadName_;
    std::thread thread_;
};

} // namespace QuenmoorSynth
