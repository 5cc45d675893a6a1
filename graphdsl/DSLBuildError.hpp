#pragma once

// The error of building a graph from a parsed program. The builtin named in the payloads is the row's name as
// written in programs, without a rate suffix. The interpreter locates every error it throws at the piece of
// text that caused it (the argument, call, name or operation at fault, else the statement), so that the live
// session can show its line and column; the description itself carries no location.

#include "QuenmoorSynth/platform/Error.hpp"
#include "graphdsl/DSLLexer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace QuenmoorLiveCompile {

class DSLBuildError : public QuenmoorSynth::Error {
public:
    enum class Kind {
        unknownBuiltin,
        rateUnavailable,
        unknownArgument,
        tooManyArguments,
        duplicateArgument,
        missingArgument,
        expectedNumber,
        expectedSignal,
        referenceIsGenerator,
        numberOutOfRange,
        expectedBuffer,
        unknownReference,
        operatorRequiresSignal,
        cannotPlayResource,
        /// Two operands of an arithmetic operator with different channel counts, neither of them one.
        channelCountMismatch,
        /// A "mul" or "add" signal whose channel count is neither one nor that of the generator it scales.
        wrongChannelCount,
        /// The program builds more than a program may hold: `label` names the limit ("generators" or
        /// "channels", with the limit in max()), or "memory" when memory ran out before a limit was met. A
        /// row whose delay memory passes the program's bound names itself and its label, with the bound in
        /// bytes.
        programTooLarge,
        /// A row that names a generator with no sound of its own (the bare four-channel panner base).
        builtinMakesNoSound,
        /// A labelled number followed, across a comma with no space around it, by a positional number
        /// ("mul: 0,2"): a decimal comma, which would pass the second number to another parameter.
        decimalComma,
    };

    /// `suggestion`: a known generator the name may have meant, offered as "did you mean".
    static DSLBuildError unknownBuiltin(std::string name,
                                        std::optional<std::string> suggestion = std::nullopt);
    /// `rate` is the rate's raw value, "audio" or "control".
    static DSLBuildError rateUnavailable(std::string builtin, std::string rate);
    /// `suggestion`: a parameter of the builtin the label may have meant.
    static DSLBuildError unknownArgument(std::string builtin, std::string label,
                                         std::optional<std::string> suggestion = std::nullopt);
    /// `max` is the builtin's parameter count.
    static DSLBuildError tooManyArguments(std::string builtin, int64_t max);
    static DSLBuildError duplicateArgument(std::string builtin, std::string label);
    static DSLBuildError missingArgument(std::string builtin, std::string label);
    static DSLBuildError expectedNumber(std::string builtin, std::string label);
    static DSLBuildError expectedSignal(std::string builtin, std::string label);
    static DSLBuildError referenceIsGenerator(std::string name);
    static DSLBuildError numberOutOfRange(std::string builtin, std::string label);
    /// numberOutOfRange for "sampleRate": the rate the graph is built for (the engine's, unless the program
    /// gave one) is too low for `builtin`; `reason` says what needs the higher rate and what to do instead.
    static DSLBuildError sampleRateTooLow(std::string builtin, double rate, bool engineRate, double needed,
                                          std::string reason);
    static DSLBuildError expectedBuffer(std::string builtin, std::string label);
    /// expectedBuffer for a buffer that was given but has a shape the generator cannot take: the message says
    /// what it needs ("... needs a one-channel table whose length is a power of two").
    static DSLBuildError wrongBufferShape(std::string builtin, std::string label, std::string requirement);
    /// `generator`: a known generator the name may have meant to call.
    static DSLBuildError unknownReference(std::string name,
                                          std::optional<std::string> generator = std::nullopt);
    static DSLBuildError operatorRequiresSignal();
    static DSLBuildError cannotPlayResource();
    static DSLBuildError channelCountMismatch(int64_t leftChannels, int64_t rightChannels);
    /// `channels`: what the argument has; `outputChannels`: what the builtin's generator makes.
    static DSLBuildError wrongChannelCount(std::string builtin, std::string label, int64_t channels,
                                           int64_t outputChannels);
    static DSLBuildError tooManyGenerators(int64_t max);
    static DSLBuildError tooManyChannels(int64_t max);
    static DSLBuildError outOfMemory();
    /// programTooLarge for the row `builtin` whose ring, sized by `label`, takes the program's delay memory
    /// past `maxBytes`.
    static DSLBuildError tooMuchDelayMemory(std::string builtin, std::string label, int64_t maxBytes);
    /// An input signal whose channel count the builtin cannot take (kind wrongChannelCount); `accepted` is
    /// the one count it takes, reported in place of the generator's. Where that is one, the message adds that
    /// the language expands no channels and how to make one of several.
    static DSLBuildError inputChannelCount(std::string builtin, std::string label, int64_t channels,
                                           int64_t accepted);
    /// decimalComma after the argument `label` of `builtin`; `meant` is the number with a decimal point
    /// ("0.2") where the two literals spell one.
    static DSLBuildError decimalComma(std::string builtin, std::string label,
                                      std::optional<std::string> meant);
    /// `reason` says what to use instead.
    static DSLBuildError builtinMakesNoSound(std::string builtin, std::string reason);

    Kind kind() const noexcept { return kind_; }
    /// The builtin of a row error, or the name of unknownBuiltin, referenceIsGenerator and unknownReference.
    const std::string& builtin() const noexcept { return builtin_; }
    const std::string& name() const noexcept { return builtin_; }
    const std::string& label() const noexcept { return label_; }
    /// rateUnavailable: "audio" or "control".
    const std::string& rate() const noexcept { return label_; }
    /// tooManyArguments: the parameter count; programTooLarge: the limit that was passed.
    int64_t max() const noexcept { return first_; }
    /// channelCountMismatch: the channel counts of the left and right operand.
    int64_t leftChannels() const noexcept { return first_; }
    int64_t rightChannels() const noexcept { return second_; }
    /// wrongChannelCount: the argument's channel count and the generator's (or, for an input, the count the
    /// builtin takes).
    int64_t channels() const noexcept { return first_; }
    int64_t outputChannels() const noexcept { return second_; }
    /// The user-facing text; the same as what().
    const std::string& description() const noexcept { return message(); }
    /// The text at fault, in the characters the lexer counts; absent until the builder locates the error.
    const std::optional<DSLSpan>& span() const noexcept { return span_; }
    /// Places the error at `span` unless it already has a place: the innermost piece of text that knew the
    /// fault keeps it.
    void locate(DSLSpan span) {
        if (!span_) span_ = span;
    }

    /// Equal kinds and payloads; the location is not compared.
    friend bool operator==(const DSLBuildError& a, const DSLBuildError& b) {
        return a.kind_ == b.kind_ && a.builtin_ == b.builtin_ && a.label_ == b.label_ &&
               a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    DSLBuildError(Kind kind, std::string message, std::string builtin, std::string label, int64_t first = 0,
                  int64_t second = 0);

    Kind kind_;
    std::string builtin_;
    std::string label_;
    int64_t first_;
    int64_t second_;
    std::optional<DSLSpan> span_;
};

} // namespace QuenmoorLiveCompile
