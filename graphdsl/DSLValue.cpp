/*
 * Builds buffer values and turns the optional arguments of a builtin call into what generators
 * take: signals, numbers, integers, floats or buffers. Each reader first settles whether the
 * argument is present and of the right kind, throwing a DSLBuildError if not, and only then calls
 * the accessors, whose preconditions treat a wrong kind as a caller's mistake. The integer and
 * float readers go through the double reader, so they share its refusals and add only their own
 * range handling.
 */
#include "graphdsl/DSLValue.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cmath>
#include <limits>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::QuenmoorBuffer;
using QuenmoorSynth::ValidGeneratorInput;

DSLValue DSLValue::buffer(std::shared_ptr<QuenmoorBuffer> buffer) {
    // Refusing null here lets code that reads the buffer back use it without a null test of its
    // own.
    QM_PRECONDITION(buffer != nullptr, "a buffer value needs a buffer");
    return DSLValue(std::move(buffer));
}

const ValidGeneratorInput& DSLValue::signalValue() const {
    QM_PRECONDITION(isSignal(), "the value is a buffer, not a signal");
    return std::get<0>(value_);
}

const std::shared_ptr<QuenmoorBuffer>& DSLValue::bufferValue() const {
    QM_PRECONDITION(isBuffer(), "the value is a signal, not a buffer");
    return std::get<1>(value_);
}

ValidGeneratorInput DSLArgument::input(const std::optional<DSLValue>& value, const std::string& builtin,
                                       const std::string& label) {
    if (!value) throw DSLBuildError::missingArgument(builtin, label);
    if (value->isBuffer()) throw DSLBuildError::expectedSignal(builtin, label);
    return value->signalValue();
}

double DSLArgument::doubleValue(const std::optional<DSLValue>& value, const std::string& builtin,
                                const std::string& label) {
    if (!value) throw DSLBuildError::missingArgument(builtin, label);
    if (value->isBuffer()) throw DSLBuildError::expectedNumber(builtin, label);
    // Binds to the signal held inside the argument, so the reference is good only while that
    // argument lives.
    const ValidGeneratorInput& signal = value->signalValue();
    if (signal.kind() != ValidGeneratorInput::Kind::number &&
        signal.kind() != ValidGeneratorInput::Kind::integer)
        throw DSLBuildError::expectedNumber(builtin, label);
    return signal.numberValue();
}

int64_t DSLArgument::intValue(const std::optional<DSLValue>& value, const std::string& builtin,
                              const std::string& label) {
    const double number = doubleValue(value, builtin, label);
    // 2^63 is exactly representable; every double below it (and at or above -2^63) converts without overflow.
    constexpr double twoToThe63 = 9223372036854775808.0;
    // NaN compares false with both bounds, so only the finite test catches it. The bounds are
    // uneven: -2^63 passes, 2^63 is refused.
    if (!std::isfinite(number) || number < -twoToThe63 || number >= twoToThe63)
        throw DSLBuildError::numberOutOfRange(builtin, label);
    // 2.9 gives 2 and -0.5 gives 0, so a caller that tests the result for below zero accepts -0.5.
    return static_cast<int64_t>(number);
}

float DSLArgument::floatValue(const std::optional<DSLValue>& value, const std::string& builtin,
                              const std::string& label) {
    const double number = doubleValue(value, builtin, label);
    // Round to nearest by hand at the top of the range, where a plain conversion is not defined: from
    // halfway between the largest float and the next power of two on, the nearest float is infinity.
    constexpr double overflowThreshold = 0x1.ffffffp127;
    constexpr double largest = std::numeric_limits<float>::max();
    // NaN fails this comparison and the next, and so reaches the final cast and stays NaN.
    if (std::fabs(number) >= overflowThreshold)
        return number < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    // Only the narrow band between the largest float and the threshold gets here: 0x1.fffffe8p127
    // becomes 0x1.fffffep127, with its sign kept.
    if (std::fabs(number) > largest)
        return number < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return static_cast<float>(number);
}

std::shared_ptr<QuenmoorBuffer> DSLArgument::buffer(const std::optional<DSLValue>& value,
                                                    const std::string& builtin, const std::string& label) {
    if (!value) throw DSLBuildError::missingArgument(builtin, label);
    if (!value->isBuffer()) throw DSLBuildError::expectedBuffer(builtin, label);
    return value->bufferValue();
}

std::shared_ptr<QuenmoorBuffer> DSLArgument::optionalBuffer(const std::optional<DSLValue>& value,
                                                            const std::string& builtin,
                                                            const std::string& label) {
    // Null means the argument was absent; a signal given by mistake still throws below.
    if (!value) return nullptr;
    return buffer(value, builtin, label);
}

} // namespace QuenmoorLiveCompile
