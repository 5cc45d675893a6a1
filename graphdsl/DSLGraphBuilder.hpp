#pragma once

// The graph builder and the interpreter, the graph language's entry point.
//
// The interpreter tokenizes and parses a whole program, then builds one graph per statement through the
// builtin table and returns them in order, each with the slot its statement assigns. It keeps no state,
// runs on the caller's thread (in the application the main thread, where synthesizer graphs are built)
// and returns new generators that the caller owns, or throws the first DSLParseError or DSLBuildError:
// nothing partial is ever returned.

#include "graphdsl/DSLBuiltin.hpp"
#include "graphdsl/DSLSyntaxTree.hpp"
#include "graphdsl/DSLValue.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// One statement's graph: a generator, or for a statement that is a plain number, that number.
struct DSLOutput {
    /// The name an assignment gives; absent for a bare expression.
    std::optional<std::string> slot;
    QuenmoorSynth::ValidGeneratorInput graph;
};

/// Names the resources (sample buffers) a program may refer to.
class DSLResourceResolver {
public:
    virtual ~DSLResourceResolver() = default;
    /// The buffer of that name, or null.
    virtual std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer(std::string_view name) const = 0;
};

/// Knows no resources: the programs it serves can name no buffers.
class DSLEmptyResources final : public DSLResourceResolver {
public:
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer(std::string_view name) const override;
};

/// Buffers by name.
class DSLBufferTable final : public DSLResourceResolver {
public:
    explicit DSLBufferTable(
        std::map<std::string, std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>, std::less<>> buffers);
    std::shared_ptr<QuenmoorSynth::QuenmoorBuffer> buffer(std::string_view name) const override;

    const std::map<std::string, std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>, std::less<>>&
    buffers() const noexcept {
        return buffers_;
    }

private:
    std::map<std::string, std::shared_ptr<QuenmoorSynth::QuenmoorBuffer>, std::less<>> buffers_;
};

struct DSLGraphBuilder {
    DSLGraphBuilder() = delete;

    /// Builds an expression: numbers become constant inputs, calls go through the builtin table, arithmetic
    /// becomes binary-operation generators, names are resources. Throws DSLBuildError, among others
    /// programTooLarge once what `context` counts passes the program limits (dslMaxGeneratorsPerProgram).
    static DSLValue build(const DSLExpr& expression, const DSLResourceResolver& resources,
                          const DSLBuildContext& context = {});
    /// Builds a number, a reference or a call (a binary node goes to build()).
    static DSLValue buildOperand(const DSLExpr& expression, const DSLResourceResolver& resources,
                                 const DSLBuildContext& context);
    /// Builds an expression without resources and returns its signal.
    static QuenmoorSynth::ValidGeneratorInput build(const DSLExpr& expression);
    /// The row a call names: the rate it asks for, else audio when the name offers it, else control.
    static const DSLBuiltin& resolveBuiltin(std::string_view name, std::optional<DSLRate> rate);
    /// The binary-operation generator of two signals. Operands whose channel counts differ, neither being
    /// one, throw channelCountMismatch instead of reaching the library's operators, which do not take them.
    static QuenmoorSynth::ValidGeneratorInput combine(DSLExpr::BinaryOp op,
                                                      const QuenmoorSynth::ValidGeneratorInput& lhs,
                                                      const QuenmoorSynth::ValidGeneratorInput& rhs);
    /// Builds a call's arguments and files them under the row's labels: labelled ones under their label,
    /// positional ones under the next declared label not yet given.
    static DSLArgumentTable bindArguments(const std::vector<DSLExpr::Argument>& arguments,
                                          const DSLBuiltin& row, const DSLResourceResolver& resources,
                                          const DSLBuildContext& context = {});
};

struct DSLInterpreter {
    DSLInterpreter() = delete;

    /// Evaluates a whole program: one output per statement, in text order. Throws the first DSLParseError or
    /// DSLBuildError and nothing else: a program that needs more memory than there is fails with
    /// programTooLarge. A build error is located at the argument, call, name or operation at fault, else at
    /// its statement. `sampleRate` is the rate of the engine the graphs are built for; rows whose
    /// "sampleRate" argument is left out take it (44100 when it is not given). `notices`, when given,
    /// receives what the rows said of values they take otherwise than written, each located, in build
    /// order; it is left unchanged when the evaluation throws.
    static std::vector<DSLOutput> evaluate(std::string_view text, const DSLResourceResolver& resources,
                                           std::optional<double> sampleRate = std::nullopt,
                                           std::vector<DSLNotice>* notices = nullptr);

private:
    static std::vector<DSLOutput> evaluateProgram(std::string_view text, const DSLResourceResolver& resources,
                                                  std::optional<double> sampleRate,
                                                  std::vector<DSLNotice>* notices);
};

} // namespace QuenmoorLiveCompile
