/*
 * Builds expression nodes and statements through factories and converts rates and operators to and
 * from their text. Binary nodes hold their operands through shared pointers, so copying a tree
 * shares its operands instead of duplicating them. That sharing is why the destructor looks at use
 * counts before it takes a chain apart, and both it and the comparison use an explicit list to
 * keep long operator chains off the call stack.
 */
#include "graphdsl/DSLSyntaxTree.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace QuenmoorLiveCompile {

std::string_view dslRateRawValue(DSLRate rate) {
    return rate == DSLRate::audio ? "audio" : "control";
}

std::optional<DSLRate> dslRateFromRawValue(std::string_view rawValue) {
    if (rawValue == "audio") return DSLRate::audio;
    if (rawValue == "control") return DSLRate::control;
    return std::nullopt;
}

std::string_view dslBinaryOpRawValue(DSLExpr::BinaryOp op) {
    switch (op) {
    case DSLExpr::BinaryOp::add:
        return "+";
    case DSLExpr::BinaryOp::subtract:
        return "-";
    case DSLExpr::BinaryOp::multiply:
        return "*";
    case DSLExpr::BinaryOp::divide:
        return "/";
    }
    // Reached only by a value outside the enumerators.
    return {};
}

std::optional<DSLExpr::BinaryOp> dslBinaryOpFromRawValue(std::string_view rawValue) {
    if (rawValue == "+") return DSLExpr::BinaryOp::add;
    if (rawValue == "-") return DSLExpr::BinaryOp::subtract;
    if (rawValue == "*") return DSLExpr::BinaryOp::multiply;
    if (rawValue == "/") return DSLExpr::BinaryOp::divide;
    return std::nullopt;
}

DSLExpr DSLExpr::number(double value, DSLSpan span) {
    DSLExpr expr;
    expr.kind_ = Kind::number;
    expr.number_ = value;
    expr.span_ = span;
    return expr;
}

DSLExpr DSLExpr::reference(std::string name, DSLSpan span) {
    DSLExpr expr;
    expr.kind_ = Kind::reference;
    expr.name_ = std::move(name);
    expr.span_ = span;
    return expr;
}

DSLExpr DSLExpr::call(std::string name, std::optional<DSLRate> rate, std::vector<Argument> arguments,
                      DSLSpan span) {
    DSLExpr expr;
    expr.kind_ = Kind::call;
    expr.name_ = std::move(name);
    expr.rate_ = rate;
    expr.arguments_ = std::move(arguments);
    expr.span_ = span;
    return expr;
}

DSLExpr DSLExpr::binary(BinaryOp op, DSLExpr lhs, DSLExpr rhs, DSLSpan span) {
    DSLExpr expr;
    expr.kind_ = Kind::binary;
    expr.op_ = op;
    // Wrapped once here; later copies of this node point to the same operand.
    expr.lhs_ = std::make_shared<DSLExpr>(std::move(lhs));
    expr.rhs_ = std::make_shared<DSLExpr>(std::move(rhs));
    expr.span_ = span;
    return expr;
}

DSLExpr::~DSLExpr() {
    if (!lhs_ && !rhs_) return;
    // Operands held by this node alone are detached onto a work list and released one by one: each is
    // emptied of its own operands before it goes, so no destructor runs more than one node deep.
    std::vector<std::shared_ptr<DSLExpr>> pending;
    const auto detach = [&pending](std::shared_ptr<DSLExpr>& operand) {
        // A shared operand is left to its other holders. One without operands of its own is left
        // in place too, since releasing it cannot start a chain.
        if (operand && operand.use_count() == 1 && (operand->lhs_ || operand->rhs_))
            pending.push_back(std::move(operand));
    };
    detach(lhs_);
    detach(rhs_);
    while (!pending.empty()) {
        // Moved out before the pop, because detach() appends to the same list. The node dies at
        // the end of this pass, when its solely held binary operands are already on the list.
        std::shared_ptr<DSLExpr> node = std::move(pending.back());
        pending.pop_back();
        detach(node->lhs_);
        detach(node->rhs_);
    }
}

bool operator==(const DSLExpr& a, const DSLExpr& b) {
    // Pairs still to compare; binary operands join the list instead of being compared recursively. Call
    // arguments recurse, which the parser's nesting limit bounds.
    std::vector<std::pair<const DSLExpr*, const DSLExpr*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        // Positions count as well: "a+b" and "a + b" are unequal because their spans end at
        // different places.
        if (x->kind_ != y->kind_ || !(x->span_ == y->span_)) return false;
        switch (x->kind_) {
        case DSLExpr::Kind::number:
            // Plain double comparison, so 0 equals -0 and a NaN makes a tree unequal even to
            // itself.
            if (!(x->number_ == y->number_)) return false;
            break;
        case DSLExpr::Kind::reference:
            if (x->name_ != y->name_) return false;
            break;
        case DSLExpr::Kind::call:
            // Comparing the argument lists calls this operator again for each argument value, with
            // a new work list.
            if (x->name_ != y->name_ || x->rate_ != y->rate_ || !(x->arguments_ == y->arguments_))
                return false;
            break;
        case DSLExpr::Kind::binary:
            if (x->op_ != y->op_) return false;
            // The right operand goes first so that the left one is compared first.
            pending.emplace_back(x->rhs_.get(), y->rhs_.get());
            pending.emplace_back(x->lhs_.get(), y->lhs_.get());
            break;
        }
    }
    return true;
}

DSLProgram::Statement DSLProgram::Statement::assignment(std::string name, DSLExpr value, DSLSpan span) {
    Statement statement;
    statement.kind = Kind::assignment;
    statement.name = std::move(name);
    statement.value = std::move(value);
    statement.span = span;
    return statement;
}

DSLProgram::Statement DSLProgram::Statement::expression(DSLExpr value) {
    Statement statement;
    statement.kind = Kind::expression;
    // The span is read before the value is moved from.
    statement.span = value.span();
    statement.value = std::move(value);
    return statement;
}

} // namespace QuenmoorLiveCompile
