#pragma once

// What an expression of a graph program builds to, and the readers that the builtin rows use to take their
// arguments. Each reader checks the value's kind (and an integer's range) and refuses it with a
// DSLBuildError naming the builtin and the parameter.

#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "graphdsl/DSLBuildError.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace QuenmoorSynth {
class QuenmoorBuffer;
}

namespace QuenmoorLiveCompile {

/// A signal (a generator, or a plain number standing for a constant) or a sample buffer shared by reference.
class DSLValue {
public:
    static DSLValue signal(QuenmoorSynth::ValidGeneratorInput input) { return DSLValue(std::move(input)); }
    static DSLValue buffer(std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer);

    bool isSignal() const noexcept { return value_.index() == 0; }
    bool isBuffer() const noexcept { return value_.index() == 1; }
    /// The signal; only for a signal.
    const QuenmoorSynth::ValidGeneratorInput& signalValue() const;
    /// The buffer; only for a buffer.
    const std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>& bufferValue() const;

private:
    explicit DSLValue(QuenmoorSynth::ValidGeneratorInput input)
        : value_(std::in_place_index<0>, std::move(input)) {}
    explicit DSLValue(std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer)
        : value_(std::in_place_index<1>, std::move(buffer)) {}

    std::variant<QuenmoorSynth::ValidGeneratorInput, std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>> value_;
};

/// The arguments of one call, by parameter label.
using DSLArgumentTable = std::map<std::string, DSLValue, std::less<>>;

/// The argument readers. Each takes the value (absent when the program did not give the parameter), the
/// builtin's name and the parameter's label, and returns the converted value or throws DSLBuildError.
struct DSLArgument {
    DSLArgument() = delete;

    /// Any signal. Absent: missingArgument; a buffer: expectedSignal.
    static QuenmoorSynth::ValidGeneratorInput input(const std::optional<DSLValue>& value,
                                                    const std::string& builtin, const std::string& label);
    /// A plain number (double or integer constant). Absent: missingArgument; a buffer or any generator:
    /// expectedNumber.
    static double doubleValue(const std::optional<DSLValue>& value, const std::string& builtin,
                              const std::string& label);
    /// As doubleValue, then finite and within [-2^63, 2^63) or numberOutOfRange; truncated toward zero.
    static int64_t intValue(const std::optional<DSLValue>& value, const std::string& builtin,
                            const std::string& label);
    /// As doubleValue, rounded to the nearest float (too large becomes infinity, without error).
    static float floatValue(const std::optional<DSLValue>& value, const std::string& builtin,
                            const std::string& label);
    /// A buffer. Absent: missingArgument; a signal: expectedBuffer.
    static std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>
    buffer(const std::optional<DSLValue>& value, const std::string& builtin, const std::string& label);
    /// A buffer or nothing. Absent: no buffer, no error; a signal: expectedBuffer.
    static std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> optionalBuffer(const std::optional<DSLValue>& value,
                                                                         const std::string& builtin,
                                                                         const std::string& label);
};

} // namespace QuenmoorLiveCompile
