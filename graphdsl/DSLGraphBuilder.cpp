#include "graphdsl/DSLGraphBuilder.hpp"

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "graphdsl/DSLBuiltinRegistry.hpp"
#include "graphdsl/DSLParser.hpp"

#include <cmath>

namespace QuenmoorLiveCompile {

using QuenmoorSynth::QuenmoorBuffer;
using QuenmoorSynth::ValidGeneratorInput;

namespace {

int64_t channelCountOf(const ValidGeneratorInput& input) {
    return input.isGenerator() ? input.generator()->outputChannelCount() : 1;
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
    switch (expression.kind()) {
    case DSLExpr::Kind::number:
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
        try {
            return DSLValue::signal(row.make(table, context));
        } catch (const QuenmoorSynth::MulAddError& error) {
            // Only the row's own generator is made here: the stage that failed is this call's.
            throw DSLBuildError::wrongChannelCount(row.name, error.label(), error.channels(),
                                                   error.outputChannels());
        }
    }
    case DSLExpr::Kind::binary: {
        const DSLValue lhs = build(expression.lhs(), resources, context);
        if (lhs.isBuffer()) throw DSLBuildError::operatorRequiresSignal();
        const DSLValue rhs = build(expression.rhs(), resources, context);
        if (rhs.isBuffer()) throw DSLBuildError::operatorRequiresSignal();
        return DSLValue::signal(combine(expression.op(), lhs.signalValue(), rhs.signalValue()));
    }
    }
    throw DSLBuildError::unknownReference(expression.name());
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
    DSLParser parser(DSLLexer::tokenize(text));
    const DSLProgram program = parser.parseProgram();
    DSLBuildContext context;
    if (sampleRate) {
        QM_PRECONDITION(std::isfinite(*sampleRate) && *sampleRate > 0, "an engine's sample rate is positive");
        context.sampleRate = *sampleRate;
    }
    std::vector<DSLOutput> outputs;
    for (const DSLProgram::Statement& statement : program.statements) {
        const DSLValue value = DSLGraphBuilder::build(statement.value, resources, context);
        if (value.isBuffer()) throw DSLBuildError::cannotPlayResource();
        std::optional<std::string> slot;
        if (statement.kind == DSLProgram::Statement::Kind::assignment) slot = statement.name;
        outputs.push_back(DSLOutput{std::move(slot), value.signalValue()});
    }
    return outputs;
}

} // namespace QuenmoorLiveCompile
