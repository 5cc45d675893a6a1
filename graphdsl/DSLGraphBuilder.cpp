#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "graphdsl/DSLParser.hpp"
#include "graphdsl/DSLSuggestion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <vector>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::QuenmoorBuffer;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

int64_t channelCountOf(const ValidGeneratorInput& input) {
    return input.isGenerator() ? input.generator()->outputChannelCount() : 1;
}

void checkChannelBudget(const DSLBuildContext& context) {
    if (context.channelsBuilt > dslMaxChannelsPerProgram)
        throw DSLBuildError::tooManyChannels(dslMaxChannelsPerProgram);
}

/// Counts a generator the program built against its limits. A generator is counted once it exists, so a
/// program overshoots a limit by at most one generator, whose own size its row bounds.
void countBuilt(const ValidGeneratorInput& input, const DSLBuildContext& context) {
    if (!input.isGenerator()) return;
    ++context.generatorsBuilt;
    context.channelsBuilt += std::max<int64_t>(1, input.generator()->outputChannelCount());
    if (context.generatorsBuilt > dslMaxGeneratorsPerProgram)
        throw DSLBuildError::tooManyGenerators(dslMaxGeneratorsPerProgram);
    checkChannelBudget(context);
}

/// Counts a number: each distinct value read as a signal holds a block of its own.
void countNumber(double value, const DSLBuildContext& context) {
    if (!context.numbersBuilt.insert(std::bit_cast<uint64_t>(value)).second) return;
    ++context.channelsBuilt;
    checkChannelBudget(context);
}

/// A call's arguments filed under the row's labels, with the text each argument came from.
struct FiledArguments {
    DSLArgumentTable table;
    std::map<std::string, DSLSpan, std::less<>> spans;
};

/// `error` placed at `span`, unless it already has a place.
DSLBuildError locatedAt(DSLBuildError error, DSLSpan span) {
    error.locate(span);
    return error;
}

/// Places an error of `row`'s make function at the argument it names, else at the call: a missing argument
/// or a default the row refuses has no text but the call's.
void locateRowError(DSLBuildError& error, const DSLBuiltin& row, const FiledArguments& filed,
                    const DSLExpr& call) {
    if (error.builtin() == row.name)
        if (const auto found = filed.spans.find(error.label()); found != filed.spans.end())
            error.locate(found->second);
    error.locate(call.span());
}

/// A number literal's value as its digits, padded with leading zeros to the characters it covers ("05"), a
/// minus sign first where the literal has one, or nothing for one that is not a plain run of digits.
std::optional<std::string> digitsAsWritten(const DSLExpr& number) {
    const bool negative = std::signbit(number.numberValue());
    const double value = std::fabs(number.numberValue());
    if (!(value < 1e15) || value != std::floor(value)) return std::nullopt;
    std::string digits = std::to_string(static_cast<int64_t>(value));
    const int64_t written = number.span().end - number.span().start - (negative ? 1 : 0);
    if (static_cast<int64_t>(digits.size()) > written) return std::nullopt;
    return std::string(negative ? "-" : "") + std::string(static_cast<size_t>(written) - digits.size(), '0') +
           digits;
}

/// Refuses "label: 0,2", a labelled number and a positional one joined by a comma without a space: the
/// decimal comma of many locales, which would quietly give the fraction to the next free parameter.
void refuseDecimalComma(const DSLExpr::Argument& previous, const DSLExpr::Argument& argument,
                        const DSLBuiltin& row) {
    if (!previous.label || argument.label) return;
    const DSLExpr& whole = previous.value;
    const DSLExpr& fraction = argument.value;
    if (whole.kind() != DSLExpr::Kind::number || fraction.kind() != DSLExpr::Kind::number) return;
    if (fraction.span().start != whole.span().end + 1) return;
    std::optional<std::string> meant;
    if (const auto integer = digitsAsWritten(whole))
        if (const auto decimals = digitsAsWritten(fraction); decimals && decimals->front() != '-')
            meant = *integer + "." + *decimals;
    throw locatedAt(DSLBuildError::decimalComma(row.name, *previous.label, std::move(meant)),
                    {whole.span().start, fraction.span().end});
}

