#pragma once

// SpectralChain::Audio: where all spectral processing happens. It cuts its input into overlapping windowed
// frames (an FFT of the last fftSize N samples every hopSize H samples), turns each frame into magnitudes
// and phases in its SpectralBuffer, runs its stages on the frame in order, optionally fans the frame out
// into one frame per output channel, and resynthesises each channel by inverse FFT and windowed
// overlap-add. A chain over a frame source (SpectralBufferGenerator: the frame players) does no analysis:
// it shares the source's frame, runs the stages on it and resynthesises. An analyzeOnly chain analyses and
// runs its stages and outputs exact zeros; feature extractors read its spectralBuffer.
//
// Scale. The forward transform gives twice the plain DFT (RealFFT's packed layout: DC in real[0], Nyquist in
// imag[0]) and the inverse N times the plain inverse, so a round trip scales a frame by 2N; windowed frames
// overlap to E / H on average, E being the synthesis window's energy. The synthesis window is scaled once by
// g = H / (2N·E). With equal analysis and synthesis windows whose squares overlap to a constant (the sine
// window sin(πn/N) at H = N/2 or N/4) a chain without stages returns its input exactly, N samples late.
//
// Timing. Per sample: the input goes into a ring of N; the analysis hop counter counts to H and then
// analyses (the first time at the chain's H-th sample) and runs the stages; the synthesis counter, which
// moves with it, resynthesises every channel into an overlap accumulator and copies H finished samples
// into a 2N output ring; the output reads that ring H behind its write position, so the first H output
// samples are exactly 0 and the latency is exactly N. Hops do not depend on block boundaries.
//
// Side chains of `.dual` stages are brought up to date for the segment (through their result cache, once
// however many consumers pull them) before this chain processes its first sample of the block; the stage
// then sees the side chain's frame after its whole block.
//
// Inputs: the signal is read per sample from channel 0 of a generator (0 where its block has no channel),
// or once per block from a plain input. A chain over a frame source pulls the source once per block, which
// counts the frame steps due in it, and takes one step at each of its own hops, so it follows blocks of any
// length, hops shorter than the block included. The multiply-add follows unless analyzeOnly.
//
// Construction throws SpectralError for an fftSize that is not a power of two of at least 4, a hopSize
// outside 1 ... N, a window that does not hold N finite values, a synthesis window whose values are all 0,
// a side chain or frame source of other sizes, a frame source another chain already plays, a
// fan-out of fewer than one channel, or when FFTW cannot plan the transform. Everything is allocated then;
// a block allocates nothing. Cost per hop: one forward FFT and one inverse FFT per output channel, plus the
// stages; per sample a few ring reads and writes.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/buffers/SpectralProcessor.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/RealFFT.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace QuenmoorSynth {

/// `SpectralChain::Audio(input, fftSize, hopSize, analysisWindow, synthesisWindow, stages, fanOut,
/// analyzeOnly, mul, add)` and `SpectralChain::Audio(spectralSource, fftSize, hopSize, synthesisWindow,
/// stages, fanOut, mul, add)`.
struct SpectralChain {
    class Audio;
};

/// A generator that puts a new frame into spectralBuffer() once per hop: the source of a synthesis-only
/// chain. Implemented by generator classes (the frame players), whose block computation calls advanceHops.
///
/// Pulled on its own, the source steps its frame at each hop that ends in the block. Once a chain plays it,
/// its block only counts the steps due, and the chain takes one at each of its own hops (the two count the
/// same samples from the same start), so a block holding several hops brings a new frame to each. A step the
/// chain has not taken by the source's next block is taken then, so no step is lost.
///
/// A source plays into one chain at a time: the chain shares its frame and its stages change it in place, so
/// a second chain would take the first one's steps and hear its frames. A second chain is refused while the
/// first lives; each chain needs a player of its own.
class SpectralBufferGenerator {
public:
    virtual ~SpectralBufferGenerator() = default;
    virtual const std::shared_ptr<SpectralBuffer>& spectralBuffer() const = 0;
    virtual int64_t hopSize() const = 0;
    /// The generator itself, which the chain pulls once per block to count the block's hops.
    virtual GeneratorBase& _sourceGenerator() = 0;

    /// Whether a synthesis-only chain plays the source now.
    bool _playedByChain() const noexcept { return chainTakesSteps_.load(std::memory_order_relaxed); }
    /// Called by a synthesis-only chain built over the source: from then on the chain takes the steps.
    void _stepsTakenByChain() noexcept { chainTakesSteps_.store(true, std::memory_order_relaxed); }
    /// Called when that chain goes (on whichever thread releases it): the source steps itself again.
    void _chainReleased() noexcept { chainTakesSteps_.store(false, std::memory_order_relaxed); }
    /// Takes one step counted by the source's last block, when one is left. Audio thread.
    void _takeFrameStep(const SynthGraph& graph) noexcept;

protected:
    /// Counts `count` more samples; every hopSize-th (across blocks) steps the frame, or is left to the
    /// chain.
    void advanceHops(const SynthGraph& graph, int64_t count) noexcept;
    /// Puts the next frame into spectralBuffer().
    virtual void frameStep(const SynthGraph& graph) noexcept = 0;

private:
    int64_t hopCounter_ = 0;
    int64_t stepsDue_ = 0;
    std::atomic<bool> chainTakesSteps_{false};
};

/// One stage of a chain: a one-frame processor, or a two-frame processor with the chain whose frame is its
/// second input (of the same fftSize and hopSize as every chain holding the stage).
class SpectralStage {
public:
    /// Both throw SpectralError for a missing processor or side chain.
    static SpectralStage mono(std::shared_ptr<SpectralProcessor> processor);
    static SpectralStage dual(std::shared_ptr<SpectralProcessor2> processor,
                              std::shared_ptr<SpectralChain::Audio> sideChain);

