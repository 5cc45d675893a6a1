#pragma once

// Halfband converters for oversampling nonlinear kernels by two or four.
//
// All share one 23-tap linear-phase halfband low-pass h[0 ... 22]: h[2k] = h[22 - 2k] = coefficient k
// (k = 0 ... 5, outermost first), h[11] = 0.5, the other odd taps 0. Its gain is 1 at DC and 0.5 at half
// the high rate's Nyquist frequency. Each 2x conversion delays by the filter's 11 high-rate samples; up then
// down together delay by 21 high-rate samples (10.5 base-rate samples at 2x, 15.75 at 4x).
//
// Cost per base-rate sample: a 2x down-conversion 6 pair additions and 7 multiplications, an up-conversion
// 6 and 6. The delay lines are fixed arrays addressed circularly: the converters are plain values that never
// allocate, meant to live inside the generator that owns them and run on its thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace QuenmoorSynth {

/// The six distinct coefficients of the shared halfband filter, outermost tap first, scaled to sum to 0.25.
/// Computed once, on first use, and read-only afterwards.
const std::array<double, 6>& halfbandCoefficients();

/// Two high-rate samples in, one base-rate sample out.
class HalfbandDownsampler2x {
public:
    HalfbandDownsampler2x();

    /// `x0` is the earlier sample, `x1` the later; the result is the filtered high-rate signal 11 samples
    /// before `x1`.
    double process(double x0, double x1) noexcept {
        delayLine[static_cast<size_t>(writeIdx)] = x0;
        const int64_t newest = writeIdx + 1 == length ? 0 : writeIdx + 1;
        delayLine[static_cast<size_t>(newest)] = x1;
        writeIdx = newest + 1 == length ? 0 : newest + 1;
        double sum = 0.0;
        for (int64_t k = 0; k < 6; ++k)
            sum += (back(newest, 2 * k) + back(newest, 22 - 2 * k)) * coefs[static_cast<size_t>(k)];
        return sum + 0.5 * back(newest, 11);
    }

    /// Back to silence, as if new.
    void reset() noexcept;

    static constexpr int64_t length = 23;
    std::array<double, length> delayLine{};
    int64_t writeIdx = 0;
    std::array<double, 6> coefs;

private:
    double back(int64_t newest, int64_t samplesBack) const noexcept {
        const int64_t index = newest - samplesBack;
        return delayLine[static_cast<size_t>(index < 0 ? index + length : index)];
    }
};

/// One base-rate sample in, two high-rate samples out: the two polyphase branches of the halfband filter
/// with gain 2, so that both have unit gain at DC.
class HalfbandUpsampler2x {
public:
    HalfbandUpsampler2x();

    /// The interpolated sample half a base-rate sample before the input of 5 calls ago, then that input.
    std::array<double, 2> process(double x) noexcept {
        const int64_t newest = writeIdx;
        delayLine[static_cast<size_t>(newest)] = x;
        double sum = 0.0;
        for (int64_t k = 0; k < 6; ++k)
            sum += (back(newest, k) + back(newest, 11 - k)) * coefs[static_cast<size_t>(k)];
        const double second = back(newest, 5);
        writeIdx = newest + 1 == length ? 0 : newest + 1;
        return {2.0 * sum, second};
    }

    /// Back to silence, as if new.
    void reset() noexcept;

    static constexpr int64_t length = 12;
    std::array<double, length> delayLine{};
    int64_t writeIdx = 0;
    std::array<double, 6> coefs;

private:
    double back(int64_t newest, int64_t samplesBack) const noexcept {
        const int64_t index = newest - samplesBack;
        return delayLine[static_cast<size_t>(index < 0 ? index + length : index)];
    }
};

/// Four high-rate samples in (time order), one base-rate sample out: two 2x stages.
class HalfbandDownsampler4x {
public:
    double process(double a, double b, double c, double d) noexcept {
        const double y1 = stage1.process(a, b);
        const double y2 = stage1.process(c, d);
        return stage2.process(y1, y2);
    }

    void reset() noexcept {
        stage1.reset();
        stage2.reset();
    }

    HalfbandDownsampler2x stage1;
    HalfbandDownsampler2x stage2;
};

/// One base-rate sample in, four high-rate samples out in time order: two 2x stages.
class HalfbandUpsampler4x {
public:
    std::array<double, 4> process(double x) noexcept {
        const auto [p, q] = stage1.process(x);
        const auto [y0, y1] = stage2.process(p);
        const auto [y2, y3] = stage2.process(q);
        return {y0, y1, y2, y3};
    }

    void reset() noexcept {
        stage1.reset();
        stage2.reset();
    }

    HalfbandUpsampler2x stage1;
    HalfbandUpsampler2x stage2;
};

} // namespace QuenmoorSynth
