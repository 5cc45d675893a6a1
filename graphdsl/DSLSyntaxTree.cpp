#include "graphdsl/DSLSyntaxTree.hpp"

#include <algorithm>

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
    for (const Argument& argument : arguments)
        expr.height_ = std::max(expr.height_, argument.value.height_ + 1);
    expr.arguments_ = std::move(arguments);
    expr.span_ = span;
    return expr;
}

DSLExpr DSLExpr::binary(BinaryOp op, DSLExpr lhs, DSLExpr rhs, DSLSpan span) {
    DSLExpr expr;
    expr.kind_ = Kind::binary;
    expr.op_ = op;
    expr.height_ = std::max(lhs.height_, rhs.height_) + 1;
    expr.lhs_ = std::make_shared<const DSLExpr>(std::move(lhs));
    expr.rhs_ = std::make_shared<const DSLExpr>(std::move(rhs));
    expr.span_ = span;
    return expr;
}

bool operator==(const DSLExpr& a, const DSLExpr& b) {
    if (a.kind_ != b.kind_ || !(a.span_ == b.span_)) return false;
    switch (a.kind_) {
    case DSLExpr::Kind::number:
        return a.number_ == b.number_;
    case DSLExpr::Kind::reference:
        return a.name_ == b.name_;
    case DSLExpr::Kind::call:
        return a.name_ == b.name_ && a.rate_ == b.rate_ && a.arguments_ == b.arguments_;
    case DSLExpr::Kind::binary:
        return a.op_ == b.op_ && *a.lhs_ == *b.lhs_ && *a.rhs_ == *b.rhs_;
    }
    return false;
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
    statement.span = value.span();
    statement.value = std::move(value);
    return statement;
}

} // namespace QuenmoorLiveCompile
