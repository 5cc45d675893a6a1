/*
 * Runs an overlap-add spectral chain: samples gather in a ring, each hop turns the last fftSize of
 * them into a frame, the stages edit that frame in place, and an inverse transform adds it into
 * the output. A chain can instead take its frames from a generator, stepping that generator at its
 * own hops, or stop after the stages and leave the frame as its result. All checks happen in
 * prepare, before the object exists. Within a block, side chains and the source or input are
 * computed first, then a per-sample loop runs analysis, synthesis and output in that order.
 */
#include "QuenmoorSynth/generators/spectral/SpectralChain.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralErrors.hpp"
#include "QuenmoorSynth/generators/spectral/SpectralMath.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

namespace QuenmoorSynth {

namespace {

constexpr const char* chainName = "SpectralChain.Audio";

// Without a window the sine window of fftSize is used; a given one must have that exact length,
// because the analysis and synthesis loops index it up to fftSize - 1 without checks.
std::vector<float> checkedWindow(std::optional<std::vector<float>> window, int64_t fftSize,
                                 const char* which) {
    if (!window) return QuenmoorBuffer::sineWindow(fftSize);
    if (static_cast<int64_t>(window->size()) != fftSize)
        throw SpectralError::parameter(chainName, which, static_cast<double>(window->size()),
                                       "of exactly fftSize " + std::to_string(fftSize) + " values");
    // A value that is not finite would make every frame, and so every output sample, NaN.
    for (size_t i = 0; i < window->size(); ++i)
        if (!std::isfinite((*window)[i]))
            throw SpectralError::parameter(chainName, which, static_cast<double>((*window)[i]),
                                           "of finite values (value " + std::to_string(i) + ")");
    return std::move(*window);
}

// Checked before prepare, which takes a null source to mean that the chain analyses its own input.
std::shared_ptr<SpectralBufferGenerator> requiredSource(std::shared_ptr<SpectralBufferGenerator> source) {
    if (source == nullptr)
        throw SpectralError::mismatch(chainName, "a synthesis-only chain needs a frame source");
    return source;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// SpectralBufferGenerator

void SpectralBufferGenerator::advanceHops(const SynthGraph& graph, int64_t count) noexcept {
    // Steps that were counted in an earlier call but not taken are run now, so the generator does
    // not fall behind.
    for (; stepsDue_ > 0; --stepsDue_)
        frameStep(graph);
    const int64_t hop = hopSize();
    for (int64_t i = 0; i < count; ++i) {
        if (++hopCounter_ < hop) continue;
        hopCounter_ = 0;
        // When a chain takes the steps, a finished hop is only counted. Running it here would let
        // a block of 512 samples at hop 256 compute two frames before the chain reads one, and the
        // first would be lost.
        if (chainTakesSteps_.load(std::memory_order_relaxed))
            ++stepsDue_;
        else
            frameStep(graph);
    }
}

// Called by the chain once per hop of its own. With no step due the frame is left as it was.
void SpectralBufferGenerator::_takeFrameStep(const SynthGraph& graph) noexcept {
    if (stepsDue_ < 1) return;
    --stepsDue_;
    frameStep(graph);
}

// ---------------------------------------------------------------------------------------------------------
// SpectralStage

SpectralStage SpectralStage::mono(std::shared_ptr<SpectralProcessor> processor) {
    // A mono stage sets just processor_, a dual one just the other two members; the null checks
    // let the chain call the processors without testing them at each hop.
    if (processor == nullptr)
        throw SpectralError::mismatch("SpectralStage", "a mono stage needs a processor");
    SpectralStage stage;
    stage.processor_ = std::move(processor);
    return stage;
}

SpectralStage SpectralStage::dual(std::shared_ptr<SpectralProcessor2> processor,
                                  std::shared_ptr<SpectralChain::Audio> sideChain) {
    if (processor == nullptr || sideChain == nullptr)
        throw SpectralError::mismatch("SpectralStage", "a dual stage needs a processor and a side chain");
    SpectralStage stage;
    stage.processor2_ = std::move(processor);
    stage.sideChain_ = std::move(sideChain);
    return stage;
}

// ---------------------------------------------------------------------------------------------------------
// Construction

struct SpectralChain::Audio::Prepared {
    ValidGeneratorInput input;
    // Null for a chain that analyses its own input; the analysis window is empty when this is set.
    std::shared_ptr<SpectralBufferGenerator> source;
    int64_t fftSize;
    int64_t hopSize;
    int64_t channels;
    std::vector<float> analysisWindow;
    // Already scaled by the overlap-add gain; empty for an analysis-only chain.
    std::vector<float> synthesisWindow;
    std::vector<SpectralStage> stages;
    std::shared_ptr<SpectralFanOutProcessor> fanOut;
    bool analyzeOnly;
    std::unique_ptr<RealFFT> fft;
    ValidGeneratorInput mul;
    ValidGeneratorInput add;
};

// Gathers everything that can be refused before the generator base is built, which already needs
// the channel count. Both public constructors come through here and then delegate to the one that
// takes Prepared.
SpectralChain::Audio::Prepared SpectralChain::Audio::prepare(
    ValidGeneratorInput input, std::shared_ptr<SpectralBufferGenerator> source, int64_t fftSize,
    int64_t hopSize, std::optional<std::vector<float>> analysisWindow,
    std::optional<std::vector<float>> synthesisWindow, std::vector<SpectralStage> stages,
    std::shared_ptr<SpectralFanOutProcessor> fanOut, bool analyzeOnly, ValidGeneratorInput mul,
    ValidGeneratorInput add) {
    requireSpectralFFTSize(chainName, fftSize);
    // A hop equal to fftSize is allowed and means frames that do not overlap.
    if (hopSize <= 0 || hopSize > fftSize)
        throw SpectralError::parameter(chainName, "hopSize", static_cast<double>(hopSize),
                                       "of 1 to the fftSize " + std::to_string(fftSize));
    // A dual stage reads the side chain's frame at this chain's hops, so both must agree on frame
    // size and hop.
    for (const SpectralStage& stage : stages) {
        if (!stage.isDual()) continue;
        const SpectralChain::Audio& side = *stage.sideChain();
        if (side.fftSize() != fftSize || side.hopSize() != hopSize)
            throw SpectralError::mismatch(
                chainName, "a side chain of fftSize " + std::to_string(side.fftSize()) + " and hopSize " +
                               std::to_string(side.hopSize()) + " cannot feed a chain of fftSize " +
                               std::to_string(fftSize) + " and hopSize " + std::to_string(hopSize));
    }
    if (source != nullptr && (source->hopSize() != hopSize || source->spectralBuffer()->fftSize() != fftSize))
        throw SpectralError::mismatch(
            chainName, "a frame source of fftSize " + std::to_string(source->spectralBuffer()->fftSize()) +
                           " and hopSize " + std::to_string(source->hopSize()) +
                           " cannot feed a chain of fftSize " + std::to_string(fftSize) + " and hopSize " +
                           std::to_string(hopSize));
    // The chain edits the source's buffer in place, so a second chain would process frames the
    // first had already changed.
    if (source != nullptr && source->_playedByChain())
        throw SpectralError::mismatch(chainName, "the frame source already plays into another chain, which "
                                                 "shares its frames; give each chain a player of its own");
    int64_t channels = 1;
    // An analysis-only chain never runs its fan-out, so it keeps one channel whatever the fan-out
    // offers.
    if (!analyzeOnly && fanOut != nullptr) {
        channels = fanOut->outputChannelCount();
        if (channels < 1)
            throw SpectralError::parameter(chainName, "fan-out", static_cast<double>(channels),
                                           "of at least 1 output channel");
    }

    Prepared prepared{std::move(input),
                      std::move(source),
                      fftSize,
                      hopSize,
                      channels,
                      {},
                      {},
                      std::move(stages),
                      std::move(fanOut),
                      analyzeOnly,
                      nullptr,
                      std::move(mul),
                      std::move(add)};
    if (prepared.source == nullptr)
        prepared.analysisWindow = checkedWindow(std::move(analysisWindow), fftSize, "analysis window");
    if (!analyzeOnly) {
        // A missing synthesis window falls back to the analysis window, copied because analysis
        // still needs it. A chain with a source has no analysis window and takes the sine window.
        std::vector<float> window =
            synthesisWindow ? checkedWindow(std::move(synthesisWindow), fftSize, "synthesis window")
            : prepared.source != nullptr ? QuenmoorBuffer::sineWindow(fftSize)
                                         : prepared.analysisWindow;
        double energy = 0.0;
        for (const float w : window)
            energy += static_cast<double>(w) * static_cast<double>(w);
        // g = H / (2N E): undoes the 2N of a transform round trip and the E / H of the overlap.
        const float e = static_cast<float>(energy);
        // For fftSize 1024, hopSize 256 and an energy of 512 the overlap factor is 2, so g = 1 /
        // (2048 · 2) = 1/4096. The energy comes from the synthesis window alone, so g matches
        // analysis and synthesis windows of the same shape.
        const float g = 1.0f / ((2.0f * static_cast<float>(fftSize)) * (e / static_cast<float>(hopSize)));
        // The scaling is in single precision: an energy that is 0 there (all values 0, or so small that their
        // squares underflow) would make g infinite and every sample NaN, and one that overflows would make g
        // 0 and the chain silent.
        if (!(e > 0.0f && std::isfinite(e) && std::isfinite(g) && g > 0.0f))
            throw SpectralError::parameter(chainName, "synthesis window", energy,
                                           "whose energy (sum of squares) single precision holds above 0 "
                                           "and below 3.4e38");
        for (float& w : window)
            w *= g;
        prepared.synthesisWindow = std::move(window);
    }
    prepared.fft = RealFFT::make(fftSize);
    if (prepared.fft == nullptr)
        throw SpectralError::fftSetup("SpectralChain.Audio: failed to create FFT setup");
    return prepared;
}

SpectralChain::Audio::Audio(ValidGeneratorInput input, int64_t fftSize, int64_t hopSize,
                            std::optional<std::vector<float>> analysisWindow,
                            std::optional<std::vector<float>> synthesisWindow,
                            std::vector<SpectralStage> stages,
                            std::shared_ptr<SpectralFanOutProcessor> fanOut, bool analyzeOnly,
                            ValidGeneratorInput mul, ValidGeneratorInput add)
    : Audio(prepare(std::move(input), nullptr, fftSize, hopSize, std::move(analysisWindow),
                    std::move(synthesisWindow), std::move(stages), std::move(fanOut), analyzeOnly,
                    std::move(mul), std::move(add))) {}

// The input of 0.0 only fills the parameter: with a source set, the block loop never reads it.
SpectralChain::Audio::Audio(std::shared_ptr<SpectralBufferGenerator> spectralSource, int64_t fftSize,
                            int64_t hopSize, std::optional<std::vector<float>> synthesisWindow,
                            std::vector<SpectralStage> stages,
                            std::shared_ptr<SpectralFanOutProcessor> fanOut, ValidGeneratorInput mul,
                            ValidGeneratorInput add)
    : Audio(prepare(0.0, requiredSource(std::move(spectralSource)), fftSize, hopSize, std::nullopt,
                    std::move(synthesisWindow), std::move(stages), std::move(fanOut), false, std::move(mul),
                    std::move(add))) {}

// Moves the checked parts into place and allocates the working buffers once, so a hop reuses them.
// With a source, the chain's frame is the source's own buffer and not a copy.
SpectralChain::Audio::Audio(Prepared prepared)
    : GeneratorBase(GeneratorConformance::audioGenerator, prepared.channels)
    , _mulAdd(std::move(prepared.mul), std::move(prepared.add))
    , _fftSize(prepared.fftSize)
    , _hopSize(prepared.hopSize)
    , _outputChannelCount(prepared.channels)
    , _analyzeOnly(prepared.analyzeOnly)
    , _analysisWindow(std::move(prepared.analysisWindow))
    , _inputSource(prepared.input._resolvedInput())
    , _inputIsGenerator(_inputSource.isGenerator())
    , _spectralSource(std::move(prepared.source))
    , _spectralBuffer(_spectralSource != nullptr ? _spectralSource->spectralBuffer()
                                                 : std::make_shared<SpectralBuffer>(prepared.fftSize))
    , _halfSize(prepared.fftSize / 2)
    , _fftMask(prepared.fftSize - 1)
    , _stages(std::move(prepared.stages))
    , _fanOut(std::move(prepared.fanOut))
    , _fft(std::move(prepared.fft))
    , _synthesisWindow(std::move(prepared.synthesisWindow))
    , _ringSize(2 * prepared.fftSize)
    , _ringMask(2 * prepared.fftSize - 1) {
    const auto n = static_cast<size_t>(_fftSize);
    const auto half = static_cast<size_t>(_halfSize);
    // These serve the forward transform, which a chain with a source does not run.
    if (_spectralSource == nullptr) {
        _inputRing.assign(n, 0.0f);
        _windowedBuf.assign(n, 0.0f);
        _fftAnalysisRealp.assign(half, 0.0f);
        _fftAnalysisImagp.assign(half, 0.0f);
    }
    // A fan-out writes one frame per channel, so each needs a buffer of its own. Otherwise the
    // single destination is the chain's frame, and synthesis reads what the stages left there.
    if (_fanOut != nullptr && !_analyzeOnly) {
        for (int64_t c = 0; c < _outputChannelCount; ++c)
            _destinations.push_back(std::make_shared<SpectralBuffer>(_fftSize));
    } else {
        _destinations.push_back(_spectralBuffer);
    }
    if (!_analyzeOnly) {
        const auto channels = static_cast<size_t>(_outputChannelCount);
        _workRealps.assign(channels, std::vector<float>(half, 0.0f));
        _workImagps.assign(channels, std::vector<float>(half, 0.0f));
        _timeDomainBufs.assign(channels, std::vector<float>(n, 0.0f));
        _overlapBufs.assign(channels, std::vector<float>(n, 0.0f));
        _outputRings.assign(channels, std::vector<float>(2 * n, 0.0f));
        _outputRingWritePos.assign(channels, 0);
        // Reading starts one hop behind writing: with fftSize 1024 and hopSize 256 the ring has
        // 2048 slots, writing starts at 0 and reading at 1792. The first 256 reads give zeros, and
        // then reading reaches the first hop written.
        _outputRingReadPos.assign(channels, _ringSize - _hopSize);
    }
    // Last, so that a chain that fails to be made leaves its source to step itself.
    if (_spectralSource != nullptr) _spectralSource->_stepsTakenByChain();
}

SpectralChain::Audio::~Audio() {
    // Hands stepping back to the source, which the constructor took over as its last act.
    if (_spectralSource != nullptr) _spectralSource->_chainReleased();
}

// ---------------------------------------------------------------------------------------------------------
// Block

double SpectralChain::Audio::floatValue(const SynthGraph& graph) {
    // Computes a whole block and returns its first sample, or 0 when the block is empty.
    const BlockView block = calculatedSamples(graph, graph.timing->blockSize());
    if (!block.hasChannel() || block.length < 1) return 0.0;
    return block.channel(0)[0];
}

BlockView SpectralChain::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Side chains advance by the same count before the loop, since analyse() reads their frames.
    for (const SpectralStage& stage : _stages)
        if (stage.isDual()) stage.sideChain()->calculatedSamples(graph, count);

    const double* input = nullptr;
    double heldInput = 0.0;
    if (_spectralSource != nullptr) {
        // The returned samples are not used; the call is there to advance the source, whose frames
        // analyse() then takes one hop at a time.
        _spectralSource->_sourceGenerator().calculatedSamples(graph, count);
    } else if (_inputIsGenerator) {
        const BlockView block = _inputSource.calculatedSamples(graph, count);
        QM_PRECONDITION(!block.hasChannel() || block.length >= count,
                        "SpectralChain.Audio: input block shorter than the segment");
        // A block without channels leaves the pointer null, and heldInput, still 0, is fed in as
        // silence.
        if (block.hasChannel()) input = block.channel(0);
    } else {
        heldInput = _inputSource.floatValue(graph);
    }

    const bool analyses = _spectralSource == nullptr;
    for (int64_t i = 0; i < count; ++i) {
        if (analyses) {
            _inputRing[static_cast<size_t>(_ringWritePos)] =
                static_cast<float>(input != nullptr ? input[i] : heldInput);
            // fftSize is a power of two, so the mask wraps the index. After the step the position
            // points at the oldest sample, where analyse() starts reading.
            _ringWritePos = (_ringWritePos + 1) & _fftMask;
        }
        // Checked after the sample is stored, so the frame includes the current one.
        if (++_analysisHopCounter >= _hopSize) {
            analyse(graph);
            _analysisHopCounter = 0;
        }
        // The frame is the result here; the samples are zeros, and mul and add are not applied.
        if (_analyzeOnly) {
            _result.channel(0)[i] = 0.0;
            continue;
        }
        // Synthesis follows analysis within the same sample, so that a frame made at this sample
        // can be resynthesised at once, and both precede the read below.
        if (++_synthesisHopCounter >= _hopSize) {
            for (int64_t c = 0; c < _outputChannelCount; ++c)
                resynthesise(c);
            _synthesisHopCounter = 0;
        }
        // Each channel reads one slot per sample while a hop writes hopSize slots, so the distance
        // between reading and writing is kept from hop to hop.
        for (int64_t c = 0; c < _outputChannelCount; ++c) {
            const auto ch = static_cast<size_t>(c);
            int64_t& readPos = _outputRingReadPos[ch];
            _result.channel(c)[i] = static_cast<double>(_outputRings[ch][static_cast<size_t>(readPos)]);
            readPos = (readPos + 1) & _ringMask;
        }
    }
    if (!_analyzeOnly) _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view(count);
}

// Produces one frame and runs the stages over it in list order, each seeing what the one before
// left. It is noexcept, so an exception from a stage would end the program.
void SpectralChain::Audio::analyse(const SynthGraph& graph) noexcept {
    SynthesisEngine& engine = *graph.engine;
    SpectralBuffer& frame = *_spectralBuffer;
    if (_spectralSource != nullptr) {
        _spectralSource->_takeFrameStep(graph);
    } else {
        // The last N input samples, oldest first, windowed.
        for (int64_t i = 0; i < _fftSize; ++i)
            _windowedBuf[static_cast<size_t>(i)] =
                _inputRing[static_cast<size_t>((_ringWritePos + i) & _fftMask)] *
                _analysisWindow[static_cast<size_t>(i)];
        _fft->forward(_windowedBuf.data(), _fftAnalysisRealp.data(), _fftAnalysisImagp.data());
        frame.setFromSplitComplex(_fftAnalysisRealp.data(), _fftAnalysisImagp.data());
    }
    for (const SpectralStage& stage : _stages) {
        if (stage.isDual())
            stage.dualProcessor()->process(frame, stage.sideChain()->spectralBuffer(), engine);
        else
            stage.monoProcessor()->process(frame, engine);
    }
    // Runs after all stages and writes to separate frames, leaving the chain's own frame as the
    // stages made it for others that read it.
    if (_fanOut != nullptr && !_analyzeOnly)
        for (int64_t c = 0; c < _outputChannelCount; ++c)
            _fanOut->process(frame, *_destinations[static_cast<size_t>(c)], c);
}

// Turns one channel's frame into hopSize finished samples. It relies on the synthesis window
// already holding the gain, so no scaling follows the inverse transform.
void SpectralChain::Audio::resynthesise(int64_t channel) noexcept {
    const auto c = static_cast<size_t>(channel);
    float* real = _workRealps[c].data();
    float* imag = _workImagps[c].data();
    float* time = _timeDomainBufs[c].data();
    float* overlap = _overlapBufs[c].data();
    std::vector<float>& ring = _outputRings[c];
    _destinations[c]->toSplitComplex(real, imag);
    _fft->inverse(real, imag, time);
    for (int64_t i = 0; i < _fftSize; ++i)
        overlap[i] += time[i] * _synthesisWindow[static_cast<size_t>(i)];
    int64_t& writePos = _outputRingWritePos[c];
    // The first hopSize sums are complete, because the next frame starts hopSize samples later and
    // cannot add to them. At hopSize 256 the first call fills slots 0 to 255 and the next 256 to
    // 511.
    for (int64_t j = 0; j < _hopSize; ++j)
        ring[static_cast<size_t>((writePos + j) & _ringMask)] = overlap[j];
    writePos = (writePos + _hopSize) & _ringMask;
    // Moves the unfinished tail to the front for the next frame: with fftSize 1024 and hopSize
    // 256, 768 values move down and the last 256 are cleared. The ranges overlap, hence memmove
    // and not memcpy. With hopSize equal to fftSize nothing moves and the whole buffer is cleared.
    std::memmove(overlap, overlap + _hopSize, static_cast<size_t>(_fftSize - _hopSize) * sizeof(float));
    std::fill(overlap + (_fftSize - _hopSize), overlap + _fftSize, 0.0f);
}

} // namespace QuenmoorSynth
