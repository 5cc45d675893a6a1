// Any bytes as a spectral frame file: refused with a SpectralFileError or loaded with the whole frames it
// holds, every one of which can then be read and interpolated.

#include "FuzzInput.hpp"
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuenmoorFuzz::InMemoryFile file;
    try {
        const auto loaded = QuenmoorSynth::SpectralFrameBuffer::load(file.hold(data, size));
        const int64_t frames = loaded->framesWritten();
        if (frames < 0 || frames > loaded->frameCount()) __builtin_trap();
        QuenmoorSynth::SpectralBuffer frame(loaded->fftSize());
        std::vector<float> out(size_t(loaded->halfSize()));
        for (int64_t f = 0; f < frames; ++f) {
            loaded->readFrame(frame, f);
            loaded->interpolatePhases(out.data(), f, frames - 1, 0.5f);
            loaded->interpolateMagnitudes(out.data(), 0, f, 0.25f);
        }
        if (frames > 0) loaded->trimmed();
    } catch (const QuenmoorSynth::SpectralFileError&) {
    }
    return 0;
}
