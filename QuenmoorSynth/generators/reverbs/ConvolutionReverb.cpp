/*
 * Mixes a signal with its convolution by a stored multichannel response, working in blocks of P
 * frames. The constructor checks the sizes, allocates the buffers and transforms the response
 * once; after that the frame loop in _computeSamples drives everything. Each input frame goes into
 * an accumulator, and when that is full processBlock turns it into the next P wet frames for all
 * channels. The loop plays those back through a read position that restarts at 0 with each
 * processed block. These positions and the delay line persist between calls, so engine blocks of
 * differing lengths can cut the stream anywhere.
 */
#include "QuenmoorSynth/generators/reverbs/ConvolutionReverb.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/generators/reverbs/ReverbErrors.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace QuenmoorSynth {

namespace {

/// N = ⌈frames / P⌉ once the arguments are checked.
int64_t checkedPartitionCount(const QuenmoorBuffer& ir, int64_t partitionSize) {
    // A power of two shares no bit with the number below it: 256 & 255 is 0, while 384 & 383 is
    // 256. Zero would pass the bit test too, so the sign is tested first.
    const bool powerOfTwo = partitionSize > 0 && (partitionSize & (partitionSize - 1)) == 0;
    if (!powerOfTwo || partitionSize < convolutionReverbMinPartitionSize ||
        partitionSize > convolutionReverbMaxPartitionSize)
        throw ReverbError::partitionSize(partitionSize);
    if (!ir.isValid()) throw ReverbError::impulseResponse("the buffer is not valid");
    if (ir.count() < 1 || ir.channelCount() < 1)
        throw ReverbError::impulseResponse("the buffer holds no frame or no channel");
    // Adding P − 1 before the division rounds up: 1000 frames at P = 256 give 1255 / 256 = 4
    // partitions, the last holding 232 frames.
    const int64_t partitions = (ir.count() + partitionSize - 1) / partitionSize;
    if (partitions > convolutionReverbMaxPartitionCount)
        throw ReverbError::impulseResponse(std::to_string(ir.count()) + " frames need " +
                                           std::to_string(partitions) + " partitions of " +
                                           std::to_string(partitionSize) + " frames, more than 16384");
    return partitions;
}

} // namespace

// Must be kept in step with the buffers the constructor assigns. For one channel, N = 4 and P =
// 256 the sum is 2304 + 2048 + 2048 = 6400 floats, or 25600 bytes, before the transform's own
// share.
int64_t convolutionReverbMemoryBytes(const QuenmoorBuffer& ir, int64_t partitionSize) {
    const int64_t N = checkedPartitionCount(ir, partitionSize);
    const int64_t P = partitionSize;
    const int64_t channels = ir.channelCount();
    // Per channel the partition spectra and the wet block; the delay line of input spectra; the block-sized
    // work buffers (two sums, the inverse transform, the previous block, the transform input, the input).
    // The transform of 2P points holds its own buffers, plans and twiddle tables besides.
    const int64_t floats = channels * (2 * N * P + P) + 2 * N * P + 8 * P;
    return floats * static_cast<int64_t>(sizeof(float)) + RealFFT::memoryBytes(2 * P);
}

