/*
 * Makes the errors that refuse a graph program, each through a static function that writes the
 * user-facing sentence and chooses what the accessors will return. The message is worded before
 * the strings are moved into the private constructor; the other order would quote emptied names.
 * Several situations share one kind, and the label and the two numbers change meaning with the
 * kind, so a new error must fill them as the accessors expect. Details that go only into the text
 * play no part when errors are compared.
 */
#include "graphdsl/DSLBuildError.hpp"

#include "graphdsl/DSLQuoting.hpp"

#include <sstream>

namespace QuenmoorLiveCompile {

namespace {
std::string quoted(const std::string& text) {
    return dslQuoted(text);
}

/// " — did you mean 'x'?" after a name that was not found, when a near one was.
std::string didYouMean(const std::optional<std::string>& suggestion) {
    // An em dash (U+2014).
    return suggestion ? " \u2014 did you mean " + quoted(*suggestion) + "?" : std::string();
}
} // namespace

// The message goes to the base class and the rest into the payload. The span stays empty, because
// locate() accepts only the first place it is given and a span set here could not be replaced
// later.
DSLBuildError::DSLBuildError(Kind kind, std::string message, std::string builtin, std::string label,
                             int64_t first, int64_t second)
    : QuenmoorSynth::Error(std::move(message))
    , kind_(kind)
    , builtin_(std::move(builtin))
    , label_(std::move(label))
    , first_(first)
    , second_(second) {}

// Only the name is kept as payload. Two errors for the same name are equal even if just one of
// them carries a suggestion.
DSLBuildError DSLBuildError::unknownBuiltin(std::string name, std::optional<std::string> suggestion) {
    std::string message = "unknown generator " + quoted(name) + didYouMean(suggestion);
    return {Kind::unknownBuiltin, std::move(message), std::move(name), {}};
}

// The rate travels in the label field, where rate() reads it: "control" gives "has no control-rate
// variant" and comes back from rate() as "control".
DSLBuildError DSLBuildError::rateUnavailable(std::string builtin, std::string rate) {
    std::string message = quoted(builtin) + " has no " + rate + "-rate variant";
    return {Kind::rateUnavailable, std::move(message), std::move(builtin), std::move(rate)};
}

DSLBuildError DSLBuildError::unknownArgument(std::string builtin, std::string label,
                                             std::optional<std::string> suggestion) {
    std::string message = quoted(builtin) + " has no parameter " + quoted(label) + didYouMean(suggestion);
    return {Kind::unknownArgument, std::move(message), std::move(builtin), std::move(label)};
}

DSLBuildError DSLBuildError::tooManyArguments(std::string builtin, int64_t max) {
    std::string message = quoted(builtin) + " takes at most " + std::to_string(max) + " argument(s)";
    return {Kind::tooManyArguments, std::move(message), std::move(builtin), {}, max};
}

DSLBuildError DSLBuildError::duplicateArgument(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " argument " + quoted(label) + " was given twice";
    return {Kind::duplicateArgument, std::move(message), std::move(builtin), std::move(label)};
}

DSLBuildError DSLBuildError::missingArgument(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " requires " + quoted(label);
    return {Kind::missingArgument, std::move(message), std::move(builtin), std::move(label)};
}

DSLBuildError DSLBuildError::expectedNumber(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " needs a number literal";
    return {Kind::expectedNumber, std::move(message), std::move(builtin), std::move(label)};
}

DSLBuildError DSLBuildError::expectedSignal(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " needs a signal, not a buffer";
    return {Kind::expectedSignal, std::move(message), std::move(builtin), std::move(label)};
}

// The ellipsis is added before quoting, so that it stands inside the quotes as part of the
// suggested call.
DSLBuildError DSLBuildError::referenceIsGenerator(std::string name) {
    // An em dash (U+2014) and one horizontal ellipsis (U+2026).
    std::string message =
        quoted(name) + " is a generator \u2014 did you mean " + quoted(name + "(\u2026)") + "?";
    return {Kind::referenceIsGenerator, std::move(message), std::move(name), {}};
}

DSLBuildError DSLBuildError::numberOutOfRange(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " number is out of range";
    return {Kind::numberOutOfRange, std::move(message), std::move(builtin), std::move(label)};
}

// Reuses numberOutOfRange with the fixed label "sampleRate". Both rates and the reason go only
// into the text, so two such errors for one builtin compare equal whatever their rates.
DSLBuildError DSLBuildError::sampleRateTooLow(std::string builtin, double rate, bool engineRate,
                                              double needed, std::string reason) {
    // A stream prints a double with up to six significant digits and no trailing zeros: 48000.0
    // gives "48000 Hz", where std::to_string would give "48000.000000".
    const auto hertz = [](double value) {
        std::ostringstream text;
        text << value << " Hz";
        return text.str();
    };
    std::string message = quoted(builtin) + " needs a sample rate above " + hertz(needed) + ", and " +
                          (engineRate ? "the engine runs at " : "its 'sampleRate' is ") + hertz(rate) + ": " +
                          reason;
    return {Kind::numberOutOfRange, std::move(message), std::move(builtin), "sampleRate"};
}

DSLBuildError DSLBuildError::expectedBuffer(std::string builtin, std::string label) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " needs a buffer, not a signal";
    return {Kind::expectedBuffer, std::move(message), std::move(builtin), std::move(label)};
}

