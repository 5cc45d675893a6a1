#pragma once

// ConvolutionReverb: a mono signal convolved with a sampled impulse response, by uniformly partitioned
// overlap-save convolution with a frequency-domain delay line. The impulse response is cut into N partitions
// of P frames, each transformed once (size 2P) when the reverb is built; every completed block of P input
// frames is transformed with the block before it, stored in the delay line and multiplied with all N
// partition spectra; the second half of the inverse transform, times 1/(8P), is the block's wet output.
// Each channel of the impulse response gives one output channel. The wet signal lags the input by exactly P
// frames, whatever the engine's block size; the first P frames are dry only.
//
// Per frame: out = wet·(the last processed block's frame) + (1 − wet)·x, with the mix read once per block
// and clamped to 0 … 1 (NaN: 1). The input is read per frame when it is a generator, else once per block.
// The cost comes in bursts: the frame that completes a block does one forward FFT of 2P points and, per
// channel, N complex multiply-adds of P bins and one inverse FFT; the other frames only copy. Transforms and
// products are in 32-bit floats. The impulse response is read once: later changes to its buffer do not reach
// the reverb, and its sample rate is ignored.
//
// P must be a power of two from 4 to convolutionReverbMaxPartitionSize, and the buffer valid, with at least
// one frame and one channel, at most convolutionReverbMaxPartitionCount partitions and only finite samples of
// magnitude at most convolutionReverbMaxResponseMagnitude; anything else throws ReverbError (a sample is
// checked as the response is transformed, the sizes before memory is allocated). At mix 0 the output is the
// input exactly. Memory: about 8 bytes per impulse-response frame and channel plus 8 bytes per frame for the
// delay line, and the transform of 2P points (RealFFT::memoryBytes: about 280 KB at P = 8192).

#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/services/RealFFT.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

class QuenmoorBuffer;

/// The partition size offered to callers.
inline constexpr int64_t convolutionReverbDefaultPartitionSize = 256;
inline constexpr int64_t convolutionReverbMinPartitionSize = 4;
inline constexpr int64_t convolutionReverbMaxPartitionSize = 8192;
inline constexpr int64_t convolutionReverbMaxPartitionCount = 16384;
/// The largest impulse-response sample magnitude (120 dB above full scale): the 32-bit products of larger
/// ones overflow for ordinary inputs.
inline constexpr double convolutionReverbMaxResponseMagnitude = 1e6;

/// The bytes of the spectra, buffers and transform a ConvolutionReverb of this response and partition size
/// allocates; throws ReverbError for sizes the constructor refuses.
int64_t convolutionReverbMemoryBytes(const QuenmoorBuffer& ir, int64_t partitionSize);

/// `ConvolutionReverb::Audio(input, ir, partitionSize, mix, mul, add)`: one channel per channel of `ir`.
struct ConvolutionReverb {
    class Audio final : public GeneratorBase {
    public:
        /// Throws ReverbError for a partition size or impulse response it cannot take.
        Audio(ValidGeneratorInput input, const QuenmoorBuffer& ir, int64_t partitionSize,
              ValidGeneratorInput mix, ValidGeneratorInput mul, ValidGeneratorInput add);

        int64_t outputChannelCount() const override { return _channelCount; }
        std::shared_ptr<ChannelSelect::Audio> left();
        /// Silent with a one-channel impulse response.
        std::shared_ptr<ChannelSelect::Audio> right();

        const ValidGeneratorInput _input;
        const bool _inputIsGenerator;
        const ValidGeneratorInput _mix;
        const MulAddSpec _mulAdd;
        const int64_t _channelCount;
        const int64_t _partitionSize;
        const int64_t _fftSize;
        const int64_t _numPartitions;
        const float _ifftScale;
        /// Per channel, N spectra of P packed bins; partition j at offset j·P.
        std::vector<std::vector<float>> _irReal;
        std::vector<std::vector<float>> _irImag;
        /// The spectra of the last N input blocks; slot s at offset s·P.
        std::vector<float> _fdlReal;
        std::vector<float> _fdlImag;
        int64_t _fdlPos = 0;
        std::vector<float> _ySumReal;
        std::vector<float> _ySumImag;
        std::vector<float> _ifftTime;
        std::vector<float> _prevBlock;
        std::vector<float> _windowedBuf;
        std::vector<float> _inAccum;
        int64_t _inAccumPos = 0;
        /// Wet output of the last processed block, per channel.
        std::vector<std::vector<float>> _outBuf;
        /// Next frame of _outBuf to play; P means none is available yet.
        int64_t _outReadPos;
        std::unique_ptr<RealFFT> _fft;

    protected:
        BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

    private:
        void processBlock() noexcept;
    };

    using AudioType = Audio;
};

} // namespace QuenmoorSynth
