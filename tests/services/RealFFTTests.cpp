#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/services/RealFFT.hpp"

#include "tests/support/AllocationTrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

using namespace QuenmoorSynth;

namespace {

/// The plain DFT of `x`, computed directly in double precision.
std::vector<std::complex<double>> plainDFT(const std::vector<float>& x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> bins(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
        for (size_t t = 0; t < n; ++t)
            bins[k] += double(x[t]) * std::polar(1.0, -2.0 * M_PI * double(k * t % n) / double(n));
    return bins;
}

std::vector<float> testFrame(size_t n) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] =
            float(std::sin(0.37 * double(i)) + 0.25 * std::cos(1.9 * double(i)) + (i % 3 == 0 ? 0.1 : -0.05));
    return x;
}

} // namespace

TEST(RealFFT, RefusesSizesThatAreNotPowersOfTwoOfAtLeastFour) {
    for (int64_t size : {-8, 0, 1, 2, 3, 6, 12, 1000})
        EXPECT_EQ(RealFFT::make(size), nullptr) << size;
    for (int64_t size : {4, 8, 1024})
        EXPECT_NE(RealFFT::make(size), nullptr) << size;
}

TEST(RealFFT, ForwardPacksDcAndNyquistAndDoublesThePlainTransform) {
    for (size_t n : {size_t{4}, size_t{16}, size_t{256}}) {
        const auto x = testFrame(n);
        auto fft = RealFFT::make(int64_t(n));
        std::vector<float> real(n / 2), imag(n / 2);
        fft->forward(x.data(), real.data(), imag.data());
        const auto bins = plainDFT(x);
        const double tolerance = 1e-4 * double(n);
        EXPECT_NEAR(real[0], 2.0 * bins[0].real(), tolerance) << n;
        EXPECT_NEAR(imag[0], 2.0 * bins[n / 2].real(), tolerance) << n;
        for (size_t k = 1; k < n / 2; ++k) {
            EXPECT_NEAR(real[k], 2.0 * bins[k].real(), tolerance) << n << " bin " << k;
            EXPECT_NEAR(imag[k], 2.0 * bins[k].imag(), tolerance) << n << " bin " << k;
        }
    }
}

TEST(RealFFT, InverseOfForwardScalesByTwiceTheSizeAndLeavesItsInputsAlone) {
    const size_t n = 512;
    const auto x = testFrame(n);
    auto fft = RealFFT::make(int64_t(n));
    std::vector<float> real(n / 2), imag(n / 2), back(n);
    fft->forward(x.data(), real.data(), imag.data());
    const auto realBefore = real, imagBefore = imag;
    fft->inverse(real.data(), imag.data(), back.data());
    EXPECT_EQ(real, realBefore);
    EXPECT_EQ(imag, imagBefore);
    for (size_t i = 0; i < n; ++i)
        EXPECT_NEAR(back[i], 2.0 * double(n) * double(x[i]), 2e-3) << i;
}

TEST(RealFFT, TransformsAllocateNothing) {
    const size_t n = 1024;
    const auto x = testFrame(n);
    auto fft = RealFFT::make(int64_t(n));
    std::vector<float> real(n / 2), imag(n / 2), back(n);
    QuenmoorTest::AllocationTrapScope trap;
    {
        AudioThreadScope audioThread;
        fft->forward(x.data(), real.data(), imag.data());
        fft->inverse(real.data(), imag.data(), back.data());
    }
    EXPECT_EQ(trap.counts().allocations, 0);
    EXPECT_EQ(trap.counts().frees, 0);
}

// A memory bound counts a transform before making it, so memoryBytes must cover what one transform made
// alone holds through the C library (FFTW allocates its buffers, plans and twiddle tables with malloc, out
// of operator new's sight), without being so loose that it refuses programs that fit. Each size is made
// once first: the planner's record of a new size is kept for the process and belongs to no transform.
TEST(RealFFT, MemoryBytesBoundsWhatATransformMadeAloneHolds) {
    for (int64_t size = 4; size <= (int64_t{1} << 17); size *= 2) {
        RealFFT::make(size).reset();
        const int64_t before = QuenmoorTest::AllocationTrap::bytesHeldByTheProcess();
        auto fft = RealFFT::make(size);
        ASSERT_NE(fft, nullptr) << size;
        const int64_t held = QuenmoorTest::AllocationTrap::bytesHeldByTheProcess() - before;
        EXPECT_GE(RealFFT::memoryBytes(size), held) << size;
        EXPECT_LE(RealFFT::memoryBytes(size), held + held / 2 + 16384) << size;
    }
}