// Kind and payload are those of expectedBuffer(), so only the text tells a signal given for a
// buffer from a buffer of the wrong shape.
DSLBuildError DSLBuildError::wrongBufferShape(std::string builtin, std::string label,
                                              std::string requirement) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " needs " + requirement;
    return {Kind::expectedBuffer, std::move(message), std::move(builtin), std::move(label)};
}

DSLBuildError DSLBuildError::unknownReference(std::string name, std::optional<std::string> generator) {
    // One horizontal ellipsis (U+2026) stands for the call's arguments.
    std::string message = "unknown resource " + quoted(name) +
                          didYouMean(generator ? std::optional(*generator + "(\u2026)") : std::nullopt);
    return {Kind::unknownReference, std::move(message), std::move(name), {}};
}

// Neither this error nor cannotPlayResource() has a payload: two of the same kind are equal, and
// only the span set by locate() tells where each arose.
DSLBuildError DSLBuildError::operatorRequiresSignal() {
    return {Kind::operatorRequiresSignal, "operators apply to signals, not resources", {}, {}};
}

DSLBuildError DSLBuildError::cannotPlayResource() {
    return {Kind::cannotPlayResource, "a resource cannot be played on its own", {}, {}};
}

DSLBuildError DSLBuildError::builtinMakesNoSound(std::string builtin, std::string reason) {
    std::string message = quoted(builtin) + " makes no sound of its own: " + reason;
    return {Kind::builtinMakesNoSound, std::move(message), std::move(builtin), {}};
}

// For "mul: 0,2" the label is "mul" and `meant` is "0.2", which puts " (0.2)" after "write a
// decimal point". Without `meant` the sentence runs straight on to the advice about a space.
DSLBuildError DSLBuildError::decimalComma(std::string builtin, std::string label,
                                          std::optional<std::string> meant) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) +
                          " is followed by a comma and another number: a comma separates arguments, so the "
                          "second number would go to another parameter; write a decimal point" +
                          (meant ? " (" + *meant + ")" : std::string()) +
                          ", or a space after the comma for two arguments";
    return {Kind::decimalComma, std::move(message), std::move(builtin), std::move(label)};
}

// No single row is at fault, so builtin and label stay empty. Operand order counts: 2 and 3
// channels is a different error from 3 and 2.
DSLBuildError DSLBuildError::channelCountMismatch(int64_t leftChannels, int64_t rightChannels) {
    std::string message = "cannot combine signals of " + std::to_string(leftChannels) + " and " +
                          std::to_string(rightChannels) + " channels";
    return {Kind::channelCountMismatch, std::move(message), {}, {}, leftChannels, rightChannels};
}

DSLBuildError DSLBuildError::wrongChannelCount(std::string builtin, std::string label, int64_t channels,
                                               int64_t outputChannels) {
    // A generator of one channel would otherwise read "1 or 1". When 3 channels are given to one
    // that makes 2, the text ends "so it takes 1 or 2".
    const std::string fits =
        outputChannels == 1 ? std::string("1") : "1 or " + std::to_string(outputChannels);
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " has " +
                          std::to_string(channels) + " channels; " + quoted(builtin) + " makes " +
                          std::to_string(outputChannels) + ", so it takes " + fits;
    return {Kind::wrongChannelCount, std::move(message), std::move(builtin),
            std::move(label),        channels,           outputChannels};
}

// Four functions share programTooLarge. This one, tooManyChannels() and outOfMemory() leave the
// builtin empty and put a fixed word in the label; tooMuchDelayMemory() names a builtin and its
// parameter.
DSLBuildError DSLBuildError::tooManyGenerators(int64_t max) {
    std::string message = "the program builds more than " + std::to_string(max) + " generators";
    return {Kind::programTooLarge, std::move(message), {}, "generators", max};
}

DSLBuildError DSLBuildError::tooManyChannels(int64_t max) {
    std::string message = "the program's signals need more than " + std::to_string(max) + " channels";
    return {Kind::programTooLarge, std::move(message), {}, "channels", max};
}

// No limit was met, so none is passed and max() returns 0.
DSLBuildError DSLBuildError::outOfMemory() {
    return {Kind::programTooLarge, "the program needs more memory than is available", {}, "memory"};
}

// The bound is shown in MiB but kept in bytes for max(): 536870912 shifted right by 20 bits reads
// as 512. The shift drops any remainder below one MiB.
DSLBuildError DSLBuildError::tooMuchDelayMemory(std::string builtin, std::string label, int64_t maxBytes) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) +
                          " asks for more delay memory than the program's " + std::to_string(maxBytes >> 20) +
                          " MiB";
    return {Kind::programTooLarge, std::move(message), std::move(builtin), std::move(label), maxBytes};
}

// Shares its kind and fields with wrongChannelCount(), but the second number is the count
// accepted, not the count the generator makes, and outputChannels() returns it all the same. The
// text names that count alone, without "1 or".
DSLBuildError DSLBuildError::inputChannelCount(std::string builtin, std::string label, int64_t channels,
                                               int64_t accepted) {
    std::string message = quoted(builtin) + " parameter " + quoted(label) + " has " +
                          std::to_string(channels) + " channels; " + quoted(builtin) + " takes " +
                          std::to_string(accepted);
    // A signal of several channels where one is taken is a slip the language cannot mend for the user.
    if (accepted == 1)
        message += ", and the graph language does not expand channels: pick one with ChannelSelect or mix "
                   "them with SumChannels";
    return {Kind::wrongChannelCount, std::move(message), std::move(builtin),
            std::move(label),        channels,           accepted};
}

} // namespace QuenmoorLiveCompile