/// The parameter of `row` that a misspelt `label` most likely meant.
std::optional<std::string> nearestLabel(const DSLBuiltin& row, std::string_view label) {
    std::vector<std::string_view> labels;
    for (const DSLParameter& parameter : row.parameters)
        labels.push_back(parameter.label);
    return dslNearestName(label, labels);
}

/// Files a call's arguments under the row's labels, each value made by `valueOf` from its expression:
/// labelled ones under their label, positional ones under the next declared label not yet given. An
/// argument the row cannot take is refused at that argument.
template <class ValueOf>
FiledArguments fileArguments(const std::vector<DSLExpr::Argument>& arguments, const DSLBuiltin& row,
                             ValueOf&& valueOf) {
    FiledArguments filed;
    DSLArgumentTable& table = filed.table;
    size_t k = 0;
    const DSLExpr::Argument* previous = nullptr;
    for (const DSLExpr::Argument& argument : arguments) {
        DSLValue value = valueOf(argument.value);
        if (previous) refuseDecimalComma(*previous, argument, row);
        previous = &argument;
        std::string key;
        if (argument.label) {
            bool declared = false;
            for (const DSLParameter& parameter : row.parameters)
                declared = declared || parameter.label == *argument.label;
            if (!declared)
                throw locatedAt(DSLBuildError::unknownArgument(row.name, *argument.label,
                                                               nearestLabel(row, *argument.label)),
                                argument.span);
            key = *argument.label;
        } else {
            while (k < row.parameters.size() && table.count(row.parameters[k].label))
                ++k;
            if (k == row.parameters.size())
                throw locatedAt(
                    DSLBuildError::tooManyArguments(row.name, static_cast<int64_t>(row.parameters.size())),
                    argument.span);
            key = row.parameters[k].label;
            ++k;
        }
        if (table.count(key)) throw locatedAt(DSLBuildError::duplicateArgument(row.name, key), argument.span);
        filed.spans.emplace(key, argument.span);
        table.emplace(std::move(key), std::move(value));
    }
    return filed;
}

/// What the sizing pass passes for an argument that is neither a number nor a buffer: a signal that is not
/// a constant, as a generator would be. It is never rendered.
class DSLSizingSignal final : public QuenmoorSynth::GeneratorBase {
public:
    DSLSizingSignal()
        : GeneratorBase(QuenmoorSynth::GeneratorConformance::audioGenerator, 1) {}

protected:
    QuenmoorSynth::BlockView _computeSamples(const QuenmoorSynth::SynthGraph&, int64_t count) override {
        _result.fill(0.0, count);
        return _result.view(count);
    }
};

