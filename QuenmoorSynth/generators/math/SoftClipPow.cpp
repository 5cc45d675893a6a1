#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>

namespace QuenmoorSynth {

double SoftClipKernel::value(double x, double drive) noexcept {
    const double normaliser = std::tanh(drive);
    if (normaliser == 0.0) return x;
    return std::tanh(drive * x) / normaliser;
}

void SoftClipKernel::samples(double* out, ChannelView signal, int64_t count, double drive) noexcept {
    const double normaliser = std::tanh(drive);
    if (normaliser == 0.0) {
        MathLoops::mapSignal(out, signal, count, 0.0, [](double x) { return x; });
        return;
    }
    MathLoops::mapSignal(out, signal, count, 0.0,
                         [drive, normaliser](double x) { return std::tanh(x * drive) / normaliser; });
}

double PowKernel::value(double x, double exponent) noexcept {
    return std::pow(x, exponent);
}

void PowKernel::samples(double* out, ChannelView signal, int64_t count, double exponent) noexcept {
    MathLoops::mapSignal(out, signal, count, 0.0, [exponent](double x) { return std::pow(x, exponent); });
}

} // namespace QuenmoorSynth
