#pragma once

// The syntax tree of a graph program: one statement per line, each an optional slot name and an expression.
//
// Trees made by the parser are at most dslMaxExpressionHeight nodes deep, so walking, comparing and
// destroying them recursively stays within a small, fixed amount of stack.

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
    /// Nodes on the longest path from this node to a leaf, this node included.
    int64_t height() const noexcept { return height_; }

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
    std::shared_ptr<const DSLExpr> lhs_;
    std::shared_ptr<const DSLExpr> rhs_;
    int64_t height_ = 1;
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
