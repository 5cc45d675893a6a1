#pragma once

// The audio driver of a plug-in: a host asks for audio in frame counts of its own choosing while the engine
// renders whole blocks. The driver keeps one ring per output bus of the plug-in, renders engine blocks into
// every ring until the ring the host asked for holds enough frames, and copies those out; frames rendered
// ahead wait in the rings for the next call. Before each block it pulls one block of the host's input per
// input bus into staging buffers, which the engine copies onto its hardware input buses.
//
// render() runs on the host's render thread and allocates, frees, locks and waits for nothing: rings,
// staging buffers and the host-input buffers are made at setup and reused. It answers plug-in status codes
// instead of throwing.
//
// The bus map is kept as given, relative to the first output or input channel; the absolute engine bus
// numbers are worked out anew at each setup, so an engine stopped and started by other code reads the same
// buses again.

#include "QuenmoorSynth/control/AUv3RingBuffer.hpp"
#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/platform/FunctionRef.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace QuenmoorSynth {

inline constexpr int64_t auv3DriverDefaultMaxFramesToRender = 1024;
inline constexpr int64_t auv3RingBufferHeadroomFactor = 2;

// Render statuses.
inline constexpr int32_t quenmoorAUNoErr = 0;
inline constexpr int32_t quenmoorAUErrUninitialized = -10867;
inline constexpr int32_t quenmoorAUErrTooManyFramesToProcess = -10874;
inline constexpr int32_t quenmoorAUErrInvalidParameterValue = -66743;

class AUv3Driver : public AudioDriver {
public:
    /// Fills one input bus: `frameCount` samples into each of the bus's channel buffers (one per channel,
    /// each pointing at a block of the driver's own memory). The host may point a buffer elsewhere or at null
    /// (that channel then keeps its previous staging samples). Answers 0, or a status that ends the render.
    using PullInput =
        FunctionRef<int32_t(int64_t frameCount, int64_t inputBusNumber, std::span<float*> buffers)>;

    /// `maxFramesToRender` at least 1.
    explicit AUv3Driver(int64_t maxFramesToRender = auv3DriverDefaultMaxFramesToRender);
    ~AUv3Driver() override;

    int64_t maxFramesToRender() const noexcept { return maxFramesToRender_; }
    /// Written before every start; takes effect at the next setup.
    void setMaxFramesToRender(int64_t frames);

    /// At least one output bus. The offsets of each list are running sums of its counts from 0.
    void configureBusMap(std::vector<int64_t> outputBusChannelCounts,
                         std::vector<int64_t> inputBusChannelCounts);

    void setup(SynthesisEngine& engine) override;
    void start() override {}
    /// Forgets the engine and resets every output ring.
    void stop() override;
    std::optional<int64_t> suggestedControlBlockSize() const override { return 64; }

    /// Host's render thread. Renders blocks until the ring of `outputBusNumber` holds `frameCount` frames,
    /// then copies them into `outputData` (one buffer per channel; only min(bus channels, buffers) are
    /// written). Answers a status; never throws.
    int32_t render(int64_t frameCount, int64_t outputBusNumber, std::span<float* const> outputData,
                   const PullInput* pullInput) noexcept;

    /// The rings, one per output bus (for inspection).
    const std::vector<std::unique_ptr<AUv3RingBuffer>>& outputRings() const noexcept { return outputRings_; }
    /// The engine audio bus of each input bus's first channel, as the last setup worked it out.
    const std::vector<int64_t>& inputBusEngineOffsets() const noexcept { return inputEngineOffsets_; }

private:
    int32_t pullHostInput(const PullInput* pullInput) noexcept;
    void feedRings() noexcept;

    int64_t maxFramesToRender_;
    SynthesisEngine* engine_ = nullptr;
    int64_t blockSize_ = 0;
    int64_t numOutputChannels_ = 0;
    int64_t numInputChannels_ = 0;
    bool outputMapGiven_ = false;
    bool inputMapGiven_ = false;
    std::vector<int64_t> outputBusChannelCounts_, outputBusOffsets_;
    std::vector<int64_t> inputBusChannelCounts_, inputBusOffsets_;
    // Worked out at setup from the relative map: output offsets as they are, input offsets past the outputs.
    std::vector<int64_t> activeOutputCounts_, activeOutputOffsets_;
    std::vector<int64_t> activeInputCounts_, inputEngineOffsets_;
    std::vector<std::unique_ptr<AUv3RingBuffer>> outputRings_;
    std::vector<std::vector<float>> hostInputBackings_;
    std::vector<std::vector<float*>> hostInputBuffers_;
    std::vector<std::vector<float>> inputStaging_;
    std::vector<const float*> inputStagingPointers_;
};

} // namespace QuenmoorSynth
