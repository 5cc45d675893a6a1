/*
 * Shapes a signal with a normalised tanh curve or with a power law, each in an audio and a control
 * variant. An audio call pulls the input block, reads the parameter once, runs the kernel's loop
 * into _result and then applies the multiply-add in place. A control call computes a single number
 * through the kernel's value function, scales it and ramps the block to it. The kernels hold no
 * state; the control variants ramp from previousOutputValue.
 */
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"

#include "QuenmoorSynth/generators/math/SampleLoops.hpp"

#include <cmath>
#include <utility>

namespace QuenmoorSynth {

double SoftClipKernel::value(double x, double drive) noexcept {
    const double normaliser = std::tanh(drive);
    // tanh(drive) is zero just for a zero drive, and the division below would then be 0 / 0, NaN
    // for any finite x. A NaN drive fails this comparison and carries through to the result. With
    // drive 2 and x 0.5 the result is tanh(1) / tanh(2), about 0.7616 / 0.9640 = 0.790.
    if (normaliser == 0.0) return x;
    return std::tanh(drive * x) / normaliser;
}

void SoftClipKernel::samples(double* out, ChannelView signal, int64_t count, double drive) noexcept {
    const double normaliser = std::tanh(drive);
    // Tested once ahead of the loops, so neither loop body branches per sample. The identity still
    // goes through mapSignal, because a short signal needs its remaining frames filled with 0.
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
    // The padding 0 is raised to the exponent too, so frames the signal does not deliver become 0
    // for a positive exponent, 1 for exponent 0 and +inf for a negative one.
    MathLoops::mapSignal(out, signal, count, 0.0, [exponent](double x) { return std::pow(x, exponent); });
}

SoftClip::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput drive,
                     ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , driveInput(drive._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

SoftClip::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput mul,
                       ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(drive), std::move(mul),
           std::move(add)) {}

BlockView SoftClip::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    const double drive = driveInput.floatValue(graph);
    SoftClipKernel::samples(_result.channel(0), signal.firstChannel(), count, drive);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

SoftClip::Control::Control(ValidGeneratorInput input, ValidGeneratorInput drive, ValidGeneratorInput mul,
                           ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(drive), std::move(mul),
           std::move(add)) {
    _setupSubBlockBuffer(1);
}

BlockView SoftClip::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const double drive = driveInput.floatValue(graph);
    double target = SoftClipKernel::value(inputSource.floatValue(graph), drive);
    // Scaling before the ramp means that a change in mul or add is smoothed together with the
    // shaped value instead of stepping at the block boundary.
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

Pow::Base::Base(GeneratorConformance conformance, ValidGeneratorInput input, ValidGeneratorInput exp,
                ValidGeneratorInput mul, ValidGeneratorInput add)
    : GeneratorBase(conformance, 1)
    , inputSource(input._resolvedInput())
    , expInput(exp._resolvedInput())
    , _mulAdd(std::move(mul), std::move(add)) {}

Pow::Audio::Audio(ValidGeneratorInput input, ValidGeneratorInput exp, ValidGeneratorInput mul,
                  ValidGeneratorInput add)
    : Base(GeneratorConformance::audioGenerator, std::move(input), std::move(exp), std::move(mul),
           std::move(add)) {}

BlockView Pow::Audio::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    const BlockView signal = inputSource.calculatedSamples(graph, count);
    const double exponent = expInput.floatValue(graph);
    PowKernel::samples(_result.channel(0), signal.firstChannel(), count, exponent);
    _mulAdd.applyIfNeeded(_result, graph, count);
    return _result.view();
}

Pow::Control::Control(ValidGeneratorInput input, ValidGeneratorInput exp, ValidGeneratorInput mul,
                      ValidGeneratorInput add)
    : Base(GeneratorConformance::controlGenerator, std::move(input), std::move(exp), std::move(mul),
           std::move(add)) {
    _setupSubBlockBuffer(1);
}

BlockView Pow::Control::_computeSamples(const SynthGraph& graph, int64_t count) {
    _checkCount(count);
    // Separate statements fix the order of the two reads. As arguments of one call they could be
    // evaluated in either order, since C++ leaves that unspecified.
    const double x = inputSource.floatValue(graph);
    const double exponent = expInput.floatValue(graph);
    double target = PowKernel::value(x, exponent);
    if (!_mulAdd.isIdentity) target = _mulAdd.applyScalar(target, graph);
    fillScalarRampedResult(_result, previousOutputValue, target, count);
    return _result.view();
}

} // namespace QuenmoorSynth
