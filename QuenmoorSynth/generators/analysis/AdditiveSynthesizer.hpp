#pragma once

// AdditiveSynthesizer::Audio: resynthesis of stored spectral frames without an inverse FFT. Every interior
// bin k of a SpectralFrameBuffer (N = its fftSize) sounds as a sine partial at the bin's centre,
// k × frameRate / N, with the amplitude of the stored magnitudes at a normalised read position and a
// running phase of its own (the stored phases are not used). Partials 1 ... P sound, P = maxPartials when
// it lies in 1 ... N/2 - 1 and all interior bins otherwise; DC and Nyquist never sound. One channel.
//
// Once per block: the position (0 = first frame, 1 = last available frame; NaN counts as 1, read once)
// picks frames iA = ⌊(A - 1) × position⌋ and iB = iA + 1 (at most A - 1) of the A = min(frameCount,
// framesWritten) available frames, whose magnitudes are interpolated in the frames' own scale (no
// normalisation); the amplitude steps at block boundaries. A partial above half the engine's sample rate is
// silent for the block. With no frame available the output is silence, without the multiply-add.
//
// The phase steps, 2π k r / N with r = frameRate / engine rate (frameRate = the frame buffer's sample rate,
// or the engine's when that is not above 0), are fixed at the first block, so frames recorded at 48 kHz keep
// their pitch on an engine at 44.1 kHz. Per sample each partial's phase advances before its sine is taken;
// after each block the phases are reduced by the remainder with respect to 2π. Single precision throughout,
// widened to double at the output.
//
// Cost: per sample one phase addition, one sine and one multiply-add per partial; maxPartials bounds it.
// Everything is allocated at construction. Construction throws SpectralError without a frame buffer.

#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace QuenmoorSynth {

/// `AdditiveSynthesizer::Audio(frameBuffer, position, maxPartials, mul, add)`.
struct AdditiveSynthesizer {
    class Audio;
};

class AdditiveSynthesizer::Audio final : public GeneratorBase {
public:
    Audio(std::shared_ptr<SpectralFrameBuffer> frameBuffer, ValidGeneratorInput position, int64_t maxPartials,
          ValidGeneratorInput mul, ValidGeneratorInput add);

    /// P: partials 1 ... P sound.
    int64_t activePartials() const noexcept { return _activePartials; }

    const MulAddSpec _mulAdd;

protected:
    BlockView _computeSamples(const SynthGraph& graph, int64_t count) override;

private:
    const std::shared_ptr<SpectralFrameBuffer> _frameBuffer;
    const ValidGeneratorInput _position;
    const int64_t _halfSize;
    const int64_t _activePartials;
    bool _phaseIncrementsComputed = false;
    std::vector<float> _interpMag;
    std::vector<float> _phases;
    std::vector<float> _phaseIncrements;
};

} // namespace QuenmoorSynth
