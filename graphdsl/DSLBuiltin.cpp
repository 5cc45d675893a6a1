/*
 * Turns the arguments of one call into the inputs of a new generator. DSLBuiltin::make() wraps the
 * row, the call's argument table and the build context in a DSLRowArguments, from which the row's
 * function reads its parameters one after another. Each read goes through take(), which holds the
 * row to its declared order and fills in defaults, and the result is then converted to the type
 * asked for. The context is const but its counters and notices are mutable, so what the rows
 * reserve and report adds up there.
 */
#include "graphdsl/DSLBuiltin.hpp"

#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "graphdsl/DSLQuoting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <sstream>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::ValidGeneratorInput;

DSLParameter DSLParameter::signal(std::string label) {
    return {std::move(label), false, Kind::signal, DefaultSource::none, 0};
}

DSLParameter DSLParameter::signal(std::string label, double defaultValue) {
    return {std::move(label), true, Kind::signal, DefaultSource::constant, defaultValue};
}

DSLParameter DSLParameter::number(std::string label) {
    return {std::move(label), false, Kind::number, DefaultSource::none, 0};
}

DSLParameter DSLParameter::number(std::string label, double defaultValue) {
    return {std::move(label), true, Kind::number, DefaultSource::constant, defaultValue};
}

// defaultValue stays 0 and is not used: take() reads the rate from the build context, so one table
// serves engines of different rates.
DSLParameter DSLParameter::engineSampleRate(std::string label) {
    return {std::move(label), true, Kind::number, DefaultSource::engineSampleRate, 0};
}

DSLParameter DSLParameter::channels(std::string label) {
    DSLParameter parameter = signal(std::move(label));
    parameter.takesChannels = true;
    return parameter;
}

DSLParameter DSLParameter::mul() {
    DSLParameter parameter = signal("mul", 1);
    parameter.takesChannels = true;
    return parameter;
}

DSLParameter DSLParameter::add() {
    DSLParameter parameter = signal("add", 0);
    parameter.takesChannels = true;
    return parameter;
}

DSLParameter DSLParameter::integer(std::string label) {
    return {std::move(label), false, Kind::integer, DefaultSource::none, 0};
}

// The default is held as a double and cast back by take(), so it is exact only up to 2^53 in
// magnitude.
DSLParameter DSLParameter::integer(std::string label, int64_t defaultValue) {
    return {std::move(label), true, Kind::integer, DefaultSource::constant,
            static_cast<double>(defaultValue)};
}

// Marked as having a default although there is no value: take() returns nothing, and the row must
// read it with optionalInteger() to see that absence.
DSLParameter DSLParameter::optionalInteger(std::string label) {
    return {std::move(label), true, Kind::integer, DefaultSource::generator, 0};
}

DSLParameter DSLParameter::buffer(std::string label) {
    return {std::move(label), false, Kind::buffer, DefaultSource::none, 0};
}

DSLParameter DSLParameter::optionalBuffer(std::string label) {
    // Absent means no buffer, which the row supplies itself: the parameter has a default.
    return {std::move(label), true, Kind::optionalBuffer, DefaultSource::none, 0};
}

// An exception from the row, be it a DSLBuildError or DSLRowSized, passes over the last check, so
// only a row that returns must have read everything.
ValidGeneratorInput DSLBuiltin::make(const DSLArgumentTable& table, const DSLBuildContext& context) const {
    QM_PRECONDITION(makeFunction != nullptr, "a builtin row needs a make function");
    DSLRowArguments arguments(*this, table, context);
    ValidGeneratorInput result = makeFunction(arguments);
    QM_PRECONDITION(arguments.allRead(), "a builtin row must read every one of its parameters");
    return result;
}

DSLRowArguments::DSLRowArguments(const DSLBuiltin& row, const DSLArgumentTable& table,
                                 const DSLBuildContext& context)
    : row_(row)
    , table_(table)
    , context_(context) {}

// The kind compared is the one the row declared, not that of the value found; the value is left to
// the conversion in the calling method.
std::optional<DSLValue> DSLRowArguments::take(std::string_view label, DSLParameter::Kind kind) {
    QM_PRECONDITION(next_ < row_.parameters.size(), "a builtin row read more parameters than it declares");
    const DSLParameter& parameter = row_.parameters[next_];
    QM_PRECONDITION(parameter.label == label, "a builtin row must read its parameters in declared order");
    QM_PRECONDITION(parameter.kind == kind, "a builtin row read a parameter as another kind than declared");
    // Advanced before the lookup, so that the parameter just taken is at next_ - 1 afterwards,
    // where input() looks for it.
    ++next_;
    if (const auto found = table_.find(label); found != table_.end()) return found->second;
    switch (parameter.defaultSource) {
    case DSLParameter::DefaultSource::none:
        return std::nullopt;
    case DSLParameter::DefaultSource::constant:
        if (parameter.kind == DSLParameter::Kind::integer)
            return DSLValue::signal(ValidGeneratorInput(static_cast<int64_t>(parameter.defaultValue)));
        return DSLValue::signal(ValidGeneratorInput(parameter.defaultValue));
    case DSLParameter::DefaultSource::engineSampleRate:
        return DSLValue::signal(ValidGeneratorInput(context_.sampleRate));
    case DSLParameter::DefaultSource::generator:
        return std::nullopt;
    }
    return std::nullopt;
}

ValidGeneratorInput DSLRowArguments::input(std::string_view label) {
    std::optional<DSLValue> value = take(label, DSLParameter::Kind::signal);
    const DSLParameter& parameter = row_.parameters[next_ - 1];
    ValidGeneratorInput signal = DSLArgument::input(std::move(value), row_.name, std::string(label));
    // A constant counts as one channel. A two-channel generator such as Pan2 gives 2 here and is
    // refused unless the parameter was declared with channels(), mul() or add().
    const int64_t channels = signal.isGenerator() ? signal.generator()->outputChannelCount() : 1;
    // Cutting the signal to its first channel would play something the text does not say.
    if (channels > 1 && !parameter.takesChannels) throw wrongChannelCount(label, channels, 1);
    return signal;
}

