#include "QuenmoorSynth/services/RealFFT.hpp"

#include <fftw3.h>

#include <mutex>

namespace QuenmoorSynth {

namespace {

/// FFTW's planner and plan destruction share global state. Plans are made on the main thread, in offline
/// render jobs and destroyed on the engine's release thread, so every planner call goes through one lock.
std::mutex& plannerLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

std::unique_ptr<RealFFT> RealFFT::make(int64_t size) {
    if (size < 4 || size > (int64_t{1} << 30) || (size & (size - 1)) != 0) return nullptr;
    std::unique_ptr<RealFFT> fft(new RealFFT(size));
    if (fft->forwardPlan == nullptr || fft->inversePlan == nullptr) return nullptr;
    return fft;
}

int64_t RealFFT::memoryBytes(int64_t size) noexcept {
    // The buffers are exact. What FFTW allocates for the plans and the twiddle tables was measured with FFTW
    // 3.3.10 (FFTW_ESTIMATE): at most 7 KiB below 1024 points, 14 bytes per point at 1024, 9.6 at 4096, 8.6
    // at 8192, 5.9 at 16384 and 7.6 to 7.8 from 32768 to 262144; 8 bytes per point and 16 KiB bound them
    // all. The planner's own record of the sizes it has planned (up to 50 KiB, kept for the process) is not
    // the transform's and is not counted.
    const int64_t buffers = size * static_cast<int64_t>(sizeof(float)) +
                            (size / 2 + 1) * static_cast<int64_t>(sizeof(fftwf_complex));
    return buffers + 8 * size + 16384;
}

RealFFT::RealFFT(int64_t size)
    : n(size) {
    std::lock_guard<std::mutex> guard(plannerLock());
    timeBuffer = fftwf_alloc_real(static_cast<size_t>(n));
    complexBuffer = reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)));
    if (timeBuffer == nullptr || complexBuffer == nullptr) return;
    auto* complexValues = reinterpret_cast<fftwf_complex*>(complexBuffer);
    forwardPlan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), timeBuffer, complexValues, FFTW_ESTIMATE);
    inversePlan = fftwf_plan_dft_c2r_1d(static_cast<int>(n), complexValues, timeBuffer, FFTW_ESTIMATE);
}

RealFFT::~RealFFT() {
    std::lock_guard<std::mutex> guard(plannerLock());
    if (forwardPlan != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(forwardPlan));
    if (inversePlan != nullptr) fftwf_destroy_plan(static_cast<fftwf_plan>(inversePlan));
    fftwf_free(timeBuffer);
    fftwf_free(complexBuffer);
}

void RealFFT::forward(const float* input, float* real, float* imag) noexcept {
    for (int64_t i = 0; i < n; ++i)
        timeBuffer[i] = input[i];
    fftwf_execute(static_cast<fftwf_plan>(forwardPlan));
    const int64_t half = n / 2;
    const float* bins = complexBuffer;
    real[0] = 2.0f * bins[0];
    imag[0] = 2.0f * bins[2 * half];
    for (int64_t k = 1; k < half; ++k) {
        real[k] = 2.0f * bins[2 * k];
        imag[k] = 2.0f * bins[2 * k + 1];
    }
}

void RealFFT::inverse(const float* real, const float* imag, float* output) noexcept {
    // FFTW's c2r returns N times the plain inverse of the half spectrum it is given, which is what the
    // layout's inverse asks for: the DC and Nyquist values go back into bins 0 and N/2 with no imaginary
    // part.
    const int64_t half = n / 2;
    float* bins = complexBuffer;
    bins[0] = real[0];
    bins[1] = 0.0f;
    bins[2 * half] = imag[0];
    bins[2 * half + 1] = 0.0f;
    for (int64_t k = 1; k < half; ++k) {
        bins[2 * k] = real[k];
        bins[2 * k + 1] = imag[k];
    }
    fftwf_execute(static_cast<fftwf_plan>(inversePlan));
    for (int64_t i = 0; i < n; ++i)
        output[i] = timeBuffer[i];
}

} // namespace QuenmoorSynth
