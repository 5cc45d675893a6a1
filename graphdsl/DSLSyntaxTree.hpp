#pragma once

// The syntax tree of a graph program: one statement per line, each an optional slot name and an expression.
//
// Nesting ("(" groups, unary "-", call arguments) is bounded by the parser, but a chain of operators such as
// "a + b + c ..." is a left-deep tree as tall as the chain is long. Comparing and destroying a tree therefore
// walk binary nodes with a work list of their own instead of recursing, whatever the chain's length.

#include "graphdsl/DSLLexer.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenmoorLiveCompile {

/// The rate a call asks for; written ".Audio" and ".Control" in programs, "audio" and "control" as raw
/// values.
enum class DSLRate { audio, control };

inline constexpr DSLRate dslAllRates[] = {DSLRate::audio, DSLRate::control};

/// "audio" or "control".
std::string_view dslRateRawValue(DSLRate rate);
/// The rate of a raw value; nothing for any text but "audio" and "control".
std::optional<DSLRate> dslRateFromRawValue(std::string_view rawValue);

class DSLExpr {
public:
    enum class Kind { number, reference, call, binary };
    enum class BinaryOp { add, subtract, multiply, divide };
    struct Argument;

    /// The number 0 with an empty span at 0.
    DSLExpr() = default;
    DSLExpr(const DSLExpr&) = default;
    DSLExpr(DSLExpr&&) noexcept = default;
    DSLExpr& operator=(const DSLExpr&) = default;
    DSLExpr& operator=(DSLExpr&&) noexcept = default;
    /// Releases the operands of a chain one node at a time.
    ~DSLExpr();

    static DSLExpr number(double value, DSLSpan span);
    static DSLExpr reference(std::string name, DSLSpan span);
    static DSLExpr call(std::string name, std::optional<DSLRate> rate, std::vector<Argument> arguments,
                        DSLSpan span);
    static DSLExpr binary(BinaryOp op, DSLExpr lhs, DSLExpr rhs, DSLSpan span);

    Kind kind() const noexcept { return kind_; }
    DSLSpan span() const noexcept { return span_; }
    /// The value of a number.
    double numberValue() const noexcept { return number_; }
    /// The name of a reference or a call.
    const std::string& name() const noexcept { return name_; }
    /// The rate a call names, if any.
    std::optional<DSLRate> rate() const noexcept { return rate_; }
    const std::vector<Argument>& arguments() const noexcept { return arguments_; }
    BinaryOp op() const noexcept { return op_; }
    const DSLExpr& lhs() const noexcept { return *lhs_; }
    const DSLExpr& rhs() const noexcept { return *rhs_; }

    /// By case and payloads; numbers compare by value.
    friend bool operator==(const DSLExpr& a, const DSLExpr& b);

private:
    Kind kind_ = Kind::number;
    DSLSpan span_;
    double number_ = 0;
    std::string name_;
    std::optional<DSLRate> rate_;
    std::vector<Argument> arguments_;
    BinaryOp op_ = BinaryOp::add;
    // Shared between copies of a tree; never changed once built (the destructor detaches an operand only
    // from a node that nothing else holds).
    std::shared_ptr<DSLExpr> lhs_;
    std::shared_ptr<DSLExpr> rhs_;
};

struct DSLExpr::Argument {
    /// Absent for a positional argument.
    std::optional<std::string> label;
    DSLExpr value;
    DSLSpan span;

    friend bool operator==(const Argument&, const Argument&) = default;
};

/// "+", "-", "*" or "/".
std::string_view dslBinaryOpRawValue(DSLExpr::BinaryOp op);
std::optional<DSLExpr::BinaryOp> dslBinaryOpFromRawValue(std::string_view rawValue);

struct DSLProgram {
    struct Statement {
        enum class Kind { assignment, expression };
        Kind kind = Kind::expression;
        /// The slot an assignment names; empty for an expression.
        std::string name;
        DSLExpr value;
        /// From the name to the end of the value for an assignment; the value's span for an expression.
        DSLSpan span;

        static Statement assignment(std::string name, DSLExpr value, DSLSpan span);
        static Statement expression(DSLExpr value);

        friend bool operator==(const Statement&, const Statement&) = default;
    };

    std::vector<Statement> statements;

    friend bool operator==(const DSLProgram&, const DSLProgram&) = default;
};

} // namespace QuenmoorLiveCompile