    bool isDual() const noexcept { return processor2_ != nullptr; }
    SpectralProcessor* monoProcessor() const noexcept { return processor_.get(); }
    SpectralProcessor2* dualProcessor() const noexcept { return processor2_.get(); }
    SpectralChain::Audio* sideChain() const noexcept { return sideChain_.get(); }

private:
    SpectralStage() = default;

    std::shared_ptr<SpectralProcessor> processor_;
    std::shared_ptr<SpectralProcessor2> processor2_;
    std::shared_ptr<SpectralChain::Audio> sideChain_;
};

class SpectralChain::Audio final : public GeneratorBase {
public:
    /// The analysing chain. Windows absent: the sine window of N (the synthesis window defaults to the
    /// analysis window).
    Audio(ValidGeneratorInput input, int64_t fftSize, int64_t hopSize,
          std::optional<std::vector<float>> analysisWindow, std::optional<std::vector<float>> synthesisWindow,
          std::vector<SpectralStage> stages, std::shared_ptr<SpectralFanOutProcessor> fanOut,
          bool analyzeOnly, ValidGeneratorInput mul, ValidGeneratorInput add);
    /// The synthesis-only chain over a frame source, whose frame it shares. Synthesis window absent: the
    /// sine window of N.
    Audio(std::shared_ptr<SpectralBufferGenerator> spectralSource, int64_t fftSize, int64_t hopSize,
          std::optional<std::vector<float>> synthesisWindow, std::vector<SpectralStage> stages,
          std::shared_ptr<SpectralFanOutProcessor> fanOut, ValidGeneratorInput mul, ValidGeneratorInput add);
    ~Audio() override;

    int64_t outputChannelCount() const override { return _outputChannelCount; }
    /// Sample 0 of channel 0 of the block for the engine's block size.
    double floatValue(const SynthGraph& graph) override;

    /// The chain's frame: written by the analysis (or owned by the source), changed in place by the stages.
    SpectralBuffer& spectralBuffer() const noexcept { return *_spectralBuffer; }
    const std::shared_ptr<SpectralBuffer>& spectralBufferPointer() const noexcept { return _spectralBuffer; }
    int64_t fftSize() const noexcept { return _fftSize; }
    int64_t hopSize() const noexcept { return _hopSize; }
    bool analyzeOnly() const noexcept { return _analyzeOnly; }
    /// N values, empty for a chain over a frame source.
    const std::vector<float>& analysisWindow() const noexcept { return _analysisWindow; }
    bool synthOnly() const noexcept { return _spectralSource != nullptr; }
    /// The stages, in the order they run on every frame.
    const std::vector<SpectralStage>& stages() const noexcept { return _stages; }
    /// The synthesis window times g (empty when analyzeOnly).
    const std::vector<float>& scaledSynthesisWindow() const noexcept { return _synthesisWindow; }

    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    struct Prepared;
    explicit Audio(Prepared prepared);
    static Prepared prepare(ValidGeneratorInput input, std::shared_ptr<SpectralBufferGenerator> source,
                            int64_t fftSize, int64_t hopSize,
                            std::optional<std::vector<float>> analysisWindow,
                            std::optional<std::vector<float>> synthesisWindow,
                            std::vector<SpectralStage> stages,
                            std::shared_ptr<SpectralFanOutProcessor> fanOut, bool analyzeOnly,
                            ValidGeneratorInput mul, ValidGeneratorInput add);

    void analyse(const SynthGraph& graph) noexcept;
    void resynthesise(int64_t channel) noexcept;

    const int64_t _fftSize;
    const int64_t _hopSize;
    const int64_t _outputChannelCount;
    const bool _analyzeOnly;
    const std::vector<float> _analysisWindow;
    const ValidGeneratorInput _inputSource;
    const bool _inputIsGenerator;
    const std::shared_ptr<SpectralBufferGenerator> _spectralSource;
    const std::shared_ptr<SpectralBuffer> _spectralBuffer;
    const int64_t _halfSize;
    const int64_t _fftMask;
    const std::vector<SpectralStage> _stages;
    const std::shared_ptr<SpectralFanOutProcessor> _fanOut;
    const std::unique_ptr<RealFFT> _fft;

    std::vector<float> _inputRing;
    int64_t _ringWritePos = 0;
    int64_t _analysisHopCounter = 0;
    std::vector<float> _windowedBuf;
    std::vector<float> _fftAnalysisRealp;
    std::vector<float> _fftAnalysisImagp;
    /// One frame per output channel; [the chain's frame] without a fan-out.
    std::vector<std::shared_ptr<SpectralBuffer>> _destinations;
    const std::vector<float> _synthesisWindow;
    const int64_t _ringSize;
    const int64_t _ringMask;
    /// Per output channel: N/2 + N/2 split-complex work values, the N-sample inverse transform, the
    /// N-sample overlap accumulator and the 2N-sample output ring.
    std::vector<std::vector<float>> _workRealps;
    std::vector<std::vector<float>> _workImagps;
    std::vector<std::vector<float>> _timeDomainBufs;
    std::vector<std::vector<float>> _overlapBufs;
    std::vector<std::vector<float>> _outputRings;
    std::vector<int64_t> _outputRingWritePos;
    std::vector<int64_t> _outputRingReadPos;
    int64_t _synthesisHopCounter = 0;
};

} // namespace QuenmoorSynth
