#pragma once

// The builtin table's row and the way a row reads its arguments.
//
// A row is a generator name at one rate, its parameters in declared order (positional arguments fill them
// in this order; "mul" and "add", where present, come last) and a make function that reads every
// parameter once, in that order, through DSLRowArguments and constructs one new generator. Defaults live in
// the parameter list, so the table and its make functions cannot disagree about them.
//
// Adding rows: a subsystem keeps its rows in a file of its own under graphdsl/rows/ and registers a
// function returning them with a static DSLRowSource (see DSLBuiltinRegistry.hpp). Within a row:
//
//     DSLBuiltin{"Clip", DSLRate::audio,
//                {DSLParameter::signal("signal"), DSLParameter::signal("lo"), DSLParameter::signal("hi"),
//                 DSLParameter::mul(), DSLParameter::add()},
//                [](DSLRowArguments& a) -> ValidGeneratorInput {
//                    auto signal = a.input("signal"); auto lo = a.input("lo"); auto hi = a.input("hi");
//                    auto mul = a.input("mul"); auto add = a.input("add");
//                    return make<Clip::Audio>(signal, lo, hi, mul, add);
//                }}
//
// A signal of more than one channel is refused by input() unless its parameter is declared with
// DSLParameter::channels (or is "mul" or "add"): generators read the first channel of their inputs. A value
// the generator cannot take (a size it cannot allocate, a channel below zero) is refused in the make function
// with DSLRowArguments::outOfRange(label), wrongBuffer(label, requirement) or wrongChannelCount(label, ...)
// before the generator is built.
//
// A row whose generator allocates memory sized by its arguments (a line, a ring, a tank, a partition
// store) is declared with DSLRowMemory::reserved. Its make function, after its range checks, counts what the
// generator will allocate with reserveMemory / reserveDelayMemory and then calls reservedAll() before it
// builds anything. The interpreter first runs such rows of the whole program up to reservedAll() without
// building (the sizing pass), so that a program over its memory bound is refused before anything large
// exists; then it builds, counting again.

#include "graphdsl/DSLSyntaxTree.hpp"
#include "graphdsl/DSLValue.hpp"

#include "QuenmoorSynth/platform/Defaults.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace QuenmoorLiveCompile {

/// Most generators one program may build. A chain of operators builds one per operator, so this is also
/// the longest chain of generators a program may hold; building, rendering and releasing such a chain walk
/// it without recursion.
inline constexpr int64_t dslMaxGeneratorsPerProgram = 16384;
/// Most signal channels one program may build: the output channels of every generator and one for every
/// distinct number. Each is a block of 512 samples (4 KiB), so a program's blocks stay below 128 MiB (twice
/// that for control-rate generators, which assemble control blocks in a second block).
inline constexpr int64_t dslMaxChannelsPerProgram = 32768;
/// Most bytes of delay memory one program may ask for: the delay lines, comb and all-pass rings, the
/// distance panner's ring, the grain and pitch-shift capture rings, the waveguides' lines (each counted as
/// its samples, doubles, rounded up to a power of two), and the reverbs' lines and tanks, the convolution's
/// partition stores and the limiter's and normalizer's windows (counted as the bytes they allocate). One
/// ring is bounded by its row (60 s at 192 kHz is 128 MiB); without this bound a few such rows would take
/// gigabytes and seconds to build on the main thread.
inline constexpr int64_t dslMaxDelayMemoryBytesPerProgram = int64_t{512} << 20;

/// A value a row takes otherwise than written (a constant it holds to its range), said once in the
/// evaluation that built it. The builder places it at the argument `label` of the call, else at the call.
struct DSLNotice {
    std::string builtin;
    std::string label;
    std::string message;
    std::optional<DSLSpan> span;

    friend bool operator==(const DSLNotice&, const DSLNotice&) = default;
};