/// The sizing pass over one statement: every call of a row declared DSLRowMemory::reserved, in the order the
/// build makes them (arguments first), reserves its memory in `context` without building anything. Numbers
/// and buffers are passed as they are, any other argument as `signal`. A call that cannot be sized this way
/// (an unknown row, an argument the row refuses, a number that is an expression) is left to the build, which
/// reports its error or counts its memory in its place; only the program's memory bound is reported here.
void sizeStatement(const DSLExpr& statement, const DSLResourceResolver& resources,
                   const DSLBuildContext& context, const ValidGeneratorInput& signal) {
    const auto valueOf = [&](const DSLExpr& expression) {
        if (expression.kind() == DSLExpr::Kind::number)
            return DSLValue::signal(ValidGeneratorInput(expression.numberValue()));
        if (expression.kind() == DSLExpr::Kind::reference)
            if (auto buffer = resources.buffer(expression.name())) return DSLValue::buffer(std::move(buffer));
        return DSLValue::signal(signal);
    };
    const auto sizeCall = [&](const DSLExpr& call) {
        const DSLBuiltin* row = nullptr;
        FiledArguments filed;
        try {
            row = &DSLGraphBuilder::resolveBuiltin(call.name(), call.rate());
            if (row->memory != DSLRowMemory::reserved) return;
            filed = fileArguments(call.arguments(), *row, valueOf);
        } catch (const DSLBuildError&) {
            return;
        }
        try {
            row->make(filed.table, context);
        } catch (const DSLRowSized&) {
            return;
        } catch (DSLBuildError& error) {
            if (error.kind() != DSLBuildError::Kind::programTooLarge) return;
            locateRowError(error, *row, filed, call);
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            return;
        }
        QM_PRECONDITION(false,
                        "a row declared DSLRowMemory::reserved must call reservedAll() before it builds");
    };
    // Post-order without recursion: a node is sized once its operands are.
    struct Visit {
        const DSLExpr* node;
        bool operandsDone;
    };
    std::vector<Visit> stack{{&statement, false}};
    while (!stack.empty()) {
        const Visit visit = stack.back();
        stack.pop_back();
        const DSLExpr& node = *visit.node;
        if (visit.operandsDone) {
            sizeCall(node);
            continue;
        }
        if (node.kind() == DSLExpr::Kind::binary) {
            stack.push_back({&node.rhs(), false});
            stack.push_back({&node.lhs(), false});
        } else if (node.kind() == DSLExpr::Kind::call) {
            stack.push_back({&node, true});
            const auto& arguments = node.arguments();
            for (auto argument = arguments.rbegin(); argument != arguments.rend(); ++argument)
                stack.push_back({&argument->value, false});
        }
    }
}

/// Runs `work` for `statement`, placing a build error that no smaller piece of text explains, and memory
/// that ran out, at the statement.
template <class Work>
auto inStatement(const DSLProgram::Statement& statement, Work&& work) {
    try {
        return work();
    } catch (DSLBuildError& error) {
        error.locate(statement.span);
        throw;
    } catch (const std::bad_alloc&) {
        throw locatedAt(DSLBuildError::outOfMemory(), statement.span);
    }
}

} // namespace

std::shared_ptr<QuenmoorBuffer> DSLEmptyResources::buffer(std::string_view) const {
    return nullptr;
}

DSLBufferTable::DSLBufferTable(std::map<std::string, std::shared_ptr<QuenmoorBuffer>, std::less<>> buffers)
    : buffers_(std::move(buffers)) {}

std::shared_ptr<QuenmoorBuffer> DSLBufferTable::buffer(std::string_view name) const {
    const auto found = buffers_.find(name);
    return found == buffers_.end() ? nullptr : found->second;
}

DSLValue DSLGraphBuilder::build(const DSLExpr& expression, const DSLResourceResolver& resources,
                                const DSLBuildContext& context) {
    if (expression.kind() != DSLExpr::Kind::binary) return buildOperand(expression, resources, context);

    // Binary nodes are walked with a stack of their own, left operand first, so that a chain of operators
    // as long as the program's generator limit builds without recursion. A node on the stack holds its
    // left operand's signal once that is built; `finished` is the value of the node completed last.
    struct Pending {
        const DSLExpr* node;
        std::optional<ValidGeneratorInput> lhs;
    };
    std::vector<Pending> pending{{&expression, std::nullopt}};
    std::optional<DSLValue> finished;
    for (;;) {
        Pending& top = pending.back();
        if (!top.lhs) {
            if (!finished) {
                const DSLExpr& lhs = top.node->lhs();
                if (lhs.kind() == DSLExpr::Kind::binary) {
                    pending.push_back({&lhs, std::nullopt});
                    continue;
                }
                finished = buildOperand(lhs, resources, context);
            }
            if (finished->isBuffer())
                throw locatedAt(DSLBuildError::operatorRequiresSignal(), top.node->lhs().span());
            top.lhs = finished->signalValue();
            finished.reset();
            const DSLExpr& rhs = top.node->rhs();
            if (rhs.kind() == DSLExpr::Kind::binary) {
                pending.push_back({&rhs, std::nullopt});
                continue;
            }
            finished = buildOperand(rhs, resources, context);
        }
        if (finished->isBuffer())
            throw locatedAt(DSLBuildError::operatorRequiresSignal(), top.node->rhs().span());
        ValidGeneratorInput combined = [&] {
            try {
                ValidGeneratorInput made = combine(top.node->op(), *top.lhs, finished->signalValue());
                countBuilt(made, context);
                return made;
            } catch (DSLBuildError& error) {
                error.locate(top.node->span());
                throw;
            }
        }();
        pending.pop_back();
        finished = DSLValue::signal(std::move(combined));
        if (pending.empty()) return std::move(*finished);
    }
}