// The comma expression in the base initializer runs the size checks before any member is built, so
// a refused size throws before the vectors are allocated. The read position starts at P, which the
// frame loop takes as "no wet block yet".
ConvolutionReverb::Audio::Audio(ValidGeneratorInput input, const QuenmoorBuffer& ir, int64_t partitionSize,
                                ValidGeneratorInput mix, ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(GeneratorConformance::audioGenerator,
                    (checkedPartitionCount(ir, partitionSize), ir.channelCount()))
    , _input(input._resolvedInput())
    , _inputIsGenerator(_input.isGenerator())
    , _mix(mix._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add))
    , _channelCount(ir.channelCount())
    , _partitionSize(partitionSize)
    , _fftSize(2 * partitionSize)
    , _numPartitions(checkedPartitionCount(ir, partitionSize))
    , _ifftScale(1.0f / (static_cast<float>(2 * partitionSize) * 4.0f))
    , _outReadPos(partitionSize) {
    const size_t P = static_cast<size_t>(_partitionSize);
    const size_t N = static_cast<size_t>(_numPartitions);
    _irReal.assign(static_cast<size_t>(_channelCount), std::vector<float>(N * P, 0.0f));
    _irImag.assign(static_cast<size_t>(_channelCount), std::vector<float>(N * P, 0.0f));
    _fdlReal.assign(N * P, 0.0f);
    _fdlImag.assign(N * P, 0.0f);
    _ySumReal.assign(P, 0.0f);
    _ySumImag.assign(P, 0.0f);
    _ifftTime.assign(2 * P, 0.0f);
    _prevBlock.assign(P, 0.0f);
    _windowedBuf.assign(2 * P, 0.0f);
    _inAccum.assign(P, 0.0f);
    _outBuf.assign(static_cast<size_t>(_channelCount), std::vector<float>(P, 0.0f));
    _fft = RealFFT::make(_fftSize);
    if (!_fft) throw ReverbError::fftSetup(_fftSize);

    const int64_t frames = ir.count();
    for (int64_t c = 0; c < _channelCount; ++c) {
        // Each partition fills only the first half of the 2P transform input and leaves the second
        // half zero. That padding is what keeps the second half of each later inverse transform
        // free of wrap-around. The refill with zeros also clears the previous partition's samples,
        // which a shorter last partition would otherwise keep.
        for (int64_t j = 0; j < _numPartitions; ++j) {
            std::fill(_windowedBuf.begin(), _windowedBuf.end(), 0.0f);
            const int64_t end = std::min(frames, (j + 1) * _partitionSize);
            for (int64_t k = j * _partitionSize; k < end; ++k) {
                const double value = ir(k, c);
                // Checked here, where every sample is read anyway: one NaN, or a value whose products
                // overflow the 32-bit transforms, would make every later wet block of the channel NaN.
                if (!(std::fabs(value) <= convolutionReverbMaxResponseMagnitude))
                    throw ReverbError::impulseResponse("sample " + std::to_string(k) + " of channel " +
                                                       std::to_string(c) + " is " + doubleDescription(value) +
                                                       ", not a finite value of magnitude at most 1e6");
                _windowedBuf[static_cast<size_t>(k - j * _partitionSize)] = static_cast<float>(value);
            }
            const size_t offset = static_cast<size_t>(j) * P;
            _fft->forward(_windowedBuf.data(), _irReal[static_cast<size_t>(c)].data() + offset,
                          _irImag[static_cast<size_t>(c)].data() + offset);
        }
    }
    std::fill(_windowedBuf.begin(), _windowedBuf.end(), 0.0f);
}

// shared_from_this needs the reverb to be owned by a shared_ptr already, so this cannot be called
// from the constructor.
std::shared_ptr<ChannelSelect::Audio> ConvolutionReverb::Audio::left() {
    return make<ChannelSelect::Audio>(shared_from_this(), 0);
}

std::shared_ptr<ChannelSelect::Audio> ConvolutionReverb::Audio::right() {
    return make<ChannelSelect::Audio>(shared_from_this(), 1);
}