/// What a graph is built for, and what the evaluation has built so far. A row's "sampleRate" parameter
/// without an argument takes the rate of the engine that will run the graph. The counts grow as the
/// builder makes generators and numbers; past the limits above it refuses the program (programTooLarge).
struct DSLBuildContext {
    double sampleRate = QuenmoorSynth::quenmoorDefaultSampleRate;
    mutable int64_t generatorsBuilt = 0;
    mutable int64_t channelsBuilt = 0;
    /// The delay memory the rows built so far asked for (dslMaxDelayMemoryBytesPerProgram).
    mutable int64_t delayMemoryBytes = 0;
    /// Set for the sizing pass: rows declared DSLRowMemory::reserved stop at reservedAll() and build nothing.
    bool sizingOnly = false;
    /// The distinct numbers built, by bit pattern: each holds a block of its own.
    mutable std::unordered_set<uint64_t> numbersBuilt{};
    /// What the rows built so far said of the values they were given, in build order.
    mutable std::vector<DSLNotice> notices{};
};

struct DSLParameter {
    /// How the make function reads the argument.
    enum class Kind {
        /// Any signal, a generator or a constant.
        signal,
        /// A constant number, taken as a double.
        number,
        /// A constant number truncated toward zero to a 64-bit integer.
        integer,
        /// A sample buffer.
        buffer,
        /// A sample buffer or nothing.
        optionalBuffer,
    };
    /// Where the value of a parameter without an argument comes from.
    enum class DefaultSource {
        /// None: the parameter is required (or, for an optional buffer, absent means no buffer).
        none,
        /// The constant in `defaultValue` (an integer for integer parameters).
        constant,
        /// The sample rate of the engine the graph is built for (DSLBuildContext::sampleRate).
        engineSampleRate,
        /// None is passed: the generator chooses the value itself, as the row's documentation says.
        generator,
    };

    std::string label;
    /// Whether the make function supplies a value when the label is absent.
    bool hasDefault = false;
    Kind kind = Kind::signal;
    DefaultSource defaultSource = DefaultSource::none;
    double defaultValue = 0;
    /// For a signal: whether the generator takes a signal of several channels. Most read only the first
    /// channel of what they are given, and the language expands no channels, so every other signal parameter
    /// refuses a signal of more than one (wrongChannelCount).
    bool takesChannels = false;

    static DSLParameter signal(std::string label);
    static DSLParameter signal(std::string label, double defaultValue);
    static DSLParameter number(std::string label);
    static DSLParameter number(std::string label, double defaultValue);
    /// A number parameter whose default is the engine's sample rate.
    static DSLParameter engineSampleRate(std::string label);
    static DSLParameter integer(std::string label);
    static DSLParameter integer(std::string label, int64_t defaultValue);
    /// An integer parameter that the generator chooses when it is absent.
    static DSLParameter optionalInteger(std::string label);
    static DSLParameter buffer(std::string label);
    static DSLParameter optionalBuffer(std::string label);
    /// A required signal of any channel count (takesChannels).
    static DSLParameter channels(std::string label);
    /// The signal "mul" = 1 and the signal "add" = 0. Both take one channel or as many as the row's generator
    /// makes, which the generator checks itself (MulAddError).
    static DSLParameter mul();
    static DSLParameter add();

    friend bool operator==(const DSLParameter&, const DSLParameter&) = default;
};

class DSLRowArguments;

/// Whether a row's generator allocates memory sized by its arguments, which the row reserves.
enum class DSLRowMemory { none, reserved };

/// Thrown by DSLRowArguments::reservedAll() in the sizing pass, where a row stops once it has reserved; the
/// interpreter catches it. Not an error.
struct DSLRowSized {};

struct DSLBuiltin {
    /// Reads the row's parameters and returns one new generator; captures nothing.
    using MakeFunction = QuenmoorSynth::ValidGeneratorInput (*)(DSLRowArguments& arguments);

