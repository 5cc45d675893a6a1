#pragma once

// A real FFT of one power-of-two size in the packed split-complex layout that every spectral family of the
// library assumes: for a frame of N real samples the forward transform gives N/2 complex values with
//
//   real[0] = 2·X[0] (the DC bin), imag[0] = 2·X[N/2] (the Nyquist bin), real[k] + i·imag[k] = 2·X[k]
//
// for k = 1 ... N/2 - 1, X being the plain DFT. The inverse takes the same layout and returns N times the
// plain inverse of the packed values (no 1/N scaling), so a forward then an inverse transform scales a frame
// by 2N. Every gain constant of the spectral chain, the convolution reverb and the cepstral envelope depends
// on these two scales.
//
// Built on FFTW's single-precision r2c and c2r transforms. Plans are made when the transform is made (FFTW's
// planner is not thread-safe in general; the library makes it so once, before the first plan) and the
// transforms themselves never allocate or lock: `forward` and `inverse` may run on the audio thread.

#include <cstdint>
#include <memory>

namespace QuenmoorSynth {

class RealFFT {
public:
    /// A transform of `size` samples. Returns nothing when `size` is not a power of two of at least 4, or
    /// when FFTW could not make a plan; the caller says what that means for it.
    static std::unique_ptr<RealFFT> make(int64_t size);

    /// At most the bytes a transform of `size` (a power of two of at least 4) holds while it lives, made
    /// alone: its two buffers, its plans and the twiddle tables FFTW keeps for the size, which transforms of
    /// one size share. Callers count it against a memory bound before they make the transform.
    static int64_t memoryBytes(int64_t size) noexcept;

    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    int64_t size() const noexcept { return n; }
    int64_t halfSize() const noexcept { return n / 2; }

    /// `input` holds N samples; `real` and `imag` receive N/2 values each in the packed layout above.
    /// `input` is left unchanged.
    void forward(const float* input, float* real, float* imag) noexcept;

    /// `real` and `imag` hold N/2 packed values; `output` receives N samples (N times the plain inverse).
    /// `real` and `imag` are left unchanged.
    void inverse(const float* real, const float* imag, float* output) noexcept;

private:
    explicit RealFFT(int64_t size);

    int64_t n;
    float* timeBuffer = nullptr;    // N floats, FFTW-aligned
    float* complexBuffer = nullptr; // N/2 + 1 interleaved complex values
    void* forwardPlan = nullptr;
    void* inversePlan = nullptr;
};

} // namespace QuenmoorSynth