DSLValue DSLGraphBuilder::buildOperand(const DSLExpr& expression, const DSLResourceResolver& resources,
                                       const DSLBuildContext& context) {
    switch (expression.kind()) {
    case DSLExpr::Kind::number:
        try {
            countNumber(expression.numberValue(), context);
        } catch (DSLBuildError& error) {
            error.locate(expression.span());
            throw;
        }
        return DSLValue::signal(ValidGeneratorInput(expression.numberValue()));
    case DSLExpr::Kind::reference: {
        if (auto buffer = resources.buffer(expression.name())) return DSLValue::buffer(std::move(buffer));
        if (!DSLBuiltinRegistry::rates(expression.name()).empty())
            throw locatedAt(DSLBuildError::referenceIsGenerator(expression.name()), expression.span());
        throw locatedAt(DSLBuildError::unknownReference(expression.name(),
                                                        DSLBuiltinRegistry::nearestName(expression.name())),
                        expression.span());
    }
    case DSLExpr::Kind::call: {
        const DSLBuiltin* resolved = nullptr;
        try {
            resolved = &resolveBuiltin(expression.name(), expression.rate());
        } catch (DSLBuildError& error) {
            error.locate(expression.span());
            throw;
        }
        const DSLBuiltin& row = *resolved;
        const FiledArguments filed = fileArguments(expression.arguments(), row, [&](const DSLExpr& value) {
            return build(value, resources, context);
        });
        const auto make = [&] {
            try {
                return row.make(filed.table, context);
            } catch (const QuenmoorSynth::MulAddError& error) {
                // Only the row's own generator is made here: the stage that failed is this call's.
                throw DSLBuildError::wrongChannelCount(row.name, error.label(), error.channels(),
                                                       error.outputChannels());
            }
        };
        try {
            const size_t noticesBefore = context.notices.size();
            ValidGeneratorInput made = make();
            for (size_t i = noticesBefore; i < context.notices.size(); ++i) {
                DSLNotice& notice = context.notices[i];
                const auto found = filed.spans.find(notice.label);
                notice.span = found != filed.spans.end() ? found->second : expression.span();
            }
            countBuilt(made, context);
            return DSLValue::signal(std::move(made));
        } catch (DSLBuildError& error) {
            locateRowError(error, row, filed, expression);
            throw;
        }
    }
    case DSLExpr::Kind::binary:
        break;
    }
    return build(expression, resources, context);
}

ValidGeneratorInput DSLGraphBuilder::build(const DSLExpr& expression) {
    const DSLValue value = build(expression, DSLEmptyResources());
    // Without resources no expression builds to a buffer.
    return value.signalValue();
}

ValidGeneratorInput DSLGraphBuilder::combine(DSLExpr::BinaryOp op, const ValidGeneratorInput& lhs,
                                             const ValidGeneratorInput& rhs) {
    const int64_t left = channelCountOf(lhs);
    const int64_t right = channelCountOf(rhs);
    if (left != right && left != 1 && right != 1) throw DSLBuildError::channelCountMismatch(left, right);
    switch (op) {
    case DSLExpr::BinaryOp::add:
        return lhs + rhs;
    case DSLExpr::BinaryOp::subtract:
        return lhs - rhs;
    case DSLExpr::BinaryOp::multiply:
        return lhs * rhs;
    case DSLExpr::BinaryOp::divide:
        return lhs / rhs;
    }
    return lhs + rhs;
}

