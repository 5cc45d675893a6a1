#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "graphdsl/DSLParser.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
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
            if (finished->isBuffer()) throw DSLBuildError::operatorRequiresSignal();
            top.lhs = finished->signalValue();
            finished.reset();
            const DSLExpr& rhs = top.node->rhs();
            if (rhs.kind() == DSLExpr::Kind::binary) {
                pending.push_back({&rhs, std::nullopt});
                continue;
            }
            finished = buildOperand(rhs, resources, context);
        }
        if (finished->isBuffer()) throw DSLBuildError::operatorRequiresSignal();
        ValidGeneratorInput combined = combine(top.node->op(), *top.lhs, finished->signalValue());
        countBuilt(combined, context);
        pending.pop_back();
        finished = DSLValue::signal(std::move(combined));
        if (pending.empty()) return std::move(*finished);
    }
}

DSLValue DSLGraphBuilder::buildOperand(const DSLExpr& expression, const DSLResourceResolver& resources,
                                       const DSLBuildContext& context) {
    switch (expression.kind()) {
    case DSLExpr::Kind::number:
        countNumber(expression.numberValue(), context);
        return DSLValue::signal(ValidGeneratorInput(expression.numberValue()));
    case DSLExpr::Kind::reference: {
        if (auto buffer = resources.buffer(expression.name())) return DSLValue::buffer(std::move(buffer));
        if (!DSLBuiltinRegistry::rates(expression.name()).empty())
            throw DSLBuildError::referenceIsGenerator(expression.name());
        throw DSLBuildError::unknownReference(expression.name());
    }
    case DSLExpr::Kind::call: {
        const DSLBuiltin& row = resolveBuiltin(expression.name(), expression.rate());
        const DSLArgumentTable table = bindArguments(expression.arguments(), row, resources, context);
        const auto make = [&] {
            try {
                return row.make(table, context);
            } catch (const QuenmoorSynth::MulAddError& error) {
                // Only the row's own generator is made here: the stage that failed is this call's.
                throw DSLBuildError::wrongChannelCount(row.name, error.label(), error.channels(),
                                                       error.outputChannels());
            }
        };
        ValidGeneratorInput made = make();
        countBuilt(made, context);
        return DSLValue::signal(std::move(made));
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
    if (offered.empty()) throw DSLBuildError::unknownBuiltin(std::string(name));
    const DSLRate chosen = rate ? *rate : (offered.count(DSLRate::audio) ? DSLRate::audio : DSLRate::control);
    return DSLBuiltinRegistry::lookup(name, chosen);
}

DSLArgumentTable DSLGraphBuilder::bindArguments(const std::vector<DSLExpr::Argument>& arguments,
                                                const DSLBuiltin& row, const DSLResourceResolver& resources,
                                                const DSLBuildContext& context) {
    DSLArgumentTable table;
    size_t k = 0;
    for (const DSLExpr::Argument& argument : arguments) {
        DSLValue value = build(argument.value, resources, context);
        std::string key;
        if (argument.label) {
            bool declared = false;
            for (const DSLParameter& parameter : row.parameters)
                declared = declared || parameter.label == *argument.label;
            if (!declared) throw DSLBuildError::unknownArgument(row.name, *argument.label);
            key = *argument.label;
        } else {
            while (k < row.parameters.size() && table.count(row.parameters[k].label))
                ++k;
            if (k == row.parameters.size())
                throw DSLBuildError::tooManyArguments(row.name, static_cast<int64_t>(row.parameters.size()));
            key = row.parameters[k].label;
            ++k;
        }
        if (table.count(key)) throw DSLBuildError::duplicateArgument(row.name, key);
        table.emplace(std::move(key), std::move(value));
    }
    return table;
}

std::vector<DSLOutput> DSLInterpreter::evaluate(std::string_view text, const DSLResourceResolver& resources,
                                                std::optional<double> sampleRate) {
    if (sampleRate)
        QM_PRECONDITION(std::isfinite(*sampleRate) && *sampleRate > 0, "an engine's sample rate is positive");
    // The program limits keep what a program builds small; memory that runs out all the same is reported as
    // the program being too large, so that nothing but the documented errors leaves the interpreter.
    try {
        return evaluateProgram(text, resources, sampleRate);
    } catch (const std::bad_alloc&) {
        throw DSLBuildError::outOfMemory();
    }
}

std::vector<DSLOutput> DSLInterpreter::evaluateProgram(std::string_view text,
                                                       const DSLResourceResolver& resources,
                                                       std::optional<double> sampleRate) {
    // First the whole text is checked, so that a parse error anywhere is reported before any generator
    // exists; then it is read again one statement at a time, each built as soon as it is parsed, so that
    // neither the tokens nor the trees of the whole program are ever held at once.
    DSLParser::check(text);
    DSLTokenStream stream(text);
    DSLParser parser(stream);
    DSLBuildContext context;
    if (sampleRate) context.sampleRate = *sampleRate;
    std::vector<DSLOutput> outputs;
    while (const std::optional<DSLProgram::Statement> statement = parser.parseNextStatement()) {
        const DSLValue value = DSLGraphBuilder::build(statement->value, resources, context);
        if (value.isBuffer()) throw DSLBuildError::cannotPlayResource();
        std::optional<std::string> slot;
        if (statement->kind == DSLProgram::Statement::Kind::assignment) slot = statement->name;
        outputs.push_back(DSLOutput{std::move(slot), value.signalValue()});
    }
    return outputs;
}

} // namespace QuenmoorLiveCompile