double DSLRowArguments::number(std::string_view label) {
    return DSLArgument::doubleValue(take(label, DSLParameter::Kind::number), row_.name, std::string(label));
}

int64_t DSLRowArguments::integer(std::string_view label) {
    return DSLArgument::intValue(take(label, DSLParameter::Kind::integer), row_.name, std::string(label));
}

std::optional<int64_t> DSLRowArguments::optionalInteger(std::string_view label) {
    const std::optional<DSLValue> value = take(label, DSLParameter::Kind::integer);
    if (!value) return std::nullopt;
    return DSLArgument::intValue(value, row_.name, std::string(label));
}

float DSLRowArguments::floatNumber(std::string_view label) {
    return DSLArgument::floatValue(take(label, DSLParameter::Kind::number), row_.name, std::string(label));
}

std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> DSLRowArguments::buffer(std::string_view label) {
    return DSLArgument::buffer(take(label, DSLParameter::Kind::buffer), row_.name, std::string(label));
}

std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> DSLRowArguments::optionalBuffer(std::string_view label) {
    return DSLArgument::optionalBuffer(take(label, DSLParameter::Kind::optionalBuffer), row_.name,
                                       std::string(label));
}

void DSLRowArguments::reserveMemory(std::string_view label, int64_t bytes) const {
    QM_PRECONDITION(row_.memory == DSLRowMemory::reserved,
                    "a builtin row that reserves memory must be declared DSLRowMemory::reserved");
    QM_PRECONDITION(bytes >= 0, "a builtin row reserved a negative amount of memory");
    const auto budget = static_cast<uint64_t>(dslMaxDelayMemoryBytesPerProgram);
    const auto used = static_cast<uint64_t>(context_.delayMemoryBytes);
    // Subtracting from the budget avoids the overflow that adding `bytes` to `used` could meet,
    // and `used` cannot pass the budget while the count grows only through this check. With 384 of
    // 512 MiB used, a request for exactly 128 MiB passes and one byte more throws, leaving the
    // count as it was.
    if (static_cast<uint64_t>(bytes) > budget - used)
        throw DSLBuildError::tooMuchDelayMemory(row_.name, std::string(label),
                                                dslMaxDelayMemoryBytesPerProgram);
    context_.delayMemoryBytes += bytes;
}

// 48000 samples round up to 65536 slots of 8 bytes, so 524288 bytes are counted. Zero or a
// negative count is taken as one slot.
void DSLRowArguments::reserveDelayMemory(std::string_view label, int64_t samples) const {
    // Rows bound `samples` far below 2^60 first, so the rounded count of bytes cannot wrap.
    const uint64_t slots = std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(samples, 1)));
    // The cap of 2^59 slots gives at most 2^62 bytes, which fits int64_t and is far over the
    // budget, so a huge size is refused and does not wrap to a small one.
    reserveMemory(label, static_cast<int64_t>(std::min<uint64_t>(slots, uint64_t{1} << 59) * sizeof(double)));
}

// In the sizing pass the exception leaves the make function here, so checks that a row places
// after this call run only in the building pass.
void DSLRowArguments::reservedAll() const {
    QM_PRECONDITION(row_.memory == DSLRowMemory::reserved,
                    "only a row declared DSLRowMemory::reserved ends its reservations");
    if (context_.sizingOnly) throw DSLRowSized{};
}

bool DSLRowArguments::given(std::string_view label) const {
    return table_.find(label) != table_.end();
}

// Only reports: the value is not changed, so the message holds only if the row or its generator
// does the clamping. A constant 5 with the range 0 ... 2 is described as above its largest value 2
// and playing as 2.
void DSLRowArguments::noteClamped(std::string_view label, const ValidGeneratorInput& value, double low,
                                  double high, std::string_view why) const {
    if (!given(label)) return;
    const std::optional<double> constant = QuenmoorSynth::extractScalar(value);
    // Both ends belong to the range. Infinities and NaN get no notice.
    if (!constant || !std::isfinite(*constant) || (*constant >= low && *constant <= high)) return;
    const bool above = *constant > high;
    const auto number = [](double x) {
        std::ostringstream text;
        text << x;
        return text.str();
    };
    std::string message = dslQuoted(row_.name) + " parameter " + dslQuoted(std::string(label)) + " is " +
                          number(*constant) + ", " +
                          (above ? "above its largest value " : "below its smallest value ") +
                          number(above ? high : low);
    if (!why.empty()) message += " (" + std::string(why) + ")";
    message += ": it plays as " + number(above ? high : low);
    // The span stays empty because the row knows only the label, not its place in the text; the
    // builder fills it in.
    context_.notices.push_back({row_.name, std::string(label), std::move(message), std::nullopt});
}

// This and the next two return the error and do not throw it, so the row must write the throw
// itself.
DSLBuildError DSLRowArguments::outOfRange(std::string_view label) const {
    return DSLBuildError::numberOutOfRange(row_.name, std::string(label));
}

DSLBuildError DSLRowArguments::wrongBuffer(std::string_view label, std::string_view requirement) const {
    return DSLBuildError::wrongBufferShape(row_.name, std::string(label), std::string(requirement));
}

DSLBuildError DSLRowArguments::wrongChannelCount(std::string_view label, int64_t channels,
                                                 int64_t accepted) const {
    return DSLBuildError::inputChannelCount(row_.name, std::string(label), channels, accepted);
}

} // namespace QuenmoorLiveCompile