// Runs on the frame that fills _inAccum and replaces the whole of _outBuf, so the old wet block
// must have been played out by then. The loop ensures this by advancing both positions once per
// frame.
void ConvolutionReverb::Audio::processBlock() noexcept {
    const int64_t P = _partitionSize;
    const int64_t N = _numPartitions;
    // The order matters: the previous block must reach the first half of the window before
    // _prevBlock is overwritten with the current one. Before the first block _prevBlock is zero,
    // which stands for silence ahead of the stream.
    std::copy(_prevBlock.begin(), _prevBlock.end(), _windowedBuf.begin());
    std::copy(_inAccum.begin(), _inAccum.end(), _windowedBuf.begin() + P);
    std::copy(_inAccum.begin(), _inAccum.end(), _prevBlock.begin());
    float* slotReal = _fdlReal.data() + _fdlPos * P;
    float* slotImag = _fdlImag.data() + _fdlPos * P;
    _fft->forward(_windowedBuf.data(), slotReal, slotImag);

    for (int64_t c = 0; c < _channelCount; ++c) {
        const float* irReal = _irReal[static_cast<size_t>(c)].data();
        const float* irImag = _irImag[static_cast<size_t>(c)].data();
        float* __restrict sumReal = _ySumReal.data();
        float* __restrict sumImag = _ySumImag.data();
        // The sums are shared by all channels and must restart from zero for each one.
        std::fill(_ySumReal.begin(), _ySumReal.end(), 0.0f);
        std::fill(_ySumImag.begin(), _ySumImag.end(), 0.0f);
        // Bin 0 packs two purely real values, DC in the real part and Nyquist in the imaginary
        // part. They are multiplied separately, because a complex product would mix them; the loop
        // over k therefore starts at 1.
        float dc = 0.0f;
        float nyquist = 0.0f;
        for (int64_t v = 0; v < N; ++v) {
            // Partition v meets the input block that is v blocks old. Adding N keeps the index
            // from going negative: with N = 4 and _fdlPos = 1, v = 0 … 3 picks slots 1, 0, 3, 2.
            const int64_t slot = (_fdlPos - v + N) % N;
            const float* __restrict xr = _fdlReal.data() + slot * P;
            const float* __restrict xi = _fdlImag.data() + slot * P;
            const float* __restrict hr = irReal + v * P;
            const float* __restrict hi = irImag + v * P;
            dc += xr[0] * hr[0];
            nyquist += xi[0] * hi[0];
            for (int64_t k = 1; k < P; ++k) {
                sumReal[k] += xr[k] * hr[k] - xi[k] * hi[k];
                sumImag[k] += xr[k] * hi[k] + xi[k] * hr[k];
            }
        }
        sumReal[0] = dc;
        sumImag[0] = nyquist;
        _fft->inverse(sumReal, sumImag, _ifftTime.data());
        // The first half holds the circular wrap-around and is discarded.
        float* out = _outBuf[static_cast<size_t>(c)].data();
        for (int64_t k = 0; k < P; ++k)
            out[k] = _ifftTime[static_cast<size_t>(P + k)] * _ifftScale;
    }
    // Moves on only after all channels have used the current slot; the next block then overwrites
    // the oldest spectrum.
    _fdlPos = (_fdlPos + 1) % N;
}

BlockView ConvolutionReverb::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    GeneratorOrScalar input{};
    if (_inputIsGenerator)
        input.samples = _input.calculatedSamples(graph, count).firstChannel();
    else
        input.scalar = _input.floatValue(graph);
    // The negative test comes first and NaN fails both comparisons, so isnan has to send it to 1
    // explicitly.
    const double mix = _mix.floatValue(graph);
    const double wet = mix < 0.0 ? 0.0 : (mix >= 1.0 || std::isnan(mix) ? 1.0 : mix);
    const double dry = 1.0 - wet;
    // At mix 0 the output is the input exactly, whatever the wet path holds (0 · NaN would be NaN).
    const bool dryOnly = wet == 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double x =
            _inputIsGenerator
                ? (input.samples ? sampleOrZero(input.samples.data, i, input.samples.length) : 0.0)
                : input.scalar;
        // Playback comes before the accumulator step below. With P = 256, frame 255 completes the
        // first block and frame 256 plays its frame 0, which gives the lag of P.
        if (_outReadPos < _partitionSize && !dryOnly) {
            for (int64_t c = 0; c < _channelCount; ++c)
                _result.channel(c)[i] =
                    static_cast<double>(_outBuf[static_cast<size_t>(c)][static_cast<size_t>(_outReadPos)]) *
                        wet +
                    dry * x;
            ++_outReadPos;
        } else {
            // The position advances at mix 0 as well, and input is still collected below. When the
            // mix rises again, the wet signal resumes in its proper place with its tail intact.
            if (_outReadPos < _partitionSize) ++_outReadPos;
            for (int64_t c = 0; c < _channelCount; ++c)
                _result.channel(c)[i] = dry * x;
        }
        _inAccum[static_cast<size_t>(_inAccumPos++)] = static_cast<float>(x);
        // Both positions restart together, so from here on they stay equal and the wet block runs
        // out exactly when the next one is ready.
        if (_inAccumPos == _partitionSize) {
            processBlock();
            _inAccumPos = 0;
            _outReadPos = 0;
        }
    }
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

} // namespace QuenmoorSynth