    /// As written in programs, without a rate suffix.
    std::string name;
    DSLRate rate = DSLRate::audio;
    std::vector<DSLParameter> parameters;
    MakeFunction makeFunction = nullptr;
    DSLRowMemory memory = DSLRowMemory::none;

    /// Builds the row's generator from a call's arguments. Throws DSLBuildError for the first parameter (in
    /// declared order) that is missing, of the wrong kind or out of range; nothing is built then.
    QuenmoorSynth::ValidGeneratorInput make(const DSLArgumentTable& table,
                                            const DSLBuildContext& context = {}) const;
};

/// One call's arguments as a make function sees them. Each read names the next parameter of the row, in
/// declared order; reading out of order, twice, with another kind, or leaving a parameter unread is a
/// programming error of the row and stops the program.
class DSLRowArguments {
public:
    DSLRowArguments(const DSLBuiltin& row, const DSLArgumentTable& table, const DSLBuildContext& context);

    QuenmoorSynth::ValidGeneratorInput input(std::string_view label);
    double number(std::string_view label);
    int64_t integer(std::string_view label);
    /// Nothing when the label is absent (an optionalInteger parameter).
    std::optional<int64_t> optionalInteger(std::string_view label);
    /// A number parameter taken as a 32-bit float.
    float floatNumber(std::string_view label);
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer(std::string_view label);
    /// Null when the label is absent.
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> optionalBuffer(std::string_view label);

    /// numberOutOfRange for a parameter of this row, for values the generator cannot take.
    [[nodiscard]] DSLBuildError outOfRange(std::string_view label) const;
    /// expectedBuffer for a parameter of this row, for a buffer of a shape the generator cannot take;
    /// `requirement` says what it needs ("a one-channel table whose length is a power of two").
    [[nodiscard]] DSLBuildError wrongBuffer(std::string_view label, std::string_view requirement) const;
    /// wrongChannelCount for a signal parameter of this row whose `channels` the generator cannot take;
    /// `accepted` is the count it takes.
    [[nodiscard]] DSLBuildError wrongChannelCount(std::string_view label, int64_t channels,
                                                  int64_t accepted) const;

    /// Counts `bytes` that the row's generator will allocate, sized by the parameter `label`, against the
    /// program's delay memory (dslMaxDelayMemoryBytesPerProgram) before anything is allocated; throws
    /// programTooLarge naming this row and `label` once the program would pass the bound. Call it after the
    /// row's own range checks, so that `bytes` is already bounded. Only rows declared DSLRowMemory::reserved.
    void reserveMemory(std::string_view label, int64_t bytes) const;
    /// reserveMemory for a ring of `samples` doubles rounded up to a power of two.
    void reserveDelayMemory(std::string_view label, int64_t samples) const;
    /// Ends the row's reservations; the row builds its generator after it. In the sizing pass it throws
    /// DSLRowSized, so that nothing is built.
    void reservedAll() const;

    /// Whether the call gave an argument for `label` (else its value is the parameter's default).
    bool given(std::string_view label) const;
    /// Says in the evaluation's notices that the constant given for `label` lies outside `low` ... `high`
    /// and plays as the nearer end; `why` names what sets the range where it is not fixed ("its
    /// 'maxDelayTime'"). A signal that is not a constant, and a value not given, are not examined.
    void noteClamped(std::string_view label, const QuenmoorSynth::ValidGeneratorInput& value, double low,
                     double high, std::string_view why = {}) const;

    const std::string& builtinName() const noexcept { return row_.name; }
    const DSLBuildContext& context() const noexcept { return context_; }
    /// True once every parameter has been read.
    bool allRead() const noexcept { return next_ == row_.parameters.size(); }

private:
    /// The argument for the next parameter, or its default, checking that the row reads it in order.
    std::optional<DSLValue> take(std::string_view label, DSLParameter::Kind kind);

    const DSLBuiltin& row_;
    const DSLArgumentTable& table_;
    const DSLBuildContext& context_;
    size_t next_ = 0;
};

} // namespace QuenmoorLiveCompile