const DSLBuiltin& DSLGraphBuilder::resolveBuiltin(std::string_view name, std::optional<DSLRate> rate) {
    const std::set<DSLRate> offered = DSLBuiltinRegistry::rates(name);
    if (offered.empty())
        throw DSLBuildError::unknownBuiltin(std::string(name), DSLBuiltinRegistry::nearestName(name));
    const DSLRate chosen = rate ? *rate : (offered.count(DSLRate::audio) ? DSLRate::audio : DSLRate::control);
    return DSLBuiltinRegistry::lookup(name, chosen);
}

DSLArgumentTable DSLGraphBuilder::bindArguments(const std::vector<DSLExpr::Argument>& arguments,
                                                const DSLBuiltin& row, const DSLResourceResolver& resources,
                                                const DSLBuildContext& context) {
    return fileArguments(arguments, row,
                         [&](const DSLExpr& value) { return build(value, resources, context); })
        .table;
}

std::vector<DSLOutput> DSLInterpreter::evaluate(std::string_view text, const DSLResourceResolver& resources,
                                                std::optional<double> sampleRate,
                                                std::vector<DSLNotice>* notices) {
    if (sampleRate)
        QM_PRECONDITION(std::isfinite(*sampleRate) && *sampleRate > 0, "an engine's sample rate is positive");
    // The program limits keep what a program builds small; memory that runs out all the same is reported as
    // the program being too large, so that nothing but the documented errors leaves the interpreter.
    try {
        return evaluateProgram(text, resources, sampleRate, notices);
    } catch (const std::bad_alloc&) {
        throw DSLBuildError::outOfMemory();
    }
}

std::vector<DSLOutput> DSLInterpreter::evaluateProgram(std::string_view text,
                                                       const DSLResourceResolver& resources,
                                                       std::optional<double> sampleRate,
                                                       std::vector<DSLNotice>* notices) {
    // First the whole text is checked, so that a parse error anywhere is reported before any generator
    // exists; then it is read again one statement at a time, each built as soon as it is parsed, so that
    // neither the tokens nor the trees of the whole program are ever held at once.
    DSLParser::check(text);
    // In between, the sizing pass reads it once more and counts the memory its rows will allocate, so that a
    // program over its bound is refused before its first large allocation, not after the rows before the
    // one that passes the bound have allocated theirs.
    {
        DSLTokenStream sizingStream(text);
        DSLParser sizingParser(sizingStream);
        DSLBuildContext sizing;
        if (sampleRate) sizing.sampleRate = *sampleRate;
        sizing.sizingOnly = true;
        const ValidGeneratorInput signal(QuenmoorSynth::make<DSLSizingSignal>());
        while (const std::optional<DSLProgram::Statement> statement = sizingParser.parseNextStatement())
            inStatement(*statement, [&] { sizeStatement(statement->value, resources, sizing, signal); });
    }
    DSLTokenStream stream(text);
    DSLParser parser(stream);
    DSLBuildContext context;
    if (sampleRate) context.sampleRate = *sampleRate;
    std::vector<DSLOutput> outputs;
    while (const std::optional<DSLProgram::Statement> statement = parser.parseNextStatement()) {
        const DSLValue value = inStatement(
            *statement, [&] { return DSLGraphBuilder::build(statement->value, resources, context); });
        if (value.isBuffer()) throw locatedAt(DSLBuildError::cannotPlayResource(), statement->span);
        std::optional<std::string> slot;
        if (statement->kind == DSLProgram::Statement::Kind::assignment) slot = statement->name;
        outputs.push_back(DSLOutput{std::move(slot), value.signalValue()});
    }
    if (notices) *notices = std::move(context.notices);
    return outputs;
}

} // namespace QuenmoorLiveCompile
